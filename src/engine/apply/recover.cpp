/*
 * Works through the records an interrupted run left in the state, one kind after another, and acts
 * on the disk where entries still fit them. Stage, relink and mode records are dropped after their
 * own work, so a recovery that is itself cut off can start again. The passes share the root, the
 * state, the open stage folder and a list of notes. Trouble with a single conflict copy or hard
 * link mostly becomes a note, while a state error ends the run at once.
 */
#include "engine/apply/recover.h"

#include <cerrno>
#include <optional>
#include <span>

#include "engine/apply/crash_point.h"
#include "engine/apply/recover_window.h"
#include "engine/fs/chunker.h"
#include "engine/state/record.h"
#include "engine/state/root.h"
#include "engine/state/state.h"
#include "engine/state/work_names.h"
#include "protocol/stage.h"
#include "protocol/utf8.h"

namespace tovik::apply {
namespace {

// The longest name this system gives an entry of its own making.
constexpr std::size_t kMaxOwnName = 255;
// Probe files of the arrival test, in the state folder.
constexpr std::string_view kProbePrefix = "arriving-probe";

// The first `limit` bytes at most, moved back to a character boundary when
// the text is UTF-8.
std::string_view cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t k = limit;
  // text[k] is the first byte left out, and it exists because the text is longer than the limit.
  // For "aé" (61 C3 A9) and limit 2, text[2] is a continuation byte, so k falls to 1 and "a"
  // remains.
  if (utf8::is_valid(text)) {
    while (k > 0 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
  }
  return text.substr(0, k);
}

// The path must not be empty; callers test that first. A path of one name gives the empty path,
// which opens the root itself.
Path parent_of(const Path& path) { return Path(path.begin(), path.end() - 1); }

bool not_found(const Error& e) { return e.kind() == ErrorKind::Os && e.code() == ENOENT; }
bool exists(const Error& e) { return e.kind() == ErrorKind::Os && e.code() == EEXIST; }

// Two missing times count as equal, a missing and a present one do not.
bool same_time(const std::optional<Timestamp>& a, const std::optional<Timestamp>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->sec == b->sec && a->nsec == b->nsec);
}

ObjectKind kind_of(fsops::EntryKind k) {
  switch (k) {
    case fsops::EntryKind::Dir: return ObjectKind::Dir;
    case fsops::EntryKind::Symlink: return ObjectKind::Symlink;
    default: return ObjectKind::File;
  }
}

class Recovery {
 public:
  explicit Recovery(const ApplyRoot& root) : root_(root), state_(*root.state) {}

  Result<std::vector<std::string>> run() {
    auto stage = root_.state_dir->open_dir("stage");
    if (!stage.ok()) return std::move(stage).error().context("open the stage folder");
    stage_.emplace(std::move(stage).take());
    // This must come before stage_orphans, which takes whatever is still parked and would give an
    // entry a "recovered-" name although its record knows its place.
    TOVIK_TRY(stage_intents());
    TOVIK_TRY(remove_probes());
    TOVIK_TRY(stage_orphans());
    TOVIK_TRY(copy_moves());
    TOVIK_TRY(relinks());
    // Modes come last so that folders left widened stay writable for the passes above, and a mode
    // record that a window could not settle is handled in this same run.
    TOVIK_TRY(modes());
    return std::move(notes_);
  }

 private:
  // -- Parked objects

  Result<void> stage_intents() {
    auto intents = TOVIK_TRY(state_.load_intents<StageIntent>(engine::record::kStagePrefix));
    for (const auto& [key, intent] : intents) {
      // A record that does not name a stage entry of the applier's own form
      // touches nothing.
      if (is_stage_entry(intent.stage)) {
        auto st = stage_->stat(intent.stage);
        // A missing entry needs no work: move_step writes the record before parking and drops it
        // after moving out, so either the parking never happened or the object has already left.
        if (st.ok()) {
          TOVIK_TRY(put_back(intent.stage, intent.origin, intent.dest));
        } else if (!not_found(st.error())) {
          return std::move(st).error().context("look at a parked entry");
        }
      }
      // Dropping comes after the move. If the run stops between the two, the next one finds no
      // entry and just drops the record.
      TOVIK_TRY(state_.drop_intent(key));
      crash::point("recover: stage record dropped");
    }
    return ok();
  }

