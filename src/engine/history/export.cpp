/*
 * Rebuilds a folder tree from the server's journal and writes one folder of it to an empty local
 * directory. The tree is replayed first, and the checks on the path come before anything is
 * created on disk. An exporter then makes all folders, places files and links in them, and applies
 * folder metadata at the end. Metadata that cannot be applied is collected and returned with the
 * result, while a failed folder, download, write or rename ends the export.
 */
#include "engine/history/export.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_map>

#include "engine/client/client.h"
#include "engine/fs/chunker.h"
#include "engine/fs/fsops.h"
#include "engine/fs/metadata.h"
#include "engine/history/replay.h"
#include "engine/state/config.h"
#include "protocol/hex.h"
#include "protocol/manifest.h"
#include "engine/sync/journal.h"
#include "protocol/wire_api.h"

namespace tovik::export_ {

Result<Replayed> tree_at(const client::Client& client, std::optional<std::uint64_t> at) {
  Replayed out;
  if (!at) {
    sync::JournalMark mark;
    TOVIK_TRY(sync::fetch_changes(client, out.tree, out.seq, mark));
    return out;
  }
  // The replay stops before the first change past the limit, so the result can stand at a lower
  // sequence: with changes 4 and 7 and a limit of 5, change 4 is applied, 7 stops the reading and
  // the sequence is 4.
  const std::uint64_t until = *at;
  TOVIK_TRY(sync::read_pages(client, 0, [&](ChangesResponse& page) -> Result<sync::NextPage> {
    if (until > page.head)
      return Error::invalid("sequence " + std::to_string(until) + " is in the future: the server is at " +
                            std::to_string(page.head));
    for (const Change& change : page.changes) {
      if (change.seq > until) return sync::NextPage::Stop;
      TOVIK_TRY(replay::apply_change(out.tree, change));
      out.seq = change.seq;
    }
    // A page that ends exactly at the limit already holds all that is needed, so no further page
    // is read.
    if (!page.changes.empty() && page.changes.back().seq >= until) return sync::NextPage::Stop;
    return sync::NextPage::More;
  }));
  return out;
}

namespace {

// Each chunk download asks for at most this many bytes of content.
constexpr std::uint64_t kBatchBytes = std::uint64_t{64} << 20;

std::string temp_name() {
  // One generator per thread, because a shared one would need a lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uint8_t bytes[8];
  const std::uint64_t v = rng();
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return std::string(kExportTempPrefix) + hex::encode(std::span<const std::uint8_t>(bytes, 8));
}

// The full flush, or a plain one where the file system has none.
Result<void> flush(int fd) {
  // Only ENOTSUP and EINVAL lead on to fsync; success and other errors are returned as they are.
  if (Result<void> full = fsops::full_flush(fd); full || (full.error().code() != ENOTSUP && full.error().code() != EINVAL))
    return full;
  if (::fsync(fd) != 0) return Error::os(errno);
  return ok();
}

// Repeats after short writes: if 10 bytes at offset 100 write only 4, the next call writes the
// other 6 at 104. A result of 0 is an error, since retrying it could loop forever.
Result<void> write_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::os(errno);
    if (n == 0) return Error::other("failed to write whole buffer");
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return ok();
}

struct Entry {
  ObjectId id;
  Path path;  // relative to the exported folder
};

// Good for one run, which moves the collected skips out. The client, tree and policy are held by
// reference and must outlive it.
class Exporter {
 public:
  Exporter(const client::Client& client, const Tree& tree, fsops::Dir dest, const ApplyPolicy& policy)
      : client_(client), tree_(tree), dest_(std::move(dest)), policy_(policy), names_(engine::metadata::owner_names()) {}

  Result<std::vector<Skip>> run(const ObjectId& top) {
    TOVIK_TRY(make_folders(top));
    for (const Entry& e : entries_) TOVIK_TRY(place(e));
    // Longer paths come first, so a/b gets its metadata before a. A folder's own mode could
    // otherwise bar the way to the folders below it, and placing entries earlier than this keeps
    // them from changing a folder's times afterwards.
    std::stable_sort(folders_.begin(), folders_.end(),
                     [](const Entry& a, const Entry& b) { return a.path.size() > b.path.size(); });
    for (const Entry& f : folders_) {
      const Node* node = tree_.get_live(f.id);
      if (!node || node->rev == RevisionId{}) continue;
      // The exported folder has no parent inside the destination, so it is reached as "." from its
      // own handle.
      if (f.path.empty()) {
        apply_metadata(dest_, ".", ObjectKind::Dir, node->body.metadata, f.path);
        continue;
      }
      const fsops::Dir parent = TOVIK_TRY(dest_.open_path(std::span<const Name>(f.path).first(f.path.size() - 1)));
      apply_metadata(parent, f.path.back().bytes(), ObjectKind::Dir, node->body.metadata, f.path);
    }
    TOVIK_TRY_CTX("flush the destination", flush(dest_.fd()));
    return std::move(skips_);
  }

