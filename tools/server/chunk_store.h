// The chunk store on the file system: chunks packed into pack files, one
// pack per upload, with an index (which pack, where, how long) in the
// server's SQLite database.
//
// An upload's new chunks are written to a new pack, the pack and its folder
// are flushed, and only then are the pack and its chunks indexed, in one
// transaction: a chunk is in the index only once its bytes are durable, and
// a pack that a crash left unindexed is removed at the next start. Reading a
// chunk is one positioned read in its pack.
//
// A pack is a self-describing run of chunk frames (hash, length, bytes)
// after an 8-byte header, so that its chunks can be told without the index.
// Packs are never rewritten: the chunks no folder holds any more stay where
// they are.
//
// Stores written before packs kept one file per chunk, chunks/ab/abcd…; those
// files are still read, and a chunk found there is not stored again.
#pragma once

#include <memory>
#include <string>

#include "server/store.h"

namespace tovik::server {

class PackChunkStore final : public ChunkStore {
 public:
  // Opens (creating when missing) the store in folder `dir` with its index
  // in the SQLite database at `db`. The first store open on a folder (the
  // serving one) removes the packs and temporary files that an interrupted
  // upload left.
  static Result<std::unique_ptr<PackChunkStore>> open(const std::string& dir,
                                                      const std::string& db);
  ~PackChunkStore() override;

  Result<bool> has(const Hash& hash) override;
  Result<std::optional<std::uint64_t>> size(const Hash& hash) override;
  Result<bool> read(const Hash& hash, std::string& out, std::size_t at) override;
  Result<std::optional<std::string>> get(const Hash& hash) override;
  Result<void> put(std::span<const wire::Frame> chunks) override;

  struct Impl;

 private:
  explicit PackChunkStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovik::server
