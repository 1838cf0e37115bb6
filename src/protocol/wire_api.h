// The bodies of the server API: what the client sends (commits, chunk lists,
// access levels, a folder's name) and every JSON answer it reads back.
// Answers are read strictly by their declared fields: unknown members are
// skipped, each record may also come as an array of its fields in declared
// order, and a failure is a Decode error "{message} at line L column C".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/error.h"
#include "protocol/ids.h"
#include "protocol/ops.h"
#include "protocol/wire.h"

namespace tovik {
namespace json {
class Reader;
class Writer;
}  // namespace json

// One commit of operations. Its compact text is both the commit call's body
// and the outbox row, so that a commit sent again is byte for byte the same.
struct CommitRequest {
  OpId op_id;
  DeviceId device;
  std::string device_name;
  std::vector<Op> ops;
  friend bool operator==(const CommitRequest&, const CommitRequest&) = default;
};

// Chunk hashes in the caller's order: the body of the chunk calls and the
// answer to the missing-chunks question.
struct HashList {
  std::vector<Hash> hashes;
  friend bool operator==(const HashList&, const HashList&) = default;
};

// The variants of RejectReason and CommitResponse stand outside them, so
// that their defaults are usable inside the variant.
// The operation at op_index (a position in the commit's ops) was refused.
struct RejectedOp {
  std::uint64_t op_index = 0;
  OpReject reason{};
  friend bool operator==(const RejectedOp&, const RejectedOp&) = default;
};
// The commit needs a chunk the server does not hold.
struct MissingChunk {
  Hash hash;
  friend bool operator==(const MissingChunk&, const MissingChunk&) = default;
};
// A manifest of the commit failed the server's check; message is the
// server's own words.
struct BadManifest {
  Hash hash;
  std::string message;
  friend bool operator==(const BadManifest&, const BadManifest&) = default;
};

// Why the server refused a commit as a whole. Tagged by "kind".
struct RejectReason {
  using Op = RejectedOp;
  using MissingChunk = tovik::MissingChunk;
  using BadManifest = tovik::BadManifest;
  std::variant<Op, MissingChunk, BadManifest> value;
  friend bool operator==(const RejectReason&, const RejectReason&) = default;
};

// The commit was taken; seq is the journal sequence number it received.
struct Committed {
  std::uint64_t seq = 0;
  friend bool operator==(const Committed&, const Committed&) = default;
};
// The commit was refused as a whole.
struct Rejected {
  RejectReason reject;
  friend bool operator==(const Rejected&, const Rejected&) = default;
};

// The outcome of a commit. Tagged by "result".
struct CommitResponse {
  using Committed = tovik::Committed;
  using Rejected = tovik::Rejected;
  std::variant<Committed, Rejected> value;
  friend bool operator==(const CommitResponse&, const CommitResponse&) = default;
};

// The folder's server information.
struct Info {
  std::uint32_t protocol = 0;
  std::string server_version;
  std::uint64_t head = 0;
  std::uint64_t max_batch_bytes = 0;
  std::optional<Access> access;
  bool note_groups = false;
  std::optional<std::string> folder;
  friend bool operator==(const Info&, const Info&) = default;
};

// One folder and this user's access to it.
struct FolderAccess {
  std::string folder;
  Access access = Access::Read;
  std::optional<std::string> name;
  friend bool operator==(const FolderAccess&, const FolderAccess&) = default;
};

// Who the access token belongs to.
struct Me {
  std::string user;
  std::vector<FolderAccess> folders;
  friend bool operator==(const Me&, const Me&) = default;
};

// A one-time ticket for the web page.
struct SignInTicket {
  std::string ticket;
  std::uint64_t expires_in = 0;
  friend bool operator==(const SignInTicket&, const SignInTicket&) = default;
};

// The folder's name: the answer of the naming call and its body.
struct FolderName {
  std::string name;
  bool if_none = false;
  friend bool operator==(const FolderName&, const FolderName&) = default;
};

// One user's access to the folder.
struct Member {
  std::string user;
  Access access = Access::Read;
  friend bool operator==(const Member&, const Member&) = default;
};

// One entry of the folder's journal, that is one commit.
struct Change {
  std::uint64_t seq = 0;
  OpId op_id;
  DeviceId device;
  std::string device_name;
  std::int64_t time = 0;
  std::vector<Op> ops;
  std::optional<std::string> user;
  friend bool operator==(const Change&, const Change&) = default;
};

// One page of the journal and the head when the server answered.
struct ChangesResponse {
  std::vector<Change> changes;
  std::uint64_t head = 0;
  friend bool operator==(const ChangesResponse&, const ChangesResponse&) = default;
};

// One open conflict: copy is the conflict copy of object.
struct ConflictEntry {
  std::uint64_t seq = 0;
  ObjectId copy;
  ObjectId object;
  RevisionId competing_revision;
  std::string device_name;
  std::int64_t time = 0;
  friend bool operator==(const ConflictEntry&, const ConflictEntry&) = default;
};

// The JSON forms, found by argument-dependent lookup. An Access is a string
// ("read", "write", "manage") or an object whose single key is one of them
// with a null value.
Result<void> json_read(json::Reader& r, Access& v);
void json_write(json::Writer& w, Access v);
Result<void> json_read(json::Reader& r, CommitRequest& v);
void json_write(json::Writer& w, const CommitRequest& v);
Result<void> json_read(json::Reader& r, HashList& v);
void json_write(json::Writer& w, const HashList& v);
Result<void> json_read(json::Reader& r, RejectReason& v);
void json_write(json::Writer& w, const RejectReason& v);
Result<void> json_read(json::Reader& r, CommitResponse& v);
void json_write(json::Writer& w, const CommitResponse& v);
Result<void> json_read(json::Reader& r, Info& v);
void json_write(json::Writer& w, const Info& v);
Result<void> json_read(json::Reader& r, FolderAccess& v);
void json_write(json::Writer& w, const FolderAccess& v);
Result<void> json_read(json::Reader& r, Me& v);
void json_write(json::Writer& w, const Me& v);
Result<void> json_read(json::Reader& r, SignInTicket& v);
void json_write(json::Writer& w, const SignInTicket& v);
Result<void> json_read(json::Reader& r, FolderName& v);
void json_write(json::Writer& w, const FolderName& v);
Result<void> json_read(json::Reader& r, Member& v);
void json_write(json::Writer& w, const Member& v);
Result<void> json_read(json::Reader& r, Change& v);
void json_write(json::Writer& w, const Change& v);
Result<void> json_read(json::Reader& r, ChangesResponse& v);
void json_write(json::Writer& w, const ChangesResponse& v);
Result<void> json_read(json::Reader& r, ConflictEntry& v);
void json_write(json::Writer& w, const ConflictEntry& v);

namespace wire {

// Compact texts; never fail. The commit's text is deterministic: writing
// what was read from the outbox gives the stored bytes again.
std::string to_json(const CommitRequest& v);
// The same text written into `out`, whose room is used again.
void write_json(std::string& out, const CommitRequest& v);
std::string to_json(const HashList& v);
std::string to_json(const FolderName& v);
// {"access":"<level>"}: the body that sets a member's access.
std::string access_body(Access access);

// Compact texts of the answers, for servers made for tests.
std::string to_json(const CommitResponse& v);
std::string to_json(const Info& v);
std::string to_json(const Me& v);
std::string to_json(const SignInTicket& v);
std::string to_json(const ChangesResponse& v);
std::string to_json(const std::vector<Member>& v);
std::string to_json(const std::vector<ConflictEntry>& v);

// Readers of whole bodies.
Result<CommitRequest> read_commit_request(std::string_view text);
Result<HashList> read_hash_list(std::string_view text);
Result<CommitResponse> read_commit_response(std::string_view text);
Result<Info> read_info(std::string_view text);
Result<Me> read_me(std::string_view text);
Result<SignInTicket> read_sign_in_ticket(std::string_view text);
Result<FolderName> read_folder_name(std::string_view text);
Result<ChangesResponse> read_changes(std::string_view text);
// The access list and the open conflicts are bare JSON arrays.
Result<std::vector<Member>> read_members(std::string_view text);
Result<std::vector<ConflictEntry>> read_conflicts(std::string_view text);

}  // namespace wire
}  // namespace tovik
