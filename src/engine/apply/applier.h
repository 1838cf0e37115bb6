// The applier: makes the disk match the decided tree, one step at a time,
// through folder handles, leaving a work record (intent) in the state before
// every change that an interruption could leave half done. What a caller
// gives it and gets back; the steps share engine/apply/run_state.h.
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
  Rows* rows = nullptr;
  // The tree last agreed with the server, for which objects it knows (may be
  // none), and the server's tree of the round, for live nodes (none: every
  // decided node counts as live).
  const Tree* base = nullptr;
  const Tree* server = nullptr;
};

// The applier: given the root, what is on the disk now and its inputs, it
// runs once and gives what it did as `Applied`. What the run works with on
// the way (engine/apply/run_state.h) is its own.
class Applier {
 public:
  Applier(ApplyRoot root, CurNodes current, ApplyInputs inputs = {});
  Applier(Applier&&) noexcept;
  ~Applier();

  // Makes the disk match the decided tree (engine/apply/run.h). The applier
  // serves one run; its flush threads are joined when it returns.
  Result<Applied> run(const Decisions& decisions) &&;

 private:
  ApplyRoot root_;
  CurNodes current_;
  ApplyInputs inputs_;
};

}  // namespace tovik::apply
