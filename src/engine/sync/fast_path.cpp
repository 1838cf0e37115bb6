/*
 * Makes, stores and matches the record that lets an idle sync end early. try_fast goes through its
 * checks in order and returns none at the first mismatch, while a failing call comes back as an
 * error. Only digests are kept of the inputs and the tree, so both must be computed the same way
 * when the record is made and when it is matched.
 */
#include "engine/sync/fast_path.h"

#include <algorithm>
#include <cstring>

#include "engine/client/client.h"
#include "engine/decide/rules.h"
#include "engine/decide/selection.h"
#include "engine/detect/known.h"
#include "engine/detect/scan.h"
#include "engine/incr/before.h"
#include "engine/incr/build_identity.h"
#include "engine/incr/session.h"
#include "engine/incr/sorting.h"
#include "engine/state/config.h"
#include "engine/state/root.h"
#include "engine/state/state.h"
#include "engine/sync/journal.h"
#include "engine/sync/report.h"

namespace tovik::sync {

namespace {

using Clock = std::chrono::steady_clock;

// Feeds the number lowest byte first by shifting, so the digest does not depend on the machine's
// byte order: 0x0102 goes in as 02, 01 and six zero bytes.
void put_u64(Hasher& h, std::uint64_t n) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(n >> (8 * i));
  h.update(std::span<const std::uint8_t>(b, 8));
}

void put_text(Hasher& h, std::string_view text) {
  // The length goes first so that neighbouring texts cannot run together: "ab" then "c" hashes
  // differently from "a" then "bc".
  put_u64(h, text.size());
  h.update(text);
}

}  // namespace

std::optional<Steady> load_steady(state::State& state) {
  return engine::record::load_steady(state.get(engine::record::kSteadyKey));
}

Result<void> store_steady(state::State& state, const Steady& steady) {
  return state.set_steady(engine::record::to_json(steady));
}

Recorded recorded_of(const SyncReport& report) {
  Recorded r;
  // Every outcome other than synced marks the record as partial.
  r.partial = !report.outcome.is_synced();
  r.skips = report.skips;
  r.warnings = report.warnings;
  r.meta_applied = report.meta_applied;
  r.events = report.events;
  r.conflicts = report.conflicts;
  r.excluded_here = report.excluded_here;
  r.not_synced_here = report.not_synced_here;
  return r;
}

Hash steady_inputs(const Config& config, const rules::Rules& rules, bool allow_mass_delete) {
  Hasher h;
  put_text(h, "tovik steady inputs");
  put_u64(h, 3);
  put_u64(h, allow_mass_delete ? 1 : 0);
  put_text(h, incr::build_identity());
  if (auto text = engine::config::to_compact(config); text.ok()) {
    put_text(h, *text);
    // The text holds the token: it does not outlive the digest.
    std::fill(text->begin(), text->end(), '\0');
  } else {
    // A configuration that cannot be written as text does not fail the digest; a single zero takes
    // the place of its length and text.
    put_u64(h, 0);
  }
  if (const auto& fp = rules.fingerprint()) {
    // The size before the bytes tells a present fingerprint from an absent one, which puts in a
    // lone 0.
    put_u64(h, Hash::size);
    h.update(std::span<const std::uint8_t>(fp->bytes().data(), Hash::size));
  } else {
    put_u64(h, 0);
  }
  return h.finalize();
}

Result<std::optional<OpId>> cursor_op(state::State& state) {
  auto text = TOVIK_TRY(state.get("cursor_op"));
  if (!text || text->size() != 32) return std::optional<OpId>{};
  auto id = OpId::parse(*text);
  if (!id.ok()) return std::optional<OpId>{};
  return std::optional<OpId>(*id);
}

namespace {

// The rows a session's ledger knows by inode, with what the sorting borrows.
struct LedgerKnown {
  // The order of these fields matters: before and sorting borrow from the ones above them and,
  // being declared last, are destroyed first.
  incr::Session session;
  std::set<ObjectId> dirty;
  std::map<ObjectId, Node> nodes;
  std::map<ObjectId, Row> rows;
  std::set<ObjectId> purged;
  std::set<incr::Inode> copying;
  std::unique_ptr<incr::Before> before;
  std::unique_ptr<incr::Sorting> sorting;

  static Result<std::unique_ptr<LedgerKnown>> of(state::State& st, incr::Session session) {
    // Built on the heap so that handing the result on moves only the pointer and the borrowed
    // fields keep their addresses. The session has to be moved in before its ledger and journal
    // are passed to Before.
    auto k = std::make_unique<LedgerKnown>();
    k->session = std::move(session);
    k->dirty = TOVIK_TRY(st.dirty());
    const std::vector<ObjectId> ids(k->dirty.begin(), k->dirty.end());
    k->nodes = TOVIK_TRY(st.nodes_of(ids));
    k->rows = TOVIK_TRY(st.rows_of(ids));
    k->before = std::make_unique<incr::Before>(
        incr::Before{k->session.ledger, k->dirty, k->nodes, k->rows, k->session.journal, k->purged, false});
    k->sorting = std::make_unique<incr::Sorting>(*k->before, k->copying);
    return k;
  }
};

}  // namespace

