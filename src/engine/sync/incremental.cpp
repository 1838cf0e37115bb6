#include "engine/sync/incremental.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <utility>

#include "engine/apply/current_nodes.h"
#include "engine/apply/schedule.h"
#include "engine/decide/selection.h"
#include "engine/detect/scope.h"
#include "engine/incr/agreement.h"
#include "engine/incr/before.h"
#include "engine/incr/check_finalized.h"
#include "engine/incr/classified.h"
#include "engine/incr/compare.h"
#include "engine/incr/digest_writer.h"
#include "engine/incr/reach.h"
#include "engine/incr/rebuild.h"
#include "engine/incr/rebuild_check.h"
#include "engine/incr/rebuild_found.h"
#include "engine/incr/sorting.h"
#include "engine/incr/word.h"
#include "engine/incr/world.h"
#include "engine/state/record.h"
#include "engine/state/root.h"
#include "engine/state/state.h"
#include "engine/sync/finish.h"
#include "engine/sync/journal.h"
#include "engine/sync/pass_steps.h"
#include "engine/sync/scan_phase.h"

namespace tovik::sync {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::nanoseconds;

// How many times one pass decides again over the objects its decisions
// reached past what it walked before it gives way to the whole tree.
constexpr int kMostDecides = 4;
// The most ledger defects told one by one.
constexpr std::size_t kDefectsTold = 20;

constexpr std::string_view kLeftovers = "leftovers of a run that did not finish are the full sync's to settle";
constexpr std::string_view kKeptReaching = "the round's decisions kept reaching past what was loaded for them";
constexpr std::string_view kDecideDifferently =
    "the incremental round and the full one on the same scan, journal and state decide differently:";
constexpr std::string_view kLeftOutHeader = "what the round knew of what it left out:";
// The most lines of what the round left out that a difference shows.
constexpr std::size_t kExplained = 8;

// A seed for the ids of one pass's new objects, so that the pass and the
// full pass it is checked against name them alike.
using Seed = std::array<std::uint8_t, 16>;

Seed fresh_seed() {
  const ObjectId r = ObjectId::random();
  Seed s{};
  std::copy_n(r.bytes().begin(), s.size(), s.begin());
  return s;
}

identify::NewId seeded_ids(const Seed& seed) {
  return [ids = incr::Ids{seed}](const scan::Scanned& node) { return ids.of_scanned(node); };
}

std::string count_text(std::uint64_t n) { return std::to_string(n); }

// The parent path of a path; the root's own path has none.
std::optional<Path> folder_of(const Path& path) {
  if (path.empty()) return std::nullopt;
  return Path(path.begin(), path.end() - 1);
}

// The objects the ledger holds at a path, through first links from the
// root: none once a name along it holds no object or several.
std::vector<ObjectId> objects_at(const incr::Ledger& ledger, const Path& path) {
  ObjectId at = kRootId;
  std::vector<ObjectId> found;
  for (std::size_t i = 0; i < path.size(); ++i) {
    found = incr::objects_linked_at(ledger, at, path[i].view());
    if (found.size() != 1 && i + 1 < path.size()) return {};
    if (found.empty()) return {};
    at = found.front();
  }
  return found;
}

// What the comparison reads of one pass's decisions.
incr::Decisions record_of(Decided& d, const selection::View& view) {
  incr::Decisions out;
  const Merged& merged = *d.merged;
  out.identified = merged.local;
  // Both passes merge with no base node from outside their base.
  out.rows = d.rows;
  out.target = merged.tree;
  out.mass_delete = d.mass_delete;
  out.twins = d.skips;
  out.copies = merged.copies;
  out.adopted = merged.adopted;
  out.reports = merged.reports;
  out.notes = merged.notes;
  out.operations = d.operations;
  std::ostringstream steps;
  if (auto plan = apply::local_plan(d.current, merged.tree, merged.copies); plan.ok())
    for (const TopoOp& s : *plan) steps << s << '\n';
  else
    steps << plan.error().to_string();
  out.steps = steps.str();
  out.folders_moving = d.folders_moving;
  out.out_of_view = view.out;
  return out;
}

// What the check after the finish needs of the full pass a decided pass
// was checked against.
struct Reference {
  std::unique_ptr<Tree> server;
  LocalSide local;
  std::set<ObjectId> out_of_view;
  std::unordered_map<ObjectId, std::optional<Hash>, incr::Fx> digests;
};

class IncrementalSource final : public PassSource {
 public:
  IncrementalSource(root::Root& root, const selection::Selection& selection, incr::Session session,
                    std::uint64_t base_len, IncrementalSettings settings)
      : root_(root),
        selection_(selection),
        session_(std::move(session)),
        base_len_(base_len),
        settings_(std::move(settings)) {
    part_.session = &session_;
    part_.decided = &loaded_;
    part_.candidates = &candidates_;
  }

