/*
 * Compares entries on the disk with the fingerprints in the current nodes, exchanges or adds
 * names, and explains why a name could not be made. Steps check an entry just before they touch
 * it. After a change of the applier's own, the refresh functions bring the fingerprint up to date,
 * so that the next check does not take that change for someone else's.
 */
#include "engine/apply/checks.h"

#include <algorithm>
#include <cerrno>

#include "engine/apply/crash_point.h"
#include "engine/apply/places.h"
#include "engine/state/work_names.h"

namespace tovik::apply {
namespace {

// The change time is included, so a chmod or a further hard link also makes an entry differ from
// its fingerprint.
Fingerprint fingerprint_of(const fsops::Stat& st) {
  return Fingerprint{st.dev, st.ino, st.size, st.mtime, st.ctime, st.btime};
}

// The pointer leads into the node and is good only while the node and its fingerprint stay in
// place.
const Fingerprint* fingerprint_in(const CurNodes& current, const ObjectId& object) {
  auto it = current.find(object);
  if (it == current.end() || !it->second.fingerprint) return nullptr;
  return &*it->second.fingerprint;
}

}  // namespace

Stepped<void> check_unchanged(const CurNodes& current, const ObjectId& object, const fsops::Dir& folder,
                              std::string_view name) {
  auto it = current.find(object);
  if (it == current.end() || !it->second.fingerprint) return StepError::not_observed();
  // A folder's size and times move whenever entries are made or removed in it, so comparing them
  // would fail after the applier's own steps. It still needs a fingerprint to get this far.
  if (it->second.kind() == ObjectKind::Dir) return {};
  auto st = folder.stat(name);
  if (!st.ok()) {
    if (st.error().kind() == ErrorKind::Os && st.error().code() == ENOENT) {
      return StepError::changed("the file vanished");
    }
    return StepError::from(st.error());
  }
  if (fingerprint_of(*st) != *it->second.fingerprint) {
    return StepError::changed("the file changed during this sync");
  }
  return {};
}

// Leaves out the change time, which a rename may update: unlink_object asks this about a file it
// has just set aside.
bool matches_scan(const CurNodes& current, const ObjectId& object, const fsops::Dir& folder,
                  std::string_view name) {
  const Fingerprint* fp = fingerprint_in(current, object);
  if (fp == nullptr) return false;
  auto st = folder.stat(name);
  if (!st.ok()) return false;
  return st->ino == fp->ino && st->size == fp->size && st->mtime == fp->mtime;
}

Result<bool> swap_names(std::string_view temp_prefix, const fsops::Dir& folder, std::string_view a,
                        std::string_view b, bool try_exchange) {
  if (try_exchange) {
    auto swapped = folder.rename_flagged(a, folder, b, fsops::kRenameSwap);
    if (swapped.ok()) return true;
    const Error& e = swapped.error();
    // Only these two errors mean that the exchange itself is unsupported; any other is a real
    // failure and is not retried through links.
    if (!(e.kind() == ErrorKind::Os && (e.code() == EINVAL || e.code() == ENOSYS))) return e;
  }
  // No atomic exchange here: keep b's entry under an aside name, put a in
  // b's place, then the aside entry in a's.
  const std::string aside = root::aside_name(temp_prefix, b);
  // With A under a and B under b: the link puts B under the aside name too, the first rename puts
  // A under b and leaves a missing, and the second moves B to a. If the link cannot be made,
  // nothing has changed yet and the answer is false.
  if (!folder.hard_link(b, folder, aside).ok()) return false;
  crash::point("swap: linked aside");
  if (auto moved = folder.rename_over(a, folder, b); !moved.ok()) {
    (void)folder.unlink(aside);
    return std::move(moved).error();
  }
  crash::point("swap: first renamed");
  if (auto back = folder.rename_over(aside, folder, a); !back.ok()) return std::move(back).error();
  return true;
}

Stepped<void> link_object(RunState& applier, const ObjectId& object, const Link& link) {
  auto it = applier.current.find(object);
  if (it == applier.current.end() || it->second.links.empty()) {
    return StepError::changed("the file to link is not there");
  }
  // Any name the file already has serves as the source, since all lead to the same inode.
  const Link first = *it->second.links.begin();
  auto from = open_stage_name(applier, first.parent, first.name);
  if (!from.ok()) return std::move(from).error();
  auto to = open_stage_name(applier, link.parent, link.name);
  if (!to.ok()) return std::move(to).error();
  if (auto w = applier.open_for_writing(link.parent, to->folder); !w.ok()) return std::move(w).error();
  // Checked last, right before the link, to keep short the time in which the file could change
  // unnoticed.
  if (auto c = check_unchanged(applier.current, object, from->folder, from->name); !c.ok()) {
    return std::move(c).error();
  }
  if (auto made = from->folder.hard_link(from->name, to->folder, to->name); !made.ok()) {
    return name_failure(to->folder, to->name, made.error());
  }
  applier.touched_folders.insert(link.parent);
  // A further link updates the inode's change time; without this the next check_unchanged would
  // report the file as changed.
  refresh_ctime(applier.current, object, to->folder, to->name);
  applier.current[object].links.insert(link);
  applier.moved.insert(object);
  return {};
}

// Builds an EEXIST itself so that name_failure can tell an entry of this very name from one the
// file system merely folds onto it.
Stepped<void> name_free(const fsops::Dir& folder, std::string_view name) {
  if (!folder.stat(name).ok()) return {};
  return name_failure(folder, name, Error::os(EEXIST));
}

// Where case is folded and `Readme` exists, making `README` gives EEXIST though the listing lacks
// `README`; the lookup finds the inode of `Readme`, and the failure names it.
StepError name_failure(const fsops::Dir& folder, std::string_view name, const Error& error,
                       const platform::FoldRule* fold) {
  if (error.kind() == ErrorKind::Os) {
    switch (error.code()) {
      case EEXIST: {
        auto listed = folder.list();
        if (!listed.ok()) return StepError::from(error);
        // The exact name is listed, so this is a plain clash, which counts as changed. The search
        // relies on the listing being sorted.
        if (std::binary_search(listed->begin(), listed->end(), std::string(name))) {
          return StepError::from(error);
        }
        platform::Stat st;
        if (platform::stat_same_name(folder.fd(), name, st, fold) != 0) return StepError::from(error);
        for (const std::string& entry : *listed) {
          auto other = folder.stat(entry);
          // Device and inode identify the entry that answered, whatever its spelling.
          if (other.ok() && other->dev == st.dev && other->ino == st.ino) {
            return StepError::cannot_apply(
                "`" + name::display_bytes(entry) + "` here is the same name to this filesystem", true);
          }
        }
        return StepError::cannot_apply("another name here is the same name to this filesystem", true);
      }
      case ENAMETOOLONG:
        return StepError::cannot_apply("the name is too long for this filesystem", false);
      case EILSEQ:
        return StepError::cannot_apply("this filesystem refuses this name's bytes", false);
      default:
        break;
    }
  }
  return StepError::from(error);
}

// Accepts whatever is there now, even an edit by someone else, which refresh_ctime would not.
void refresh_fingerprint(CurNodes& current, const ObjectId& object, const fsops::Dir& folder,
                         std::string_view name) {
  auto it = current.find(object);
  if (it == current.end()) return;
  auto st = folder.stat(name);
  if (!st.ok()) return;
  it->second.fingerprint = fingerprint_of(*st);
}

void refresh_ctime(CurNodes& current, const ObjectId& object, const fsops::Dir& folder,
                   std::string_view name) {
  auto it = current.find(object);
  if (it == current.end() || !it->second.fingerprint) return;
  auto st = folder.stat(name);
  if (!st.ok()) return;
  Fingerprint& fp = *it->second.fingerprint;
  // If the file was written to meanwhile, its size or modification time differs and the old change
  // time stays, so the next check_unchanged still notices.
  if (st->dev == fp.dev && st->ino == fp.ino && st->size == fp.size && st->mtime == fp.mtime &&
      st->btime == fp.btime) {
    fp.ctime = st->ctime;
  }
}

}  // namespace tovik::apply
