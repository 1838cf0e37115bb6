/*
 * Keeps the user's list of roots as JSON on disk and changes it by reading the whole list, editing
 * it in memory and writing it back. Both changes end the same way: open the user directory, take
 * the lock, read the list afresh, edit, write, with the lock held until the function returns.
 * Paths are compared by their components as text, so no lookup on disk decides whether two entries
 * are the same folder. Plain loading takes no lock.
 */
#include "engine/daemon/registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "engine/fs/fsops.h"
#include "engine/fs/user_dir.h"
#include "engine/state/root.h"
#include "protocol/clock.h"
#include "protocol/files.h"
#include "protocol/json/json.h"
#include "protocol/local.h"

namespace tovik {
namespace {

const json::Record<RootEntry> kRootEntry = json::Record<RootEntry>("RootEntry")
                                               .required("path", &RootEntry::path, json::fs_path)
                                               .required("root_id", &RootEntry::root_id)
                                               .required("server", &RootEntry::server)
                                               .required("added", &RootEntry::added);

const json::Record<Registry> kRegistry =
    json::Record<Registry>("Registry").required("roots", &Registry::roots);

}  // namespace

Result<void> json_read(json::Reader& r, RootEntry& v) { return kRootEntry.read(r, v); }
void json_write(json::Writer& w, const RootEntry& v) { kRootEntry.write(w, v); }
Result<void> json_read(json::Reader& r, Registry& v) { return kRegistry.read(r, v); }
void json_write(json::Writer& w, const Registry& v) { kRegistry.write(w, v); }

namespace registry {

Result<std::string> to_json(const Registry& registry) { return json::to_pretty(registry); }

Result<Registry> from_json(std::string_view bytes) { return json::read<Registry>(bytes); }

std::string file_path(std::string_view user_dir) {
  std::string p(user_dir);
  // "/home/u" and "/home/u/" both give "/home/u/roots.json"; an empty directory gives
  // "/roots.json".
  if (p.empty() || p.back() != '/') p.push_back('/');
  p.append("roots.json");
  return p;
}

Result<Registry> read_roots(const std::string& path) {
  auto bytes = TOVIK_TRY(files::read_if_exists(path));
  if (!bytes) return Registry{};
  auto list = from_json(*bytes);
  if (!list)
    return std::move(list).error().context(
        path + " does not read as a list of roots; move it away to start a new one");
  return list;
}

Result<Registry> load(const std::optional<std::string>& user_dir) {
  if (!user_dir)
    return Error::other(
        "no directory for this user's list of roots: HOME (LOCALAPPDATA on Windows) is not set");
  return read_roots(file_path(*user_dir));
}

namespace {

constexpr std::string_view kNoUserDir =
    "no directory for this user's list of roots: HOME (LOCALAPPDATA on Windows) is not set";

// The components that name the folder: no empty ones, no ".".
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  // With `pos` equal to the size, as after a trailing separator, the last part is empty and `pos`
  // then moves past the size, which ends the loop.
  while (pos <= p.size()) {
    std::size_t end = p.find('/', pos);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view part = p.substr(pos, end - pos);
    if (!part.empty() && part != ".") out.push_back(part);
    pos = end + 1;
  }
  return out;
}

Result<std::string> user_dir() {
  std::optional<std::string> dir = local::user_dir();
  if (!dir) return Error::other(std::string(kNoUserDir));
  return std::move(*dir);
}

// Holds roots.lock while it lives.
Result<fsops::File> lock_roots(const fsops::Dir& dir, const std::string& user_dir, const LockWait& wait) {
  const std::string lock_path = local::join(user_dir, "roots.lock");
  const auto first = wait.now();
  while (true) {
    Result<fsops::File> held = dir.lock("roots.lock", 0666);
    if (held) return held;
    const int code = held.error().code();
    // Only these two codes mean that somebody else holds the lock; any other failure would not
    // pass by waiting, so it ends the loop at once.
    if (code != EWOULDBLOCK && code != EAGAIN) return std::move(held).error().context("open " + lock_path);
    // The time is looked at only after a failed try, so the lock is tried at least once even with
    // a `give_up` of zero.
    if (wait.now() - first > wait.give_up) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait.give_up).count();
      return Error(ErrorKind::Busy,
                   "another program has held " + lock_path + " for " + std::to_string(secs) + " seconds");
    }
    if (wait.sleep)
      wait.sleep(wait.retry);
    else
      std::this_thread::sleep_for(wait.retry);
  }
}

Result<void> write_roots(const fsops::Dir& dir, const std::string& path, const Registry& list) {
  Result<std::string> text = to_json(list);
  if (!text) return std::move(text).error().context("write " + path);
  fsops::Durable how;
  // Process 412 writes under the suffix ".412.new", a temporary name that no other running process
  // shares.
  how.suffix = "." + std::to_string(::getpid()) + ".new";
  how.mode = 0600;
  return fsops::write_durably(dir, "roots.json", *text, how).context("write " + path);
}

}  // namespace

bool same_path(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // The components leave out the leading separator, so without this test "/a/b" and "a/b" would
  // count as the same folder.
  if (a.starts_with('/') != b.starts_with('/')) return false;
  return components(a) == components(b);
}