 private:
  // Walks with an explicit stack. A folder is created when popped, before its children are pushed,
  // so the parent opened for each one already exists. Other entries are only noted here, one per
  // name, so a file with two links is noted twice under one id.
  Result<void> make_folders(const ObjectId& top) {
    std::vector<Entry> stack{{top, {}}};
    while (!stack.empty()) {
      Entry at = std::move(stack.back());
      stack.pop_back();
      if (!at.path.empty()) {
        const fsops::Dir parent = TOVIK_TRY(dest_.open_path(std::span<const Name>(at.path).first(at.path.size() - 1)));
        TOVIK_TRY_CTX("create " + name::display_path(at.path), parent.mkdir(at.path.back().bytes(), 0700));
      }
      const auto& children = tree_.children();
      // The keys are ordered by parent first, so one folder's children form a single run that ends
      // where the parent changes.
      for (auto it = children.lower_bound(at.id); it != children.end() && it->first.parent == at.id; ++it) {
        const Node* child = tree_.get_live(it->second);
        if (!child) continue;
        Path path = at.path;
        path.push_back(it->first.name);
        if (child->body.content.is_dir())
          stack.push_back({it->second, std::move(path)});
        else
          entries_.push_back({it->second, std::move(path)});
      }
      folders_.push_back(std::move(at));
    }
    return ok();
  }

  Result<void> place(const Entry& e) {
    const fsops::Dir folder = TOVIK_TRY(dest_.open_path(std::span<const Name>(e.path).first(e.path.size() - 1)));
    const std::string& name = e.path.back().bytes();
    // The object already stands complete under its first name, so a further name is linked to that
    // and nothing is downloaded again.
    if (const auto first = placed_.find(e.id); first != placed_.end()) {
      const Path& was = first->second;
      const fsops::Dir from = TOVIK_TRY(dest_.open_path(std::span<const Name>(was).first(was.size() - 1)));
      return from.hard_link(was.back().bytes(), folder, name).context("link " + name::display_path(e.path));
    }
    // Never null: only live nodes were noted, and the tree is constant during the export.
    const Node& node = *tree_.get_live(e.id);
    const std::string temp = temp_name();
    if (const Content::Symlink* link = node.body.content.symlink()) {
      TOVIK_TRY_CTX("create " + name::display_path(e.path), folder.symlink(link->target, temp));
      apply_metadata(folder, temp, ObjectKind::Symlink, node.body.metadata, e.path);
    } else {
      fsops::File file = TOVIK_TRY_CTX("create " + name::display_path(e.path), folder.create_new(temp, 0600));
      // Content goes before metadata, because writing afterwards would change the modification
      // time. The flush that follows covers the metadata too, and the rename comes last, so the
      // final name never shows a half-written file.
      TOVIK_TRY_CTX("write " + name::display_path(e.path), write_content(file, node.body.content.file()->manifest));
      apply_metadata(folder, temp, ObjectKind::File, node.body.metadata, e.path);
      TOVIK_TRY_CTX("flush " + name::display_path(e.path), flush(file.fd()));
      TOVIK_TRY_CTX("write " + name::display_path(e.path), file.close());
    }
    TOVIK_TRY_CTX("rename into " + name::display_path(e.path), folder.rename_new(temp, folder, name));
    // Recorded only after the rename, since later hard links open this path as their source.
    placed_.emplace(e.id, e.path);
    return ok();
  }

