/*
 * Classifies the errors of apply steps, widens folders their owner cannot write to, and sorts
 * failures into those that skip one entry and those that end the run. A failed system call becomes
 * a StepError through `from`; `record_failure` later files it by kind under `changed` or
 * `not_applied`, or hands back an Error. A run's state takes the root, nodes, policy and names by
 * move, while the client, rows and two trees stay borrowed pointers.
 */
#include "engine/apply/applier.h"

#include <unistd.h>

#include <cerrno>

#include "engine/apply/crash_point.h"
#include "engine/apply/flush.h"
#include "engine/apply/places.h"
#include "engine/apply/run_state.h"
#include "engine/state/record.h"
#include "engine/state/space.h"
#include "engine/state/state.h"
#include "protocol/name.h"

namespace tovik::apply {

// Sorts by errno: an entry that appeared, vanished or was filled meanwhile counts as changed, a
// denial as refused.
StepError StepError::from(const Error& e) {
  // Only the innermost frame can carry the system's error number.
  if (e.kind() != ErrorKind::Os) return io(e.message());
  switch (e.code()) {
    case EEXIST:
    case ENOENT:
    case ENOTEMPTY:
      return changed(e.message());
    case EPERM:
    case EACCES:
    case ETXTBSY:
    case EROFS:
      return refused(e.message());
    case ENOSPC:
    case EDQUOT:
      // The whole Error is kept here, not just its text, because record_failure returns it to end
      // the run.
      return {Kind::DiskFull, e.message(), false, e};
    default:
      return io(e.message());
  }
}

Applier::Applier(ApplyRoot root, CurNodes current, ApplyInputs inputs)
    : root_(std::move(root)), current_(std::move(current)), inputs_(std::move(inputs)) {}

Applier::Applier(Applier&&) noexcept = default;
Applier::~Applier() = default;

RunState::RunState(ApplyRoot root, CurNodes current_nodes, ApplyInputs inputs)
    : current(std::move(current_nodes)),
      client(inputs.client),
      policy(std::move(inputs.policy)),
      names(std::move(inputs.names)),
      rows(inputs.rows),
      base(inputs.base),
      server(inputs.server),
      root_(std::move(root)) {
  if (root_.dir != nullptr) {
    auto st = fsops::fstat(root_.dir->fd());
    root_device = st.ok() ? st->dev : 0;
  }
  // Mode bits do not stop the superuser, so open_for_writing then leaves folders as they are.
  is_superuser = ::geteuid() == 0;
}

RunState::RunState(RunState&&) noexcept = default;
RunState::~RunState() = default;

// Adds owner write and search permission where either is missing. A folder of mode 0555 gets 0555
// in its work record and 0755 on the disk; one of mode 0755 is left alone.
Stepped<void> RunState::open_for_writing(const ObjectId& folder, const fsops::Dir& dir) {
  if (is_superuser || opened.contains(folder)) return {};
  auto st = fsops::fstat(dir.fd());
  if (!st.ok()) return StepError::from(st.error());
  if ((st->mode & 0300) == 0300) return {};
  ModeIntent intent;
  auto cur = current.find(folder);
  if (cur != current.end() && !cur->second.links.empty()) {
    auto path = path_of_link(current, *cur->second.links.begin());
    if (!path.ok()) return StepError::fatal(std::move(path).error());
    for (const Name& n : *path) intent.path.push_back(n.bytes());
  }
  intent.dev = st->dev;
  intent.ino = st->ino;
  intent.mode = st->mode & 07777;
  // The record must come before the chmod: an interruption in between would otherwise leave a
  // widened folder with no trace of its former mode.
  auto put = root_.state->put_intent(engine::record::mode_key(folder), intent);
  if (!put.ok()) return StepError::fatal(std::move(put).error());
  crash::point("open for writing: mode record written");
  auto changed_mode = dir.chmod(".", (st->mode & 07777) | 0300);
  if (!changed_mode.ok()) return StepError::from(changed_mode.error());
  crash::point("open for writing: folder widened");
  // Keeps the mode from before the widening, and lets later calls for this folder return at once.
  opened.emplace(folder, st->mode & 07777);
  return {};
}

// Nothing returned means the entry was listed as skipped and the run can go on; an Error means it
// must end.
std::optional<Error> RunState::record_failure(const ObjectId& object, const std::string& path,
                                             StepError error) {
  switch (error.kind) {
    case StepError::Kind::Changed: {
      std::string detail = object.to_string().substr(0, 8);
      detail += ": ";
      detail += error.text;
      changed.push_back(Skip{path, SkipKind::KeepsChanging, std::move(detail)});
      return std::nullopt;
    }
    case StepError::Kind::Io:
      // Braced arguments are evaluated left to right, so the text is compared before it is moved
      // out.
      not_applied.push_back(Skip{path, error.text == kNotObserved ? SkipKind::ReadError : SkipKind::CannotApply,
                                 std::move(error.text)});
      return std::nullopt;
    case StepError::Kind::Refused:
      not_applied.push_back(Skip{path, SkipKind::PermissionDenied, std::move(error.text)});
      return std::nullopt;
    case StepError::Kind::CannotApply:
      not_applied.push_back(Skip{path, SkipKind::CannotApply, std::move(error.text)});
      return std::nullopt;
    case StepError::Kind::DiskFull: {
      Error e = error.error ? std::move(*error.error) : Error::os(ENOSPC);
      e.context(std::string(state::kDiskFull));
      return e;
    }
    case StepError::Kind::Fatal:
      return error.error ? std::move(*error.error) : Error::other("an apply step failed");
  }
  return std::nullopt;
}

}  // namespace tovik::apply