  Result<void> remove_probes() {
    auto names = root_.state_dir->list();
    if (!names.ok()) return std::move(names).error().context("list the state folder");
    for (const std::string& n : *names) {
      // A failed removal is ignored; the next recovery tries again.
      if (n.starts_with(kProbePrefix)) (void)root_.state_dir->unlink(n);
    }
    return ok();
  }

  Result<void> stage_orphans() {
    auto names = stage_->list();
    if (!names.ok()) return std::move(names).error().context("list the stage folder");
    for (const std::string& entry : *names) {
      if (!is_stage_entry(entry)) continue;
      // A one-name path makes the top of the root the first place. If that name is taken, put_back
      // adds a numbered suffix and a note.
      TOVIK_TRY(put_back(entry, Path{stage_orphan_name(entry)}, std::nullopt));
    }
    return ok();
  }

  // Moves a parked entry to its first place, else its second, else to a
  // fresh name at the top of the root (with a note).
  Result<void> put_back(std::string_view entry, const Path& first, const std::optional<Path>& second) {
    for (const Path* place : {&first, second ? &*second : nullptr}) {
      if (place == nullptr || place->empty()) continue;
      auto folder = root_.dir->open_path(std::span<const Name>(parent_of(*place)));
      // A folder that cannot be opened, perhaps deleted since, just passes the turn to the next
      // place.
      if (!folder.ok()) continue;
      auto moved = stage_->rename_new(entry, *folder, place->back().view());
      if (moved.ok()) {
        crash::point("recover: parked entry put back");
        return ok();
      }
      // A taken name or a missing entry leads on to the next place. Any other error stops recovery
      // before the record is dropped.
      if (!not_found(moved.error()) && !exists(moved.error())) {
        return std::move(moved).error().context("put back a parked entry");
      }
    }
    // Without a first path there is no name to build on. The entry stays parked, and stage_orphans
    // names it later in this run.
    if (first.empty()) return ok();
    // Each taken name raises the number, so "a.txt" tries "a.txt (recovered from interrupted sync
    // 1)", then 2, until one is free.
    for (std::uint64_t n = 1;; ++n) {
      const Name name = recovered_name(first.back(), n);
      auto moved = stage_->rename_new(entry, *root_.dir, name.view());
      if (moved.ok()) {
        crash::point("recover: parked entry put at the top");
        notes_.push_back(name::display_path(first) +
                         " could not go back in place after an interrupted sync; it is now at " + name.display());
        return ok();
      }
      if (!exists(moved.error())) return std::move(moved).error().context("put back a parked entry");
    }
  }

  // -- Conflict copies

  Result<void> copy_moves() {
    // These records stay in the state after the pass. Repeating a finished move is harmless, since
    // nothing is left at `from` or another inode is there.
    auto intents = TOVIK_TRY(state_.load_intents<CopyIntent>(engine::record::kCopyPrefix));
    for (const auto& [key, intent] : intents) {
      for (const CopyMove& move : intent.moves) {
        if (move.from.empty() || move.to.empty()) continue;
        TOVIK_TRY(copy_move(intent, move));
      }
    }
    return ok();
  }

