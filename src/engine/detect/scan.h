// The scan: how the engine sees a root's disk. One walk lists every folder,
// checks every name, stats every entry without following links, takes
// unchanged files from the rows it knows without reading them, reads changed
// files only while nobody writes them, and explains every entry it leaves
// out. The result is one record per entry, a table of the folders met, the
// skips, the leftovers of earlier work and, on request, an order-independent
// digest of it all (engine/detect/steady.h).
//
// Every entry the walk finishes takes the next slot number (0, 1, ...), in
// the order it finishes them: children of a folder in name order, a folder's
// own record after everything inside it. Slots enter the digest, so the
// walk's order is part of the contract.
//
// A scan asks three seams for help: `KnownRows` (rows known by inode,
// engine/detect/known.h), `Sieve` (is an entry unchanged since the ledger)
// and `Vouch` (what the ledger and the server's journal vouch for without a
// look at the disk).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/detect/known.h"
#include "engine/fs/metadata.h"
#include "protocol/error.h"
#include "protocol/ids.h"
#include "protocol/manifest.h"
#include "protocol/name.h"
#include "protocol/ops.h"
#include "protocol/skip.h"

namespace tovik::fsops {
class Dir;
struct Stat;
}  // namespace tovik::fsops
namespace tovik::chunker {
class ChunkKeep;
}

namespace tovik::scan {

using Witness = std::array<std::uint8_t, 16>;
using Instant = std::chrono::steady_clock::time_point;

// The time and the processors the scan works with. Tests put in their own
// to drive the waits and racy times without waiting.
class Clock {
 public:
  virtual ~Clock() = default;
  // Nanoseconds since the Unix epoch by the wall clock; 0 before it.
  virtual std::int64_t wall_ns() const;
  virtual Instant monotonic() const;
  // Sleeps for that long, resuming after interruptions.
  virtual void sleep_ns(std::int64_t ns) const;
  // Online processors; 0 when the system cannot say.
  virtual unsigned processors() const;

  static const Clock& system();
};

// Where a record of the scan lies: an entry, a quiet record, or none.
struct Slot {
  static constexpr std::uint32_t kEntry = 0;
  static constexpr std::uint32_t kQuiet = 1;
  static constexpr std::uint32_t kNone = 2;

  std::uint32_t tag = kNone;
  std::uint32_t index = 0;

  static Slot entry(std::uint32_t i) { return {kEntry, i}; }
  static Slot quiet(std::uint32_t i) { return {kQuiet, i}; }
  friend bool operator==(const Slot&, const Slot&) = default;
};

struct SlotHash {
  std::size_t operator()(const Slot& s) const noexcept {
    return std::hash<std::uint64_t>()((std::uint64_t{s.tag} << 32) | s.index);
  }
};

// One entry met: a file, a folder or a symbolic link.
struct Scanned {
  Fingerprint fp;
  Metadata metadata;
  Content content;
  // Where the entry was met: the first path, then the further hard links
  // to the same inode in the order met. The root's record has none.
  std::vector<Path> paths;
  // The change time was too recent to trust the times.
  std::uint8_t racy = 0;
  // Metadata capture warned or, for a folder, it could not be listed.
  std::uint8_t incomplete = 0;
  // A folder below which the exclusion test left an entry out.
  std::uint8_t holds_excluded = 0;
  // A folder holding excluded entries and nothing else that counts.
  std::uint8_t only_excluded = 0;

  friend bool operator==(const Scanned&, const Scanned&) = default;
};

// One row of the folder table; row 0 is the root.
struct Folder {
  std::optional<Name> name;
  Slot node;
  std::pair<std::uint32_t, std::uint32_t> quiet_range{0, 0};
  std::pair<std::uint32_t, std::uint32_t> vouched_range{0, 0};
  std::uint32_t parent = 0;
  std::optional<ObjectId> id;

