#include "platform/watch_source.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <optional>
#include <utility>

#include "platform/open.h"

namespace tovik::platform {
namespace {

// What every folder is watched for: entries made, removed, moved, written or
// given other attributes. The top folder also reports its own removal and
// move. Entries unlinked but still open report nothing more.
constexpr std::uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                      IN_ATTRIB | IN_ONLYDIR | IN_EXCL_UNLINK;
constexpr std::uint32_t kRootMask = kFolderMask | IN_DELETE_SELF | IN_MOVE_SELF;

constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

int system_add_watch(int fd, const char* path, std::uint32_t mask) { return ::inotify_add_watch(fd, path, mask); }

using SteadyClock = std::chrono::steady_clock;

}  // namespace

Translated translate_mask(std::uint32_t mask, bool root) {
  if (mask & IN_Q_OVERFLOW) return {true, kWatchMustScanSubDirs | kWatchKernelDropped};
  if (mask & IN_UNMOUNT) return {true, kWatchUnmount};
  if (mask & IN_IGNORED) return {};
  if (mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
    if (root) return {true, kWatchRootChanged};
    return {};  // the folder above reports it as a removal or a move
  }
  std::uint32_t flags = 0;
  if (mask & IN_CREATE) flags |= kWatchItemCreated;
  if (mask & IN_DELETE) flags |= kWatchItemRemoved;
  if (mask & (IN_MOVED_FROM | IN_MOVED_TO)) flags |= kWatchItemRenamed;
  if (mask & IN_ISDIR) flags |= kWatchItemIsDir;
  return {true, flags};
}

struct WatchSource::Impl {
  struct Node {
    int parent = -1;
    std::string name;
    std::unordered_map<std::string, int> children;
    std::uint64_t walk = 0;  // the walk that last saw it
  };

  std::string root;
  std::string skip_below;
  Deliver deliver;
  Options options;
  AddWatch add_watch = &system_add_watch;

  int ifd = -1;
  int stop_fd = -1;
  // The top folder's identity: it is opened by its path each time (a
  // descriptor kept open would keep a removed folder from being reported
  // removed), and only this folder counts as it.
  dev_t root_dev = 0;
  ino_t root_ino = 0;
  int root_wd = -1;
  int root_error = 0;  // why the top folder has no watch
  std::thread thread;

  // Only the thread (and start, before it) touches these.
  std::unordered_map<int, Node> nodes;
  // Watches taken off folders that left the tree: their remaining events
  // are dropped until the system confirms the removal.
  std::unordered_set<int> retired;
  std::uint64_t walk = 0;
  // The batch being gathered, without repeats.
  std::vector<WatchEvent> pending;
  std::unordered_set<std::string> pending_keys;
  SteadyClock::time_point last_delivery{};
  std::optional<SteadyClock::time_point> deadline;

  std::atomic<std::uint64_t> watched{0};
  std::atomic<std::uint64_t> unwatched{0};
  std::atomic<bool> limit_reached{false};

  ~Impl() {
    if (stop_fd >= 0) ::close(stop_fd);
    if (ifd >= 0) ::close(ifd);
  }

  // --- the tree of watched folders ---

  std::string path_of(int wd) const {
    std::vector<const std::string*> names;
    for (auto it = nodes.find(wd); it != nodes.end() && it->second.parent >= 0;
         it = nodes.find(it->second.parent)) {
      names.push_back(&it->second.name);
    }
    std::string out = root;
    for (auto n = names.rbegin(); n != names.rend(); ++n) {
      out += '/';
      out += **n;
    }
    return out;
  }

  bool is_skip_folder(int wd) const {
    auto it = nodes.find(wd);
    return it != nodes.end() && it->second.parent == root_wd && it->second.name == skip_below;
  }

  // Whether `wd` is `of` or one of the folders above it.
  bool is_ancestor(int wd, int of) const {
    for (int at = of; at >= 0;) {
      if (at == wd) return true;
      auto it = nodes.find(at);
      if (it == nodes.end()) return false;
      at = it->second.parent;
    }
    return false;
  }

