// The daemon's log line on standard output.
#include "cli/daemon_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "testutil/temp_dir.h"

namespace tovik::cli {
namespace {

// What `write` put on standard output.
template <class Write>
std::string stdout_of(const Write& write) {
  testutil::TempDir dir;
  const std::string path = dir.path() + "/out";
  const int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  // The copy of descriptor 1 is what lets the second dup2 put standard output back; without it the
  // test runner's own output would go on into the file.
  const int saved = ::dup(1);
  ::dup2(file, 1);
  // Nothing is flushed here, so `write` must have its text out by the time it returns: text left
  // in a buffer would miss the file.
  write();
  ::dup2(saved, 1);
  ::close(saved);
  std::string text(4096, '\0');
  // Reads from offset 0 explicitly, since the writes moved the offset that both descriptors share.
  const ssize_t n = ::pread(file, text.data(), text.size(), 0);
  ::close(file);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return text;
}

TEST(DaemonLog, OneTimeStampThenTheMessageAsItIs) {
  const std::string out = stdout_of([] {
    log_line("two\nlines");
    log_line("");
  });
  static const std::regex kStamp("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}Z ");
  // A stamp with its closing space is 21 bytes and the texts with their newlines are 11, so 53 in
  // all. The second stamp starts at 21 + 10 = 31 and the last newline is at 52. A shorter output
  // must stop here, as substr throws past the end.
  ASSERT_EQ(out.size(), 2 * 21 + std::string("two\nlines\n\n").size()) << out;
  EXPECT_TRUE(std::regex_match(out.substr(0, 21), kStamp)) << out;
  EXPECT_EQ(out.substr(21, 10), "two\nlines\n");
  EXPECT_TRUE(std::regex_match(out.substr(31, 21), kStamp)) << out;
  EXPECT_EQ(out.substr(52), "\n");
}

}  // namespace
}  // namespace tovik::cli