Result<std::string> absolute(std::string_view path) {
  if (path.empty()) return Error::invalid("cannot make an empty path absolute");
  std::string joined;
  if (!path.starts_with('/')) {
    std::string buf(4096, '\0');
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
      // ERANGE means the buffer is too small for the current folder's path: it doubles from 4096
      // and the call is repeated. Any other error is final.
      if (errno != ERANGE) return Error::os(errno);
      buf.resize(buf.size() * 2);
    }
    // Going through `c_str()` cuts the text at its first zero byte and so drops the unused rest of
    // the buffer.
    joined = buf.c_str();
    joined.push_back('/');
  }
  joined.append(path);
  std::string out;
  for (std::string_view part : components(joined)) {
    out.push_back('/');
    out.append(part);
  }
  if (out.empty()) out = "/";
  // From "/home/u", "docs/./x/" becomes "/home/u/docs/x/". The root folder already ends in its
  // separator and must not get a second one.
  if (joined.ends_with('/') && out != "/") out.push_back('/');
  return out;
}

Result<void> register_root_in(const std::string& user_dir, const std::string& path, const std::string& root_id,
                              const std::string& server, std::int64_t now, const LockWait& wait) {
  fsops::Dir dir = TOVIK_TRY(fsops::make_user_dir(user_dir));
  fsops::File held = TOVIK_TRY(lock_roots(dir, user_dir, wait));
  const std::string file = file_path(user_dir);
  Registry list = TOVIK_TRY(read_roots(file));
  const std::string at = TOVIK_TRY(absolute(path));
  // The time in `added` is left out of the comparison, so registering the same root again at a
  // later time still writes nothing.
  for (const RootEntry& e : list.roots)
    if (e.root_id == root_id && same_path(e.path, at) && e.server == server) return ok();
  std::int64_t added = now;
  for (const RootEntry& e : list.roots) {
    // Only an entry with the same root ID hands on its time. One that merely sits at the same path
    // belongs to a different root, and the new root starts with `now`.
    if (e.root_id == root_id) {
      added = e.added;
      break;
    }
  }
  // Two entries can go here: this root's old place and another root formerly listed at the new
  // path. After the append, the ID and the path each stand in the list once.
  std::erase_if(list.roots, [&](const RootEntry& e) { return e.root_id == root_id || same_path(e.path, at); });
  list.roots.push_back(RootEntry{at, root_id, server, added});
  return write_roots(dir, file, list);
}

Result<void> register_root(const std::string& path, const std::string& root_id, const std::string& server) {
  const std::string dir = TOVIK_TRY(user_dir());
  return register_root_in(dir, path, root_id, server, clock::now_seconds());
}

Result<Forgotten> forget_in(const std::string& user_dir, const std::string& target, bool even_if_present,
                            const LockWait& wait) {
  const std::string file = file_path(user_dir);
  // This first read, without the lock, only finds the entry and lets its marker be checked, so
  // others need not wait meanwhile. Nothing is changed on the strength of it alone.
  const Registry list = TOVIK_TRY(read_roots(file));
  const std::string at = TOVIK_TRY(absolute(target));
  const RootEntry* found = nullptr;
  for (const RootEntry& e : list.roots) {
    // The target is also compared as given, which lets it match an entry whose listed path is
    // relative. Paths are tried over the whole list before any root ID.
    if (same_path(e.path, at) || same_path(e.path, target)) {
      found = &e;
      break;
    }
  }
  if (!found) {
    for (const RootEntry& e : list.roots) {
      if (e.root_id == target) {
        found = &e;
        break;
      }
    }
  }
  if (!found)
    return Error(ErrorKind::NotFound, "no root is listed at " + target + ": `tovik status --all` lists them");
  Forgotten out{*found, false};
  Result<std::string> marker = root::read_root_id(found->path);
  // A marker that cannot be read counts as absent, so the entry of a deleted or unmounted folder
  // can be taken off without the extra flag.
  out.present = marker.ok() && *marker == found->root_id;
  if (out.present && !even_if_present)
    return Error(ErrorKind::Refused, found->path + " is still there, root " + found->root_id +
                                         ": it is taken off the list only with --even-if-present, and its "
                                         "daemon lists it again when it starts");

  fsops::Dir dir = TOVIK_TRY(fsops::Dir::open(user_dir));
  fsops::File held = TOVIK_TRY(lock_roots(dir, user_dir, wait));
  Registry now = TOVIK_TRY(read_roots(file));
  // The erase compares all four fields with the entry that was checked. If, say, its server
  // changed between the two reads, nothing matches and the caller is told to ask again.
  const std::size_t removed = std::erase(now.roots, out.entry);
  if (removed == 0)
    return Error::other(out.entry.path +
                        " changed in the list while this looked at it; nothing was taken off, so ask again");
  TOVIK_TRY(write_roots(dir, file, now));
  return out;
}

Result<Forgotten> forget(const std::string& target, bool even_if_present) {
  const std::string dir = TOVIK_TRY(user_dir());
  return forget_in(dir, target, even_if_present);
}

}  // namespace registry
}  // namespace tovik
