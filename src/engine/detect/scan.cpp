/*
 * Walks a directory tree and records its files, links and folders, with skips for what could not
 * be taken. Walk::run lists the root, list passes each name to dispatch, and the rule for the
 * entry's kind ends in finish, which gives the record its slot. With a sieve, records wait in the
 * batch of their open folder; flush judges closed batches in parallel and settles them in order.
 * Hard-linked records stay out of the batches, since later paths may still be added to them. After
 * the walk the folders are checked for changes and the gathered state moves into the result.
 */
#include "engine/detect/scan.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <ctime>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "engine/detect/par_map.h"
#include "engine/detect/steady.h"
#include "engine/detect/walk.h"
#include "engine/fs/chunker.h"
#include "engine/fs/fsops.h"
#include "engine/fs/progress.h"
#include "protocol/clock.h"
#include "protocol/keyed_hash.h"

namespace tovik::scan {

// ---------------------------------------------------------------------------
// Time

std::int64_t Clock::wall_ns() const {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // A clock set before 1970 reads as 0, so callers get no negative time.
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

Instant Clock::monotonic() const { return std::chrono::steady_clock::now(); }

void Clock::sleep_ns(std::int64_t ns) const {
  // A negative count would make an invalid timespec, and nanosleep's refusal of it would end in
  // the abort below.
  if (ns <= 0) return;
  timespec want{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  timespec rest{};
  while (::nanosleep(&want, &rest) != 0) {
    if (errno != EINTR) std::abort();  // only a bad argument fails, which cannot be
    // A signal cut the sleep short: going on with the rest keeps the whole span waited.
    want = rest;
  }
}

unsigned Clock::processors() const { return online_processors(); }

const Clock& Clock::system() {
  static const Clock clock;
  return clock;
}

namespace {

// The age a change time must reach before the file is read.
constexpr std::int64_t kSettleNs = 250'000'000;
// The age below which a change time counts as racy, before the slack is_racy adds.
constexpr std::int64_t kRacyNs = 100'000'000;
// How long a file emptied over content stays held back: two seconds (the
// tests set another span).
std::int64_t emptied_ns() {
  // The cap is one day in milliseconds, so the product with 1'000'000 stays at 8.64e13 at most,
  // well inside 64 bits. The span is read once and then kept for the life of the process.
  static const std::int64_t ns =
      std::min<std::int64_t>(tovik::clock::test_span("TOVIK_TEST_EMPTIED_MS", 2000), 86'400'000) * 1'000'000;
  return ns;
}
constexpr std::size_t kFlushAt = 16384;
// The most records a walk makes room for ahead of meeting them.
constexpr std::uint64_t kReserveAtMost = std::uint64_t{1} << 22;

// Nanoseconds from the change time to now (negative when it lies ahead).
__int128 age_ns(const Timestamp& ctime, const Clock& clock) {
  const __int128 now = clock.wall_ns();
  // A change time far from now could overflow 64 bits once scaled to nanoseconds, so the
  // difference is taken in 128.
  return now - (static_cast<__int128>(ctime.sec) * 1'000'000'000 + ctime.nsec);
}

// Sleeps until the change time lies kSettleNs back: an age of 100 ms sleeps 150 ms more. A change
// time ahead of the clock sleeps a flat 250 ms instead of until that time comes, so a file dated
// next year does not hold up the walk.
void sleep_until_settled(const Timestamp& ctime, const Clock& clock) {
  const __int128 age = age_ns(ctime, clock);
  if (age >= kSettleNs) return;
  const __int128 wait = age < 0 ? kSettleNs : kSettleNs - age;
  clock.sleep_ns(static_cast<std::int64_t>(wait));
}

}  // namespace

// Tells whether the change time is so recent that a further write could leave the same timestamp.
// Callers here pass the file system's timestamp precision as slack: with a precision of one second
// the limit is 1.1 seconds. A change time ahead of the clock has a negative age and is racy too.
bool is_racy(const fsops::Stat& stat, std::uint32_t slack_ns, const Clock& clock) {
  return age_ns(stat.ctime, clock) < static_cast<__int128>(kRacyNs) + slack_ns;
}

void sleep_past_racy(const fsops::Stat& stat, const Clock& clock) { sleep_until_settled(stat.ctime, clock); }

Fingerprint fingerprint_of(const fsops::Stat& st) {
  return Fingerprint{st.dev, st.ino, st.size, st.mtime, st.ctime, st.btime};
}

// Each try fixes a change time c1, waits for it to age, opens the file and compares the status
// before and after the read with it. A mismatch leads to the next try, while a file that is gone
// or cannot be opened ends the read at once with a skip.
detail::ReadOutcome detail::read_file(const ReadContext& cx, const fsops::Dir& dir, std::string_view n,
                                      const fsops::Stat& s0, const std::string& shown) {
  const Clock& clock = *cx.clock;
  ReadOutcome out;
  auto skip = [&](SkipKind kind, std::optional<std::string> detail) {
    out.skip = kind;
    out.detail = std::move(detail);
    return std::move(out);
  };
  auto error = [&](const Error& e) { return skip(kind_for_error(e), e.to_string()); };

  Timestamp c1 = s0.ctime;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // When this status fails the earlier c1 stands, and the open below finds out whether the name
    // is gone.
    if (auto st = dir.stat(n)) c1 = st->ctime;
    sleep_until_settled(c1, clock);
    auto file = dir.open_read(n);
    if (!file) {
      if (file.error().code() == ENOENT) return skip(SkipKind::VanishedDuringScan, std::nullopt);
      return error(file.error());
    }
    auto s1 = dir.stat(n);
    // The wait was for c1. Another change time means that the file now in place has not settled,
    // so the next try waits anew.
    if (!s1 || s1->kind != fsops::EntryKind::File || s1->ctime != c1) continue;
    if (s1->size == 0 && cx.known) {
      // Held back only when the row at this inode is this same file: a
      // new empty file on an inode that a file removed a moment ago left
      // free is a file of its own (its birth time tells it apart, as it
      // does when moves are found), and the removal goes ahead.
      auto row = cx.known->known(s1->dev, s1->ino);
      const auto* was = row ? row->content.file() : nullptr;
      if (was && was->size != 0 && row->fp && row->fp->btime == s1->btime && age_ns(c1, clock) < emptied_ns())
        return skip(SkipKind::KeepsChanging, "emptied a moment ago, as a program saving it does first");
    }
    // A file that comes this far was not vouched for by a known row. That is enough for a walk
    // that stops at the first change, so the content stays unread.
    if (cx.stop_at_change) {
      out.stop = true;
      return out;
    }
    progress::reading(shown, s1->size);
    auto manifest = chunker::file_manifest(*file, s1->size, cx.keep);
    progress::read_done();
    if (manifest) {
      // The handle answers for the inode and size of what was read, the name for its times. The
      // inode differs when the name came to point at another file between the open and the status
      // taken after it.
      auto f = fsops::fstat(*file);
      fsops::Stat s2;
      if (auto again = dir.stat(n)) s2 = *again;
      const bool same = f && f->ino == s1->ino && f->size == s1->size && s2.mtime == s1->mtime && s2.ctime == c1;
      if (!same) continue;
      Metadata md = engine::metadata::capture(dir, n, *s1, *cx.names, cx.precision, out.notes);
      // The settle wait leaves an age of 250 ms or more unless the change time lies ahead of the
      // clock or the clock is set back. Apart from those cases the racy flag is set only where the
      // precision is above 150 ms, since the limit is 100 ms plus that precision.
      out.record = Scanned{fingerprint_of(*s1),
                           std::move(md),
                           Content::file(s1->size, manifest->hash()),
                           {},
                           static_cast<std::uint8_t>(is_racy(*s1, cx.precision, clock)),
                           static_cast<std::uint8_t>(!out.notes.empty()),
                           0,
                           0};
      out.manifest = std::move(manifest).take();
      return out;
    }
    // A failed read is tried again like a changed file, and only the error of the third try is
    // reported.
    if (attempt == 2) return error(manifest.error());
  }
  return skip(SkipKind::KeepsChanging, std::nullopt);
}

// Leaves one processor to the walk itself: 1 gives no readers, 2 gives one, 4 gives three, and 5
// or more give four.
unsigned readers_for(unsigned processors) {
  if (processors <= 1) return 0;
  return std::min(processors - 1, 4u);
}

// ---------------------------------------------------------------------------
// Paths and the folder table

std::string display_path(const Path& path) { return name::display_path(path); }

std::string display_child_path(const std::optional<Path>& path, std::string_view name) {
  if (path) return display_path(*path);
  return name::display_bytes(name);
}

// Climbs the parent links to the root at row 0, gathering names, then reverses them. With row 1
// named "a" under 0 and row 2 named "b" under 1, row 2 gathers b, a and gives a/b. Row 0 gives the
// empty path.
Path detail::path_of_row(const std::vector<Folder>& folders, std::uint32_t row) {
  if (row >= folders.size()) std::abort();  // an index the scan never gave
  Path out;
  std::size_t guard = 0;
  while (row != 0) {
    const Folder& f = folders[row];
    if (f.name) out.push_back(*f.name);
    row = f.parent;
    if (++guard > folders.size()) std::abort();  // a loop: the table is damaged
  }
  std::reverse(out.begin(), out.end());
  return out;
}

namespace {

// The order of folder rows: parent, then name (a row without one first).
bool row_less(const std::vector<Folder>& folders, std::uint32_t a, std::uint32_t b) {
  // ScanResult::folder_at searches the rows by this same order, so the two comparisons must change
  // together.
  const Folder& x = folders[a];
  const Folder& y = folders[b];
  if (x.parent != y.parent) return x.parent < y.parent;
  return x.name < y.name;
}

}  // namespace

Path ScanResult::folder_path(std::uint32_t row) const { return detail::path_of_row(folders, row); }

// Goes down from the root one name at a time. Each step is a binary search in `order` for the pair
// of the current row and the next name; the 0u is only a filler, as the comparison takes both from
// outside. The empty path gives row 0, and a name without a folder row gives nothing.
std::optional<std::uint32_t> ScanResult::folder_at(const Path& path) const {
  if (folders.empty()) return std::nullopt;
  std::uint32_t row = 0;
  for (const Name& n : path) {
    auto it = std::lower_bound(order.begin(), order.end(), 0u, [&](std::uint32_t r, std::uint32_t) {
      const Folder& f = folders[r];
      if (f.parent != row) return f.parent < row;
      return !f.name || *f.name < n;
    });
    if (it == order.end() || folders[*it].parent != row || !folders[*it].name || *folders[*it].name != n)
      return std::nullopt;
    row = *it;
  }
  return row;
}

// Builds a result whose entries are the full list of records, with the slot count to match. The
// folder table, quiet rows, manifests and digest are not carried over, so folder_at finds nothing
// in the copy.
ScanResult ScanResult::with_nodes(std::vector<std::optional<Scanned>> nodes) const {
  ScanResult r;
  r.root = root;
  r.listed = listed;
  r.skips = skips;
  r.skipped = skipped;
  r.unreadable = unreadable;
  r.skipped_inodes = skipped_inodes;
  r.unreadable_folders = unreadable_folders;
  r.leftovers_left = leftovers_left;
  r.leftovers_kept = leftovers_kept;
  r.carried = carried;
  r.excluded = excluded;
  r.excluded_inodes = excluded_inodes;
  r.started = started;
  r.skipped_without_inode = skipped_without_inode;
  r.folders_changed = folders_changed;
  r.stopped = stopped;
  r.slot_count = static_cast<std::uint32_t>(nodes.size());
  r.walked_slots = r.slot_count;
  r.entries = std::move(nodes);
  return r;
}

std::optional<ScanResult> ScanResult::whole_scan() const {
  if (!whole) return std::nullopt;
  return with_nodes(*whole);
}

// ---------------------------------------------------------------------------
// Leftover edits

std::optional<Fingerprint> aside_holds_edit(const fsops::Dir& dir, std::string_view name,
                                            const Options& options) {
  // A fingerprint returned means that the entry may hold an edit and must be kept. Nothing is
  // returned for a name without the prefix, for an entry whose status cannot be had, and for
  // content already accounted for.
  const std::string prefix = options.temp_prefix + "aside-";
  if (!name.starts_with(prefix)) return std::nullopt;
  auto st = dir.stat(name);
  if (!st) return std::nullopt;

  std::optional<Content> content;
  if (st->kind == fsops::EntryKind::Symlink) {
    if (auto target = dir.read_link(name)) content = Content::symlink(std::move(target).take());
  } else if (st->kind == fsops::EntryKind::File) {
    if (auto file = dir.open_read(name)) {
      if (auto m = chunker::file_manifest(*file, st->size)) content = Content::file(st->size, m->hash());
    }
  }

  // The entry counts as an edit until shown otherwise. Content that could not be read, or an entry
  // that is neither file nor link, leaves nothing to compare, and so it is kept.
  bool holds = true;
  if (content && options.known) {
    if (auto row = options.known->known(st->dev, st->ino))
      holds = !(row->fp->btime == st->btime && row->content == *content);
  }
  // The set-aside name keeps the entry's own name (perhaps cut short) after
  // 16 hex digits and "-": a caller that expects this very content under
  // that name has it already.
  constexpr std::size_t kStamp = 17;
  if (holds && content && name.size() >= prefix.size() + kStamp) {
    // After the prefix, "0123456789abcdef-rep" stores "rep". An expected "report.txt" with equal
    // content begins with that, so the entry holds nothing new.
    const std::string_view stored = name.substr(prefix.size() + kStamp);
    for (const Expected& e : options.expected) {
      if (!(e.content == *content)) continue;
      for (const std::string& n : e.names)
        if (std::string_view(n).starts_with(stored)) holds = false;
    }
  }
  if (!holds) return std::nullopt;
  return fingerprint_of(*st);
}

// ---------------------------------------------------------------------------
// The walk

namespace detail {

void Walk::bare_skip(std::string path, SkipKind kind, std::optional<std::string> detail) {
  skips_.push_back(Skip{std::move(path), kind, std::move(detail)});
}

// Beyond the report that bare_skip makes, this notes the path and inode as not taken. current_ is
// unset when the status itself failed; the flag then says that skipped_inodes_ does not cover
// every skip.
void Walk::recorded_skip(SkipKind kind, std::optional<std::string> detail) {
  bare_skip(display_path(path_), kind, std::move(detail));
  skipped_.push_back(path_);
  if (kind == SkipKind::PermissionDenied || kind == SkipKind::ReadError) unreadable_.push_back(path_);
  if (current_)
    skipped_inodes_.push_back(*current_);
  else
    skipped_without_inode_ = true;
}

void Walk::recorded_error(const Error& e) { recorded_skip(kind_for_error(e), e.to_string()); }

Metadata Walk::capture(const fsops::Dir& dir, std::string_view name, const fsops::Stat& st, bool& warned) {
  std::vector<std::string> notes;
  Metadata m = engine::metadata::capture(dir, name, st, names_, precision_, notes);
  warned = !notes.empty();
  capture_notes(notes);
  return m;
}

// Joins the notes on one entry into a single report, "a; b" for two. It is a bare skip because the
// entry itself was taken and must not be listed among the skipped paths.
void Walk::capture_notes(const std::vector<std::string>& notes) {
  if (notes.empty()) return;
  std::string detail;
  for (const std::string& n : notes) {
    if (!detail.empty()) detail += "; ";
    detail += n;
  }
  bare_skip(display_path(path_), SkipKind::ReadError, std::move(detail));
}

// The row is handed on as an index, because a later push_back may move the table and leave a
// reference dangling.
std::uint32_t Walk::add_row(const Name& name, std::uint32_t parent) {
  folders_.push_back(Folder{name, Slot{}, {0, 0}, {0, 0}, parent, std::nullopt});
  return static_cast<std::uint32_t>(folders_.size() - 1);
}

// Filters the names, stamps the folder and then dispatches what is left. False means that the
// folder's status or listing failed; a walk stopped midway still returns true.
bool Walk::list(const fsops::Dir& dir, std::uint64_t dev, const Cursor& cursor, std::uint32_t row) {
  if (listed_) listed_->insert(path_);
  // The status is taken before the listing, so a change made while the names are read shows up
  // later in check_stamps. Taken afterwards, it would hide that change.
  auto st = fsops::fstat(dir.fd());
  Result<std::vector<std::string>> names = st ? dir.list() : Result<std::vector<std::string>>(st.error());
  if (!names) {
    bare_skip(display_path(path_), kind_for_error(names.error()), names.error().to_string());
    unreadable_folders_.push_back(path_);
    return false;
  }

  const bool is_root = path_.empty();
  std::vector<Name> kept;
  kept.reserve(names->size());
  bool removed = false;
  for (const std::string& n : *names) {
    if (is_root && n == kReservedName) continue;
    // An empty prefix would match every name, so it turns the leftover handling off.
    if (!opt_.temp_prefix.empty() && std::string_view(n).starts_with(opt_.temp_prefix)) {
      leftover(dir, n, removed);
      if (stopped_) break;
      continue;
    }
    // path_ still names the folder here, so the report carries the folder's path and not the
    // refused name.
    if (auto bad = Name::check(n)) {
      bare_skip(display_path(path_), SkipKind::ReadError, std::string(message(*bad)));
      continue;
    }
    kept.push_back(Name::trusted(n));
  }

  // A scoped folder that is on disk and missing from the listing: the
  // listing cannot be trusted, and the scan starts again unscoped.
  if (cursor.children && !cursor.deep) {
    // The binary search needs sorted names. The filter above keeps the order dir.list gave, so the
    // check rests on that order.
    for (const auto& [child, node] : *cursor.children) {
      if (std::binary_search(kept.begin(), kept.end(), child)) continue;
      if (dir.stat(child.view())) restart_unscoped_ = true;
    }
  }

  // Unlinking leftovers changes the folder's own times. With the old status, check_stamps would
  // report the walk's own work as a change.
  if (removed) {
    if (auto again = fsops::fstat(dir.fd())) st = std::move(again);
  }
  stamps_.push_back(Stamp{row, st->dev, st->ino, st->mtime, st->ctime});

  // With fewer than two names there is nothing to read ahead of.
  if (!readers_ || kept.size() < 2) {
    for (const Name& n : kept) {
      if (stopped_) break;
      path_.push_back(n);
      dispatch(dir, n, dev, cursor, row);
      path_.pop_back();
    }
    return true;
  }

  // The files among the next names are met ahead, up to the next entry
  // that is no file: the exclusion test then sees the entries in the order
  // the walk meets them, as without readers.
  std::vector<Ahead> ahead(std::min(kept.size(), kReadAhead));
  // No reader is left with a job of this folder once the walk leaves it,
  // however it leaves.
  struct Drop {
    Readers& readers;
    std::vector<Ahead>& ahead;
    ~Drop() {
      // `drop` is declared after `ahead` and so is destroyed first, while the jobs that the
      // readers point to still exist.
      for (Ahead& a : ahead) readers.drop(a.job);
    }
  } drop{*readers_, ahead};
  std::size_t met = 0;  // the names before it are met ahead
  bool blocked = false;  // the name at `met` is no file
  for (std::size_t i = 0; i < kept.size() && !stopped_; ++i) {
    // `ahead` is a ring: name k uses place k % size, and the bound i + size keeps a place from
    // being refilled before its name is dispatched. With four places and i = 2, names up to 5 may
    // be met; name 5 goes to place 1, which name 1 left a turn ago.
    while (!blocked && met < kept.size() && met < i + ahead.size()) {
      if (!look_ahead(dir, kept[met], dev, ahead[met % ahead.size()])) {
        blocked = true;
        break;
      }
      ++met;
    }
    // For a file, a folder and a file, the first turn meets name 0 and blocks at name 1. The
    // second turn dispatches the folder without a look-ahead and moves `met` to 2, where the next
    // turn goes on.
    Ahead* at = i < met ? &ahead[i % ahead.size()] : nullptr;
    path_.push_back(kept[i]);
    dispatch(dir, kept[i], dev, cursor, row, at);
    path_.pop_back();
    if (at) {
      // A job can be left untaken: two links to one file may both be met ahead, and the second
      // then only adds its path. The drop makes the place fit for reuse in either case.
      readers_->drop(at->job);
      at->file.reset();
      at->excluded = false;
      at->read = false;
    } else {
      // Met now rather than ahead: the look-ahead goes on after it.
      met = i + 1;
      blocked = false;
    }
  }
  return true;
}

// Meets one name early and submits it if the walk would have to read it. False leaves `ahead`
// unfilled, for an entry that is no file or whose status failed, and list then leaves that name to
// dispatch.
bool Walk::look_ahead(const fsops::Dir& dir, const Name& name, std::uint64_t dev, Ahead& ahead) {
  auto st = dir.stat(name.view());
  if (!st || st->kind != fsops::EntryKind::File) return false;
  ahead.file = *st;
  path_.push_back(name);
  ahead.excluded = opt_.excluded && opt_.excluded(path_, *st);
  // These tests mirror those of dispatch and file_rule, so no read is started for an excluded
  // file, one on another device or a link whose file is already recorded. A device number of 0 on
  // either side counts as the same device.
  const bool read = !ahead.excluded && (st->dev == dev || st->dev == 0 || dev == 0) &&
                    !(st->nlink >= 2 && hard_links_.contains(InodeKey{st->dev, st->ino}));
  bool vouched = false;
  if (read && known_) {
    auto row = known_->known(st->dev, st->ino);
    vouched = row && row->vouches_for(fingerprint_of(*st));
  }
  if (read && !vouched) {
    // The job borrows the folder handle and the name's bytes. Both outlive it because list drops
    // all its jobs before it returns.
    ahead.job.dir = &dir;
    ahead.job.name = name.view();
    ahead.job.stat = *st;
    ahead.job.shown.clear();
    if (progress::current()) ahead.job.shown = display_path(path_);
    readers_->submit(ahead.job);
    ahead.read = true;
  }
  path_.pop_back();
  return true;
}

// Deals with a name that carries the temporary prefix, which never becomes a record. One that may
// hold an edit is kept and reported, a folder is left alone, and the rest is unlinked or, if that
// fails, noted as left. `removed` tells list to take the folder's status again.
void Walk::leftover(const fsops::Dir& dir, const std::string& name, bool& removed) {
  if (opt_.stop_at_change) {
    stopped_ = true;
    return;
  }
  if (!opt_.handle_leftovers) return;
  if (auto fp = aside_holds_edit(dir, name, opt_)) {
    leftovers_kept_.push_back(LeftoverKept{path_, name, *fp});
    return;
  }
  auto st = dir.stat(name);
  if (!st || st->kind == fsops::EntryKind::Dir) return;
  if (dir.unlink(name))
    removed = true;
  else
    leftovers_left_.push_back(LeftoverLeft{path_, name});
}

void Walk::dispatch(const fsops::Dir& dir, const Name& name, std::uint64_t dev, const Cursor& cursor,
                    std::uint32_t row, Ahead* ahead) {
  if (auto* p = progress::current()) p->add(p->entries, 1);
  // Cleared first, so that a failed status is not blamed on the inode of the entry before.
  current_.reset();
  // A file met ahead keeps the status and the exclusion it was met with.
  const bool met = ahead && ahead->file;
  auto st = met ? Result<fsops::Stat>(*ahead->file) : dir.stat(name.view());
  if (!st) {
    if (st.error().code() == ENOENT)
      recorded_skip(SkipKind::VanishedDuringScan, std::nullopt);
    else
      recorded_error(st.error());
    return;
  }
  current_ = InodeKey{st->dev, st->ino};

  // Exclusion is tested before the counting and the device test: an excluded entry neither counts
  // nor shows up as a skip.
  if (met ? ahead->excluded : opt_.excluded && opt_.excluded(path_, *st)) {
    excluded_.push_back(path_);
    excluded_inodes_.push_back(ExcludedInode{st->dev, st->ino, st->btime, st->kind == fsops::EntryKind::Dir});
    return;
  }
  // Folders are not counted here; descend decides that once it knows what lies below them.
  if (st->kind != fsops::EntryKind::Dir) ++counted_;
  if (st->dev != dev && st->dev != 0 && dev != 0) {
    recorded_skip(SkipKind::MountPoint, std::nullopt);
    return;
  }
  switch (st->kind) {
    // These kinds are reported only. They do not enter skipped_ or skipped_inodes_, unlike entries
    // the walk tried to take and could not.
    case fsops::EntryKind::Fifo: bare_skip(display_path(path_), SkipKind::Fifo, std::nullopt); return;
    case fsops::EntryKind::CharDevice: bare_skip(display_path(path_), SkipKind::CharDevice, std::nullopt); return;
    case fsops::EntryKind::BlockDevice: bare_skip(display_path(path_), SkipKind::BlockDevice, std::nullopt); return;
    case fsops::EntryKind::Socket: bare_skip(display_path(path_), SkipKind::Socket, std::nullopt); return;
    case fsops::EntryKind::Other:
      bare_skip(display_path(path_), SkipKind::Unsupported, "unknown file type");
      return;
    case fsops::EntryKind::Dir: folder_rule(dir, name, *st, cursor, row); return;
    case fsops::EntryKind::File:
      file_rule(dir, name, *st, met && ahead->read ? &ahead->job : nullptr);
      return;
    case fsops::EntryKind::Symlink: link_rule(dir, name, *st); return;
  }
}

void Walk::folder_rule(const fsops::Dir& dir, const Name& name, const fsops::Stat& s0, const Cursor& cursor,
                       std::uint32_t row) {
  // Under a deep cursor everything below is walked, so the child gets a plain deep cursor;
  // otherwise the scope decides.
  if (cursor.deep) {
    descend(dir, name, s0, Cursor{nullptr, std::nullopt, true}, row);
    return;
  }
  scoped_folder(dir, name, s0, cursor, row);
}

// Walks a folder and then records it. Its row is added first, because the children name it as
// their parent, while its record is finished last, so its slot comes after theirs.
void Walk::descend(const fsops::Dir& dir, const Name& name, const fsops::Stat& s0, const Cursor& cursor,
                   std::uint32_t parent_row) {
  auto child = dir.open_dir(name.view());
  if (!child) {
    ++counted_;
    const int code = child.error().code();
    // The folder exists though it cannot be opened, so it still gets a record, made from s0 with
    // the warned flag set. unreadable_folders_ tells that its content is unknown.
    if (is_permission(code)) {
      bare_skip(display_path(path_), SkipKind::PermissionDenied, child.error().to_string());
      unreadable_folders_.push_back(path_);
      bool warned = false;
      Metadata md = capture(dir, name.view(), s0, warned);
      const std::uint32_t row = add_row(name, parent_row);
      finish(Scanned{fingerprint_of(s0), std::move(md), Content::dir(), {path_}, 0, 1, 0, 0}, row, false);
    } else if (code == ENOENT) {
      recorded_skip(SkipKind::VanishedDuringScan, std::nullopt);
    } else {
      recorded_skip(SkipKind::VanishedDuringScan, child.error().to_string());
    }
    return;
  }

  const std::uint64_t counted_before = counted_;
  const std::uint64_t marks_before = excluded_marks();
  const std::uint32_t row = add_row(name, parent_row);
  open_batch(row);
  const bool listed = list(*child, s0.dev, cursor, row);
  { auto closing = std::move(child).take(); }  // never more handles than the depth

  // `holds` says that something below was excluded, `only` that nothing else was counted there. If
  // the sole entry is excluded, counted_ stays put and both are 1; a plain file beside it raises
  // counted_ and `only` is 0. A parent with nothing but such a folder comes out the same way.
  const std::uint8_t holds = excluded_marks() > marks_before;
  std::uint8_t only = 0;
  if (!listed || !holds) {
    if (counted_ == counted_before) ++counted_;  // an empty folder counts as one entry
  } else {
    only = counted_ == counted_before;
  }

  // The entries below have overwritten current_, and a skip from here on must name this folder.
  current_ = InodeKey{s0.dev, s0.ino};
  // The record uses the status after the walk below, as removed leftovers may have changed the
  // folder's times since s0.
  auto s = dir.stat(name.view());
  if (!s || s->kind != fsops::EntryKind::Dir) {
    // The batch has to come off the stack here too, or the parent's next records would land in it.
    close_batch(std::nullopt);
    recorded_skip(SkipKind::VanishedDuringScan, std::nullopt);
    return;
  }
  bool warned = false;
  Metadata md = capture(dir, name.view(), *s, warned);
  Scanned record{fingerprint_of(*s), std::move(md), Content::dir(), {path_},
                 0, static_cast<std::uint8_t>(warned || !listed), holds, only};
  std::optional<ObjectId> id;
  // The id is what the sieve later gets as the parent of the batch's records, so it is found
  // before the batch closes. finish comes after the close, which puts the folder's own record into
  // the batch of its parent.
  if (opt_.sieve) id = opt_.sieve->folder(record);
  close_batch(id);
  finish(std::move(record), row, false);
}

// Tries the cheap ways first: a further link to a recorded file adds its path, and a known row
// with a matching fingerprint is taken over unread. Only what remains is read, by a reader or on
// this thread.
void Walk::file_rule(const fsops::Dir& dir, const Name& name, const fsops::Stat& s0, ReadJob* job) {
  const bool linked = s0.nlink >= 2;
  const InodeKey key{s0.dev, s0.ino};
  if (linked) {
    if (auto it = hard_links_.find(key); it != hard_links_.end()) {
      entries_[it->second]->paths.push_back(path_);
      return;
    }
    // The index is noted before the record exists. It holds because finish appends a linked record
    // straight to entries_, past the batches. Each way out without a record must erase the key, or
    // the next link would add its path to the wrong entry.
    hard_links_.emplace(key, entries_.size());
  }

  const Fingerprint fp0 = fingerprint_of(s0);
  if (known_) {
    if (auto row = known_->known(s0.dev, s0.ino); row && row->vouches_for(fp0)) {
      if (opt_.digest_only && !linked && !whole_) {
        // Nothing of the record would be kept, and its digest needs only
        // the path and the fingerprint: the record is not built.
        const std::uint32_t slot = next_slot_++;
        // The slot is used up with or without a stream, so later entries get the numbers they
        // would have if each record were built.
        if (stream_) stream_->add(steady::vouched_file_digest(slot, path_, fp0));
        return;
      }
      Metadata md = row->scan ? *row->scan : Metadata{};
      finish(Scanned{fp0, std::move(md), std::move(row->content), {path_}, 0, 0, 0, 0}, std::nullopt, linked);
      return;
    }
  }

  ReadOutcome read = job ? readers_->take(*job) : read_file(read_context(), dir, name.view(), s0, shown_path());
  // read_file returns a record, a stop or a skip, so without the first two the skip kind is set.
  if (!read.record) {
    if (linked) hard_links_.erase(key);
    if (read.stop)
      stopped_ = true;
    else
      recorded_skip(*read.skip, std::move(read.detail));
    return;
  }
  capture_notes(read.notes);
  // Keyed by the manifest's hash: files of equal content share the manifest that came first.
  manifests_.try_emplace(read.record->content.file()->manifest, std::move(*read.manifest));
  read.record->paths.push_back(path_);
  finish(std::move(*read.record), std::nullopt, linked);
}

void Walk::link_rule(const fsops::Dir& dir, const Name& name, const fsops::Stat& s0) {
  const bool linked = s0.nlink >= 2;
  const InodeKey key{s0.dev, s0.ino};
  if (linked) {
    if (auto it = hard_links_.find(key); it != hard_links_.end()) {
      entries_[it->second]->paths.push_back(path_);
      return;
    }
    hard_links_.emplace(key, entries_.size());
  }
  auto target = dir.read_link(name.view());
  if (!target) {
    if (linked) hard_links_.erase(key);
    const int code = target.error().code();
    // EINVAL from reading a link means that the name is no longer a symbolic link, so it counts as
    // vanished just like ENOENT.
    recorded_skip(code == ENOENT || code == EINVAL ? SkipKind::VanishedDuringScan : SkipKind::ReadError,
                  target.error().to_string());
    return;
  }
  bool warned = false;
  Metadata md = capture(dir, name.view(), s0, warned);
  Scanned record{fingerprint_of(s0),
                 std::move(md),
                 Content::symlink(std::move(target).take()),
                 {path_},
                 static_cast<std::uint8_t>(is_racy(s0, precision_, clock_)),
                 static_cast<std::uint8_t>(warned),
                 0,
                 0};
  finish(std::move(record), std::nullopt, linked);
}

// Gives the record the next slot and places it: in the open folder's batch when there is a sieve,
// else in entries_. A digest-only walk keeps just the hard-linked ones, which may still gain
// paths.
void Walk::finish(Scanned record, std::optional<std::uint32_t> row, bool linked) {
  const std::uint32_t slot = next_slot_++;
  if (!opt_.digest_only) {
    // Further links to a recorded file do not come here, so a repeated inode means one entry met
    // as two records, for instance after a rename during the walk. Only the first such path is
    // kept.
    if (!seen_.insert(InodeKey{record.fp.dev, record.fp.ino}).second && !seen_twice_)
      seen_twice_ = display_path(record.paths.front());
  }
  if (whole_) {
    // whole_ is indexed by slot, so a linked record leaves an empty place that run fills once its
    // paths are complete.
    if (linked)
      whole_->emplace_back();
    else
      whole_->push_back(record);
  }
  const bool to_batch = opt_.sieve && !linked && !opt_.digest_only;
  // Linked records reach the stream at the end of run, batched ones through flush; the others go
  // in now.
  if (stream_ && !linked && !to_batch) stream_->node(slot, record, known_);
  if (opt_.digest_only && !linked) return;
  if (to_batch) {
    stack_.back().pending.push_back(Pending{std::move(record), slot, row});
    return;
  }
  // Index and slot part ways once a record waits in a batch or is dropped as quiet, so
  // entry_slots_ keeps the slot for each index.
  const std::size_t index = entries_.size();
  if (row) folders_[*row].node = Slot::entry(static_cast<std::uint32_t>(index));
  entries_.push_back(std::move(record));
  entry_slots_.push_back(slot);
  if (linked) hard_linked_.push_back(index);
}

// Takes the innermost open folder off the stack. A batch with nothing to judge settles at once,
// which still gives the row its id and an empty quiet range. Others gather until kFlushAt records
// wait, so the parallel work comes in large portions.
void Walk::close_batch(std::optional<ObjectId> id) {
  Open batch = std::move(stack_.back());
  stack_.pop_back();
  if (!opt_.sieve || batch.pending.empty()) {
    settle(std::move(batch), id, {});
    return;
  }
  pending_count_ += batch.pending.size();
  closed_.push_back(Closed{std::move(batch), std::move(id)});
  if (pending_count_ >= kFlushAt) flush();
}

void Walk::flush() {
  std::vector<Closed> closed = std::move(closed_);
  closed_.clear();
  pending_count_ = 0;

  struct Item {
    std::uint32_t slot;
    const std::optional<ObjectId>* parent;
    const Scanned* record;
  };
  std::vector<Item> items;
  // The items point into `closed`, which must not change until the verdicts are in; settle moves
  // the records out only after that.
  for (const Closed& c : closed)
    for (const Pending& p : c.batch.pending) items.push_back(Item{p.slot, &c.id, &p.record});
  if (items.empty()) {
    for (Closed& c : closed) settle(std::move(c.batch), c.id, {});
    return;
  }

  Sieve* sieve = opt_.sieve;
  const bool digest = stream_.has_value();
  const KnownRows* known = known_;
  auto verdicts = par_map<Verdict>(
      std::span<const Item>(items),
      [&](std::span<const Item> chunk) -> Result<std::vector<Verdict>> {
        // Chunks may run on several threads, so the sieve and node_digest must bear calls at the
        // same time. The workers write only their own verdicts; stream_ is fed afterwards on the
        // walk's thread.
        std::vector<Verdict> out;
        out.reserve(chunk.size());
        for (const Item& it : chunk) {
          Verdict v;
          if (digest) v.digest = steady::node_digest(it.slot, *it.record, known);
          if (sieve) {
            v.quiet = sieve->quiet(*it.parent, *it.record);
            // settle drops a quiet record, so its witness has to be drawn here.
            if (v.quiet) v.witness = sieve->witness(*it.record);
          }
          out.push_back(std::move(v));
        }
        return out;
      },
      clock_.processors());
  // The workers cannot fail: each answers for every item.
  std::vector<Verdict>& all = verdicts.value();
  if (digest)
    for (const Verdict& v : all) stream_->add(*v.digest);
  // Verdicts stand in item order, batch after batch. With batches of 3 and 2 records, the first
  // settles with verdicts 0 to 2 and the second with 3 and 4.
  std::size_t at = 0;
  for (Closed& c : closed) {
    const std::size_t n = c.batch.pending.size();
    settle(std::move(c.batch), c.id, std::span<const Verdict>(all).subspan(at, n));
    at += n;
  }
}

// Sends each record of a closed folder to entries_, or leaves a short quiet row in its place when
// its verdict says so. Records that are folders also get their row in the table pointed at
// wherever they went.
void Walk::settle(Open batch, const std::optional<ObjectId>& id, std::span<const Verdict> verdicts) {
  const auto first = static_cast<std::uint32_t>(quiet_.size());
  for (std::size_t i = 0; i < batch.pending.size(); ++i) {
    Pending& p = batch.pending[i];
    const Verdict* v = verdicts.empty() ? nullptr : &verdicts[i];
    if (!v || !v->quiet) {
      if (p.row) folders_[*p.row].node = Slot::entry(static_cast<std::uint32_t>(entries_.size()));
      entries_.push_back(std::move(p.record));
      entry_slots_.push_back(p.slot);
      continue;
    }
    if (v->witness) witnesses_.push_back(*v->witness);
    if (p.row) folders_[*p.row].node = Slot::quiet(static_cast<std::uint32_t>(quiet_.size()));
    quiet_.push_back(Quiet{*v->quiet, p.slot, batch.row});
  }
  Folder& f = folders_[batch.row];
  // The folder's quiet rows lie side by side, with the end left out: two rows added after five
  // give {5, 7}. Nothing else may append to quiet_ while a batch settles.
  f.quiet_range = {first, static_cast<std::uint32_t>(quiet_.size())};
  f.id = id;
}

// Looks at every listed folder again after the walk and stops at the first difference. Opening by
// path from the root also catches a folder that was moved or replaced; if the open fails, `st`
// keeps its initial error and counts as a change.
void Walk::check_stamps() {
  for (const Stamp& s : stamps_) {
    Result<fsops::Stat> st = Error::other("unchecked");
    if (s.row == 0) {
      st = fsops::fstat(root_.fd());
    } else {
      auto dir = root_.open_path(path_of_row(folders_, s.row));
      if (dir) st = fsops::fstat(dir->fd());
    }
    if (!st || st->dev != s.dev || st->ino != s.ino || st->mtime != s.mtime || st->ctime != s.ctime) {
      folders_changed_ = true;
      return;
    }
  }
}


Result<ScanResult> Walk::run() {
  ScanResult r;
  r.started = opt_.started ? *opt_.started : clock_.monotonic();
  if (auto* p = progress::current()) {
    p->set_phase(local::Phase::Scanning);
    p->entries.store(0, std::memory_order_relaxed);
    const std::uint64_t known = !opt_.scope && known_ ? known_->count() : 0;
    p->entries_known.store(known, std::memory_order_relaxed);
  }
  // ReadContext holds the precision by value, so it must be known before the readers get their
  // context.
  precision_ = root_.fstype_precision_ns();
  // A walk that stops at the first change reads no content, so readers would have nothing to do.
  if (opt_.readers > 0 && !opt_.stop_at_change) readers_.emplace(opt_.readers, read_context());
  // Row 0 is the root, without a name; path_of_row ends its climb there.
  folders_.push_back(Folder{});
  // Without a sieve, a scope or digest_only every record lands in
  // `entries_` at its slot, so `whole` is a copy of it made in one go.
  whole_at_end_ = opt_.collect_whole && !opt_.sieve && !opt_.scope && !opt_.digest_only;
  if (opt_.collect_whole && !whole_at_end_) whole_.emplace();
  if (known_ && !opt_.sieve && !opt_.scope && !opt_.digest_only) {
    // As many records as rows known is the likely count: room made once
    // spares the copies of a growing list.
    entries_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(known_->count() + 1, kReserveAtMost)));
  }
  if (opt_.digest) stream_.emplace();

  auto top = TOVIK_TRY(fsops::fstat(root_.fd()));

  const Cursor cursor = opt_.scope ? scoped_cursor() : Cursor{nullptr, std::nullopt, true};

  open_batch(0);
  list(root_, top.dev, cursor, 0);
  close_batch(kRootId);
  // Settles the batches that never reached kFlushAt; until then their records are missing from
  // entries_.
  flush();
  // Only the start time is set in r by now, and that is all scan takes from it before walking
  // again.
  if (restart_unscoped_) return r;

  if (!stopped_) check_stamps();

  // Linked records have all their paths only now. They go to the stream and to whole_ under the
  // slots finish gave them, so the stream receives them out of slot order.
  for (std::size_t index : hard_linked_) {
    const std::uint32_t slot = entry_slots_[index];
    if (stream_) stream_->node(slot, *entries_[index], known_);
    if (whole_) (*whole_)[slot] = entries_[index];
  }
  // Read before expand_vouched, so it covers the walk's own slots, while slot_count is read at the
  // very end.
  r.walked_slots = next_slot_;
  if (opt_.scope) expand_vouched();

  std::vector<std::uint32_t> order;
  order.reserve(folders_.size());
  // The root is left out, since folder_at starts from it and never searches for it.
  for (std::uint32_t row = 1; row < folders_.size(); ++row) order.push_back(row);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return row_less(folders_, a, b); });