Result<std::optional<Fast>> try_fast(root::Root& root, const client::Client& client,
                                     const FastInputs& in) {
  const auto started = Clock::now();
  state::State& st = root.state();
  std::optional<Steady> record = load_steady(st);
  if (!record) return std::optional<Fast>{};

  const std::optional<std::uint64_t> cursor_now = TOVIK_TRY(st.cursor());
  // A state without a cursor counts as position 0, both in the comparison and in the request to
  // the server.
  const std::uint64_t cursor = cursor_now.value_or(0);
  const std::optional<OpId> op = TOVIK_TRY(cursor_op(st));

  // The cheap comparisons first; the inputs digest only once the change
  // counter matched.
  if (!in.generation || *in.generation != record->generation) return std::optional<Fast>{};
  if (steady_inputs(root.config(), in.selection->rules(), in.allow_mass_delete) != record->inputs)
    return std::optional<Fast>{};
  if (cursor != record->cursor) return std::optional<Fast>{};
  if (op != record->cursor_op) return std::optional<Fast>{};
  if (TOVIK_TRY(st.pending())) return std::optional<Fast>{};

  // A device that was only allowed to read may write now: its held-back
  // changes must go up.
  for (const Skip& s : record->report.skips) {
    // The first read-only skip settles the question for all of them. When the client does not know
    // its access, the record still stands.
    if (s.kind != SkipKind::ReadOnly) continue;
    if (client.access() && *client.access() != Access::Read) return std::optional<Fast>{};
    break;
  }

  const ChangesResponse at = TOVIK_TRY(client::with_call(client.change_at(cursor), "reading the journal"));
  // The operation id is checked along with the number, as an equal head alone does not show that
  // the history is the same one. After that the head must equal the cursor: 42 against 41 sends
  // the sync on to a round.
  if (sync::history_lost(at, cursor, op)) return std::optional<Fast>{};
  if (at.head != cursor) return std::optional<Fast>{};

  if (!in.selection->unheld().empty()) {
    std::vector<ObjectId> ids;
    for (const auto& u : in.selection->unheld()) ids.push_back(u.object);
    const Tree nodes = TOVIK_TRY(st.nodes_for(ids));
    // The recheck runs on a copy, so a round that follows finds the caller's selection as it was.
    selection::Selection copy = *in.selection;
    if (copy.recheck_unheld(root.dir(), nodes)) return std::optional<Fast>{};
  }

  // The rows known by inode: with the ledger's session, what the ledger saw
  // and the rows of the objects marked dirty since it was written; without
  // one, every stored row.
  std::unique_ptr<LedgerKnown> ledger;
  std::optional<scan::GlanceKnownRows> glanced;
  incr::Opened opened = TOVIK_TRY(incr::Session::open(root, *in.selection, false));
  if (auto* session = std::get_if<incr::Session>(&opened))
    ledger = TOVIK_TRY(LedgerKnown::of(st, std::move(*session)));
  else
    glanced.emplace(TOVIK_TRY(st.glance_batches()));
  // Both holders are declared outside the branch because the scan options keep a pointer to
  // whichever is used, and it must stay valid until the scan returns.
  const scan::KnownRows& known = ledger ? static_cast<const scan::KnownRows&>(*ledger->sorting) : *glanced;

  scan::Options options;
  options.temp_prefix = root.temp_prefix();
  options.policy = in.names;
  options.known = &known;
  const selection::Selection* sel = in.selection;
  options.excluded = [sel](const Path& path, const fsops::Stat& stat) {
    return sel->leaves_out_roughly(path, stat);
  };
  options.digest = true;
  options.digest_only = true;
  options.clock = in.clock;
  // The scan may give up at the first difference, since one is enough to rule out a match.
  options.stop_at_change = true;
  const auto scan_started = Clock::now();
  const scan::ScanResult result = TOVIK_TRY(scan::scan(root.dir(), options));
  const auto scan_time = Clock::now() - scan_started;
  // Comes before the digest is looked at: a scan that ended early is an ordinary mismatch and must
  // not turn into the error below.
  if (result.folders_changed || result.stopped) return std::optional<Fast>{};
  if (!result.digest) return Error::other("a scan whose digest was asked for came back without one");
  if (*result.digest != record->scan) return std::optional<Fast>{};

  // A match: the chunks downloaded ahead for an earlier run are of no use.
  const fsops::Dir spool = TOVIK_TRY(root.state_dir().open_dir("chunks"));
  // A chunk that cannot be removed is passed over, while failing to open or list the folder fails
  // the call.
  for (const std::string& name : TOVIK_TRY(spool.list())) (void)spool.unlink(name);

  Fast fast;
  fast.record = std::move(*record);
  fast.scan_time = std::chrono::duration_cast<std::chrono::nanoseconds>(scan_time);
  // Counted from the start of the function, so it includes the scan time and the wait for the
  // server.
  fast.decide_time = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started);
  return std::optional<Fast>(std::move(fast));
}

}  // namespace tovik::sync
