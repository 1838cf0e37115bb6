// What writing a daemon's status file costs: write_status of a status with
// 200 not-applied entries and 100 recent activities, beside a bare loop that
// writes the same bytes to a new file and renames it over the old one.
//
//   bench_daemon_status_write [ROUNDS]      (default 2,000)
//
// Prints figures; never fails a build.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_util.h"
#include "engine/daemon/daemon_files.h"

using namespace tovik;

namespace {

struct Nowhere : daemon::Publisher {
  void publish(const DaemonStatus&) override {}
};

DaemonStatus big_status(const std::string& root) {
  DaemonStatus s;
  s.pid = 4242;
  s.state = "partial";
  s.detail = "2 changes could not be applied here";
  s.root = root;
  s.root_id = "00112233445566778899aabbccddeeff";
  s.server = "https://sync.example";
  s.version = "0.1.21";
  for (int i = 0; i < 200; ++i)
    s.not_applied.push_back({"photos/2024/img_" + std::to_string(i) + ".jpg",
                             "photos/2024/img_" + std::to_string(i) + ".jpg: a folder is in the way", 1700000000 + i});
  s.not_applied_count = 200;
  for (int i = 0; i < 100; ++i)
    s.recent.push_back({1700000000 + i, local::Direction::Down, local::ActivityChange::Changed,
                        "documents/report " + std::to_string(i) + ".txt", std::nullopt});
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::string tmpl = (std::filesystem::temp_directory_path() / "tovik-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::string root = tmpl;
  std::filesystem::create_directories(root + "/.tovik");
  const DaemonStatus status = big_status(root);
  const std::string text = local::status_file_text(status).take();
  Nowhere hub;

  // The two loops take turns, so that the load of a shared machine falls
  // on both alike.
  const std::string file = root + "/.tovik/bare.json", temp = file + ".new";
  double ours = 0, bare = 0, encode = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = bench::Clock::now();
    daemon::write_status(root, status, hub);
    ours += bench::seconds_since(t0);

    const auto t1 = bench::Clock::now();
    ::unlink(temp.c_str());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 1;
    ::close(fd);
    if (::rename(temp.c_str(), file.c_str()) != 0) return 1;
    bare += bench::seconds_since(t1);

    const auto t2 = bench::Clock::now();
    if (local::status_file_text(status).take().size() != text.size()) return 1;
    encode += bench::seconds_since(t2);
  }

  std::printf("daemon status file of %zu bytes, %d writes\n", text.size(), rounds);
  std::printf("  write_status (encode, write, rename): %8.1f us a write\n", ours / rounds * 1e6);
  std::printf("  bare write and rename of the bytes:   %8.1f us a write\n", bare / rounds * 1e6);
  std::printf("  encoding alone, part of write_status: %8.1f us a write\n", encode / rounds * 1e6);
  std::printf("  ratio: %.2fx the bare loop\n", ours / bare);
  std::filesystem::remove_all(root);
  return 0;
}
