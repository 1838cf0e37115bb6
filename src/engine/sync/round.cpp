#include "engine/sync/round.h"

#include <algorithm>
#include <chrono>
#include <sstream>

#include "engine/apply/applier.h"
#include "engine/apply/recover.h"
#include "engine/apply/run.h"
#include "engine/client/client.h"
#include "engine/decide/rules.h"
#include "engine/decide/selection.h"
#include "engine/fs/progress.h"
#include "engine/state/record.h"
#include "engine/state/root.h"
#include "engine/state/state.h"
#include "engine/sync/activity.h"
#include "engine/sync/fast_path.h"
#include "engine/sync/finish.h"
#include "engine/sync/journal.h"
#include "engine/sync/push.h"
#include "engine/sync/round_pass.h"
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
  const Tree::Nodes loaded = whole.base.nodes();
  const std::string today = utc_date(now_seconds());

  // `server` follows the journal; `agreed` is what this device and the
  // server agree on, which a pushed batch moves ahead of the journal.
  Tree server = whole.base;
  Tree agreed = whole.base;
  JournalMark mark;
  mark.last = cursor_op;
  bool take_journal = true;
  bool left_undone = false;
  bool synced_by_exit = false;
  std::optional<WholeDecision> last;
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
    if (take_journal) TOVIK_TRY(fetch_changes(client, server, cursor, mark));
    take_journal = true;
    report.sequence = cursor;

    const auto decide_started = Clock::now();
    PassInputs pin{root, in.selection, in.names, agreed, server, mark.seen, today, dry, report.read_only,
                   options.allow_mass_delete};
    last = TOVIK_TRY(decide_whole(pin, whole.rows));
    WholeDecision& d = *last;
    report.scan_time += d.scan_time;
    if (d.paused) {
      report.outcome = Outcome::paused(std::move(*d.paused));
      return report;
    }
    for (std::string& note : d.notes) report.events.push_back(note);
    for (const Report& r : d.merged.reports) {
      const std::string path = path_of(d.merged.tree, r.object);
      report.events.push_back(path + ": " + r.detail);
      if (is_conflict(r.kind)) report.conflicts += 1;
    }
    pass_decide = duration_cast<nanoseconds>(Clock::now() - decide_started);

    if (dry) {
      auto steps = TOVIK_TRY(local_steps(d.current, d.merged));
      for (const TopoOp& s : steps) {
        std::ostringstream line;
        line << s;
        report.plan.push_back("local: " + line.str());
      }
      for (const auto& [id, node] : d.merged.tree) {
        const auto here = d.current.find(id);
        if (node.body.content.file() &&
            (here == d.current.end() || !same_content(here->second.content, node.body.content)))
          report.plan.push_back("local: new content for " + path_of(d.merged.tree, id));
      }
      for (const Op& op : TOVIK_TRY(remote_ops(d.view->server.get(), d.merged)))
        report.plan.push_back("server: " + describe_ops(op));
      synced_by_exit = true;
      break;
    }

    // Apply what comes down.
    std::vector<local::Activity> arriving = arriving_activity(d.current, d.merged, now_seconds());
    progress::phase(local::Phase::Applying);
    apply::Applier applier(apply::apply_root_of(root), d.current);
    applier.client = &client;
    applier.policy = root.config().policy;
    applier.names = in.names;
    applier.rows = &whole.rows;
    applier.base = &d.view->base.get();
    applier.server = &d.view->server.get();
    apply::Decisions decisions;
    decisions.tree = &d.merged.tree;
    decisions.notes = &d.merged.notes;
    decisions.copies = &d.merged.copies;
    decisions.settling = d.settling;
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
    const bool failures = !applied.changed.empty() || !applied.not_applied.empty();
    for (const Skip& s : applied.changed) report.skips.push_back(s);
    for (const Skip& s : applied.not_applied) report.skips.push_back(s);
    d.current = applied.current;
    if (!applied.changed.empty() && report.passes <= 2) continue;

    // Push what goes up.
    std::vector<Op> ops;
    if (!report.read_only) {
      ops = TOVIK_TRY(remote_ops(d.view->server.get(), d.merged));
      for (Op& op : TOVIK_TRY(note_ops(st, d.merged))) ops.push_back(std::move(op));
    }
    bool sent = false;
    if (!ops.empty()) {
      Tree working = d.view->server.get();
      PushContext ctx{root.dir(), st, client, root.config().device, root.config().device_name,
                      d.current, d.view->server.get(), d.merged.tree};
      const Pushed pushed = TOVIK_TRY(push(ctx, ops, whole.rows, working, report));
      if (pushed.end == Pushed::End::Abandoned) {
        left_undone = true;
        take_journal = !pushed.nothing_sent();
      }
      if (pushed.end == Pushed::End::Sent) agreed = std::move(working);
      sent = true;
    }
    if (failures) break;
    if (sent) continue;
    if (!applied.changed_anything) {
      synced_by_exit = true;
      break;
    }
  }

  // Finish.
  progress::phase(local::Phase::Recording);
  if (!dry && last) {
    const std::map<ObjectId, Agreed> settled = agreed_of(last->merged, server, last->current);
    Finish fin;
    fin.rows = &whole.rows;
    fin.agreed = &settled;
    fin.old_base = &loaded;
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
