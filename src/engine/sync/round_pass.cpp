/*
 * Decides one pass over the whole tree, working from the round's rows and handing back a merge
 * result with what is on the device now. Control runs in a fixed line: selection view, scan,
 * identification, mass-delete guard, read-only and twin holds, merge, then the move of adopted
 * rows. The rows map is the shared state: later steps read what earlier ones wrote into it, and
 * changes are stored as they are made. A dry run changes the map in the same way but skips the
 * writes to the state. A failing call ends the pass at once, and what was stored before it stays.
 */
#include "engine/sync/round_pass.h"

#include <chrono>

#include "engine/apply/current_nodes.h"
#include "engine/apply/fs_keeps.h"
#include "engine/decide/guard.h"
#include "engine/decide/identify.h"
#include "engine/decide/readonly.h"
#include "engine/decide/selection.h"
#include "engine/decide/twins.h"
#include "engine/detect/known.h"
#include "engine/state/record.h"
#include "engine/state/root.h"
#include "engine/state/state.h"
#include "engine/sync/scan_phase.h"

namespace tovik::sync {

namespace {

using Clock = std::chrono::steady_clock;

// The rows identification implies: what the scan saw of each identified
// entry, the links the row holds it at kept (else those of the base), the
// rest of the row carried over. The ids of the rows that changed.
std::vector<ObjectId> rows_of_identified(std::map<ObjectId, Row>& rows, const identify::Identified& idf,
                                         const Tree& base) {
  std::vector<ObjectId> changed;
  for (const auto& [id, s] : idf.scanned) {
    Row next;
    auto it = rows.find(id);
    if (it != rows.end()) next = it->second;
    next.fp = s.fp;
    next.racy = s.racy != 0;
    next.content = s.content;
    next.scan = s.metadata;
    next.incomplete = s.incomplete != 0;
    // Held links already in the row win, since next began as a copy of it. Without them the base's
    // live node supplies them, and with neither the field stays unset.
    if (it == rows.end() || !it->second.held) {
      if (const Node* node = base.get_live(id)) next.held = node->links;
    }
    // An equal row is not reported, so if 3 of 1000 identified entries differ, only those 3 ids
    // are stored.
    if (it != rows.end() && it->second == next) continue;
    rows[id] = std::move(next);
    changed.push_back(id);
  }
  return changed;
}

// Pairs each id with its row as it stands now; an id that has no row is left out.
state::RowList rows_for(const std::map<ObjectId, Row>& rows, const std::vector<ObjectId>& ids) {
  state::RowList out;
  for (const ObjectId& id : ids)
    if (auto it = rows.find(id); it != rows.end()) out.emplace_back(id, it->second);
  return out;
}

}  // namespace

Result<WholeDecision> decide_whole(const PassInputs& in, std::map<ObjectId, Row>& rows) {
  WholeDecision d;
  state::State& st = in.root.state();
  // The recheck comes first in the condition so that it also runs in a dry run; only the store is
  // skipped.
  if (in.selection.recheck_unheld(in.root.dir(), in.server) && !in.dry_run) TOVIK_TRY(in.selection.store(st));
  d.view.emplace(in.selection.view(in.base, in.server, rows));
  selection::View& view = *d.view;
  if (!in.dry_run && (!view.gone.empty() || !view.unlinked.empty()))
    TOVIK_TRY(st.store_rows(rows_for(rows, view.unlinked), view.gone));

  // The scan, with every row known by inode.
  scan::ScanResult scanned;
  {
    // Both lookups are built from the rows before identification changes them, and they end with
    // this block.
    scan::MapKnownRows known;
    for (const auto& [id, row] : rows) known.insert(row.known());
    const selection::RowsByInode by_inode(rows);
    std::vector<selection::SeenCopy> seen;
    ScanPhase phase;
    phase.known = &known;
    phase.names = &in.names;
    phase.excluded = [&](const Path& path, const fsops::Stat& stat) {
      return in.selection.leaves_out(path, stat, view, by_inode, seen);
    };
    phase.base = &in.base;
    phase.server = &in.server;
    phase.check_arrivals = true;
    phase.date = in.today;
    const auto started = Clock::now();
    std::vector<std::string> notes;
    scanned = TOVIK_TRY(scan_root(in.root, phase, notes, d.kept));
    d.scan_time = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started);
    for (std::string& n : notes) d.notes.push_back(std::move(n));
    if (in.selection.follow_copies(seen) && !in.dry_run) TOVIK_TRY(in.selection.store(st));
  }
  d.digest = scanned.digest;
  // Stored ahead of the rows of this scan, so a stop between the two leaves manifests without
  // rows, not the reverse.
  if (!in.dry_run && !scanned.manifests.empty()) {
    std::vector<std::pair<Hash, std::string>> manifests;
    for (const auto& [hash, m] : scanned.manifests) manifests.emplace_back(hash, m.encode());
    TOVIK_TRY(st.put_manifests(manifests));
  }

