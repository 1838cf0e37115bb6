// The journal store on one SQLite database (WAL, full synchronous commits),
// used by many request threads through a pool of connections.
#pragma once

#include <memory>
#include <string>

#include "server/store.h"

namespace tovik::server {

namespace db {
// Only a pointer to the pool is held here, so this declaration is enough and users of the header
// need not include the SQLite one.
struct Pool;
}

// Calls do not share a transaction: what head or seq_of returned may be out of date by the time
// append runs, and append then relies on the table keys to reject a clash.
class SqliteJournal final : public JournalStore {
 public:
  // Opens (creating when missing) the database at `path`.
  static Result<std::unique_ptr<SqliteJournal>> open(const std::string& path);
  // Defined in the source file, because destroying the unique_ptr needs the complete Pool type.
  ~SqliteJournal() override;

  Result<void> add_user(const std::string& name, const Hash& token_digest) override;
  Result<std::optional<User>> user_by_token(const Hash& token_digest) override;
  Result<std::optional<User>> user_by_name(const std::string& name) override;
  Result<void> add_folder(const std::string& ns) override;
  Result<std::optional<Folder>> folder(const std::string& ns) override;
  // Fails with NotFound when no folder has this id.
  Result<std::string> set_name(std::int64_t folder, const std::string& name,
                               bool if_none) override;
  Result<std::optional<Access>> access(std::int64_t user, std::int64_t folder) override;
  Result<void> set_access(std::int64_t user, std::int64_t folder,
                          std::optional<Access> access) override;
  Result<std::vector<Member>> members(std::int64_t folder) override;
  Result<std::vector<FolderAccess>> folders_of(std::int64_t user) override;
  Result<std::uint64_t> head(std::int64_t folder) override;
  Result<std::optional<std::uint64_t>> seq_of(std::int64_t folder, const OpId& op_id) override;
  Result<void> append(std::int64_t folder, const StoredChange& change,
                      const std::vector<ConflictEntry>& conflicts) override;
  Result<void> each_change(std::int64_t folder, std::uint64_t after, std::uint64_t limit,
                           bool with_ops, std::uint64_t max_bytes,
                           const std::function<void(StoredChange&&)>& visit) override;
  Result<std::vector<ConflictEntry>> conflicts(std::int64_t folder) override;
  Result<void> add_chunks(std::int64_t folder, std::span<const Hash> hashes) override;
  // An empty span gives an empty result without taking a connection.
  Result<std::vector<bool>> holds_chunks(std::int64_t folder,
                                         std::span<const Hash> hashes) override;
  Result<bool> has_chunk_set(std::int64_t folder) override;
  Result<void> chunks_recorded(std::int64_t folder) override;

 private:
  // Private, so that an instance can only come from open, after the tables exist.
  explicit SqliteJournal(std::unique_ptr<db::Pool> pool);
  // Owned by this object alone, which also makes the store impossible to copy.
  std::unique_ptr<db::Pool> pool_;
};

}  // namespace tovik::server
