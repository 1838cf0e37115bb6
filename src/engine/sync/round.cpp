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
#include "engine/fs/progress.h"
#include "engine/incr/agreement.h"
#include "engine/incr/anchor.h"
#include "engine/incr/check_finalized.h"
#include "engine/incr/digest.h"
#include "engine/incr/session.h"
#include "engine/state/record.h"
#include "engine/state/root.h"
#include "engine/state/state.h"
#include "engine/sync/activity.h"
#include "engine/sync/fast_path.h"
#include "engine/sync/finish.h"
#include "engine/sync/incremental.h"
#include "engine/sync/pass_steps.h"
#include "engine/sync/journal.h"
#include "engine/sync/pass_source.h"
#include "engine/sync/push.h"
#include "engine/sync/settle.h"
#include "engine/sync/steps.h"
#include "engine/sync/sync.h"
#include "protocol/clock.h"
#include "protocol/name.h"

namespace tovik::sync {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::nanoseconds;

// What the last pass agreed with the server of each object of its merged
// tree: an object whose disk, decided node and server node all agree has
// its row settled; any other keeps its row as it is, so that the next sync
// sees what is still to do, and with it the node of the base the round
// began from where the server has moved on from it (a base that a push of
// the round moved ahead took in the server's changes of that pass too).
std::map<ObjectId, Agreed> agreed_of(const Merged& merged, const Tree& base, const Tree& server,
                                     const apply::CurNodes& current) {
  std::map<ObjectId, Agreed> out;
  for (const auto& [id, node] : merged.tree) {
    Agreed a;
    a.links = node.links;
    const Node* there = server.get_live(id);
    auto here = current.find(id);
    a.leave_row = !there || there->links != node.links || !(there->body == node.body) || here == current.end() ||
                  here->second.links != node.links || here->second.content != node.body.content;
    const Node* agreed = base.get_live(id);
    if (a.leave_row && id != kRootId && agreed &&
        (!there || there->links != agreed->links || !(there->body == agreed->body)))
      a.apart = *agreed;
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

// What a round stores and reports as it ends (its rows as the finish
// settles them), to compare two ways of reaching the end (the times of the
// report left out).
struct Ending {
  Rows rows;
  std::map<ObjectId, Agreed> agreed;
  Tree base;
  std::uint64_t cursor = 0;
  std::optional<OpId> cursor_op;
  SyncReport report;
  std::vector<Skip> scan_skips;
  bool scan_held_back = false;
};

// The fields in which two rows differ, each after a blank.
std::string row_fields(const Row& a, const Row& b) {
  std::string out;
  const auto field = [&out](bool same, const char* name) {
    if (!same) out += std::string(" ") + name;
  };
  field(a.fp == b.fp, "fingerprint");
  field(a.racy == b.racy, "racy");
  field(a.content == b.content, "content");
  field(a.scan == b.scan, "scan");
  field(a.applied == b.applied, "applied");
  field(a.incomplete == b.incomplete, "incomplete");
  field(a.held == b.held, "held");
  field(a.synced.has_value() == b.synced.has_value(), "synced");
  if (a.synced && b.synced) {
    field(a.synced->body == b.synced->body, "synced.body");
    field(a.synced->links == b.synced->links, "synced.links");
    field(a.synced->applied == b.synced->applied, "synced.applied");
    field(a.synced->commit == b.synced->commit, "synced.commit");
    field(a.synced->unapplied == b.synced->unapplied, "synced.unapplied");
    field(a.synced->folder_time == b.synced->folder_time, "synced.folder_time");
  }
  return out;
}

// Lines naming what differs between the two endings.
std::vector<std::string> differences(const Ending& early, const Ending& full) {
  std::vector<std::string> out;
  for (const auto& [id, row] : early.rows) {
    const auto it = full.rows.find(id);
    if (it == full.rows.end()) out.push_back("row " + id.to_string() + " only ending early");
    else if (!(it->second == row)) out.push_back("row " + id.to_string() + " differs in" + row_fields(row, it->second));
  }
  for (const auto& [id, row] : full.rows)
    if (!early.rows.contains(id)) out.push_back("row " + id.to_string() + " only after the full pass");
  for (const auto& [id, a] : early.agreed) {
    const auto it = full.agreed.find(id);
    if (it == full.agreed.end()) out.push_back("agreed " + id.to_string() + " only ending early");
    else if (!(it->second == a)) out.push_back("agreed " + id.to_string() + " differs");
  }
  for (const auto& [id, a] : full.agreed)
    if (!early.agreed.contains(id)) out.push_back("agreed " + id.to_string() + " only after the full pass");
  if (!(early.base == full.base)) out.push_back("the new base differs");
  if (early.cursor != full.cursor || early.cursor_op != full.cursor_op) out.push_back("the cursor differs");
  // What the pass after the push looked at is its own: the early end
  // reports the pass before it.
  SyncReport early_report = early.report;
  SyncReport full_report = full.report;
  for (SyncReport* r : {&early_report, &full_report}) {
    r->looked.reset();
    r->listed.reset();
  }
  if (!(early_report == full_report)) out.push_back("the report differs");
  if (early.scan_skips != full.scan_skips || early.scan_held_back != full.scan_held_back)
    out.push_back("the scan's skips differ");
  return out;
}

// How many times one pass may widen before its scope is dropped.
constexpr std::uint32_t kMaxWidenings = 4;

// What the applier of a pass left for the rest of the pass.
struct PassApplied {
  // Entries found changed on disk while applying, or not brought to the
  // decided state: the round ends not fully synced after the push.
  bool failures = false;
  // Entries changed while an early pass applied: look again before
  // anything goes up.
  bool look_again = false;
  bool changed_anything = false;
  // The applier found nothing to do here and nothing to tell.
  bool quiet = false;
};

// How a pass ends.
enum class AfterPass : std::uint8_t { NextPass, Synced, Partial };

// A round's values that outlive one pass, and its phases.
class Round {
 public:
  Round(const RoundInputs& in, SyncReport report)
      : in_(in),
        st_(in.root.state()),
        report_(std::move(report)),
        events_before_(!report_.events.empty()),
        events_(report_.events),
        skips_(report_.skips) {}
  Round(const Round&) = delete;
  Round& operator=(const Round&) = delete;

  bool dry() const { return in_.options.dry_run; }
  SyncReport take_report() { return std::move(report_); }

  // Checks that the server still holds the history this device last saw
  // and sends the commits an earlier run left queued; false when the round
  // paused on lost history.
  Result<bool> start();
  // Loads what the passes decide on.
  Result<void> open_source();
  // Counts the pass; false past the pass limit.
  bool next_pass();
  Result<std::vector<Op>> journal_of_pass();
  // Decides the pass and reports what it decided; false when the pass
  // paused the round (a refused mass deletion).
  Result<bool> decide_pass(std::span<const Op> journal);
  // A dry run's plan from the pass, in place of acting on it.
  Result<void> plan();
  Result<PassApplied> apply();
  // Sends what goes up; true when a batch went.
  Result<bool> push();
  AfterPass after_pass(const PassApplied& applied, bool sent);
  // After a push the server took, when the pass before changed nothing
  // here and the journal read since holds only the commits of that push:
  // the server's tree is the one that pass reached with them, and the
  // round ends as a pass over the whole tree would (it would find nothing
  // to do), without one. Takes the journal when it moved the server's
  // tree on with it.
  Result<bool> ends_after_push(std::vector<Op>& journal);
  Result<void> finish(AfterPass end);

 private:
  Result<PassDecisions> ask_source(const PassContext& ctx, std::span<const Op> journal,
                                   std::unique_ptr<Tree> server_before);
  Result<void> hold_unreached(const Tree& server);
  // Adds a row at no place for each object of the last pass's merged tree
  // that the server holds and that never reached this device; their ids.
  std::vector<ObjectId> add_unreached(Rows& rows, const Tree& server) const;
  // What the finish would store now, from the last pass and `server`.
  Ending ending(const Tree& server) const;
  Result<void> store_steady();
  // What the last pass's scan left out goes to the report: it is what is
  // still not synced, and a change it holds back leaves the round not
  // fully synced.
  void take_scan_skips();

  const RoundInputs& in_;
  state::State& st_;
  SyncReport report_;
  const bool events_before_;
  OnceList<std::string> events_;
  OnceList<Skip> skips_;

  Hash inputs_{};
  std::uint64_t cursor_ = 0;
  JournalMark mark_;
  std::string today_;
  std::unique_ptr<PassSource> source_;
  nanoseconds open_time_{};
  // The change of each operation of the pass's journal.
  std::vector<OpId> changes_;
  // The round ended after a push, without the pass that would have shown
  // the server's tree it left.
  bool ended_after_push_ = false;

  // The pass in hand (the last one, at the finish), its decide time, and
  // what is on this device now.
  std::optional<PassDecisions> last_;
  // The entry digest of what the pass's scan read of each object, under
  // the ids the merge left it; none for files.
  std::unordered_map<ObjectId, std::optional<Hash>, incr::Fx> digests_;
  nanoseconds pass_decide_{};
  apply::CurNodes current_;
  // The journal need not be read again: a batch was abandoned before
  // anything was sent.
  bool skip_journal_ = false;
  // The pass before pushed, and changed and told nothing here: the round
  // may end once the journal shows only the commits it sent.
  bool may_end_early_ = false;
  std::set<OpId> pushed_commits_;
  bool journal_own_only_ = false;
  // Where the round runs the whole pass to compare: the ending it skipped.
  std::optional<Ending> early_;
  bool left_undone_ = false;
  // An object of the server's that this device could not place.
  bool unplaced_ = false;
  // In a folder that is read-only for this user: the pass that first met
  // changes here that cannot be sent, and the records of those changes.
  std::optional<std::uint32_t> kept_since_;
  std::set<std::tuple<local::Direction, local::ActivityChange, std::string, std::optional<std::string>>>
      kept_recorded_;
};

Result<bool> Round::start() {
  const client::Client& client = in_.client;
  report_.read_only = client.access() && *client.access() == Access::Read;
  inputs_ = steady_inputs(in_.root.config(), in_.selection.rules(), in_.options.allow_mass_delete);
  mark_.last = TOVIK_TRY(cursor_op(st_));
  cursor_ = TOVIK_TRY(st_.cursor()).value_or(0);
  if (cursor_ != 0) {
    const ChangesResponse at = TOVIK_TRY(client::with_call(client.change_at(cursor_), "reading the journal"));
    if (auto lost = history_lost(at, cursor_, mark_.last)) {
      report_.outcome = Outcome::paused(std::move(*lost));
      return false;
    }
  }
  if (!dry()) TOVIK_TRY(send_queued(st_, client, report_));
  today_ = clock::utc_date(clock::now_seconds());
  return true;
}

// The ledger's session when it opens; otherwise the whole tree, with the
// reason why.
Result<void> Round::open_source() {
  const auto started = Clock::now();
  incr::Opened opened = in_.refuse_ledger
                            ? incr::Opened(incr::Refusal{std::string(kLedgerRefused), false})
                            : TOVIK_TRY(incr::Session::open(in_.root, in_.selection, dry()));
  // A refused session that may rebuild the ledger does so in its first pass.
  if (auto* refused = std::get_if<incr::Refusal>(&opened); refused && refused->rebuild) {
    report_.ledger_rebuilt_because = refused->reason;
    opened = TOVIK_TRY(incr::Session::rebuilding(in_.root, in_.selection, refused->reason));
  }
  if (auto* session = std::get_if<incr::Session>(&opened)) {
    IncrementalSettings settings;
    settings.full_check_due = in_.full_check_due;
    settings.checks = in_.checks;
    settings.scope = in_.options.scope;
    settings.want_digest = in_.generation && TOVIK_TRY(st_.generation()) == in_.generation;
    const std::uint64_t base_len = TOVIK_TRY(st_.base_len());
    source_ = incremental_source(in_.root, in_.selection, std::move(*session), base_len, std::move(settings));
  } else {
    report_.whole_tree_because = std::get<incr::Refusal>(opened).reason;
    source_ = TOVIK_TRY(whole_tree_source(st_, {}));
  }
  open_time_ = duration_cast<nanoseconds>(Clock::now() - started);
  return ok();
}

bool Round::next_pass() {
  report_.passes += 1;
  if (auto* p = progress::current()) p->round.store(report_.passes);
  if (report_.passes <= kMaxPasses) return true;
  report_.events.push_back("the tree kept changing for " + std::to_string(kMaxPasses) +
                           " rounds; sync again once it settles");
  return false;
}

Result<std::vector<Op>> Round::journal_of_pass() {
  progress::phase(local::Phase::Journal);
  std::vector<Op> journal;
  bool own_only = true;
  if (!skip_journal_) {
    changes_.clear();
    TOVIK_TRY(read_journal(in_.client, cursor_, mark_, [&](const Op& op, const OpId& change) -> Result<void> {
      own_only = own_only && pushed_commits_.contains(change);
      journal.push_back(op);
      changes_.push_back(change);
      return ok();
    }));
  }
  journal_own_only_ = own_only && !journal.empty();
  skip_journal_ = false;
  report_.sequence = cursor_;
  return journal;
}

// Asks the source until it decides: a widening asks again with more
// objects (past the limit, without the scope); a source that cannot decide
// gives way to the whole tree; one whose bookkeeping must be rebuilt
// rebuilds it first, or gives way when it was rebuilding already.
Result<PassDecisions> Round::ask_source(const PassContext& ctx, std::span<const Op> journal,
                                        std::unique_ptr<Tree> server_before) {
  std::uint32_t widened = 0;
  std::vector<Op> whole_journal;
  // One request for every ask of the pass: the server's tree stays in it
  // until a source decides on it.
  PassRequest request;
  request.server_before = std::move(server_before);
  for (std::uint32_t asked = 0;; ++asked) {
    request.journal = journal;
    request.changes = {};
    if (asked == 0 && changes_.size() == journal.size()) request.changes = changes_;
    request.asked = asked;
    request.scoped = widened <= kMaxWidenings;
    PassAnswer answer = TOVIK_TRY(source_->decide(ctx, request));
    std::optional<std::string> whole_because;
    if (auto* decided = std::get_if<PassDecisions>(&answer)) {
      if (decided->looked) report_.looked = decided->looked;
      if (decided->check != LedgerCheck::NotChecked) report_.ledger_check = decided->check;
      for (std::string& line : decided->events) events_.add_once(std::move(line));
      decided->events.clear();
      return std::move(*decided);
    }
    if (auto* widen = std::get_if<Widen>(&answer)) {
      widened += 1;
      request.extra.insert(widen->objects.begin(), widen->objects.end());
    } else if (auto* rebuild = std::get_if<RebuildBecause>(&answer)) {
      if (TOVIK_TRY(source_->rebuild(rebuild->reason))) {
        report_.ledger_rebuilt_because = rebuild->reason;
      } else {
        whole_because = std::move(rebuild->reason);
        whole_journal = std::move(rebuild->journal);
      }
    } else {
      auto& whole = std::get<WholeTreeBecause>(answer);
      if (whole.check != LedgerCheck::NotChecked) report_.ledger_check = whole.check;
      for (std::string& line : whole.events) events_.add_once(std::move(line));
      whole_because = std::move(whole.reason);
      whole_journal = std::move(whole.journal);
    }
    if (whole_because) {
      source_ = TOVIK_TRY(whole_tree_source(st_, whole_journal));
      report_.whole_tree_because = std::move(*whole_because);
      // The operations the source took since the stored base, which the
      // whole tree starts from, hold this pass's journal and what the
      // passes before reached: the tree they reached is not asked for.
      journal = {};
      request.server_before.reset();
      request.extra.clear();
    }
  }
}

Result<bool> Round::decide_pass(std::span<const Op> journal) {
  const SyncOptions& options = in_.options;
  // The pass before is done with; only the server's tree it reached
  // carries on, as the start of this pass's journal.
  std::unique_ptr<Tree> server_before;
  if (last_) server_before = std::move(last_->views.server).take();
  last_.reset();
  // What was on this device after the pass before: this pass's scan and
  // merge say it anew.
  current_ = {};

  const auto started = Clock::now();
  const PassContext ctx{in_.root,  in_.selection,     in_.names,           mark_.seen,
                        today_,    dry(),             report_.read_only,   options.allow_mass_delete,
                        options.clock, options.id_seed};
  last_ = TOVIK_TRY(ask_source(ctx, journal, std::move(server_before)));
  PassDecisions& pass = *last_;
  Decided& decided = pass.decided;
  if (options.on_decided) options.on_decided(TOVIK_TRY(decisions_of(pass.views, decided, source_->rows())));
  report_.scan_time += pass.scan_time;
  for (std::string& note : pass.notes) events_.add_once(std::move(note));
  if (decided.mass_delete && decided.mass_delete->stops(options.allow_mass_delete)) {
    take_scan_skips();
    report_.outcome = Outcome::paused(decided.mass_delete->message);
    return false;
  }
  for (std::string& note : decided.notes) events_.add_once(std::move(note));
  for (Skip& skip : decided.skips) skips_.add_once(std::move(skip));
  const Merged& merged = *decided.merged;
  for (const Report& r : merged.reports) {
    report_.events.push_back(report_path(merged.tree, r.object) + ": " + r.detail);
    if (is_conflict(r.kind)) report_.conflicts += 1;
  }
  if (!dry()) digests_ = digests_after_merge(decided.identified, merged);
  // What identification found has gone into the merge: nothing after the
  // decision reads it.
  decided.identified = {};
  pass_decide_ = duration_cast<nanoseconds>(Clock::now() - started);
  return true;
}

Result<void> Round::plan() {
  Decided& decided = last_->decided;
  const Merged& merged = *decided.merged;
  current_ = std::move(decided.current);
  for (const TopoOp& s : TOVIK_TRY(apply::local_plan(current_, merged.tree, merged.copies))) {
    std::ostringstream line;
    line << s;
    report_.plan.push_back("local: " + line.str());
  }
  for (const auto& [id, node] : merged.tree) {
    const auto here = current_.find(id);
    if (node.body.content.file() &&
        (here == current_.end() || here->second.content != node.body.content))
      report_.plan.push_back("local: new content for " + path_of(merged.tree, id));
  }
  for (const Op& op : decided.operations) report_.plan.push_back("server: " + describe_ops(op));
  return ok();
}

Result<PassApplied> Round::apply() {
  root::Root& root = in_.root;
  PassDecisions& pass = *last_;
  Decided& decided = pass.decided;
  const Merged& merged = *decided.merged;
  const Tree& server_view = pass.views.view->server.get();
  Rows& rows = source_->rows();

  // Entries left out whose folder moves where the rule that leaves them
  // out would not match stay out, as kept copies.
  if (!decided.folders_moving.empty() && !pass.left_out.empty()) {
    const selection::RowsByInode by_inode(rows);
    const std::vector<Path> kept =
        in_.selection.keep_out_what_moves(root.dir(), pass.left_out, decided.folders_moving, by_inode);
    if (!kept.empty()) {
      TOVIK_TRY(in_.selection.store(st_));
      for (const Path& path : kept) events_.add_once(selection::kept_out_notice(path));
    }
  }
  if (auto [moved, dropped] = rekey_adopted_rows(rows, merged.adopted, server_view);
      !moved.empty() || !dropped.empty()) {
    TOVIK_TRY(st_.store_rows(row_refs(moved, rows), dropped));
  }
  current_ = std::move(decided.current);

  std::vector<local::Activity> arriving = arriving_activity(current_, merged, clock::now_seconds());
  progress::phase(local::Phase::Applying);
  apply::Applier applier(apply::apply_root_of(root), std::move(current_),
                         {&in_.client, root.config().policy, in_.names, &rows, &pass.views.view->base.get(),
                          &server_view});
  apply::Decisions decisions;
  decisions.tree = &merged.tree;
  decisions.notes = &merged.notes;
  decisions.copies = &merged.copies;
  decisions.settling = pass.settling;
  const auto started = Clock::now();
  apply::Applied applied = TOVIK_TRY(std::move(applier).run(decisions));
  report_.steps_applied += applied.applied;
  if (applied.applied == 0 && !applied.changed_anything)
    pass_decide_ += duration_cast<nanoseconds>(Clock::now() - started);
  if (!applied.stopped) {
    std::set<std::string> failed;
    for (const Skip& s : applied.changed) failed.insert(s.path);
    for (const Skip& s : applied.not_applied) failed.insert(s.path);
    for (local::Activity& a : arriving)
      if (!failed.contains(a.path)) report_.activity.push_back(std::move(a));
  }
  for (const Skip& s : applied.metadata_not_applied) report_.warnings.push_back(s);
  for (std::string& m : applied.metadata_applied) report_.meta_applied.push_back(std::move(m));
  // A twin's skip already stands for the server's entry that its local
  // entry keeps from coming down.
  for (const apply::CannotHold& c : applied.cannot_hold)
    if (!(c.same_name && decided.twin_places.contains(c.link)))
      skips_.add_once(unholdable_skip(server_view, c.link, c.message));
  unplaced_ = unplaced_ || !applied.cannot_hold.empty();
  for (std::string& notice : arrival_removed_notices(std::move(applied.gone))) events_.add_once(std::move(notice));
  PassApplied out;
  out.quiet = applied.applied == 0 && !applied.changed_anything && !applied.stopped && applied.changed.empty() &&
              applied.not_applied.empty() && applied.metadata_not_applied.empty() &&
              applied.metadata_applied.empty() && applied.cannot_hold.empty() && applied.gone.empty() &&
              arriving.empty();
  out.failures = !applied.changed.empty() || !applied.not_applied.empty();
  out.look_again = !applied.changed.empty() && report_.passes <= 2;
  out.changed_anything = applied.changed_anything;
  for (const Skip& s : applied.changed) report_.skips.push_back(s);
  for (const Skip& s : applied.not_applied) report_.skips.push_back(s);
  current_ = std::move(applied.current);
  return out;
}

Result<bool> Round::push() {
  root::Root& root = in_.root;
  PassDecisions& pass = *last_;
  Decided& decided = pass.decided;
  const Merged& merged = *decided.merged;
  const Tree& server_view = pass.views.view->server.get();
  pushed_commits_.clear();
  std::vector<Op> ops;
  if (!report_.read_only) {
    ops = std::move(decided.operations);
    for (Op& op : TOVIK_TRY(note_ops(st_, merged))) ops.push_back(std::move(op));
  } else if (!decided.operations.empty()) {
    // Nothing goes up from a read-only folder: what would have is told
    // as kept here, once however many passes meet it.
    for (local::Activity& a : kept_here_activity(server_view, merged.tree, decided.operations, clock::now_seconds())) {
      if (kept_recorded_.emplace(a.direction, a.change, a.path, a.to).second)
        report_.activity.push_back(std::move(a));
    }
    if (!kept_since_) kept_since_ = report_.passes;
  }
  if (ops.empty()) return false;
  PushedBase base{pass.views.view->server, TreeOverlay(server_view)};
  PushContext push_ctx{root.dir(),   st_,      in_.client, root.config().device, root.config().device_name,
                       current_,     server_view, merged.tree};
  // What the scan kept is for this push alone.
  const auto kept = std::move(pass.kept_chunks);
  push_ctx.kept = kept.get();
  const Pushed pushed = TOVIK_TRY(sync::push(push_ctx, ops, source_->rows(), base.changes, report_));
  if (pushed.end == Pushed::End::Abandoned) {
    left_undone_ = true;
    skip_journal_ = pushed.nothing_sent();
  }
  if (pushed.end == Pushed::End::Sent) source_->pushed(std::move(base));
  pushed_commits_ = pushed.end == Pushed::End::Sent ? pushed.commits : std::set<OpId>{};
  return true;
}

AfterPass Round::after_pass(const PassApplied& applied, bool sent) {
  may_end_early_ = false;
  if (applied.failures) return AfterPass::Partial;
  if (sent) {
    may_end_early_ = applied.quiet && !pushed_commits_.empty() && !kept_since_ && !last_->scan_held_back;
    return AfterPass::NextPass;
  }
  if (!applied.changed_anything) return AfterPass::Synced;
  // Changes kept here in a read-only folder may keep the tree moving;
  // two more passes look at what the applier did, then the round ends.
  if (kept_since_ && report_.passes >= *kept_since_ + 2) return AfterPass::Partial;
  return AfterPass::NextPass;
}

// An object of the server's tree that never reached this device (its
// creation here failed or was not tried) gets a row that holds it at no
// place: the new base has it, and without such a row the next sync would
// take its absence here for a deletion and send that to the server.
std::vector<ObjectId> Round::add_unreached(Rows& rows, const Tree& server) const {
  std::vector<ObjectId> unheld;
  for (const auto& [id, node] : last_->decided.merged->tree) {
    if (id == kRootId || current_.contains(id) || rows.contains(id) || !server.get_live(id)) continue;
    Row row;
    row.held = std::set<Link>{};
    rows.emplace(id, std::move(row));
    unheld.push_back(id);
  }
  return unheld;
}

Result<void> Round::hold_unreached(const Tree& server) {
  Rows& rows = source_->rows();
  const std::vector<ObjectId> unheld = add_unreached(rows, server);
  if (!unheld.empty()) TOVIK_TRY(st_.store_rows(row_refs(unheld, rows), {}));
  return ok();
}

Ending Round::ending(const Tree& server) const {
  Ending out;
  out.rows = source_->rows();
  add_unreached(out.rows, server);
  out.agreed = agreed_of(*last_->decided.merged, source_->loaded_base(), server, current_);
  settle_rows(out.rows, out.agreed);
  out.base = server;
  out.cursor = cursor_;
  out.cursor_op = mark_.last;
  out.report = report_;
  out.report.scan_time = {};
  out.report.decide_time = {};
  out.scan_skips = last_->scan_skips;
  out.scan_held_back = last_->scan_held_back;
  return out;
}

Result<bool> Round::ends_after_push(std::vector<Op>& journal) {
  const bool may = may_end_early_ && journal_own_only_;
  may_end_early_ = false;
  if (!may) return false;
  const Tree& before = *last_->views.server;
  std::optional<Tree> compared;
  if (in_.options.compare_early_end) compared.emplace(before);
  Tree& server = compared ? *compared : last_->views.server.to_change();
  for (const Op& op : journal)
    if (std::optional<OpReject> refused = server.apply(op)) return refused->to_error();
  // A held place of the selection that the new tree settles is for a pass
  // to look at: it goes on from the tree as it is now.
  selection::Selection selection = in_.selection;
  const bool selection_moves = selection.recheck_unheld(in_.root.dir(), server);
  if (compared) {
    if (!selection_moves) early_ = ending(server);
    return false;
  }
  journal.clear();
  ended_after_push_ = !selection_moves;
  return ended_after_push_;
}

// The steady record, when the round changed nothing: one pass over the
// whole tree that found nothing to do, with no event before it and the
// state's change counter where the sync found it.
Result<void> Round::store_steady() {
  if (dry() || !report_.outcome.is_synced() || !last_ || !last_->digest || events_before_ || !in_.generation ||
      report_.passes != 1)
    return ok();
  if (TOVIK_TRY(st_.generation()) != in_.generation) return ok();
  Steady steady;
  steady.generation = *in_.generation;
  steady.inputs = inputs_;
  steady.cursor = cursor_;
  steady.cursor_op = TOVIK_TRY(cursor_op(st_));
  steady.scan = *last_->digest;
  steady.report = recorded_of(report_);
  return sync::store_steady(st_, steady);
}

void Round::take_scan_skips() {
  if (!last_) return;
  for (Skip& skip : last_->scan_skips) skips_.add_once(std::move(skip));
  last_->scan_skips.clear();
  // What the scan left out by this device's choice: the rules' paths and
  // the copies kept here.
  report_.excluded_here.clear();
  for (const Path& path : last_->left_out) report_.excluded_here.push_back(name::display_path(path));
  left_undone_ = left_undone_ || last_->scan_held_back;
}

Result<void> Round::finish(AfterPass end) {
  if (early_) {
    EarlyEndCheck& check = *in_.options.compare_early_end;
    std::vector<std::string>& out = check.differences;
    check.compared += 1;
    if (end != AfterPass::Synced || report_.passes != early_->report.passes) {
      out.push_back("the full pass did not end the round");
    } else if (!dry() && last_) {
      Ending full = ending(*last_->views.server);
      for (std::string& line : differences(*early_, full)) out.push_back(std::move(line));
    }
  }
  take_scan_skips();
  progress::phase(local::Phase::Recording);
  if (!dry() && last_) {
    const Tree& server = *last_->views.server;
    TOVIK_TRY(hold_unreached(server));
    const std::map<ObjectId, Agreed> settled =
        agreed_of(*last_->decided.merged, source_->loaded_base(), server, current_);
    Finish fin;
    fin.rows = &source_->rows();
    fin.agreed = &settled;
    fin.old_base = &source_->loaded_base().nodes();
    fin.new_base = &server.nodes();
    fin.cursor = cursor_;
    fin.cursor_op = mark_.last;
    // The ledger vouches for what this round agreed with the server, under
    // the inputs it ran with.
    const selection::View& view = *last_->views.view;
    const incr::Agreement agreement{server, view.out, source_->rows(), last_->decided.merged->local, digests_};
    incr::Anchor anchor;
    anchor.inputs = incr::inputs(in_.root.config(), in_.selection);
    anchor.reserved = view.reserved;
    fin.agreement = &agreement;
    fin.anchor = &anchor;
    // A round over part of the tree writes the ledger entries of what it
    // loaded, and of every object of the new base and the merged tree.
    std::optional<PartFinish> part;
    std::set<ObjectId> decided;
    if (const PartFinish* p = source_->part()) {
      part = *p;
      decided = *p->decided;
      for (const auto& [id, node] : server.nodes()) decided.insert(id);
      for (const auto& [id, node] : last_->decided.merged->tree) decided.insert(id);
      part->decided = &decided;
      fin.part = &*part;
    }
    TOVIK_TRY(finalize(st_, in_.root.state_dir(), fin));
    if (in_.options.check_finalized && !source_->partial()) {
      const incr::Finalized done{server, last_->decided.merged->local, view.out, digests_};
      TOVIK_TRY(incr::check_finalized(st_, done));
    }
  }
  report_.outcome = end == AfterPass::Synced && !left_undone_ && !unplaced_ && report_.passes <= kMaxPasses
                        ? Outcome::synced()
                        : Outcome::partial();
  // What a round that synced from part of the tree stored is checked
  // against what a finish over the whole tree leaves, when its last pass
  // was checked against the full one and the server's tree is the one it
  // saw.
  if (!dry() && last_ && report_.outcome.is_synced() && source_->partial() && !ended_after_push_) {
    if (std::optional<std::string> wrong = TOVIK_TRY(source_->check_finish(*last_))) {
      if (in_.options.check_finalized) return Error::other(std::move(*wrong));
      events_.add_once(std::move(*wrong));
      report_.ledger_check = LedgerCheck::Defects;
    }
  }
  // A round that looked at the whole tree, or checked the ledger, is a full
  // check.
  if (report_.outcome.is_synced() && !dry() && (!source_->partial() || in_.full_check_due))
    TOVIK_TRY(in_.root.set_full_checked(clock::now_seconds()));
  report_.decide_time = open_time_ + pass_decide_;
  TOVIK_TRY(store_steady());
  report_.compaction_due = st_.compaction_due();
  return ok();
}

// A dry run: one pass, decided and told as a plan, and nothing done.
Result<SyncReport> dry_run(Round& round) {
  round.next_pass();
  const std::vector<Op> journal = TOVIK_TRY(round.journal_of_pass());
  if (!TOVIK_TRY(round.decide_pass(journal))) return round.take_report();
  TOVIK_TRY(round.plan());
  TOVIK_TRY(round.finish(AfterPass::Synced));
  return round.take_report();
}

}  // namespace

Result<SyncReport> sync_full(const RoundInputs& in, SyncReport report) {
  Round round(in, std::move(report));
  if (!TOVIK_TRY(round.start())) return round.take_report();
  TOVIK_TRY(round.open_source());
  if (round.dry()) return dry_run(round);
  AfterPass end = AfterPass::Partial;
  while (round.next_pass()) {
    std::vector<Op> journal = TOVIK_TRY(round.journal_of_pass());
    if (TOVIK_TRY(round.ends_after_push(journal))) {
      end = AfterPass::Synced;
      break;
    }
    if (!TOVIK_TRY(round.decide_pass(journal))) return round.take_report();
    const PassApplied applied = TOVIK_TRY(round.apply());
    if (applied.look_again) continue;
    const bool sent = TOVIK_TRY(round.push());
    end = round.after_pass(applied, sent);
    if (end != AfterPass::NextPass) break;
  }
  TOVIK_TRY(round.finish(end));
  return round.take_report();
}

}  // namespace tovik::sync
