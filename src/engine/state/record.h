// The records the engine keeps as JSON in a root's state: the rows of the
// older layout (only read), fingerprints, the intents of the applier and of
// identification and the steady record (the selection record lives with the
// selection, engine/decide/selection.h). Each is
// written compact, keys in a fixed order, and reads back to the same value;
// crash recovery depends on reading exactly what was written. Writing never
// fails: free text that is not UTF-8 (a stage name, a note, the
// texts and skips of a report, the patterns of an arrival's policy) is
// written with U+FFFD in place of each bad part.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/fs/metadata.h"
#include "engine/state/rows.h"
#include "protocol/error.h"
#include "protocol/ids.h"
#include "protocol/metadata.h"
#include "protocol/name.h"
#include "protocol/ops.h"
#include "protocol/skip.h"

namespace tovik {
namespace json {
class Reader;
class Writer;
}  // namespace json

// ---------------------------------------------------------------------------
// Intents of the applier

// An entry passing through the stage folder from `origin` to `dest`.
struct StageIntent {
  // The name in the stage folder. Bytes that are not UTF-8 are written as
  // U+FFFD, in the record and in its key alike.
  std::string stage;
  Path origin;
  std::optional<Path> dest;

  friend bool operator==(const StageIntent&, const StageIntent&) = default;
};

// A folder whose mode was widened for a step, to be set back to `mode`.
struct ModeIntent {
  // The folder's components from the root down, as bytes: read back without
  // the checks of a Name.
  std::vector<std::string> path;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint32_t mode = 0;

  friend bool operator==(const ModeIntent&, const ModeIntent&) = default;
};

// The hard links of a file being made again to a newly written file.
struct RelinkIntent {
  Path first;
  std::vector<Path> others;
  std::uint64_t new_ino = 0;
  Fingerprint old;
  std::optional<Hash> old_manifest;

  friend bool operator==(const RelinkIntent&, const RelinkIntent&) = default;
};

// A note about one object, to reach the server with a commit.
struct NoteIntent {
  ObjectId object;
  std::string text;

  friend bool operator==(const NoteIntent&, const NoteIntent&) = default;
};

// ---------------------------------------------------------------------------
// Intents of identification

// What a copied entry is: its kind and its birth time when it has one.
struct CopyIs {
  ObjectKind kind = ObjectKind::File;
  std::optional<Timestamp> btime;

  friend bool operator==(const CopyIs&, const CopyIs&) = default;
};

// One move of a copied entry.
struct CopyMove {
  Path from;
  Path to;

  friend bool operator==(const CopyMove&, const CopyMove&) = default;
};

// A local entry becoming a new object beside a competing revision.
struct CopyIntent {
  ObjectId copy;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::optional<CopyIs> is;
  ConflictOf conflict_of;
  std::vector<CopyMove> moves;

  friend bool operator==(const CopyIntent&, const CopyIntent&) = default;
};

// An object from the server about to arrive on this disk.
struct Arriving {
  ObjectId object;
  RevisionBody body;
  std::set<Link> links;
  std::set<Link> names;
  bool folder_touched = false;
  std::optional<ApplyPolicy> policy;
  bool made = false;

  friend bool operator==(const Arriving&, const Arriving&) = default;
};

// The base node this device still agrees on for an object whose server
// change was decided but never taken here: the stored base is the server's
// tree at the cursor (the journal replays on it), so the agreement that the
// disk is still in stays here until a round settles the object.
struct KeptBase {
  ObjectId object;
  RevisionBody body;
  std::set<Link> links;

  friend bool operator==(const KeptBase&, const KeptBase&) = default;
};

// ---------------------------------------------------------------------------
// The steady record

// The report of the round that stored a steady record.
struct Recorded {
  bool partial = false;
  std::vector<Skip> skips;
  std::vector<Skip> warnings;
  std::vector<std::string> meta_applied;
  std::vector<std::string> events;
  std::uint64_t conflicts = 0;
  std::vector<std::string> excluded_here;
  std::vector<std::string> not_synced_here;

  friend bool operator==(const Recorded&, const Recorded&) = default;
};

// What a full round saw, so that a later sync can end early when nothing
// has changed since.
struct Steady {
  static constexpr std::uint32_t kFormat = 3;

