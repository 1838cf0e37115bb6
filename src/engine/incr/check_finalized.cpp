#include "engine/incr/check_finalized.h"

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/detect/par_map.h"
#include "engine/incr/agreement.h"
#include "engine/incr/debug.h"
#include "engine/incr/entry.h"
#include "engine/state/state.h"

namespace tovik::incr {
namespace {

constexpr std::string_view kAfter = "after an incremental finalize ";

Error defect(std::string text) { return Error::other(std::string(kAfter) + text); }

const Node* node_in(const Tree::Nodes& nodes, const ObjectId& id) {
  const auto it = nodes.find(id);
  return it == nodes.end() ? nullptr : &it->second;
}

template <class T>
std::string optional_text(const T* v) {
  if (!v) return "None";
  return "Some(" + debug(*v) + ")";
}

// The first object at which two trees differ: the stored base's ids first,
// then the server's, each ascending.
std::optional<ObjectId> first_difference(const Tree::Nodes& stored, const Tree::Nodes& server) {
  for (const auto& [id, node] : stored) {
    const Node* other = node_in(server, id);
    if (!other || !(*other == node)) return id;
  }
  for (const auto& [id, node] : server)
    if (!stored.contains(id)) return id;
  return std::nullopt;
}

Result<void> check_base(const Tree& stored, const Tree& server) {
  if (stored.nodes() == server.nodes()) return ok();
  const auto id = first_difference(stored.nodes(), server.nodes());
  if (!id) return ok();
  return defect("the base is not the server's tree, first at " + debug(id) + ": " +
                optional_text(node_in(stored.nodes(), *id)) + " against " +
                optional_text(node_in(server.nodes(), *id)));
}

// What a full finalize leaves in a row: the places the merge left the
// object at, its metadata taken as agreed unless the capture was
// incomplete, and nothing pending from the applier. A carried object keeps
// whatever its row held.
bool row_as_full(const Row& row, const LNode& local) {
  if (local.carried) return true;
  if (!row.held || *row.held != local.links) return false;
  if (!row.incomplete && (!row.applied || !(*row.applied == row.scan))) return false;
  return !row.synced;
}

Result<void> check_rows(const std::map<ObjectId, Row>& rows, const LocalSide& local) {
  auto here = local.begin();
  for (const auto& [id, row] : rows) {
    while (here != local.end() && here->first < id) ++here;
    const bool held = here != local.end() && here->first == id;
    if (!held || !row_as_full(row, here->second))
      return defect("the row of " + id.to_string() + " is not what a full finalize leaves: " + debug(row));
  }
  return ok();
}

// One object the ledger check visits, with its stored entry if any.
struct Visit {
  ObjectId id;
  const state::Blob* entry = nullptr;
};

// The ledger's entry for one object against the verdict of a full finalize.
Result<void> check_entry(const Visit& visit, const Agreement& agreement) {
  const ObjectId& id = visit.id;
  const Verdict verdict = agreement.verdict(id);
  const auto* written = std::get_if<Entry>(&verdict);
  // The entry as a full finalize writes it, byte for byte, is the one it
  // expects; other bytes may still decode to it.
  if (written && visit.entry && written->encode() == *visit.entry) return ok();
  std::optional<Entry> stored;
  if (visit.entry) stored = Entry::decode(*visit.entry);
  if (written) {
    if (!stored || !(*stored == *written))
      return defect("the ledger's entry for " + id.to_string() + " is " + debug(stored) + ", where a full one writes " +
                    debug(*written));
  } else if (std::holds_alternative<Gone>(verdict)) {
    if (stored && id != ObjectId{}) return defect("the ledger still has " + id.to_string() + ", which has gone");
  } else {
    return defect("the ledger vouches for " + id.to_string() +
                  ", which a full one would leave to be looked at again: " + debug(stored));
  }
  return ok();
}

Result<void> check_ledger(std::vector<std::pair<ObjectId, state::Blob>>& entries, const std::set<ObjectId>& dirty,
                          const Agreement& agreement, unsigned processors) {
  const auto by_id = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (!std::is_sorted(entries.begin(), entries.end(), by_id)) std::sort(entries.begin(), entries.end(), by_id);
  const Tree::Nodes& base = agreement.base.nodes();

  // Every id of the ledger, the base or the rows, ascending, each once, but
  // those of the dirty set.
  std::vector<Visit> visits;
  visits.reserve(std::max(entries.size(), agreement.rows.size()));
  auto e = entries.begin();
  auto b = base.begin();
  auto r = agreement.rows.begin();
  auto d = dirty.begin();
  for (;;) {
    const ObjectId* next = nullptr;
    if (e != entries.end()) next = &e->first;
    if (b != base.end() && (!next || b->first < *next)) next = &b->first;
    if (r != agreement.rows.end() && (!next || r->first < *next)) next = &r->first;
    if (!next) break;
    Visit visit{*next, nullptr};
    if (e != entries.end() && e->first == visit.id) visit.entry = &(e++)->second;
    if (b != base.end() && b->first == visit.id) ++b;
    if (r != agreement.rows.end() && r->first == visit.id) ++r;
    while (d != dirty.end() && *d < visit.id) ++d;
    if (d != dirty.end() && *d == visit.id) continue;
    visits.push_back(visit);
  }

  // The verdicts only read the agreement: they are asked on the parallel
  // map's workers, and the earliest chunk's defect is the first one.
  const auto checked = scan::par_map<char>(
      std::span<const Visit>(visits),
      [&](std::span<const Visit> chunk) -> Result<std::vector<char>> {
        for (const Visit& v : chunk) TOVIK_TRY(check_entry(v, agreement));
        return std::vector<char>();
      },
      processors);
  if (!checked.ok()) return checked.error();
  return ok();
}

Result<void> check_manifests(const std::map<ObjectId, Row>& rows, const std::set<Hash>& manifests) {
  // The file rows' hashes in hash order, walked once beside the stored ones:
  // a lookup per row would cost a walk down the whole set each time.
  std::vector<std::pair<Hash, ObjectId>> files;
  for (const auto& [id, row] : rows)
    if (const auto* file = row.content.file()) files.emplace_back(file->manifest, id);
  std::sort(files.begin(), files.end());
  std::optional<ObjectId> first;
  auto stored = manifests.begin();
  for (const auto& [hash, id] : files) {
    while (stored != manifests.end() && *stored < hash) ++stored;
    if (stored != manifests.end() && *stored == hash) continue;
    if (!first || id < *first) first = id;
  }
  if (first) return defect("the manifest of " + first->to_string() + "'s row has gone");
  return ok();
}

}  // namespace

Result<void> check_finalized(state::State& state, const Finalized& round) {
  auto [base, rows] = TOVIK_TRY(state.load_base_and_rows());
  TOVIK_TRY(check_base(base, round.server));
  TOVIK_TRY(check_rows(rows, round.local));
  auto entries = TOVIK_TRY(state.ledger_entries());
  const auto dirty = TOVIK_TRY(state.dirty());
  const Agreement agreement{base, round.out_of_view, rows, round.local, round.digests};
  TOVIK_TRY(check_ledger(entries, dirty, agreement, scan::online_processors()));
  const auto manifests = TOVIK_TRY(state.manifest_hashes());
  return check_manifests(rows, manifests);
}

}  // namespace tovik::incr