  Result<void> copy_move(const CopyIntent& intent, const CopyMove& move) {
    auto from = root_.dir->open_path(std::span<const Name>(parent_of(move.from)));
    if (!from.ok()) return ok();
    const std::string_view name = move.from.back().view();
    // Turns a disk error into a line for the user and reports success, so the remaining moves
    // still run.
    auto note = [&](const Error& e) {
      notes_.push_back(name::display_path(move.from) +
                       ": could not finish moving it aside as a conflict copy after an interrupted sync: " +
                       e.to_string());
      return ok();
    };
    auto st = from->stat(name);
    if (!st.ok()) return not_found(st.error()) ? ok() : note(st.error());
    // Another inode under this name is a newer entry that the record does not speak of, so it must
    // stay.
    if (st->dev != intent.dev || st->ino != intent.ino) return ok();
    // An inode number can be reused after a deletion, so kind and creation time are compared as
    // well when the record has them.
    if (intent.is && (kind_of(st->kind) != intent.is->kind || !same_time(st->btime, intent.is->btime))) return ok();
    auto to = root_.dir->open_path(std::span<const Name>(parent_of(move.to)));
    if (!to.ok()) return note(to.error());
    WindowOutcome w = in_writable_window(state_, *from, parent_of(move.from), [&]() -> Result<void> {
      auto moved = from->rename_new(name, *to, move.to.back().view());
      // A taken destination is neither replaced nor noted; the entry stays at `from`.
      if (!moved.ok() && exists(moved.error())) return ok();
      return moved;
    });
    // A state error ends recovery, because later passes depend on the state too; an error of the
    // move itself is only noted.
    if (w.state) return std::move(*w.state);
    if (!w.done.ok()) return note(w.done.error());
    crash::point("recover: conflict copy moved");
    return ok();
  }

  // -- Hard links

  Result<void> relinks() {
    auto intents = TOVIK_TRY(state_.load_intents<RelinkIntent>(engine::record::kRelinkPrefix));
    for (const auto& [key, intent] : intents) {
      TOVIK_TRY(relink(intent));
      TOVIK_TRY(state_.drop_intent(key));
      crash::point("recover: relink record dropped");
    }
    return ok();
  }

  Result<void> relink(const RelinkIntent& intent) {
    if (intent.first.empty()) return ok();
    auto note = [&](const Error& e) {
      notes_.push_back(name::display_path(intent.first) +
                       ": could not finish updating its hard links after an interrupted sync: " + e.to_string());
      return ok();
    };
    auto first_dir = root_.dir->open_path(std::span<const Name>(parent_of(intent.first)));
    if (!first_dir.ok()) return note(first_dir.error());
    const std::string_view first_name = intent.first.back().view();
    auto first = first_dir->stat(first_name);
    if (!first.ok()) return not_found(first.error()) ? ok() : note(first.error());
    // If the first path does not hold the new inode, the replacement never arrived or was itself
    // replaced, and the other links must not be pointed at it.
    if (first->ino != intent.new_ino) return ok();

    for (const Path& other : intent.others) {
      if (other.empty()) continue;
      auto dir = root_.dir->open_path(std::span<const Name>(parent_of(other)));
      if (!dir.ok()) {
        if (not_found(dir.error())) continue;
        return note(dir.error());
      }
      const std::string_view name = other.back().view();
      auto st = dir->stat(name);
      if (!st.ok()) {
        if (not_found(st.error())) continue;
        return note(st.error());
      }
      // A link already on the new inode was done before the interruption, which makes a repeat
      // harmless.
      if (st->ino == first->ino || st->kind == fsops::EntryKind::Dir) continue;
      bool still_old = st->ino == intent.old.ino && st->size == intent.old.size && st->mtime == intent.old.mtime;
      // Size and time can survive an edit, so the content is hashed too when the record has a
      // manifest.
      if (still_old && intent.old_manifest) {
        auto file = dir->open_read(name);
        if (!file.ok()) return note(file.error());
        auto manifest = chunker::file_manifest(*file, st->size);
        if (!manifest.ok()) return note(manifest.error());
        still_old = manifest->hash() == *intent.old_manifest;
      }
      // An edited link goes through this as well; still_old only decides whether the old content
      // may be discarded.
      WindowOutcome w = in_writable_window(state_, *dir, parent_of(other), [&] {
        return relink_one(*first_dir, first_name, *dir, name, still_old, intent.old);
      });
      if (w.state) return std::move(*w.state);
      if (!w.done.ok()) return note(w.done.error());
    }
    return ok();
  }

