// Named points in the applier's work at which a test can make the process
// die on the spot, to show that an interruption at any of them is
// recoverable. Nothing is armed in a normal run, where a point costs one
// relaxed load of a flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace tovik::apply::crash {

namespace detail {
extern std::atomic<bool> armed;
void reached(const char* name);
}  // namespace detail

// One point; `name` says where it is (a literal).
inline void point(const char* name) {
  if (detail::armed.load(std::memory_order_relaxed)) [[unlikely]] {
    detail::reached(name);
  }
}

// Kills this process with SIGKILL at the n-th point reached from now on
// (n = 1 is the very next one).
void kill_at(std::uint64_t n);
// Records the points reached from now on, without killing.
void trace();
// The points reached since the last kill_at or trace, in order.
std::vector<std::string> traced();

}  // namespace tovik::apply::crash
