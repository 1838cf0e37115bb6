/*
 * Carries out one run of the applier, from the merge's decisions to the stored rows. run_steps
 * builds a Run over the RunState, and go() takes it through its phases: fetch and space check,
 * work records, conflict copies, ordered steps, updates in place, folder metadata and rows. The
 * phases share the RunState: fetch fills the plans that writing uses, steps change `current`, and
 * failures gather in its lists. Intents are stored before the disk changes they cover and are
 * dropped only with the last rows of a clean run, so their order must be kept.
 */
#include "engine/apply/run.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <span>

#include "engine/apply/batch.h"
#include "engine/apply/checks.h"
#include "engine/apply/crash_point.h"
#include "engine/apply/current_nodes.h"
#include "engine/apply/create_remove.h"
#include "engine/apply/flush.h"
#include "engine/apply/folders.h"
#include "engine/apply/move.h"
#include "engine/apply/places.h"
#include "engine/apply/rows.h"
#include "engine/apply/run_state.h"
#include "engine/apply/schedule.h"
#include "engine/apply/settle.h"
#include "engine/apply/update.h"
#include "engine/apply/write.h"
#include "engine/fs/progress.h"
#include "engine/state/record.h"
#include "engine/state/state.h"
#include "protocol/hex.h"
#include "protocol/name.h"
#include "protocol/tree.h"

namespace tovik::apply {
namespace {

constexpr std::size_t kManifestBatch = 2000;
// This is 2 GiB, the most that the space check counts for chunks on their way, however much is
// missing.
constexpr std::uint64_t kChunksInFlight = 2147483648ull;
constexpr std::uint64_t kRecordBytes = 8192;

// Rounds up to whole 4096-byte pages: 1 gives 4096, 4096 stays, 4097 gives 8192. Values within
// 4095 of the maximum become the maximum instead of wrapping to a small size.
std::uint64_t round_up(std::uint64_t n) { return n > UINT64_MAX - 4095 ? UINT64_MAX : (n + 4095) / 4096 * 4096; }

// The room a file takes: what its runs hold (holes take none), in pages.
std::uint64_t stored_size(const Manifest& m) { return round_up(held_bytes(m)); }

// The path is for messages only, so a link whose path cannot be formed gives an empty text, not an
// error.
std::string display(const CurNodes& current, const Link& link) {
  auto p = path_of_link(current, link);
  return p.ok() ? name::display_path(*p) : std::string();
}

// The run, in the order its work must happen. Each phase either goes on,
// or ends the run with an error, or stops it early (stopped).
class Run {
 public:
  // `d.tree` must not be null here; run_steps puts an empty tree in its place. Both arguments are
  // kept by reference and must outlive the Run.
  Run(RunState& a, const Decisions& d) : a_(a), d_(d), decided_(*d.tree) {}

