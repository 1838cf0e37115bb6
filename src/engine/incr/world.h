// The part of the tree an incremental pass loads, and what its decisions
// touched beyond the part it walked.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "engine/decide/merge.h"
#include "engine/detect/scan.h"
#include "protocol/error.h"
#include "protocol/tree.h"

namespace tovik::state {
class State;
}

namespace tovik::incr {

struct Before;
struct Reach;

// What a pass decides on as if it were the whole tree.
struct World {
  // The kept entries, quiet records rebuilt in full, in scan order.
  scan::ScanResult scan;
  // Built from the base nodes of the reached objects.
  Tree base;
  // The base with the journal since the cursor replayed on it.
  Tree server;
  // The rows of the reached objects that have one.
  std::map<ObjectId, Row> rows;
};

// How the state is asked for the base nodes and rows of some objects.
struct Loads {
  std::function<Result<std::map<ObjectId, Node>>(const std::vector<ObjectId>&)> nodes_of;
  std::function<Result<std::map<ObjectId, Row>>(const std::vector<ObjectId>&)> rows_of;
};

// The world of a reach; a reason (the round then takes its full path) when
// the journal does not replay on it or a quiet record is not proven; an
// error from the state or when a row the scan stood for is missing.
Result<std::variant<World, std::string>> world(const Loads& loads, const Before& before,
                                               const scan::ScanResult& scan, const Reach& reach);
Result<std::variant<World, std::string>> world(state::State& state, const Before& before,
                                               const scan::ScanResult& scan, const Reach& reach);

// The objects the pass loaded but did not walk around that its decisions
// touched: the next pass must walk around them. `held_local` is the local
// side before the twins and read-only holds, `local` after them;
// `rows_loaded` the rows as the world had them, `rows_now` after
// identification and the holds.
std::set<ObjectId> decided_outside(const Reach& reach, const Tree& server, const LocalSide& held_local,
                                   const LocalSide& local, const Merged& merged,
                                   const std::map<ObjectId, Row>& rows_loaded,
                                   const std::map<ObjectId, Row>& rows_now);

}  // namespace tovik::incr
