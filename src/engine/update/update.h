// The updater's memory in the user directory, and the locks of the programs
// that share it.
//
//   update-settings.json  what the user chose: policy, feeds, keys
//   update-state.json     what the updater knows: the status and a probation
//   update-state.lock     held while one program reads, changes and writes
//                         update-state.json
//   update.lock           held by one update or rollback at a time
//
// The command line and every root's daemon use these at once. Both files
// are replaced whole by a rename after a full flush, so a reader without a
// lock sees the old file or the new one, never a part; every change of the
// state reads the file again under update-state.lock (change_state), so no
// program's change is lost. Lock order: update.lock before
// update-state.lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/fs/fsops.h"
#include "protocol/error.h"
#include "protocol/update.h"

namespace tovik::update {

using protocol::update::Policy;
using protocol::update::Probation;
using protocol::update::Settings;
using protocol::update::State;
using protocol::update::Status;

// Takes one line worth telling that is not a failure (progress, a program
// that is skipped); the command line prints it, a daemon logs it.
using Notes = std::function<void(const std::string&)>;

inline constexpr std::string_view kSettingsFile = "update-settings.json";
inline constexpr std::string_view kStateFile = "update-state.json";
inline constexpr std::string_view kStateLock = "update-state.lock";
inline constexpr std::string_view kUpdateLock = "update.lock";
// How long a change of the state waits for update-state.lock, in seconds.
inline constexpr std::uint32_t kStateLockLimit = 10;

// The build's own feeds (addresses joined by commas, asked in order) and
// release-signing key (base64); each empty when the build names none.
std::string_view build_feeds();
std::string_view build_key();

// The feeds to ask: the settings' feed when set, else the build's, split
// into addresses (protocol::update::split_list).
std::vector<std::string> feeds(const Settings& settings);

// update-settings.json; the defaults when there is none. Errors: "no
// directory for the update settings", "read {path}", "{path} does not read
// as update settings; move it away to use the defaults" over the reader's.
Result<Settings> settings();

// Reads the settings, replaces the policy and writes the file; the other
// settings stay as they were read. Returns the new settings. The file has
// no lock: of two writers at once, the later one wins.
Result<Settings> set_policy(Policy policy);

// update-state.json; the defaults when there is none. Errors as settings(),
// with "no directory for the updater's state" and "... does not read as the
// updater's state; move it away to start a new one".
Result<State> read_state();

// Writes the state to `path` (always protocol::update::state_path()): pretty
// JSON through "{name}.{pid}.new" beside it, created new (a leftover one
// removed first, a link there never followed), flushed, renamed over the
// path, and the folder flushed. A failure leaves the old file whole and no
// temporary file, and reads "write {path}"; the folder is made first when
// missing ("make {folder}").
Result<void> write_state(const std::string& path, const State& state);

// The status to show: the state's, with the policy of the settings. Takes
// no lock.
Result<Status> status();

// Takes the lock file `name` in the user directory (made when missing),
// trying every 20 ms until `limit` whole seconds have passed since the
// first try (exactly one try for 0). The open lock, held until it is
// closed; none when the limit passed. The file is never opened through a
// symbolic link. Errors: "no directory for this user's Tovik state: HOME
// (LOCALAPPDATA on Windows) is not set", "make {dir}", "open {file}".
Result<std::optional<fsops::File>> lock_file(std::string_view name, std::uint32_t limit);

// The read-modify-write of update-state.json: under update-state.lock
// (waiting at most kStateLockLimit seconds, then "another program has held
// update-state.lock for 10 seconds"), reads the state, lets `change` change
// it and writes it. Returns the state written. A failure anywhere writes
// nothing.
Result<State> change_state(const std::function<void(State&)>& change);

}  // namespace tovik::update
