/*
 * Builds a file or symbolic link under a temporary name, ready for a caller to rename into place.
 * write_object creates the entry, write_file_bytes fills it by walking the manifest, and
 * apply_metadata_of runs last. Three pieces of RunState work together here: fetch_plan lists the
 * chunks each object still expects to fetch, chunk_uses counts the planned uses of each chunk, and
 * spooled names those already in the spool. prefetch_chunks fills the spool from the plans, and
 * release_chunk empties it again as uses are spent, so every plan entry must be released once, on
 * success or failure.
 */
#include "engine/apply/write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <set>
#include <string>

#include "engine/apply/places.h"
#include "engine/client/client.h"
#include "engine/fs/chunker.h"
#include "engine/fs/metadata.h"
#include "engine/state/space.h"
#include "engine/state/state.h"
#include "engine/state/work_names.h"
#include "platform/fstype.h"
#include "protocol/hex.h"
#include "protocol/name.h"

namespace tovik::apply {
namespace {

constexpr std::size_t kMaxIo = 0x7ffffffe;
constexpr std::uint64_t kPrefetchBytes = 1'073'741'823;
constexpr std::uint64_t kRequestBytes = 64ull << 20;

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Writes every byte at the offset; EINTR repeats, a call that writes
// nothing is an error.
Result<void> pwrite_all(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), kMaxIo);
    const ssize_t w = ::pwrite(fd, bytes.data(), n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error::os(errno);
    }
    if (w == 0) return Error::other("failed to write whole buffer");
    // A short write moves both on: 10 bytes at offset 100 of which 4 are written leave 6 bytes for
    // offset 104.
    bytes = bytes.subspan(static_cast<std::size_t>(w));
    offset += static_cast<std::uint64_t>(w);
  }
  return ok();
}

// The chunk's bytes from an open file at an offset, when they are all there
// and have the chunk's hash.
std::optional<std::string> read_checked(int fd, std::uint64_t offset, const ChunkRef& chunk) {
  // A file too short for the chunk is not read: the length comes from a
  // manifest, and nothing is set aside for it before the file can hold it.
  struct stat st {};
  // The offset is compared first so that the subtraction cannot wrap. In a file of 100 bytes,
  // offset 40 with length 60 passes, length 61 fails, and offset 120 fails before anything is
  // subtracted.
  if (::fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) < offset ||
      static_cast<std::uint64_t>(st.st_size) - offset < chunk.len)
    return std::nullopt;
  std::string bytes(chunk.len, '\0');
  auto read = fsops::read_exact_at(
      fd, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()), offset);
  if (!read.ok() || Hash::of(std::string_view(bytes)) != chunk.hash) return std::nullopt;
  return bytes;
}

// The object's current file, as a source of the chunks it already holds.
struct LocalSource {
  std::optional<Place> place;
  std::map<Hash, std::uint64_t> offsets;  // the first offset of each chunk
};

// For server data that contradicts itself. It is an io error of this one object, unlike the
// StepError::fatal used when the state or a download fails.
StepError does_not_add_up(const Path& place, const std::string& why) {
  return StepError::io("the server's copy of " + name::display_path(place) + " does not add up: " + why);
}

// Releases what the object's plan still holds, whatever the write's outcome.
struct PlanRelease {
  RunState& applier;
  ObjectId object;
  ~PlanRelease() {
    // write_file_bytes takes each planned chunk off the list once it is written, so only unwritten
    // ones are left here. If a plan of five fails at the third, two were released in the loop and
    // three are released now. The list is moved out and its entry erased before the releases
    // start.
    auto it = applier.fetch_plan.find(object);
    if (it == applier.fetch_plan.end()) return;
    std::vector<ChunkRef> left = std::move(it->second);
    applier.fetch_plan.erase(it);
    for (const ChunkRef& c : left) release_chunk(applier, c.hash);
  }
};