  friend bool operator==(const Folder&, const Folder&) = default;
};

// An entry the sieve found unchanged; its record is not kept.
struct Quiet {
  ObjectId id;
  std::uint32_t slot = 0;
  std::uint32_t folder = 0;

  friend bool operator==(const Quiet&, const Quiet&) = default;
};

// A child as the vouch knows it.
struct Child {
  std::string name;  // bytes; not always a valid Name
  ObjectId id;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint32_t ledger_slot = 0;
  bool is_folder = false;
};

struct ExcludedInode {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::optional<Timestamp> btime;
  bool is_folder = false;

  friend bool operator==(const ExcludedInode&, const ExcludedInode&) = default;
};

// A leftover work file that could not be removed.
struct LeftoverLeft {
  Path folder;
  std::string name;
  friend bool operator==(const LeftoverLeft&, const LeftoverLeft&) = default;
};

// A leftover set-aside file that holds an edit, kept where it is.
struct LeftoverKept {
  Path folder;
  std::string name;
  Fingerprint fp;
  friend bool operator==(const LeftoverKept&, const LeftoverKept&) = default;
};

struct ScanResult {
  Scanned root;
  // The folders listed from disk; only in a scan with a scope.
  std::optional<std::set<Path>> listed;
  // In the order finished; absent places only through `with_nodes`.
  std::vector<std::optional<Scanned>> entries;
  std::vector<Quiet> quiet;
  std::vector<Witness> witnesses;
  std::vector<Folder> folders;
  // Rows 1.. sorted by parent, then name (a row without a name first).
  std::vector<std::uint32_t> order;
  std::vector<Skip> skips;
  std::vector<Path> skipped;
  std::vector<Path> unreadable;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> skipped_inodes;
  std::vector<Path> unreadable_folders;
  // One per distinct hash, sorted by hash.
  std::vector<std::pair<Hash, Manifest>> manifests;
  std::vector<LeftoverLeft> leftovers_left;
  std::vector<LeftoverKept> leftovers_kept;
  // Carried through, copied and digested; the scan itself leaves it empty.
  std::vector<Witness> carried;
  std::vector<Path> excluded;
  std::vector<ExcludedInode> excluded_inodes;
  // The slot of each record of `entries`; kept when the scan had a sieve.
  std::optional<std::vector<std::uint32_t>> slots;
  // Every record by slot; kept when asked for.
  std::optional<std::vector<std::optional<Scanned>>> whole;
  // The display path of the first entry met at an inode already seen.
  std::optional<std::string> seen_twice;
  Instant started{};
  std::uint32_t slot_count = 0;
  std::uint32_t walked_slots = 0;
  std::optional<Hash> digest;
  bool skipped_without_inode = false;
  // A listed folder differed when it was checked again after the walk.
  bool folders_changed = false;
  // The walk stopped at its first change, as asked.
  bool stopped = false;

