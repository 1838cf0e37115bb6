/*
 * Runs the update commands: update_command picks a handler by the inner word, and the handlers
 * call the update engine and print what it says. `check` and `now` share asked_run and
 * print_update_outcome and differ in whether they install; `now` then polls the daemons until they
 * report the new version or the wait runs out. update_status_lines and print_update_outcome do the
 * wording from values passed in, without asking the engine for more state.
 */
#include "cli/update_commands.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "cli/output.h"
#include "cli/report.h"
#include "engine/daemon/protocol_gate.h"
#include "engine/daemon/root_views.h"
#include "engine/update/probation.h"
#include "engine/update/programs.h"
#include "engine/update/update.h"
#include "protocol/clock.h"
#include "protocol/json/json.h"

namespace tovik::cli {
namespace {

using protocol::update::Policy;

Result<int> status(bool as_json) {
  const protocol::update::Status now = TOVIK_TRY(update::status());
  // The JSON form is the update status alone; programs, feeds and daemons appear only in the text
  // form.
  if (as_json) {
    print_out(json::to_compact_lossy(now));
    return 0;
  }
  for (const update::Program& program : TOVIK_TRY(update::programs())) {
    // A program whose version cannot be read is still listed, with the error in brackets in place
    // of the version.
    Result<std::string> version = update::installed_version(program);
    print_out(program.name + " " + (version ? *version : "(" + version.error().to_string() + ")") + ": " +
              program.path);
  }
  const protocol::update::Settings settings = TOVIK_TRY(update::settings());
  for (const std::string& line : update_status_lines(now, update::feeds(settings))) print_out(line);
  // Roots without a daemon status are left out. An empty version means that the daemon answered
  // without naming one.
  for (const RootView& view : TOVIK_TRY(registry::views()))
    if (view.daemon)
      print_out("daemon for " + view.root.path + ": " +
                (view.daemon->version.empty() ? std::string("a version from before 0.1.1") : view.daemon->version));
  return 0;
}

// A run asked for by a person, with the feed and keys of the command line.
Result<update::Outcome> asked_run(const Cli& cli, bool install) {
  update::Options options;
  options.keys = cli.args.list("keys");
  options.feed = cli.args.text("feed");
  options.asked = true;
  options.install = install;
  // The && keeps `check` from reading this flag at all; only an installing run can pass over the
  // protocol.
  options.any_protocol = install && cli.args.flag("any_protocol");
  update::RunContext context;
  // Passed as a function, so the engine can call back into the registry during the run.
  context.servers = registry::protocol_reason;
  return update::run(options, [](const std::string& note) { print_out(note); }, context);
}

Result<int> check(const Cli& cli) { return print_update_outcome(TOVIK_TRY(asked_run(cli, false))); }

// How long `update now` waits, for all the daemons together (90 s; the
// tests set another wait), and how often it asks each.
std::chrono::seconds restart_wait() {
  // Capped at one day: a setting of 100000 gives 86400 s.
  return std::chrono::seconds(std::min<std::int64_t>(clock::test_span("TOVIK_TEST_RESTART_WAIT_S", 90), 86'400));
}
constexpr std::chrono::milliseconds kRestartPoll{500};

void sleep_whole(std::chrono::milliseconds span) {
  // Splits the span into seconds and nanoseconds: 500 ms gives 0 s and 500 * 1000000 = 500000000
  // ns, which keeps the second part below one full second.
  timespec left{static_cast<time_t>(span.count() / 1000), static_cast<long>(span.count() % 1000) * 1000000L};
  // nanosleep writes the time left back into the same struct, so after a signal the loop sleeps
  // only the remainder and not the whole span again.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Waits until each root's daemon says it runs `version`, or the shared wait
// is over; one line for each root.
void wait_for_daemons(const std::vector<RootEntry>& entries, const std::string& version) {
  // Taken once, outside the loop, which is what makes the wait a shared one. If the first root
  // uses up the 90 s, each later root is still asked once and then reported without further sleep.
  const auto start = std::chrono::steady_clock::now();
  const std::chrono::seconds wait = restart_wait();
  for (const RootEntry& entry : entries) {
    // Keeps the last version heard, so a daemon that answered and then fell silent is reported
    // with that version and not as "not answering".
    std::optional<std::string> last;
    for (;;) {
      const std::optional<DaemonStatus> status = registry::daemon_status(entry);
      if (status && status->version == version) {
        print_out("daemon for " + entry.path + ": restarted on " + version);
        break;
      }
      if (status) last = status->version;
      // The steady clock is used so that a change of the system time neither shortens nor
      // stretches the wait.
      if (std::chrono::steady_clock::now() - start <= wait) {
        sleep_whole(kRestartPoll);
        continue;
      }
      print_out("daemon for " + entry.path + ": still " + (last && !last->empty() ? *last : "not answering") +
                " after " + std::to_string(wait.count()) + " s; it restarts after the sync it is in");
      break;
    }
  }
}

Result<int> now(const Cli& cli) {
  // The roots to wait for are those listed before anything is installed.
  std::vector<RootEntry> entries;
  // If the roots cannot be listed, the update still goes ahead; the list stays empty and there is
  // nothing to wait for.
  if (Result<std::vector<RootView>> views = registry::views())
    for (RootView& view : *views) entries.push_back(std::move(view.root));
  const update::Outcome outcome = TOVIK_TRY(asked_run(cli, true));
  const int code = TOVIK_TRY(print_update_outcome(outcome));
  // Only a fresh installation gives daemons a reason to restart. The result of waiting does not
  // change the exit code, so a daemon that is still on the old version does not make the command
  // fail.
  if (outcome.kind == update::Outcome::Kind::InstalledNow && !cli.args.flag("no_wait"))
    wait_for_daemons(entries, outcome.version);
  return code;
}

Result<int> set_policy(Policy policy) {
  // Saved first: if this fails, the function returns and no line claims the new policy.
  TOVIK_TRY(update::set_policy(policy));
  switch (policy) {
    case Policy::Auto: print_out("updates: auto: each new release is installed as it comes"); break;
    case Policy::Notify:
      print_out("updates: notify: a new release is shown, and installed by `tovik update now`");
      break;
    case Policy::Off: print_out("updates: off: the feed is not asked; `tovik update now` still installs"); break;
  }
  return 0;
}

Result<int> rollback() {
  // The notes are printed as the rollback goes on; the returned version is the one now in place.
  const std::string back =
      TOVIK_TRY(update::rollback("taken back by a person", [](const std::string& note) { print_out(note); }));
  print_out("back to " + back + ": each program restarts into it, a daemon between syncs");
  return 0;
}

}  // namespace

Result<int> print_update_outcome(const update::Outcome& outcome) {
  using Kind = update::Outcome::Kind;
  const protocol::update::Status& s = outcome.status;
  // Printed only when one feed failed and another answered for it. The two kinds left out end as
  // errors below, where such a line would not help.
  if (outcome.kind != Kind::NoFeed && outcome.kind != Kind::LockedOut && s.unanswered && s.answered)
    print_out(*s.unanswered + "; " + *s.answered + " answered instead");
  switch (outcome.kind) {
    // The first two kinds return an Error, so the caller's TOVIK_TRY passes it on; the others
    // return an exit code.
    case Kind::NoFeed: return Error::invalid(std::string(update::kNoFeed));
    case Kind::LockedOut: return Error(ErrorKind::Busy, "another update is still running here");
    case Kind::UpToDate: print_out("up to date: the latest release is " + outcome.version); return 0;
    case Kind::HeldBack:
      print_out(outcome.version + " is not installed: " + s.waits.value_or("it waits"));
      // The same code that print_report gives for a sync that is not finished, so a script can
      // tell a held-back release from an up-to-date program.
      return 3;
    case Kind::InstalledNow: print_out("installed " + outcome.version); return 0;
  }
  return 0;
}

// Returns the lines instead of printing them. The first two parts, policy and last check, always
// give a line; those after them appear only when their field is set.
std::vector<std::string> update_status_lines(const protocol::update::Status& s,
                                             const std::vector<std::string>& feeds) {
  std::vector<std::string> lines;
  const std::string policy(protocol::update::policy_text(s.policy));
  if (feeds.empty())
    lines.push_back("updates: " + policy + ", but this build names no feed and the settings none, so nothing "
                                           "updates it");
  else
    lines.push_back("updates: " + policy + ", from " + protocol::update::join_list(feeds, ", or if it does not answer "));
  if (s.checked > 0) {
    std::string from;
    // With a single feed the first line has already named it, so the one that answered is worth
    // naming only among several.
    if (s.answered && feeds.size() > 1) from = ", from " + *s.answered;
    lines.push_back("last asked: " + utc_text(s.checked) + ", latest " + s.latest.value_or("?") + from);
    if (s.unanswered) lines.push_back("not answered then: " + *s.unanswered);
  } else {
    lines.push_back("last asked: never");
  }
  // With a release available, waits explains why it is not installed, or the command to install it
  // stands in. With none available, waits becomes a line of its own.
  if (s.available)
    lines.push_back("available: " + *s.available + ", not installed: " +
                    s.waits.value_or("`tovik update now` installs it"));
  else if (s.waits)
    lines.push_back(*s.waits);
  if (s.installed)
    lines.push_back("installed: " + *s.installed + " at " + utc_text(s.installed_at) +
                    "; each program restarts into it, a daemon between syncs");
  if (s.error) lines.push_back("error since " + utc_text(s.error_since) + ": " + *s.error);
  if (!s.rejected.empty())
    lines.push_back("taken back here, not installed again unless asked: " + protocol::update::join_list(s.rejected, ", "));
  return lines;
}

Result<int> update_command(const Cli& cli) {
  const std::string inner = cli.inner.value_or("status");
  // A bare `tovik update` also shows the status, always as text: the json flag is read only when
  // the inner word was really given.
  if (inner == "status") return status(cli.inner && cli.args.flag("json"));
  if (inner == "check") return check(cli);
  if (inner == "now") return now(cli);
  if (inner == "auto") return set_policy(Policy::Auto);
  if (inner == "notify") return set_policy(Policy::Notify);
  if (inner == "off") return set_policy(Policy::Off);
  if (inner == "rollback") return rollback();
  // Reached by an inner word that none of the cases above handles; it is named in full, so the
  // user sees which command was meant.
  return Error::other("`" + cli.name() + "` is not available in this build yet");
}

}  // namespace tovik::cli
