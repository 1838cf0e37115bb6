// Two roots of one server folder, driven by the real `tovik` binary, under
// random changes on both sides: after each round of changes and the syncs
// one, two, one, two, both trees are the same in everything a sync keeps,
// and nothing either side wrote is lost. (A file emptied just before is
// held back until it has settled: then the four syncs run again, two
// seconds on.)
//
// The changes come from a seeded generator, so that a failure can be
// replayed: the failure message names the seed and the round, and lists the
// changes of that round. TOVIK_CONVERGE_SEEDS (comma-separated) and
// TOVIK_CONVERGE_ROUNDS run other seeds and longer runs, e.g.
//   TOVIK_CONVERGE_SEEDS=1,2,3,4,5,6 TOVIK_CONVERGE_ROUNDS=40
//   build/tests/tovik_e2e_tests --gtest_filter='*Converge*'
// and TOVIK_CONVERGE_VERBOSE=1 prints what every sync said.
//
// A third device, which holds names no Linux file system holds (256 to 400
// bytes), makes, renames and removes files of such names at the top of the
// folder through the API in some rounds: the roots skip them, never take
// them for deleted, and the server keeps every one until that device
// renames or removes it.
//
// The pool of names holds names that differ only in case or in Unicode
// normalization. A third root on a disk that folds names (the test build's
// foldfs; left out, with the reason, where FUSE cannot be mounted) changes
// things too in some rounds: it holds one of each pair of such names that
// the server has and skips the other, and holds everything else exactly as
// the two others do. A fourth root belongs to a user who may only read the
// folder: what it changes stays on it and reaches no one, every sync of it
// ends synced, and once it deletes what it changed, the server's version
// comes back and it holds exactly what the others hold.
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>

#include "e2e_testutil.h"
#include "testutil/folding_mount.h"
#include "engine/client/client.h"
#include "protocol/manifest.h"
#include "protocol/tree.h"
#include "protocol/wire.h"
#include "protocol/wire_api.h"

namespace tovik::e2e {
namespace {

// splitmix64: the same stream on every platform and library, unlike the
// standard distributions.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
  bool one_in(std::uint32_t n) { return below(n) == 0; }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[below(static_cast<std::uint32_t>(v.size()))];
  }

 private:
  std::uint64_t s_;
};

// ---------------------------------------------------------------------------
// What a tree holds, in every respect a sync keeps.

struct Entry {
  char kind = '?';     // 'f' file, 'l' symbolic link, 'd' folder
  std::string bytes;   // a file's content, a link's target
  unsigned mode = 0;   // permission bits, set-id and sticky (not for links)
  std::int64_t sec = 0;
  long nsec = 0;       // modification time
  std::map<std::string, std::string> xattrs;  // user namespace
  ino_t ino = 0;
  nlink_t nlink = 0;
  std::string linked;  // the other names of a hard-linked file, sorted
};

using Tree = std::map<std::string, Entry>;  // path from the root ("" is the root)

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::map<std::string, std::string> user_xattrs(const std::string& path) {
  std::map<std::string, std::string> out;
  std::vector<char> names(65536);
  const ssize_t n = ::llistxattr(path.c_str(), names.data(), names.size());
  if (n <= 0) return out;
  for (ssize_t i = 0; i < n;) {
    const std::string name(&names[static_cast<std::size_t>(i)]);
    i += static_cast<ssize_t>(name.size()) + 1;
    if (name.rfind("user.", 0) != 0) continue;
    std::vector<char> value(65536);
    const ssize_t v = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (v >= 0) out[name] = std::string(value.data(), static_cast<std::size_t>(v));
  }
  return out;
}