  Result<PassAnswer> decide(const PassContext& ctx, PassRequest& request) override;
  // A session rebuilding its ledger already, or that rebuilt it once in this
  // round, gives way to the whole tree: a ledger found wrong again right
  // after its rebuild would otherwise be rebuilt for ever.
  Result<bool> rebuild(const std::string& reason) override {
    if (session_.rebuilding() || rebuilt_) return false;
    TOVIK_TRY(session_.rebuild(root_, selection_, reason));
    return true;
  }
  // The next pass loads its part of the tree anew from the state and the
  // journal since the cursor, which brings back what was pushed.
  void pushed(PushedBase) override {}
  Rows& rows() override { return rows_; }
  const Tree& loaded_base() const override { return base_; }
  const PartFinish* part() const override { return &part_; }
  bool partial() const override { return true; }
  Result<std::optional<std::string>> check_finish(const PassDecisions& pass) override;

 private:
  using Answer = Result<PassAnswer>;

  WholeTreeBecause whole(std::string reason) const {
    WholeTreeBecause w;
    w.reason = std::move(reason);
    w.journal = session_.journal.ops;
    return w;
  }
  RebuildBecause rebuild_because(std::string reason) const {
    RebuildBecause r;
    r.reason = std::move(reason);
    r.journal = session_.journal.ops;
    return r;
  }
  Result<PassAnswer> rebuild_ledger(const PassContext& ctx, PassRequest& request);
  // The full pass on the same scan, journal and state, compared with the
  // incremental one; a text when they differ.
  Result<std::optional<std::string>> check_pass(const PassContext& ctx, const scan::ScanResult& scanned,
                                                Decided& decided, const selection::View& view,
                                                const std::set<ObjectId>& set, const incr::Classified& classified,
                                                const incr::Before& before, const incr::Reach& reach,
                                                const Seed& seed, std::uint64_t minted);

  root::Root& root_;
  const selection::Selection& selection_;
  incr::Session session_;
  const std::uint64_t base_len_;
  IncrementalSettings settings_;
  // Operations of the journal since the cursor, notes not counted.
  std::uint64_t journal_ops_ = 0;
  bool first_pass_ = true;
  bool rebuilt_ = false;
  // The ids the merges of the round's passes have given so far.
  std::uint64_t minted_ = 0;
  bool retry_after_defects_ = false;

