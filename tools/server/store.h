// The server's two stores, behind small interfaces so that a deployment that
// outgrows one machine can put them on a database server and an object store
// without touching the API code:
//  - the journal store: users, token digests, folders, access, the journal
//    of every folder and its conflict marks, and which chunks each folder
//    holds;
//  - the chunk store: chunk bytes (manifests included) named by their hash.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "protocol/error.h"
#include "protocol/ids.h"
#include "protocol/wire.h"
#include "protocol/wire_api.h"

namespace tovik::server {

struct User {
  std::int64_t id = 0;
  std::string name;
};

struct Folder {
  std::int64_t id = 0;
  std::string ns;                   // the path segment of the API
  std::optional<std::string> name;  // the name people read, when offered
};

// One journal entry as stored: the operations stay in their compact JSON
// text (an array), so that a page is answered without decoding them.
struct StoredChange {
  std::uint64_t seq = 0;
  OpId op_id;
  DeviceId device;
  std::string device_name;
  std::int64_t time = 0;
  std::optional<std::string> user;
  std::string ops;  // compact JSON array of the operations
};

class JournalStore {
 public:
  virtual ~JournalStore() = default;

  // Users and tokens. Only a digest of a token is ever handed to the store.
  virtual Result<void> add_user(const std::string& name, const Hash& token_digest) = 0;
  virtual Result<std::optional<User>> user_by_token(const Hash& token_digest) = 0;
  virtual Result<std::optional<User>> user_by_name(const std::string& name) = 0;

  // Folders, by their namespace.
  virtual Result<void> add_folder(const std::string& ns) = 0;
  virtual Result<std::optional<Folder>> folder(const std::string& ns) = 0;
  // Sets the folder's name (only when it has none, with if_none); gives the
  // name the folder holds afterwards.
  virtual Result<std::string> set_name(std::int64_t folder, const std::string& name,
                                       bool if_none) = 0;

  // Access: none removes the user's access.
  virtual Result<std::optional<Access>> access(std::int64_t user, std::int64_t folder) = 0;
  virtual Result<void> set_access(std::int64_t user, std::int64_t folder,
                                  std::optional<Access> access) = 0;
  virtual Result<std::vector<Member>> members(std::int64_t folder) = 0;
  virtual Result<std::vector<FolderAccess>> folders_of(std::int64_t user) = 0;

  // The journal. head is the last sequence number (0 when empty).
  virtual Result<std::uint64_t> head(std::int64_t folder) = 0;
  virtual Result<std::optional<std::uint64_t>> seq_of(std::int64_t folder, const OpId& op_id) = 0;
  // Appends one entry (its seq is head + 1) and its conflict marks, all or
  // nothing, durably.
  virtual Result<void> append(std::int64_t folder, const StoredChange& change,
                              const std::vector<ConflictEntry>& conflicts) = 0;
  // Entries with seq above `after`, at most `limit`, in seq order; without
  // their operations when with_ops is false (ops is then empty).
  Result<std::vector<StoredChange>> changes(std::int64_t folder, std::uint64_t after,
                                            std::uint64_t limit, bool with_ops) {
    std::vector<StoredChange> out;
    TOVIK_TRY(each_change(folder, after, limit, with_ops, UINT64_MAX,
                          [&](StoredChange&& ch) { out.push_back(std::move(ch)); }));
    return out;
  }
  // The same entries handed to `visit` one at a time as they are read, and
  // none more once those handed hold `max_bytes` of operations: the next
  // entry is then not read at all.
  virtual Result<void> each_change(std::int64_t folder, std::uint64_t after, std::uint64_t limit,
                                   bool with_ops, std::uint64_t max_bytes,
                                   const std::function<void(StoredChange&&)>& visit) = 0;
  virtual Result<std::vector<ConflictEntry>> conflicts(std::int64_t folder) = 0;

  // The chunks a folder holds: those uploaded to it and those its committed
  // manifests name. The bytes are stored once for all folders, but a folder
  // reads, lists and commits only its own.
  virtual Result<void> add_chunks(std::int64_t folder, std::span<const Hash> hashes) = 0;
  // One flag for each of `hashes`: whether the folder holds it.
  virtual Result<std::vector<bool>> holds_chunks(std::int64_t folder,
                                                 std::span<const Hash> hashes) = 0;
  // Whether the folder's chunks are recorded: false only for a folder made
  // before folders kept their chunks, whose set is then built once from its
  // journal and marked with chunks_recorded.
  virtual Result<bool> has_chunk_set(std::int64_t folder) = 0;
  virtual Result<void> chunks_recorded(std::int64_t folder) = 0;
};

class ChunkStore {
 public:
  virtual ~ChunkStore() = default;
  virtual Result<bool> has(const Hash& hash) = 0;
  // The chunk's size, or none when it is not stored.
  virtual Result<std::optional<std::uint64_t>> size(const Hash& hash) = 0;
  // Reads the chunk's bytes into `out` from position `at` on (the string
  // is resized to end with them, its room kept); false when it is not
  // stored.
  virtual Result<bool> read(const Hash& hash, std::string& out, std::size_t at) = 0;
  // The chunk's bytes, or none when it is not stored.
  virtual Result<std::optional<std::string>> get(const Hash& hash) = 0;
  // Stores chunks whose bodies were checked against their hashes; when it
  // returns, every one of them is durable.
  virtual Result<void> put(std::span<const wire::Frame> chunks) = 0;
};

}  // namespace tovik::server
