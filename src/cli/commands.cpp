/*
 * Turns a command line into work and an exit code. run parses the arguments, run_command picks a
 * handler by the command's name, and finish turns the handler's result into the code and any last
 * message. Handlers return Result<int>, so a failure deep inside travels up through TOVIK_TRY and
 * is printed in one place. Making a root, new or again, ends with opening it and putting it on the
 * user's list, and a failure of that listing is only a warning. Syncing prints its report first
 * and compacts the state afterwards if that is due.
 */
#include "cli/commands.h"

#include "cli/daemon_command.h"
#include "cli/daemon_requests.h"
#include "cli/exclude_commands.h"
#include "cli/history_commands.h"
#include "cli/output.h"
#include "cli/paths.h"
#include "cli/report.h"
#include "cli/share_commands.h"
#include "cli/status_command.h"
#include "cli/update_commands.h"
#include "engine/client/client.h"
#include "engine/daemon/registry.h"
#include "engine/state/config.h"
#include "engine/state/root.h"
#include "engine/sync/sync.h"
#include "engine/update/exe.h"
#include "protocol/utf8.h"

namespace tovik::cli {
namespace {

// The last resort of run_command, reached when no name there matches the command.
Error not_available(const Cli& cli) {
  return Error::other("`" + cli.name() + "` is not available in this build yet");
}

// Only "name" and "number" select an owner mode; a missing text or any other word gives
// Owners::None, and no error is raised here. Note that mode is the one switch that is on unless
// its flag turns it off.
ApplyPolicy init_policy(const Args& a) {
  ApplyPolicy p;
  const std::string owners = a.text("owners").value_or("none");
  p.owners = owners == "name" ? Owners::ByName : owners == "number" ? Owners::ByNumber : Owners::None;
  p.mode = !a.flag("no_mode");
  p.setid = a.flag("setid");
  p.capabilities = a.flag("capabilities");
  // No option feeds the two xattr lists, so each policy built here starts with the same ones.
  p.xattr_allow = {std::string()};
  p.xattr_deny = engine::metadata::default_xattr_deny();
  return p;
}

// Registers a root made a moment ago, and offers its folder's name; either
// failing is a warning.
void list_new_root(const std::string& folder, const root::Root& opened) {
  // The lambda gives TOVIK_TRY a function to return from: a failed read of the root id ends up in
  // listed, while the outer function returns nothing and carries on to the name offer.
  Result<void> listed = [&]() -> Result<void> {
    const std::string id = TOVIK_TRY(root::read_root_id(folder));
    return registry::register_root(folder, id, opened.config().server);
  }();
  if (!listed)
    warn("this root could not be added to the list of roots, so `tovik status --all` does not show it until "
         "its daemon starts: " +
         listed.error().to_string());
  // Runs whether or not the listing worked; a returned text is a note to show, and no text means
  // nothing to say.
  if (std::optional<std::string> note = root::offer_root_name(folder)) warn(*note);
}

// `init --again`: a root whose state is missing or damaged made a root
// again, with the settings it keeps; every other option of `init` would go
// unused, and is refused.
Result<int> init_again(const Args& a, const std::string& folder) {
  std::string unused;
  // Each pair holds the parser's id and the spelling shown to the user, which differ in underscore
  // and hyphen.
  constexpr std::pair<std::string_view, std::string_view> kOthers[] = {
      {"server", "server"},   {"token_file", "token-file"},     {"namespace", "namespace"},
      {"device_name", "device-name"}, {"setid", "setid"}, {"capabilities", "capabilities"},
      {"no_mode", "no-mode"}, {"allow_http", "allow-http"}};
  // The separator depends on whether something was found before: server and setid together give
  // "--server, --setid".
  for (const auto& [id, name] : kOthers)
    if (a.has(id)) unused += (unused.empty() ? "--" : ", --") + std::string(name);
  // Tested by its text and not by has(): the word "none" passes even if typed, while any other
  // text, or no text at all, counts as a given option.
  if (a.text("owners") != "none") unused += unused.empty() ? "--owners" : ", --owners";
  if (!unused.empty())
    return Error::invalid("`tovik init --again` takes the settings the root keeps, so it takes no " + unused +
                          "; nothing was changed");
  // Must come after the refusal above, whose message promises that nothing was changed.
  const std::uint64_t sequence = TOVIK_TRY(root::init_again(folder));
  root::Root opened = TOVIK_TRY(root::Root::open(folder, false));
  list_new_root(folder, opened);
  print_out(utf8::lossy(folder) + " is a sync root of the folder " + opened.config().ns +
            " again, with a new state; the server is at sequence " + std::to_string(sequence) +
            ". The next sync merges every file here with the server, and folders it left out are synced until "
            "`tovik exclude` leaves them out again");
  return 0;
}

Result<int> init(const Cli& cli) {
  const Args& a = cli.args;
  const std::optional<std::string> dir = a.text("dir");
  // Naming the folder twice is accepted as long as both names are the same path to the registry.
  if (dir && cli.root && !registry::same_path(*dir, *cli.root))
    return Error::invalid("two folders given, " + utf8::lossy(*dir) + " and --root " + utf8::lossy(*cli.root) +
                          ": say which once");
  // The argument wins over --root, and with neither the current directory is used.
  const std::string folder = dir ? *dir : cli.root ? *cli.root : std::string(".");
  // Leaves before the settings are gathered, since --again refuses a server and the lines below
  // dereference that option without a test.
  if (a.flag("again")) return init_again(a, folder);

  root::InitSettings settings;
  settings.server = *a.text("server");
  settings.token = TOVIK_TRY(init_token(a.text("token_file")));
  settings.device_name = a.text("device_name");
  // Checked before choose_folder and init_root, so a bad device name ends the command before
  // either runs.
  if (settings.device_name) TOVIK_TRY(engine::config::ensure_clean_name(*settings.device_name));
  settings.policy = init_policy(a);
  settings.allow_http = a.flag("allow_http");
  if (auto ns = a.text("namespace")) {
    settings.ns = *ns;
  } else {
    // The server is asked for a folder only when none was named. The added context can say that
    // nothing changed because init_root has not run yet.
    settings.ns = TOVIK_TRY_CTX(utf8::lossy(folder) + " was not made a sync root, and nothing in it changed",
                                choose_folder(settings.server, settings.token, settings.allow_http));
  }

  // Makes the root, so every check that can refuse the request belongs above. If opening it
  // afterwards fails, the command reports an error although init_root has succeeded.
  const std::uint64_t sequence = TOVIK_TRY(root::init_root(folder, settings));
  root::Root opened = TOVIK_TRY(root::Root::open(folder, false));
  list_new_root(folder, opened);

  print_out(utf8::lossy(folder) + " is a sync root of the folder " + settings.ns + "; the server is at sequence " +
            std::to_string(sequence));
  return 0;
}

// Takes a root off this user's list; no root is found or opened.
Result<int> forget(const Cli& cli) {
  // The path is dereferenced without a test, so the parser has to insist on it. The entry comes
  // back from the registry because the messages below still need its path and root id.
  const registry::Forgotten gone =
      TOVIK_TRY(registry::forget(*cli.args.text("path"), cli.args.flag("even_if_present")));
  const std::string which = gone.entry.path + " (root " + gone.entry.root_id + ")";
  if (gone.present)
    print_out(which +
              " is no longer listed, though it is still a root and syncs as before; its daemon lists it again "
              "when it starts");
  else
    print_out(which + " had gone, and is no longer listed");
  return 0;
}

// Only finds the root and fills in the options; the exit code is the one sync_then_compact takes
// from the report.
Result<int> sync(const Cli& cli) {
  const std::string root = TOVIK_TRY(find_root(cli.root));
  sync::SyncOptions options;
  options.allow_mass_delete = cli.args.flag("allow_mass_delete");
  options.dry_run = cli.args.flag("dry_run");
  return sync_then_compact(root, options);
}

}  // namespace

// Copies a sync report into the form print_report takes. The report is left intact, which
// sync_then_compact relies on when it reads compaction_due afterwards.
ReportView view_of(const sync::SyncReport& r) {
  ReportView v;
  v.planned = r.plan;
  v.folder_note = r.folder_note;
  v.events = r.events;
  v.skips = r.skips;
  v.not_applied = r.warnings;
  v.whole_tree = r.whole_tree_because;
  v.looked_at = r.looked;
  v.rebuilt = r.ledger_rebuilt_because;
  // Only the lengths of these two lists go on: three excluded entries show as 3, without their
  // names.
  v.excluded_here = r.excluded_here.size();
  v.not_synced_here = r.not_synced_here.size();
  v.retries = r.retries;
  v.read_only = r.read_only;
  // There is no default case, so a Kind added later would leave result at its initial value until
  // it gets a line here.
  switch (r.outcome.kind) {
    case sync::Outcome::Kind::Synced: v.result = ReportView::Result::Synced; break;
    case sync::Outcome::Kind::Partial: v.result = ReportView::Result::Partial; break;
    case sync::Outcome::Kind::Paused: v.result = ReportView::Result::Paused; break;
  }
  v.paused_reason = r.outcome.reason;
  v.sequence = r.sequence;
  v.steps_applied = r.steps_applied;
  v.commits_pushed = r.commits_pushed;
  v.chunks_uploaded = r.chunks_uploaded;
  v.bytes_uploaded = r.bytes_uploaded;
  v.conflicts = r.conflicts;
  return v;
}

// The exit code is fixed by the report before compaction starts, so a failed compaction can warn
// but never turns a finished sync into a failure. If the sync itself fails, nothing is printed
// here and no compaction is tried.
Result<int> sync_then_compact(const std::string& root, const sync::SyncOptions& options) {
  const sync::SyncReport report = TOVIK_TRY(sync::sync(root, options));
  const int code = print_report(view_of(report));
  if (report.compaction_due) {
    Result<state::Compaction> done = sync::compact(root);
    if (!done) {
      // A Busy error is passed over in silence; the sync is already done and reported.
      if (!done.error().has(ErrorKind::Busy))
        warn("the state was not compacted, and stays as it was: " + done.error().to_string());
    } else if (done->kind != state::Compaction::Kind::NotDue) {
      // Not a failure: warn also carries the account of a compaction that had something to tell,
      // and only NotDue stays quiet.
      warn(done->to_string());
    }
  }
  return code;
}

// A folder "f1" named "Photos" gives "f1 (Photos)"; with no name, or a name equal to the folder,
// it gives "f1" alone.
std::string folder_label(const FolderAccess& folder) {
  if (folder.name && *folder.name != folder.folder) return folder.folder + " (" + *folder.name + ")";
  return folder.folder;
}

// Picks a folder only when there is no choice to make. One accessible folder is taken, none or
// several is an error, and a server that answers Unsupported gets "default".
Result<std::string> choose_folder(const std::string& server, const std::string& token, bool allow_http) {
  const client::Client client = TOVIK_TRY(client::Client::of_server(server, token, allow_http));
  Result<Me> me = client.me();
  if (!me) {
    if (me.error().kind() == ErrorKind::Unsupported) return std::string("default");  // a server without accounts
    return std::move(me).error().context("asking the server which folder to sync, as --folder was not given");
  }
  if (me->folders.size() == 1) return me->folders.front().folder;
  if (me->folders.empty())
    return Error::other("user " + me->user +
                        " has access to no folder on this server: a manager of one gives it, or its "
                        "administrator by `tovik-server grant`");
  std::string labels;
  for (const FolderAccess& f : me->folders) {
    if (!labels.empty()) labels += ", ";
    labels += folder_label(f);
  }
  // Lists every label, so the user can repeat the command with one of them.
  return Error::other("user " + me->user + " has access to " + std::to_string(me->folders.size()) +
                      " folders, so say which with --folder: " + labels);
}

// Names are compared exactly, one after another. A new command needs a line here, or it ends in
// not_available even if the parser accepts it.
Result<int> run_command(const Cli& cli) {
  if (cli.command == "init") return init(cli);
  if (cli.command == "sync") return sync(cli);
  if (cli.command == "folders") return folders_command(cli);
  if (cli.command == "access") return access_command(cli);
  if (cli.command == "web") return web_command(cli);
  if (cli.command == "exclude") return exclude_command(cli);
  if (cli.command == "include") return include_command(cli);
  if (cli.command == "forget") return forget(cli);
  if (cli.command == "update") return update_command(cli);
  if (cli.command == "daemon") return daemon_command(cli);
  if (cli.command == "log") return log_command(cli);
  if (cli.command == "history") return history_command(cli);
  if (cli.command == "restore") return restore_command(cli);
  if (cli.command == "export") return export_command(cli);
  if (cli.command == "conflicts") return conflicts_command(cli);
  if (cli.command == "deleted") return deleted_command(cli);
  if (cli.command == "undelete") return undelete_command(cli);
  if (cli.command == "status") return status_command(cli);
  if (cli.command == "pause") return pause_command(cli);
  if (cli.command == "resume") return resume_command(cli);
  if (cli.command == "ask") return ask_command(cli);
  return not_available(cli);
}

// Gives the handler's own code on success, 2 for a pause and 1 for any other error.
int finish(const Result<int>& result) {
  if (result) return *result;
  // All frames are searched because context may have been wrapped around the pause. Only the
  // paused frame's text is printed, so the surrounding context is dropped in that case.
  for (const Error::Frame& f : result.error().frames()) {
    if (f.kind == ErrorKind::Paused) {
      print_out("paused: " + f.text);
      return 2;
    }
  }
  warn(result.error().to_string());
  return 1;
}

int run(std::span<const std::string> argv) {
  (void)update::exe_stamp();
  std::variant<Cli, Exit> parsed = parse(argv);
  // An Exit means parsing already settled the outcome: its texts go to descriptors 1 and 2,
  // standard output and standard error, and no command runs.
  if (const Exit* e = std::get_if<Exit>(&parsed)) {
    write_raw(1, e->out);
    write_raw(2, e->err);
    return e->code;
  }
  // With Exit ruled out above, the variant can only hold a Cli, so this get does not throw.
  return finish(run_command(std::get<Cli>(parsed)));
}

}  // namespace tovik::cli
