// A sync root: a folder holding a `.tovik` folder with the root marker
// `root-id`, the configuration `config.json`, the lock file `lock` and the
// state `state.sqlite`. This module makes a folder a root, opens a root for
// one sync or command (marker, lock, state, marker against state,
// configuration), reads the configuration and marker for commands that do
// not open the state, writes the root's small files durably, follows a
// change of the server folder's name, offers the root folder's own name to
// the server and keeps the time of the last whole-tree check.
//
// Errors of kind Busy ("another tovik is already working on {path}") and
// Paused (the marker missing or not matching the state; the message is the
// whole reason) tell a held root and a paused one apart from other failures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/fs/fsops.h"
#include "engine/fs/metadata.h"
#include "engine/state/config.h"
#include "engine/state/state.h"
#include "protocol/error.h"

namespace tovik::client {
struct Hooks;
}

namespace tovik::root {

// What `init` is given to make a root.
struct InitSettings {
  std::string server;
  std::string ns;
  std::string token;
  ApplyPolicy policy;
  std::optional<std::string> device_name;
  bool allow_http = false;
};

// Makes the folder a root; the server's sequence when it answered. Nothing
// is written until the server has answered with its information; a failure
// before that leaves the folder as it was and says so. `hooks` replaces the
// client's clock and sleeper in tests.
Result<std::uint64_t> init_root(const std::string& path, const InitSettings& settings,
                       const client::Hooks* hooks = nullptr);

// Makes a root whose state is missing or damaged a root again, from what
// it keeps: its configuration (server, folder, token, this device) and its
// marker stay, a damaged state is kept aside as `.tovik/state.sqlite.damaged`
// (with its log), and a new empty state takes its place, so that the next
// sync merges every file here with the server by name and content, as a
// first sync does. Refused for a root whose state is sound or belongs to
// another folder, and, like init_root, before anything is written when the
// server does not answer. The server's sequence when it answered.
Result<std::uint64_t> init_again(const std::string& path, const client::Hooks* hooks = nullptr);

// Whether a failure is of a state file that is not a database, or whose
// pages do not hold together.
bool is_damaged_state(const Error& error);
// The error a sync or command gives for the root at `path` when its state
// file is damaged (`cause` says how): it names the file and the command that
// makes the folder a root again.
Error damaged_state(const std::string& path, const Error& cause);

// The configuration of `.tovik/config.json`; failures carry the context
// "read the configuration".
Result<Config> read_config(const std::string& path);
// read_marker, then read_config.
Result<Config> open_config(const std::string& path);
// The text of `.tovik/root-id` as stored; a missing marker is Paused.
Result<std::string> read_marker(const std::string& path);
// The marker's text without surrounding white space, checked to be a root
// id (32 hex digits) before anything is named after it.
Result<std::string> read_root_id(const std::string& path);
// Replaces `<folder>/<name>` durably through `<name>.new` (mode 0600).
Result<void> write_durably(const std::string& folder, std::string_view name, std::string_view bytes);

// The path's last component when it is a plain name, valid UTF-8 and a
// valid folder name; else none.
std::optional<std::string> root_name(const std::string& path);
// Offers the root folder's own name to the server as its user's name for
// the folder. None on success or with nothing to offer; else the notice for
// the caller to print or log.
std::optional<std::string> offer_root_name(const std::string& path);

// One opened root, held for one sync or command; dropping it releases the
// lock.
class Root {
 public:
  // The warm flag reads the state into the system's cache first (a sync's
  // own opening).
  static Result<Root> open(const std::string& path, bool warm);

  Root(Root&&) noexcept = default;
  Root& operator=(Root&&) noexcept = default;

  const std::string& path() const { return path_; }
  const Config& config() const { return config_; }
  state::State& state() { return state_; }
  // The root folder and its `.tovik` folder.
  const fsops::Dir& dir() const { return dir_; }
  const fsops::Dir& state_dir() const { return state_dir_; }
  // The path of `.tovik/state.sqlite`.
  std::string state_file() const;

  // This root's own work names (see work_names.h): the prefix
  // ".tovik-tmp-<device id>-", a fresh temporary name under it, and a fresh
  // aside name for the entry `name`, at most 143 bytes long.
  std::string temp_prefix() const;
  std::string temp_name() const;
  std::string aside_name(std::string_view name) const;

  // Writes the server folder's new name into `config.json` and then into
  // this root's configuration; on failure both keep the former name. The
  // name is checked as a namespace is (no control characters).
  Result<void> take_up_folder_name(std::string_view name);

  // The Unix time of the last whole-tree check; none when the file is
  // missing, unreadable or holds anything but one signed decimal integer.
  std::optional<std::int64_t> full_checked() const;
  Result<void> set_full_checked(std::int64_t seconds);

 private:
  Root(std::string path, Config config, state::State state, fsops::Dir dir, fsops::Dir state_dir,
       fsops::File lock);

  std::string path_;
  Config config_;
  state::State state_;
  fsops::Dir dir_;
  fsops::Dir state_dir_;
  fsops::File lock_;
};

}  // namespace tovik::root
