#include "engine/state/root.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <memory>

#include <sqlite3.h>

#include "engine/client/client.h"
#include "engine/state/sqlite.h"
#include "engine/state/work_names.h"
#include "protocol/files.h"
#include "protocol/hex.h"
#include "protocol/local.h"
#include "protocol/random.h"
#include "protocol/utf8.h"
#include "protocol/wire.h"

namespace tovik::root {
namespace {

constexpr std::string_view kStateDir = ".tovik";
constexpr std::string_view kConfigFile = "config.json";
constexpr std::string_view kMarkerFile = "root-id";
constexpr std::string_view kLockFile = "lock";
constexpr std::string_view kStateFile = "state.sqlite";
constexpr std::string_view kFullCheckedFile = "full-checked";
constexpr std::string_view kRootIdKey = "root_id";

std::string in_state_dir(const std::string& path, std::string_view name) {
  std::string out = path;
  out += '/';
  out += kStateDir;
  out += '/';
  out += name;
  return out;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kWhite = " \t\n\r\f\v";
  const std::size_t first = s.find_first_not_of(kWhite);
  if (first == std::string_view::npos) return {};
  const std::size_t last = s.find_last_not_of(kWhite);
  return s.substr(first, last - first + 1);
}

Error paused(std::string text) { return Error(ErrorKind::Paused, std::move(text)); }

// The whole file `name` of an open folder.
Result<std::string> read_all(const fsops::Dir& dir, std::string_view name) {
  fsops::File file = TOVIK_TRY(dir.open_read(name));
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(file.fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The bytes of the file at `path`; a missing file is ENOENT.
Result<std::string> read_path(const std::string& path) {
  std::optional<std::string> bytes = TOVIK_TRY(files::read_if_exists(path));
  if (!bytes) return Error::os(ENOENT, "read " + path);
  return std::move(*bytes);
}

// A folder created when missing, then opened, so a file or link in its
// place fails.
Result<void> ensure_dir(const fsops::Dir& parent, std::string_view name) {
  if (Result<void> r = parent.mkdir(name, 0700); !r && r.error().code() != EEXIST) return r;
  TOVIK_TRY(parent.open_dir(name));
  return ok();
}

std::string random_root_id() {
  std::array<std::uint8_t, 16> bytes{};
  random::fill(bytes);
  return hex::encode(bytes);
}

// A signed 64-bit decimal: an optional sign, then digits only.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  }
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A word a shell takes as it stands: the text itself when it holds only
// characters no shell treats specially, else quoted; never one that reads
// as an option.
std::string shell_word(const std::string& text) {
  constexpr std::string_view kPlain =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./,:@%+=";
  std::string word = text.starts_with('-') ? "./" + text : text;
  if (!word.empty() && word.find_first_not_of(kPlain) == std::string::npos) return word;
  std::string out = "'";
  for (const char c : word) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += "'";
  return out;
}

// What the user is told of a state that cannot serve: the state file, what
// is wrong with it, and the command that makes the folder a root again. The
// error holds no cause of its own, so that nothing takes it for one of
// SQLite's again.
Error unusable_state(const std::string& path, const std::string& what) {
  const std::string shown = utf8::lossy(path);
  return Error(ErrorKind::Refused,
               "the state of the root " + shown + " is " + what + "; nothing was changed. To go on, run `tovik init " +
                   shell_word(shown) +
                   " --again`: it makes the folder a root again with the settings it keeps, and the next sync "
                   "merges every file in it with the server by name and content, as a first sync does, keeping "
                   "both versions wherever they differ");
}

enum class StateFile : std::uint8_t { Present, Missing, Empty };

// Whether the state file is there. One that is empty while no log holds its
// pages counts as empty: SQLite would make a new database of it, which
// would read as the state of another folder.
Result<StateFile> state_file(const fsops::Dir& dot) {
  Result<fsops::Stat> st = dot.stat(kStateFile);
  if (!st) {
    if (st.error().kind() == ErrorKind::Os && st.error().code() == ENOENT) return StateFile::Missing;
    return std::move(st).error().context("read the state");
  }
  if (st->size != 0) return StateFile::Present;
  Result<fsops::Stat> log = dot.stat(std::string(kStateFile) + "-wal");
  if (log && log->size != 0) return StateFile::Present;
  return StateFile::Empty;
}

// The error of a state file that is not there or empty; ok when present.
Result<void> check_state_file(const fsops::Dir& dot, const std::string& path) {
  const std::string file = utf8::lossy(in_state_dir(path, kStateFile));
  switch (TOVIK_TRY(state_file(dot))) {
    case StateFile::Present:
      return ok();
    case StateFile::Missing:
      return unusable_state(path, "missing: " + file + " is not there, so this device no longer knows what it last synced");
    case StateFile::Empty:
      return unusable_state(path, "damaged: " + file + " is empty");
  }
  return ok();
}

// The state opened, with its root id.
Result<state::State> open_state(const std::string& path, std::optional<std::string>& stored) {
  state::State opened = TOVIK_TRY(state::State::open(in_state_dir(path, kStateFile)));
  stored = TOVIK_TRY(opened.get(kRootIdKey));
  return opened;
}

// Takes the root's lock, as an opening does.
Result<fsops::File> lock_root(const fsops::Dir& dot, const std::string& path) {
  Result<fsops::File> locked = dot.lock(kLockFile, 0666);
  if (!locked) {
    if (locked.error().kind() == ErrorKind::Os && locked.error().code() == EWOULDBLOCK)
      return Error(ErrorKind::Busy, "another tovik is already working on " + utf8::lossy(path));
    return std::move(locked).error();
  }
  return locked;
}

// Ok when the state is missing or damaged; else why it must not be made
// again: it is sound, or it belongs to another folder.
Result<void> refuse_sound_state(const fsops::Dir& dot, const std::string& path, const std::string& id) {
  if (TOVIK_TRY(state_file(dot)) != StateFile::Present) return ok();
  // Every page is read: a state damaged past what opening reads is
  // damaged all the same.
  std::optional<std::string> stored;
  std::string verdict;
  Result<void> read = [&]() -> Result<void> {
    state::State opened = TOVIK_TRY(open_state(path, stored));
    state::sql::Stmt check = TOVIK_TRY(opened.db().prepare("PRAGMA quick_check"));
    if (TOVIK_TRY(check.step())) verdict = std::string(check.text(0));
    return ok();
  }();
  if (!read) {
    if (is_damaged_state(read.error())) return ok();
    return read;
  }
  if (verdict != "ok") return ok();
  const std::string shown = utf8::lossy(path);
  if (!stored || *stored != id)
    return Error(ErrorKind::Refused, "the state in " + shown +
                                         " belongs to another folder, as its root marker does not match it: "
                                         "`tovik init --again` makes again only a state that is missing or "
                                         "damaged, and " + shown + " was left as it was");
  return Error(ErrorKind::Refused, "the state of " + shown +
                                       " is sound, and syncs as it is: `tovik init --again` is for a root whose "
                                       "state is missing or damaged, and " + shown + " was left as it was");
}

}  // namespace

bool is_damaged_state(const Error& error) {
  for (const Error::Frame& f : error.frames()) {
    if (f.kind != ErrorKind::Sqlite) continue;
    const int primary = f.code & 0xff;
    if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) return true;
  }
  return false;
}

Error damaged_state(const std::string& path, const Error& cause) {
  std::string why;
  for (const Error::Frame& f : cause.frames())
    if (f.kind == ErrorKind::Sqlite && !f.text.empty()) why = f.text;
  std::string what = "damaged: " + utf8::lossy(in_state_dir(path, kStateFile)) + " cannot be read";
  if (!why.empty()) what += " (" + why + ")";
  return unusable_state(path, what);
}

Result<std::uint64_t> init_again(const std::string& path, const client::Hooks* hooks) {
  const std::string shown = utf8::lossy(path);
  fsops::Dir dir = TOVIK_TRY_CTX("open sync root " + shown, fsops::Dir::open(path));
  Result<fsops::Dir> opened_dot = dir.open_dir(kStateDir);
  if (!opened_dot && opened_dot.error().kind() == ErrorKind::Os && opened_dot.error().code() == ENOENT)
    return Error(ErrorKind::Refused, shown + " is not a sync root: `tovik init` without --again makes it one");
  fsops::Dir dot = TOVIK_TRY_CTX("open the state directory", std::move(opened_dot));
  const std::string id = TOVIK_TRY(read_root_id(path));
  const fsops::File lock = TOVIK_TRY(lock_root(dot, path));
  TOVIK_TRY(refuse_sound_state(dot, path, id));

  const std::string untouched = shown + " was not made a sync root again, and nothing in it changed";
  const Config config = TOVIK_TRY_CTX(untouched, read_config(path));
  Result<client::Client> made = client::Client::create(
      client::Settings{config.server, config.ns, config.token, config.allow_http}, client::RetryMode::Short,
      hooks ? *hooks : client::Hooks{});
  if (!made) return std::move(made).error().context(untouched);

  // The damaged state and its log go aside, replacing any kept before (an
  // older log of those is removed, lest it pair with this one); a log
  // without its database goes aside too, lest the new state take it up.
  const bool whole = dot.stat(kStateFile).ok();
  for (const std::string_view tail : {"", "-wal", "-shm"}) {
    const std::string name = std::string(kStateFile) + std::string(tail);
    const std::string aside = std::string(kStateFile) + ".damaged" + std::string(tail);
    if (dot.stat(name)) {
      TOVIK_TRY(dot.rename_over(name, dot, aside));
    } else if (whole) {
      if (Result<void> gone = dot.unlink(aside); !gone && gone.error().code() != ENOENT)
        return std::move(gone).error();
    }
  }
  if (Result<void> gone = dot.unlink(kFullCheckedFile); !gone && gone.error().code() != ENOENT)
    return std::move(gone).error();
  {
    state::State state = TOVIK_TRY(state::State::open(in_state_dir(path, kStateFile)));
    TOVIK_TRY(state.set(kRootIdKey, id));
  }
  TOVIK_TRY(fsops::sync_dir(dot));
  return made->created_head();
}

// ---------------------------------------------------------------------------

Result<std::uint64_t> init_root(const std::string& path, const InitSettings& settings,
                                const client::Hooks* hooks) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Error::os(errno, path);
  if (!S_ISDIR(st.st_mode)) return Error::invalid(path + " is not a directory");
  if (::stat((path + "/" + std::string(kStateDir)).c_str(), &st) == 0)
    return Error(ErrorKind::Refused, path + " is already a sync root");