void walk(const std::string& root, const std::string& rel, Tree& tree) {
  const std::string abs = rel.empty() ? root : root + "/" + rel;
  struct stat st;
  if (::lstat(abs.c_str(), &st) != 0) return;
  Entry e;
  e.mode = st.st_mode & 07777;
  e.sec = st.st_mtim.tv_sec;
  e.nsec = st.st_mtim.tv_nsec;
  e.ino = st.st_ino;
  e.nlink = st.st_nlink;
  if (S_ISLNK(st.st_mode)) {
    e.kind = 'l';
    e.mode = 0;
    std::vector<char> buf(4096);
    const ssize_t n = ::readlink(abs.c_str(), buf.data(), buf.size());
    if (n >= 0) e.bytes.assign(buf.data(), static_cast<std::size_t>(n));
  } else if (S_ISREG(st.st_mode)) {
    e.kind = 'f';
    e.bytes = read_file(abs);
    e.xattrs = user_xattrs(abs);
  } else if (S_ISDIR(st.st_mode)) {
    e.kind = 'd';
    e.xattrs = user_xattrs(abs);
  }
  tree[rel] = e;
  if (e.kind != 'd') return;
  DIR* d = ::opendir(abs.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (const dirent* de = ::readdir(d)) {
    const std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    if (rel.empty() && name == ".tovik") continue;
    names.push_back(name);
  }
  ::closedir(d);
  for (const std::string& name : names) walk(root, rel.empty() ? name : rel + "/" + name, tree);
}

Tree snapshot(const std::string& root) {
  Tree tree;
  walk(root, "", tree);
  std::map<ino_t, std::vector<std::string>> groups;
  for (const auto& [path, e] : tree)
    if (e.kind == 'f' && e.nlink > 1) groups[e.ino].push_back(path);
  for (auto& [path, e] : tree) {
    if (e.kind != 'f' || e.nlink <= 1) continue;
    for (const std::string& other : groups[e.ino])
      if (other != path) e.linked += (e.linked.empty() ? "" : ", ") + other;
  }
  return tree;
}

std::string shown(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes.substr(0, 60)) out += (c >= 32 && c < 127) ? static_cast<char>(c) : '.';
  if (bytes.size() > 60) out += "... (" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

std::string describe(const Entry& e) {
  std::ostringstream s;
  s << e.kind << " '" << shown(e.bytes) << "'";
  if (e.kind != 'l') s << " mode " << std::oct << e.mode << std::dec;
  s << " mtime " << e.sec << "." << e.nsec;
  for (const auto& [k, v] : e.xattrs) s << " " << k << "=" << shown(v);
  if (!e.linked.empty()) s << " linked with " << e.linked;
  return s.str();
}

// What two entries that a sync made alike must share: everything but the
// birth time (which no sync can set) and the inode.
bool same(const Entry& a, const Entry& b) {
  return a.kind == b.kind && a.bytes == b.bytes && a.mode == b.mode && a.xattrs == b.xattrs && a.linked == b.linked &&
         a.sec == b.sec && a.nsec == b.nsec;
}

// The differences of two trees, one line each (at most `limit`).
std::vector<std::string> differences(const Tree& a, const Tree& b, const std::string& an, const std::string& bn,
                                     std::size_t limit = 12) {
  std::vector<std::string> out;
  auto add = [&](std::string line) {
    if (out.size() < limit) out.push_back(std::move(line));
  };
  for (const auto& [path, e] : a) {
    auto it = b.find(path);
    if (it == b.end())
      add("/" + path + ": only in " + an + ": " + describe(e));
    else if (!same(e, it->second))
      add("/" + path + ": " + an + " has " + describe(e) + "; " + bn + " has " + describe(it->second));
  }
  for (const auto& [path, e] : b)
    if (!a.count(path)) add("/" + path + ": only in " + bn + ": " + describe(e));
  return out;
}

// Every content in a tree: 'f' or 'l', then the bytes.
std::set<std::string> contents(const Tree& t) {
  std::set<std::string> out;
  for (const auto& [path, e] : t)
    if (e.kind != 'd') out.insert(e.kind + e.bytes);
  return out;
}

std::string joined(const std::vector<std::string>& lines, const std::string& indent = "  ") {
  std::string out;
  for (const std::string& l : lines) out += indent + l + "\n";
  return out;
}

// ---------------------------------------------------------------------------
// The changes. Every change names its places from a small fixed pool, so
// that changes on the two sides meet often, and a replay of a seed makes
// the same choices whatever names the syncs gave to conflict copies.

const std::vector<std::string> kFolders = {"", "d0", "d1", "d2", "d0/s0", "d0/s1", "d1/s0", "d2/s1"};
// "F0" and "f0" differ in case only; "\xc3\xa9t\xc3\xa9" and
// "e\xcc\x81te\xcc\x81" are "été" composed and decomposed.
const std::vector<std::string> kNames = {"f0", "f1", "f2", "f3", "F0", "\xc3\xa9t\xc3\xa9", "e\xcc\x81te\xcc\x81"};
const std::vector<std::string> kNewFolders = {"d0", "d1", "d2", "d0/s0", "d0/s1", "d1/s0", "d2/s1", "d3", "d1/s1"};

std::string join(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

// The one spelling a folding disk takes a path of the pool for: ASCII
// letters in lower case, a decomposed "é" composed.
std::string folded(std::string path) {
  const std::string nfd = "e\xcc\x81", nfc = "\xc3\xa9";
  for (std::size_t at = path.find(nfd); at != std::string::npos; at = path.find(nfd, at + nfc.size()))
    path.replace(at, nfd.size(), nfc);
  for (char& c : path)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return path;
}

// The names of a hard-link list ("a, b").
std::vector<std::string> names_of(const std::string& linked) {
  std::vector<std::string> out;
  std::stringstream names(linked);
  for (std::string one; std::getline(names, one, ',');) {
    if (one.starts_with(" ")) one.erase(0, 1);
    if (!one.empty()) out.push_back(one);
  }
  return out;
}

// A tree by folded path, its hard-link lists folded alike.
std::map<std::string, std::pair<std::string, Entry>> by_folded(const Tree& t) {
  std::map<std::string, std::pair<std::string, Entry>> out;
  for (const auto& [path, e] : t) {
    Entry f = e;
    f.linked = folded(f.linked);
    out.emplace(folded(path), std::pair{path, f});
  }
  return out;
}

// How the tree of the root on the folding disk differs from the tree the
// two others agree on: where the server has one spelling of a name, the
// same entry under that spelling; where it has several, one of them.
// An entry made on the folding disk at a name the server keeps in another
// spelling is held back there as a twin, and the server's entry stays out
// while it is: `twins` holds the paths of the folding disk's last sync's
// twin skips, and what lies at or under them is not compared.
std::vector<std::string> fold_differences(const Tree& agreed, const Tree& fold, const std::set<std::string>& twins = {},
                                          std::size_t limit = 12) {
  std::vector<std::string> out;
  auto add = [&](std::string line) {
    if (out.size() < limit) out.push_back(std::move(line));
  };
  std::set<std::string> twin_keys;
  for (const std::string& t : twins) twin_keys.insert(folded(t));
  const auto held_twin = [&twin_keys](const std::string& path) {
    const std::string key = folded(path);
    return std::any_of(twin_keys.begin(), twin_keys.end(),
                       [&key](const std::string& t) { return key == t || key.starts_with(t + "/"); });
  };
  std::map<std::string, std::vector<std::string>> spellings;
  for (const auto& [path, e] : agreed) spellings[folded(path)].push_back(path);
  const auto here = by_folded(fold);
  for (const auto& [key, paths] : spellings) {
    auto it = here.find(key);
    if (it == here.end()) {
      add("/" + paths.front() + ": not on the folding disk: " + describe(agreed.at(paths.front())));
      continue;
    }
    const auto& [name, e] = it->second;
    if (held_twin(name)) continue;
    if (paths.size() == 1) {
      // Of its other names, those the folding disk holds: a name the
      // server has in several spellings once, when every spelling is a
      // name of this same file; when another entry has one, either way.
      Entry want = agreed.at(paths.front());
      const std::vector<std::string> others = names_of(want.linked);
      std::set<std::string> mine(others.begin(), others.end());
      mine.insert(paths.front());
      const std::vector<std::string> held_here = names_of(e.linked);
      std::set<std::string> linked;
      for (const std::string& other : others) {
        const std::string k = folded(other);
        if (held_twin(other)) continue;
        const std::vector<std::string>& forms = spellings.at(k);
        const bool all_mine =
            std::all_of(forms.begin(), forms.end(), [&mine](const std::string& p) { return mine.contains(p); });
        if (forms.size() == 1 || all_mine ||
            std::find(held_here.begin(), held_here.end(), k) != held_here.end())
          linked.insert(k);
      }
      want.linked.clear();
      for (const std::string& k : linked) want.linked += (want.linked.empty() ? "" : ", ") + k;
      Entry got = e;
      const std::set<std::string> got_links(held_here.begin(), held_here.end());
      got.linked.clear();
      for (const std::string& k : got_links) got.linked += (got.linked.empty() ? "" : ", ") + k;
      if (name != paths.front()) add("/" + paths.front() + ": the folding disk spells it /" + name);
      if (!same(want, got))
        add("/" + paths.front() + ": the others have " + describe(want) + "; the folding disk has " + describe(e));
    } else if (std::none_of(paths.begin(), paths.end(), [&](const std::string& p) {
                 const Entry& a = agreed.at(p);
                 return p == name && a.kind == e.kind && a.bytes == e.bytes && a.mode == e.mode;
               })) {
      add("/" + name + ": on the folding disk, none of the server's " + std::to_string(paths.size()) +
          " spellings of it: " + describe(e));
    }
  }
  for (const auto& [key, found] : here)
    if (!spellings.contains(key) && !held_twin(found.first))
      add("/" + found.first + ": only on the folding disk: " + describe(found.second));
  return out;
}

class Side {
 public:
  Side(std::string name, std::string root, std::uint64_t seed, bool* xattrs_ok)
      : name_(std::move(name)), root_(std::move(root)), seed_(seed), xattrs_ok_(xattrs_ok) {}

  const std::string& name() const { return name_; }
  const std::string& root() const { return root_; }

  // One random change; appends what it did to `log`.
  void change(Rng& rng, int round, std::vector<std::string>& log) {
    ++serial_;
    round_ = round;
    const std::uint32_t n = rng.below(100);
    std::string what;
    if (n < 12) what = new_file(rng);
    else if (n < 22) what = edit(rng);
    else if (n < 30) what = append(rng);
    else if (n < 34) what = truncate(rng);
    else if (n < 37) what = save_over(rng);
    else if (n < 43) what = remove(rng);
    else if (n < 46) what = remove_folder(rng);
    else if (n < 54) what = move(rng);
    else if (n < 57) what = move_folder(rng);
    else if (n < 60) what = swap(rng);
    else if (n < 65) what = chmod(rng);
    else if (n < 70) what = touch(rng);
    else if (n < 76) what = xattr(rng);
    else if (n < 82) what = symlink(rng);
    else if (n < 86) what = hard_link(rng);
    else if (n < 89) what = make_folder(rng);
    else if (n < 91) what = file_to_folder(rng);
    else if (n < 94) what = empty(rng);
    else if (n < 97) what = replace_by_empty(rng);
    else what = random_bytes(rng);
    if (!what.empty()) log.push_back(name_ + ": " + what);
  }

  // New content for a file: unique to this seed, round, side and change.
  std::string fresh(Rng& rng, bool big = false) {
    std::string s = "seed " + std::to_string(seed_) + " round " + std::to_string(round_) + " " + name_ + " #" +
                    std::to_string(++serial_) + "\n";
    const std::size_t extra = big ? 20000 + rng.below(280000) : rng.below(3) == 0 ? rng.below(4000) : rng.below(64);
    for (std::size_t i = 0; i < extra; ++i) s += static_cast<char>(big ? rng.below(256) : 'a' + rng.below(26));
    return s;
  }

  std::string edit_file(const std::string& rel, Rng& rng, const char* how) {
    if (kind(rel) != 'f') return {};
    if (std::string(how) == "append") {
      put(rel, fresh(rng), O_WRONLY | O_APPEND);
    } else {
      put(rel, fresh(rng), O_WRONLY | O_TRUNC);
    }
    return std::string(how) + " " + rel;
  }

  std::string delete_entry(const std::string& rel) {
    if (rel.empty() || kind(rel) == 0) return {};
    std::error_code ec;
    std::filesystem::remove_all(abs(rel), ec);
    return "delete " + rel;
  }

  // The kind of the entry at a path: 'f', 'l', 'd' or 0 when there is none.
  char kind(const std::string& rel) const {
    struct stat st;
    if (::lstat(abs(rel).c_str(), &st) != 0) return 0;
    return S_ISREG(st.st_mode) ? 'f' : S_ISLNK(st.st_mode) ? 'l' : S_ISDIR(st.st_mode) ? 'd' : '?';
  }

 private:
  std::string abs(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }

  std::string any_place(Rng& rng) { return join(rng.pick(kFolders), rng.pick(kNames)); }

  // A place of the pool that holds an entry of one of `kinds`, or "".
  std::string existing(Rng& rng, const std::string& kinds) {
    std::vector<std::string> found;
    for (const std::string& f : kFolders)
      for (const std::string& n : kNames)
        if (const char k = kind(join(f, n)); k != 0 && kinds.find(k) != std::string::npos)
          found.push_back(join(f, n));
    return found.empty() ? std::string() : rng.pick(found);
  }

  std::string existing_folder(Rng& rng) {
    std::vector<std::string> found;
    for (const std::string& f : kNewFolders)
      if (kind(f) == 'd') found.push_back(f);
    return found.empty() ? std::string() : rng.pick(found);
  }

  void make_parents(const std::string& rel) {
    std::error_code ec;
    std::filesystem::create_directories(abs(parent_of(rel)), ec);
  }

  void put(const std::string& rel, const std::string& bytes, int flags) {
    const int fd = ::open(abs(rel).c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    (void)n;
    ::close(fd);
  }

  std::string new_file(Rng& rng) {
    const std::string p = any_place(rng);
    make_parents(p);
    if (kind(p) != 0) return edit_file(p, rng, "edit");
    put(p, fresh(rng), O_WRONLY | O_CREAT | O_EXCL);
    return "new file " + p;
  }
  std::string edit(Rng& rng) { return edit_file(existing(rng, "f"), rng, "edit"); }
  std::string append(Rng& rng) { return edit_file(existing(rng, "f"), rng, "append"); }
  std::string truncate(Rng& rng) {
    const std::string p = existing(rng, "f");
    struct stat st;
    if (p.empty() || ::lstat(abs(p).c_str(), &st) != 0 || st.st_size < 2) return {};
    if (::truncate(abs(p).c_str(), st.st_size / 2) != 0) return {};
    return "truncate " + p + " to " + std::to_string(st.st_size / 2) + " bytes";
  }
  // Truncated to nothing, as a program saving a file does first.
  std::string empty(Rng& rng) {
    const std::string p = existing(rng, "f");
    if (p.empty() || ::truncate(abs(p).c_str(), 0) != 0) return {};
    return "empty " + p;
  }
  // An entry (often a folder) removed and an empty file made at its name
  // at once: the new file may get the inode of one the removal freed.
  std::string replace_by_empty(Rng& rng) {
    std::string p = rng.one_in(2) ? existing_folder(rng) : std::string();
    if (p.empty()) p = existing(rng, "fld");
    if (p.empty()) return {};
    std::error_code ec;
    std::filesystem::remove_all(abs(p), ec);
    put(p, "", O_WRONLY | O_CREAT | O_EXCL);
    return "delete " + p + " and make an empty file there";
  }
  // An editor's save: new content under a temporary name, renamed over the
  // file (or onto a new name).
  std::string save_over(Rng& rng) {
    const std::string p = rng.one_in(3) ? any_place(rng) : existing(rng, "fl");
    if (p.empty() || kind(p) == 'd') return {};
    make_parents(p);
    const std::string tmp = parent_of(p).empty() ? "save.tmp" : parent_of(p) + "/save.tmp";
    put(tmp, fresh(rng), O_WRONLY | O_CREAT | O_TRUNC);
    if (::rename(abs(tmp).c_str(), abs(p).c_str()) != 0) {
      ::unlink(abs(tmp).c_str());
      return {};
    }
    return "save over " + p;
  }
  std::string remove(Rng& rng) { return delete_entry(existing(rng, "fld")); }
  std::string remove_folder(Rng& rng) {
    const std::string f = existing_folder(rng);
    if (f.empty()) return {};
    return "delete folder " + delete_entry(f).substr(7);
  }
  std::string move(Rng& rng) {
    const std::string from = existing(rng, "fl");
    const std::string to = any_place(rng);
    if (from.empty() || from == to || kind(to) == 'd') return {};
    make_parents(to);
    const char was = kind(to);
    if (::rename(abs(from).c_str(), abs(to).c_str()) != 0) return {};
    return "move " + from + " to " + to + (was ? " (over what was there)" : "");
  }
  std::string move_folder(Rng& rng) {
    const std::string from = existing_folder(rng);
    const std::string to = rng.pick(kNewFolders);
    if (from.empty() || kind(to) != 0 || to.rfind(from + "/", 0) == 0 || kind(parent_of(to)) != 'd') return {};
    if (::rename(abs(from).c_str(), abs(to).c_str()) != 0) return {};
    return "move folder " + from + " to " + to;
  }
  // Two entries trade places through a third name.
  std::string swap(Rng& rng) {
    const std::string a = existing(rng, "fl"), b = existing(rng, "fl");
    if (a.empty() || a == b) return {};
    const std::string t = join(parent_of(a), "swap.tmp");
    if (::rename(abs(a).c_str(), abs(t).c_str()) != 0) return {};
    if (::rename(abs(b).c_str(), abs(a).c_str()) != 0 || ::rename(abs(t).c_str(), abs(b).c_str()) != 0) {
      ::rename(abs(t).c_str(), abs(a).c_str());
      return {};
    }
    return "swap " + a + " and " + b;
  }
  std::string chmod(Rng& rng) {
    static const std::vector<unsigned> file_modes = {0600, 0644, 0640, 0755, 0700, 0444, 0664, 01644};
    static const std::vector<unsigned> folder_modes = {0755, 0750, 0700, 0775};
    std::string p = rng.one_in(4) ? existing_folder(rng) : existing(rng, "f");
    if (p.empty()) return {};
    const unsigned mode = kind(p) == 'd' ? rng.pick(folder_modes) : rng.pick(file_modes);
    if (::chmod(abs(p).c_str(), mode) != 0) return {};
    std::ostringstream s;
    s << "chmod " << std::oct << mode << " " << p;
    return s.str();
  }
  // A modification time in the past, of a file, a link or a folder.
  std::string touch(Rng& rng) {
    const std::string p = rng.one_in(5) ? existing_folder(rng) : existing(rng, "fl");
    if (p.empty()) return {};
    timespec ts[2];
    ts[0].tv_sec = 0;
    ts[0].tv_nsec = UTIME_OMIT;
    ts[1].tv_sec = 1500000000 + rng.below(100000000);
    ts[1].tv_nsec = rng.one_in(2) ? 0 : rng.below(1000000000);
    if (::utimensat(AT_FDCWD, abs(p).c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) return {};
    return "touch " + p + " to " + std::to_string(ts[1].tv_sec) + "." + std::to_string(ts[1].tv_nsec);
  }
  std::string xattr(Rng& rng) {
    if (!*xattrs_ok_) return {};
    const std::string p = rng.one_in(4) ? existing_folder(rng) : existing(rng, "f");
    if (p.empty()) return {};
    const std::string key = "user.k" + std::to_string(rng.below(3));
    if (rng.one_in(3)) {
      if (::removexattr(abs(p).c_str(), key.c_str()) != 0) return {};
      return "remove xattr " + key + " of " + p;
    }
    const std::string value = rng.one_in(6) ? std::string() : "v" + std::to_string(round_) + name_ + std::to_string(serial_);
    if (::setxattr(abs(p).c_str(), key.c_str(), value.data(), value.size(), 0) != 0) {
      if (errno == ENOTSUP || errno == EOPNOTSUPP) *xattrs_ok_ = false;
      return {};
    }
    return "xattr " + key + "=" + value + " on " + p;
  }
  std::string symlink(Rng& rng) {
    const std::string p = any_place(rng);
    if (kind(p) != 0) return {};
    make_parents(p);
    const std::uint32_t t = rng.below(3);
    const std::string target = t == 0   ? "nowhere/" + std::to_string(seed_) + "-" + std::to_string(round_) + name_ +
                                            std::to_string(++serial_)
                               : t == 1 ? rng.pick(kNames)
                                        : "../d1";
    if (::symlink(target.c_str(), abs(p).c_str()) != 0) return {};
    return "symlink " + p + " -> " + target;
  }
  std::string hard_link(Rng& rng) {
    const std::string from = existing(rng, "f");
    const std::string to = any_place(rng);
    if (from.empty() || kind(to) != 0) return {};
    make_parents(to);
    if (::link(abs(from).c_str(), abs(to).c_str()) != 0) return {};
    return "hard link " + to + " to " + from;
  }
  std::string make_folder(Rng& rng) {
    const std::string f = rng.pick(kNewFolders);
    if (kind(f) != 0) return {};
    std::error_code ec;
    std::filesystem::create_directories(abs(f), ec);
    return "new folder " + f;
  }
  // A file or link replaced by a folder of the same name.
  std::string file_to_folder(Rng& rng) {
    const std::string p = existing(rng, "fl");
    if (p.empty()) return {};
    ::unlink(abs(p).c_str());
    if (::mkdir(abs(p).c_str(), 0755) != 0) return {};
    return "replace " + p + " by a folder";
  }
  std::string random_bytes(Rng& rng) {
    const std::string p = any_place(rng);
    if (kind(p) == 'd' || kind(p) == 'l') return {};
    make_parents(p);
    const bool existed = kind(p) == 'f';
    put(p, fresh(rng, true), O_WRONLY | O_CREAT | O_TRUNC);
    return std::string(existed ? "rewrite " : "new ") + p + " with random bytes";
  }

  std::string name_, root_;
  std::uint64_t seed_;
  bool* xattrs_ok_;
  int round_ = 0;
  std::uint64_t serial_ = 0;
};

// ---------------------------------------------------------------------------
// The device of long names, through the API.

class LongNameDevice {
 public:
  LongNameDevice(const Server& server, std::uint64_t seed) : seed_(seed) {
    auto c = client::Client::create(client::Settings{server.url(), "home", server.token(), true},
                                    client::RetryMode::Short);
    if (!c.ok()) throw std::runtime_error(c.error().to_string());
    client_.emplace(std::move(c).take());
  }

  // One change of this device's: a new file of a long name, or one of its
  // long names renamed to a short one or removed. What it did, or an error
  // text starting with "failed".
  std::string change(Rng& rng, int round) {
    if (held_.empty() || rng.one_in(2)) return make(rng, round);
    auto it = held_.begin();
    std::advance(it, rng.below(static_cast<std::uint32_t>(held_.size())));
    return rng.one_in(3) ? remove(it->first) : rename(it->first, round);
  }
  // Renames every long name still held to a short one.
  std::string let_go(int round) {
    std::string out;
    while (!held_.empty()) out += rename(held_.begin()->first, round) + "\n";
    return out;
  }
  bool holds_any() const { return !held_.empty(); }

  // What is wrong on the server: a long name this device still holds that
  // is no longer there.
  std::vector<std::string> missing() {
    std::vector<std::string> out;
    auto tree = server_tree();
    if (!tree.ok()) return {"reading the journal: " + tree.error().to_string()};
    for (const auto& [id, name] : held_) {
      const Node* node = tree->get_live(id);
      if (node == nullptr || !node->links.contains(Link(kRootId, Name::trusted(name))))
        out.push_back("the server lost the long-named file " + std::to_string(name.size()) + " bytes long, " +
                      name.substr(0, 24) + "...");
    }
    return out;
  }

 private:
  Result<::tovik::Tree> server_tree() {
    ::tovik::Tree tree;
    std::uint64_t after = 0;
    for (;;) {
      ChangesResponse page = TOVIK_TRY(client_->changes(after));
      for (const Change& ch : page.changes) {
        for (const Op& op : ch.ops)
          if (auto refused = tree.apply(op)) return refused->to_error();
        after = ch.seq;
      }
      if (page.changes.empty() || after >= page.head) return tree;
    }
  }

  std::string commit(std::vector<Op> ops) {
    auto done = client_->commit(CommitRequest{OpId::random(), device_, "long-names", std::move(ops)});
    if (!done.ok()) return "failed: " + done.error().to_string();
    if (!std::holds_alternative<Committed>(done->value)) return "failed: the server refused the commit";
    return {};
  }

  // 256 to 400 bytes of UTF-8, one- and three-byte characters.
  std::string long_name(Rng& rng) {
    const std::size_t want = 256 + rng.below(145);
    std::string n = "long-" + std::to_string(seed_) + "-" + std::to_string(++serial_) + "-";
    while (n.size() + 3 <= want) n += rng.one_in(2) ? "\xe6\x96\x87" : std::string(1, static_cast<char>('a' + rng.below(26)));
    while (n.size() < want) n += 'z';
    return n;
  }

  std::string make(Rng& rng, int round) {
    std::string content = "from the device of long names, round " + std::to_string(round) + ", ";
    for (std::uint32_t i = 0, n = 1 + rng.below(64); i < n; ++i) content += static_cast<char>('a' + rng.below(26));
    Manifest m;
    m.size = content.size();
    m.segments.push_back(Segment{0, {ChunkRef{Hash::of(content), static_cast<std::uint32_t>(content.size())}}});
    const std::string text = m.encode();
    std::vector<std::uint8_t> frames;
    const auto bytes = [](const std::string& s) {
      return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    wire::write_frame(frames, Hash::of(content), bytes(content));
    wire::write_frame(frames, Hash::of(text), bytes(text));
    if (auto up = client_->upload(frames); !up.ok()) return "failed: " + up.error().to_string();
    const std::string name = long_name(rng);
    Op::Create c;
    c.object = ObjectId::random();
    c.revision = RevisionId::random();
    c.body.content = Content::file(content.size(), Hash::of(text));
    c.body.metadata.mode = 0644;
    c.body.metadata.mtime = Timestamp{1600000000 + static_cast<std::int64_t>(rng.below(1000000)), 0};
    c.link = Link(kRootId, Name::trusted(name));
    const ObjectId id = c.object;
    if (std::string failed = commit({Op(std::move(c))}); !failed.empty()) return failed;
    held_.emplace(id, name);
    return "long-named file of " + std::to_string(name.size()) + " bytes made through the API";
  }

  std::string rename(const ObjectId& id, int round) {
    const std::string name = held_.at(id);
    const std::string to = "from-api-" + std::to_string(seed_) + "-" + std::to_string(round) + "-" +
                           std::to_string(++serial_) + ".txt";
    Op::Move mv{id, Link(kRootId, Name::trusted(name)), Link(kRootId, Name::trusted(to))};
    if (std::string failed = commit({Op(mv)}); !failed.empty()) return failed;
    held_.erase(id);
    return "long name of " + std::to_string(name.size()) + " bytes renamed through the API to " + to;
  }

  std::string remove(const ObjectId& id) {
    const std::string name = held_.at(id);
    Op::Unlink un{id, Link(kRootId, Name::trusted(name)), std::nullopt};
    if (std::string failed = commit({Op(un)}); !failed.empty()) return failed;
    held_.erase(id);
    return "long name of " + std::to_string(name.size()) + " bytes removed through the API";
  }

  std::uint64_t seed_;
  std::optional<client::Client> client_;
  const DeviceId device_ = DeviceId::random();
  std::map<ObjectId, std::string> held_;
  std::uint64_t serial_ = 0;
};

// ---------------------------------------------------------------------------
// Content reads seen by inotify while a command runs.

class ReadWatch {
 public:
  explicit ReadWatch(const std::string& root) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    add(root, "");
  }
  ~ReadWatch() { ::close(fd_); }

  // The files opened or read since the watch began.
  std::vector<std::string> touched() {
    std::vector<std::string> out;
    alignas(inotify_event) char buf[65536];
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
      for (char* p = buf; p < buf + n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        if ((ev->mask & IN_ISDIR) || ev->len == 0) continue;
        const std::string name = join(folders_[ev->wd], ev->name);
        out.push_back(name + ((ev->mask & IN_ACCESS) ? " read" : " opened"));
      }
    }
    return out;
  }

 private:
  void add(const std::string& root, const std::string& rel) {
    const std::string abs = rel.empty() ? root : root + "/" + rel;
    const int wd = ::inotify_add_watch(fd_, abs.c_str(), IN_ACCESS | IN_OPEN | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0) return;
    folders_[wd] = rel;
    DIR* d = ::opendir(abs.c_str());
    if (!d) return;
    std::vector<std::string> subs;
    while (const dirent* de = ::readdir(d)) {
      const std::string name = de->d_name;
      if (name == "." || name == ".." || (rel.empty() && name == ".tovik")) continue;
      if (de->d_type == DT_DIR) subs.push_back(name);
    }
    ::closedir(d);
    for (const std::string& s : subs) add(root, join(rel, s));
  }

  int fd_;
  std::map<int, std::string> folders_;
};

// ---------------------------------------------------------------------------

std::vector<std::uint64_t> seeds() {
  std::vector<std::uint64_t> out;
  if (const char* s = std::getenv("TOVIK_CONVERGE_SEEDS"); s && *s) {
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ','))
      if (!item.empty()) out.push_back(std::stoull(item));
  }
  // Seed 4 finds the ledger wrong again right after rebuilding it, which
  // must send its sync over the whole tree rather than round and round.
  if (out.empty()) out = {1, 4, 5, 7};
  return out;
}

int rounds() {
  if (const char* s = std::getenv("TOVIK_CONVERGE_ROUNDS"); s && *s) return std::max(1, std::atoi(s));
  return 5;
}

class Converge : public ::testing::TestWithParam<std::uint64_t> {
 protected:
  void SetUp() override {
    user_ = place_.path() + "/user";
    token_file_ = place_.path() + "/token";
    std::ofstream(token_file_) << server_.token() << "\n";
    for (const char* device : {"one", "two"}) {
      const std::string root = place_.path() + "/" + device;
      std::filesystem::create_directories(root);
      Ran r = tovik({"init", root, "--server", server_.url(), "--token-file", token_file_, "--device-name", device});
      ASSERT_EQ(r.code, 0) << r.err;
    }
    if (mount_.mounted()) {
      fold_root_ = mount_ / "fold";
      std::filesystem::create_directories(fold_root_);
      Ran r = tovik({"init", fold_root_, "--server", server_.url(), "--token-file", token_file_, "--device-name",
                     "fold"});
      ASSERT_EQ(r.code, 0) << r.err;
    } else {
      std::fprintf(stderr, "no root on a folding disk: %s\n", mount_.reason().c_str());
    }
    const std::string reader_token = place_.path() + "/reader-token";
    std::ofstream(reader_token) << server_.add_user("reader") << "\n";
    server_.grant("reader", "home", "read");
    reader_root_ = place_.path() + "/reader";
    std::filesystem::create_directories(reader_root_);
    Ran r = tovik({"init", reader_root_, "--server", server_.url(), "--token-file", reader_token, "--device-name",
                   "reader"});
    ASSERT_EQ(r.code, 0) << r.err;
  }

  Ran tovik(const std::vector<std::string>& args) {
    return run(kTovik, args, place_.path(), {{"TOVIK_USER_DIR", user_}, {"TOVIK_TOKEN", ""}});
  }

  // One `tovik sync`; a pause for a mass deletion is answered with
  // --allow-mass-delete, as a user who meant it would. Returns the exit
  // code and adds what went wrong to `problems`. A file emptied a moment
  // ago is held back, and the sync says so and ends not fully synced: that
  // sets `held` and is no problem. A sync that meets the long names the
  // server holds ends not fully synced too, with a skip for each.
  int sync(const Side& side, std::vector<std::string>& problems, std::string* out = nullptr, bool* held = nullptr,
           bool long_names = false) {
    Ran r = tovik({"--root", side.root(), "sync"});
    const bool folds = side.root() == fold_root_, reads = side.root() == reader_root_;
    if (r.code == 2 && r.out.find("--allow-mass-delete") != std::string::npos)
      r = tovik({"--root", side.root(), "sync", "--allow-mass-delete"});
    if (std::getenv("TOVIK_CONVERGE_VERBOSE"))
      std::fprintf(stderr, "== sync %s -> %d\n%s%s", side.name().c_str(), r.code, r.out.c_str(), r.err.c_str());
    bool emptied = false;
    if (r.code == 3 && only_expected_skips(r.out, held != nullptr, long_names, folds, emptied)) {
      if (emptied) *held = true;
    } else if (r.code == 0 && !reads && r.out.find("read-only") != std::string::npos) {
      problems.push_back("sync " + side.name() + " held something back as read-only:\n" +
                         joined(split(r.out + r.err), "    "));
    } else if (r.code != 0)
      problems.push_back("sync " + side.name() + " exited with " + std::to_string(r.code) + ":\n" +
                         joined(split(r.out + r.err), "    "));
    if (out) *out = r.out;
    return r.code;
  }

  // Every skip the report lists is one the test expects: a file emptied a
  // moment ago held back (the server's newer version of one waits for it
  // too), when `allow_held`, or a name this file system cannot hold, when
  // `allow_long`, or a name the server has in several spellings, when
  // `allow_twins`. `emptied` tells whether a file was held back.
  static bool only_expected_skips(const std::string& out, bool allow_held, bool allow_long, bool allow_twins,
                                  bool& emptied) {
    if (out.find("event: the tree kept changing") != std::string::npos) return false;
    const std::string emptied_text =
        ": file keeps changing (emptied a moment ago, as a program saving it does first); ";
    const std::string long_text = ": this filesystem cannot hold this name";
    const std::string twin_text =
        ": the server has this name in another form, which this filesystem takes for the same name";
    const std::string read_only_text = ": this folder is read-only for you, so a change made here is not uploaded";
    std::set<std::string> held, skipped;
    for (const std::string& line : split(out)) {
      if (!line.starts_with("skipped: ")) continue;
      const std::size_t at = line.find(emptied_text);
      if (at != std::string::npos) held.insert(line.substr(9, at - 9));
      skipped.insert(line.substr(9));
    }
    if (!allow_held && !held.empty()) return false;
    for (const std::string& line : skipped) {
      bool expected = (allow_long || allow_twins) && line.find(long_text) != std::string::npos;
      expected = expected || (allow_twins && line.find(twin_text) != std::string::npos);
      // Held back by a reader, besides what ends its sync not fully synced.
      expected = expected || line.find(read_only_text) != std::string::npos;
      for (const std::string& path : held)
        expected = expected || line.starts_with(path + ": ") || line.starts_with(path + "/");
      // The server's newer version of a file held back waits at every name
      // it has, also those the file has only on the server.
      expected = expected || (!held.empty() && line.find(": could not be read (not observed by this scan, so a newer version from the server waits)") !=
                                                   std::string::npos);
      if (!expected) return false;
    }
    emptied = !held.empty();
    return !skipped.empty() &&
           (held.empty() || last_line(out) == "not fully synced yet: nothing was lost; see above, and sync again");
  }

  // The reader syncs once the writers agree: what it changed stays on it,
  // unless the server's change met it there (then a conflict copy keeps it),
  // and reaches no one. Then it deletes what differs from the writers' tree:
  // what it added goes, the server's version of what it changed comes back,
  // and it holds exactly that tree.
  void check_reader(Side& reader, const Tree& agreed, const Tree& before, const Tree& writers, bool long_names,
                    std::vector<std::string>& problems) {
    bool held = false;
    sync(reader, problems, nullptr, &held, long_names);
    if (held) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2100));
      sync(reader, problems, nullptr, nullptr, long_names);
    }
    const Tree after = snapshot(reader.root());
    const std::set<std::string> had = contents(agreed), kept = contents(after), others = contents(writers);
    for (const auto& [path, e] : before) {
      if (e.kind == 'd' || e.bytes.empty() || had.count(e.kind + e.bytes)) continue;
      if (!kept.count(e.kind + e.bytes)) problems.push_back("the reader lost what it wrote at /" + path + ": " + describe(e));
      if (others.count(e.kind + e.bytes)) problems.push_back("what the reader wrote at /" + path + " went up");
    }
    // A folder's time that changed here alone stays as it is here (a reader
    // sends it nowhere, and nothing comes to put it back).
    auto folder_times_aside = [](Tree t) {
      for (auto& [path, e] : t)
        if (e.kind == 'd') e.sec = e.nsec = 0;
      return t;
    };
    const Tree want = folder_times_aside(writers);
    // The top entries that differ from the writers' tree.
    std::vector<std::string> differ;
    for (const auto& [path, e] : folder_times_aside(after)) {
      auto w = want.find(path);
      if (path.empty() || (w != want.end() && same(w->second, e))) continue;
      if (!differ.empty() && path.starts_with(differ.back() + "/")) continue;
      differ.push_back(path);
    }
    for (const std::string& path : differ) {
      std::error_code ec;
      std::filesystem::remove_all(reader.root() + "/" + path, ec);
    }
    for (int turn = 0; turn < 2; ++turn) sync(reader, problems, nullptr, nullptr, long_names);
    auto d = differences(want, folder_times_aside(snapshot(reader.root())), "the writers", "the reader");
    if (!d.empty())
      problems.push_back("the reader, once it deleted " + std::to_string(differ.size()) +
                         " entries that differed, does not hold the writers' tree:\n" + joined(d, "    "));
  }

  static std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }

  Server server_;
  TempDir place_;
  std::string user_, token_file_;
  testutil::FoldingMount mount_;
  // Empty when the folding disk could not be mounted.
  std::string fold_root_, reader_root_;
};

