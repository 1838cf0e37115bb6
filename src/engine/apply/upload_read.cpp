/*
 * Finds an object's file through its first link in `current` and answers whether it still holds
 * what was hashed. read_for_upload proves one chunk by hashing the bytes it reads, while
 * unchanged_since_scan reads no content and compares the stat with the stored fingerprint. Neither
 * changes any state, and each failed look-up becomes an empty or false answer.
 */
#include "engine/apply/upload_read.h"

#include <span>

#include "engine/apply/places.h"

namespace tovik::apply {

std::optional<std::string> read_for_upload(const fsops::Dir& root, const CurNodes& current,
                                           const ObjectId& object, std::uint64_t offset,
                                           const ChunkRef& chunk) {
  auto it = current.find(object);
  if (it == current.end() || it->second.links.empty()) return std::nullopt;
  auto path = path_of_link(current, *it->second.links.begin());
  // An empty path has no last name to split off, and back() on it would be undefined.
  if (!path.ok() || path->empty()) return std::nullopt;
  const Name last = path->back();
  path->pop_back();
  auto folder = root.open_path(std::span<const Name>(*path));
  if (!folder.ok()) return std::nullopt;
  auto file = folder->open_read(last.view());
  if (!file.ok()) return std::nullopt;
  std::string bytes(chunk.len, '\0');
  auto read = fsops::read_exact_at(
      *file, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()), offset);
  if (!read.ok()) return std::nullopt;
  // The hash is taken over the very bytes returned, so a later write to the file cannot alter what
  // was checked.
  if (Hash::of(std::string_view(bytes)) != chunk.hash) return std::nullopt;
  return bytes;
}

bool unchanged_since_scan(const fsops::Dir& root, const CurNodes& current, const ObjectId& object) {
  auto it = current.find(object);
  if (it == current.end() || it->second.links.empty() || !it->second.fingerprint) return false;
  auto path = path_of_link(current, *it->second.links.begin());
  if (!path.ok() || path->empty()) return false;
  // One look-up of the whole path: the inode and its change time say
  // whether it is the same file, whatever way leads there.
  std::string joined;
  for (const Name& n : *path) {
    if (!joined.empty()) joined += '/';
    joined += n.view();
  }
  auto st = root.stat(joined);
  if (!st.ok() || st->kind != fsops::EntryKind::File) return false;
  const Fingerprint& fp = *it->second.fingerprint;
  // ctime also shows a write whose mtime was set back afterwards.
  return st->dev == fp.dev && st->ino == fp.ino && st->size == fp.size && st->mtime == fp.mtime &&
         st->ctime == fp.ctime;
}

}  // namespace tovik::apply
