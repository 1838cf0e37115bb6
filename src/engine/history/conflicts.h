// The conflict inbox: the server's conflict entries with where each copy
// was created, where the copy and the original are now, and whether the
// copy still sits where it was made. A copy a person moved, renamed or
// deleted counts as dealt with.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "protocol/error.h"
#include "protocol/local.h"
#include "protocol/name.h"
#include "protocol/wire_api.h"

namespace tovik {
struct Change;
struct Config;
namespace client {
class Client;
}

namespace restore {

// One conflict of the server's list, placed.
struct Conflict {
  ConflictEntry entry;
  // Where the copy was created (its folder's path as it stood then); none
  // when the journal holds no creation of it.
  std::optional<Path> created_at;
  // Where the copy and the original are now, through their first links.
  std::optional<Path> copy_now;
  std::optional<Path> original_now;
  // The folder and name the copy was created with still hold it.
  bool in_place = false;

  friend bool operator==(const Conflict&, const Conflict&) = default;
};

// One record per server entry, in the server's order. With no entry the
// journal is not read.
Result<std::vector<Conflict>> conflicts(const Config& config);
Result<std::vector<Conflict>> conflicts(const client::Client& client);

// The records for the server's entries from a journal already read.
Result<std::vector<Conflict>> place_conflicts(std::vector<ConflictEntry> entries, const std::vector<Change>& changes);

}  // namespace restore

namespace daemon {

// The conflicts still in place, as the local API answers them for the root
// at `root`: "copy" and "original" are paths on this disk where something
// is there now (not following a symbolic link), else null.
std::vector<local::OpenConflict> to_open_conflicts(const std::vector<restore::Conflict>& records, const std::string& root);

}  // namespace daemon
}  // namespace tovik
