/*
 * Turns the state's records into compact JSON text and back, and builds the keys for the intents
 * and kept bases. Each record type has one table of its fields, used by both its reader and its
 * writer, so the two cannot drift apart. Small forms handle the fields that need special
 * treatment: text that may not be UTF-8, sets of links, and pairs written as arrays. Writing
 * returns a plain string and relies on those forms never to fail, while reading returns a Result
 * that the caller must check. Steady records pass one more check, of their format number, before
 * they are used.
 */
#include "engine/state/record.h"

#include <algorithm>

#include "engine/fs/policy_json.h"
#include "protocol/json/json.h"
#include "protocol/metadata_json.h"
#include "protocol/ops_json.h"
#include "protocol/skip_json.h"
#include "protocol/utf8.h"

namespace tovik {
namespace {

// ---------------------------------------------------------------------------
// Forms

// Text whose bytes that are not UTF-8 are written as U+FFFD, one for each
// maximal ill-formed part.
std::string lossy_utf8(std::string_view bytes) { return utf8::lossy(bytes); }

// Free text of a record. The writers of records never fail, so text that is
// not UTF-8 (which no JSON reader would take back) is written with U+FFFD.
struct LossyText : json::FormTag {
  // Reading undoes nothing: a byte FF between "a" and "b" is written as U+FFFD and comes back as
  // U+FFFD, so a record may differ from the value it was made from.
  static Result<void> read(json::Reader& r, std::string& v) { return r.read_string(v); }
  static void write(json::Writer& w, const std::string& v) { w.string(lossy_utf8(v)); }
};

// Skips of a report, their texts written as LossyText writes them.
struct LossySkip : json::FormTag {
  static Result<void> read(json::Reader& r, Skip& v) { return json_read(r, v); }
  static void write(json::Writer& w, const Skip& v) {
    // The usual, valid skip is written straight away; a copy is made only when a text needs
    // mending. A missing detail counts as valid.
    if (utf8::is_valid(v.path) && (!v.detail || utf8::is_valid(*v.detail))) return json_write(w, v);
    Skip clean = v;
    clean.path = lossy_utf8(v.path);
    if (clean.detail) clean.detail = lossy_utf8(*clean.detail);
    json_write(w, clean);
  }
};

// The policy of an arrival, its patterns written as LossyText writes them.
struct LossyPolicy : json::FormTag {
  static Result<void> read(json::Reader& r, ApplyPolicy& v) { return json_read(r, v); }
  static void write(json::Writer& w, const ApplyPolicy& v) {
    const auto valid = [](const std::vector<std::string>& list) {
      return std::all_of(list.begin(), list.end(), [](const std::string& s) { return utf8::is_valid(s); });
    };
    // One bad pattern in either list sends both through the conversion, on a copy, so the caller's
    // policy is not changed. Empty lists count as valid.
    if (valid(v.xattr_allow) && valid(v.xattr_deny)) return json_write(w, v);
    ApplyPolicy clean = v;
    for (std::string& s : clean.xattr_allow) s = lossy_utf8(s);
    for (std::string& s : clean.xattr_deny) s = lossy_utf8(s);
    json_write(w, clean);
  }
};

// A set of links: an array read into the set (a repeated link counts once,
// the order of the text does not matter), written in the order of links.
struct LinkSet : json::FormTag {
  static Result<void> read(json::Reader& r, std::set<Link>& v) {
    // The target may already hold links; without this they would mix with the ones read.
    v.clear();
    return r.read_seq([&](json::Reader& rr) -> Result<void> {
      // A new Link for each element, so nothing from the one before can carry over.
      Link link;
      TOVIK_TRY(json_read(rr, link));
      v.insert(std::move(link));
      return ok();
    });
  }
  static void write(json::Writer& w, const std::set<Link>& v) {
    w.begin_array();
    // The set's own order fixes the text: two equal sets give the same bytes, however they were
    // filled or read.
    for (const Link& link : v) json_write(w, link);
    w.end_array();
  }
};

// A pair as a JSON array of exactly two elements.
Result<void> read_pair(json::Reader& r, json::FnRef<Result<void>(json::Reader&)> first,
                       json::FnRef<Result<void>(json::Reader&)> second) {
  // Counts the elements read so far and so picks the callback. For [a, b, c] the third element
  // finds n at 2 and fails; for [a] the loop ends with n at 1, and the length check below fails.
  std::size_t n = 0;
  TOVIK_TRY(r.read_seq([&](json::Reader& rr) -> Result<void> {
    if (n == 0) TOVIK_TRY(first(rr));
    else if (n == 1) TOVIK_TRY(second(rr));
    else return rr.error("trailing characters");
    ++n;
    return ok();
  }));
  // A short array shows only once it has ended, so this check has to follow the whole read. An
  // empty array reports length 0.
  if (n < 2) return r.error("invalid length " + std::to_string(n) + ", expected a tuple of size 2");
  return ok();
}

// "is": [kind, birth time or null].
struct CopyIsPair : json::FormTag {
  // An array has no field names, so place alone tells kind from birth time; `write` must put them
  // in this same order.
  static Result<void> read(json::Reader& r, CopyIs& v) {
    return read_pair(
        r, [&](json::Reader& rr) { return json_read(rr, v.kind); },
        [&](json::Reader& rr) { return json::json_read(rr, v.btime); });
  }
  static void write(json::Writer& w, const CopyIs& v) {
    w.begin_array();
    json_write(w, v.kind);
    json::json_write(w, v.btime);
    w.end_array();
  }
};

// One move: [from path, to path].
struct CopyMovePair : json::FormTag {
  static Result<void> read(json::Reader& r, CopyMove& v) {
    return read_pair(
        r, [&](json::Reader& rr) { return json::json_read(rr, v.from); },
        [&](json::Reader& rr) { return json::json_read(rr, v.to); });
  }
  // Source first, then target, as `read` expects; swapping them here alone would turn each stored
  // move round.
  static void write(json::Writer& w, const CopyMove& v) {
    w.begin_array();
    json::json_write(w, v.from);
    json::json_write(w, v.to);
    w.end_array();
  }
};

// ---------------------------------------------------------------------------
// Tables. Fields that an array may leave off its end are declared
// defaulted, their absence being none, false or empty.

const json::Record<Fingerprint> kFingerprint = json::Record<Fingerprint>("Fingerprint")
                                                   .required("dev", &Fingerprint::dev)
                                                   .required("ino", &Fingerprint::ino)
                                                   .required("size", &Fingerprint::size)
                                                   .required("mtime", &Fingerprint::mtime)
                                                   .required("ctime", &Fingerprint::ctime)
                                                   .defaulted("btime", &Fingerprint::btime)
                                                   .skip_if_empty();

// `body`, `links` and `applied` must be in the text. The three after them may be absent, so text
// without them still reads.
const json::Record<Synced> kSynced = json::Record<Synced>("Synced")
                                         .required("body", &Synced::body)
                                         .required("links", &Synced::links, LinkSet{})
                                         .required("applied", &Synced::applied)
                                         .defaulted("commit", &Synced::commit)
                                         .defaulted("unapplied", &Synced::unapplied)
                                         .defaulted("folder_time", &Synced::folder_time);

// The fields from `applied` on may be missing from the text. A field added later should likewise
// be defaulted and put at the end, or rows already stored without it would no longer read.
const json::Record<Row> kRow = json::Record<Row>("Row")
                                   .required("fp", &Row::fp)
                                   .required("racy", &Row::racy)
                                   .required("content", &Row::content)
                                   .required("scan", &Row::scan)
                                   .defaulted("applied", &Row::applied)
                                   .defaulted("synced", &Row::synced)
                                   .defaulted("incomplete", &Row::incomplete)
                                   .defaulted("held", &Row::held, LinkSet{});

// `stage` is written through the same conversion that stage_key uses, so the key and the record
// hold the same text.
const json::Record<StageIntent> kStage = json::Record<StageIntent>("StageIntent")
                                             .required("stage", &StageIntent::stage, LossyText{})
                                             .required("origin", &StageIntent::origin)
                                             .defaulted("dest", &StageIntent::dest);

// The path goes in as base64 instead of LossyText, so a path that is not UTF-8 comes back byte for
// byte. That matters for a path, which a replaced character would point elsewhere.
const json::Record<ModeIntent> kMode = json::Record<ModeIntent>("ModeIntent")
                                           .required("path", &ModeIntent::path, json::base64)
                                           .required("dev", &ModeIntent::dev)
                                           .required("ino", &ModeIntent::ino)
                                           .required("mode", &ModeIntent::mode);

// Only `old_manifest` may be missing; text without any one of the other four is refused.
const json::Record<RelinkIntent> kRelink = json::Record<RelinkIntent>("RelinkIntent")
                                               .required("first", &RelinkIntent::first)
                                               .required("others", &RelinkIntent::others)
                                               .required("new_ino", &RelinkIntent::new_ino)
                                               .required("old", &RelinkIntent::old)
                                               .defaulted("old_manifest", &RelinkIntent::old_manifest);

// note_key takes its digest from the same lossy text that is stored here; changing the form of one
// means changing the other.
const json::Record<NoteIntent> kNote = json::Record<NoteIntent>("NoteIntent")
                                           .required("object", &NoteIntent::object)
                                           .required("text", &NoteIntent::text, LossyText{});

// Each `skip_if_empty` belongs to the field declared just before it, so `is` and `moves` are left
// out when empty. `conflict_of` has no such mark and is required when reading.
const json::Record<CopyIntent> kCopy = json::Record<CopyIntent>("CopyIntent")
                                           .required("copy", &CopyIntent::copy)
                                           .required("dev", &CopyIntent::dev)
                                           .required("ino", &CopyIntent::ino)
                                           .optional("is", &CopyIntent::is, CopyIsPair{})
                                           .skip_if_empty()
                                           .required("conflict_of", &CopyIntent::conflict_of)
                                           .defaulted("moves", &CopyIntent::moves, CopyMovePair{})
                                           .skip_if_empty();

// Only `policy` is left out when empty; `names`, `folder_touched` and `made` may be absent when
// read but carry no such mark for writing. The two sets of links are written in link order, so
// equal sets give equal text.
const json::Record<Arriving> kArriving = json::Record<Arriving>("Arriving")
                                             .required("object", &Arriving::object)
                                             .required("body", &Arriving::body)
                                             .required("links", &Arriving::links, LinkSet{})
                                             .defaulted("names", &Arriving::names, LinkSet{})
                                             .defaulted("folder_touched", &Arriving::folder_touched)
                                             .defaulted("policy", &Arriving::policy, LossyPolicy{})
                                             .skip_if_empty()
                                             .defaulted("made", &Arriving::made);

// All three fields are required, so a partly written form is refused instead of being filled with
// defaults.
const json::Record<KeptBase> kKeptBase = json::Record<KeptBase>("KeptBase")
                                             .required("object", &KeptBase::object)
                                             .required("body", &KeptBase::body)
                                             .required("links", &KeptBase::links, LinkSet{});

// Nothing here is defaulted: text that lacks any of these fields does not read. The skips, the
// warnings and the free texts go through lossy forms, which is what lets to_json return without an
// error.
const json::Record<Recorded> kRecorded = json::Record<Recorded>("Recorded")
                                             .required("partial", &Recorded::partial)
                                             .required("skips", &Recorded::skips, LossySkip{})
                                             .required("warnings", &Recorded::warnings, LossySkip{})
                                             .required("meta_applied", &Recorded::meta_applied, LossyText{})
                                             .required("events", &Recorded::events, LossyText{})
                                             .required("conflicts", &Recorded::conflicts)
                                             .required("excluded_here", &Recorded::excluded_here, LossyText{})
                                             .required("not_synced_here", &Recorded::not_synced_here, LossyText{});

// `format` is read like any other field and is not checked at this point; steady_from_json does
// that. Only `cursor_op` may be missing.
const json::Record<Steady> kSteady = json::Record<Steady>("Steady")
                                         .required("format", &Steady::format)
                                         .required("generation", &Steady::generation)
                                         .required("inputs", &Steady::inputs)
                                         .required("cursor", &Steady::cursor)
                                         .optional("cursor_op", &Steady::cursor_op)
                                         .required("scan", &Steady::scan)
                                         .required("report", &Steady::report);

// Every text of these records goes through a lossy form, so their writers
// cannot fail.
template <class T>
std::string compact(const T& v) {
  // The result is taken without a check. A new text field that may hold bytes other than UTF-8
  // therefore needs a lossy form or base64 in its table, or this could take a value from a failed
  // write.
  return json::to_compact(v).take();
}

}  // namespace

// These overloads tie each record type to its table for the generic JSON code. A new record type
// needs a pair here, a to_json, and a from_json line further down.
Result<void> json_read(json::Reader& r, Fingerprint& v) { return kFingerprint.read(r, v); }
void json_write(json::Writer& w, const Fingerprint& v) { kFingerprint.write(w, v); }
Result<void> json_read(json::Reader& r, Synced& v) { return kSynced.read(r, v); }
void json_write(json::Writer& w, const Synced& v) { kSynced.write(w, v); }
Result<void> json_read(json::Reader& r, Row& v) { return kRow.read(r, v); }
void json_write(json::Writer& w, const Row& v) { kRow.write(w, v); }
Result<void> json_read(json::Reader& r, StageIntent& v) { return kStage.read(r, v); }
void json_write(json::Writer& w, const StageIntent& v) { kStage.write(w, v); }
Result<void> json_read(json::Reader& r, ModeIntent& v) { return kMode.read(r, v); }
void json_write(json::Writer& w, const ModeIntent& v) { kMode.write(w, v); }
Result<void> json_read(json::Reader& r, RelinkIntent& v) { return kRelink.read(r, v); }
void json_write(json::Writer& w, const RelinkIntent& v) { kRelink.write(w, v); }
Result<void> json_read(json::Reader& r, NoteIntent& v) { return kNote.read(r, v); }
void json_write(json::Writer& w, const NoteIntent& v) { kNote.write(w, v); }
Result<void> json_read(json::Reader& r, CopyIntent& v) { return kCopy.read(r, v); }
void json_write(json::Writer& w, const CopyIntent& v) { kCopy.write(w, v); }
Result<void> json_read(json::Reader& r, Arriving& v) { return kArriving.read(r, v); }
void json_write(json::Writer& w, const Arriving& v) { kArriving.write(w, v); }
Result<void> json_read(json::Reader& r, KeptBase& v) { return kKeptBase.read(r, v); }
void json_write(json::Writer& w, const KeptBase& v) { kKeptBase.write(w, v); }
Result<void> json_read(json::Reader& r, Recorded& v) { return kRecorded.read(r, v); }
void json_write(json::Writer& w, const Recorded& v) { kRecorded.write(w, v); }
// Accepts any format number; callers that need a usable record should go through steady_from_json.
Result<void> json_read(json::Reader& r, Steady& v) { return kSteady.read(r, v); }
void json_write(json::Writer& w, const Steady& v) { kSteady.write(w, v); }

namespace engine::record {

// Converted as in the record, so the key is valid UTF-8 even when the stage text is not.
std::string stage_key(const StageIntent& intent) {
  return std::string(kStagePrefix) + lossy_utf8(intent.stage);
}
std::string mode_key(const ObjectId& object) { return std::string(kModePrefix) + object.to_string(); }
// For a file known by device and inode instead of by object. "temp-" stands where mode_key has the
// object id. Device 5 and inode 77 give "temp-5-77"; the dash between them keeps device 1, inode
// 23 apart from device 12, inode 3.
std::string mode_temp_key(const ModeIntent& intent) {
  return std::string(kModePrefix) + "temp-" + std::to_string(intent.dev) + "-" + std::to_string(intent.ino);
}
std::string relink_key(const ObjectId& object) { return std::string(kRelinkPrefix) + object.to_string(); }
std::string note_key(const NoteIntent& intent) {
  // The text as the record holds it, so that the key follows what is stored.
  const Hash digest = Hash::of(lossy_utf8(intent.text));
  // The first 8 bytes of the digest, as 16 hex digits. One object can so have several notes under
  // different keys, while the same text for the same object gives the same key again.
  return std::string(kNotePrefix) + intent.object.to_string() + "/" +
         hex_of(std::span<const std::uint8_t>(digest.bytes().data(), 8));
}
// Keyed by the copy itself, not by the object it conflicts with, so several copies of one object
// each have their own record.
std::string copy_key(const CopyIntent& intent) { return std::string(kCopyPrefix) + intent.copy.to_string(); }
// The key holds the object alone, so two arrivals of one object share a key, whatever their body
// or links.
std::string arriving_key(const Arriving& intent) {
  return std::string(kArrivingPrefix) + intent.object.to_string();
}

std::string kept_base_key(const ObjectId& object) { return std::string(kKeptBasePrefix) + object.to_string(); }

// These return a plain string, not a Result, which holds only as long as the writers cannot fail.
std::string to_json(const Fingerprint& v) { return compact(v); }
std::string to_json(const StageIntent& v) { return compact(v); }
std::string to_json(const ModeIntent& v) { return compact(v); }
std::string to_json(const RelinkIntent& v) { return compact(v); }
std::string to_json(const NoteIntent& v) { return compact(v); }
std::string to_json(const CopyIntent& v) { return compact(v); }
std::string to_json(const Arriving& v) { return compact(v); }
std::string to_json(const KeptBase& v) { return compact(v); }
std::string to_json(const Recorded& v) { return compact(v); }
std::string to_json(const Steady& v) { return compact(v); }

// Text that does not parse, or lacks a required field, comes back as an error in the Result; there
// is no partly filled record.
template <class T>
Result<T> from_json(std::string_view text) {
  return json::read<T>(text);
}

// The template's body is in this source file, so other sources can link only against the types
// instantiated here. A type left out compiles at the call and fails at link time.
template Result<Fingerprint> from_json<Fingerprint>(std::string_view);
template Result<Synced> from_json<Synced>(std::string_view);
template Result<Row> from_json<Row>(std::string_view);
template Result<StageIntent> from_json<StageIntent>(std::string_view);
template Result<ModeIntent> from_json<ModeIntent>(std::string_view);
template Result<RelinkIntent> from_json<RelinkIntent>(std::string_view);
template Result<NoteIntent> from_json<NoteIntent>(std::string_view);
template Result<CopyIntent> from_json<CopyIntent>(std::string_view);
template Result<Arriving> from_json<Arriving>(std::string_view);
template Result<KeptBase> from_json<KeptBase>(std::string_view);
template Result<Recorded> from_json<Recorded>(std::string_view);
template Result<Steady> from_json<Steady>(std::string_view);

// Gives a record only if the text reads and its format is the current one; anything else is none,
// with no error to handle, as if nothing had been stored.
std::optional<Steady> steady_from_json(std::string_view text) {
  auto steady = from_json<Steady>(text);
  // The check for success must come first, since a failed result holds no Steady to look into.
  if (!steady.ok() || steady->format != Steady::kFormat) return std::nullopt;
  return std::move(steady).take();
}

// Takes the outcome of a lookup as it is. A failed lookup, no stored value and unusable text all
// come out as none, so a caller that must tell a failed lookup from an absent record has to look
// at `stored` itself.
std::optional<Steady> load_steady(const Result<std::optional<std::string>>& stored) {
  if (!stored.ok() || !stored->has_value()) return std::nullopt;
  // The first star opens the Result, the second the optional inside it; both were checked on the
  // line above.
  return steady_from_json(**stored);
}

}  // namespace engine::record
}  // namespace tovik