  void unlink_from_parent(int wd, const Node& node) {
    auto p = nodes.find(node.parent);
    if (p == nodes.end()) return;
    auto c = p->second.children.find(node.name);
    if (c != p->second.children.end() && c->second == wd) p->second.children.erase(c);
  }

  // Records `wd` as the folder `name` of `parent` (-1 for the top folder).
  void link(int wd, int parent, const std::string& name) {
    auto [it, fresh] = nodes.try_emplace(wd);
    Node& node = it->second;
    if (!fresh) unlink_from_parent(wd, node);
    node.parent = parent;
    node.name = name;
    node.walk = walk;
    if (parent >= 0) nodes[parent].children[name] = wd;
    watched.store(nodes.size(), std::memory_order_relaxed);
  }

  // Forgets `wd` and every folder below it; `remove_own` also takes the
  // watches off (the system took them off itself otherwise).
  void drop_subtree(int wd, bool remove_own) {
    auto top = nodes.find(wd);
    if (top == nodes.end()) return;
    unlink_from_parent(wd, top->second);
    std::vector<int> todo{wd};
    while (!todo.empty()) {
      const int at = todo.back();
      todo.pop_back();
      auto it = nodes.find(at);
      if (it == nodes.end()) continue;
      for (const auto& [name, child] : it->second.children) todo.push_back(child);
      if (at != wd || remove_own) {
        if (::inotify_rm_watch(ifd, at) == 0) retired.insert(at);
      }
      nodes.erase(it);
    }
    watched.store(nodes.size(), std::memory_order_relaxed);
  }

