// The ledger's anchor: the one record stored beside the ledger that says
// under which inputs (build, configuration, rules, exclusions) it was
// written, and which places out-of-view objects hold in visible folders.
// A ledger is trusted only under the very inputs of its anchor.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "protocol/error.h"
#include "protocol/ids.h"
#include "protocol/ops.h"

namespace tovik::incr {

// The only format this build writes and trusts.
inline constexpr std::uint32_t kAnchorFormat = 2;

struct Anchor {
  std::uint32_t format = kAnchorFormat;
  Hash inputs;
  std::set<Link> reserved;

  // Compact JSON, keys "format", "inputs", "reserved" in that order; fails
  // when a reserved name cannot be written as JSON text.
  Result<std::string> to_json() const;
  // The object form (keys in any order, others skipped) or the array form
  // [format, inputs, reserved], white space around it allowed. The format
  // is not checked here.
  static Result<Anchor> parse(std::string_view text);

  friend bool operator==(const Anchor&, const Anchor&) = default;
};

}  // namespace tovik::incr