Stepped<void> write_file_bytes(RunState& applier, Temp& temp, const ObjectId& object, const Content::File& file,
                               const Path& place) {
  auto manifest = load_manifest(*applier.root().state, applier.client, file.manifest);
  if (!manifest.ok()) {
    // A manifest that cannot be decoded fails this object only; one that cannot be loaded is
    // fatal.
    if (manifest.error().has(ErrorKind::Decode)) return does_not_add_up(place, manifest.error().to_string());
    return StepError::fatal(std::move(manifest).error());
  }
  if (auto why = manifest_mismatch(*manifest, file.size)) return does_not_add_up(place, *why);
  // Past this limit the casts to off_t below would no longer hold the size.
  if (file.size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return StepError::from(Error::os(EFBIG));
  }
  // Only a file with holes asks what its file system makes of them.
  const bool holes = held_bytes(*manifest) < file.size;
  const bool keeps_holes = !holes || platform::keeps_holes(temp.file.fd());
  std::optional<std::uint64_t> free;
  if (!keeps_holes) free = state::free_space(*temp.folder());
  if (auto sized = check_file_size(*manifest, file.size, keeps_holes, free); !sized.ok()) return sized;
  // Gives the file its full length at once. Ranges no chunk covers read as zeros, and a hole at
  // the end needs no write of its own.
  if (::ftruncate(temp.file.fd(), static_cast<off_t>(file.size)) != 0) return StepError::from(Error::os(errno));

  LocalSource local;
  auto cur = applier.current.find(object);
  if (cur != applier.current.end() && cur->second.content.file() != nullptr && !cur->second.links.empty()) {
    auto old = load_manifest(*applier.root().state, applier.client, cur->second.content.file()->manifest);
    // The old manifest only helps to save downloads, so failing to load it leaves the local source
    // empty and the write goes on.
    if (old.ok()) {
      const Link& first = *cur->second.links.begin();
      auto place = open_stage_name(applier, first.parent, first.name);
      if (!place.ok()) return std::move(place).error();
      local.place = std::move(place).value();
      for (const Segment& seg : old->segments) {
        std::uint64_t at = seg.offset;
        for (const ChunkRef& c : seg.chunks) {
          // emplace keeps the first offset of a repeated chunk. A segment at 0 with chunks A (100
          // bytes), B (200) and A again gives A at 0 and B at 100; the second A, at 300, is
          // ignored.
          local.offsets.emplace(c.hash, at);
          at += c.len;
        }
      }
    }
  }
  std::optional<fsops::File> local_file;
  bool local_tried = false;

  for (const Segment& seg : manifest->segments) {
    std::uint64_t offset = seg.offset;
    for (const ChunkRef& chunk : seg.chunks) {
      auto plan = applier.fetch_plan.find(object);
      // The plan is used up from the front, so a chunk counts as planned only when it is next in
      // line. Others can still be found in the spool, in the local file or by a single download.
      const bool planned = plan != applier.fetch_plan.end() && !plan->second.empty() &&
                           plan->second.front().hash == chunk.hash;
      if (planned && !applier.spooled.contains(chunk.hash)) {
        if (auto got = prefetch_chunks(applier, object); !got.ok()) return std::move(got).error();
      }
      auto spool = spool_folder(applier);
      if (!spool.ok()) return std::move(spool).error();
      std::optional<std::string> bytes;
      if (auto f = (*spool)->open_read(hex::encode(chunk.hash.span())); f.ok()) bytes = read_checked(f->fd(), 0, chunk);
      if (!bytes) {
        auto at = local.offsets.find(chunk.hash);
        if (at != local.offsets.end() && local.place) {
          // The old file is opened at most once, when a chunk first needs it; a failed attempt is
          // not repeated for later chunks.
          if (!local_tried) {
            local_tried = true;
            if (auto f = local.place->folder.open_read(local.place->name); f.ok()) local_file = std::move(f).take();
          }
          if (local_file) bytes = read_checked(local_file->fd(), at->second, chunk);
        }
      }
      if (!bytes) {
        // Without a client nothing is left to try once the spool and the local file have failed.
        if (applier.client == nullptr) {
          return StepError::fatal(Error::other("chunk " + chunk.hash.to_string() + " is not available"));
        }
        const std::uint64_t size = chunk.len;
        auto got = applier.client->download(std::span<const Hash>(&chunk.hash, 1), std::span<const std::uint64_t>(&size, 1));
        if (!got.ok()) return StepError::fatal(std::move(got).error());
        if (got->empty()) return StepError::fatal(Error::other("no chunk " + chunk.hash.to_string()));
        auto body = got->body(0);
        // The offsets that follow count on the manifest's length: a body of 90 bytes for a chunk
        // of 100 would leave 10 zero bytes in the file.
        if (body.size() != chunk.len) {
          return does_not_add_up(place, "chunk " + chunk.hash.to_string() + " holds " + std::to_string(body.size()) +
                                            " bytes, and its manifest says " + std::to_string(chunk.len));
        }
        bytes = std::string(reinterpret_cast<const char*>(body.data()), body.size());
      }
      if (auto w = pwrite_all(temp.file.fd(), as_bytes(*bytes), offset); !w.ok()) return StepError::from(w.error());
      // Released only after the write, since the last release deletes the chunk's spool file. If
      // the write fails, PlanRelease does this instead.
      if (planned) {
        plan = applier.fetch_plan.find(object);
        if (plan != applier.fetch_plan.end() && !plan->second.empty() && plan->second.front().hash == chunk.hash) {
          plan->second.erase(plan->second.begin());
          release_chunk(applier, chunk.hash);
        }
      }
      offset += chunk.len;
    }
  }
  chunker::restore_holes(temp.file, *manifest);
  return {};
}

}  // namespace