  Config config;
  config.server = settings.server;
  while (!config.server.empty() && config.server.back() == '/') config.server.pop_back();
  config.ns = settings.ns;
  config.token = settings.token;
  config.device = DeviceId::random();
  config.device_name = settings.device_name ? *settings.device_name : fsops::hostname();
  config.policy = settings.policy;
  config.filenames = Filenames::Faithful;
  config.allow_http = settings.allow_http;

  const std::string untouched = path + " was not made a sync root, and nothing in it changed";
  Result<client::Client> made =
      client::Client::create(client::Settings{config.server, config.ns, config.token, config.allow_http},
                             client::RetryMode::Short, hooks ? *hooks : client::Hooks{});
  if (!made) return std::move(made).error().context(untouched);
  // The file's bytes before anything is written, so a configuration that
  // cannot be written leaves no half-made root behind.
  Result<std::string> pretty = engine::config::to_pretty(config);
  if (!pretty) return std::move(pretty).error().context(untouched);

  fsops::Dir root = TOVIK_TRY(fsops::Dir::open(path));
  TOVIK_TRY(root.mkdir(kStateDir, 0777));
  TOVIK_TRY(root.chmod(kStateDir, 0700));
  fsops::Dir dot = TOVIK_TRY(root.open_dir(kStateDir));
  const std::string root_id = random_root_id();
  TOVIK_TRY(fsops::write_durably(dot, kConfigFile, *pretty));
  {
    state::State state = TOVIK_TRY(state::State::open(in_state_dir(path, kStateFile)));
    TOVIK_TRY(state.set(kRootIdKey, root_id));
  }
  TOVIK_TRY(fsops::write_durably(dot, kMarkerFile, root_id));
  TOVIK_TRY(fsops::sync_dir(root));
  return made->created_head();
}

Result<Config> read_config(const std::string& path) {
  std::string bytes = TOVIK_TRY_CTX("read the configuration", read_path(in_state_dir(path, kConfigFile)));
  return engine::config::from_json(bytes).context("read the configuration");
}

Result<Config> open_config(const std::string& path) {
  TOVIK_TRY(read_marker(path));
  return read_config(path);
}

Result<std::string> read_marker(const std::string& path) {
  std::optional<std::string> text =
      TOVIK_TRY_CTX("read the root marker", files::read_if_exists(in_state_dir(path, kMarkerFile)));
  if (!text) {
    return paused(path + " has no " + std::string(kStateDir) +
                  " marker: either it was never set up with `tovik init`, or the filesystem that "
                  "holds it is not mounted. Sync is paused and nothing was changed.");
  }
  return std::move(*text);
}

Result<std::string> read_root_id(const std::string& path) {
  const std::string text =
      TOVIK_TRY_CTX("read the root marker", read_path(in_state_dir(path, kMarkerFile)));
  std::string id(trim(text));
  TOVIK_TRY(local::check_root_id(id));
  return id;
}

Result<void> write_durably(const std::string& folder, std::string_view name, std::string_view bytes) {
  const fsops::Dir dir = TOVIK_TRY(fsops::Dir::open(folder));
  return fsops::write_durably(dir, name, bytes);
}

std::optional<std::string> root_name(const std::string& path) {
  // The last component, as a path's file name is: trailing "/" and "."
  // parts do not count, ".." or nothing gives none.
  std::string_view p = path;
  std::string_view last;
  std::size_t pos = 0;
  while (pos <= p.size()) {
    std::size_t end = p.find('/', pos);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view part = p.substr(pos, end - pos);
    if (!part.empty() && part != ".") last = part;
    pos = end + 1;
  }
  if (last.empty() || last == "..") return std::nullopt;
  if (!utf8::is_valid(last) || !wire::valid_folder_name(last)) return std::nullopt;
  return std::string(last);
}

std::optional<std::string> offer_root_name(const std::string& path) {
  std::string canonical = path;
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    canonical = resolved;
    ::free(resolved);
  }
  const std::optional<std::string> name = root_name(canonical);
  if (!name) return std::nullopt;
  Result<void> offered = [&]() -> Result<void> {
    const Config config = TOVIK_TRY(read_config(path));
    const client::Client c = TOVIK_TRY(client::Client::create(config, client::RetryMode::Never));
    TOVIK_TRY(c.offer_name(*name));
    return ok();
  }();
  if (offered) return std::nullopt;
  return "offering this root's name, " + *name + ", as its user's name for the folder: " +
         offered.error().to_string() + "; offered again at the next start";
}