  const auto copies = TOVIK_TRY(st.load_intents<CopyIntent>(engine::record::kCopyPrefix));
  for (const auto& [key, intent] : copies) d.settling.emplace_back(intent.copy, key);
  identify::ArrivingRecords arriving;
  for (auto& [key, a] : TOVIK_TRY(st.load_intents<Arriving>(engine::record::kArrivingPrefix)))
    arriving.emplace(a.object, a);
  const identify::NewId new_id = [](const scan::Scanned&) { return ObjectId::random(); };

  identify::Identified idf =
      identify::identify(scanned, view.base.get(), view.server.get(), rows, copies, arriving, in.confirmed, new_id);
  // Settling changes rows and removes arriving records, both of which identification reads, so the
  // first result is out of date and is made again below. In a dry run the records leave only the
  // local map.
  if (!arriving.empty()) {
    const apply::ProbeRoot probe{&in.root.dir(), in.root.temp_prefix(), &in.names};
    const auto arrived =
        TOVIK_TRY(apply::arrived_metadata(probe, in.root.config().policy, arriving, idf.scanned, false));
    const identify::Settled settled = identify::settle_arriving(idf, arriving, arrived, view.base.get(), rows);
    std::vector<std::string> keys;
    for (const ObjectId& id : settled.settled) {
      keys.push_back(std::string(engine::record::kArrivingPrefix) + id.to_string());
      arriving.erase(id);
    }
    if (!in.dry_run && (!settled.changed.empty() || !keys.empty()))
      TOVIK_TRY(st.store_rows_dropping(rows_for(rows, settled.changed), keys));
    idf = identify::identify(scanned, view.base.get(), view.server.get(), rows, copies, arriving, in.confirmed,
                             new_id);
  }
  const std::vector<ObjectId> changed = rows_of_identified(rows, idf, view.base.get());
  if (!in.dry_run && !changed.empty()) TOVIK_TRY(st.store_rows(rows_for(rows, changed), {}));
  // The view was made from the rows before the scan, so it is settled again once they change, here
  // and after the read-only step.
  view.settle(rows);

  // A stop returns before the merge: merged and current stay empty, so a caller must look at
  // paused first.
  if (auto refused = mass_delete_guard(view.base->nodes(), view.server->nodes(), rows, idf.nodes, idf.unreadable, 0);
      refused && refused->stops(in.allow_mass_delete)) {
    d.paused = refused->message;
    return d;
  }
  readonly::SharedMap shared;
  if (in.read_only)
    for (const auto& [id, e] : idf.shared) shared.emplace(id, readonly::SharedEntry{e.body, e.links});
  readonly::Sides sides{idf.nodes, shared, idf.scanned, idf.unreadable};
  if (in.read_only) {
    const readonly::GivenUp given = readonly::give_up_deleted(sides, view.base.get(), view.server.get(), rows);
    for (const std::string& n : given.notes) d.notes.push_back(n);
    if (!given.ids.empty()) {
      if (!in.dry_run) TOVIK_TRY(st.store_rows(rows_for(rows, given.ids), {}));
      view.settle(rows);
    }
  }
  // An id just drawn for a new entry is in none of the three, which sets it apart from an object
  // already known.
  const twins::KnownTest known_test = [&](const ObjectId& id) {
    return view.base->find(id) || view.server->find(id) || idf.shared.contains(id);
  };
  for (Skip& s : twins::hold_back_twins(in.root.dir(), idf.nodes, idf.scanned, known_test, view.server.get()))
    d.held.push_back(std::move(s));
  if (in.read_only) {
    readonly::HeldBack held = readonly::hold_back(sides, view.base.get(), view.server.get());
    for (Skip& s : held.skips) d.held.push_back(std::move(s));
    for (std::string& n : held.notes) d.notes.push_back(std::move(n));
  }

  const std::map<ObjectId, merge::Shared> outside;
  const MergeInput input{view.base.get(), idf.nodes, view.server.get(), outside, view,
                         in.root.config().device_name, in.today, [] { return ObjectId::random(); }};
  d.merged = merge::merge(input);

  // Rows of adopted objects move to the ids they took.
  if (!d.merged.adopted.empty()) {
    state::RowList moved;
    std::vector<ObjectId> gone;
    for (const auto& [from, to] : d.merged.adopted) {
      // If A is adopted as B, A's row goes under B and the state stores B and drops A. A pair
      // whose first id has no row is passed over.
      auto it = rows.find(from);
      if (it == rows.end()) continue;
      Row row = std::move(it->second);
      rows.erase(it);
      // The row now stands for the server's object, so it takes that object's links; if it is not
      // live there, the old held value stays.
      if (const Node* node = view.server->get_live(to)) row.held = node->links;
      rows[to] = row;
      moved.emplace_back(to, std::move(row));
      gone.push_back(from);
    }
    if (!in.dry_run && !moved.empty()) TOVIK_TRY(st.store_rows(moved, gone));
  }
  // The scan results are still keyed by the ids from before the merge, so the adopted pairs go
  // along with them.
  d.current = apply::cur_from_identified(d.merged.local, idf.scanned, d.merged.adopted);
  return d;
}

}  // namespace tovik::sync
