// Compaction: VACUUM when enough of the file is free pages and the disks
// have room for the rewrite.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "engine/state/space.h"
#include "engine/state/state_internal.h"

namespace tovik::state {
namespace {

// The free bytes a file must hold before a rewrite is considered, 4 MiB, keep small states from
// being rewritten for little gain.
constexpr std::uint64_t kLeastFree = 4 * 1024 * 1024;
constexpr std::uint64_t kMargin = 8 * 1024 * 1024;


bool usable_dir(const std::string& dir) {
  struct stat st;
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(dir.c_str(), W_OK | X_OK) == 0;
}

std::optional<dev_t> device_of(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  return st.st_dev;
}

}  // namespace

// Both tests must hold, and the second is strict. With pages of 4096 bytes, 1024 free pages are
// exactly 4 MiB and pass the first, but in a file of 2048 pages they are just half and fail the
// second.
bool detail::compaction_due(const Pages& p) {
  return sat_mul(p.freelist_count, p.page_size) >= kLeastFree && sat_mul(p.freelist_count, 2) > p.page_count;
}

// The used bytes, an eighth more and the margin: 80 MiB in use gives 80 + 10 + 8 = 98 MiB.
std::uint64_t detail::compaction_need(const Pages& p) {
  const std::uint64_t used = p.used();
  return sat_add(sat_add(used, used / 8), kMargin);
}

// The candidates follow SQLite's own search order on Unix, so that room is measured where VACUUM
// puts its temporary copy.
std::optional<std::string> detail::temp_folder() {
  std::vector<std::string> tries;
  for (const char* var : {"SQLITE_TMPDIR", "TMPDIR"})
    if (const char* v = std::getenv(var)) tries.emplace_back(v);
  for (const char* dir : {"/var/tmp", "/usr/tmp", "/tmp", "."}) tries.emplace_back(dir);
  for (const std::string& dir : tries)
    if (!dir.empty() && usable_dir(dir)) return dir;
  return std::nullopt;
}

bool State::compaction_due() {
  auto pages = detail::read_pages(*db_);
  return pages.ok() && detail::compaction_due(*pages);
}

Result<Compaction> State::compact(const std::string& path) {
  Compaction report;
  const detail::Pages pages = TOVIK_TRY(detail::read_pages(*db_));
  report.page_size = pages.page_size;
  report.page_count = pages.page_count;
  report.freelist_count = pages.freelist_count;
  if (!detail::compaction_due(pages)) return report;

  // The room check; the arithmetic saturates rather than wrapping.
  const std::uint64_t need = detail::compaction_need(pages);
  if (auto folder = detail::folder_of(path)) {
    std::vector<std::pair<std::string, std::uint64_t>> required = {{*folder, need}};
    if (auto tmp = detail::temp_folder()) {
      const auto a = device_of(*folder);
      const auto b = device_of(*tmp);
      // VACUUM builds a temporary copy and then writes it back through the WAL beside the state.
      // On one device both must fit, so 98 MiB becomes 196; a device that can't be told counts as
      // the same one.
      if (!a || !b || *a == *b) required[0].second = detail::sat_add(need, need);
      else required.emplace_back(*tmp, need);
    }
    for (const auto& [dir, bytes] : required) {
      // A folder whose free space can't be read doesn't stop the rewrite.
      if (auto room = free_space(dir); room && *room < bytes) {
        report.kind = Compaction::Kind::NoRoom;
        report.folder = dir;
        report.need = bytes;
        report.free = *room;
        return report;
      }
    }
  }

  const auto start = std::chrono::steady_clock::now();
  TOVIK_TRY(db_->exec("PRAGMA temp_store = FILE"));
  auto vacuum = db_->exec("VACUUM");
  // The lambda keeps a failed checkpoint from returning out of compact, so temp_store is set back
  // to MEMORY whatever happened; the errors are looked at only after that.
  Result<void> checkpoint = [&]() -> Result<void> {
    auto st = TOVIK_TRY(db_->prepare("PRAGMA wal_checkpoint(TRUNCATE)"));
    return st.run();
  }();
  auto restore = db_->exec("PRAGMA temp_store = MEMORY");
  if (!vacuum.ok()) return std::move(vacuum).error().context("rewrite the state (VACUUM)");
  if (!checkpoint.ok()) return std::move(checkpoint).error().context("empty the state's WAL");
  TOVIK_TRY(std::move(restore));

  struct stat st;
  report.size_after = ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  report.took = std::chrono::steady_clock::now() - start;
  report.kind = Compaction::Kind::Done;
  return report;
}

}  // namespace tovik::state
