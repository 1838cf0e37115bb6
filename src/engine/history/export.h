// The server folder's tree as it stood after a sequence, rebuilt by
// replaying the journal from its start onto a tree that holds only the
// root. Works from the server alone: no root is opened, no state read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/error.h"
#include "protocol/skip.h"
#include "protocol/tree.h"

namespace tovik {
struct Config;
struct ApplyPolicy;
namespace client {
class Client;
}

namespace export_ {

// A replayed tree and the sequence it stands at: that of the last change
// applied, 0 when none was (the tree then holds only the root).
struct Replayed {
  Tree tree;
  std::uint64_t seq = 0;
};

// The tree after the last change whose sequence is at most `at`, or, with
// none, as of the server's newest change. Pages are read only as far as
// `at`. Fails with "sequence {} is in the future: the server is at {}" when
// a page's head is below `at`, and with "the journal does not replay at seq
// {}: {}" ("the server's journal ..." for the newest tree) when the tree
// refuses an operation; no tree is returned then.
Result<Replayed> tree_at(const client::Client& client, std::optional<std::uint64_t> at);

// What an export wrote: the sequence of the tree, and each piece of
// metadata that could not be applied (kind cannot_apply, the path relative
// to the exported folder, the reason as the detail): files' and links'
// first, in the order met, then folders', deepest first.
struct Exported {
  std::uint64_t seq = 0;
  std::vector<Skip> not_applied;
};

// Writes the folder at `path` of the tree as of `at` (the newest without
// it) into `destination`, made with its parents when missing and refused
// unless empty. Folders are made 0700 depth first, each file and link is
// written under a ".tovik-export-" name, flushed and renamed into place
// without replacing anything, further links of one file become hard links,
// and folders get their own metadata last, deepest first. A failure stops
// where it is and removes nothing.
Result<Exported> export_(const Config& config, std::optional<std::uint64_t> at, const Path& path,
                         const std::string& destination, const ApplyPolicy& policy);

// The temporary name of an entry being exported.
inline constexpr std::string_view kExportTempPrefix = ".tovik-export-";

}  // namespace export_
}  // namespace tovik
