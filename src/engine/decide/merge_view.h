// The two sets of the selection's view that the merge consults. A stand-in
// until the selection's own View is in the tree; it declares only what the
// merge reads.
#pragma once

#include <set>

#include "protocol/ids.h"

namespace tovik::selection {

struct View {
  // Folders in view on the server that hold at least one place out of view.
  std::set<ObjectId> holding;
  // Objects live in the server's tree that are not live in its cut.
  std::set<ObjectId> out;
};

}  // namespace tovik::selection