// ---------------------------------------------------------------------------

Root::Root(std::string path, Config config, state::State state, fsops::Dir dir, fsops::Dir state_dir,
           fsops::File lock)
    : path_(std::move(path)),
      config_(std::move(config)),
      state_(std::move(state)),
      dir_(std::move(dir)),
      state_dir_(std::move(state_dir)),
      lock_(std::move(lock)) {}

Result<Root> Root::open(const std::string& path, bool warm) {
  fsops::Dir dir = TOVIK_TRY_CTX("open sync root " + path, fsops::Dir::open(path));
  const std::string marker = TOVIK_TRY(read_marker(path));
  fsops::Dir dot = TOVIK_TRY_CTX("open the state directory", dir.open_dir(kStateDir));

  // The lock file is opened through the `.tovik` handle and never through a
  // link. Only a lock held elsewhere means another tovik; any other failure
  // is reported as itself.
  fsops::File lock = TOVIK_TRY(lock_root(dot, path));

  // A state file that has gone or cannot be read is told as such, with the
  // way out; a readable state of another folder pauses.
  TOVIK_TRY(check_state_file(dot, path));
  const std::string state_path = in_state_dir(path, kStateFile);
  if (warm) state::warm(state_path);
  std::optional<std::string> stored;
  Result<state::State> opened = open_state(path, stored);
  if (!opened && is_damaged_state(opened.error())) return damaged_state(path, opened.error());
  state::State state = TOVIK_TRY(std::move(opened));
  if (!stored || *stored != trim(marker)) {
    return paused("the root marker in " + path +
                  " does not match its state: this is not the folder that state belongs to. Sync is "
                  "paused and nothing was changed.");
  }

  const std::string bytes = TOVIK_TRY(read_all(dot, kConfigFile));
  Config config = TOVIK_TRY_CTX("read the configuration", engine::config::from_json(bytes));

  TOVIK_TRY(ensure_dir(dot, "stage"));
  TOVIK_TRY(ensure_dir(dot, "chunks"));

  return Root(path, std::move(config), std::move(state), std::move(dir), std::move(dot), std::move(lock));
}

