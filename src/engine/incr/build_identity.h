// The build identity: the text that names the running build, an input of
// every digest that says "under the same program" (the ledger's inputs and
// the steady record's). It is the version and what the running executable's
// file looks like, so a rebuilt, updated or touched program is another
// build. A process that cannot look at its executable gets a random
// identity that no stored digest matches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/metadata.h"

namespace tovik::incr {

// What the running executable's file looks like.
struct ExecutableFile {
  std::uint64_t size = 0;
  Timestamp mtime;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  Timestamp ctime;
};

// Says what the running executable's file looks like, or none when it
// cannot.
using ExecutableProvider = std::optional<ExecutableFile> (*)();

// The running image as the kernel holds it (/proc/self/exe): its file even
// once a new one was put at its path.
std::optional<ExecutableFile> running_executable();

// "{version} {size} {mtime s} {mtime ns} {dev} {ino} {ctime s} {ctime ns}",
// or "{version} unknown {32 random hex digits}" without a file.
std::string identity_text(std::string_view version, const std::optional<ExecutableFile>& file);

// The identity of this process, computed at its first use from the provider
// (running_executable unless one was set) and the same for every later use.
const std::string& build_identity();

// Sets the provider the first use of build_identity asks; false, changing
// nothing, once the identity was computed.
bool set_executable_provider(ExecutableProvider provider);

}  // namespace tovik::incr
