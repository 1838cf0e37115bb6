#include "engine/sync/round.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <tuple>
#include <unordered_set>

#include "engine/apply/applier.h"
#include "engine/apply/current_nodes.h"
#include "engine/apply/fs_keeps.h"
#include "engine/apply/recover.h"
#include "engine/apply/run.h"
#include "engine/client/client.h"
#include "engine/decide/rules.h"
#include "engine/decide/selection.h"
#include "engine/detect/known.h"
#include "engine/fs/progress.h"
#include "engine/state/record.h"
#include "engine/state/root.h"
#include "engine/state/state.h"
#include "engine/sync/activity.h"
#include "engine/sync/fast_path.h"
#include "engine/sync/finish.h"
#include "engine/sync/journal.h"
#include "engine/sync/push.h"
#include "engine/sync/pass.h"
#include "engine/sync/scan_phase.h"
#include "engine/sync/steps.h"
#include "engine/sync/sync.h"

namespace tovik::sync {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::nanoseconds;

bool same_content(const Content& a, const Content& b) {
  if (a.kind() != b.kind()) return false;
  if (const auto* f = a.file()) return f->size == b.file()->size && f->manifest == b.file()->manifest;
  if (const auto* l = a.symlink()) return l->target == b.symlink()->target;
  return true;
}

// What the last pass agreed with the server of each object of its merged
// tree: an object whose disk, decided node and server node all agree has
// its row settled; any other keeps its row as it is, so that the next sync
// sees what is still to do.
std::map<ObjectId, Agreed> agreed_of(const Merged& merged, const Tree& server, const apply::CurNodes& current) {
  std::map<ObjectId, Agreed> out;
  for (const auto& [id, node] : merged.tree) {
    Agreed a;
    a.links = node.links;
    const Node* there = server.get_live(id);
    auto here = current.find(id);
    a.leave_row = !there || there->links != node.links || !(there->body == node.body) || here == current.end() ||
                  here->second.links != node.links || !same_content(here->second.content, node.body.content);
    out.emplace(id, std::move(a));
  }
  return out;
}

// The notes of the merge and those a refused commit left, as note operations.
Result<std::vector<Op>> note_ops(state::State& st, const Merged& merged) {
  std::vector<Op> ops;
  std::set<std::pair<ObjectId, std::string>> seen;
  auto add = [&](const ObjectId& object, const std::string& text) {
    if (!seen.emplace(object, text).second) return;
    ops.emplace_back(Op::Note{object, text, {}});
  };
  for (const auto& [object, text] : merged.notes) add(object, text);
  for (const auto& [key, intent] : TOVIK_TRY(st.load_intents<NoteIntent>(engine::record::kNotePrefix)))
    add(intent.object, intent.text);
  return ops;
}

bool is_conflict(ReportKind kind) { return kind == ReportKind::ConflictCopy; }

std::size_t hash_of(const std::string& text) { return std::hash<std::string>{}(text); }
std::size_t hash_of(const Skip& skip) {
  std::size_t h = std::hash<std::string>{}(skip.path);
  h = h * 31 + static_cast<std::size_t>(skip.kind);
  if (skip.detail) h = h * 31 + std::hash<std::string>{}(*skip.detail);
  return h;
}

// A list of the report that takes some items only once: an item given to
// `add_once` is left out when an equal one is in the list already, however
// it got there. The list's items are looked up by hash, so that a round
// with very many of them (a read-only folder holding back every entry,
// pass after pass) costs no more per item than one with few.
template <class T>
class OnceList {
 public:
  explicit OnceList(std::vector<T>& list)
      : list_(list), seen_(0, ByIndex{&list}, SameAt{&list}) {}
  OnceList(const OnceList&) = delete;
  OnceList& operator=(const OnceList&) = delete;

  void add_once(T item) {
    catch_up();
    list_.push_back(std::move(item));
    if (!seen_.insert(list_.size() - 1).second) list_.pop_back();
    indexed_ = list_.size();
  }

 private:
  struct ByIndex {
    const std::vector<T>* list;
    std::size_t operator()(std::size_t i) const { return hash_of((*list)[i]); }
  };
  struct SameAt {
    const std::vector<T>* list;
    bool operator()(std::size_t i, std::size_t j) const { return (*list)[i] == (*list)[j]; }
  };
  // Items appended to the list directly since the last call.
  void catch_up() {
    for (; indexed_ < list_.size(); ++indexed_) seen_.insert(indexed_);
  }

