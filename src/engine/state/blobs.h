// The binary forms in which the state keeps base nodes, rows and manifests.
//
// A row is stored against the base node stored beside it: every part that
// equals the node's (content, metadata, links) or another part of the row
// (size, times, applied metadata) is left out and marked in a 14-bit flag
// word, so an unchanged file's row is a few bytes. A row blob therefore
// decodes only against the node it was encoded against.
//
// A manifest is stored compact (byte 1, then varints and hashes) when its
// text is the canonical encoding of a valid manifest, else raw (byte 0, then
// the text as given); reading it back always checks the text's hash.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/state/rows.h"
#include "protocol/error.h"
#include "protocol/ids.h"
#include "protocol/ops.h"

namespace tovik::engine::record {

using Blob = std::vector<std::uint8_t>;

// The errors of the three decoders; they carry no detail.
inline constexpr std::string_view kNodeDoesNotParse = "a base node in the state does not parse";
inline constexpr std::string_view kRowDoesNotParse = "a row in the state does not parse";

// Bits of a row's flag word.
namespace row_flag {
inline constexpr std::uint32_t kRacy = 0x1;
inline constexpr std::uint32_t kIncomplete = 0x2;
inline constexpr std::uint32_t kContentOfBase = 0x4;
inline constexpr std::uint32_t kScanOfBase = 0x8;
inline constexpr std::uint32_t kAppliedMask = 0x30;
inline constexpr std::uint32_t kAppliedIsScan = 0x10;
inline constexpr std::uint32_t kAppliedOfBase = 0x20;
inline constexpr std::uint32_t kAppliedWritten = 0x30;
inline constexpr std::uint32_t kSynced = 0x40;
inline constexpr std::uint32_t kHeldMask = 0x180;
inline constexpr std::uint32_t kHeldOfBase = 0x080;
inline constexpr std::uint32_t kHeldWritten = 0x100;
inline constexpr std::uint32_t kSizeOfContent = 0x200;
inline constexpr std::uint32_t kMtimeOfScan = 0x400;
inline constexpr std::uint32_t kCtimeIsMtime = 0x800;
inline constexpr std::uint32_t kBtimeMask = 0x3000;
inline constexpr std::uint32_t kBtimeOfScan = 0x1000;
inline constexpr std::uint32_t kBtimeWritten = 0x2000;
inline constexpr std::uint32_t kLimit = 0x4000;
}  // namespace row_flag

Blob encode_node(const Node& node);
// "a base node in the state does not parse".
Result<Node> decode_node(std::span<const std::uint8_t> bytes);

// `base` is the node stored beside the row (none when there is none).
Blob encode_row(const Row& row, const Node* base);
// `base` must be the node the row was encoded against. "a row in the state
// does not parse".
Result<Row> decode_row(std::span<const std::uint8_t> bytes, const Node* base);

// A manifest's JSON text as stored: compact when the text is canonical.
Blob encode_manifest(std::string_view text);
// The text back, checked against `hash`: "manifest {} in the state does not
// parse", "manifest {} in the state is not the manifest of that hash".
Result<std::string> decode_manifest(std::span<const std::uint8_t> bytes, const Hash& hash);

}  // namespace tovik::engine::record
