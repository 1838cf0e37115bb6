#include "engine/sync/report.h"

#include <algorithm>

namespace tovik::sync {

void SyncReport::event_once(std::string text) {
  if (std::find(events.begin(), events.end(), text) == events.end()) events.push_back(std::move(text));
}

}  // namespace tovik::sync
