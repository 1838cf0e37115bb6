// Checking the ledger a round holds against the state: what the ledger should
// say of every object is rebuilt from the base, the rows and a scan, and each
// object where the held ledger says otherwise is a defect, worded for a
// person and tied to its object. The check repairs nothing; the round
// decides what the defects mean.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/incr/rebuild.h"
#include "protocol/error.h"
#include "protocol/ids.h"

namespace tovik::selection {
class Selection;
}

namespace tovik::rebuild {

struct Defect {
  std::string why;
  ObjectId object;

  friend bool operator==(const Defect&, const Defect&) = default;
};

// Every object known to the ledger, the base or the rows, compared once;
// those `taken` holds for never. The defects in object order.
Result<std::vector<Defect>> check(state::State& state, const incr::Ledger& ledger,
                                  const selection::Selection& selection, const Found& found, const Taken& taken,
                                  unsigned processors);
Result<std::vector<Defect>> check(state::State& state, const incr::Ledger& ledger,
                                  const selection::Selection& selection, const Found& found, const Taken& taken);

// The wording of a disagreement between the ledger and an object's outcome;
// none when they agree.
std::optional<std::string> defect_of(const incr::Ledger& ledger, const ObjectId& id, const Rebuilt& outcome);

}  // namespace tovik::rebuild
