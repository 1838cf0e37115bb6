// The working state of one applier run (engine/apply/run.h), which its
// steps share: the inputs the applier was given, as given; what is on this
// device as the steps change it; the plans, queues and records of the run;
// and what it did and could not do, given back as `Applied` at the end.
// Only the applier's own steps see it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/apply/applier.h"
#include "engine/apply/run.h"
#include "engine/apply/step_error.h"
#include "engine/apply/temp.h"
#include "engine/fs/fsops.h"
#include "protocol/error.h"
#include "protocol/ids.h"
#include "protocol/manifest.h"
#include "protocol/skip.h"

namespace tovik::apply {

class Flushers;

class RunState {
 public:
  RunState(ApplyRoot root, CurNodes current, ApplyInputs inputs = {});
  RunState(RunState&&) noexcept;
  ~RunState();

  const ApplyRoot& root() const { return root_; }

  // Gives the owner write and search permission on a folder a step changes,
  // after recording its former mode as a "mode/" intent; at most once per
  // folder and run. Nothing to do as the superuser or when the owner may
  // already write and search it.
  Stepped<void> open_for_writing(const ObjectId& folder, const fsops::Dir& dir);

  // Records a failed step as a skip and returns none, or returns the error
  // that ends the run (a full disk, a fatal error).
  std::optional<Error> record_failure(const ObjectId& object, const std::string& path, StepError error);

  // What is on this device now, per object.
  CurNodes current;

  // The run's inputs (ApplyInputs), as given.
  const client::Client* const client;
  const ApplyPolicy policy;
  const engine::metadata::OwnerNames names;
  Rows* const rows;
  const Tree* const base;
  const Tree* const server;

  // The files to write, in the order the steps write them.
  std::vector<ObjectId> write_order;
  // Per object, the chunks planned to come down for it, in file order.
  std::map<ObjectId, std::vector<ChunkRef>> fetch_plan;
  // Per chunk, the planned uses not yet done.
  std::map<Hash, std::uint64_t> chunk_uses;
  // The chunks whose spool file exists.
  std::set<Hash> spooled;
  // The chunk spool, opened once for the run (write.h: spool_folder).
  std::optional<fsops::Dir> spool;
  // The time grain of the root's file system, read once for the run.
  std::optional<std::uint32_t> time_precision;

  // Metadata fields that could not be applied, and the display paths whose
  // metadata was applied.
  std::vector<Skip> metadata_not_applied;
  std::vector<std::string> metadata_applied;

  // Entries found changed on disk while applying.
  std::vector<Skip> changed;
  // Entries that could not be brought to the decided state.
  std::vector<Skip> not_applied;

  // Folders whose entries moves and links changed (flushed at the end).
  std::set<ObjectId> touched_folders;
  // Objects whose links moved (their rows are stored after the steps).
  std::set<ObjectId> moved;
  // Objects the steps created or updated, recorded after the steps.
  std::set<ObjectId> to_record;
  // Files written ahead of their steps by a batch, in write order, with
  // their temporary or the failure of their write.
  std::deque<std::pair<ObjectId, Stepped<Temp>>> written;
  // Folders opened for writing, with their former permission bits.
  std::map<ObjectId, std::uint32_t> opened;

  std::uint64_t root_device = 0;
  bool is_superuser = false;

  // Rows recorded by this run and not stored yet.
  Rows pending_rows;
  // The files that come down, with their manifests, and their positions in
  // the write order.
  std::map<ObjectId, Hash> coming_down;
  std::map<ObjectId, std::size_t> write_position;

  std::vector<CannotHold> cannot_hold;
  // Display paths of entries found gone when they were to be recorded.
  std::vector<std::string> gone;
  std::uint64_t applied = 0;
  bool stopped = false;
  bool changed_anything = false;

  // The flush queue and its threads, started once a flush proves slow.
  std::unique_ptr<Flushers> flushers;

  // What the run did, once its steps are done; the flush threads end first.
  Applied result() &&;

 private:
  ApplyRoot root_;
};

// The applier's whole run over `state` (Applier::run is this over the state
// it makes of what it was given).
Result<Applied> run_steps(RunState state, const Decisions& decisions);

}  // namespace tovik::apply
