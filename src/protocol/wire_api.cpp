/*
 * Gives the server API's requests and answers their JSON forms. Each type has a table that names
 * its members, a json_read/json_write pair that forwards to the table, and wrappers in `wire` that
 * go between a whole text and a value. The tables are constants built at start-up and not changed
 * afterwards. Reading returns a Result that carries the failure, while writing puts up with text
 * that is not UTF-8.
 */
#include "protocol/wire_api.h"

#include <utility>

#include "protocol/json/json.h"
#include "protocol/ops_json.h"

namespace tovik {
namespace {

// The same three words are spelled in access_text() and parse_access(), so a new or changed level
// has to be entered in all three places.
const json::Enum<Access> kAccess({
    {Access::Read, "read"},
    {Access::Write, "write"},
    {Access::Manage, "manage"},
});

// A refused operation's reason: read by its own form; written in the same
// adjacently tagged shape, {"reject":kind,"object":hex}.
struct RejectForm : json::FormTag {
  // Reading goes to the json_read() that belongs to OpReject, while the writer below spells the
  // shape out by hand. A change to one side must be matched on the other, or a written reason no
  // longer reads back.
  static Result<void> read(json::Reader& r, OpReject& v) { return json_read(r, v); }
  static void write(json::Writer& w, const OpReject& v) {
    w.begin_object();
    w.key("reject");
    w.string(wire_name(v.kind));
    w.key("object");
    json::json_write(w, v.object);
    w.end_object();
  }
};

// All four members are required, so a request lacking any of them is refused as a whole and no
// partly filled one reaches the caller.
const json::Record<CommitRequest> kCommitRequest = json::Record<CommitRequest>("CommitRequest")
                                                       .required("op_id", &CommitRequest::op_id)
                                                       .required("device", &CommitRequest::device)
                                                       .required("device_name", &CommitRequest::device_name)
                                                       .required("ops", &CommitRequest::ops);

const json::Record<HashList> kHashList = json::Record<HashList>("HashList").required("hashes", &HashList::hashes);

// `op_index` is given the json::usize form explicitly, and `reason` goes through RejectForm, so
// the reason becomes an object of its own inside this one.
const json::Record<RejectReason::Op> kRejectOp = json::Record<RejectReason::Op>("Op")
                                                     .required("op_index", &RejectReason::Op::op_index, json::usize)
                                                     .required("reason", &RejectReason::Op::reason, RejectForm{});

const json::Record<RejectReason::MissingChunk> kMissingChunk =
    json::Record<RejectReason::MissingChunk>("MissingChunk").required("hash", &RejectReason::MissingChunk::hash);

const json::Record<RejectReason::BadManifest> kBadManifest =
    json::Record<RejectReason::BadManifest>("BadManifest")
        .required("hash", &RejectReason::BadManifest::hash)
        .required("message", &RejectReason::BadManifest::message);

// The member "kind" selects which of the three records applies. Globals in one source file are
// initialised in order of definition, so the records used here must stay above this table. An
// alternative added to RejectReason::value needs its own variant line.
const json::Tagged<decltype(RejectReason::value)> kRejectReason =
    json::Tagged<decltype(RejectReason::value)>("RejectReason", "kind")
        .variant<RejectReason::Op>("op", kRejectOp)
        .variant<RejectReason::MissingChunk>("missing_chunk", kMissingChunk)
        .variant<RejectReason::BadManifest>("bad_manifest", kBadManifest);

const json::Record<CommitResponse::Committed> kCommitted =
    json::Record<CommitResponse::Committed>("Committed").required("seq", &CommitResponse::Committed::seq);

// The reason sits under "reject" in an object of its own, which keeps its "kind" tag apart from
// the "result" tag of the response around it.
const json::Record<CommitResponse::Rejected> kRejected =
    json::Record<CommitResponse::Rejected>("Rejected").required("reject", &CommitResponse::Rejected::reject);

// "result" tells the two outcomes apart: "committed" comes with the sequence number, "rejected"
// with the reason. As with kRejectReason, both records must be defined before this table.
const json::Tagged<decltype(CommitResponse::value)> kCommitResponse =
    json::Tagged<decltype(CommitResponse::value)>("CommitResponse", "result")
        .variant<CommitResponse::Committed>("committed", kCommitted)
        .variant<CommitResponse::Rejected>("rejected", kRejected);

// Only the first three members have to be present. An answer without the last four still reads and
// leaves them at their defaults, so code that uses them must cope with the default value.
const json::Record<Info> kInfo = json::Record<Info>("Info")
                                     .required("protocol", &Info::protocol)
                                     .required("server_version", &Info::server_version)
                                     .required("head", &Info::head)
                                     .defaulted("max_batch_bytes", &Info::max_batch_bytes)
                                     .defaulted("access", &Info::access)
                                     .defaulted("note_groups", &Info::note_groups)
                                     .defaulted("folder", &Info::folder);

// A missing "name" does not make the entry fail, so callers cannot count on having one to show.
const json::Record<FolderAccess> kFolderAccess = json::Record<FolderAccess>("FolderAccess")
                                                     .required("folder", &FolderAccess::folder)
                                                     .required("access", &FolderAccess::access)
                                                     .defaulted("name", &FolderAccess::name);

const json::Record<Me> kMe = json::Record<Me>("Me").required("user", &Me::user).required("folders", &Me::folders);

const json::Record<SignInTicket> kSignInTicket = json::Record<SignInTicket>("SignInTicket")
                                                     .required("ticket", &SignInTicket::ticket)
                                                     .required("expires_in", &SignInTicket::expires_in);

// "if_none" may be left out of a request, which then reads with the member's default.
const json::Record<FolderName> kFolderName = json::Record<FolderName>("FolderName")
                                                 .required("name", &FolderName::name)
                                                 .defaulted("if_none", &FolderName::if_none);

const json::Record<Member> kMember =
    json::Record<Member>("Member").required("user", &Member::user).required("access", &Member::access);

// "user" is the one member that may be missing; a change without it still reads, with the default
// in its place.
const json::Record<Change> kChange = json::Record<Change>("Change")
                                         .required("seq", &Change::seq)
                                         .required("op_id", &Change::op_id)
                                         .required("device", &Change::device)
                                         .required("device_name", &Change::device_name)
                                         .required("time", &Change::time)
                                         .required("ops", &Change::ops)
                                         .defaulted("user", &Change::user);

// "head" is required even when "changes" is an empty list, so a reader gets it with every answer.
const json::Record<ChangesResponse> kChangesResponse = json::Record<ChangesResponse>("ChangesResponse")
                                                           .required("changes", &ChangesResponse::changes)
                                                           .required("head", &ChangesResponse::head);

// Nothing here has a default: one entry lacking a member makes the read of the whole list in
// read_conflicts() fail.
const json::Record<ConflictEntry> kConflictEntry =
    json::Record<ConflictEntry>("ConflictEntry")
        .required("seq", &ConflictEntry::seq)
        .required("copy", &ConflictEntry::copy)
        .required("object", &ConflictEntry::object)
        .required("competing_revision", &ConflictEntry::competing_revision)
        .required("device_name", &ConflictEntry::device_name)
        .required("time", &ConflictEntry::time);

// The writers never fail: text that is not UTF-8 (a device's name) is
// written with U+FFFD.
template <class T>
std::string compact(const T& v) {
  return json::to_compact_lossy(v);
}

}  // namespace

// The pairs stand outside the unnamed namespace, unlike the tables, so that code beyond this file
// can link to them while the tables stay private.
Result<void> json_read(json::Reader& r, Access& v) { return kAccess.read(r, v); }
void json_write(json::Writer& w, Access v) { kAccess.write(w, v); }
Result<void> json_read(json::Reader& r, CommitRequest& v) { return kCommitRequest.read(r, v); }
void json_write(json::Writer& w, const CommitRequest& v) { kCommitRequest.write(w, v); }
Result<void> json_read(json::Reader& r, HashList& v) { return kHashList.read(r, v); }
void json_write(json::Writer& w, const HashList& v) { kHashList.write(w, v); }
// RejectReason only wraps a variant, and its table is made for the variant's type, so `v.value` is
// passed on rather than `v`. CommitResponse below works the same way.
Result<void> json_read(json::Reader& r, RejectReason& v) { return kRejectReason.read(r, v.value); }
void json_write(json::Writer& w, const RejectReason& v) { kRejectReason.write(w, v.value); }
Result<void> json_read(json::Reader& r, CommitResponse& v) { return kCommitResponse.read(r, v.value); }
void json_write(json::Writer& w, const CommitResponse& v) { kCommitResponse.write(w, v.value); }
Result<void> json_read(json::Reader& r, Info& v) { return kInfo.read(r, v); }
void json_write(json::Writer& w, const Info& v) { kInfo.write(w, v); }
Result<void> json_read(json::Reader& r, FolderAccess& v) { return kFolderAccess.read(r, v); }
void json_write(json::Writer& w, const FolderAccess& v) { kFolderAccess.write(w, v); }
Result<void> json_read(json::Reader& r, Me& v) { return kMe.read(r, v); }
void json_write(json::Writer& w, const Me& v) { kMe.write(w, v); }
Result<void> json_read(json::Reader& r, SignInTicket& v) { return kSignInTicket.read(r, v); }
void json_write(json::Writer& w, const SignInTicket& v) { kSignInTicket.write(w, v); }
Result<void> json_read(json::Reader& r, FolderName& v) { return kFolderName.read(r, v); }
void json_write(json::Writer& w, const FolderName& v) { kFolderName.write(w, v); }
Result<void> json_read(json::Reader& r, Member& v) { return kMember.read(r, v); }
void json_write(json::Writer& w, const Member& v) { kMember.write(w, v); }
Result<void> json_read(json::Reader& r, Change& v) { return kChange.read(r, v); }
void json_write(json::Writer& w, const Change& v) { kChange.write(w, v); }
Result<void> json_read(json::Reader& r, ChangesResponse& v) { return kChangesResponse.read(r, v); }
void json_write(json::Writer& w, const ChangesResponse& v) { kChangesResponse.write(w, v); }
Result<void> json_read(json::Reader& r, ConflictEntry& v) { return kConflictEntry.read(r, v); }
void json_write(json::Writer& w, const ConflictEntry& v) { kConflictEntry.write(w, v); }

namespace wire {

// to_json() returns a new string, while write_json() below works through a string the caller
// already has; both write the compact, lossy form.
std::string to_json(const CommitRequest& v) { return compact(v); }
void write_json(std::string& out, const CommitRequest& v) {
  // The caller's string is moved into the Writer and assigned again from the finished text. In
  // between its content is unspecified, so nothing may read `out` there.
  json::Writer w(json::Writer::Style::Compact, json::Writer::Text::Lossy, std::move(out));
  json_write(w, v);
  out = json::lossy_text(std::move(w));
}
std::string to_json(const HashList& v) { return compact(v); }
std::string to_json(const FolderName& v) { return compact(v); }

// Builds a one-member object by hand, as there is no record type for it: Access::Write gives
// {"access":"write"}. The value goes through kAccess, so its spelling is the one the reader
// accepts.
std::string access_body(Access access) {
  json::Writer w;
  w.begin_object();
  w.key("access");
  json_write(w, access);
  w.end_object();
  // The key and the words are plain ASCII, so the lossy conversion has nothing to replace.
  return json::lossy_text(std::move(w));
}

std::string to_json(const CommitResponse& v) { return compact(v); }
std::string to_json(const Info& v) { return compact(v); }
std::string to_json(const Me& v) { return compact(v); }
std::string to_json(const SignInTicket& v) { return compact(v); }
std::string to_json(const ChangesResponse& v) { return compact(v); }
// The list itself is the document, without an object around it; read_members() expects the same
// shape. The conflict list below is paired with read_conflicts() in the same way.
std::string to_json(const std::vector<Member>& v) { return compact(v); }
std::string to_json(const std::vector<ConflictEntry>& v) { return compact(v); }

// These readers hand back the error of json::read as it is, without adding which request or answer
// was being read; a caller that wants this in the message has to add it.
Result<CommitRequest> read_commit_request(std::string_view text) { return json::read<CommitRequest>(text); }
Result<HashList> read_hash_list(std::string_view text) { return json::read<HashList>(text); }
Result<CommitResponse> read_commit_response(std::string_view text) { return json::read<CommitResponse>(text); }
// Only the form is checked here. Whether the `protocol` in the answer suits this program is for
// the caller to decide.
Result<Info> read_info(std::string_view text) { return json::read<Info>(text); }
Result<Me> read_me(std::string_view text) { return json::read<Me>(text); }
Result<SignInTicket> read_sign_in_ticket(std::string_view text) { return json::read<SignInTicket>(text); }
Result<FolderName> read_folder_name(std::string_view text) { return json::read<FolderName>(text); }
Result<ChangesResponse> read_changes(std::string_view text) { return json::read<ChangesResponse>(text); }
Result<std::vector<Member>> read_members(std::string_view text) { return json::read<std::vector<Member>>(text); }
// The entries keep the order they have in the text; nothing here sorts them or drops repeats.
Result<std::vector<ConflictEntry>> read_conflicts(std::string_view text) {
  return json::read<std::vector<ConflictEntry>>(text);
}

}  // namespace wire
}  // namespace tovik