  Result<void> go() {
    if (a_.client != nullptr) {
      auto fetched = fetch();
      if (!fetched.ok()) {
        // record_failure decides whether the failure ends the run with an error. If it does not,
        // the run stops early with success, before any record is written.
        if (auto end = a_.record_failure(ObjectId(), "", std::move(fetched).error())) return std::move(*end);
        a_.stopped = true;
        return ok();
      }
      // Too little space ends the run with its own error and does not pass through record_failure.
      if (space_error_) return std::move(*space_error_);
    }
    TOVIK_TRY(write_notes());
    TOVIK_TRY(write_arriving());
    // The steps are the local plan, as a dry run shows it: from what is
    // here with the copies kept aside, which keep_copies then makes so.
    auto steps = local_plan(a_.current, decided_, copies());
    TOVIK_TRY(keep_copies());
    crash::point("run: records written");
    // Anything that went wrong up to here, such as a copy that could not be moved aside, stops the
    // run before the first step. A failed plan is reported only after this check.
    if (!a_.changed.empty() || !a_.not_applied.empty()) {
      a_.stopped = true;
      return ok();
    }
    if (!steps.ok()) return std::move(steps).error();
    progress::total(steps->size());
    // This replaces the id order that fetch used for its first wave.
    plan_write_order(a_, *steps, decided_);
    // These rows must reach the state before step_loop unlinks anything they name.
    TOVIK_TRY(store_rows_before(a_, *steps));
    crash::point("run: rows before the steps stored");
    TOVIK_TRY(step_loop(*steps));
    a_.written.clear();
    TOVIK_TRY(place_objects(a_, decided_));
    crash::point("run: files updated");
    TOVIK_TRY(flush_folders(a_));
    TOVIK_TRY(record_touched(a_, decided_));
    TOVIK_TRY(store_moved_rows(a_, decided_));
    // When no step succeeded, the folders the steps touched were touched by
    // failed steps only (a temporary written and removed); their metadata,
    // as decided already, is only put back as it was.
    std::set<ObjectId> only_put_back;
    if (a_.applied == 0) {
      for (const ObjectId& f : a_.touched_folders) {
        const auto cur = a_.current.find(f);
        const auto d = decided_.find(f);
        if (cur != a_.current.end() && d != decided_.end() && !a_.to_record.contains(f) &&
            cur->second.metadata == d->second.body.metadata)
          only_put_back.insert(f);
      }
    }
    TOVIK_TRY(apply_folder_metadata(a_, decided_));
    // Only a run without failures may drop work records. The records this run wrote join those
    // handed in, and go in the same transaction as the rows.
    if (a_.changed.empty() && a_.not_applied.empty()) {
      std::vector<std::pair<ObjectId, std::string>> settling = d_.settling;
      settling.insert(settling.end(), arriving_keys_.begin(), arriving_keys_.end());
      TOVIK_TRY(store_pending_rows_settling(a_, decided_, settling));
    }
    // After a clean run the queue is already empty here. After one with failures this stores the
    // rows that were reached and leaves all the settling records for later.
    TOVIK_TRY(store_pending_rows(a_, {}));
    crash::point("run: rows stored");
    // Folders whose metadata was only put back changed nothing: another
    // pass would meet the same failures again.
    a_.changed_anything = a_.applied > 0 || (d_.copies != nullptr && !d_.copies->empty()) ||
                          std::any_of(a_.to_record.begin(), a_.to_record.end(),
                                      [&](const ObjectId& o) { return !only_put_back.contains(o); });
    return ok();
  }

 private:
  std::span<const ConflictCopy> copies() const {
    if (d_.copies == nullptr) return {};
    return *d_.copies;
  }
  bool is_copy(const ObjectId& object) const {
    return std::ranges::any_of(copies(), [&](const ConflictCopy& c) { return c.copy == object; });
  }