Stepped<Temp> write_object(RunState& applier, std::shared_ptr<const fsops::Dir> folder, const ObjectId& object,
                           const RevisionBody& body, const Path& place) {
  // Declared first so that its destructor covers every return below, also those for folders and
  // links, which use no chunks.
  PlanRelease release{applier, object};
  Temp temp(folder, root::temp_name(applier.root().temp_prefix));
  if (body.content.is_dir()) {
    (void)temp.take_name();
    return StepError::io("a directory has no temporary");
  }
  if (const Content::Symlink* link = body.content.symlink()) {
    if (auto made = folder->symlink(link->target, temp.name()); !made.ok()) {
      (void)temp.take_name();
      return StepError::from(made.error());
    }
    // No earlier metadata is passed, as the entry has just been made.
    if (auto m = apply_metadata_of(applier, *folder, temp.name(), ObjectKind::Symlink, body.metadata, nullptr, place);
        !m.ok()) {
      return std::move(m).error();
    }
    return temp;
  }
  // Only the owner can open the file while it fills up; its real mode comes with the metadata.
  auto created = folder->create_new(temp.name(), 0600);
  if (!created.ok()) {
    (void)temp.take_name();
    return StepError::from(created.error());
  }
  temp.file = std::move(created).take();
  if (auto w = write_file_bytes(applier, temp, object, *body.content.file(), place); !w.ok())
    return std::move(w).error();
  // Must follow the bytes, since each write would move the mtime set here.
  if (auto m = apply_metadata_of(applier, *folder, temp.name(), ObjectKind::File, body.metadata, nullptr, place);
      !m.ok()) {
    return std::move(m).error();
  }
  // Taken after the metadata, so that temp.stat describes the finished file.
  auto st = fsops::fstat(temp.file);
  if (!st.ok()) return StepError::from(st.error());
  temp.stat = std::move(st).take();
  return temp;
}

Stepped<const fsops::Dir*> spool_folder(RunState& applier) {
  if (!applier.spool) {
    auto opened = applier.root().state_dir->open_dir(kSpoolFolder);
    if (!opened.ok()) return StepError::from(opened.error());
    applier.spool = std::move(opened).take();
  }
  // The pointer leads into applier.spool, so it holds only as long as that member keeps the
  // folder.
  return &*applier.spool;
}

std::uint64_t held_bytes(const Manifest& manifest) {
  std::uint64_t n = 0;
  for (const Segment& seg : manifest.segments)
    for (const ChunkRef& c : seg.chunks) n += c.len;
  return n;
}

