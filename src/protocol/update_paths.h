// Where the updater keeps its state in the user directory.
#pragma once

#include <optional>
#include <string>

namespace tovik::protocol::update {

// The user directory joined with "update-state.json"; none when there is no
// user directory.
std::optional<std::string> state_path();

}  // namespace tovik::protocol::update