  // Steps 1 to 6: what comes down, its manifests, the space it needs and
  // the first wave of its chunks. A failure here is a step error.
  Stepped<void> fetch() {
    state::State& state = *a_.root().state;
    for (const auto& [object, node] : decided_) {
      const Content::File* f = node.body.content.file();
      // A conflict copy has its content here already, under the object it is split from, so it is
      // not fetched.
      if (f == nullptr || is_copy(object)) continue;
      auto cur = a_.current.find(object);
      // A file whose metadata or links alone differ has nothing to download.
      if (cur != a_.current.end() && cur->second.content == node.body.content) continue;
      a_.coming_down.emplace(object, f->manifest);
    }
    const std::uint64_t files_down = a_.coming_down.size();

    std::vector<Hash> missing;
    std::set<Hash> asked;
    for (const auto& [object, hash] : a_.coming_down) {
      // Files with equal content share a manifest hash, which is looked up once.
      if (!asked.insert(hash).second) continue;
      auto has = state.has_manifest(hash);
      if (!has.ok()) return StepError::fatal(std::move(has).error());
      if (*has) continue;
      missing.push_back(hash);
      // With 4500 missing manifests, two full batches go out here and the last 500 after the loop.
      if (missing.size() == kManifestBatch) {
        if (auto got = fetch_manifests(a_, missing); !got.ok()) return got;
        missing.clear();
      }
    }
    if (!missing.empty()) {
      if (auto got = fetch_manifests(a_, missing); !got.ok()) return got;
    }

    std::uint64_t new_files = 0;
    std::int64_t growth = 0;
    std::uint64_t largest = 0;
    std::map<Hash, std::uint32_t> chunks;
    for (const auto& [object, hash] : a_.coming_down) {
      auto m = load_manifest(state, a_.client, hash);
      if (!m.ok() && !m.error().has(ErrorKind::Decode)) return StepError::fatal(std::move(m).error());
      // A manifest that does not read, or does not describe the file's size,
      // is planned for nothing: the file's write reports it.
      if (!m.ok() || manifest_mismatch(*m, decided_.at(object).body.content.file()->size)) continue;
      // The plan keeps each chunk in file order, repeats included. `chunk_uses` counts those
      // repeats too, while `chunks` holds a hash once, so a chunk used three times has three uses
      // but its length is counted once for the download.
      std::vector<ChunkRef>& plan = a_.fetch_plan[object];
      for (const Segment& s : m->segments) {
        for (const ChunkRef& c : s.chunks) {
          plan.push_back(c);
          ++a_.chunk_uses[c.hash];
          chunks.emplace(c.hash, c.len);
        }
      }
      const std::uint64_t size = stored_size(*m);
      std::optional<std::uint64_t> old_size;
      auto cur = a_.current.find(object);
      if (cur != a_.current.end()) {
        if (const Content::File* old = cur->second.content.file()) {
          // The old manifest is looked up without a client, so sizing does not fetch it. If it
          // cannot be loaded, the file is counted as wholly new, which asks for more room rather
          // than less.
          if (auto om = load_manifest(state, nullptr, old->manifest); om.ok()) old_size = stored_size(*om);
        }
      }
      if (old_size) {
        growth += static_cast<std::int64_t>(size) - static_cast<std::int64_t>(*old_size);
        largest = std::max(largest, size);
      } else {
        new_files += size;
      }
    }
    // Replacements need their net growth plus one whole copy of the largest. Files going from 8 to
    // 12 MiB and from 10 to 4 MiB give growth of -2, taken as 0, and a largest of 12, so 12 MiB
    // plus the new files.
    const std::uint64_t files = static_cast<std::uint64_t>(std::max<std::int64_t>(0, growth)) + largest + new_files;

    auto spool = spool_folder(a_);
    if (!spool.ok()) return std::move(spool).error();
    std::uint64_t missing_bytes = 0;
    for (const auto& [hash, len] : chunks) {
      auto st = (*spool)->stat(hex::encode(hash.span()));
      if (st.ok()) {
        a_.spooled.insert(hash);
      } else if (st.error().has_code(ENOENT)) {
        // Only ENOENT means the chunk is still to be fetched; another error says nothing about its
        // presence and fails the fetch.
        missing_bytes += len;
      } else {
        return StepError::from(st.error());
      }
    }
    if (auto* p = progress::current()) p->add(p->to_download, missing_bytes);
    const std::uint64_t in_flight = std::min(missing_bytes, kChunksInFlight);

    struct statvfs vfs {};
    if (::fstatvfs(a_.root().dir->fd(), &vfs) != 0) return StepError::from(Error::os(errno));
    const std::uint64_t blocks = vfs.f_bavail;
    const std::uint64_t fragment = vfs.f_frsize;
    // The product is formed only when it fits in 64 bits. A larger amount of free space goes
    // without the check.
    if (fragment == 0 || blocks <= UINT64_MAX / fragment) {
      auto fits = check_space(files, in_flight, files_down * kRecordBytes, blocks * fragment);
      if (!fits.ok()) {
        // The error is put aside and fetch succeeds, so that go() can return it as it is. No chunk
        // has been requested yet.
        space_error_ = std::move(fits).error();
        return {};
      }
    }

    if (files_down > 0) {
      // The first wave follows the ids until the steps fix the order.
      a_.write_order.clear();
      for (const auto& [object, hash] : a_.coming_down) a_.write_order.push_back(object);
      // `files_down` above zero means `coming_down` has an entry, so front() is valid.
      if (auto got = prefetch_chunks(a_, a_.write_order.front()); !got.ok()) return got;
    }
    return {};
  }

  Result<void> write_notes() {
    if (d_.notes == nullptr || d_.notes->empty()) return ok();
    std::vector<std::pair<std::string, NoteIntent>> items;
    for (const auto& [object, text] : *d_.notes) {
      NoteIntent n{object, text};
      items.emplace_back(engine::record::note_key(n), std::move(n));
    }
    return a_.root().state->put_intents(items);
  }

  // True when the object is in the base or has a row, that is, when this device has met it before.
  bool has_known_entry(const ObjectId& object) const {
    if (a_.base != nullptr && a_.base->find(object) != nullptr) return true;
    return a_.rows != nullptr && a_.rows->contains(object);
  }