  std::vector<T>& list_;
  std::unordered_set<std::size_t, ByIndex, SameAt> seen_;
  std::size_t indexed_ = 0;
};

// What every pass of a round shares.
struct PassContext {
  root::Root& root;
  selection::Selection& selection;
  const engine::metadata::OwnerNames& names;
  // The commits of this device the journal showed.
  const std::set<OpId>& confirmed;
  std::string today;
  bool dry = false;
  bool read_only = false;
  bool allow_mass_delete = false;
};

// The decisions of one pass over the whole tree, with the trees and view
// they were made on.
struct WholePass {
  Views views;
  Decided decided;
  // What the scan left out through the selection, and its steady digest.
  std::vector<Path> left_out;
  std::optional<Hash> digest;
  std::chrono::nanoseconds scan_time{};
  // Lines the scan had to report.
  std::vector<std::string> notes;
  // The "copy/" intents the applier settles: (object, key).
  std::vector<std::pair<ObjectId, std::string>> settling;
};

// Decides one pass over the whole tree: the server's tree and the view, the
// scan of the root, then the decision pass. `base` is what this device and
// the server last agreed on; the journal starts after `server_from` (none:
// after `base`). Rows that change on the way are stored, except in a dry
// run; `rows` becomes the pass's rows.
Result<WholePass> decide_whole_tree(const PassContext& ctx, const Tree& base, std::span<const Op> journal,
                                    const Tree* server_from, Rows& rows) {
  root::Root& root = ctx.root;
  state::State& st = root.state();
  WholePass p;
  p.views = TOVIK_TRY(server_and_view(root.dir(), base, journal, ctx.selection, rows, server_from));
  if (p.views.selection_changed) {
    ctx.selection = p.views.selection;
    if (!ctx.dry) TOVIK_TRY(ctx.selection.store(st));
  }
  const selection::View& view = *p.views.view;
  if (!ctx.dry && (!view.gone.empty() || !view.unlinked.empty())) {
    TOVIK_TRY(st.store_rows(row_refs(view.unlinked, rows), view.gone));
  }

  // The scan, with every row known by inode. The known rows borrow `rows`,
  // which stay as they are until the decision pass is done with them.
  scan::MapKnownRows known;
  for (const auto& [id, row] : rows) known.insert(row.known());
  scan::ScanResult scanned;
  {
    const selection::RowsByInode by_inode(rows);
    std::vector<selection::SeenCopy> seen;
    ScanPhase phase;
    phase.known = &known;
    phase.names = &ctx.names;
    phase.excluded = [&](const Path& path, const fsops::Stat& stat) {
      return ctx.selection.leaves_out(path, stat, view, by_inode, seen);
    };
    phase.base = &base;
    phase.server = p.views.server.get();
    phase.check_arrivals = true;
    phase.date = ctx.today;
    std::uint64_t kept = 0;
    const auto started = Clock::now();
    scanned = TOVIK_TRY(scan_root(root, phase, p.notes, kept));
    p.scan_time = duration_cast<nanoseconds>(Clock::now() - started);
    if (ctx.selection.follow_copies(seen) && !ctx.dry) TOVIK_TRY(ctx.selection.store(st));
  }
  p.digest = scanned.digest;
  p.left_out = scanned.excluded;
  if (!ctx.dry && !scanned.manifests.empty()) {
    std::vector<std::pair<Hash, std::string>> manifests;
    for (const auto& [hash, m] : scanned.manifests) manifests.emplace_back(hash, m.encode());
    TOVIK_TRY(st.put_manifests(manifests));
  }

  DecideInput in{root.dir(), ctx.dry ? nullptr : &st, p.views, scanned};
  in.scan_to_take = &scanned;
  in.known = &known;
  in.copies = TOVIK_TRY(st.load_intents<CopyIntent>(engine::record::kCopyPrefix));
  for (const auto& [key, intent] : in.copies) p.settling.emplace_back(intent.copy, key);
  for (auto& [key, a] : TOVIK_TRY(st.load_intents<Arriving>(engine::record::kArrivingPrefix))) {
    in.arriving.emplace(a.object, std::move(a));
  }
  in.confirmed = ctx.confirmed;
  in.new_id = [](const scan::Scanned&) { return ObjectId::random(); };
  in.mint = [] { return ObjectId::random(); };
  const apply::ProbeRoot probe{&root.dir(), root.temp_prefix(), &ctx.names};
  in.arrivals = [&](const identify::Identified& identified, const identify::ArrivingRecords& arriving) {
    return apply::arrived_metadata(probe, root.config().policy, arriving, identified.scanned, false);
  };
  in.device = root.config().device_name;
  in.time = ctx.today;
  in.read_only = ctx.read_only;
  in.allow_mass_delete = ctx.allow_mass_delete;
  p.decided = TOVIK_TRY(decide(in, std::move(rows)));
  rows = std::move(p.decided.rows);
  p.decided.rows.clear();
  return p;
}

}  // namespace

