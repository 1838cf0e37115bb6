// The command line's entry: parse, run one command, and turn its result
// into the exit code and what is printed.
//
// Exit codes: 0 done (also help and the version); 1 an error, printed on
// standard error as "tovik: " and its chain; 2 a paused root ("paused: " and
// the reason on standard output) or a usage error; 3 a sync not fully
// synced.
#pragma once

#include <span>
#include <string>

#include "cli/grammar.h"
#include "cli/report.h"
#include "engine/sync/options.h"
#include "protocol/error.h"
#include "protocol/wire_api.h"

namespace tovik::sync {
struct SyncReport;
}

namespace tovik::cli {

// The whole program: argv[0] is its path. Returns the exit code.
int run(std::span<const std::string> argv);

// Runs the parsed command: its exit code, or the error that ends it.
Result<int> run_command(const Cli& cli);

// The exit code of a command's result, printing a paused root's reason or
// the error chain.
int finish(const Result<int>& result);

// What the report prints of a sync's outcome.
ReportView view_of(const sync::SyncReport& r);

// One sync of the root, its report on standard output, then a compaction of
// the state when it is due: the exit code of the report (0 synced, 3 not
// fully synced, 2 paused), or the sync's error.
Result<int> sync_then_compact(const std::string& root, const sync::SyncOptions& options);

// The server folder for `init` when none is named: the one the token
// reaches, if it reaches one alone.
Result<std::string> choose_folder(const std::string& server, const std::string& token, bool allow_http);
// "{folder}", or "{folder} ({user's name})" when the user named it otherwise.
std::string folder_label(const FolderAccess& folder);

}  // namespace tovik::cli