  // The part of the tree the last pass decided on.
  Tree base_;
  Rows rows_;
  std::set<ObjectId> loaded_;
  std::set<Hash> candidates_;
  PartFinish part_;
  std::optional<Reference> reference_;
};

Result<PassAnswer> IncrementalSource::decide(const PassContext& ctx, PassRequest& request) {
  state::State& st = root_.state();
  const std::uint64_t limit = incremental_limit(base_len_);
  if (request.asked == 0) {
    for (std::size_t i = 0; i < request.journal.size(); ++i) {
      const Op& op = request.journal[i];
      if (i < request.changes.size())
        session_.journal.add_of(op, request.changes[i]);
      else
        session_.journal.add(op);
      if (!std::holds_alternative<Op::Note>(op.value)) journal_ops_ += 1;
    }
  }
  if (journal_ops_ > limit)
    return PassAnswer{whole("the server's journal brings " + count_text(journal_ops_) +
                            " operations, more than taking the whole tree costs")};
  if (session_.rebuilding()) return rebuild_ledger(ctx, request);
  const bool want_digest = settings_.want_digest && first_pass_;
  const bool checks = settings_.checks || settings_.full_check_due;

  // What was there before: the objects the state changed since the ledger
  // was written, with their base nodes and rows, and those the work records
  // name.
  // Once the ledger was rebuilt in this round, what it left unsettled is
  // dirty, with what the round's earlier passes loaded.
  std::set<ObjectId> dirty;
  if (session_.dirty_in_memory) {
    dirty = session_.unsettled;
    dirty.insert(loaded_.begin(), loaded_.end());
  } else {
    dirty = TOVIK_TRY(st.dirty());
  }
  const auto copies = TOVIK_TRY(st.load_intents<CopyIntent>(engine::record::kCopyPrefix));
  const auto arriving = TOVIK_TRY(st.load_intents<Arriving>(engine::record::kArrivingPrefix));
  const auto notes = TOVIK_TRY(st.load_intents<NoteIntent>(engine::record::kNotePrefix));
  std::set<ObjectId> named;
  std::set<incr::Inode> copying;
  for (const auto& [key, c] : copies) {
    named.insert(c.copy);
    if (c.conflict_of.object != ObjectId{}) named.insert(c.conflict_of.object);
    copying.emplace(c.dev, c.ino);
  }
  for (const auto& [key, a] : arriving) named.insert(a.object);
  for (const auto& [key, n] : notes) named.insert(n.object);
  const std::vector<ObjectId> dirty_ids(dirty.begin(), dirty.end());
  const std::map<ObjectId, Node> nodes = TOVIK_TRY(st.nodes_of(dirty_ids));
  const std::map<ObjectId, Row> dirty_rows = TOVIK_TRY(st.rows_of(dirty_ids));
  static const std::set<ObjectId> kNone;
  const incr::Before before{session_.ledger, dirty, nodes, dirty_rows, session_.journal, kNone, false};

  // What the scan must list: the folders the watcher marked (unless a full
  // check is due), those the ledger cannot vouch for, and the folders of
  // what the journal touched.
  std::set<ObjectId> unvouched = request.extra;
  unvouched.insert(named.begin(), named.end());
  std::optional<std::map<Path, bool>> marks;
  if (settings_.scope && request.scoped && !checks) marks = settings_.scope->take();
  if (marks)
    for (const auto& [path, whole] : *marks)
      for (const ObjectId& id : objects_at(session_.ledger, path)) unvouched.insert(id);
  incr::Word word(before, unvouched, true);
  std::optional<scan::Scope> scope;
  if (marks) {
    scope.emplace();
    scope->vouch = &word;
    scope->folders = *marks;
    for (const auto& [path, relinked] : word.open_paths()) scope->folders[path] = scope->folders[path] || relinked;
    for (const ObjectId& id : session_.journal.touched) {
      const std::optional<Path> path = incr::Word::path_of(before, id);
      if (!path) continue;
      if (const std::optional<Path> folder = folder_of(*path)) scope->folders.try_emplace(*folder, false);
    }
  }

  // The scan, sieved by the ledger.
  incr::Sorting sorting(before, copying);
  sorting.set_wants_witness(want_digest);
  PassDecisions p;
  scan::ScanResult scanned;
  {
    bool leftovers = false;
    ScanPhase phase;
    phase.known = &sorting;
    phase.sieve = &sorting;
    phase.names = &ctx.names;
    phase.excluded = [&](const Path& path, const fsops::Stat& stat) {
      return ctx.selection.leaves_out_roughly(path, stat);
    };
    phase.scope = scope;
    phase.check_arrivals = true;
    phase.date = ctx.today;
    phase.collect_whole = checks;
    phase.digest = want_digest;
    phase.leftovers = &leftovers;
    phase.clock = ctx.clock;
    std::uint64_t kept = 0;
    const auto started = Clock::now();
    scanned = TOVIK_TRY(scan_root(root_, phase, p.notes, kept));
    p.scan_time = duration_cast<nanoseconds>(Clock::now() - started);
    if (leftovers) return PassAnswer{whole(std::string(kLeftovers))};
  }
  if (want_digest && !scanned.digest) return Error::other("a scan whose digest was asked for came back without one");
  if (scanned.seen_twice)
    return PassAnswer{rebuild_because("the scan found " + *scanned.seen_twice +
                                      " at an inode it had found elsewhere, as when something moves while it walks")};
  TOVIK_TRY(take_scan(ctx, p, scanned, true));
  if (!want_digest) p.digest.reset();

  // Which entries are as the ledger has them, and where to look.
  const incr::Sorting again(before, copying);
  const incr::Classified classified = incr::classify(again, scanned);

  // The ledger against the state, when a check is due.
  std::set<ObjectId> widening;
  if (settings_.full_check_due) {
    const incr::Sifted found(classified, session_.ledger);
    static const std::set<ObjectId> kNoneAlso;
    const std::vector<rebuild::Defect> defects =
        TOVIK_TRY(rebuild::check(st, session_.ledger, ctx.selection, found,
                                 [&](const ObjectId& id) { return classified.leaves_open(id, kNoneAlso); }));
    if (defects.empty()) {
      p.check = LedgerCheck::Passed;
    } else {
      p.check = LedgerCheck::Defects;
      std::vector<ObjectId> ids;
      for (std::size_t i = 0; i < defects.size(); ++i) {
        ids.push_back(defects[i].object);
        if (i >= kDefectsTold) continue;
        std::string path = defects[i].object.to_string();
        if (const auto at = incr::Word::path_of(before, defects[i].object)) path = scan::display_path(*at);
        p.events.push_back("a defect: the incremental bookkeeping vouched for " + path +
                           ", which the state says is not settled: " + defects[i].why +
                           "; this sync takes it up as the full sync would; please report it, with this log");
      }
      if (defects.size() > kDefectsTold)
        p.events.push_back("and " + count_text(defects.size() - kDefectsTold) +
                           " more such defects, taken up the same way");
      if (!retry_after_defects_) {
        // Marked to be looked at again, the defective objects are loaded by
        // the pass that follows, which takes them up.
        TOVIK_TRY(st.mark_dirty(ids));
        retry_after_defects_ = true;
        // Asked again, not anew: the journal is taken once.
        request.asked += 1;
        PassAnswer answer = TOVIK_TRY(decide(ctx, request));
        if (auto* d = std::get_if<PassDecisions>(&answer)) {
          d->check = LedgerCheck::Defects;
          d->events.insert(d->events.begin(), p.events.begin(), p.events.end());
        } else if (auto* w = std::get_if<WholeTreeBecause>(&answer)) {
          w->check = LedgerCheck::Defects;
          w->events.insert(w->events.begin(), p.events.begin(), p.events.end());
        }
        return answer;
      }
      widening.insert(ids.begin(), ids.end());
    }
  }

  // The places reserved by what is out of view are loaded with their
  // folders.
  std::set<ObjectId> also_load;
  for (const Link& place : session_.anchor.reserved) {
    also_load.insert(place.parent);
    for (const ObjectId& id : incr::objects_linked_at(session_.ledger, place.parent, place.name.view()))
      also_load.insert(id);
  }
  widening.insert(request.extra.begin(), request.extra.end());
  widening.insert(named.begin(), named.end());

  // The caller's seed, else one of this pass's own: the full pass it is
  // checked against names new objects alike.
  const Seed seed = ctx.id_seed ? *ctx.id_seed : fresh_seed();
  const std::uint64_t minted_before = minted_;
  for (int round = 0;; ++round) {
    minted_ = minted_before;
    if (round == kMostDecides) return PassAnswer{whole(std::string(kKeptReaching))};
    const incr::Reach reach = incr::reach(before, classified, true, widening, also_load);
    std::uint64_t holding = 0;
    for (const ObjectId& id : reach.objects) holding += !before.holds_nothing(id);
    if (holding > limit)
      return PassAnswer{whole(count_text(holding) +
                              " objects changed or are next to a change, more than taking the whole tree costs")};
    // A folder the decisions reach that the scan took from the ledger
    // unlisted must be listed: ask again with it.
    if (scanned.listed) {
      Widen widen;
      for (const ObjectId& id : reach.walked) {
        if (request.extra.contains(id)) continue;
        const std::optional<scan::Slot> slot = classified.slot_of(id);
        if (!slot) continue;
        const std::optional<Path> path = classified.path_of_folder_node(*slot);
        if (path && !scanned.listed->contains(*path)) widen.objects.insert(id);
      }
      if (!widen.objects.empty()) return PassAnswer{std::move(widen)};
    }
    auto loaded = TOVIK_TRY(incr::world(st, before, scanned, reach));
    if (auto* reason = std::get_if<std::string>(&loaded)) return PassAnswer{whole(std::move(*reason))};
    incr::World& world = std::get<incr::World>(loaded);

    Rows rows = world.rows;
    PassDecisions d;
    d.scan_time = p.scan_time;
    d.notes = p.notes;
    d.digest = p.digest;
    d.left_out = p.left_out;
    d.scan_skips = p.scan_skips;
    d.scan_held_back = p.scan_held_back;
    d.check = p.check;
    d.events = p.events;
    // The view borrows the base, which the source keeps for the pass.
    base_ = std::move(world.base);
    d.views = TOVIK_TRY(pass_views(ctx, base_, {}, rows, std::make_unique<Tree>(std::move(world.server)), true));
    scan::MapKnownRows known;
    for (const auto& [id, row] : rows) known.insert(row.known());
    ScanDecision how;
    how.known = &known;
    how.counted = classified.quiet_outside(reach.objects);
    how.keep_unheld = true;
    how.new_id = seeded_ids(seed);
    how.mint = [this, s = std::optional<Seed>(seed)] { return merged_object_id(s, minted_); };
    scan::ScanResult part = world.scan;
    d.settling.clear();
    d.decided = TOVIK_TRY(decide_scanned(ctx, d.views, part, how, rows, &d.settling));
    Decided& decided = d.decided;
    if (!decided.merged) {
      // The guard stopped the pass: the round pauses on it.
      d.looked = std::pair<std::uint64_t, std::uint64_t>{reach.objects.size(),
                                                         std::max<std::uint64_t>(session_.size, base_len_)};
      rows_ = std::move(decided.rows);
      return PassAnswer{std::move(d)};
    }
    if (auto wrong = classified.misidentified(session_.ledger, reach.slots, decided.identified.scanned))
      return PassAnswer{rebuild_because(std::move(*wrong))};
    const std::set<ObjectId> outside = incr::decided_outside(reach, *d.views.server, *decided.unheld,
                                                             decided.merged->local, *decided.merged, world.rows,
                                                             decided.rows);
    if (!outside.empty()) {
      widening.insert(outside.begin(), outside.end());
      continue;
    }
    decided.unheld.reset();

    if (checks) {
      if (auto differs = TOVIK_TRY(check_pass(ctx, scanned, decided, *d.views.view, reach.objects, classified,
                                              before, reach, seed, minted_before))) {
        WholeTreeBecause w = whole(std::move(*differs));
        w.check = LedgerCheck::Defects;
        w.events = std::move(d.events);
        return PassAnswer{std::move(w)};
      }
    } else {
      reference_.reset();
    }

    // What the finish needs: the part decided on and the manifests its
    // rows named before the round.
    for (const auto& [id, row] : world.rows)
      if (const auto* file = row.content.file()) candidates_.insert(file->manifest);
    for (const auto& [hash, m] : scanned.manifests) candidates_.insert(hash);
    loaded_.insert(reach.objects.begin(), reach.objects.end());
    rows_ = std::move(decided.rows);
    decided.rows.clear();
    d.looked = std::pair<std::uint64_t, std::uint64_t>{reach.objects.size(),
                                                       std::max<std::uint64_t>(session_.size, base_len_)};
    first_pass_ = false;
    return PassAnswer{std::move(d)};
  }
}

// Rebuilds the ledger from the state and a scan sieved by the stored rows,
// checked against a rebuild from every node whole; installed in the
// session, the pass is asked again over it.
Result<PassAnswer> IncrementalSource::rebuild_ledger(const PassContext& ctx, PassRequest& request) {
  state::State& st = root_.state();
  state::Glances glances = TOVIK_TRY(st.glance_rows());
  const incr::Ledger skeleton = TOVIK_TRY(rebuild::skeleton(st));
  const std::optional<std::vector<ObjectId>> purged =
      rebuild::purged(skeleton, ctx.selection, glances, !session_.journal.changed.empty());
  if (!purged) return PassAnswer{whole(std::string(rebuild::kPurgeWhileMoving))};
  const rebuild::Glanced glanced(std::move(glances), std::set<ObjectId>(purged->begin(), purged->end()));
  rebuild::RowSieve sieve(glanced, skeleton);
  PassDecisions p;
  scan::ScanResult scanned;
  {
    bool leftovers = false;
    ScanPhase phase;
    phase.known = &glanced;
    phase.sieve = &sieve;
    phase.names = &ctx.names;
    phase.excluded = [&](const Path& path, const fsops::Stat& stat) {
      return ctx.selection.leaves_out_roughly(path, stat);
    };
    phase.check_arrivals = true;
    phase.date = ctx.today;
    phase.collect_whole = true;
    phase.digest = false;
    phase.leftovers = &leftovers;
    phase.clock = ctx.clock;
    std::uint64_t kept = 0;
    scanned = TOVIK_TRY(scan_root(root_, phase, p.notes, kept));
    if (leftovers) return PassAnswer{whole(std::string(kLeftovers))};
  }
  const std::size_t limit = incremental_limit(base_len_);
  const incr::Classified classified =
      incr::placed(scanned, [&glanced](const scan::Scanned& e) { return glanced.provisional(e); });
  auto from_rows = TOVIK_TRY(rebuild::rebuild(st, skeleton, rebuild::walk_ledger(skeleton, ctx.selection, rebuild::never),
                                              rebuild::RowFound(classified, skeleton), limit));
  // The same from every node whole.
  std::optional<scan::ScanResult> whole_scan = scanned.whole_scan();
  if (!whole_scan) return Error::other("a scan given the whole tree came back without one");
  std::vector<scan::Scanned> entries;
  std::vector<std::optional<ObjectId>> ids;
  for (auto& e : whole_scan->entries) {
    if (!e) continue;
    ids.push_back(glanced.provisional(*e));
    entries.push_back(std::move(*e));
  }
  const rebuild::Places places(std::move(entries), std::move(ids));
  auto from_places = TOVIK_TRY(rebuild::rebuild(
      st, skeleton, rebuild::walk_ledger(skeleton, ctx.selection, rebuild::never), places, limit));
  auto* rows_rebuilt = std::get_if<rebuild::Rebuild>(&from_rows);
  auto* whole_rebuilt = std::get_if<rebuild::Rebuild>(&from_places);
  if (whole_rebuilt && !rows_rebuilt)
    return PassAnswer{whole("the ledger rebuilt from every node whole went the whole way (" +
                            count_text(whole_rebuilt->ledger.size()) + "), and from what the walk kept did not")};
  if (!rows_rebuilt) return PassAnswer{whole(std::get<rebuild::GaveUp>(from_rows).message)};
  if (whole_rebuilt && !rebuild::Rebuild::same(*rows_rebuilt, *whole_rebuilt))
    return PassAnswer{whole("the ledger rebuilt from what the walk kept and from every node whole differ: " +
                            rebuild::Rebuild::difference(*rows_rebuilt, *whole_rebuilt))};
  session_.install(std::move(rows_rebuilt->ledger), std::move(rows_rebuilt->reserved),
                   std::move(rows_rebuilt->unsettled));
  rebuilt_ = true;
  request.asked += 1;
  return decide(ctx, request);
}

Result<std::optional<std::string>> IncrementalSource::check_pass(
    const PassContext& ctx, const scan::ScanResult& scanned, Decided& decided, const selection::View& view,
    const std::set<ObjectId>& set, const incr::Classified& classified, const incr::Before& before,
    const incr::Reach& reach, const Seed& seed, std::uint64_t minted) {
  reference_.reset();
  std::optional<scan::ScanResult> whole_scan = scanned.whole_scan();
  if (!whole_scan) return Error::other("a scan given the whole tree came back without one");
  state::State& st = root_.state();
  auto [base, stored] = TOVIK_TRY(st.load_base_and_rows());
  Rows rows = stored;
  Views views = TOVIK_TRY(pass_views(ctx, base, session_.journal.ops, rows, nullptr, false));
  scan::MapKnownRows known;
  for (const auto& [id, row] : rows) known.insert(row.known());
  ScanDecision how;
  how.known = &known;
  how.write = false;
  how.past_refusal = true;
  how.new_id = seeded_ids(seed);
  how.mint = [s = std::optional<Seed>(seed), &minted] { return merged_object_id(s, minted); };
  Decided full = TOVIK_TRY(decide_scanned(ctx, views, *whole_scan, how, std::move(rows), nullptr));
  if (!full.merged) return std::optional<std::string>{};
  const incr::Decisions inc_record = record_of(decided, view);
  const incr::Decisions full_record = record_of(full, *views.view);
  // The pass's objects: what it loaded, and what it named anew (new
  // entries, the copies its merge made).
  std::set<ObjectId> compared = set;
  for (const auto& [id, node] : inc_record.identified) compared.insert(id);
  for (const auto& [id, shared] : inc_record.shared) compared.insert(id);
  for (const auto& [id, row] : inc_record.rows) compared.insert(id);
  for (const auto& [id, node] : inc_record.target) compared.insert(id);
  if (std::optional<std::string> differs =
          incr::compare(inc_record, full_record, compared, stored, *views.server)) {
    std::string text = std::string(kDecideDifferently) + "\n" + *differs + "\n" + std::string(kLeftOutHeader);
    std::size_t told = 0;
    for (const auto& [id, target] : full.merged->tree) {
      if (compared.contains(id)) continue;
      if (told++ == kExplained) break;
      text += "\n" + classified.explain(before, id, set, reach.walked);
    }
    return std::optional<std::string>{std::move(text)};
  }
  Reference ref;
  ref.digests = digests_after_merge(full.identified, *full.merged);
  ref.local = std::move(full.merged->local);
  ref.out_of_view = views.view->out;
  ref.server = std::move(views.server).take();
  reference_ = std::move(ref);
  return std::optional<std::string>{};
}

Result<std::optional<std::string>> IncrementalSource::check_finish(const PassDecisions&) {
  if (!reference_) return std::optional<std::string>{};
  const incr::Finalized round{*reference_->server, reference_->local, reference_->out_of_view, reference_->digests};
  if (auto checked = incr::check_finalized(root_.state(), round); !checked.ok()) {
    if (!checked.error().message().starts_with("after an incremental finalize")) return checked.error();
    return std::optional<std::string>{checked.error().message()};
  }
  return std::optional<std::string>{};
}

}  // namespace

std::uint64_t incremental_limit(std::uint64_t base_len) { return std::max<std::uint64_t>(base_len / 4, 4096); }

std::unique_ptr<PassSource> incremental_source(root::Root& root, const selection::Selection& selection,
                                               incr::Session session, std::uint64_t base_len,
                                               IncrementalSettings settings) {
  return std::make_unique<IncrementalSource>(root, selection, std::move(session), base_len, std::move(settings));
}

}  // namespace tovik::sync
