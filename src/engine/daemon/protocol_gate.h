// Whether the servers of this user's roots speak a given protocol: what a
// release on another protocol than this build's waits for before the
// updater installs it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tovik::registry {

// Asks the server of every listed root that is still there (its marker
// names the listed root ID), in list order. None when at least one was
// asked and all speak `protocol`; else the first reason: the list that
// does not read, a configuration that does not read, "{server} cannot be
// asked: {error}", "{server} speaks protocol {n}", or "no root of this user
// is here to ask its server".
std::optional<std::string> protocol_reason(std::uint32_t protocol);

}  // namespace tovik::registry