  Result<void> write_arriving() {
    // Folders whose entries the run changes.
    std::set<ObjectId> touched;
    // Adds the parents of links in `a` that `b` lacks. Called both ways round, it finds folders
    // that gain an entry as well as those that lose one: for {p/x} and {q/x}, both p and q.
    auto note_parents = [&](const std::set<Link>& a, const std::set<Link>& b) {
      for (const Link& l : a) {
        if (!b.contains(l)) touched.insert(l.parent);
      }
    };
    static const std::set<Link> kNone;
    for (const auto& [object, node] : decided_) {
      auto cur = a_.current.find(object);
      const std::set<Link>& now = cur == a_.current.end() ? kNone : cur->second.links;
      note_parents(node.links, now);
      note_parents(now, node.links);
    }
    for (const auto& [object, cur] : a_.current) {
      // An object without a decided node goes away entirely, so the parent of each of its links is
      // touched.
      if (!decided_.contains(object)) note_parents(cur.links, kNone);
    }

    std::vector<std::pair<std::string, Arriving>> items;
    items.reserve(decided_.size());
    arriving_keys_.reserve(decided_.size());
    for (const auto& [object, node] : decided_) {
      const Node* live = a_.server == nullptr ? nullptr : a_.server->get_live(object);
      // Without a live node on the server there is no arrival to record.
      if (live == nullptr) continue;
      auto cur = a_.current.find(object);
      bool arrives;
      if (cur == a_.current.end()) {
        arrives = true;
      } else if (!cur->second.fingerprint) {
        // This must be tested before content: an entry without a fingerprint gets no record, even
        // where its content differs.
        arrives = false;
      } else if (cur->second.content != node.body.content) {
        arrives = true;
      } else if (cur->second.metadata == node.body.metadata && cur->second.links == node.links) {
        arrives = false;
      } else {
        // Content is equal, but metadata or links differ. This counts as an arrival only for an
        // object known here before.
        arrives = has_known_entry(object);
      }
      if (!arrives) continue;
      Arriving r;
      r.object = object;
      r.body = node.body;
      r.links = node.links;
      r.names = live->links;
      r.folder_touched = node.body.content.is_dir() && touched.contains(object);
      r.policy = a_.policy;
      r.made = cur == a_.current.end();
      std::string key = engine::record::arriving_key(r);
      // The key is kept so that a clean run can drop this record with its last rows.
      arriving_keys_.emplace_back(object, key);
      items.emplace_back(std::move(key), std::move(r));
    }
    if (items.empty()) return ok();
    return a_.root().state->put_intents(items);
  }

  // Step 9's local copies: recorded, then moved aside under their names.
  Result<void> keep_copies() {
    if (d_.copies == nullptr || d_.copies->empty()) return ok();
    std::vector<std::pair<std::string, CopyIntent>> items;
    // Every intent is built before the first copy is moved, since its paths come from `current`,
    // which keep_copy changes.
    for (const ConflictCopy& c : *d_.copies) items.emplace_back(engine::record::copy_key(intent_of(c)), intent_of(c));
    // All copies are on record before any rename, so an interruption between two of them still
    // leaves the later ones described.
    TOVIK_TRY(a_.root().state->put_intents(items));
    for (std::size_t i = 0; i < d_.copies->size(); ++i) {
      const ConflictCopy& c = (*d_.copies)[i];
      TOVIK_TRY(keep_copy(c, items[i].first, items[i].second));
    }
    return ok();
  }

  CopyIntent intent_of(const ConflictCopy& c) const {
    CopyIntent intent;
    intent.copy = c.copy;
    intent.conflict_of = ConflictOf{c.object, c.competing_revision};
    auto cur = a_.current.find(c.object);
    if (cur != a_.current.end()) {
      // Device, inode and kind identify the entry itself, whichever of its names it has at the
      // time.
      if (cur->second.fingerprint) {
        intent.dev = cur->second.fingerprint->dev;
        intent.ino = cur->second.fingerprint->ino;
        intent.is = CopyIs{cur->second.kind(), cur->second.fingerprint->btime};
      }
      for (const Rename& m : c.moves) {
        auto from = path_of_link(a_.current, m.from);
        auto to = path_of_link(a_.current, m.to);
        // A move is recorded only if both its ends can be written as paths.
        if (from.ok() && to.ok()) intent.moves.push_back(CopyMove{std::move(from).take(), std::move(to).take()});
      }
    }
    return intent;
  }

