// Benchmark: 10,000 files of 4 KiB arriving in an empty root, written by the
// applier's whole run (temporaries, batched flushes, renames, folder pass,
// arrival records and rows in the state), beside `rsync -a` of the same tree
// into an empty folder followed by `sync -f` on it, timed in the same run.
// The chunks wait in the root's chunk spool as if downloaded, so both sides
// copy bytes that are already on this disk.
//
//   bench_apply_run [folder]
//
// Without a folder it runs on a fresh ext4 file system in a loop device
// backed by a file under $TMPDIR (or /tmp), where it can (as root, with
// losetup and mkfs.ext4): this machine's root file system is mounted with
// "discard", which makes removing the 40,000 files of a run take minutes.
// Otherwise it runs in $TMPDIR. No slowed device is built (dm-delay needs
// the kernel's device-mapper, which this machine lacks); the run says so.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_util.h"
#include "loop_fs.h"
#include "engine/apply/run.h"
#include "engine/state/state.h"
#include "engine/state/work_names.h"
#include "protocol/hex.h"
#include "protocol/manifest.h"
#include "protocol/tree.h"

using namespace tovik;

namespace {

constexpr int kFolders = 10;
constexpr int kPerFolder = 1000;
constexpr std::size_t kSize = 4096;

std::string bytes_of(int n) {
  std::string s(kSize, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ull ^ static_cast<std::uint64_t>(n) * 0x100000001b3ull;
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

bool write_whole(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

int spawn_wait(std::vector<const char*> argv) {
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv.data()), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ObjectId oid(std::uint32_t n) {
  ObjectId o;
  o.bytes()[12] = static_cast<std::uint8_t>(n >> 24);
  o.bytes()[13] = static_cast<std::uint8_t>(n >> 16);
  o.bytes()[14] = static_cast<std::uint8_t>(n >> 8);
  o.bytes()[15] = static_cast<std::uint8_t>(n);
  return o;
}

// The rsync side: the tree copied into an empty folder and made durable.
double time_rsync(const std::string& src, const std::string& dst) {
  const auto t = bench::Clock::now();
  if (spawn_wait({"rsync", "-a", (src + "/").c_str(), (dst + "/").c_str()}) != 0) return -1;
  if (spawn_wait({"sync", "-f", dst.c_str()}) != 0) return -1;
  return bench::seconds_since(t);
}

// The applier's side: a fresh root whose spool and state hold what arrives.
double time_applier(const std::string& root_path, std::uint64_t* steps) {
  std::filesystem::create_directories(root_path + "/.tovik/stage");
  std::filesystem::create_directories(root_path + "/.tovik/chunks");
  auto root = fsops::Dir::open(root_path).take();
  auto state_dir = fsops::Dir::open(root_path + "/.tovik").take();
  auto db = state::State::open(root_path + "/.tovik/state.sqlite").take();
  std::map<ObjectId, TNode> decided;
  Tree::Nodes server;
  std::vector<std::pair<Hash, std::string>> manifests;
  std::uint32_t next = 1;
  for (int f = 0; f < kFolders; ++f) {
    const ObjectId folder = oid(next++);
    TNode d;
    d.links = {Link(kRootId, Name::trusted("d" + std::to_string(f)))};
    d.body.content = Content::dir();
    d.body.metadata.mode = 040755;
    d.body.metadata.mtime = Timestamp{1'600'000'000, 0};
    decided[folder] = d;
    for (int i = 0; i < kPerFolder; ++i) {
      const std::string bytes = bytes_of(f * kPerFolder + i);
      const Hash h = Hash::of(std::string_view(bytes));
      if (!write_whole(root_path + "/.tovik/chunks/" + hex::encode(h.span()), bytes)) return -1;
      Manifest m;
      m.size = bytes.size();
      m.segments = {Segment{0, {ChunkRef{h, static_cast<std::uint32_t>(bytes.size())}}}};
      manifests.emplace_back(m.hash(), m.encode());
      TNode n;
      n.links = {Link(folder, Name::trusted("f" + std::to_string(i)))};
      n.body.content = Content::file(bytes.size(), m.hash());
      n.body.metadata.mode = 0100644;
      n.body.metadata.mtime = Timestamp{1'600'000'000, 0};
      decided[oid(next++)] = n;
    }
  }
  for (const auto& [o, n] : decided) server[o] = Node{RevisionId::random(), n.body, n.links};
  const Tree server_tree = Tree::from_nodes(std::move(server));
  if (!db.put_manifests(manifests).ok()) return -1;
  std::map<ObjectId, Row> rows;
  ::sync();

  const auto t = bench::Clock::now();
  apply::Applier a(apply::ApplyRoot{&root, &state_dir, root::temp_prefix("0123456789abcdef0123456789abcdef"), &db}, {},
                   apply::ApplyInputs{nullptr, {}, {}, &rows, nullptr, &server_tree});
  apply::Decisions d;
  d.tree = &decided;
  auto applied = std::move(a).run(d);
  const double secs = bench::seconds_since(t);
  if (!applied.ok()) {
    std::fprintf(stderr, "apply failed: %s\n", applied.error().to_string().c_str());
    return -1;
  }
  *steps = applied->applied;
  return secs;
}

bool device_mapper() {
  const int fd = ::open("/dev/mapper/control", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string tmp = tmpdir != nullptr ? tmpdir : "/tmp";
  std::optional<bench::LoopFs> loop;
  std::string base_dir = tmp;
  std::string where = tmp + " (this machine's disk)";
  if (argc > 1) {
    base_dir = argv[1];
    where = base_dir;
  } else {
    loop.emplace(tmp, 2ll << 30);
    if (loop->mounted()) {
      base_dir = loop->path();
      where = "a new ext4 on a loop device backed by " + tmp + " (this machine's disk)";
    }
  }
  std::string base = base_dir + "/tovik-bench-apply-XXXXXX";
  if (::mkdtemp(base.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string src = base + "/src";
  for (int f = 0; f < kFolders; ++f) {
    std::filesystem::create_directories(src + "/d" + std::to_string(f));
    for (int i = 0; i < kPerFolder; ++i) {
      write_whole(src + "/d" + std::to_string(f) + "/f" + std::to_string(i), bytes_of(f * kPerFolder + i));
    }
  }
  ::sync();
  std::uint64_t steps = 0;
  const double rsync_s = time_rsync(src, base + "/rsync");
  const double apply_s = time_applier(base + "/root", &steps);
  if (!loop || !loop->mounted()) std::filesystem::remove_all(base);
  std::printf("files: %d of %zu bytes in %d folders, on %s\n", kFolders * kPerFolder, kSize, kFolders,
              where.c_str());
  std::printf("slowed device: none (no dm-delay: %s)\n", device_mapper() ? "this run does not build one"
                                                                         : "the kernel has no device-mapper");
  if (apply_s < 0) return 1;
  std::printf("applier run: %.3f s (%llu steps, %.0f files/s)\n", apply_s, static_cast<unsigned long long>(steps),
              kFolders * kPerFolder / apply_s);
  if (rsync_s < 0) {
    std::printf("rsync -a + sync -f: not available here\n");
    return 0;
  }
  std::printf("rsync -a + sync -f: %.3f s\n", rsync_s);
  std::printf("ratio applier / rsync: %.2fx\n", apply_s / rsync_s);
  return 0;
}
