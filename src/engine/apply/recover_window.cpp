/*
 * Runs one operation in a folder, lending the owner write and search permission where they are
 * missing. The mode record is stored before the change and dropped once the old mode is back, so
 * recovery can finish after a crash in between. State errors are kept apart from disk errors,
 * because recovery stops on the first and only notes the second.
 */
#include "engine/apply/recover_window.h"

#include "engine/apply/crash_point.h"
#include "engine/state/record.h"
#include "engine/state/state.h"

namespace tovik::apply {

Result<void> WindowOutcome::merged() && {
  if (state) return std::move(*state);
  return std::move(done);
}

WindowOutcome in_writable_window(state::State& state, const fsops::Dir& folder, const Path& path,
                                 const std::function<Result<void>()>& act) {
  WindowOutcome out;
  auto st = fsops::fstat(folder.fd());
  if (!st.ok()) {
    out.done = std::move(st).error();
    return out;
  }
  // Mode 0555 has just 0100 of these bits and becomes 0755 for the operation; 0755 has both and
  // needs no record.
  if ((st->mode & 0300) == 0300) {
    out.done = act();
    return out;
  }
  ModeIntent intent;
  for (const Name& n : path) intent.path.push_back(n.bytes());
  intent.dev = st->dev;
  intent.ino = st->ino;
  intent.mode = st->mode & 07777;
  const std::string key = engine::record::mode_temp_key(intent);
  if (auto put = state.put_intent(key, intent); !put.ok()) {
    out.state = std::move(put).error();
    return out;
  }
  crash::point("window: mode record written");
  if (auto widened = folder.chmod(".", intent.mode | 0300); !widened.ok()) {
    // Nothing changed on disk: the record has nothing to guard.
    if (auto dropped = state.drop_intent(key); !dropped.ok()) out.state = std::move(dropped).error();
    out.done = std::move(widened).error();
    return out;
  }
  crash::point("window: folder widened");
  out.done = act();
  crash::point("window: operation done");
  if (auto back = folder.chmod(".", intent.mode); !back.ok()) {
    // The operation's own error takes precedence. The record stays, so the mode can still be
    // restored.
    if (out.done.ok()) out.done = std::move(back).error();
    return out;
  }
  crash::point("window: mode set back");
  if (auto dropped = state.drop_intent(key); !dropped.ok()) out.state = std::move(dropped).error();
  return out;
}

}  // namespace tovik::apply
