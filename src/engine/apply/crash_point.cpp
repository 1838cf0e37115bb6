/*
 * Numbers the points as they are reached, kills the process at the chosen one, and keeps the names
 * of the others under a mutex for `traced`.
 */
#include "engine/apply/crash_point.h"

#include <csignal>
#include <cstdlib>
#include <mutex>

namespace tovik::apply::crash {
namespace {

std::atomic<std::uint64_t> g_kill_at{0};  // 0: record only
std::atomic<std::uint64_t> g_count{0};
std::mutex g_mutex;
std::vector<std::string> g_names;

}  // namespace

namespace detail {

std::atomic<bool> armed{false};

void reached(const char* name) {
  const std::uint64_t n = g_count.fetch_add(1) + 1;
  const std::uint64_t at = g_kill_at.load();
  // The atomic count gives each point its own number, even across threads.
  if (at != 0 && n == at) {
    std::raise(SIGKILL);
    std::_Exit(137);  // not reached
  }
  std::lock_guard lock(g_mutex);
  g_names.emplace_back(name);
}

}  // namespace detail

void kill_at(std::uint64_t n) {
  {
    std::lock_guard lock(g_mutex);
    g_names.clear();
  }
  g_count = 0;
  g_kill_at = n;
  // Armed last, once the list, count and target are set.
  detail::armed = true;
}

void trace() { kill_at(0); }

std::vector<std::string> traced() {
  std::lock_guard lock(g_mutex);
  return g_names;
}

}  // namespace tovik::apply::crash
