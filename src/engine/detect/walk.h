// The walk behind a scan, shared by its two halves: the whole-tree walk
// (scan.cpp) and the scoped walk with the folders a vouch takes whole
// (scan_scoped.cpp). Nothing else includes it.
#pragma once

#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/detect/read_ahead.h"
#include "engine/detect/scan.h"
#include "engine/detect/steady.h"
#include "engine/fs/fsops.h"
#include "engine/fs/metadata.h"
#include "engine/fs/progress.h"
#include "protocol/keyed_hash.h"

namespace tovik::scan::detail {

// The path of a folder row, from the root down.
Path path_of_row(const std::vector<Folder>& folders, std::uint32_t row);


using InodeKey = std::pair<std::uint64_t, std::uint64_t>;

inline bool is_permission(int code) { return code == EPERM || code == EACCES || code == EROFS; }

inline SkipKind kind_for_error(const Error& e) {
  return is_permission(e.code()) ? SkipKind::PermissionDenied : SkipKind::ReadError;
}

inline const engine::metadata::OwnerNames& no_names() {
  static const engine::metadata::OwnerNames names;
  return names;
}

// A node of the scope tree.
struct ScopeNode {
  std::map<Name, ScopeNode> children;
  bool scan = false;
  bool deep = false;
};

// What a folder carries down the walk of a scoped scan.
struct Cursor {
  const std::map<Name, ScopeNode>* children = nullptr;
  std::optional<ObjectId> id;
  bool deep = false;
};

// How many entries of a folder the walk meets ahead of the one it records.
inline constexpr std::size_t kReadAhead = 64;

struct Pending {
  Scanned record;
  std::uint32_t slot = 0;
  std::optional<std::uint32_t> row;  // when it is a folder's own record
};

struct Open {
  std::uint32_t row = 0;
  std::vector<Pending> pending;
};

struct Closed {
  Open batch;
  std::optional<ObjectId> id;
};

// What the workers decide of one pending entry.
struct Verdict {
  std::optional<Hash> digest;
  std::optional<ObjectId> quiet;
  std::optional<Witness> witness;
};

// An entry of a folder met ahead of the walk: a file, its status and
// whether the exclusion test leaves it out, and its read on the readers.
struct Ahead {
  std::optional<fsops::Stat> file;
  bool excluded = false;
  // Handed to the readers.
  bool read = false;
  ReadJob job;
};

struct Stamp {
  std::uint32_t row = 0;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  Timestamp mtime;
  Timestamp ctime;
};

struct VouchedFolder {
  ObjectId vouch_id;
  std::set<Name> taken;
  std::uint32_t row = 0;
  std::optional<ObjectId> id;
};

class Walk {
 public:
  Walk(const fsops::Dir& root, const Options& options)
      : root_(root),
        opt_(options),
        clock_(options.clock ? *options.clock : Clock::system()),
        names_(options.policy ? *options.policy : no_names()),
        known_(options.known) {}

  Result<ScanResult> run();

  bool restart_unscoped() const { return restart_unscoped_; }

 private:
  // Skips
  void recorded_skip(SkipKind kind, std::optional<std::string> detail);
  void bare_skip(std::string path, SkipKind kind, std::optional<std::string> detail);
  void recorded_error(const Error& e);

  Metadata capture(const fsops::Dir& dir, std::string_view name, const fsops::Stat& st, bool& warned);
  // A skip for what capturing the entry's metadata noted, if anything.
  void capture_notes(const std::vector<std::string>& notes);

