/*
 * Brings files and symbolic links that already exist on disk to their target bodies. place_objects
 * walks the targets and picks one of two ways: update_metadata when the size and manifest, or the
 * link target, already match, and replace_file otherwise. Both check the entry against
 * applier.current before they change it, and on success they store the new state there and add the
 * object to to_record. In replace_file the order of steps matters: for a file with several links,
 * the relink record is written before the first name changes and dropped after the last one.
 */
#include "engine/apply/update.h"

#include <cstdlib>
#include <memory>

#include "engine/apply/checks.h"
#include "engine/apply/crash_point.h"
#include "engine/apply/places.h"
#include "engine/apply/write.h"
#include "engine/state/record.h"
#include "engine/state/state.h"
#include "engine/state/work_names.h"

namespace tovik::apply {
namespace {

Fingerprint fingerprint_of(const fsops::Stat& st) {
  return Fingerprint{st.dev, st.ino, st.size, st.mtime, st.ctime, st.btime};
}

// Two files of one size and manifest, or two links to one target: what an
// update in place may leave as it is. Folders never are.
bool same_file_or_link(const Content& a, const Content& b) {
  if (a.file() && b.file()) return a.file()->size == b.file()->size && a.file()->manifest == b.file()->manifest;
  if (a.symlink() && b.symlink()) return a.symlink()->target == b.symlink()->target;
  // A file against a link counts as different, which sends the object to replace_file even if its
  // metadata is equal.
  return false;
}

std::int64_t nanos_between(const Timestamp& a, const Timestamp& b) {
  // Worked out in 128 bits, since a large count of seconds times a billion overflows 64. The
  // result has no sign: 5 s 100 ns against 7 s 0 ns gives d = -1'999'999'900 and returns
  // 1'999'999'900.
  const __int128 d = (static_cast<__int128>(a.sec) - b.sec) * 1'000'000'000 +
                     (static_cast<__int128>(a.nsec) - static_cast<__int128>(b.nsec));
  const __int128 m = d < 0 ? -d : d;
  // A distance too large for the return type is capped, so it still compares as far away instead
  // of wrapping to a small or negative number.
  return m > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(m);
}

Stepped<void> update_metadata(RunState& applier, const ObjectId& object, const TNode& target) {
  CurNode& cur = applier.current.at(object);
  if (cur.links.empty()) return StepError::changed("no entry");
  // One link is enough: hard links share one inode, and the metadata belongs to the inode.
  const Link first = *cur.links.begin();
  auto place = open_stage_name(applier, first.parent, first.name);
  if (!place.ok()) return std::move(place).error();
  if (auto c = check_unchanged(applier.current, object, place->folder, place->name); !c.ok()) return std::move(c).error();
  auto path = path_of_link(applier.current, first);
  if (!path.ok()) return StepError::fatal(std::move(path).error());
  // Used twice: handed to apply_metadata_of as the earlier state, and compared with the target
  // below to tell whether the times were meant to move.
  const Metadata previous = cur.metadata;
  if (auto m = apply_metadata_of(applier, place->folder, place->name, cur.kind(), target.body.metadata, &previous, *path);
      !m.ok()) {
    return std::move(m).error();
  }
  CurNode& node = applier.current.at(object);
  if (node.fingerprint) {
    // A file that has vanished fails the step; any other stat error keeps the old fingerprint and
    // still takes the new metadata.
    auto st = place->folder.stat(place->name);
    if (!st.ok() && st.error().has_code(ENOENT)) return StepError::from(st.error());
    if (st.ok()) {
      const Fingerprint& fp = *node.fingerprint;
      bool accept;
      // Neither time was meant to move, so mtime must still be exactly the recorded one. Neither
      // test looks at ctime, because applying metadata can move it by itself.
      if (previous.mtime == target.body.metadata.mtime && previous.btime == target.body.metadata.btime) {
        accept = st->ino == fp.ino && st->size == fp.size && st->mtime == fp.mtime;
      } else {
        // The times were meant to move, and the file system may round them, so mtime may miss the
        // target by the precision plus two seconds. With a precision of 100 ns the grain is
        // 2'000'000'100 ns: 1.5 s off passes, 3 s off fails unless mtime is still the recorded
        // one.
        const std::int64_t grain = static_cast<std::int64_t>(place->folder.fstype_precision_ns()) + 2'000'000'000;
        accept = st->ino == fp.ino && st->size == fp.size &&
                 (nanos_between(st->mtime, target.body.metadata.mtime) <= grain || st->mtime == fp.mtime);
      }
      if (!accept) return StepError::changed("the file changed during this sync");
      node.fingerprint = fingerprint_of(*st);
    }
  } else {
    refresh_fingerprint(applier.current, object, place->folder, place->name);
  }
  node.metadata = target.body.metadata;
  applier.to_record.insert(object);
  return {};
}

Stepped<void> replace_file(RunState& applier, const ObjectId& object, const TNode& target) {
  CurNode& cur = applier.current.at(object);
  if (cur.links.empty()) return StepError::changed("no entry");
  // A copy in the order of the node's links: the first gets the new file, and the loop further
  // down links the others to it.
  const std::vector<Link> links(cur.links.begin(), cur.links.end());
  const Link& first = links.front();
  auto place = open_stage_name(applier, first.parent, first.name);
  if (!place.ok()) return std::move(place).error();
  if (auto w = applier.open_for_writing(first.parent, place->folder); !w.ok()) return std::move(w).error();
  if (auto c = check_unchanged(applier.current, object, place->folder, place->name); !c.ok()) return std::move(c).error();
  auto path = path_of_link(applier.current, first);
  if (!path.ok()) return StepError::fatal(std::move(path).error());
  // write_object takes the folder as a shared pointer. place->folder is moved from here on, so the
  // later steps use `folder` and `name`.
  auto folder = std::make_shared<fsops::Dir>(std::move(place->folder));
  const std::string name = place->name;
  auto written = write_object(applier, folder, object, target.body, *path);
  if (!written.ok()) return std::move(written).error();
  auto finished = finish_temp(std::move(written).value());
  if (!finished.ok()) return std::move(finished).error();
  Temp temp = std::move(finished).value();
  crash::point("replace: temporary flushed");

  state::State& state = *applier.root().state;
  const std::string relink_key = engine::record::relink_key(object);
  bool relinking = links.size() > 1;
  if (relinking) {
    if (!applier.current.at(object).fingerprint) return StepError::not_observed();
    auto st = folder->stat(temp.name());
    if (!st.ok()) return StepError::from(st.error());
    RelinkIntent intent;
    intent.first = *path;
    for (std::size_t i = 1; i < links.size(); ++i) {
      auto p = path_of_link(applier.current, links[i]);
      if (!p.ok()) return StepError::fatal(std::move(p).error());
      intent.others.push_back(std::move(p).take());
    }
    // A rename keeps the inode, so this number marks the new file under its temporary, aside and
    // final names alike.
    intent.new_ino = st->ino;
    intent.old = *applier.current.at(object).fingerprint;
    if (const Content::File* f = applier.current.at(object).content.file()) intent.old_manifest = f->manifest;
    // Stored before any name changes: between the first exchange and the last link, the names lead
    // to two different inodes.
    if (auto put = state.put_intent(relink_key, intent); !put.ok()) return StepError::fatal(std::move(put).error());
    crash::point("replace: relink record written");
  }
  // For failures that leave the names on the old inode, where the record has nothing left to
  // describe. If dropping it fails, that fatal error replaces `e`.
  auto give_up = [&](StepError e) -> StepError {
    if (relinking) {
      if (auto d = state.drop_intent(relink_key); !d.ok()) return StepError::fatal(std::move(d).error());
    }
    return e;
  };
  // Checked a second time, since write_object may have spent long on downloads after the first
  // check.
  if (auto c = check_unchanged(applier.current, object, *folder, name); !c.ok()) return give_up(std::move(c).error());
  const std::string aside = root::aside_name(applier.root().temp_prefix, name);
  if (auto r = folder->rename_new(temp.name(), *folder, aside); !r.ok()) return give_up(StepError::from(r.error()));
  (void)temp.take_name();
  crash::point("replace: new version set aside");
  auto swapped = swap_names(applier.root().temp_prefix, *folder, aside, name);
  if (!swapped.ok()) return StepError::from(swapped.error());
  crash::point("replace: exchanged");
  // When true, the aside name now holds the old file; when false, nothing was exchanged and the
  // new file is renamed over the old name.
  if (*swapped) {
    // Looking at the old file after the exchange catches a write that landed between
    // check_unchanged and the swap, while the old file still exists and can go back.
    if (!matches_scan(applier.current, object, *folder, aside)) {
      // The old file was written to just now: put it back.
      auto back = swap_names(applier.root().temp_prefix, *folder, aside, name);
      if (!back.ok()) return StepError::from(back.error());
      (void)folder->unlink(aside);
      return give_up(StepError::changed("the file changed during this sync"));
    }
    if (auto u = folder->unlink(aside); !u.ok()) return StepError::from(u.error());
    crash::point("replace: old version removed");
  } else if (auto r = folder->rename_over(aside, *folder, name); !r.ok()) {
    return StepError::from(r.error());
  }
  applier.touched_folders.insert(first.parent);

  bool other_changed = false;
  // The empty fallback is not compared with anything: with several links a missing fingerprint has
  // already returned above, and with one link the loop does not run.
  const Fingerprint old = applier.current.at(object).fingerprint.value_or(Fingerprint{});
  for (std::size_t i = 1; i < links.size(); ++i) {
    const Link& link = links[i];
    auto at = open_stage_name(applier, link.parent, link.name);
    if (!at.ok()) return std::move(at).error();
    if (auto w = applier.open_for_writing(link.parent, at->folder); !w.ok()) return std::move(w).error();
    const std::string link_aside = root::aside_name(applier.root().temp_prefix, at->name);
    if (auto l = folder->hard_link(name, at->folder, link_aside); !l.ok()) return StepError::from(l.error());
    crash::point("replace: new version linked aside");
    auto ex = swap_names(applier.root().temp_prefix, at->folder, link_aside, at->name);
    if (!ex.ok()) return StepError::from(ex.error());
    crash::point("replace: link exchanged");
    if (*ex) {
      auto st = at->folder.stat(link_aside);
      if (!st.ok()) return StepError::from(st.error());
      // ctime is left out, because removing the inode's other names moves it.
      const bool unchanged = st->dev == old.dev && st->ino == old.ino && st->size == old.size && st->mtime == old.mtime;
      if (!unchanged) other_changed = true;
      // A changed file is removed only while another name still leads to it. With links a, b and
      // c, a write after a's exchange shows at both b and c: b's entry goes, as the count is 2,
      // but c's is the last one and stays under its aside name.
      if (unchanged || st->nlink >= 2) {
        if (auto u = at->folder.unlink(link_aside); !u.ok()) return StepError::from(u.error());
        crash::point("replace: old link removed");
      }
    } else if (auto r = at->folder.rename_over(link_aside, at->folder, at->name); !r.ok()) {
      return StepError::from(r.error());
    }
    applier.touched_folders.insert(link.parent);
  }
  if (relinking) {
    // Each name leads to the new inode by now, also when one had changed, so the record goes in
    // both cases.
    if (auto d = state.drop_intent(relink_key); !d.ok()) return StepError::fatal(std::move(d).error());
    crash::point("replace: relink record dropped");
  }
  CurNode& node = applier.current.at(object);
  node.content = target.body.content;
  node.metadata = target.body.metadata;
  // Read after the loop, since every hard link made to the new inode moves its ctime.
  if (auto st = folder->stat(name); st.ok()) node.fingerprint = fingerprint_of(*st);
  refresh_ctime(applier.current, object, *folder, name);
  applier.to_record.insert(object);
  if (other_changed) return StepError::changed("another name of this file changed during this sync");
  return {};
}

}  // namespace

Result<void> place_objects(RunState& applier, const MergedTree& targets) {
  for (const auto& [object, target] : targets) {
    if (object == kRootId || target.body.content.is_dir()) continue;
    auto cur = applier.current.find(object);
    // Both ways below start from an existing file or link, so objects not on disk, or standing
    // there as folders, are passed over.
    if (cur == applier.current.end() || cur->second.kind() == ObjectKind::Dir) continue;
    Stepped<void> done;
    if (same_file_or_link(cur->second.content, target.body.content)) {
      if (cur->second.metadata == target.body.metadata) continue;
      done = update_metadata(applier, object, target);
    } else {
      done = replace_file(applier, object, target);
    }
    if (done.ok()) continue;
    std::string display;
    if (auto it = applier.current.find(object); it != applier.current.end() && !it->second.links.empty()) {
      if (auto p = path_of_link(applier.current, *it->second.links.begin()); p.ok()) display = name::display_path(*p);
    }
    // An error handed back by record_failure ends the pass; otherwise the loop goes on with the
    // next object.
    if (auto end = applier.record_failure(object, display, std::move(done).error())) return std::move(*end);
  }
  return ok();
}

}  // namespace tovik::apply
