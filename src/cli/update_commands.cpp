#include "cli/update_commands.h"

#include "cli/output.h"
#include "cli/report.h"
#include "engine/daemon/protocol_gate.h"
#include "engine/update/programs.h"
#include "engine/update/update.h"
#include "protocol/json/json.h"

namespace tovik::cli {
namespace {

using protocol::update::Policy;

Result<int> status(bool as_json) {
  const protocol::update::Status now = TOVIK_TRY(update::status());
  if (as_json) {
    print_out(json::to_compact_lossy(now));
    return 0;
  }
  for (const update::Program& program : TOVIK_TRY(update::programs())) {
    Result<std::string> version = update::installed_version(program);
    print_out(program.name + " " + (version ? *version : "(" + version.error().to_string() + ")") + ": " +
              program.path);
  }
  const protocol::update::Settings settings = TOVIK_TRY(update::settings());
  for (const std::string& line : update_status_lines(now, update::feeds(settings))) print_out(line);
  return 0;
}

Result<int> check(const Cli& cli) {
  update::Options options;
  options.keys = cli.args.list("keys");
  options.feed = cli.args.text("feed");
  options.asked = true;
  update::RunContext context;
  context.servers = registry::protocol_reason;
  const update::Outcome outcome =
      TOVIK_TRY(update::run(options, [](const std::string& note) { print_out(note); }, context));
  return print_update_outcome(outcome);
}

Result<int> set_policy(Policy policy) {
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

}  // namespace

Result<int> print_update_outcome(const update::Outcome& outcome) {
  using Kind = update::Outcome::Kind;
  const protocol::update::Status& s = outcome.status;
  if (outcome.kind != Kind::NoFeed && outcome.kind != Kind::LockedOut && s.unanswered && s.answered)
    print_out(*s.unanswered + "; " + *s.answered + " answered instead");
  switch (outcome.kind) {
    case Kind::NoFeed: return Error::invalid(std::string(update::kNoFeed));
    case Kind::LockedOut: return Error(ErrorKind::Busy, "another update is still running here");
    case Kind::UpToDate: print_out("up to date: the latest release is " + outcome.version); return 0;
    case Kind::HeldBack:
      print_out(outcome.version + " is not installed: " + s.waits.value_or("it waits"));
      return 3;
    case Kind::InstalledNow: print_out("installed " + outcome.version); return 0;
  }
  return 0;
}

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
    if (s.answered && feeds.size() > 1) from = ", from " + *s.answered;
    lines.push_back("last asked: " + utc_text(s.checked) + ", latest " + s.latest.value_or("?") + from);
    if (s.unanswered) lines.push_back("not answered then: " + *s.unanswered);
  } else {
    lines.push_back("last asked: never");
  }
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
  if (inner == "status") return status(cli.inner && cli.args.flag("json"));
  if (inner == "check") return check(cli);
  if (inner == "auto") return set_policy(Policy::Auto);
  if (inner == "notify") return set_policy(Policy::Notify);
  if (inner == "off") return set_policy(Policy::Off);
  return Error::other("`" + cli.name() + "` is not available in this build yet");
}

}  // namespace tovik::cli
