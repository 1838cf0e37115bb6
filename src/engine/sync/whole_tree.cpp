#include <chrono>
#include <utility>

#include "engine/apply/fs_keeps.h"
#include "engine/apply/recover.h"
#include "engine/decide/selection.h"
#include "engine/detect/known.h"
#include "engine/fs/chunk_keep.h"
#include "engine/incr/agreement.h"
#include "engine/state/record.h"
#include "engine/state/root.h"
#include "engine/state/state.h"
#include "engine/sync/journal.h"
#include "engine/sync/pass_source.h"
#include "engine/sync/pass_steps.h"
#include "engine/sync/scan_phase.h"

namespace tovik::sync {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::nanoseconds;

// Every pass over the whole tree: the server's tree and the view, the scan
// of the whole root, then the decision pass. The base of a pass is what
// this device and the server last agreed on: the base as loaded, until a
// pushed batch moves it ahead.
class WholeTreeSource final : public PassSource {
 public:
  WholeTreeSource(WholeTree whole, std::vector<Op> taken)
      : loaded_(std::move(whole.base)), rows_(std::move(whole.rows)), taken_(std::move(taken)) {}

  Result<PassAnswer> decide(const PassContext& ctx, PassRequest& request) override;
  Result<bool> rebuild(const std::string&) override { return false; }
  void pushed(PushedBase agreed) override { pending_.emplace(std::move(agreed)); }
  Rows& rows() override { return rows_; }
  const Tree& loaded_base() const override { return loaded_; }

 private:
  const Tree& agreed() const { return pushed_ ? *pushed_ : loaded_; }

  const Tree loaded_;
  // The base a push moved on to, made into a tree of its own when the next
  // pass starts (the pass before has let go of its trees by then).
  std::optional<PushedBase> pending_;
  std::optional<Tree> pushed_;
  Rows rows_;
  // The ids the merges of the round's passes have given so far.
  std::uint64_t minted_ = 0;
  // Operations taken from the journal after the stored base before this
  // source took over: the first pass starts its server's tree with them.
  std::vector<Op> taken_;
};

// The journal starts after `request.server_before` (none: after the base).
// Rows that change on the way are stored, except in a dry run; the rows
// become the pass's rows.
Result<PassAnswer> WholeTreeSource::decide(const PassContext& ctx, PassRequest& request) {
  root::Root& root = ctx.root;
  state::State& st = root.state();
  if (pending_) {
    pushed_ = std::move(pending_->changes).into_tree();
    pending_.reset();
  }
  const Tree& base = agreed();
  if (!taken_.empty() && !request.server_before) {
    auto server = std::make_unique<Tree>(base);
    for (const Op& op : taken_)
      if (std::optional<OpReject> refused = server->apply(op)) return refused->to_error();
    request.server_before = std::move(server);
  }
  taken_.clear();
  PassDecisions p;
  p.views = TOVIK_TRY(pass_views(ctx, base, request.journal, rows_, std::move(request.server_before), true));
  const selection::View& view = *p.views.view;

  // The scan, with every row known by inode. The index borrows the rows,
  // which stay as they are until identification is done with them: the
  // scan, the selection and identification all look rows up through it.
  const state::InodeIndex rows_by_inode(rows_);
  const scan::IndexKnownRows known(rows_by_inode);
  scan::ScanResult scanned;
  {
    const selection::RowsByInode by_inode(rows_, rows_by_inode);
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
    phase.clock = ctx.clock;
    if (!ctx.dry && !ctx.read_only) {
      p.kept_chunks = std::make_shared<chunker::ChunkKeep>();
      phase.keep = p.kept_chunks.get();
    }
    std::uint64_t kept = 0;
    const auto started = Clock::now();
    scanned = TOVIK_TRY(scan_root(root, phase, p.notes, kept));
    p.scan_time = duration_cast<nanoseconds>(Clock::now() - started);
    if (ctx.selection.follow_copies(seen) && !ctx.dry) TOVIK_TRY(ctx.selection.store(st));
  }
  TOVIK_TRY(take_scan(ctx, p, scanned, true));
  ScanDecision how;
  how.known = &known;
  how.by_inode = &rows_by_inode;
  how.new_id = [ids = incr::Ids{ctx.id_seed}](const scan::Scanned& node) { return ids.of_scanned(node); };
  how.mint = [this, seed = ctx.id_seed] { return merged_object_id(seed, minted_); };
  p.decided = TOVIK_TRY(decide_scanned(ctx, p.views, scanned, how, std::move(rows_), &p.settling));
  rows_ = std::move(p.decided.rows);
  p.decided.rows.clear();
  return PassAnswer{std::move(p)};
}

}  // namespace

Result<std::unique_ptr<PassSource>> whole_tree_source(state::State& state, std::span<const Op> journal) {
  // The base stays the stored one, which the finish stores the new base
  // against; the operations taken already start the first pass's server.
  WholeTree whole = TOVIK_TRY(load_base_tree(state, {}));
  return std::unique_ptr<PassSource>(
      std::make_unique<WholeTreeSource>(std::move(whole), std::vector<Op>(journal.begin(), journal.end())));
}

}  // namespace tovik::sync
