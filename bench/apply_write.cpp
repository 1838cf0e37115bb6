// Writing a tree of files through the applier's run from a local chunk spool
// (every byte read back from the spool and checked against its hash, files
// and folders flushed, rows stored), beside `cp -a` of the same tree on the
// same disk followed by `sync -f` on the copy, so both sides end with every
// byte on disk. Two trees, each measured on both sides in the same run:
//  - many small files (default 10,000 of 1 to 8 KiB in 100 folders);
//  - one big file (default 1 GiB, cut into chunks by the chunker).
//
//   bench_apply_write [small files] [big MiB]    (folder: $TMPDIR or /var/tmp)
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_util.h"
#include "engine/apply/run.h"
#include "engine/fs/chunker.h"
#include "engine/fs/fsops.h"
#include "engine/state/state.h"
#include "engine/state/work_names.h"
#include "protocol/hex.h"
#include "protocol/manifest.h"

extern char** environ;

namespace {

using namespace tovik;
using bench::Clock;
using bench::seconds_since;

// Runs a command; its wall-clock seconds, or -1 when it failed.
double run_command(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  pid_t pid;
  const auto start = Clock::now();
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv.data()), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double secs = seconds_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return secs;
}

bool write_bytes(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return ::close(fd) == 0 && ok;
}

ObjectId object(std::uint64_t n) {
  ObjectId o;
  std::memcpy(o.bytes().data() + 8, &n, sizeof n);
  o.bytes()[0] = 1;
  return o;
}

// One tree to write: a source folder for cp, and the same tree as the
// applier's decided nodes with every chunk in the root's spool.
class Bench {
 public:
  explicit Bench(const std::string& base) : base_(base), db_(open_state(base)) {
  }

  static state::State open_state(const std::string& base) {
    std::filesystem::create_directories(base + "/src");
    std::filesystem::create_directories(base + "/root/.tovik/chunks");
    std::filesystem::create_directories(base + "/root/.tovik/stage");
    return state::State::open(base + "/root/.tovik/state.sqlite").take();
  }

