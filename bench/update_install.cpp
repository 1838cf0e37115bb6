// The install of a `binary` release from a loopback HTTP server: download
// into the staging folder, SHA-256, flush, the new program asked for its
// version, the previous copy kept and the swap; beside `curl -o` of the
// same file followed by `sha256sum` of it.
//
//   bench_update_install [MiB]    (default 64)
//
// The release is the 0.1.22 build (tovik-0.1.22 in the build folder) with
// its debugging sections stripped, padded to the size with bytes it never
// reads; the program it replaces is the 0.1.21 build, stripped alike.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "../tests/client/script_server.h"
#include "bench_util.h"
#include "engine/update/install.h"
#include "engine/update/run.h"

namespace {

using bench::Clock;
using bench::seconds_since;
namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a shell command line; seconds, or -1 when it failed.
double timed(const std::string& command) {
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
  const fs::path build = fs::canonical("/proc/self/exe").parent_path().parent_path();
  const fs::path dir = fs::temp_directory_path() / ("tovik-bench-install-" + std::to_string(::getpid()));
  fs::create_directories(dir / "bin");
  const std::string old_program = (dir / "tovik-0.1.21").string();
  const std::string release = (dir / "release").string();
  if (std::system(("strip --strip-debug -o '" + old_program + "' '" + (build / "tovik").string() + "'").c_str()) != 0 ||
      std::system(("strip --strip-debug -o '" + release + "' '" + (build / "tovik-0.1.22").string() + "'").c_str()) !=
          0) {
    std::fprintf(stderr, "strip could not copy the builds from %s\n", build.c_str());
    return 1;
  }
  std::string bytes = slurp(release);
  if (bytes.size() < mib << 20) bytes.resize(mib << 20, '\x5a');
  auto body = std::make_shared<const std::string>(std::move(bytes));

  tovik::testing::ScriptServer server;
  server.handle([&](const tovik::testing::Recorded&, std::size_t) {
    tovik::testing::Reply reply;
    reply.shared_body = body;
    return reply;
  });
  const std::string url = server.url() + "/tovik-0.1.22";

  tovik::update::Program program;
  program.path = program.exe = (dir / "bin" / "tovik").string();
  program.name = "tovik";
  tovik::protocol::update::ReleaseFile file;
  file.program = "tovik";
  file.url = url;
  file.size = body->size();
  file.sha256 = tovik::protocol::update::sha256_hex(*body);

  const std::string fetched = (dir / "curl-download").string();
  const std::string peer = "curl -s -o '" + fetched + "' '" + url + "' && sha256sum '" + fetched + "' >/dev/null";

  // Best of three for each, interleaved so both see the same machine.
  double ours = 1e9, theirs = 1e9;
  for (int round = 0; round < 3; ++round) {
    fs::copy_file(old_program, program.path, fs::copy_options::overwrite_existing);
    const auto start = Clock::now();
    tovik::Result<void> done = tovik::update::install(program, file, url, "0.1.22");
    const double t = seconds_since(start);
    if (!done) {
      std::fprintf(stderr, "install: %s\n", done.error().to_string().c_str());
      return 1;
    }
    ours = std::min(ours, t);
    const double c = timed(peer);
    if (c < 0) {
      std::fprintf(stderr, "curl or sha256sum could not run\n");
      return 1;
    }
    theirs = std::min(theirs, c);
    fs::remove(fetched);
  }
  std::printf("install of a %zu MiB binary release from loopback (best of 3):\n", body->size() >> 20);
  std::printf("  tovik install        %.3f s  (download, SHA-256, flush, --version, keep, swap)\n", ours);
  std::printf("  curl -o + sha256sum  %.3f s\n", theirs);
  std::printf("  ratio                %.2fx (target at most 1.2x)\n", ours / theirs);
  fs::remove_all(dir);
  return 0;
}
