/*
 * Builds a text that identifies the running program from its version and the size, times, device
 * and inode of its executable. build_identity makes it on the first call and returns the same
 * string from then on, so another provider has to be set before that.
 */
#include "engine/incr/build_identity.h"

#include <sys/stat.h>

#include <array>
#include <mutex>

#include "protocol/hex.h"
#include "protocol/random.h"
#include "protocol/version.h"

namespace tovik::incr {
namespace {

// The provider and whether the identity was computed, under one lock.
std::mutex g_mu;
ExecutableProvider g_provider = &running_executable;
// Goes from false to true once and is not reset.
bool g_computed = false;

Timestamp time_of(const struct timespec& ts) {
  return Timestamp{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

}  // namespace

std::optional<ExecutableFile> running_executable() {
  struct stat st;
  if (::stat("/proc/self/exe", &st) != 0) return std::nullopt;
  ExecutableFile f;
  f.size = static_cast<std::uint64_t>(st.st_size);
  f.mtime = time_of(st.st_mtim);
  f.dev = static_cast<std::uint64_t>(st.st_dev);
  f.ino = static_cast<std::uint64_t>(st.st_ino);
  f.ctime = time_of(st.st_ctim);
  return f;
}

std::string identity_text(std::string_view version, const std::optional<ExecutableFile>& file) {
  std::string out(version);
  if (!file) {
    // With no file to describe, random bytes keep this identity from matching that of another run.
    std::array<std::uint8_t, 16> r{};
    random::fill(r);
    return out + " unknown " + hex::encode(r);
  }
  const auto n = [](auto v) { return " " + std::to_string(v); };
  return out + n(file->size) + n(file->mtime.sec) + n(file->mtime.nsec) + n(file->dev) + n(file->ino) +
         n(file->ctime.sec) + n(file->ctime.nsec);
}

const std::string& build_identity() {
  static const std::string identity = [] {
    ExecutableProvider provider;
    {
      const std::lock_guard lock(g_mu);
      g_computed = true;
      // Copied under the lock but called after its release, so a provider that itself calls
      // set_executable_provider gets false instead of a deadlock.
      provider = g_provider;
    }
    return identity_text(build_version(), provider());
  }();
  return identity;
}

bool set_executable_provider(ExecutableProvider provider) {
  const std::lock_guard lock(g_mu);
  if (g_computed) return false;
  g_provider = provider;
  return true;
}

}  // namespace tovik::incr