  // The root is recorded with its status after the walk, as descend does for the folders below.
  auto again = TOVIK_TRY(fsops::fstat(root_.fd()));
  std::vector<std::string> notes;
  Metadata md = engine::metadata::capture(root_, ".", again, names_, precision_, notes);
  r.root = Scanned{fingerprint_of(again), std::move(md), Content::dir(), {}, 0,
                   static_cast<std::uint8_t>(!notes.empty()), 0, 0};

  r.listed = std::move(listed_);
  r.entries = std::move(entries_);
  r.quiet = std::move(quiet_);
  r.witnesses = std::move(witnesses_);
  r.folders = std::move(folders_);
  r.order = std::move(order);
  r.skips = std::move(skips_);
  r.skipped = std::move(skipped_);
  r.unreadable = std::move(unreadable_);
  r.skipped_inodes = std::move(skipped_inodes_);
  r.unreadable_folders = std::move(unreadable_folders_);
  r.manifests.reserve(manifests_.size());
  for (auto& [hash, manifest] : manifests_) r.manifests.emplace_back(hash, std::move(manifest));
  r.leftovers_left = std::move(leftovers_left_);
  r.leftovers_kept = std::move(leftovers_kept_);
  r.excluded = std::move(excluded_);
  r.excluded_inodes = std::move(excluded_inodes_);
  if (opt_.sieve) r.slots = std::move(entry_slots_);
  r.whole = std::move(whole_);
  if (whole_at_end_) r.whole.emplace(r.entries);
  r.seen_twice = std::move(seen_twice_);
  r.slot_count = next_slot_;
  r.skipped_without_inode = skipped_without_inode_;
  r.folders_changed = folders_changed_;
  r.stopped = stopped_;
  // The digest comes last because it is finished from the filled result.
  if (stream_) r.digest = stream_->finish(r, known_);
  return r;
}

}  // namespace detail

// Walks again without the scope when a scoped listing proved unreliable, keeping the first walk's
// start time. The second walk does not ask for another: its cursor is deep from the root down, and
// list demands a restart only under one that is not.
Result<ScanResult> scan(const fsops::Dir& root, const Options& options) {
  detail::Walk walk(root, options);
  auto result = walk.run();
  if (result && walk.restart_unscoped()) {
    Options unscoped = options;
    unscoped.scope.reset();
    unscoped.started = result->started;
    return scan(root, unscoped);
  }
  return result;
}

}  // namespace tovik::scan