  bool list(const fsops::Dir& dir, std::uint64_t dev, const Cursor& cursor, std::uint32_t row);
  void leftover(const fsops::Dir& dir, const std::string& name, bool& removed);
  // Stats the file `name` ahead of the walk and hands its read to the
  // readers when the walk will read it; false when it is no file.
  bool look_ahead(const fsops::Dir& dir, const Name& name, std::uint64_t dev, Ahead& ahead);
  void dispatch(const fsops::Dir& dir, const Name& name, std::uint64_t dev, const Cursor& cursor,
                std::uint32_t row, Ahead* ahead = nullptr);
  void folder_rule(const fsops::Dir& dir, const Name& name, const fsops::Stat& s0, const Cursor& cursor,
                   std::uint32_t row);
  void descend(const fsops::Dir& dir, const Name& name, const fsops::Stat& s0, const Cursor& child,
               std::uint32_t parent_row);
  void file_rule(const fsops::Dir& dir, const Name& name, const fsops::Stat& s0, ReadJob* job);
  void link_rule(const fsops::Dir& dir, const Name& name, const fsops::Stat& s0);
  // The scoped walk (scan_scoped.cpp): the cursor of the root, a folder
  // the scope leaves unwalked or passes through, and the folders a vouch
  // takes whole.
  Cursor scoped_cursor();
  void scoped_folder(const fsops::Dir& dir, const Name& name, const fsops::Stat& s0, const Cursor& cursor,
                     std::uint32_t row);
  std::optional<Scanned> quiet_folder(const fsops::Dir& dir, const Name& name, const fsops::Stat& s0,
                                      const std::optional<ObjectId>& id, const std::set<Name>& taken);
  void register_vouched(Scanned record, std::uint32_t row, std::set<Name> taken, const ObjectId& vouch_id,
                        std::optional<ObjectId> identity);
  void expand_vouched();

  ReadContext read_context() const { return ReadContext{&clock_, &names_, known_, precision_, opt_.stop_at_change, opt_.keep}; }
  // The path the progress shows while the current entry is read.
  std::string shown_path() const { return progress::current() ? display_path(path_) : std::string(); }

  std::uint32_t add_row(const Name& name, std::uint32_t parent);
  void finish(Scanned record, std::optional<std::uint32_t> row, bool linked);

  void open_batch(std::uint32_t row) { stack_.push_back(Open{row, {}}); }
  void close_batch(std::optional<ObjectId> id);
  void flush();
  void settle(Open batch, const std::optional<ObjectId>& id, std::span<const Verdict> verdicts);

  std::uint64_t excluded_marks() const { return excluded_.size() + vouched_excluded_; }
  void check_stamps();

  const fsops::Dir& root_;
  const Options& opt_;
  const Clock& clock_;
  const engine::metadata::OwnerNames& names_;
  const KnownRows* known_;
  std::uint32_t precision_ = 1;

  Path path_;
  std::optional<InodeKey> current_;

  std::vector<std::optional<Scanned>> entries_;
  std::vector<std::uint32_t> entry_slots_;
  std::vector<Quiet> quiet_;
  std::vector<Witness> witnesses_;
  std::vector<Folder> folders_;
  std::vector<Skip> skips_;
  std::vector<Path> skipped_;
  std::vector<Path> unreadable_;
  std::vector<InodeKey> skipped_inodes_;
  std::vector<Path> unreadable_folders_;
  std::vector<LeftoverLeft> leftovers_left_;
  std::vector<LeftoverKept> leftovers_kept_;
  std::vector<Path> excluded_;
  std::vector<ExcludedInode> excluded_inodes_;
  std::optional<std::set<Path>> listed_;
  std::optional<std::string> seen_twice_;
  // Filled as the walk goes when its records do not land in `entries_` at
  // their slots; otherwise copied from `entries_` once the walk is done.
  std::optional<std::vector<std::optional<Scanned>>> whole_;
  bool whole_at_end_ = false;
  std::map<Hash, Manifest> manifests_;

  std::vector<Open> stack_;
  std::vector<Closed> closed_;
  std::size_t pending_count_ = 0;

  std::uint32_t next_slot_ = 0;
  std::optional<steady::Stream> stream_;
  std::unordered_map<InodeKey, std::size_t, keyed_hash::Seeded> hard_links_;
  std::vector<std::size_t> hard_linked_;
  std::unordered_set<InodeKey, keyed_hash::Seeded> seen_;
  std::vector<Stamp> stamps_;

  std::uint64_t counted_ = 0;
  std::uint64_t vouched_excluded_ = 0;
  bool stopped_ = false;
  bool restart_unscoped_ = false;
  bool skipped_without_inode_ = false;
  bool folders_changed_ = false;

  std::optional<Readers> readers_;

  std::optional<ScopeNode> scope_tree_;
  std::vector<VouchedFolder> vouched_;
};

}  // namespace tovik::scan::detail
