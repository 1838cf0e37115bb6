/*
 * Runs the daemon of one root in this process. It finds the root, turns the parsed options into
 * daemon::Options, announces itself in the log and hands control to daemon::run. log_line serves
 * as the sink for the daemon and for client notices, so both end up in one stream. Order matters
 * at the end: the restart is reached when the run ends without an error.
 */
#include "cli/daemon_command.h"

#include "cli/output.h"
#include "cli/paths.h"
#include "cli/report.h"
#include "engine/client/client.h"
#include "engine/daemon/daemon.h"
#include "engine/update/exe.h"
#include "protocol/clock.h"
#include "protocol/utf8.h"

namespace tovik::cli {

void log_line(const std::string& message) {
  log_out(utc_text(clock::now_seconds()) + " " + message);
}

std::optional<std::string> relaunch_daemon() { return std::nullopt; }

std::optional<std::string> become_app() { return std::nullopt; }

Result<int> daemon_command(const Cli& cli) {
  const std::string root = TOVIK_TRY(find_root(cli.root));
  if (std::optional<std::string> failed = relaunch_daemon())
    log_line("the allocator keeps the large blocks a sync frees, so this daemon holds what its biggest sync used while "
             "it waits; it syncs as before: " +
             *failed);
  const Args& a = cli.args;
  // The grammar already supplies 3600, 86400 and 60 as defaults, so these fallbacks repeat it;
  // change a default in both places.
  daemon::Options options = daemon::Options::of_seconds(a.number("reconcile_secs").value_or(3600),
                                                        a.number("full_sync_secs").value_or(86400),
                                                        a.number("retry_secs").value_or(60));
  options.log = log_line;
  options.watch = !a.flag("no_watch");
  options.feed = !a.flag("no_feed");
  options.version = std::string(build_version());
  (void)client::set_notice_sink(log_line);
  log_line("starting for " + utf8::lossy(root) + ", version " + options.version);
  if (std::optional<std::string> failed = become_app())
    log_line("macOS does not know this daemon as its app, so Activity Monitor shows it as tovik, without its icon; it "
             "syncs as before: " +
             *failed);
  const daemon::LogSink sink = log_line;
  // TOVIK_TRY hands a failed run back to the caller, which skips the restart below.
  TOVIK_TRY(daemon::run(root, options, sink));
  return update::restart();
}

}  // namespace tovik::cli
