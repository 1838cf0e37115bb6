// Sending this device's changes: the round's operations cut into commits,
// the chunks and manifests the server lacks uploaded (read back from the
// files and checked against their hashes), each commit queued in the
// state's outbox before it is sent, and its answer dealt with: accepted,
// refused (the round rebases), or failed (it stays queued). Also the
// sending of commits an earlier run queued but never saw answered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "engine/apply/current.h"
#include "engine/sync/activity.h"
#include "engine/sync/report.h"
#include "engine/sync/steps.h"
#include "protocol/error.h"
#include "protocol/ids.h"
#include "protocol/ops.h"

namespace tovik {
struct RejectReason;
class Tree;
class TreeOverlay;
namespace chunker {
class ChunkKeep;
}
namespace client {
class Client;
}
namespace fsops {
class Dir;
}
namespace state {
class State;
}
}  // namespace tovik

namespace tovik::sync {

// The limits of one commit: operations, and bytes of their JSON text.
inline constexpr std::size_t kBatchOps = 20000;
inline constexpr std::uint64_t kBatchBytes = std::uint64_t{48} << 20;
// The limits of one upload request: frames, and bytes of the body.
inline constexpr std::size_t kBodyChunks = 2000;
inline constexpr std::uint64_t kBodyBytes = std::uint64_t{64} << 20;
// Upload requests under way at once while the next body is built.
inline constexpr std::size_t kUploadsInFlight = 2;

// Cuts the round's operations into consecutive batches, each at most
// kBatchOps operations and kBatchBytes of operation text (a single larger
// operation goes alone). A move into a stage name at the top of the root
// and the move back out of it always travel in one batch: a batch ends at
// the last point within the limits that splits no such pair. A pair that
// cannot fit in one batch fails the cut: nothing is sent rather than a
// commit over the limits.
Result<std::vector<std::span<const Op>>> batches(std::span<const Op> ops);

// What a push works with, borrowed for its call.
struct PushContext {
  // The root folder, where the chunks are read back.
  const fsops::Dir& root;
  state::State& state;
  const client::Client& client;
  DeviceId device;
  std::string device_name;
  // What is on this disk now, by object (where each file is read from).
  const apply::CurNodes& current;
  // The server's tree the operations were made against and the tree they
  // lead to: the names of the activity records.
  const Tree& server;
  const MergedTree& target;
  // Chunks the scan kept: sent from there while their file is unchanged
  // since the scan, else read back as any other.
  chunker::ChunkKeep* kept = nullptr;
};

// How a push ended.
struct Pushed {
  enum class End : std::uint8_t {
    // Every batch was accepted (or there was none).
    Sent,
    // A commit was refused and the rebase done: the next pass takes the
    // journal again and decides anew. No later batch was sent.
    Refused,
    // A file changed after it was hashed: its batch was not committed and
    // the pass has left something undone.
    Abandoned,
  };
  End end = End::Sent;
  // Batches the server accepted, and the ids of their commits.
  std::size_t accepted = 0;
  std::set<OpId> commits;
  // Abandoned before any commit of this push was sent: nothing new is on
  // the server, so the cursor is still current.
  bool nothing_sent() const { return end == End::Abandoned && accepted == 0; }
};

// Pushes `ops` batch by batch. For each: the chunks and manifests of its
// new file contents that the server lacks go up in bodies of at most
// kBodyChunks frames and kBodyBytes; `base` (the new base tree, as an
// overlay over the server's tree the operations were made on) takes the
// batch and the rows it settles are queued with the
// commit; then the commit is sent. Accepted commits count into `report`
// (commits, operations, chunks and bytes uploaded, activity). A refused one
// keeps its notes as note intents, has its unlinks looked at again, leaves
// the outbox and adds the event "the server refused a commit and this
// client rebased: {}" once. A failure of the state or the server is
// returned; a commit already queued stays queued for the next run.
Result<Pushed> push(const PushContext& ctx, std::span<const Op> ops, Rows& rows, TreeOverlay& base,
                    SyncReport& report);

// Sends the commits an earlier run queued but never saw answered, in the
// outbox's order. Accepted ones count into `report`; refused ones keep
// their notes and have their unlinks looked at again; a refusal of the
// access token is reported as an event and dealt with as a refusal; each
// of these leaves the outbox. Any other failure is returned and the commit
// stays queued.
Result<void> send_queued(state::State& state, const client::Client& client, SyncReport& report);

// The server's reason for refusing a commit of `ops`, in words: a refused
// operation described with its refusal, a chunk it lacks, or a manifest
// that does not serve.
std::string refusal_text(const RejectReason& why, std::span<const Op> ops);

}  // namespace tovik::sync