std::optional<std::string> manifest_mismatch(const Manifest& manifest, std::uint64_t size) {
  if (manifest.size == size) return std::nullopt;
  return "its manifest " + manifest.hash().to_string() + " describes " + std::to_string(manifest.size) +
         " bytes, not " + std::to_string(size);
}

Stepped<void> check_file_size(const Manifest& manifest, std::uint64_t size, bool keeps_holes,
                              std::optional<std::uint64_t> free) {
  // min keeps the subtraction from wrapping when the chunks hold more than `size`. A size of 100
  // with 60 bytes held gives 40 bytes of holes: 50 free bytes are enough, 30 end in DiskFull, and
  // an unknown amount passes.
  const std::uint64_t holes = size - std::min(size, held_bytes(manifest));
  if (keeps_holes || holes == 0 || !free || holes <= *free) return {};
  std::string text = "its " + std::to_string(holes) + " bytes of holes would be stored as zeros on this file system, and " +
                     std::to_string(*free) + " bytes are free";
  Error e = Error::os(ENOSPC);
  e.context(text);
  return StepError{StepError::Kind::DiskFull, std::move(text), false, std::move(e)};
}

Result<Manifest> load_manifest(state::State& state, const client::Client* client, const Hash& hash) {
  auto stored = TOVIK_TRY(state.manifest(hash));
  if (stored) return Manifest::decode(*stored);
  // Offline, only manifests already in the state can be had. write_file_bytes fails on this error
  // for the new manifest and ignores it for the old one.
  if (client == nullptr) return Error::other("manifest " + hash.to_string() + " is not available offline");
  auto got = TOVIK_TRY(client->download(std::span<const Hash>(&hash, 1)));
  if (got.empty()) return Error::other("no manifest " + hash.to_string());
  auto body = got.body(0);
  std::string bytes(reinterpret_cast<const char*>(body.data()), body.size());
  TOVIK_TRY(state.put_manifests({{hash, bytes}}));
  return Manifest::decode(bytes);
}

Stepped<void> fetch_manifests(RunState& applier, std::span<const Hash> hashes) {
  // Not an error offline: load_manifest reports a manifest that is really missing when it is
  // needed.
  if (applier.client == nullptr) return {};
  auto got = applier.client->download(hashes);
  if (!got.ok()) return StepError::fatal(std::move(got).error());
  std::vector<std::pair<Hash, std::string>> items;
  items.reserve(got->size());
  for (std::size_t i = 0; i < got->size(); ++i) {
    auto body = got->body(i);
    items.emplace_back(got->hash(i), std::string(reinterpret_cast<const char*>(body.data()), body.size()));
  }
  if (auto put = applier.root().state->put_manifests(items); !put.ok()) return StepError::fatal(std::move(put).error());
  return {};
}