  // Brings one other link of a file to the new file at `first`, keeping an
  // edit made to the old one in the meantime under its aside name.
  Result<void> relink_one(const fsops::Dir& first_dir, std::string_view first, const fsops::Dir& dir,
                          std::string_view name, bool still_old, const Fingerprint& old) {
    const std::string aside = root::aside_name(root_.temp_prefix, name);
    TOVIK_TRY(first_dir.hard_link(first, dir, aside));
    crash::point("recover: new file linked aside");
    // The swap leaves no moment without an entry at `name`, and it keeps the old file at `aside`
    // for the checks below.
    auto swapped = dir.rename_flagged(aside, dir, name, fsops::kRenameSwap);
    if (swapped.ok()) {
      crash::point("recover: link swapped");
      // Looked at again after the swap, because an edit may have landed since the caller's check.
      auto st = TOVIK_TRY(dir.stat(aside));
      const bool old_kept = still_old && st.ino == old.ino && st.size == old.size &&
                            (st.nlink > 1 || st.mtime == old.mtime);
      // With a link count of 2 or more, another name still holds the content, so removing this one
      // loses nothing. A changed file with a count of 1 has its sole name here and stays for the
      // scan to find.
      if (old_kept || st.nlink >= 2) TOVIK_TRY(dir.unlink(aside));
      return ok();
    }
    const Error& e = swapped.error();
    // EINVAL and ENOSYS mean the swap is not supported here; other errors go to the caller.
    if (!(e.kind() == ErrorKind::Os && (e.code() == EINVAL || e.code() == ENOSYS))) return std::move(swapped).error();
    // Without a swap, the old file is overwritten only if it is unedited. Otherwise just the new
    // link is removed and the edit stays at `name`.
    if (still_old) return dir.rename_over(aside, dir, name);
    return dir.unlink(aside);
  }

  // -- Folder modes

  Result<void> modes() {
    auto intents = TOVIK_TRY(state_.load_intents<ModeIntent>(engine::record::kModePrefix));
    for (const auto& [key, intent] : intents) {
      bool names_ok = true;
      // The record holds plain strings, so each is checked as a name before the path is opened;
      // one bad name means no folder is touched.
      for (const std::string& n : intent.path) names_ok = names_ok && !Name::check(n);
      if (names_ok) {
        auto dir = root_.dir->open_path(std::span<const std::string>(intent.path));
        if (dir.ok()) {
          auto st = fsops::fstat(dir->fd());
          // A different folder now at this path keeps its own mode, and the record is dropped all
          // the same.
          if (st.ok() && st->dev == intent.dev && st->ino == intent.ino) {
            // A failure returns before the drop, so the record survives for the next sync.
            TOVIK_TRY_CTX("put a folder's mode back", dir->chmod(".", intent.mode & 07777));
            crash::point("recover: mode put back");
          }
        }
      }
      TOVIK_TRY(state_.drop_intent(key));
      crash::point("recover: mode record dropped");
    }
    return ok();
  }

  const ApplyRoot& root_;
  state::State& state_;
  // Filled by run() before the first pass, since opening can fail and a constructor could not
  // return that error.
  std::optional<fsops::Dir> stage_;
  std::vector<std::string> notes_;
};

}  // namespace

// Puts back the prefix that open_stage_name strips, so the same test covers both forms.
bool is_stage_entry(std::string_view entry) {
  std::string name(stage::kPrefix);
  name.append(entry);
  return stage::is_stage_name(name);
}

Name recovered_name(const Name& name, std::uint64_t n) {
  const std::string suffix = " (recovered from interrupted sync " + std::to_string(n) + ")";
  // Only the name is cut, so the number survives and successive tries differ. For n = 1 the suffix
  // takes 36 bytes, leaving 219 for the name.
  std::string out(cut(name.view(), kMaxOwnName - suffix.size()));
  out += suffix;
  return Name::trusted(out);
}

Name stage_orphan_name(std::string_view entry) {
  std::string out = "recovered-" + utf8::lossy(entry);
  // The cut follows the conversion, which can change the length.
  return Name::trusted(cut(out, kMaxOwnName));
}

Result<std::vector<std::string>> recover(const ApplyRoot& root) { return Recovery(root).run(); }

// The result points into `opened`, which must outlive it.
ApplyRoot apply_root_of(root::Root& opened) {
  return ApplyRoot{&opened.dir(), &opened.state_dir(), opened.temp_prefix(), &opened.state()};
}

Result<std::vector<std::string>> recover(root::Root& opened) { return recover(apply_root_of(opened)); }

}  // namespace tovik::apply
