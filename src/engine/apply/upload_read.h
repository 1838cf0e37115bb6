// Reading a chunk back from the file that holds it, for an upload: the file
// may have changed since it was hashed, so the bytes are sent only while
// they still have the chunk's hash.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/apply/current.h"
#include "engine/fs/fsops.h"
#include "protocol/ids.h"
#include "protocol/manifest.h"

namespace tovik::apply {

// The chunk's bytes read from the object's file at its first current link,
// or none when the object, its folder or its file is not there, the file is
// shorter, or the bytes no longer hash to the chunk's hash. Never fails.
std::optional<std::string> read_for_upload(const fsops::Dir& root, const CurNodes& current,
                                           const ObjectId& object, std::uint64_t offset,
                                           const ChunkRef& chunk);

// Whether the object's file at its first current link is still the very
// file this round's scan read, unchanged since (same inode, size, change
// and modification times): what the scan cut from it is still its content.
// False when the scan did not read it or anything cannot be looked at.
bool unchanged_since_scan(const fsops::Dir& root, const CurNodes& current, const ObjectId& object);

}  // namespace tovik::apply
