// Producing objects under temporary names: a file's bytes come chunk by
// chunk from the chunk spool, from the object's current local file, or
// from the server, each checked against its hash; symbolic links are made
// with their target; metadata is applied before the entry is placed.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "engine/apply/run_state.h"
#include "engine/apply/step_error.h"
#include "engine/apply/temp.h"
#include "engine/fs/fsops.h"
#include "protocol/ids.h"
#include "protocol/manifest.h"
#include "protocol/name.h"
#include "protocol/ops.h"

namespace tovik::apply {

// The root's chunk spool: ".tovik/chunks".
inline constexpr std::string_view kSpoolFolder = "chunks";

// The object's body written complete under a fresh temporary name in
// `folder`. `place` names the object in messages.
Stepped<Temp> write_object(RunState& applier, std::shared_ptr<const fsops::Dir> folder, const ObjectId& object,
                           const RevisionBody& body, const Path& place);

// The bytes a manifest's runs hold: the file's size without its holes.
std::uint64_t held_bytes(const Manifest& manifest);

// The chunk spool of the applier's root, opened at the first use and kept
// for the rest of the run; a failure to open it is tried again next time.
Stepped<const fsops::Dir*> spool_folder(RunState& applier);

// What does not add up in a server's manifest for a file of the tree's
// `size` (its runs were checked against its own size when it was read):
// none when it describes that very size.
std::optional<std::string> manifest_mismatch(const Manifest& manifest, std::uint64_t size);

// Whether a file of the tree's `size`, which `manifest` describes, may be
// sized from it before a byte is written. Its holes cost
// nothing where the file system keeps holes; where it stores them as zeros
// they are bytes the disk-space check never counted (it counts what the
// runs hold), so they must fit in the `free` bytes of the folder (none when
// that cannot be told) or the disk would fill.
Stepped<void> check_file_size(const Manifest& manifest, std::uint64_t size, bool keeps_holes,
                              std::optional<std::uint64_t> free);

// A file manifest by its hash: from the state, else downloaded and stored.
Result<Manifest> load_manifest(state::State& state, const client::Client* client, const Hash& hash);

// Downloads a batch of manifests and stores them in the state.
Stepped<void> fetch_manifests(RunState& applier, std::span<const Hash> hashes);

// Downloads up to about 1 GiB of planned chunks, for this object and those
// written after it, into the spool, in requests of at most 64 MiB.
Stepped<void> prefetch_chunks(RunState& applier, const ObjectId& object);

// One download request into the spool.
Stepped<void> spool_chunks(const client::Client& client, const fsops::Dir& spool, std::span<const Hash> hashes);

// One planned use of the chunk is done; the last one removes its spool file.
void release_chunk(RunState& applier, const Hash& hash);

// Applies metadata to one entry under the root's policy and records what
// could not be applied; a full disk fails the step.
Stepped<void> apply_metadata_of(RunState& applier, const fsops::Dir& folder, std::string_view name, ObjectKind kind,
                                const Metadata& metadata, const Metadata* previous, const Path& place);

}  // namespace tovik::apply
