// The server folder's tree as it stood after a sequence, rebuilt by
// replaying the journal from its start onto a tree that holds only the
// root. Works from the server alone: no root is opened, no state read.
#pragma once

#include <cstdint>
#include <optional>

#include "protocol/error.h"
#include "protocol/tree.h"

namespace tovik {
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

}  // namespace export_
}  // namespace tovik