  // The top folder, when its path still names it; -1 otherwise.
  int open_root() const {
    const int fd = open_at(AT_FDCWD, root.c_str(), kOpenFolder);
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || st.st_dev != root_dev || st.st_ino != root_ino)) {
      ::close(fd);
      errno = ENOENT;
      return -1;
    }
    return fd;
  }

  // A handle on a watched folder, opened one name at a time from the top
  // folder without following a link; -1 when it is no longer there.
  int open_folder(int wd) const {
    std::vector<const std::string*> names;
    for (auto it = nodes.find(wd); it != nodes.end() && it->second.parent >= 0;
         it = nodes.find(it->second.parent)) {
      names.push_back(&it->second.name);
    }
    if (!nodes.contains(wd)) return -1;
    int fd = open_root();
    for (auto n = names.rbegin(); n != names.rend() && fd >= 0; ++n) {
      const int next = open_at(fd, (*n)->c_str(), kOpenFolder);
      ::close(fd);
      fd = next;
    }
    return fd;
  }

  void count_unwatched(int err) {
    unwatched.fetch_add(1, std::memory_order_relaxed);
    if (err == ENOSPC) limit_reached.store(true, std::memory_order_relaxed);
  }

  // Puts a watch on the open folder `fd`; the watch or -1 with errno.
  int add(int fd, bool top) {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    return add_watch(ifd, proc.c_str(), top ? kRootMask : kFolderMask);
  }

  // Watches the folder `name` of the watched folder `parent_wd` (open as
  // `parent_fd`) and everything below it, through directory handles; a
  // parent of -1 makes `name` the top folder itself. Folders that cannot be
  // watched are counted, and so is everything below them.
  void watch_tree(int parent_fd, int parent_wd, const std::string& name) {
    struct Frame {
      DIR* dir;
      int wd;  // -1: not watched, and nothing below it is
      bool descend;
    };
    std::vector<Frame> stack;
    auto enter = [&](int at_fd, int at_wd, const char* entry, bool top) {
      const int fd = top ? open_root() : open_at(at_fd, entry, kOpenFolder);
      if (fd < 0) {
        if (top) root_error = errno;
        // Gone, or not a folder after all: nothing to watch.
        if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) count_unwatched(errno);
        return;
      }
      int wd = -1;
      if (top || at_wd >= 0) {
        wd = add(fd, top);
        if (wd < 0) {
          if (top) root_error = errno;
          count_unwatched(errno);
        } else {
          auto seen = nodes.find(wd);
          // The same folder met twice in one walk, or inside itself (a
          // mount of a folder above): watched already, not walked again.
          if (seen != nodes.end() && !top &&
              (seen->second.walk == walk || is_ancestor(wd, at_wd))) {
            ::close(fd);
            return;
          }
          link(wd, top ? -1 : at_wd, top ? std::string() : std::string(entry));
          if (top) root_wd = wd;
        }
      } else {
        count_unwatched(0);
      }
      DIR* dir = ::fdopendir(fd);
      if (!dir) {
        ::close(fd);
        return;
      }
      const bool descend = !(at_wd == root_wd && !top && skip_below == entry);
      stack.push_back({dir, wd, descend});
    };

    enter(parent_fd, parent_wd, name.c_str(), parent_wd < 0);
    while (!stack.empty()) {
      Frame& f = stack.back();
      errno = 0;
      const dirent* e = f.descend ? ::readdir(f.dir) : nullptr;
      if (!e) {
        ::closedir(f.dir);
        stack.pop_back();
        continue;
      }
      const std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      bool folder = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        folder = ::fstatat(::dirfd(f.dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (!folder) continue;
      const int at_fd = ::dirfd(f.dir);
      const int at_wd = f.wd;
      enter(at_fd, at_wd, e->d_name, false);  // may grow the stack: `f` is stale after
    }
  }

  // Watches the whole tree again, after events were lost: folders made
  // meanwhile get their watches, folders gone or moved out lose theirs.
  void rewalk() {
    ++walk;
    unwatched.store(0, std::memory_order_relaxed);
    limit_reached.store(false, std::memory_order_relaxed);
    watch_tree(-1, -1, std::string());
    std::vector<int> stale;
    for (const auto& [wd, node] : nodes) {
      if (node.walk != walk) stale.push_back(wd);
    }
    for (int wd : stale) {
      if (nodes.contains(wd)) drop_subtree(wd, true);
    }
  }

  // A folder created in, or moved into, the watched folder `wd`.
  void watch_new(int wd, const std::string& name) {
    if (is_skip_folder(wd)) return;
    const int fd = open_folder(wd);
    if (fd < 0) return;  // its own removal is on its way
    ++walk;
    watch_tree(fd, wd, name);
    ::close(fd);
  }

  // --- events ---

  void add_pending(std::string path, std::uint32_t flags) {
    std::string key = path;
    key += '\0';
    key += std::to_string(flags);
    if (!pending_keys.insert(std::move(key)).second) return;
    pending.push_back({std::move(path), flags});
  }

  // Reads every event queued now. Returns whether the whole tree must be
  // walked again.
  bool drain() {
    alignas(struct inotify_event) char buf[64 * 1024];
    bool lost = false;
    // Folders moved away, by the move's cookie: a move within the tree
    // names the same cookie again; one out of the tree does not.
    std::unordered_map<std::uint32_t, int> moved_away;
    while (true) {
      const ssize_t got = ::read(ifd, buf, sizeof buf);
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        if (handle(*ev, moved_away)) lost = true;
      }
    }
    for (const auto& [cookie, wd] : moved_away) drop_subtree(wd, true);
    return lost;
  }

  bool handle(const struct inotify_event& ev, std::unordered_map<std::uint32_t, int>& moved_away) {
    if (ev.mask & IN_Q_OVERFLOW) {
      add_pending(root, translate_mask(ev.mask, true).flags);
      return true;
    }
    if (retired.contains(ev.wd)) {
      if (ev.mask & IN_IGNORED) retired.erase(ev.wd);
      return false;
    }
    if (!nodes.contains(ev.wd)) {
      // A watch this source does not know: whatever it saw is unknown.
      if (!(ev.mask & IN_IGNORED)) add_pending(root, kWatchMustScanSubDirs);
      return false;
    }
    const bool top = ev.wd == root_wd;
    const Translated t = translate_mask(ev.mask, top);
    const std::string name = ev.len ? std::string(ev.name) : std::string();
    if (ev.mask & IN_IGNORED) {
      drop_subtree(ev.wd, false);
      if (top) root_wd = -1;
      return false;
    }
    if (t.deliver) {
      std::string path = path_of(ev.wd);
      std::uint32_t flags = t.flags;
      if (!name.empty()) {
        path += '/';
        path += name;
      } else if (!(ev.mask & (IN_UNMOUNT | IN_DELETE_SELF | IN_MOVE_SELF))) {
        flags |= kWatchItemIsDir;  // the watched folder's own attributes
      }
      add_pending(std::move(path), flags);
    }
    if ((ev.mask & IN_ISDIR) && !name.empty()) {
      if (ev.mask & IN_MOVED_FROM) {
        const auto& children = nodes[ev.wd].children;
        auto c = children.find(name);
        if (c != children.end()) moved_away[ev.cookie] = c->second;
      } else if (ev.mask & IN_MOVED_TO) {
        auto m = moved_away.find(ev.cookie);
        if (m != moved_away.end() && nodes.contains(m->second) && !is_skip_folder(ev.wd)) {
          // Moved within the tree: the same watches, under a new name.
          const int moved = m->second;
          moved_away.erase(m);
          link(moved, ev.wd, name);
        } else {
          watch_new(ev.wd, name);
        }
      } else if (ev.mask & IN_CREATE) {
        watch_new(ev.wd, name);
      }
    }
    return false;
  }

  void run() {
    (void)::pthread_setname_np(::pthread_self(), "tovik.watch");
    while (true) {
      int timeout = -1;
      if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
        timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
      }
      pollfd fds[2] = {{ifd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      const int n = ::poll(fds, 2, timeout);
      if (n < 0 && errno != EINTR) return;
      if (n > 0 && fds[1].revents) return;
      if (n > 0 && fds[0].revents) {
        if (drain()) rewalk();
        if (!pending.empty() && !deadline) {
          // The first event after a quiet spell goes at once.
          deadline = std::max(SteadyClock::now(), last_delivery + options.latency);
        }
      }
      if (deadline && SteadyClock::now() >= *deadline) {
        std::vector<WatchEvent> batch = std::move(pending);
        pending.clear();
        pending_keys.clear();
        deadline.reset();
        last_delivery = SteadyClock::now();
        if (!batch.empty()) deliver(batch);
      }
    }
  }
};