  std::uint32_t format = kFormat;
  std::uint64_t generation = 0;
  Hash inputs;
  std::uint64_t cursor = 0;
  std::optional<OpId> cursor_op;
  Hash scan;
  Recorded report;

  friend bool operator==(const Steady&, const Steady&) = default;
};

// The JSON forms, for records that hold these. Nothing stores a Row or a
// Synced as JSON any more: their writers serve the tables and tests only.
Result<void> json_read(json::Reader& r, Fingerprint& v);
void json_write(json::Writer& w, const Fingerprint& v);
Result<void> json_read(json::Reader& r, Synced& v);
void json_write(json::Writer& w, const Synced& v);
Result<void> json_read(json::Reader& r, Row& v);
void json_write(json::Writer& w, const Row& v);
Result<void> json_read(json::Reader& r, StageIntent& v);
void json_write(json::Writer& w, const StageIntent& v);
Result<void> json_read(json::Reader& r, ModeIntent& v);
void json_write(json::Writer& w, const ModeIntent& v);
Result<void> json_read(json::Reader& r, RelinkIntent& v);
void json_write(json::Writer& w, const RelinkIntent& v);
Result<void> json_read(json::Reader& r, NoteIntent& v);
void json_write(json::Writer& w, const NoteIntent& v);
Result<void> json_read(json::Reader& r, CopyIntent& v);
void json_write(json::Writer& w, const CopyIntent& v);
Result<void> json_read(json::Reader& r, Arriving& v);
void json_write(json::Writer& w, const Arriving& v);
Result<void> json_read(json::Reader& r, KeptBase& v);
void json_write(json::Writer& w, const KeptBase& v);
Result<void> json_read(json::Reader& r, Recorded& v);
void json_write(json::Writer& w, const Recorded& v);
Result<void> json_read(json::Reader& r, Steady& v);
void json_write(json::Writer& w, const Steady& v);

namespace engine::record {

// The prefixes of the intents table, one per kind.
inline constexpr std::string_view kStagePrefix = "stage/";
inline constexpr std::string_view kModePrefix = "mode/";
inline constexpr std::string_view kRelinkPrefix = "relink/";
inline constexpr std::string_view kNotePrefix = "note/";
inline constexpr std::string_view kCopyPrefix = "copy/";
inline constexpr std::string_view kArrivingPrefix = "arriving/";
inline constexpr std::string_view kKeptBasePrefix = "kept-base/";

// The key of the state's key-value table that holds the steady record.
inline constexpr std::string_view kSteadyKey = "steady";

// Keys of intents.
// "stage/" and the intent's stage name as written in the record.
std::string stage_key(const StageIntent& intent);
// "mode/" and the id of the object whose step widened the folder.
std::string mode_key(const ObjectId& object);
// "mode/temp-{dev}-{ino}", for a folder widened around a leftover file.
std::string mode_temp_key(const ModeIntent& intent);
// "relink/" and the id of the file whose links are made again.
std::string relink_key(const ObjectId& object);
// "note/{object}/{16 hex digits}", the digits the first 8 bytes of the
// BLAKE3 digest of the note's text.
std::string note_key(const NoteIntent& intent);
// "copy/" and the intent's copy id.
std::string copy_key(const CopyIntent& intent);
// "arriving/" and the arriving object's id.
std::string arriving_key(const Arriving& intent);
// "kept-base/" and the object's id.
std::string kept_base_key(const ObjectId& object);

// Compact JSON texts; never fail.
std::string to_json(const Fingerprint& v);
std::string to_json(const StageIntent& v);
std::string to_json(const ModeIntent& v);
std::string to_json(const RelinkIntent& v);
std::string to_json(const NoteIntent& v);
std::string to_json(const CopyIntent& v);
std::string to_json(const Arriving& v);
std::string to_json(const KeptBase& v);
std::string to_json(const Recorded& v);
std::string to_json(const Steady& v);

// A record from a whole JSON text, for T one of the records above (Row and
// Synced included).
template <class T>
Result<T> from_json(std::string_view text);

// The steady record from its stored text, or none when it does not read or
// its format is not the one this system writes.
std::optional<Steady> steady_from_json(std::string_view text);
// The steady record as stored under "steady", or none: a failure of the
// state, no value and any defect of the value all give none, unreported.
std::optional<Steady> load_steady(const Result<std::optional<std::string>>& stored);

}  // namespace engine::record
}  // namespace tovik
