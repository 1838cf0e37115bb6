/*
 * Turns a daemon's status into lines of text. daemon_status_lines builds them without printing,
 * taking the current time as an argument, and print_daemon_status sends them on one by one. The
 * first line is there for any status; the later ones appear when their part of the status has
 * something to tell.
 */
#include "cli/daemon_lines.h"

#include "cli/output.h"
#include "cli/report.h"

namespace tovik::cli {

std::vector<std::string> daemon_status_lines(const DaemonStatus& s, std::int64_t now) {
  std::vector<std::string> lines;
  std::string state = s.state.empty() ? std::string("starting") : s.state;
  if (s.detail) state += " (" + *s.detail + ")";
  std::string part;
  // An empty state means that no sync has ended yet, so a running sync is called the first;
  // otherwise the text names how the previous one ended.
  if (s.syncing)
    part = s.state.empty() ? std::string("syncing now, its first sync") : "syncing now, after a sync that ended " + state;
  else
    part = state;
  lines.push_back("daemon: running as process " + std::to_string(s.pid) + ", " + part + "; last sync " +
                  (s.last_sync == 0 ? std::string("none yet") : utc_text(s.last_sync)) + ", last fully synced " +
                  (s.last_synced == 0 ? std::string("never") : utc_text(s.last_synced)) + "; " +
                  std::to_string(s.watched) + " folders watched");
  if (s.syncing)
    lines.push_back(s.progress ? "daemon: syncing " + s.progress->describe(now)
                               : std::string("daemon: a sync is running now"));
  if (s.unwatched != 0)
    lines.push_back("daemon: " + std::to_string(s.unwatched) +
                    " folders are not watched, so changes in them wait for a full sync" +
                    (s.watch_limit_reached ? ": raise fs.inotify.max_user_watches" : ""));
  if (s.feed_down) lines.push_back("daemon: the change feed is down: " + *s.feed_down);
  for (const local::NotApplied& n : s.not_applied)
    lines.push_back("daemon: not applied here since " + utc_text(n.since) + ": " + n.text);
  // The count can be larger than the list that came with it. With a count of 12 and 10 entries the
  // line says 2 more; the test also keeps the subtraction from going below zero.
  if (s.not_applied_count > s.not_applied.size())
    lines.push_back("daemon: and " + std::to_string(s.not_applied_count - s.not_applied.size()) +
                    " more not applied here");
  // 45 skips give 20 lines and then "and 25 more".
  constexpr std::size_t kSkipsShown = 20;
  for (std::size_t i = 0; i < s.skips.size() && i < kSkipsShown; ++i) lines.push_back("daemon: skipped: " + s.skips[i]);
  if (s.skips.size() > kSkipsShown)
    lines.push_back("daemon: and " + std::to_string(s.skips.size() - kSkipsShown) +
                    " more skipped: the daemon's log has them all");
  // A wait whose end has passed is left out, so the seconds printed are at least 1.
  if (s.waiting && s.waiting->until > now)
    lines.push_back("daemon: changes wait until " + utc_text(s.waiting->until) + ", " +
                    std::to_string(s.waiting->until - now) + " s from now: " + s.waiting->why);
  if (s.paused_since)
    lines.push_back("daemon: paused by request since " + utc_text(*s.paused_since) +
                    ": `tovik resume` resumes it");
  return lines;
}

void print_daemon_status(const DaemonStatus& status, std::int64_t now) {
  for (const std::string& line : daemon_status_lines(status, now)) print_out(line);
}

}  // namespace tovik::cli
