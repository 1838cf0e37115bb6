// What a look at an unchanged folder costs through the directory handles,
// against the bare system calls that do the same (readdir + fstatat), and
// what one durable replacement costs against a plain write and rename.
//
//   bench_fsops_walk [ENTRIES] [FOLDER]
//
// Prints figures; never fails a build.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "engine/fs/fsops.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tovik;
  int entries = argc > 1 ? std::atoi(argv[1]) : 20000;
  std::string base = argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string();
  std::string tmpl = base + "/tovik-bench-XXXXXX";
  // mkdtemp writes the real name over the six X's in place, so tmpl has to be a writable string
  // and is the folder's path from here on.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string root = tmpl;
  for (int i = 0; i < entries; ++i) {
    std::string p = root + "/entry-" + std::to_string(i);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) ::close(fd);
  }
  auto dir = fsops::Dir::open(root);
  if (!dir) {
    std::fprintf(stderr, "%s\n", dir.error().to_string().c_str());
    return 1;
  }

  const int rounds = 5;
  double best_dir = 1e9, best_raw = 1e9;
  // The files are empty, so the loops add 1 to each size to make the sum grow. Printing nothing of
  // it, main returns 1 when it is still 0, which also keeps the stat results in use.
  std::uint64_t sink = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t = Clock::now();
    auto names = dir->list();
    for (const std::string& n : *names) sink += dir->stat(n)->size + 1;
    best_dir = std::min(best_dir, seconds_since(t));

    t = Clock::now();
    // Opening "." through the handle gives this walk a descriptor with its own read position.
    // fdopendir takes it over and closedir closes it, so dir->fd() stays open for the fstatat
    // calls.
    int fd = ::openat(dir->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = ::fdopendir(fd);
    std::vector<std::string> raw;
    while (struct dirent* e = ::readdir(d))
      if (e->d_name[0] != '.' || (e->d_name[1] != '\0' && (e->d_name[1] != '.' || e->d_name[2] != '\0')))
        raw.emplace_back(e->d_name);
    ::closedir(d);
    // The sort falls inside the timed span, so the raw figure covers reading, sorting and fstatat.
    std::sort(raw.begin(), raw.end());
    for (const std::string& n : raw) {
      struct stat st;
      if (::fstatat(dir->fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) sink += st.st_size + 1;
    }
    best_raw = std::min(best_raw, seconds_since(t));
  }
  // Seconds times 1e9 over the entries: 0.02 s for 20,000 entries prints as 1000 ns/entry.
  std::printf("list + stat of %d entries (best of %d): Dir %.2f ms (%.0f ns/entry), "
              "readdir + fstatat %.2f ms (%.0f ns/entry), ratio %.2f\n",
              entries, rounds, best_dir * 1e3, best_dir * 1e9 / entries, best_raw * 1e3,
              best_raw * 1e9 / entries, best_dir / best_raw);

  // The writes come after the walks, so config.json is not among the names listed above.
  const int writes = 50;
  std::string body(4096, 'c');
  auto t = Clock::now();
  for (int i = 0; i < writes; ++i) (void)fsops::write_durably(*dir, "config.json", std::string_view(body)).ok();
  double durable = seconds_since(t) / writes;
  t = Clock::now();
  for (int i = 0; i < writes; ++i)
    (void)fsops::write_durably(*dir, "config.json", std::string_view(body), fsops::Durable{".new", 0600, false})
        .ok();
  double plain = seconds_since(t) / writes;
  std::printf("replace a 4 KiB file: durable %.3f ms, without flushes %.3f ms (%d each)\n", durable * 1e3,
              plain * 1e3, writes);

  // The error_code overload reports a failed removal in ec instead of throwing, and the figures
  // are already printed.
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return sink == 0 ? 1 : 0;
}