Result<SyncReport> sync_full(const RoundInputs& in, SyncReport report) {
  root::Root& root = in.root;
  state::State& st = root.state();
  const client::Client& client = in.client;
  const SyncOptions& options = in.options;
  const bool dry = options.dry_run;
  const bool events_before = !report.events.empty();

  report.read_only = client.access() && *client.access() == Access::Read;
  const Hash inputs = steady::inputs(root.config(), in.selection.rules(), options.allow_mass_delete);
  const std::optional<OpId> cursor_op = TOVIK_TRY(steady::cursor_op(st));
  std::uint64_t cursor = TOVIK_TRY(st.cursor()).value_or(0);

  if (cursor != 0) {
    const ChangesResponse at = TOVIK_TRY(client.change_at(cursor));
    if (auto lost = history_lost(at, cursor, cursor_op)) {
      report.outcome = Outcome::paused(std::move(*lost));
      return report;
    }
  }
  if (!dry) TOVIK_TRY(send_queued(st, client, report));

  const auto open_started = Clock::now();
  report.whole_tree_because = std::string(kWholeTreeReason);
  WholeTree whole = TOVIK_TRY(load_base_tree(st, {}));
  const nanoseconds open_time = duration_cast<nanoseconds>(Clock::now() - open_started);
  Rows& rows = whole.rows;

  // `agreed` is what this device and the server agree on: the base of every
  // pass, which a pushed batch moves ahead of the journal. The journal of a
  // pass starts after the server's tree of the pass before. The base as
  // loaded stays, for the finish to store what changed of it.
  const Tree loaded = std::move(whole.base);
  std::optional<Tree> pushed_base;
  const Tree* agreed = &loaded;
  JournalMark mark;
  mark.last = cursor_op;
  const PassContext ctx{root,    in.selection,        in.names, mark.seen, utc_date(now_seconds()), dry,
                        report.read_only, options.allow_mass_delete};
  OnceList<std::string> events(report.events);
  OnceList<Skip> skips(report.skips);
  // In a folder that is read-only for this user: the pass that first met
  // changes here that cannot be sent, and the records of those changes.
  std::optional<std::uint32_t> kept_since;
  std::set<std::tuple<local::Direction, local::ActivityChange, std::string, std::optional<std::string>>>
      kept_recorded;
  bool take_journal = true;
  bool left_undone = false;
  bool synced_by_exit = false;
  std::optional<WholePass> last;
  apply::CurNodes current;
  nanoseconds pass_decide{};

  for (;;) {
    report.passes += 1;
    if (auto* p = progress::current()) p->round.store(report.passes);
    if (report.passes > kMaxPasses) {
      report.events.push_back("the tree kept changing for " + std::to_string(kMaxPasses) +
                              " rounds; sync again once it settles");
      break;
    }
    progress::phase(local::Phase::Journal);
    std::vector<Op> journal;
    if (take_journal) {
      TOVIK_TRY(read_journal(client, cursor, mark, [&journal](const Op& op, const OpId&) -> Result<void> {
        journal.push_back(op);
        return ok();
      }));
    }
    take_journal = true;
    report.sequence = cursor;

    // The pass before is done with; only the server's tree it reached
    // carries on, as the start of this pass's journal.
    std::unique_ptr<Tree> server_before;
    if (last) server_before = std::move(last->views.server);
    last.reset();

    const auto decide_started = Clock::now();
    last = TOVIK_TRY(decide_whole_tree(ctx, *agreed, journal, server_before.get(), rows));
    server_before.reset();
    WholePass& pass = *last;
    Decided& decided = pass.decided;
    const Tree& server_view = pass.views.view->server.get();
    report.scan_time += pass.scan_time;
    for (std::string& note : pass.notes) events.add_once(std::move(note));
    if (decided.mass_delete && decided.mass_delete->stops(options.allow_mass_delete)) {
      report.outcome = Outcome::paused(decided.mass_delete->message);
      return report;
    }
    for (std::string& note : decided.notes) events.add_once(std::move(note));
    for (Skip& skip : decided.skips) skips.add_once(std::move(skip));
    const Merged& merged = *decided.merged;
    for (const Report& r : merged.reports) {
      report.events.push_back(path_of(merged.tree, r.object) + ": " + r.detail);
      if (is_conflict(r.kind)) report.conflicts += 1;
    }
    pass_decide = duration_cast<nanoseconds>(Clock::now() - decide_started);

    if (dry) {
      for (const TopoOp& s : decided.steps) {
        std::ostringstream line;
        line << s;
        report.plan.push_back("local: " + line.str());
      }
      current = std::move(decided.current);
      for (const auto& [id, node] : merged.tree) {
        const auto here = current.find(id);
        if (node.body.content.file() &&
            (here == current.end() || !same_content(here->second.content, node.body.content)))
          report.plan.push_back("local: new content for " + path_of(merged.tree, id));
      }
      for (const Op& op : decided.operations) report.plan.push_back("server: " + describe_ops(op));
      synced_by_exit = true;
      break;
    }

    // Entries left out whose folder moves where the rule that leaves them
    // out would not match stay out, as kept copies.
    if (!decided.folders_moving.empty() && !pass.left_out.empty()) {
      const selection::RowsByInode by_inode(rows);
      const std::vector<Path> kept =
          in.selection.keep_out_what_moves(root.dir(), pass.left_out, decided.folders_moving, by_inode);
      if (!kept.empty()) {
        TOVIK_TRY(in.selection.store(st));
        for (const Path& path : kept) events.add_once(selection::kept_out_notice(path));
      }
    }
    if (auto [moved, dropped] = rekey_adopted_rows(rows, merged.adopted, server_view);
        !moved.empty() || !dropped.empty()) {
      TOVIK_TRY(st.store_rows(row_refs(moved, rows), dropped));
    }
    current = std::move(decided.current);

    // Apply what comes down.
    std::vector<local::Activity> arriving = arriving_activity(current, merged, now_seconds());
    progress::phase(local::Phase::Applying);
    apply::Applier applier(apply::apply_root_of(root), std::move(current));
    applier.client = &client;
    applier.policy = root.config().policy;
    applier.names = in.names;
    applier.rows = &rows;
    applier.base = &pass.views.view->base.get();
    applier.server = &server_view;
    apply::Decisions decisions;
    decisions.tree = &merged.tree;
    decisions.notes = &merged.notes;
    decisions.copies = &merged.copies;
    decisions.settling = pass.settling;
    const auto apply_started = Clock::now();
    apply::Applied applied = TOVIK_TRY(std::move(applier).run(decisions));
    report.steps_applied += applied.applied;
    if (applied.applied == 0 && !applied.changed_anything)
      pass_decide += duration_cast<nanoseconds>(Clock::now() - apply_started);
    if (!applied.stopped) {
      std::set<std::string> failed;
      for (const Skip& s : applied.changed) failed.insert(s.path);
      for (const Skip& s : applied.not_applied) failed.insert(s.path);
      for (local::Activity& a : arriving)
        if (!failed.contains(a.path)) report.activity.push_back(std::move(a));
    }
    for (const Skip& s : applied.metadata_not_applied) report.warnings.push_back(s);
    for (std::string& m : applied.metadata_applied) report.meta_applied.push_back(std::move(m));
    for (const apply::CannotHold& c : applied.cannot_hold)
      skips.add_once(unholdable_skip(server_view, c.link, c.message));
    for (std::string& notice : arrival_removed_notices(std::move(applied.gone)))
      events.add_once(std::move(notice));
    const bool failures = !applied.changed.empty() || !applied.not_applied.empty();
    for (const Skip& s : applied.changed) report.skips.push_back(s);
    for (const Skip& s : applied.not_applied) report.skips.push_back(s);
    current = std::move(applied.current);
    // Entries that changed while the first passes applied are looked at
    // again before anything goes up.
    if (!applied.changed.empty() && report.passes <= 2) continue;

    // Push what goes up.
    std::vector<Op> ops;
    if (!report.read_only) {
      ops = std::move(decided.operations);
      for (Op& op : TOVIK_TRY(note_ops(st, merged))) ops.push_back(std::move(op));
    } else if (!decided.operations.empty()) {
      // Nothing goes up from a read-only folder: what would have is told
      // as kept here, once however many passes meet it.
      for (local::Activity& a :
           kept_here_activity(server_view, merged.tree, decided.operations, now_seconds())) {
        if (kept_recorded.emplace(a.direction, a.change, a.path, a.to).second)
          report.activity.push_back(std::move(a));
      }
      if (!kept_since) kept_since = report.passes;
    }
    bool sent = false;
    if (!ops.empty()) {
      Tree working = server_view;
      PushContext push_ctx{root.dir(), st, client, root.config().device, root.config().device_name,
                           current, server_view, merged.tree};
      const Pushed pushed = TOVIK_TRY(push(push_ctx, ops, rows, working, report));
      if (pushed.end == Pushed::End::Abandoned) {
        left_undone = true;
        take_journal = !pushed.nothing_sent();
      }
      if (pushed.end == Pushed::End::Sent) {
        pushed_base = std::move(working);
        agreed = &*pushed_base;
      }
      sent = true;
    }
    if (failures) break;
    if (sent) continue;
    if (!applied.changed_anything) {
      synced_by_exit = true;
      break;
    }
    // Changes kept here in a read-only folder may keep the tree moving;
    // two more passes look at what the applier did, then the round ends.
    if (kept_since && report.passes >= *kept_since + 2) break;
  }

  // Finish.
  progress::phase(local::Phase::Recording);
  if (!dry && last) {
    const Tree& server = *last->views.server;
    // An object of the server's tree that never reached this device (its
    // creation here failed or was not tried) gets a row that holds it at no
    // place: the new base has it, and without such a row the next sync would
    // take its absence here for a deletion and send that to the server.
    std::vector<ObjectId> unheld;
    for (const auto& [id, node] : last->decided.merged->tree) {
      if (id == kRootId || current.contains(id) || rows.contains(id) || !server.get_live(id)) continue;
      Row row;
      row.held = std::set<Link>{};
      rows.emplace(id, std::move(row));
      unheld.push_back(id);
    }
    if (!unheld.empty()) TOVIK_TRY(st.store_rows(row_refs(unheld, rows), {}));
    const std::map<ObjectId, Agreed> settled = agreed_of(*last->decided.merged, server, current);
    Finish fin;
    fin.rows = &rows;
    fin.agreed = &settled;
    fin.old_base = &loaded.nodes();
    fin.new_base = &server.nodes();
    fin.cursor = cursor;
    fin.cursor_op = mark.last;
    TOVIK_TRY(finalize(st, root.state_dir(), fin));
  }
  report.outcome = synced_by_exit && !left_undone && report.passes <= kMaxPasses ? Outcome::synced()
                                                                                   : Outcome::not_fully();
  if (report.outcome.is_synced() && !dry) TOVIK_TRY(root.set_full_checked(static_cast<std::int64_t>(now_secs())));
  report.decide_time = open_time + pass_decide;

  if (!dry && report.outcome.is_synced() && last && last->digest && !events_before && in.generation &&
      report.passes == 1) {
    const auto now = TOVIK_TRY(st.generation());
    if (now == in.generation) {
      Steady steady;
      steady.generation = *in.generation;
      steady.inputs = inputs;
      steady.cursor = cursor;
      steady.cursor_op = TOVIK_TRY(steady::cursor_op(st));
      steady.scan = *last->digest;
      steady.report = steady::recorded_of(report);
      TOVIK_TRY(steady::store(st, steady));
    }
  }
  report.compaction_due = st.compaction_due();
  return report;
}

}  // namespace tovik::sync
