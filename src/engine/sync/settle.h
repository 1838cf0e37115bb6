// The full decision of a pass that writes nothing: the same steps in the
// same order as every pass of a round, over the whole tree, on copies of
// the base, the rows and the selection, with no state to write to; and the
// record of what it decided, part by part, as the comparison of an
// incremental pass with a full one reads it.
#pragma once

#include <functional>
#include <set>
#include <span>
#include <string>

#include "engine/detect/known.h"
#include "engine/detect/scan.h"
#include "engine/incr/decisions.h"
#include "engine/sync/pass.h"
#include "protocol/error.h"

namespace tovik::sync {

struct SettleInputs {
  // The root's folder, at which the twins and the arrival test look.
  const fsops::Dir& root;
  // The base the pass starts from and the round's rows (both copied).
  const Tree& base;
  const Rows& rows;
  const selection::Selection& selection;
  // The journal after `base`, in journal order.
  std::span<const Op> journal;
  // The pass's scan of the whole tree, and the state's rows by inode.
  const scan::ScanResult& scan;
  const scan::KnownRows* known = nullptr;
  KeptBases kept{};
  identify::CopyIntents copies{};
  identify::ArrivingRecords arriving{};
  std::set<OpId> confirmed{};
  identify::NewId new_id{};
  std::function<ObjectId()> mint{};
  ArrivalProbe arrivals{};
  std::string device{};
  std::string time{};
  bool read_only = false;
  bool allow_mass_delete = false;
};

// Decides the pass and returns its record; a refusal of the mass-deletion
// guard is part of the record, and the decision goes on past it.
Result<incr::Decisions> settle_incremental(const SettleInputs& in);

// The record of a decided pass: its local side and base side, the rows
// after it (`rows`: the pass leaves them there or in `decided`),
// the merged tree, the guard's verdict, the holds' skips, the copies,
// adoptions, reports and notes of the merge, the operations, the local
// steps in the applier's debug form (one a line), the folders that move
// and what the selection keeps out of view.
Result<incr::Decisions> decisions_of(const Views& views, const Decided& decided, const Rows& rows);

}  // namespace tovik::sync
