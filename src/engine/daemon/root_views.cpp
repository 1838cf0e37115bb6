/*
 * Builds the view of each listed root in two steps: the marker on disk is compared with the
 * entry's id, and only on a match is the daemon asked over the local API, with its status file as
 * the fallback. The list is walked one entry at a time, so waits for silent daemons add up. One
 * record serves both the reading and the writing of the JSON form.
 */
#include "engine/daemon/root_views.h"

#include "engine/daemon/control_client.h"
#include "engine/daemon/daemon_files.h"
#include "engine/state/root.h"
#include "protocol/json/json.h"

namespace tovik {
namespace {

const json::Record<RootView> kRootView = json::Record<RootView>("RootView")
                                             .required("root", &RootView::root)
                                             .required("present", &RootView::present)
                                             .required("daemon", &RootView::daemon);

}  // namespace

Result<void> json_read(json::Reader& r, RootView& v) { return kRootView.read(r, v); }
void json_write(json::Writer& w, const RootView& v) { kRootView.write(w, v); }

namespace registry {

RootView view(const RootEntry& entry) {
  RootView view{entry, false, std::nullopt};
  const Result<std::string> id = root::read_root_id(entry.path);
  if (!id || *id != entry.root_id) return view;
  view.present = true;
  view.daemon = daemon_status(entry);
  return view;
}

std::optional<DaemonStatus> daemon_status(const RootEntry& entry) {
  Result<Reply> asked = control::ask(entry.root_id, Request::of(Request::Op::Status), std::chrono::seconds(2));
  // A reply that holds no status falls through to the status file, as a failed ask does.
  if (asked)
    if (auto* status = std::get_if<DaemonStatus>(&asked->value)) return std::move(*status);
  return daemon::running_status(entry.path);
}

Result<std::vector<RootView>> views() {
  const Registry list = TOVIK_TRY(load(local::user_dir()));
  std::vector<RootView> out;
  out.reserve(list.roots.size());
  for (const RootEntry& entry : list.roots) out.push_back(view(entry));
  return out;
}

}  // namespace registry
}  // namespace tovik
