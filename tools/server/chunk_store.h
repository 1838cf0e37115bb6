// The chunk store on the file system: one file per chunk, named by the hash's
// 64 hex digits in a folder named by its first two. A chunk is written to a
// temporary name, flushed, renamed into place, and its folder flushed, so a
// chunk file is either whole or absent. The chunks of one upload share
// these steps: written, then flushed, then renamed, in groups; each folder
// that gained one is flushed once at the end.
#pragma once

#include <memory>
#include <string>

#include "server/store.h"

namespace tovik::server {

class FileChunkStore final : public ChunkStore {
 public:
  // Opens (creating when missing) the store in `dir`; removes temporary
  // files that an interrupted upload left.
  static Result<std::unique_ptr<FileChunkStore>> open(const std::string& dir);
  ~FileChunkStore() override;

  Result<bool> has(const Hash& hash) override;
  Result<std::optional<std::uint64_t>> size(const Hash& hash) override;
  Result<bool> read(const Hash& hash, std::string& out, std::size_t at) override;
  Result<std::optional<std::string>> get(const Hash& hash) override;
  Result<void> put(std::span<const wire::Frame> chunks) override;

 private:
  FileChunkStore(int dirfd, int tmpfd);
  int dir_;  // the store's folder
  int tmp_;  // its folder of temporary files
};

}  // namespace tovik::server