std::string Root::state_file() const { return in_state_dir(path_, kStateFile); }

std::string Root::temp_prefix() const { return root::temp_prefix(config_.device.to_string()); }
std::string Root::temp_name() const { return root::temp_name(temp_prefix()); }
std::string Root::aside_name(std::string_view name) const { return root::aside_name(temp_prefix(), name); }

Result<void> Root::take_up_folder_name(std::string_view name) {
  Config next = config_;
  next.ns = std::string(name);
  // The name comes from the server and becomes a path segment of every
  // call: it passes the client's checks of a folder name first.
  TOVIK_TRY(client::Client::configure(next, client::RetryMode::Never));
  const std::string bytes = TOVIK_TRY(engine::config::to_pretty(next));
  TOVIK_TRY(fsops::write_durably(state_dir_, kConfigFile, bytes));
  config_ = std::move(next);
  return ok();
}

std::optional<std::int64_t> Root::full_checked() const {
  Result<std::string> text = read_all(state_dir_, kFullCheckedFile);
  if (!text) return std::nullopt;
  return parse_i64(trim(*text));
}

Result<void> Root::set_full_checked(std::int64_t seconds) {
  return fsops::write_durably(state_dir_, kFullCheckedFile, std::to_string(seconds));
}

}  // namespace tovik::root
