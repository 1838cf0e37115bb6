#include "engine/sync/round_pass.h"

namespace tovik::sync {

Result<Decided> decide_whole(const PassInputs&, std::map<ObjectId, Row>&) {
  return Error::other("this build cannot decide a round yet: only a sync with nothing to do completes");
}

}  // namespace tovik::sync
