/*
 * Builds each line whole in memory and passes it to write_all, which loops until the bytes are out
 * or an error number comes back. print_out and log_out hold the same mutex while writing, so their
 * lines do not mix within the process. print_out sets the failure flag that output_failed reads;
 * log_out leaves it alone.
 */
#include "cli/output.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>

namespace tovik::cli {
namespace {

std::mutex& out_lock() {
  static std::mutex m;
  return m;
}
bool failed = false;  // guarded by out_lock()

// Counts UTF-8 code points by leaving out continuation bytes (10xxxxxx): "é" is C3 A9, so only C3
// counts and the result is 1.
std::size_t chars_of(std::string_view text) {
  std::size_t chars = 0;
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  return chars;
}

// Writes everything; the errno of the failure, else 0.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Without this a write of zero bytes would leave the text unchanged and the loop would not
    // end.
    if (n == 0) return EIO;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

void print_out(std::string_view line) {
  std::lock_guard<std::mutex> guard(out_lock());
  if (failed) return;
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  const int err = write_all(STDOUT_FILENO, whole);
  if (err == 0) return;
  failed = true;
  // Arrives as an error number only because main ignores SIGPIPE.
  if (err == EPIPE) return;
  // write_raw takes no lock, so it can be called while the guard is held.
  write_raw(STDERR_FILENO, "tovik: the output cannot be written, so the rest is not shown: " +
                               std::string(::strerror(err)) + "\n");
}

bool output_failed() {
  std::lock_guard<std::mutex> guard(out_lock());
  return failed;
}

void log_out(std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  std::lock_guard<std::mutex> guard(out_lock());
  (void)write_all(STDOUT_FILENO, whole);
}

void warn(std::string_view text) {
  std::string line = "tovik: ";
  line.append(text);
  line.push_back('\n');
  write_raw(STDERR_FILENO, line);
}

std::string pad(std::string_view text, std::size_t width) {
  std::string out(text);
  if (const std::size_t chars = chars_of(text); chars < width) out.append(width - chars, ' ');
  return out;
}

std::string pad_left(std::string_view text, std::size_t width) {
  const std::size_t chars = chars_of(text);
  std::string out(chars < width ? width - chars : 0, ' ');
  out.append(text);
  return out;
}

void write_raw(int fd, std::string_view text) { (void)write_all(fd, text); }

}  // namespace tovik::cli
