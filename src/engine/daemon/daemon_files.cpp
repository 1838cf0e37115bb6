/*
 * Proves that a root's daemon runs, and keeps its status and pause where other programs can find
 * them. The daemon takes its lock through hold_lock, which repeats take_lock. running_status tries
 * the same lock from outside and turns to the status file only when the lock is refused, so a file
 * left behind by an ended daemon is not taken for a live one. write_status puts down the file that
 * running_status reads, and read_pause_marker gives the time that a Pause can hold.
 */
#include "engine/daemon/daemon_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <charconv>
#include <thread>

#include "engine/fs/user_dir.h"
#include "engine/state/root.h"
#include "protocol/files.h"
#include "protocol/utf8.h"

namespace tovik::daemon {
namespace {

// take_lock and running_status both build the name here, since the probe only means something when
// they contend for the same file.
std::string lock_name(std::string_view root_id) { return "daemon-" + std::string(root_id) + ".lock"; }

// The text of the pause marker as a time: decimal digits after an optional
// sign, white space around them; none for anything else.
std::optional<std::int64_t> marker_time(std::string_view text) {
  // The range from tab to carriage return includes the line feed, so a marker written with a
  // newline at its end still reads.
  const auto white = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && white(text.front())) text.remove_prefix(1);
  while (!text.empty() && white(text.back())) text.remove_suffix(1);
  bool negative = false;
  // The sign is taken off by hand because from_chars accepts no plus sign, and no minus sign for
  // an unsigned number.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // from_chars would stop quietly at the first other character; this also refuses a second sign,
  // as in "+-5".
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // Digits alone can still fail here, when the number does not fit in 64 bits.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    // The lowest value has a magnitude one above INT64_MAX. It is returned by name, because
    // casting that magnitude and negating it would overflow.
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// Reads until the end of the file; a read broken off by a signal is repeated, and any other
// failure gives up the text read so far.
Result<std::string> read_all(const fsops::File& file, const std::string& path) {
  std::string text;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(file.fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::os(errno, "read " + path);
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

bool in_use(const Error& error) { return error.kind() == ErrorKind::Busy; }

Result<fsops::File> take_lock(std::string_view root_id) {
  // Checked before the id becomes part of a file name.
  TOVIK_TRY(local::check_root_id(root_id));
  const std::optional<std::string> dir = local::user_dir();
  if (!dir) return Error::other("HOME is not set");
  const fsops::Dir folder = TOVIK_TRY(fsops::make_user_dir(*dir));
  const std::string name = lock_name(root_id);
  Result<fsops::File> held = folder.lock(name, 0666);
  if (held) return held;
  const int code = held.error().code();
  // The system may report a held lock by either code. Only this case becomes Busy, which in_use
  // tells from the rest.
  if (code == EWOULDBLOCK || code == EAGAIN) return Error(ErrorKind::Busy, std::string(kInUse));
  return std::move(held).error().context("open " + local::join(*dir, name));
}

Result<fsops::File> hold_lock(std::string_view root_id, const std::string& root) {
  // Six tries with five pauses, about half a second in all. running_status holds a free lock for a
  // moment while it probes, and the repeats keep such a moment from stopping a daemon's start.
  for (int attempt = 0;; ++attempt) {
    Result<fsops::File> held = take_lock(root_id);
    if (held) return held;
    if (attempt == 5) {
      if (in_use(held.error()))
        return Error(ErrorKind::Busy, "another tovik daemon is already running for " + utf8::lossy(root));
      return Error::other("cannot take the daemon's lock: " + held.error().to_string());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void write_status(const std::string& root, const DaemonStatus& status, Publisher& hub) {
  if (Result<std::string> text = local::status_file_text(status)) {
    // The lambda gives TOVIK_TRY something to return from: a failed step ends the writing only,
    // and the publish below still runs.
    Result<void> written = [&]() -> Result<void> {
      const fsops::Dir top = TOVIK_TRY(fsops::Dir::open(root));
      const fsops::Dir meta = TOVIK_TRY(top.open_dir(".tovik"));
      fsops::Durable how;
      how.suffix = ".new";
      how.mode = 0600;
      how.flush = false;
      return fsops::write_durably(meta, "daemon.json", *text, how);
    }();
    (void)written;  // the file is a courtesy: the status is published all the same
  }
  hub.publish(status);
}

std::optional<DaemonStatus> running_status(const std::string& root) {
  const Result<std::string> id = root::read_root_id(root);
  if (!id || !local::check_root_id(*id)) return std::nullopt;
  const std::optional<std::string> dir = local::user_dir();
  if (!dir) return std::nullopt;
  const std::string lock = local::join(*dir, lock_name(*id));
  // O_NONBLOCK keeps the open from hanging should the path be a FIFO.
  const fsops::File file(::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  if (::flock(file.fd(), LOCK_EX | LOCK_NB) == 0) return std::nullopt;  // free: closing releases it
  // Another errno does not show that the lock is held, so it counts as no daemon.
  if (errno != EWOULDBLOCK) return std::nullopt;
  const Result<std::optional<std::string>> bytes = files::read_if_exists(root + "/.tovik/daemon.json");
  const std::string text = bytes && *bytes ? **bytes : std::string();
  Result<DaemonStatus> status = local::read_status_file(text);
  return status ? std::move(status).take() : DaemonStatus{};
}

std::optional<std::int64_t> Pause::get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return since_;
}

void Pause::set(std::optional<std::int64_t> since) {
  std::lock_guard<std::mutex> lock(mutex_);
  since_ = since;
}

std::optional<std::int64_t> read_pause_marker(const std::string& root, std::int64_t now,
                                              const std::function<void(const std::string&)>& log) {
  const std::string path = root + "/.tovik/paused";
  Result<std::string> text = [&]() -> Result<std::string> {
    const fsops::Dir top = TOVIK_TRY_CTX("open " + root, fsops::Dir::open(root));
    const fsops::Dir meta = TOVIK_TRY_CTX("open " + root + "/.tovik", top.open_dir(".tovik"));
    Result<fsops::File> file = meta.open_read("paused");
    // Only this absence is given the NotFound kind here, which reads below as not paused.
    if (!file && file.error().code() == ENOENT) return Error(ErrorKind::NotFound, "no marker");
    if (!file) return std::move(file).error().context("open " + path);
    std::string bytes = TOVIK_TRY(read_all(*file, path));
    if (!utf8::is_valid(bytes)) return Error::decode(path + " is not UTF-8");
    return bytes;
  }();
  // The marker pauses by being there; its text only says since when. "1700000000\n" gives that
  // time, "yes" gives `now`.
  if (text) return marker_time(*text).value_or(now);
  if (text.error().kind() == ErrorKind::NotFound) return std::nullopt;
  log("cannot read whether this daemon was paused, so it is: " + text.error().to_string());
  return now;
}

}  // namespace tovik::daemon