Stepped<void> prefetch_chunks(RunState& applier, const ObjectId& object) {
  if (applier.client == nullptr) return {};
  std::vector<ObjectId> candidates{object};
  auto pos = std::find(applier.write_order.begin(), applier.write_order.end(), object);
  // Objects earlier in the order are left out. One that is not in write_order at all fetches only
  // for itself.
  if (pos != applier.write_order.end()) candidates.insert(candidates.end(), pos + 1, applier.write_order.end());
  std::vector<Hash> gathered;
  std::vector<std::uint64_t> sizes;
  std::set<Hash> seen;
  std::uint64_t total = 0;
  for (const ObjectId& o : candidates) {
    auto plan = applier.fetch_plan.find(o);
    if (plan == applier.fetch_plan.end()) continue;
    for (const ChunkRef& c : plan->second) {
      // Tested before a chunk is added, so the last one may carry the total past the bound.
      if (total > kPrefetchBytes) goto gathered_enough;
      // A chunk already in the spool, or planned by several objects, is requested once.
      if (applier.spooled.contains(c.hash) || !seen.insert(c.hash).second) continue;
      gathered.push_back(c.hash);
      sizes.push_back(c.len);
      total += c.len;
    }
  }
gathered_enough:
  auto spool = spool_folder(applier);
  if (!spool.ok()) return std::move(spool).error();
  std::size_t start = 0;
  std::uint64_t request = 0;
  // Sends the chunks from `start` up to but not including `end`. They are marked as spooled only
  // after success, so a failed request leaves none of its chunks counted as present.
  auto send = [&](std::size_t end) -> Stepped<void> {
    if (end == start) return {};
    auto sent = spool_chunks(*applier.client, **spool, std::span<const Hash>(gathered).subspan(start, end - start));
    if (!sent.ok()) return sent;
    for (std::size_t i = start; i < end; ++i) applier.spooled.insert(gathered[i]);
    start = end;
    request = 0;
    return {};
  };
  for (std::size_t i = 0; i < gathered.size(); ++i) {
    // Chunks of 40, 30 and 20 MiB become two requests: 40 + 30 passes the limit of 64, so the 40
    // goes alone, and 30 + 20 go with the final send. A chunk above the limit also gets its own
    // request, as sending an empty range does nothing.
    if (request + sizes[i] > kRequestBytes) {
      if (auto s = send(i); !s.ok()) return s;
    }
    request += sizes[i];
  }
  return send(gathered.size());
}

Stepped<void> spool_chunks(const client::Client& client, const fsops::Dir& spool, std::span<const Hash> hashes) {
  auto got = client.download(hashes);
  if (!got.ok()) return StepError::fatal(std::move(got).error());
  for (std::size_t i = 0; i < got->size(); ++i) {
    const std::string hex = hex::encode(got->hash(i).span());
    // The bytes go under a .part name and are renamed when complete, so the plain hash name does
    // not show a half-written file. A .part left from an earlier run is removed first, to make way
    // for create_new.
    const std::string part = hex + ".part";
    (void)spool.unlink(part);
    auto file = spool.create_new(part, 0600);
    if (!file.ok()) return StepError::from(file.error());
    if (auto w = fsops::write_all(file->fd(), got->body(i)); !w.ok()) {
      *file = fsops::File();
      (void)spool.unlink(part);
      return StepError::from(w.error());
    }
    *file = fsops::File();
    if (auto r = spool.rename_over(part, spool, hex); !r.ok()) return StepError::from(r.error());
  }
  return {};
}

void release_chunk(RunState& applier, const Hash& hash) {
  auto it = applier.chunk_uses.find(hash);
  if (it == applier.chunk_uses.end()) return;
  // A chunk planned by two files has a count of 2: the first release lowers it to 1 and keeps the
  // file, the second drops the entry and deletes it.
  if (it->second > 1) {
    --it->second;
    return;
  }
  applier.chunk_uses.erase(it);
  // Nothing is deleted for a chunk that was not marked as spooled, for example one whose object
  // failed before it was fetched.
  if (applier.spooled.erase(hash) > 0) {
    if (auto spool = spool_folder(applier); spool.ok()) (void)(*spool)->unlink(hex::encode(hash.span()));
  }
}

Stepped<void> apply_metadata_of(RunState& applier, const fsops::Dir& folder, std::string_view name, ObjectKind kind,
                                const Metadata& metadata, const Metadata* previous, const Path& place) {
  auto reasons = engine::metadata::apply_unless_full(folder, name, kind, metadata, previous, applier.policy, applier.names);
  // An error here is passed on as DiskFull and fails the step. Other trouble arrives as reasons in
  // the value, and the step still succeeds.
  if (!reasons.ok()) return StepError{StepError::Kind::DiskFull, reasons.error().message(), false, reasons.error()};
  const std::string path = name::display_path(place);
  if (reasons->empty()) {
    applier.metadata_applied.push_back(path);
  } else {
    // Each reason becomes a skip of its own, so one path can be listed several times; it counts as
    // applied only when there are none.
    for (std::string& r : *reasons) applier.metadata_not_applied.push_back(Skip{path, SkipKind::CannotApply, std::move(r)});
  }
  return {};
}

}  // namespace tovik::apply