  // The path of a folder row: names from the root down.
  Path folder_path(std::uint32_t row) const;
  // The row of the folder at that path, if the scan met it.
  std::optional<std::uint32_t> folder_at(const Path& path) const;
  // A result for the steps that work on whole trees: the side lists of this
  // one with the given records in place of its own.
  ScanResult with_nodes(std::vector<std::optional<Scanned>> nodes) const;
  // `with_nodes` over every record, when `whole` was kept.
  std::optional<ScanResult> whole_scan() const;
};

// The names of a path joined with "/", each shown as name::display_bytes
// shows it; no names give the empty text.
std::string display_path(const Path& path);
// With a path, its display path; without, the name alone.
std::string display_child_path(const std::optional<Path>& path, std::string_view name);

// Whether entries are unchanged since the ledger. Callable from several
// threads at once.
class Sieve {
 public:
  virtual ~Sieve() = default;
  // The identity of a folder whose walk closes, or one taken unlisted.
  virtual std::optional<ObjectId> folder(const Scanned& folder) = 0;
  // An identity makes the entry quiet.
  virtual std::optional<ObjectId> quiet(const std::optional<ObjectId>& parent, const Scanned& entry) = 0;
  virtual bool quiet_vouched(const std::optional<ObjectId>& parent, const Child& child) = 0;
  virtual std::optional<Witness> witness(const Scanned& entry) = 0;
  virtual bool wants_witness() = 0;
};

// What the ledger and the server's journal vouch for without a look at
// the disk.
class Vouch {
 public:
  virtual ~Vouch() = default;
  virtual std::optional<ObjectId> object_at(const ObjectId& parent, const Name& name,
                                            const fsops::Stat& stat) = 0;
  // Whether a folder not listed is unchanged; may set the record's
  // holds_excluded and only_excluded.
  virtual bool quiet(const ObjectId& folder, Scanned& record) = 0;
  virtual bool takes_all_but(const ObjectId& folder, const std::set<Name>& taken) = 0;
  virtual bool has_child(const ObjectId& parent, const Name& name) = 0;
  virtual std::vector<Child> children(const ObjectId& folder) = 0;
  virtual std::optional<Scanned> node(const ObjectId& id, const Path& path) = 0;
  // Further folders a scoped scan must list.
  virtual std::vector<Path> agreed_elsewhere(const ScanResult& result) = 0;
};

// The folders a scoped scan lists (deep: with everything below them).
struct Scope {
  std::map<Path, bool> folders;
  Vouch* vouch = nullptr;
};

// A content the caller expects, under any of these names.
struct Expected {
  Content content;
  std::vector<std::string> names;
};

struct Options {
  std::optional<Instant> started;
  // ".tovik-tmp-" + the root's id + "-".
  std::string temp_prefix;
  // Owner names for metadata capture; none captures numbers only.
  const engine::metadata::OwnerNames* policy = nullptr;
  const KnownRows* known = nullptr;
  std::vector<Expected> expected;
  // True leaves the entry out.
  std::function<bool(const Path&, const fsops::Stat&)> excluded;
  std::optional<Scope> scope;
  Sieve* sieve = nullptr;
  // Keep set-aside leftovers that hold an edit and remove the others.
  bool handle_leftovers = false;
  // Stop at the first file that must be read and at the first leftover.
  bool stop_at_change = false;
  bool collect_whole = false;
  bool digest = false;
  // Digest records and keep only the hard-linked ones.
  bool digest_only = false;
  // The system's clock unless a test gives its own.
  const Clock* clock = nullptr;
  // Threads that read and hash files a few entries ahead of the walk; with
  // none the walk reads each file itself when it reaches it. Either way the
  // result is recorded in walk order. A walk that stops at its first change
  // reads nothing ahead. The readers read the clock too.
  unsigned readers = 0;
  // Where the chunks of the files read are offered, to be sent from memory
  // rather than read again; none keeps nothing.
  chunker::ChunkKeep* keep = nullptr;
};

// The readers for that many processors: one fewer than them (the walk
// itself keeps one busy), at most 4, none on one processor.
unsigned readers_for(unsigned processors);

// One scan of the root. Fails only when the root itself cannot be stat'ed.
Result<ScanResult> scan(const fsops::Dir& root, const Options& options);
// A scoped scan, widened at most twice with the folders the vouch names.
Result<ScanResult> scan_scoped(const fsops::Dir& root, const Options& options);

// Whether the stat's change time is less than 100 ms plus `slack_ns` old.
bool is_racy(const fsops::Stat& stat, std::uint32_t slack_ns, const Clock& clock = Clock::system());
// Returns once the stat's change time is at least 250 ms old.
void sleep_past_racy(const fsops::Stat& stat, const Clock& clock = Clock::system());
// The fingerprint of a leftover set-aside file when it holds an edit worth
// keeping; none when it holds none (the caller may remove it).
std::optional<Fingerprint> aside_holds_edit(const fsops::Dir& dir, std::string_view name,
                                            const Options& options);

// Fingerprint of a stat.
Fingerprint fingerprint_of(const fsops::Stat& st);

}  // namespace tovik::scan