  Result<void> keep_copy(const ConflictCopy& c, const std::string& key, const CopyIntent& intent) {
    auto cur = a_.current.find(c.object);
    if (cur == a_.current.end()) return ok();
    for (const Rename& m : c.moves) {
      if (m.from == m.to) continue;
      const std::string path = display(a_.current, m.from);
      auto moved = move_aside(m);
      if (!moved.ok()) {
        if (auto end = a_.record_failure(c.copy, path, std::move(moved).error())) return std::move(*end);
        // A failure that does not end the run leaves this copy here: `current` keeps the object,
        // no row is stored, and the intent put earlier stays.
        return ok();
      }
    }
    // The entry is the copy now; the object itself is no longer here.
    set_aside(a_.current, c);
    // A rename can change an entry's ctime, so the fingerprint is refreshed through one of its new
    // names before it goes into the row.
    if (const std::set<Link>& links = a_.current.at(c.copy).links; !links.empty()) {
      const Link first = *links.begin();
      if (auto at = open_stage_name(a_, first.parent, first.name); at.ok())
        refresh_ctime(a_.current, c.copy, at->folder, at->name);
    }
    const CurNode& node = a_.current.at(c.copy);
    Row row;
    if (node.fingerprint) row.fp = *node.fingerprint;
    // The row is built from `current` without reading the file again, so it is marked racy.
    row.racy = true;
    row.content = node.content;
    row.scan = node.metadata;
    row.held = node.links;
    if (a_.rows != nullptr) (*a_.rows)[c.copy] = row;
    // The row and the intent go to the state in one call. The row is also put in the round's
    // `rows` above, so both agree on the copy.
    return a_.root().state->store_rows_with_intent(key, intent, state::RowList{{c.copy, row}});
  }

  Stepped<void> move_aside(const Rename& m) {
    auto src = open_stage_name(a_, m.from.parent, m.from.name);
    if (!src.ok()) return std::move(src).error();
    auto dst = open_stage_name(a_, m.to.parent, m.to.name);
    if (!dst.ok()) return std::move(dst).error();
    // Only the destination folder is opened for writing here, before the rename is tried.
    if (auto w = a_.open_for_writing(m.to.parent, dst->folder); !w.ok()) return w;
    // rename_new's failure is judged at the destination name, since the new name is what the
    // folder may refuse.
    if (auto r = src->folder.rename_new(src->name, dst->folder, dst->name); !r.ok()) {
      return name_failure(dst->folder, dst->name, r.error());
    }
    a_.touched_folders.insert(m.to.parent);
    return {};
  }

  Result<void> step_loop(const std::vector<TopoOp>& steps) {
    std::set<ObjectId> excluded;
    std::size_t batched_to = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const TopoOp& op = steps[i];
      auto d = decided_.find(op.object);
      if (op.kind == TopoOp::Kind::Create && i >= batched_to && d != decided_.end() &&
          d->second.body.content.file() != nullptr) {
        // write_batch returns how many steps it covered. If it returns 5 at step 3, `batched_to`
        // is 8 and steps 3 to 7 ask for no other batch, though each still passes through one_step.
        batched_to = i + write_batch(a_, std::span<const TopoOp>(steps).subspan(i), decided_, excluded);
      }
      TOVIK_TRY(one_step(op, excluded));
      crash::point("run: step done");
      progress::done(1);
    }
    return ok();
  }