WatchSource::WatchSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WatchSource::~WatchSource() {
  const std::uint64_t one = 1;
  if (::write(impl_->stop_fd, &one, sizeof one) < 0) {
    // An eventfd that cannot be written to is full: the thread is told.
  }
  if (impl_->thread.joinable()) impl_->thread.join();
}

Result<std::unique_ptr<WatchSource>> WatchSource::start(std::string root, std::string skip_below,
                                                        Deliver deliver, Options options) {
  auto impl = std::make_unique<Impl>();
  impl->root = std::move(root);
  impl->skip_below = std::move(skip_below);
  impl->deliver = std::move(deliver);
  impl->options = options;
  if (options.add_watch) impl->add_watch = options.add_watch;

  impl->ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->ifd < 0) return Error::os(errno).context("inotify refused the watch");
  impl->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->stop_fd < 0) return Error::os(errno, "make an event descriptor");
  {
    const int fd = open_at(AT_FDCWD, impl->root.c_str(), kOpenFolder);
    if (fd < 0) return Error::os(errno, "open the folder");
    struct stat st;
    const int err = ::fstat(fd, &st) == 0 ? 0 : errno;
    ::close(fd);
    if (err) return Error::os(err, "open the folder");
    impl->root_dev = st.st_dev;
    impl->root_ino = st.st_ino;
  }

  impl->walk = 1;
  impl->watch_tree(-1, -1, std::string());
  if (impl->root_wd < 0) return Error::os(impl->root_error).context("inotify refused the watch");
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<WatchSource>(new WatchSource(std::move(impl)));
}

WatchCounts WatchSource::counts() const {
  return {impl_->watched.load(std::memory_order_relaxed), impl_->unwatched.load(std::memory_order_relaxed),
          impl_->limit_reached.load(std::memory_order_relaxed)};
}

}  // namespace tovik::platform