  ObjectId folder(const std::string& name) {
    const ObjectId o = object(++next_);
    RevisionBody b;
    b.content = Content::dir();
    b.metadata.mode = 040755;
    b.metadata.mtime = Timestamp{1'500'000'000, 0};
    decided_[o] = TNode{{Link(kRootId, Name::trusted(name))}, b, std::nullopt};
    std::filesystem::create_directory(base_ + "/src/" + name);
    return o;
  }

  // A file already in src/<rel>: its chunks go to the spool, its manifest
  // to the state.
  bool file(const ObjectId& parent, const std::string& name, const std::string& rel) {
    const std::string path = base_ + "/src/" + rel;
    auto dir = fsops::Dir::open(std::filesystem::path(path).parent_path().string());
    if (!dir.ok()) return false;
    auto f = dir->open_read(name);
    if (!f.ok()) return false;
    const std::uint64_t size = std::filesystem::file_size(path);
    auto m = chunker::file_manifest(*f, size);
    if (!m.ok()) return false;
    for (const Segment& seg : m->segments) {
      std::uint64_t at = seg.offset;
      for (const ChunkRef& c : seg.chunks) {
        std::string bytes(c.len, '\0');
        if (::pread(f->fd(), bytes.data(), c.len, static_cast<off_t>(at)) != static_cast<ssize_t>(c.len)) return false;
        if (!write_bytes(base_ + "/root/.tovik/chunks/" + hex::encode(c.hash.span()), bytes)) return false;
        at += c.len;
      }
    }
    manifests_.emplace_back(m->hash(), m->encode());
    if (manifests_.size() >= 2000 && !flush_manifests()) return false;
    RevisionBody b;
    b.content = Content::file(m->size, m->hash());
    b.metadata.mode = 0100644;
    b.metadata.mtime = Timestamp{1'600'000'000, 0};
    decided_[object(++next_)] = TNode{{Link(parent, Name::trusted(name))}, b, std::nullopt};
    return true;
  }

  bool flush_manifests() {
    const bool ok = manifests_.empty() || db_.put_manifests(manifests_).ok();
    manifests_.clear();
    return ok;
  }

  // The applier's run over the root; seconds, or -1.
  double apply() {
    if (!flush_manifests()) return -1;
    auto root = fsops::Dir::open(base_ + "/root").take();
    auto state_dir = root.open_dir(".tovik").take();
    std::map<ObjectId, Row> rows;
    apply::Applier a(apply::ApplyRoot{&root, &state_dir, root::temp_prefix("0123456789abcdef0123456789abcdef"), &db_},
                     {}, apply::ApplyInputs{nullptr, {}, {}, &rows});
    apply::Decisions d;
    d.tree = &decided_;
    const auto start = Clock::now();
    auto applied = std::move(a).run(d);
    const double secs = seconds_since(start);
    if (!applied.ok()) {
      std::fprintf(stderr, "apply: %s\n", applied.error().to_string().c_str());
      return -1;
    }
    if (!applied->not_applied.empty() || !applied->changed.empty()) {
      std::fprintf(stderr, "apply: %zu entries not applied, %zu changed\n", applied->not_applied.size(),
                   applied->changed.size());
      return -1;
    }
    return secs;
  }

  // cp -a of the source tree, then sync -f on the copy; seconds, or -1.
  double copy() {
    const double cp = run_command({"cp", "-a", base_ + "/src", base_ + "/copy"});
    if (cp < 0) return -1;
    const double sync = run_command({"sync", "-f", base_ + "/copy"});
    return sync < 0 ? -1 : cp + sync;
  }

  // Flushes what the preparation left dirty, so neither side pays for it.
  void settle() { (void)run_command({"sync", "-f", base_}); }

 private:
  std::string base_;
  state::State db_;
  std::map<ObjectId, TNode> decided_;
  std::vector<std::pair<Hash, std::string>> manifests_;
  std::uint64_t next_ = 0;
};

// Applies the prepared tree, then copies the same files with cp, each on a
// settled system, and prints the two side by side.
void compare(Bench& t, const char* what, double mib, std::size_t files) {
  t.settle();
  const double apply = t.apply();
  t.settle();
  const double copy = t.copy();
  if (apply < 0 || copy < 0) {
    std::printf("%-34s failed (apply %.3f s, cp %.3f s)\n", what, apply, copy);
    return;
  }
  std::printf("%-34s applier %7.3f s (%7.1f MiB/s, %8.0f files/s)   cp -a + sync -f %7.3f s   ratio %.2fx\n", what,
              apply, mib / apply, static_cast<double>(files) / apply, copy, apply / copy);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t small = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000;
  const std::size_t big_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  const char* tmp = std::getenv("TMPDIR");
  std::string base = std::string(tmp && *tmp ? tmp : "/var/tmp") + "/tovik-bench-apply-XXXXXX";
  if (::mkdtemp(base.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  std::printf("applier's run from a local spool vs cp -a + sync -f, in %s\n", base.c_str());

  {
    Bench t(base + "/small");
    std::vector<ObjectId> folders;
    for (int i = 0; i < 100; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "d%03d", i);
      folders.push_back(t.folder(name));
    }
    std::uint64_t x = 0x9e3779b97f4a7c15ull, total = 0;
    bool ok = true;
    for (std::size_t i = 0; i < small && ok; ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::string bytes(1024 + x % 7168, '\0');
      for (std::size_t j = 0; j < bytes.size(); ++j) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        bytes[j] = static_cast<char>(x);
      }
      total += bytes.size();
      char name[32], rel[48];
      std::snprintf(name, sizeof name, "f%05zu", i);
      std::snprintf(rel, sizeof rel, "d%03zu/%s", i % 100, name);
      ok = write_bytes(base + "/small/src/" + rel, bytes) && t.file(folders[i % 100], name, rel);
    }
    if (!ok) {
      std::fprintf(stderr, "could not prepare the small files\n");
      return 1;
    }
    char what[64];
    std::snprintf(what, sizeof what, "%zu small files (%.1f MiB)", small, static_cast<double>(total) / (1 << 20));
    compare(t, what, static_cast<double>(total) / (1 << 20), small);
  }
  std::filesystem::remove_all(base + "/small");

  {
    Bench t(base + "/big");
    if (!bench::make_file(base + "/big/src/big.bin", big_mib << 20) || !t.file(kRootId, "big.bin", "big.bin")) {
      std::fprintf(stderr, "could not prepare the big file\n");
      return 1;
    }
    char what[64];
    std::snprintf(what, sizeof what, "one file of %zu MiB", big_mib);
    compare(t, what, static_cast<double>(big_mib), 1);
  }
  std::filesystem::remove_all(base);
  return 0;
}
