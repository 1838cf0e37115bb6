// The daemon's answers to the requests of its local API that need more than
// the Hub: a sync now, pause and resume with their marker, and a sign-in
// address for the root's folder.
//
// The pause marker `.tovik/paused` (mode 0600) holds the Unix time in whole
// seconds at which the pause took effect, in decimal digits without a line
// feed; its presence means the root is paused. The handler is its only
// writer while the daemon runs, and changes the pause state only after the
// marker has been written or removed and its folder flushed.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "engine/daemon/api_server.h"
#include "engine/daemon/daemon_files.h"
#include "engine/daemon/hub.h"

namespace tovik::update {
class Worker;
}
namespace tovik::deleted {
class Cache;
}

namespace tovik::daemon {

// What the handler sends on the daemon's event channel. Sends that fail
// (the loop has ended) are ignored by the implementation.
class Channel {
 public:
  virtual ~Channel() = default;
  // A change event stamped `at`, as a relevant file-system change sends:
  // the daemon syncs as soon as it may.
  virtual void changed(std::chrono::steady_clock::time_point at) = 0;
  // The wake event: the loop looks at its state again (a pause, a resume).
  virtual void wake() = 0;
};

// What the handler holds of the daemon.
struct HandlerParts {
  std::string root;                   // the root folder's path
  std::shared_ptr<Channel> channel;   // the daemon's event channel
  std::shared_ptr<Pause> pause;       // shared with the daemon's loop
  std::weak_ptr<control::Hub> hub;    // for notes; never keeps the Hub alive
  std::weak_ptr<update::Worker> worker;  // the update worker, nudged by "update_now"
  // The deleted-items index kept between requests; the handler makes one
  // when none is given.
  std::shared_ptr<deleted::Cache> deleted = nullptr;
};

// The handler: safe to call from several connection threads at once;
// concurrent pauses and resumes run one after the other.
//   "status", "subscribe": "not a request for the handler".
//   "sync_now": refused with "this daemon is paused: resume it to sync"
//     while paused, else a change event and "done".
//   "pause", "resume": "done" at once (and a wake event) when already so;
//     else the marker written (or removed), `.tovik` flushed, the state set,
//     a wake event, "done". A failure changes nothing and answers "not
//     paused: {error}" or "still paused: {error}".
//   "conflicts": the root's conflicts still in place, from its server's
//     journal; a failure answers its error.
//   "update_now": the update worker nudged, "done" (while the daemon has no
//     worker: "`update_now` is not available in this build yet").
//   "sign_in_link": the server's one-time browser address for the root's
//     folder; a failure answers its error.
//   "deleted": what was deleted in the last "days" (30 when none), from the
//     cached index brought up to date; a failure answers "cannot list what
//     was deleted: {error}".
//   "undelete": the ids brought back through the cached index; when
//     something was committed, a change event (unless paused) and the note
//     "brought back {n} deleted item(s) as sequence(s) [{seqs}], as asked".
//     A failure answers "nothing was brought back: {error}".
control::Handler handler(HandlerParts parts);

}  // namespace tovik::daemon
