/*
 * Keeps the updater's settings and state files in the user's directory and the locks that guard
 * them. Reading goes through the protocol loaders, and writing goes through write_file, which
 * replaces a whole file at once. change_state ties these together: it takes the state lock, reads,
 * lets the caller change the state, and writes it back before the lock is released.
 */
#include "engine/update/update.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "engine/fs/user_dir.h"
#include "protocol/clock.h"
#include "protocol/local.h"
#include "protocol/update_paths.h"

namespace tovik::update {
namespace {

constexpr std::string_view kNoSettingsDir = "no directory for the update settings";
constexpr std::string_view kNoStateDir = "no directory for the updater's state";
constexpr std::string_view kNoUserDir =
    "no directory for this user's Tovik state: HOME (LOCALAPPDATA on Windows) is not set";

// Replaces the file at `path` with `text`, durably, through a temporary
// file of this process beside it.
Result<void> write_file(const std::string& path, std::string_view text) {
  const std::size_t slash = path.rfind('/');
  // "state.json" gives ".", "/state.json" gives "/", and "/a/state.json" gives "/a".
  const std::string folder = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/")
                                                                                        : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  fsops::Dir dir = TOVIK_TRY(fsops::make_user_dir(folder));
  fsops::Durable how;
  // The process id keeps two processes from writing the same temporary file: process 4321 uses
  // ".4321.new".
  how.suffix = "." + std::to_string(::getpid()) + ".new";
  how.mode = 0600;
  return fsops::write_durably(dir, name, text, how).context("write " + path);
}

}  // namespace

std::vector<std::string> feeds(const Settings& settings) {
  // A feed in the settings replaces the build's feeds; it is not added to them.
  return protocol::update::split_list(settings.feed ? std::string_view(*settings.feed) : build_feeds());
}

Result<Settings> settings() { return protocol::update::load_settings(local::user_dir()); }

Result<Settings> set_policy(Policy policy) {
  // Read first, so that the other settings are written back unchanged.
  Settings s = TOVIK_TRY(settings());
  s.policy = policy;
  const std::optional<std::string> dir = local::user_dir();
  if (!dir) return Error::other(std::string(kNoSettingsDir));
  TOVIK_TRY(write_file(local::join(*dir, kSettingsFile), protocol::update::settings_text(s)));
  return s;
}

Result<State> read_state() { return protocol::update::load_state(local::user_dir()); }

// Takes no lock itself; change_state calls it while holding kStateLock.
Result<void> write_state(const std::string& path, const State& state) {
  return write_file(path, protocol::update::state_text(state));
}

Result<Status> status() {
  State state = TOVIK_TRY(read_state());
  const Settings s = TOVIK_TRY(settings());
  // The settings decide the policy; the one in the state file may date from before it was changed.
  state.status.policy = s.policy;
  return std::move(state.status);
}

Result<std::optional<fsops::File>> lock_file(std::string_view name, std::uint32_t limit) {
  const std::optional<std::string> dir = local::user_dir();
  if (!dir) return Error::other(std::string(kNoUserDir));
  const fsops::Dir folder = TOVIK_TRY(fsops::make_user_dir(*dir));
  // A steady clock, so setting the system time neither shortens nor lengthens the wait.
  const auto first = std::chrono::steady_clock::now();
  while (true) {
    Result<fsops::File> held = folder.lock(name, 0666);
    if (held) return std::optional<fsops::File>(std::move(held).take());
    const int code = held.error().code();
    // These two codes mean that someone else holds the lock; any other is a real failure and ends
    // the wait at once.
    if (code != EWOULDBLOCK && code != EAGAIN)
      return std::move(held).error().context("open " + local::join(*dir, name));
    const auto waited = std::chrono::steady_clock::now() - first;
    // Checked after a failed try, so a limit of 0 still makes one attempt. Running out of time is
    // an empty value, not an error.
    if (std::chrono::duration_cast<std::chrono::seconds>(waited).count() >= limit)
      return std::optional<fsops::File>();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Result<State> change_state(const std::function<void(State&)>& change) {
  std::optional<fsops::File> held = TOVIK_TRY(lock_file(kStateLock, kStateLockLimit));
  if (!held)
    return Error(ErrorKind::Busy, "another program has held " + std::string(kStateLock) + " for " +
                                      std::to_string(kStateLockLimit) + " seconds");
  // Read only once the lock is held; a state read earlier could undo what another program wrote
  // meanwhile.
  State state = TOVIK_TRY(read_state());
  change(state);
  const std::optional<std::string> path = protocol::update::state_path();
  if (!path) return Error::other(std::string(kNoStateDir));
  TOVIK_TRY(write_state(*path, state));
  return state;
}

}  // namespace tovik::update
