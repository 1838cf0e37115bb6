// What the scenarios of two roots need beside the two-root fixture: a front
// on loopback that passes every request to the server and counts them, and
// a full picture of a root's tree (kind, mode, size, modification time, link
// target, hard-link groups, user extended attributes, bytes) that two roots
// can be compared by.
#pragma once

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fs/fsops_testutil.h"

namespace tovik::sync_test {

// Every request a client makes of it goes on to the server at `upstream`
// unchanged and its answer comes back unchanged; the front keeps a line
// "METHOD target" per request. The upstream port can change while it runs
// (a server started again on its data folder).
class CountingFront {
 public:
  explicit CountingFront(int upstream) : upstream_(upstream) {
    const auto pass = [this](const httplib::Request& req, httplib::Response& res) { forward(req, res); };
    http_.Get(".*", pass);
    http_.Post(".*", pass);
    http_.Put(".*", pass);
    http_.Delete(".*", pass);
    port_ = http_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the front cannot bind a loopback port");
    thread_ = std::thread([this] { http_.listen_after_bind(); });
  }
  ~CountingFront() {
    http_.stop();
    thread_.join();
  }
  CountingFront(const CountingFront&) = delete;
  CountingFront& operator=(const CountingFront&) = delete;

  int port() const { return port_; }
  void retarget(int upstream) { upstream_ = upstream; }

  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void forget() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  void forward(const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu_);
      seen_.push_back(req.method + " " + req.target);
    }
    httplib::Client up("127.0.0.1", upstream_.load());
    up.set_url_encode(false);
    up.set_read_timeout(120);
    up.set_write_timeout(120);
    httplib::Headers headers;
    if (req.has_header("Authorization")) headers.emplace("Authorization", req.get_header_value("Authorization"));
    const std::string type = req.get_header_value("Content-Type");
    httplib::Result got = req.method == "GET"    ? up.Get(req.target, headers)
                          : req.method == "POST" ? up.Post(req.target, headers, req.body, type)
                          : req.method == "PUT"  ? up.Put(req.target, headers, req.body, type)
                                                 : up.Delete(req.target, headers, req.body, type);
    if (!got) {
      res.status = 502;
      return;
    }
    res.status = got->status;
    res.set_content(got->body, got->get_header_value("Content-Type"));
  }

  httplib::Server http_;
  std::atomic<int> upstream_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
};

// One entry of a root as a user sees it.
struct Seen {
  char kind = '?';  // f file, d folder, l symbolic link
  unsigned mode = 0;
  long long size = 0;
  // Modification time; a folder's is compared too.
  long long mtime_sec = 0;
  long nsec = 0;
  std::string target;
  std::string bytes;
  std::map<std::string, std::string> xattrs;  // user namespace only
  // The other paths of the same inode, when it has more than one.
  std::set<std::string> same_inode;
  ino_t ino = 0;
};

using Picture = std::map<std::string, Seen>;

namespace detail {

inline std::map<std::string, std::string> user_xattrs(const std::string& path) {
  std::map<std::string, std::string> out;
  std::string names(4096, '\0');
  const ssize_t n = ::llistxattr(path.c_str(), names.data(), names.size());
  if (n <= 0) return out;
  names.resize(static_cast<std::size_t>(n));
  for (std::size_t at = 0; at < names.size();) {
    const std::string name = names.c_str() + at;
    at += name.size() + 1;
    if (!name.starts_with("user.")) continue;
    std::string value(65536, '\0');
    const ssize_t len = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (len < 0) continue;
    value.resize(static_cast<std::size_t>(len));
    out.emplace(name, value);
  }
  return out;
}

}  // namespace detail

// Every entry below `root` except the root's own state folder, by its path
// inside the root.
inline Picture picture_of(const std::string& root) {
  namespace fs = std::filesystem;
  Picture out;
  std::map<std::pair<dev_t, ino_t>, std::vector<std::string>> inodes;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // Lexically: fs::relative would resolve a symbolic link to its target.
    const std::string rel = it->path().lexically_relative(root).string();
    if (rel == ".tovik") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    Seen s;
    s.mode = st.st_mode & 07777;
    s.mtime_sec = st.st_mtim.tv_sec;
    s.nsec = st.st_mtim.tv_nsec;
    s.ino = st.st_ino;
    s.xattrs = detail::user_xattrs(it->path());
    if (S_ISDIR(st.st_mode)) {
      s.kind = 'd';
    } else if (S_ISLNK(st.st_mode)) {
      s.kind = 'l';
      s.target = fs::read_symlink(it->path()).string();
      s.size = st.st_size;
    } else {
      s.kind = 'f';
      s.size = st.st_size;
      s.bytes = testutil::read_file(it->path());
    }
    if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) inodes[{st.st_dev, st.st_ino}].push_back(rel);
    out.emplace(rel, std::move(s));
  }
  for (const auto& [key, paths] : inodes)
    for (const std::string& p : paths)
      for (const std::string& other : paths)
        if (other != p) out[p].same_inode.insert(other);
  return out;
}

// What differs between two pictures, one line per difference; empty when
// they agree on everything but inode numbers.
inline std::vector<std::string> differences(const Picture& a, const Picture& b) {
  std::vector<std::string> out;
  auto octal = [](unsigned m) {
    std::ostringstream s;
    s << std::oct << m;
    return s.str();
  };
  auto line = [&](const std::string& path, const std::string& what, const auto& x, const auto& y) {
    std::ostringstream s;
    s << path << ": " << what << " " << x << " / " << y;
    out.push_back(s.str());
  };
  for (const auto& [path, x] : a) {
    auto it = b.find(path);
    if (it == b.end()) {
      out.push_back(path + ": only in the first");
      continue;
    }
    const Seen& y = it->second;
    if (x.kind != y.kind) line(path, "kind", x.kind, y.kind);
    if (x.mode != y.mode) line(path, "mode", octal(x.mode), octal(y.mode));
    if (x.size != y.size) line(path, "size", x.size, y.size);
    if (x.mtime_sec != y.mtime_sec || x.nsec != y.nsec)
      line(path, "mtime", std::to_string(x.mtime_sec) + "." + std::to_string(x.nsec),
           std::to_string(y.mtime_sec) + "." + std::to_string(y.nsec));
    if (x.target != y.target) line(path, "target", x.target, y.target);
    if (x.bytes != y.bytes) line(path, "bytes", x.bytes.substr(0, 40), y.bytes.substr(0, 40));
    if (x.xattrs != y.xattrs) line(path, "xattrs", x.xattrs.size(), y.xattrs.size());
    if (x.same_inode != y.same_inode) line(path, "hard links", x.same_inode.size(), y.same_inode.size());
  }
  for (const auto& [path, y] : b)
    if (!a.contains(path)) out.push_back(path + ": only in the second");
  return out;
}

// Sets a path's modification time (and access time) without following a
// symbolic link.
inline void set_mtime(const std::string& path, long long sec, long nsec) {
  const timespec times[2] = {{static_cast<time_t>(sec), nsec}, {static_cast<time_t>(sec), nsec}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    ADD_FAILURE() << "utimensat " << path << ": " << std::strerror(errno);
}

inline void set_xattr(const std::string& path, const std::string& name, const std::string& value) {
  if (::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0)
    ADD_FAILURE() << "lsetxattr " << path << " " << name << ": " << std::strerror(errno);
}

}  // namespace tovik::sync_test