  Result<void> write_content(const fsops::File& file, const Hash& manifest_hash) {
    const client::Chunks got = TOVIK_TRY(client_.download(std::span<const Hash>(&manifest_hash, 1)));
    if (got.empty()) return Error::other("no manifest " + manifest_hash.to_string());
    const Manifest manifest = TOVIK_TRY(Manifest::decode(got.body(0)));
    // The full size is set before any chunk is written, so ranges that no segment covers read as
    // zeros and a file without chunks still gets its length.
    if (::ftruncate(file.fd(), static_cast<off_t>(manifest.size)) != 0) return Error::os(errno);
    std::vector<Hash> hashes;
    std::vector<std::uint64_t> sizes, offsets;
    for (const Segment& seg : manifest.segments) {
      // Chunks lie back to back within a segment: one at offset 4096 with chunks of 100 and 50
      // bytes gives offsets 4096 and 4196.
      std::uint64_t offset = seg.offset;
      for (const ChunkRef& c : seg.chunks) {
        hashes.push_back(c.hash);
        sizes.push_back(c.len);
        offsets.push_back(offset);
        offset += c.len;
      }
    }
    // Each round takes as many chunks as fit in 64 MiB: sizes of 40, 20 and 10 MiB become a batch
    // of 60 and one of 10. The first chunk is taken unchecked, so one above the limit goes alone
    // and the loop still advances.
    for (std::size_t from = 0; from < hashes.size();) {
      std::size_t to = from + 1;
      std::uint64_t bytes = sizes[from];
      while (to < hashes.size() && bytes + sizes[to] <= kBatchBytes) bytes += sizes[to++];
      const client::Chunks chunks = TOVIK_TRY(client_.download(std::span<const Hash>(hashes).subspan(from, to - from),
                                                                std::span<const std::uint64_t>(sizes).subspan(from, to - from)));
      // Bodies are matched to offsets by position, so a different count must not be written.
      if (chunks.size() != to - from) return Error::other("the server sent " + std::to_string(chunks.size()) + " of " +
                                                          std::to_string(to - from) + " chunks asked");
      for (std::size_t i = 0; i < chunks.size(); ++i) TOVIK_TRY(write_at(file.fd(), chunks.body(i), offsets[from + i]));
      from = to;
    }
    chunker::restore_holes(file, manifest);
    return flush(file.fd());
  }

  // Never fails the export: a failed call becomes one skip, and a successful one adds a skip for
  // each reason it returns. The name may be a temporary one, so skips show the final path instead.
  void apply_metadata(const fsops::Dir& dir, std::string_view name, ObjectKind kind, const Metadata& metadata,
                      const Path& path) {
    Result<std::vector<std::string>> reasons =
        engine::metadata::apply_unless_full(dir, name, kind, metadata, nullptr, policy_, names_);
    const std::string shown = name::display_path(path);
    if (!reasons) {
      skips_.push_back(Skip{shown, SkipKind::CannotApply, reasons.error().to_string()});
      return;
    }
    for (std::string& reason : *reasons) skips_.push_back(Skip{shown, SkipKind::CannotApply, std::move(reason)});
  }

  const client::Client& client_;
  const Tree& tree_;
  const fsops::Dir dest_;
  const ApplyPolicy& policy_;
  const engine::metadata::OwnerNames names_;
  std::vector<Entry> folders_, entries_;
  std::unordered_map<ObjectId, Path> placed_;
  std::vector<Skip> skips_;
};

}  // namespace

Result<Exported> export_(const Config& config, std::optional<std::uint64_t> at, const Path& path,
                         const std::string& destination, const ApplyPolicy& policy) {
  const client::Client client = TOVIK_TRY(client::Client::create(config, client::RetryMode::Short));
  const Replayed replayed = TOVIK_TRY(tree_at(client, at));
  const std::optional<ObjectId> top = replayed.tree.resolve(path);
  const Node* node = top ? replayed.tree.get_live(*top) : nullptr;
  const std::string shown = path.empty() ? std::string(".") : name::display_path(path);
  if (!node) return Error::invalid("nothing at " + shown + " as of sequence " + std::to_string(replayed.seq));
  if (!node->body.content.is_dir()) return Error::invalid(shown + " is not a directory; export its parent");

  std::error_code made;
  std::filesystem::create_directories(destination, made);
  if (made) return Error::os(made.value()).context("create " + destination);
  fsops::Dir dest = TOVIK_TRY_CTX("open " + destination, fsops::Dir::open(destination));
  // Listed through the handle the exporter will write to, and before that handle is moved away.
  const std::vector<std::string> present = TOVIK_TRY_CTX("list " + destination, dest.list());
  if (!present.empty()) return Error::invalid(destination + " is not empty; export writes only into an empty folder");

  Exported out;
  out.seq = replayed.seq;
  out.not_applied = TOVIK_TRY(Exporter(client, replayed.tree, std::move(dest), policy).run(*top));
  return out;
}

}  // namespace tovik::export_