TEST_P(Converge, TwoRootsConvergeAndLoseNothing) {
  const std::uint64_t seed = GetParam();
  Rng rng(seed);
  bool xattrs_ok = true;
  Side one("one", place_.path() + "/one", seed, &xattrs_ok);
  Side two("two", place_.path() + "/two", seed, &xattrs_ok);
  Side fold("fold", fold_root_, seed, &xattrs_ok);
  Side reader("reader", reader_root_, seed, &xattrs_ok);
  const bool folding = !fold_root_.empty();
  std::vector<Side*> writers = {&one, &two};
  if (folding) writers.push_back(&fold);
  Tree agreed;  // the tree both roots held after the last round
  const int total = rounds();
  LongNameDevice far(server_, seed);

  for (int round = 1; round <= total; ++round) {
    std::vector<std::string> log;
    // A quarter of the rounds change one side only: the other must then
    // become exactly what that side holds.
    const int only = rng.one_in(4) ? 1 + static_cast<int>(rng.below(2)) : 0;
    if (only == 0 && rng.one_in(2)) {
      // The same file changed on both sides before either syncs: both
      // edited (a conflict), or edited on one and deleted on the other.
      std::vector<std::string> shared;
      for (const std::string& f : kFolders)
        for (const std::string& n : kNames)
          if (one.kind(join(f, n)) == 'f' && two.kind(join(f, n)) == 'f') shared.push_back(join(f, n));
      if (!shared.empty()) {
        const std::string p = rng.pick(shared);
        Side& editor = rng.one_in(2) ? one : two;
        Side& other = &editor == &one ? two : one;
        log.push_back(editor.name() + ": " + editor.edit_file(p, rng, rng.one_in(2) ? "append" : "edit"));
        if (rng.one_in(2))
          log.push_back(other.name() + ": " + other.edit_file(p, rng, "edit") + " (both edit)");
        else
          log.push_back(other.name() + ": " +
                        other.delete_entry(rng.one_in(3) && !parent_of(p).empty() ? parent_of(p) : p) +
                        " (edit against delete)");
      }
    }
    for (Side* side : {&one, &two}) {
      if (only != 0 && side != (only == 1 ? &one : &two)) continue;
      const std::uint32_t changes = 2 + rng.below(5);
      for (std::uint32_t k = 0; k < changes; ++k) side->change(rng, round, log);
    }
    // The folding disk's root changes in some of the rounds both others
    // change in; the reader in any.
    if (only == 0 && rng.one_in(2) && folding) {
      const std::uint32_t changes = 1 + rng.below(4);
      for (std::uint32_t k = 0; k < changes; ++k) fold.change(rng, round, log);
    }
    if (rng.one_in(3)) {
      const std::uint32_t changes = 1 + rng.below(4);
      for (std::uint32_t k = 0; k < changes; ++k) reader.change(rng, round, log);
    }

    // The device of long names changes things in some rounds in which both
    // roots change (what it renames to a short name comes to both).
    if (only == 0 && rng.one_in(2)) {
      const std::string did = far.change(rng, round);
      log.push_back("api: " + did);
      if (did.starts_with("failed")) {
        ADD_FAILURE() << "seed " << seed << ", round " << round << ": " << did;
        return;
      }
    }

    const Tree before_one = snapshot(one.root()), before_two = snapshot(two.root());
    const Tree before_fold = folding ? snapshot(fold.root()) : Tree{}, before_reader = snapshot(reader.root());
    std::vector<std::string> problems;
    bool held = false;
    std::string said, fold_said;
    for (int turn = 0; turn < 2; ++turn)
      for (Side* side : writers) {
        sync(*side, problems, &said, &held, far.holds_any());
        if (side == &fold) fold_said = said;
      }
    if (held) {
      // Once an emptied file has settled, it syncs like any change.
      std::this_thread::sleep_for(std::chrono::milliseconds(2100));
      for (int turn = 0; turn < 2; ++turn)
        for (Side* side : writers) {
          sync(*side, problems, &said, nullptr, far.holds_any());
          if (side == &fold) fold_said = said;
        }
    }
    const Tree after_one = snapshot(one.root()), after_two = snapshot(two.root());
    if (folding) {
      std::set<std::string> twins;
      const std::string twin_text = ": the server has this name in another form";
      for (const std::string& line : split(fold_said))
        if (const std::size_t at = line.find(twin_text); line.starts_with("skipped: ") && at != std::string::npos)
          twins.insert(line.substr(9, at - 9));
      auto d = fold_differences(after_one, snapshot(fold.root()), twins);
      if (!d.empty()) problems.push_back("the folding disk's root differs from one:\n" + joined(d, "    "));
    }
    for (std::string& m : far.missing()) problems.push_back(std::move(m));

    auto diff = differences(after_one, after_two, "one", "two");
    if (!diff.empty()) problems.push_back("the roots differ after one, two, one, two:\n" + joined(diff, "    "));
    for (const auto& [path, e] : after_one)
      if (path.find(".tovik-") != std::string::npos) problems.push_back("a work file was left: /" + path);

    // Nothing lost: every content a side wrote this round (and still held
    // when it synced) is in the tree both now hold, at its place or under
    // another name (a conflict copy, a name taken on the other side, a
    // folder moved there).
    const std::set<std::string> had = contents(agreed), now = contents(after_one);
    for (const auto* before : {&before_one, &before_two, &before_fold}) {
      for (const auto& [path, e] : *before) {
        if (e.kind == 'd' || e.bytes.empty()) continue;
        const std::string c = e.kind + e.bytes;
        if (!had.count(c) && !now.count(c))
          problems.push_back("lost what " +
                             std::string(before == &before_one ? "one" : before == &before_two ? "two" : "fold") +
                             " wrote at /" + path + ": " + describe(e));
      }
    }
    // An entry that no side touched stays as it was.
    const auto fold_before = by_folded(before_fold);
    for (const auto& [path, e] : agreed) {
      if (e.kind == 'd') continue;
      auto a = before_one.find(path), b = before_two.find(path);
      if (a == before_one.end() || b == before_two.end() || !same(a->second, e) || !same(b->second, e)) continue;
      if (folding) {
        auto f = fold_before.find(folded(path));
        if (f == fold_before.end() || f->second.first != path || f->second.second.bytes != e.bytes ||
            f->second.second.mode != e.mode)
          continue;
      }
      auto it = after_one.find(path);
      if (it == after_one.end() || it->second.kind != e.kind || it->second.bytes != e.bytes)
        problems.push_back("/" + path + ", untouched on both sides, did not stay: " + describe(e));
    }
    // One side changed alone: the other now holds exactly what it held.
    if (only != 0) {
      Tree held = only == 1 ? before_one : before_two;
      // Except the root folder's time in the first round: both roots are
      // new then, and the first to sync sends its root folder as it holds
      // it; the other root has no earlier agreement about its root folder
      // and takes the server's time for it, as for any entry that meets
      // the server's without one.
      if (round == 1 && held.count("") && after_one.count("")) {
        held[""].sec = after_one.at("").sec;
        held[""].nsec = after_one.at("").nsec;
      }
      auto d = differences(held, after_one, "the changed side before", "after");
      if (!d.empty())
        problems.push_back("only " + std::string(only == 1 ? "one" : "two") +
                           " changed, yet the synced tree is not what it held:\n" + joined(d, "    "));
    }

    check_reader(reader, agreed, before_reader, after_one, far.holds_any(), problems);

    if (!problems.empty()) {
      ADD_FAILURE() << "seed " << seed << ", round " << round << " of " << total
                    << " (replay: TOVIK_CONVERGE_SEEDS=" << seed << " TOVIK_CONVERGE_ROUNDS=" << round
                    << "); this round's changes:\n"
                    << joined(log) << joined(problems, "");
      return;
    }
    agreed = after_one;
  }

  // The device of long names lets go of them: they come to both roots.
  if (far.holds_any()) {
    const std::string did = far.let_go(total + 1);
    std::vector<std::string> problems;
    for (int turn = 0; turn < 2; ++turn)
      for (Side* side : writers) sync(*side, problems);
    sync(reader, problems);
    auto diff = differences(snapshot(one.root()), snapshot(two.root()), "one", "two");
    if (!diff.empty()) problems.push_back("the roots differ after the long names were renamed:\n" + joined(diff, "    "));
    if (!problems.empty()) {
      ADD_FAILURE() << "seed " << seed << ", after the rounds:\n" << did << joined(problems, "");
      return;
    }
  }

  // An unchanged root: a sync reads no file's content and ends synced. The
  // first sync may read again what the last one wrote (its time was too
  // fresh to trust); the second must not.
  std::vector<Side*> all = writers;
  all.push_back(&reader);
  for (Side* side : all) {
    std::vector<std::string> problems;
    sync(*side, problems);
    ReadWatch watch(side->root());
    std::string out;
    const int code = sync(*side, problems, &out);
    const std::vector<std::string> touched = watch.touched();
    if (!touched.empty()) problems.push_back("a sync of an unchanged root read:\n" + joined(touched, "    "));
    // On the folding disk, a name the server has in several spellings is
    // still skipped.
    if (!(side == &fold && code == 3) &&
        out.find(": 0 steps applied here, 0 commits pushed, 0 chunks (0 bytes) uploaded") == std::string::npos)
      problems.push_back("a sync of an unchanged root did something:\n" + joined(split(out), "    "));
    EXPECT_TRUE(problems.empty()) << "seed " << seed << ", root " << side->name() << " after " << total
                                  << " rounds:\n"
                                  << joined(problems, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, Converge, ::testing::ValuesIn(seeds()),
                         [](const ::testing::TestParamInfo<std::uint64_t>& info) {
                           return "seed" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace tovik::e2e
