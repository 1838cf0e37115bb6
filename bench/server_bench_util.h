// What the server benchmarks share: this process's memory, and the bare
// SQLite loop that reads a folder's journal as the server pages through it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

namespace bench {

// This process's resident memory now ("VmRSS:"), or its peak since
// reset_peak() ("VmHWM:"), in bytes.
inline std::size_t memory(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field))) * 1024;
  return 0;
}
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Every journal row of a folder, read in pages of 1,000 in seq order as
// the server reads them: how many rows, and the bytes of their operations.
struct JournalRead {
  std::size_t rows = 0, bytes = 0;
};
inline JournalRead read_journal(sqlite3* db, std::int64_t folder) {
  JournalRead out;
  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT seq, op_id, device, device_name, time, user, ops FROM journal "
                     "WHERE folder = ? AND seq > ? ORDER BY seq LIMIT 1000",
                     -1, &sel, nullptr);
  for (std::int64_t after = 0;;) {
    sqlite3_bind_int64(sel, 1, folder);
    sqlite3_bind_int64(sel, 2, after);
    std::size_t n = 0;
    while (sqlite3_step(sel) == SQLITE_ROW) {
      after = sqlite3_column_int64(sel, 0);
      out.bytes += static_cast<std::size_t>(sqlite3_column_bytes(sel, 6));
      ++n;
    }
    sqlite3_reset(sel);
    out.rows += n;
    if (n == 0) break;
  }
  sqlite3_finalize(sel);
  return out;
}

}  // namespace bench
