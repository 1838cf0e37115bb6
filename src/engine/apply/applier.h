// The applier: makes the disk match the decided tree, one step at a time,
// through folder handles, leaving a work record (intent) in the state before
// every change that an interruption could leave half done.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/apply/current.h"
#include "engine/fs/metadata.h"
#include "engine/apply/step_error.h"
#include "engine/apply/temp.h"
#include "engine/fs/fsops.h"
#include "protocol/error.h"
#include "protocol/ids.h"
#include "protocol/manifest.h"
#include "protocol/skip.h"

namespace tovik {
class Tree;
struct TNode;
}
namespace tovik::state {
class State;
}
namespace tovik::client {
class Client;
}

namespace tovik::apply {

struct Decisions;
struct Applied;
class Flushers;

// A place that cannot hold an object: what the file system said, whether it
// takes the name for another entry's, the link, the object and its path.
struct CannotHold {
  std::string message;
  bool same_name = false;
  Link link;
  ObjectId object;
  std::string path;

  friend bool operator==(const CannotHold&, const CannotHold&) = default;
};

// What the applier needs of the sync root.
struct ApplyRoot {
  const fsops::Dir* dir = nullptr;        // the root folder
  const fsops::Dir* state_dir = nullptr;  // its ".tovik" folder
  std::string temp_prefix;                // ".tovik-tmp-<device id>-"
  state::State* state = nullptr;          // where work records and rows go
};

// What a run is given besides the root and the disk's nodes; it keeps
// them as given.
struct ApplyInputs {
  // The server, where chunks and manifests come from; none applies from
  // what is here alone.
  const client::Client* client = nullptr;
  // Which metadata this root applies, and the owner names it resolves.
  ApplyPolicy policy;
  engine::metadata::OwnerNames names;
  // The round's rows: what this device last saw of each object. Read and
  // replaced as entries are recorded; none stands for no rows.
  std::map<ObjectId, Row>* rows = nullptr;
  // The tree last agreed with the server, for which objects it knows (may be
  // none), and the server's tree of the round, for live nodes (none: every
  // decided node counts as live).
  const Tree* base = nullptr;
  const Tree* server = nullptr;
};

class Applier {
 public:
  Applier(ApplyRoot root, CurNodes current, ApplyInputs inputs = {});
  Applier(Applier&&) noexcept;
  ~Applier();

  const ApplyRoot& root() const { return root_; }

  // Makes the disk match the decided tree (engine/apply/run.h). The applier
  // serves one run; its flush threads are joined when it returns.
  Result<Applied> run(const Decisions& decisions) &&;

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
  std::map<ObjectId, Row>* const rows;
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
  std::map<ObjectId, Row> pending_rows;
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

 private:
  ApplyRoot root_;
};

}  // namespace tovik::apply
