// The release feed and the one run that asks it: reading a feed within its
// limit, believing its answer only when a trusted key signed it, choosing
// the files for the programs here, and the gates a newer release must pass
// before it is installed. The command line (`update check`, `update now`)
// and every daemon's update worker call run; its results are recorded in
// update-state.json.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/update/programs.h"
#include "engine/update/update.h"
#include "protocol/error.h"
#include "protocol/update.h"

namespace tovik::update {

using protocol::update::Accepted;
using protocol::update::Release;
using protocol::update::ReleaseFile;

// The server protocol this build speaks.
inline constexpr std::uint32_t kSpokenProtocol = 1;

// The longest a feed's answer may be.
inline constexpr std::uint64_t kFeedLimit = protocol::update::kMaxFeedBytes;

inline constexpr std::string_view kNoFeed =
    "this build names no feed to update from, and the settings name none";

// Takes the next block of a fetch and the bytes received so far.
using FetchSink = std::function<Result<void>(std::string_view block, std::uint64_t total)>;

// For tests of a TLS feed only: a CA certificate file trusted in place of
// the system's. Verification itself is never switched off.
struct FetchHooks {
  std::string extra_ca_file;
};

// Reads an http:// or https:// address with a GET (redirects followed, the
// system's trust store), a file:// address or any other text as a local
// path, handing the bytes to `sink` as they come. Returns the bytes
// received. Errors: "{source}: cannot be reached" over the client's error;
// "{source} answered {code} {reason}" for a status other than 200; "{source}
// is longer than the {limit} bytes it may be" once more than `limit` came;
// "open {path}", "read {source}"; or the sink's error.
Result<std::uint64_t> fetch(std::string_view source, std::uint64_t limit, const FetchSink& sink,
                            const FetchHooks& hooks = {});

// A feed's answer accepted: signed by one of `keys`, then read.
Result<Accepted> verify(std::string_view body, std::span<const std::string> keys);

// What one run is asked to do.
struct Options {
  std::vector<std::string> keys;    // trusted for this run only when not empty (each split at commas)
  std::optional<std::string> feed;  // feeds for this run only, comma-separated
  bool asked = false;               // a person asked for this run
  bool install = false;             // install what is found
  bool any_protocol = false;        // install even when the servers' protocol gate would wait
};

// What a run that did not fail found, with the status it left.
struct Outcome {
  enum class Kind : std::uint8_t { NoFeed, LockedOut, UpToDate, HeldBack, InstalledNow };
  Kind kind = Kind::UpToDate;
  std::string version;  // the release's version text (UpToDate, HeldBack, InstalledNow)
  Status status;
};

// Why the servers of this user's roots are not all known to speak a
// release's protocol; none when every one of them does.
using ProtocolGate = std::function<std::optional<std::string>(std::uint32_t protocol)>;

// What a run uses of the device beyond its files.
struct RunContext {
  ProtocolGate servers;  // none: no server here is known to speak another protocol
  FetchHooks fetch;
};

// Under update.lock: asks the feeds in order until one answers with a
// release signed by a trusted key, compares it with the programs here, lets
// it through the gates (taken back here, the servers' protocol, `install`,
// the policy) and installs it when they let it. The run's findings, or its
// failure once a feed could have been asked, are recorded in
// update-state.json.
Result<Outcome> run(const Options& options, const Notes& notes, const RunContext& context);

// Replaces a program with the release's file found at `address`.
Result<void> install(const Program& program, const ReleaseFile& file, const std::string& address,
                     const std::string& version);

}  // namespace tovik::update
