/*
 * Builds the state file's path, with the same file name that load_state() reads.
 */
#include "protocol/update_paths.h"

#include "protocol/local.h"

namespace tovik::protocol::update {

std::optional<std::string> state_path() {
  auto dir = local::user_dir();
  if (!dir) return std::nullopt;
  return local::join(*dir, "update-state.json");
}

}  // namespace tovik::protocol::update
