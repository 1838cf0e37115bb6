/*
 * Appends report events through add_once; lines pushed onto the list directly skip its duplicate
 * check.
 */
#include "engine/sync/report.h"

#include "protocol/once.h"

namespace tovik::sync {

void SyncReport::event_once(std::string text) {
  add_once(events, std::move(text));
}

}  // namespace tovik::sync