  Result<void> one_step(const TopoOp& op, std::set<ObjectId>& excluded) {
    // Nothing can be made in a folder that was not created. A skipped Create is itself excluded,
    // so the skip passes down the tree as its children's steps come up. Skipped steps do not count
    // as applied.
    if ((op.kind == TopoOp::Kind::Create || op.kind == TopoOp::Kind::Link) && excluded.contains(op.link.parent)) {
      if (op.kind == TopoOp::Kind::Create) {
        excluded.insert(op.object);
        hold_at_no_place(a_, op.object);
      }
      return ok();
    }
    if (op.kind == TopoOp::Kind::Unlink) {
      auto cur = a_.current.find(op.object);
      // A flagged entry is only forgotten: it leaves `current`, the round's rows and the state,
      // and unlink_object is not called.
      if (cur != a_.current.end() && cur->second.flag) {
        a_.current.erase(cur);
        if (a_.rows != nullptr) a_.rows->erase(op.object);
        return a_.root().state->store_rows({}, {op.object});
      }
    }
    // The path is taken before the step runs, because the step may change the links it is formed
    // from.
    const std::string path = display(a_.current, op.link);
    Stepped<void> done;
    switch (op.kind) {
      case TopoOp::Kind::Create: {
        auto d = decided_.find(op.object);
        if (d == decided_.end()) {
          return Error::other("the object " + op.object.to_string() + " is to be created but has no decided node");
        }
        done = create_object(a_, op.object, op.link, d->second.body);
        break;
      }
      case TopoOp::Kind::Link: {
        // An object whose first place here could not hold it is made at
        // its next one.
        auto d = decided_.find(op.object);
        if (excluded.contains(op.object) && !a_.current.contains(op.object) && d != decided_.end()) {
          done = create_object(a_, op.object, op.link, d->second.body);
          // Once the object exists, later steps that put entries into it must no longer be
          // skipped.
          if (done.ok()) excluded.erase(op.object);
          break;
        }
        done = link_object(a_, op.object, op.link);
        break;
      }
      case TopoOp::Kind::Unlink:
        done = unlink_object(a_, op.object, op.link);
        break;
      case TopoOp::Kind::Move:
        done = move_step(a_, decided_, op.object, op.link, op.to);
        break;
    }
    if (done.ok()) {
      ++a_.applied;
      return ok();
    }
    StepError e = std::move(done).error();
    // An object whose creation failed is at no place here, whatever the
    // reason: held there before the next step, so that no later pass takes
    // it for deleted here.
    if (op.kind == TopoOp::Kind::Create && e.kind != StepError::Kind::DiskFull && e.kind != StepError::Kind::Fatal)
      hold_at_no_place(a_, op.object);
    // A place that cannot hold the name is reported in `cannot_hold` and the loop goes on. Only a
    // Create excludes the object; a failed Link leaves its other places as they are.
    if (e.kind == StepError::Kind::CannotApply &&
        (op.kind == TopoOp::Kind::Create || op.kind == TopoOp::Kind::Link)) {
      a_.cannot_hold.push_back(CannotHold{e.text, e.same_name, op.link, op.object, path});
      if (op.kind == TopoOp::Kind::Create) excluded.insert(op.object);
      return ok();
    }
    if (auto end = a_.record_failure(op.object, path, std::move(e))) return std::move(*end);
    return ok();
  }

  RunState& a_;
  const Decisions& d_;
  const MergedTree& decided_;
  std::optional<Error> space_error_;
  std::vector<std::pair<ObjectId, std::string>> arriving_keys_;
};

}  // namespace

std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double x = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // The unit stops at TiB: 1572864 is 1536 KiB and so "1.5 MiB", while 2048 TiB stays "2048.0
  // TiB".
  while (x >= 1024.0 && unit < 3) {
    x /= 1024.0;
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", x, kUnits[unit]);
  return buf;
}

Result<void> check_space(std::uint64_t files, std::uint64_t chunks, std::uint64_t records, std::uint64_t free) {
  std::uint64_t needed = files;
  // The sum stops at the maximum instead of wrapping, so a huge need cannot look small. Needing
  // exactly what is free passes.
  for (std::uint64_t more : {chunks, records}) needed = needed > UINT64_MAX - more ? UINT64_MAX : needed + more;
  if (needed <= free) return ok();
  return Error::other("this disk would be full: what comes down needs about " + size_text(needed) + " free here (" +
                      size_text(files) + " of files, " + size_text(chunks) + " for chunks on their way, " +
                      size_text(records) + " for this device's records), and " + size_text(free) +
                      " is free. Nothing was changed: free some space, or leave folders out with .tovik/ignore or "
                      "`tovik exclude`, and sync again");
}

Applied RunState::result() && {
  // The flush threads end with the run, whatever its outcome.
  flushers.reset();
  Applied out;
  out.changed = std::move(changed);
  out.not_applied = std::move(not_applied);
  out.metadata_not_applied = std::move(metadata_not_applied);
  out.metadata_applied = std::move(metadata_applied);
  out.cannot_hold = std::move(cannot_hold);
  out.gone = std::move(gone);
  out.applied = applied;
  out.stopped = stopped;
  out.changed_anything = changed_anything;
  out.current = std::move(current);
  return out;
}

Result<Applied> run_steps(RunState state, const Decisions& decisions) {
  static const MergedTree kNothing;
  // The decisions are copied so that a missing tree can be replaced by the static empty one,
  // leaving the caller's untouched.
  Decisions d = decisions;
  if (d.tree == nullptr) d.tree = &kNothing;
  Run run(state, d);
  auto done = run.go();
  // The result is taken even when the run failed, because taking it also ends the flush threads.
  // `run` refers to `state` and must not be used after this.
  Applied out = std::move(state).result();
  if (!done.ok()) return std::move(done).error();
  return out;
}

// Uses up the applier: its root, current nodes and inputs move into the run's state, so it can run
// once.
Result<Applied> Applier::run(const Decisions& decisions) && {
  return run_steps(RunState(std::move(root_), std::move(current_), std::move(inputs_)), decisions);
}

}  // namespace tovik::apply
