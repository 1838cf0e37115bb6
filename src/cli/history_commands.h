// The commands that look back through the server's journal of a root's
// folder: `log`, `history`, `restore` and `conflicts`, and the lines they
// print.
#pragma once

#include <string>
#include <vector>

#include "cli/grammar.h"
#include "protocol/error.h"

namespace tovik {
struct Change;
namespace restore {
struct HistoryEntry;
struct Conflict;
}  // namespace restore
namespace deleted {
struct Deleted;
}
}  // namespace tovik

namespace tovik::cli {

Result<int> log_command(const Cli& cli);
Result<int> history_command(const Cli& cli);
Result<int> restore_command(const Cli& cli);
Result<int> export_command(const Cli& cli);
Result<int> conflicts_command(const Cli& cli);
Result<int> deleted_command(const Cli& cli);
Result<int> undelete_command(const Cli& cli);

// The lines of one change in `log`: the change, then one per note.
void append_log_lines(const Change& change, std::vector<std::string>& out);
// The line of one revision in `history`.
std::string history_line(const restore::HistoryEntry& entry);
// What `conflicts` prints of the records (with `all`, the dealt with too).
// The line of one item in `deleted`.
std::string deleted_line(const deleted::Deleted& item);
std::vector<std::string> conflict_lines(const std::vector<restore::Conflict>& records, bool all);

}  // namespace tovik::cli
