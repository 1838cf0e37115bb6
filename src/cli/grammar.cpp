/*
 * Turns the words of a command line into a Cli to run, or into an Exit that carries a code and a
 * text to print. Constant tables describe the commands and their arguments, and parsing, help and
 * usage errors all read those tables, so they agree with each other. Parser walks the words once,
 * going down a stack of command levels and checking values as they come. Its finish() then tests
 * what can be judged only at the end and fills in defaults. Commands later fetch the values by id
 * through Args.
 */
#include "cli/grammar.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "protocol/utf8.h"
#include "protocol/wire.h"

namespace tovik::cli {
namespace {

// ---- the table ---------------------------------------------------------------

constexpr std::string_view kRootHelp =
    "The sync root. Default: the nearest folder upward holding a .tovik directory";
constexpr std::string_view kHttpHelp =
    "Allow plain HTTP beyond loopback, which sends the token in the clear";
constexpr std::string_view kRelative = "Relative to the root";

// ArgSpec in the table's short form.
constexpr ArgSpec opt(std::string_view id, std::string_view name, Kind kind, std::string_view value,
                      std::string_view help) {
  // The braces fill ArgSpec by position. A change to the order of its members has to be carried
  // through these helpers and through the entries written out in full below.
  return ArgSpec{id, name, 0, kind, value, help, {}, false, false, {}, {}, {}};
}
constexpr ArgSpec flag(std::string_view id, std::string_view name, std::string_view help) {
  return ArgSpec{id, name, 0, Kind::Flag, {}, help, {}, false, false, {}, {}, {}};
}
// An argument without a long name: it is matched by its place among the words, so the order of
// such entries in a table is the order in which they are typed.
constexpr ArgSpec pos(std::string_view id, Kind kind, std::string_view value, std::string_view help,
                      bool required) {
  return ArgSpec{id, {}, 0, kind, value, help, {}, required, false, {}, {}, {}};
}
// finish() stores this text when the argument was not typed, and does so without check_value, so
// it must be valid for the argument's kind.
constexpr ArgSpec with_default(ArgSpec a, std::string_view text) {
  a.default_text = text;
  return a;
}
constexpr ArgSpec required(ArgSpec a) {
  a.required = true;
  return a;
}
// Both members are needed: `required` makes finish() look at the argument, and `unless` lets it
// pass when the other one was typed. So `init --again` needs no --server.
constexpr ArgSpec required_unless(ArgSpec a, std::string_view other) {
  a.required = true;
  a.unless = other;
  return a;
}

// The order of entries is the order in the help. The ids, not the long names, are what the
// commands ask for: "token_file" is typed as --token-file.
constexpr std::array kInit{
    pos("dir", Kind::Path, "DIR", "The folder to make a root. Default: --root, or else the current folder",
        false),
    required_unless(opt("server", "server", Kind::Text, "SERVER", {}), "again"),
    opt("token_file", "token-file", Kind::Path, "TOKEN_FILE",
        "A file holding the access token. Or set TOVIK_TOKEN"),
    ArgSpec{"namespace", "namespace", 0, Kind::Text, "NAMESPACE",
            "The folder on the server to sync here, from those `tovik folders` lists. Default: the one "
            "the token reaches, if it reaches one alone",
            {}, false, false, "folder", {}, {}},
    opt("device_name", "device-name", Kind::Text, "DEVICE_NAME",
        "This device's name in history and in conflict file names. Default: the hostname"),
    with_default(opt("owners", "owners", Kind::Owners, "OWNERS",
                     "Apply stored owners to files here. Needs privileges"),
                 "none"),
    flag("setid", "setid", "Apply setuid and setgid"),
    flag("capabilities", "capabilities", "Apply Linux capabilities"),
    flag("no_mode", "no-mode", "Do not apply permission bits here. They stay stored"),
    flag("allow_http", "allow-http", kHttpHelp),
    flag("again", "again",
         "Make a root again whose state is missing or damaged, with the settings it keeps, and no other "
         "option: every file in it stays, and the next sync merges them with the server"),
};

constexpr std::array kSync{
    flag("allow_mass_delete", "allow-mass-delete", "Go ahead even though most of the tree has vanished"),
    flag("dry_run", "dry-run", "Say what would happen and change nothing"),
};

constexpr std::array kDaemon{
    with_default(opt("reconcile_secs", "reconcile-secs", Kind::U64, "RECONCILE_SECS",
                     "Seconds between syncs when nothing asks for one, each scanning the whole tree: "
                     "the safety net for missed events"),
                 "3600"),
    with_default(opt("full_sync_secs", "full-sync-secs", Kind::U64, "FULL_SYNC_SECS",
                     "Seconds between checks of the ledger that syncs taking what changed alone rest "
                     "on, against what the state says: anything it vouched for wrongly is taken up "
                     "then, and said as a defect"),
                 "86400"),
    with_default(opt("retry_secs", "retry-secs", Kind::U64, "RETRY_SECS",
                     "The longest wait in seconds before trying again after a failure, or while paused"),
                 "60"),
    flag("no_watch", "no-watch",
         "Do not watch the filesystem, where its events do not work: only full syncs find changes here"),
    flag("no_feed", "no-feed", "Do not wait on the server: only full syncs find changes there"),
};

constexpr std::array kExclude{
    pos("path", Kind::Path, "PATH", kRelative, true),
    flag("remove_local", "remove-local",
         "Also remove the copy here, except what differs from the server. By default it stays, no "
         "longer looked at"),
};

constexpr std::array kInclude{
    pos("path", Kind::Path, "PATH", kRelative, true),
    flag("merge", "merge",
         "A copy left at that path merges as new: what differs goes to the server, and what changed "
         "keeps both versions. Without this, such a copy stops the command"),
};

constexpr std::array kStatus{
    flag("all", "all",
         "Every root of this user on this device, as listed when each was made or its daemon "
         "started: what each daemon says, and which roots have gone"),
    flag("json", "json", "As JSON, the local API's types"),
};

constexpr std::array kForget{
    pos("path", Kind::Path, "PATH", "The root's path as `tovik status --all` lists it, or its ID", true),
    flag("even_if_present", "even-if-present",
         "Take it off even though it is still there. It syncs as before, and its daemon lists it again "
         "when it starts"),
};

constexpr std::array kAsk{
    pos("request", Kind::Text, "REQUEST",
        "status, subscribe, sync_now, pause, resume, conflicts, deleted, update_now or sign_in_link; or "
        "a whole request as JSON, as `{\"op\":\"undelete\",\"ids\":[\"...\"]}`",
        true),
};

constexpr std::array kFolders{
    opt("server", "server", Kind::Text, "SERVER", "The server. Default: this root's"),
    opt("token_file", "token-file", Kind::Path, "TOKEN_FILE",
        "A file holding the token. Or set TOVIK_TOKEN. Default: this root's"),
    flag("allow_http", "allow-http", kHttpHelp),
};

constexpr std::array kWeb{
    flag("print", "print", "Print the address instead of opening it"),
};

// Written out in full because opt() leaves the short name empty. `-n 5`, `-n5`, `-n=5` and
// `--limit 5` all store "5" under "limit".
constexpr std::array kLog{
    ArgSpec{"limit", "limit", 'n', Kind::Count, "LIMIT", "Only the last N entries", {}, false, false, {}, {}, {}},
};

constexpr std::array kHistory{
    pos("path", Kind::Path, "PATH", kRelative, true),
    opt("at", "at", Kind::U64, "AT",
        "Look the path up as of this sequence number, to find something deleted or renamed"),
};

// Naming the conflict on one side is enough: finish() looks at every typed argument, so --at and
// --revision are refused together in either order.
constexpr std::array kRestore{
    pos("path", Kind::Path, "PATH", "Relative to the root; `.` for all of it", true),
    ArgSpec{"at", "at", 0, Kind::U64, "AT",
            "The sequence number to go back to, for a file or a whole directory, deleted ones too",
            {}, false, false, {}, "revision", {}},
    opt("revision", "revision", Kind::Text, "REVISION", "One revision of one object, from `tovik history`"),
    flag("no_sync", "no-sync", {}),
};

constexpr std::array kExport{
    pos("dest", Kind::Path, "DEST", {}, true),
    opt("at", "at", Kind::U64, "AT", "Default: the latest"),
    opt("path", "path", Kind::Path, "PATH",
        "The directory to export, relative to the root. Default: all of it"),
    flag("exact", "exact",
         "Apply everything: owners by number, setuid and setgid, capabilities, all xattrs but "
         "security.selinux. Needs privileges; what cannot be applied is listed"),
};

constexpr std::array kConflicts{
    flag("all", "all", "Also those dealt with"),
};

constexpr std::array kDeleted{
    with_default(opt("days", "days", Kind::U32, "DAYS", "Only what was deleted in the last N days"), "30"),
    flag("json", "json", "One JSON object per line, as the local API gives them to the tray"),
};

// An argument that takes many words keeps its place open, so it swallows every further plain word.
// No positional entry could follow it and still be reached.
constexpr std::array kUndelete{
    ArgSpec{"ids", {}, 0, Kind::Text, "IDS", {}, {}, true, true, {}, {}, {}},
    flag("no_sync", "no-sync", {}),
};

constexpr std::array kGrant{
    pos("user", Kind::Text, "USER", {}, true),
    pos("access", Kind::Access, "ACCESS", "read, write, or manage", true),
};
constexpr std::array kRevoke{
    pos("user", Kind::Text, "USER", {}, true),
};

// These entries do not set command_required, so `tovik access` alone parses, with `inner` left
// empty for the command to give its default.
constexpr std::array kAccess{
    CommandSpec{"list", "Who has access, at which level: the default", {}, {}},
    CommandSpec{"grant", "Give a user of the server access to this folder at a level, replacing the one it had",
                kGrant, {}},
    CommandSpec{"revoke", "Take all of a user's access to this folder away. Its devices keep what they hold",
                kRevoke, {}},
};

constexpr ArgSpec kFeed = opt(
    "feed", "feed", Kind::Text, "FEED",
    "Another feed, for this run only: the URL or path of an update.json, to try a release first. "
    "Several, comma-separated, are asked in order until one answers");
// Repeating --key adds to the list instead of being an error; Args::list returns the keys in the
// order typed.
constexpr ArgSpec kKey = ArgSpec{"keys", "key", 0, Kind::Text, "KEYS",
                                 "A key that feed is signed with, base64, in place of the build's; may "
                                 "be given more than once",
                                 {}, false, true, {}, {}, {}};

constexpr std::array kUpdateStatus{
    flag("json", "json", "As JSON, the protocol's own update status"),
};
constexpr std::array kUpdateCheck{kFeed, kKey};
constexpr std::array kUpdateNow{
    kFeed,
    kKey,
    flag("any_protocol", "any-protocol",
         "Install a release on another protocol even though not every server here is known to speak "
         "it, which their clients then refuse until they do"),
    flag("no_wait", "no-wait", "Do not wait for the daemons"),
};

// Options belong to the level that declares them: `tovik update status --json` is accepted, while
// `tovik update --json` is refused, since `update` itself has no arguments.
constexpr std::array kUpdate{
    CommandSpec{"status",
                "What is installed here, how updates are set, and what the feed offered when last asked. "
                "The default",
                kUpdateStatus, {}},
    CommandSpec{"check", "Ask the feed now and say what it offers. Installs nothing", kUpdateCheck, {}},
    CommandSpec{"now",
                "Ask the feed and install what it offers now, whatever the setting, a version taken back "
                "too. Then wait for each running daemon here to restart on it; the tray restarts by "
                "itself",
                kUpdateNow, {}},
    CommandSpec{"auto", "Install each new release as it comes, and restart into it: the default", {}, {}},
    CommandSpec{"notify",
                "Only say that a new release is there, here and in the tray; `tovik update now` installs "
                "it",
                {}, {}},
    CommandSpec{"off", "Never ask the feed. `tovik update now` still installs", {}, {}},
    CommandSpec{"rollback",
                "Put back the version from before the last update, which is then not installed again "
                "unless asked for by `tovik update now`",
                {}, {}},
};

// A command's name here is what ends up in Cli::command, so renaming one also means changing the
// code that compares it. Help and the message for a missing command list them in this order.
constexpr std::array kCommands{
    CommandSpec{"init",
                "Make a folder a sync root. Files already in it are merged with the server on the first "
                "sync",
                kInit, {}},
    CommandSpec{"sync", "Sync once: scan, merge, apply, push, until both sides agree", kSync, {}},
    CommandSpec{"daemon",
                "Keep this root in sync: watch it and the server, and sync whenever either changes",
                kDaemon, {}},
    CommandSpec{"exclude",
                "Stop syncing a folder on the server. It stays excluded however it is renamed", kExclude,
                {}},
    CommandSpec{"include", "Sync an excluded folder again, or a copy of one left here", kInclude, {}},
    CommandSpec{"status", "What a sync would do now, and what this root's daemon says", kStatus, {}},
    CommandSpec{"forget",
                "Take a root that has gone off this user's list of roots, which `tovik status --all` and "
                "the tray show. Nothing in any root changes",
                kForget, {}},
    CommandSpec{"pause",
                "Pause this root's daemon: it starts no sync until `tovik resume`, through restarts too. "
                "Changes here and on the server wait, and none is lost",
                {}, {}},
    CommandSpec{"resume", "Resume this root's daemon, which then syncs what changed while it was paused",
                {}, {}},
    CommandSpec{"ask",
                "Send one request of the local API to this root's daemon and print what it answers, one "
                "JSON object per line: what the tray sees",
                kAsk, {}},
    CommandSpec{"folders",
                "The folders on a server a token reaches, and what it may do in each: read, write, or "
                "manage, which is write and also saying who else has access. Each is synced as a root "
                "of its own",
                kFolders, {}},
    CommandSpec{"access",
                "Who has access to this root's folder on the server. A manager of it may also change "
                "that",
                {}, kAccess},
    CommandSpec{"web",
                "Open this root's folder on the server's web page in a browser, signed in as this root's "
                "token, so nobody types one. The address it opens signs in once, within two minutes",
                kWeb, {}},
    CommandSpec{"log", "The change journal, newest last", kLog, {}},
    CommandSpec{"history", "The revisions of a file or directory", kHistory, {}},
    CommandSpec{"restore",
                "Bring a path back to an earlier state, as a new revision. Then syncs, unless --no-sync",
                kRestore, {}},
    CommandSpec{"export", "Write a directory as of a sequence number into a new folder. Changes nothing else",
                kExport, {}},
    CommandSpec{"conflicts",
                "The conflict inbox: competing versions kept as copies, until the copy is deleted, "
                "renamed or moved, which is how a person deals with one",
                kConflicts, {}},
    CommandSpec{"deleted",
                "What was deleted and is still deleted, newest first, from the server's history: a "
                "folder once, with what was deleted with it. Each line ends with the ID `tovik undelete` "
                "takes",
                kDeleted, {}},
    CommandSpec{"undelete",
                "Bring back what `tovik deleted` lists, by its ID, as it was when deleted: a folder with "
                "what was deleted with it. Nothing is replaced: where a name has been taken since, it "
                "comes back beside it under a restored name. Then syncs, unless --no-sync",
                kUndelete, {}},
    CommandSpec{"update",
                "This device's Tovik and its updates: by default each daemon asks the feed every hour or "
                "so and installs a new release, `tovik` and the tray beside it, restarting into it "
                "between syncs",
                {}, kUpdate},
};

// The bottom entry of the parser's stack. Here command_required shapes the usage line alone; the
// refusal of a line without a command is in finish().
constexpr CommandSpec kProgramSpec{kProgram, "Sync a real filesystem with a Tovik server, losing nothing about it",
                                   {}, kCommands, true};

// Kept out of the tables because it is accepted at every level, before or after the command.
// take() recognises it by its address, so lookups must return this very object and not a copy.
constexpr ArgSpec kRootArg = opt("root", "root", Kind::Path, "ROOT", kRootHelp);
constexpr std::string_view kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";

// ---- texts of arguments ------------------------------------------------------------

std::string shown(std::string_view bytes) { return utf8::lossy(bytes); }

// "--server <SERVER>", "--dry-run", "<PATH>", "[DIR]", "<IDS>...".
std::string display(const ArgSpec& a) {
  if (a.positional()) {
    std::string s = a.required ? "<" + std::string(a.value_name) + ">"
                               : "[" + std::string(a.value_name) + "]";
    if (a.many) s += "...";
    return s;
  }
  std::string s = "--" + std::string(a.long_name);
  if (a.kind != Kind::Flag) s += " <" + std::string(a.value_name) + ">";
  return s;
}

// The most similar name above the similarity bar, if any.
std::optional<std::string> similar(std::string_view typed, const std::vector<std::string>& names) {
  std::optional<std::string> best;
  // A score must be above 0.7, and a later name must beat the best so far, so of two equal scores
  // the earlier name in the list wins.
  double best_score = 0.7;
  for (const std::string& n : names) {
    const double score = similarity(typed, n);
    if (score > best_score) {
      best_score = score;
      best = n;
    }
  }
  return best;
}

// ---- parsing --------------------------------------------------------------------

using Stack = std::vector<const CommandSpec*>;

// Required options are spelled out before the positionals, whatever their order in the table;
// optional ones are covered by [OPTIONS]. For `init` the part after the program's name is "init
// [OPTIONS] --server <SERVER> [DIR]".
std::string usage(const Stack& stack) {
  std::string s(kProgram);
  for (std::size_t i = 1; i < stack.size(); ++i) s += " " + std::string(stack[i]->name);
  const CommandSpec& c = *stack.back();
  s += " [OPTIONS]";
  for (const ArgSpec& a : c.args)
    if (!a.positional() && a.required) s += " " + display(a);
  for (const ArgSpec& a : c.args)
    if (a.positional()) s += " " + display(a);
  if (!c.commands.empty()) s += c.command_required ? " <COMMAND>" : " [COMMAND]";
  return s;
}

// Builds the help of the last command on the stack; the levels before it serve the usage line. The
// sections are gathered as pairs of left and right text first, because the column can be set only
// once the widest left text is known.
std::string help_of(const Stack& stack) {
  const CommandSpec& c = *stack.back();
  std::string s(c.about);
  s += "\n\nUsage: " + usage(stack) + "\n";

  auto section = [&](std::string_view title, const std::vector<std::pair<std::string, std::string>>& rows) {
    if (rows.empty()) return;
    std::size_t width = 0;
    for (const auto& [left, right] : rows) width = std::max(width, left.size());
    s += "\n" + std::string(title) + ":\n";
    for (const auto& [left, right] : rows) {
      std::string line = "  " + left;
      // Pads to two blanks past the widest entry: beside "daemon" with 6 letters, "sync" gets 4
      // blanks and "daemon" gets 2. A row without help ends at its name, with no trailing blanks.
      if (!right.empty()) line += std::string(width - left.size() + 2, ' ') + right;
      s += line + "\n";
    }
  };

  std::vector<std::pair<std::string, std::string>> commands;
  for (const CommandSpec& sub : c.commands) commands.emplace_back(std::string(sub.name), std::string(sub.about));
  if (!c.commands.empty()) commands.emplace_back("help", std::string(kHelpCommandAbout));
  section("Commands", commands);

  auto extras = [](const ArgSpec& a) {
    std::string e(a.help);
    auto add = [&](std::string more) {
      if (!e.empty()) e += " ";
      e += more;
    };
    if (!a.default_text.empty()) add("[default: " + std::string(a.default_text) + "]");
    if (a.kind == Kind::Owners) add("[possible values: none, name, number]");
    if (!a.alias.empty()) add("[aliases: --" + std::string(a.alias) + "]");
    return e;
  };

  std::vector<std::pair<std::string, std::string>> positionals, options;
  for (const ArgSpec& a : c.args) {
    if (a.positional()) {
      positionals.emplace_back(display(a), extras(a));
    } else {
      // Four blanks are as wide as "-n, ", so long names line up whether or not there is a short
      // one.
      std::string left = a.short_name ? std::string("-") + a.short_name + ", " : std::string("    ");
      options.emplace_back(left + display(a), extras(a));
    }
  }
  // These are not in the tables, because the parser handles them apart, so they are added by hand.
  // --version is listed at the top level alone, which is also where it is accepted.
  options.emplace_back("    " + display(kRootArg), std::string(kRootArg.help));
  options.emplace_back("-h, --help", "Print help");
  if (stack.size() == 1) options.emplace_back("-V, --version", "Print version");
  section("Arguments", positionals);
  section("Options", options);
  return s;
}

// The text goes into the last member of Exit, while help and version that were asked for fill the
// middle one with code 0.
Exit usage_error(const Stack& stack, const std::string& message, const std::string& tip = {}) {
  std::string s = "error: " + message + "\n";
  if (!tip.empty()) s += "\n  tip: " + tip + "\n";
  s += "\nUsage: " + usage(stack) + "\n\nFor more information, try '--help'.\n";
  return Exit{2, {}, s};
}

// Checks a value against its argument's kind: empty when it is accepted,
// else the whole message.
std::optional<std::string> check_value(const ArgSpec& a, std::string_view v) {
  // Paths leave before the UTF-8 test, since a file name on Linux may be any bytes. A flag has no
  // value to check.
  if (a.kind == Kind::Path || a.kind == Kind::Flag) return std::nullopt;
  if (!utf8::is_valid(v)) return std::string("invalid UTF-8 was detected in one or more arguments");
  const std::string head = "invalid value '" + std::string(v) + "' for '" + display(a) + "'";
  switch (a.kind) {
    case Kind::U64:
    case Kind::Count:
    case Kind::U32: {
      // Only U32 has a narrower bound, 4294967295; the other two kinds take the full 64 bits.
      const std::uint64_t max = a.kind == Kind::U32 ? 0xFFFFFFFFull : ~std::uint64_t{0};
      auto n = read_number(v, max);
      if (auto* why = std::get_if<std::string>(&n)) return head + ": " + *why;
      return std::nullopt;
    }
    case Kind::Owners:
      if (v == "none" || v == "name" || v == "number") return std::nullopt;
      return head + "\n  [possible values: none, name, number]";
    case Kind::Access: {
      auto level = parse_access(v);
      if (level) return std::nullopt;
      return head + ": " + level.error().to_string();
    }
    default:
      // What reaches this is text, for which valid UTF-8 is enough.
      return std::nullopt;
  }
}

// A lone "-" does not count as an option, so it can be given as a value or a plain word.
bool looks_like_option(std::string_view word) { return word.size() > 1 && word[0] == '-'; }

// A negative number given to a numeric option ("--days -1") is that
// option's value, refused as an invalid one, rather than a missing value.
bool negative_number_for(const ArgSpec& a, std::string_view word) {
  // The character after the minus must be a digit: for `--days`, "-1" is taken and refused as
  // invalid, while "-x" leaves the option without a value.
  const bool numeric = a.kind == Kind::U64 || a.kind == Kind::U32 || a.kind == Kind::Count;
  return numeric && word.size() > 1 && word[0] == '-' && word[1] >= '0' && word[1] <= '9';
}

// An alias leads to the same entry, so `--folder X` is stored under "namespace" and the command
// need not know which was typed. Names must match in full; a shortened one is not accepted.
const ArgSpec* find_long(const CommandSpec& c, std::string_view name) {
  for (const ArgSpec& a : c.args)
    if (!a.positional() && (a.long_name == name || (!a.alias.empty() && a.alias == name))) return &a;
  if (name == kRootArg.long_name) return &kRootArg;
  return nullptr;
}

const ArgSpec* find_short(const CommandSpec& c, char name) {
  for (const ArgSpec& a : c.args)
    if (a.short_name == name) return &a;
  return nullptr;
}

const CommandSpec* find_command(const CommandSpec& c, std::string_view name) {
  for (const CommandSpec& sub : c.commands)
    if (sub.name == name) return &sub;
  return nullptr;
}

// One pass over one command line; finish() moves the result out, so an object serves for a single
// run(). stack_ holds the program and the commands named so far, and its last entry decides which
// options are known. given_ records what was typed, kept apart from the values so that defaults do
// not count as typed. The handlers return an Exit to stop, or nothing to go on.
class Parser {
 public:
  explicit Parser(std::span<const std::string> argv) : argv_(argv) { stack_.push_back(&kProgramSpec); }

  std::variant<Cli, Exit> run() {
    // With no words after the program's path the full help is given, but as an error with code 2;
    // `--help` gives the same text with code 0.
    if (argv_.size() <= 1) return Exit{2, {}, help_of(stack_)};
    bool only_positionals = false;
    for (i_ = 1; i_ < argv_.size(); ++i_) {
      const std::string& t = argv_[i_];
      std::optional<Exit> end;
      if (!only_positionals && t == "--") {
        // From here on words that begin with "-" are plain words, a second "--" included. They
        // still go through positional(), so `tovik -- sync` names a command as usual.
        only_positionals = true;
        continue;
      }
      if (!only_positionals && t.size() > 2 && t.starts_with("--")) {
        end = long_option(std::string_view(t).substr(2));
      } else if (!only_positionals && t.size() > 1 && t[0] == '-') {
        end = short_option(std::string_view(t).substr(1));
      } else {
        end = positional(t);
      }
      // The first handler with an Exit ends the run, so order counts: `sync --help --bad` prints
      // help, and `sync --bad --help` is an error.
      if (end) return *end;
    }
    return finish();
  }

 private:
  const CommandSpec& level() const { return *stack_.back(); }

  std::optional<Exit> long_option(std::string_view body) {
    // The first "=" splits, so `--path=a=b` has the value "a=b". `--path=` has an empty value,
    // which differs from none: no next word is taken for it.
    const std::size_t eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    std::optional<std::string_view> inline_value;
    if (eq != std::string_view::npos) inline_value = body.substr(eq + 1);
    // Tested before the lookup because the tables hold neither --help nor --version. The help is
    // that of the level reached so far.
    if (name == "help" && !inline_value) return Exit{0, help_of(stack_), {}};
    if (name == "version" && !inline_value && stack_.size() == 1) return version();
    const ArgSpec* a = find_long(level(), name);
    if (!a) {
      // The tip draws on the options of this level and on the ones added by hand, so it does not
      // suggest an option that belongs to another command.
      std::vector<std::string> names;
      for (const ArgSpec& x : level().args) {
        if (x.positional()) continue;
        names.push_back(std::string(x.long_name));
        if (!x.alias.empty()) names.push_back(std::string(x.alias));
      }
      names.push_back("root");
      names.push_back("help");
      if (stack_.size() == 1) names.push_back("version");
      std::string tip;
      if (auto near = similar(name, names)) tip = "a similar argument exists: '--" + *near + "'";
      return usage_error(stack_, "unexpected argument '--" + shown(name) + "' found", tip);
    }
    return take(*a, inline_value);
  }

  std::optional<Exit> short_option(std::string_view body) {
    const char c = body[0];
    std::string_view rest = body.substr(1);
    if (c == 'h' && rest.empty()) return Exit{0, help_of(stack_), {}};
    if (c == 'V' && rest.empty() && stack_.size() == 1) return version();
    const ArgSpec* a = find_short(level(), c);
    if (!a) return usage_error(stack_, "unexpected argument '-" + shown(body.substr(0, 1)) + "' found");
    std::optional<std::string_view> inline_value;
    // What follows the letter is its value, with one "=" dropped; letters are not read as a group
    // of flags. body[0] above is safe to read because run() sends no lone "-" here.
    if (!rest.empty()) inline_value = rest.starts_with('=') ? rest.substr(1) : rest;
    return take(*a, inline_value);
  }

  // An option's occurrence, with its value from "=" or the next word.
  std::optional<Exit> take(const ArgSpec& a, std::optional<std::string_view> inline_value) {
    std::string value;
    if (a.kind == Kind::Flag) {
      if (inline_value)
        return usage_error(stack_, "unexpected value '" + shown(*inline_value) + "' for '" + display(a) +
                                       "' found; no more were expected");
    } else if (inline_value) {
      value = std::string(*inline_value);
    } else {
      // A next word that looks like an option is not taken as the value, so `--server --again`
      // reports a missing value instead of a server called "--again". A value that does begin with
      // "-" can be given after "=".
      if (i_ + 1 >= argv_.size() || (looks_like_option(argv_[i_ + 1]) && !negative_number_for(a, argv_[i_ + 1])))
        return usage_error(stack_, "a value is required for '" + display(a) + "' but none was supplied");
      // Moving the shared index on makes the loop in run() skip the word used here.
      value = argv_[++i_];
    }
    const bool is_root = &a == &kRootArg;
    // The root is not kept in given_, so its repetition is seen from root_ itself.
    const bool again = is_root ? root_.has_value() : given_.count(std::string(a.id)) > 0;
    if (again && !a.many)
      return usage_error(stack_, "the argument '" + display(a) + "' cannot be used multiple times");
    if (auto bad = check_value(a, value)) return usage_error(stack_, *bad);
    if (is_root) {
      root_ = value;
    } else {
      // A flag is stored too, with an empty string as its value: its presence in the map is what
      // Args::flag reads.
      given_[std::string(a.id)] = &a;
      cli_.args.values[std::string(a.id)].push_back(std::move(value));
    }
    return std::nullopt;
  }

  std::optional<Exit> positional(const std::string& t) {
    const CommandSpec& c = level();
    // While the level has commands below it, a plain word must be one of them or "help";
    // positional arguments come into play at a level without any.
    if (!c.commands.empty()) {
      if (t == "help") return help_command();
      const CommandSpec* sub = find_command(c, t);
      if (!sub) {
        std::vector<std::string> names;
        for (const CommandSpec& s : c.commands) names.push_back(std::string(s.name));
        names.push_back("help");
        std::string tip;
        if (auto near = similar(t, names)) tip = "a similar subcommand exists: '" + *near + "'";
        return usage_error(stack_, "unrecognized subcommand '" + shown(t) + "'", tip);
      }
      // The first command named goes to `command` and the one below it to `inner`, so `update now`
      // fills both. The two fields fit tables that nest two deep.
      if (stack_.size() == 1)
        cli_.command = std::string(sub->name);
      else
        cli_.inner = std::string(sub->name);
      stack_.push_back(sub);
      // Places are counted anew for each command.
      next_positional_ = 0;
      return std::nullopt;
    }
    // `seen` counts the positional entries passed in the table, next_positional_ those already
    // filled. For `grant ann read`, "ann" fills the first entry and moves the count to 1; "read"
    // then skips that entry and fills the second. A third word finds none left and falls through
    // to the error.
    std::size_t seen = 0;
    for (const ArgSpec& a : c.args) {
      if (!a.positional()) continue;
      if (seen++ < next_positional_) continue;
      if (!a.many) ++next_positional_;
      if (auto bad = check_value(a, t)) return usage_error(stack_, *bad);
      given_[std::string(a.id)] = &a;
      cli_.args.values[std::string(a.id)].push_back(t);
      return std::nullopt;
    }
    return usage_error(stack_, "unexpected argument '" + shown(t) + "' found");
  }

  // `help [COMMAND...]`: the help of the named command below this level.
  std::optional<Exit> help_command() {
    // Works on a copy and reads the remaining words as command names alone, so `help update now`
    // and `update help now` show the same text. An option among them is refused as an unknown
    // subcommand.
    Stack at = stack_;
    for (std::size_t j = i_ + 1; j < argv_.size(); ++j) {
      const CommandSpec* sub = find_command(*at.back(), argv_[j]);
      if (!sub) return usage_error(at, "unrecognized subcommand '" + shown(argv_[j]) + "'");
      at.push_back(sub);
    }
    return Exit{0, help_of(at), {}};
  }

  Exit version() const { return Exit{0, std::string(kProgram) + " " + std::string(build_version()) + "\n", {}}; }

  // The order of the checks sets which error is told first: no command, then missing arguments,
  // then conflicts. Defaults come last, once nothing can be refused any more.
  std::variant<Cli, Exit> finish() {
    if (stack_.size() == 1) {
      std::string list;
      for (const CommandSpec& s : kCommands) list += std::string(s.name) + ", ";
      list += "help";
      return usage_error(stack_, "'tovik' requires a subcommand but one was not provided\n  [subcommands: " +
                                     list + "]");
    }
    std::string missing;
    // Starts at 1 to pass over the program's own entry. Every level on the stack is checked, and
    // since all share one map, an id must not mean two things along one path.
    for (std::size_t l = 1; l < stack_.size(); ++l)
      for (const ArgSpec& a : stack_[l]->args)
        if (a.required && !given_.count(std::string(a.id)) && (a.unless.empty() || !given_.count(std::string(a.unless))))
          missing += "\n  " + display(a);
    if (!missing.empty())
      return usage_error(stack_, "the following required arguments were not provided:" + missing);
    // The first conflict in the order of the ids is reported. at() cannot throw here, as the other
    // argument was just found in the map.
    for (const auto& [id, a] : given_) {
      if (a->conflicts.empty() || !given_.count(std::string(a->conflicts))) continue;
      const ArgSpec* other = given_.at(std::string(a->conflicts));
      return usage_error(stack_, "the argument '" + display(*a) + "' cannot be used with '" + display(*other) + "'");
    }
    // Goes by given_, so a typed value keeps its place and is not joined by the default.
    // Afterwards `daemon` has "3600" under "reconcile_secs" even when nothing was typed.
    for (std::size_t l = 1; l < stack_.size(); ++l)
      for (const ArgSpec& a : stack_[l]->args)
        if (!a.default_text.empty() && !given_.count(std::string(a.id)))
          cli_.args.values[std::string(a.id)].push_back(std::string(a.default_text));
    // Stays empty when --root was not typed; finding the root is left to the command.
    cli_.root = root_;
    return std::move(cli_);
  }

  std::span<const std::string> argv_;
  std::size_t i_ = 1;
  Stack stack_;
  Cli cli_;
  std::optional<std::string> root_;
  std::map<std::string, const ArgSpec*> given_;
  std::size_t next_positional_ = 0;
};

}  // namespace

const CommandSpec& program() { return kProgramSpec; }

// Tests presence alone, whatever the value. An argument with a default is present after parsing
// even if it was not typed, so this cannot tell the two apart.
bool Args::flag(std::string_view id) const { return values.find(id) != values.end(); }

bool Args::has(std::string_view id) const { return values.find(id) != values.end(); }

// The first value, which is the sole one unless the argument may be repeated; list() gives them
// all.
std::optional<std::string> Args::text(std::string_view id) const {
  auto it = values.find(id);
  if (it == values.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

// None stands both for a missing argument and for text that is no number. For the numeric kinds
// the parser has refused such text already, so there it means missing.
std::optional<std::uint64_t> Args::number(std::string_view id) const {
  auto t = text(id);
  if (!t) return std::nullopt;
  auto n = read_number(*t, ~std::uint64_t{0});
  if (auto* v = std::get_if<std::uint64_t>(&n)) return *v;
  return std::nullopt;
}

std::vector<std::string> Args::list(std::string_view id) const {
  auto it = values.find(id);
  return it == values.end() ? std::vector<std::string>{} : it->second;
}

// "update now" when a command below was named, "update" when not.
std::string Cli::name() const { return inner ? command + " " + *inner : command; }

std::variant<Cli, Exit> parse(std::span<const std::string> argv) { return Parser(argv).run(); }

// The Jaro similarity, from 0 for nothing in common to 1 for equal texts. For "snyc" and "sync"
// all 4 letters match and 2 stand in a different order, so the score is (1 + 1 + 3/4) / 3, about
// 0.92. That is above the bar in similar(), so the name is suggested.
double similarity(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // How far apart two equal letters may stand and still match: 1 for a longer text of 4 bytes, 2
  // for 7. The inner max keeps the unsigned subtraction from wrapping when both texts have a
  // single byte.
  const std::size_t window = std::max<std::size_t>(std::max(a.size(), b.size()) / 2, 1) - 1;
  std::vector<bool> a_hit(a.size()), b_hit(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Compared first because the indices are unsigned: i - window would wrap near the start.
    const std::size_t lo = i > window ? i - window : 0;
    const std::size_t hi = std::min(b.size(), i + window + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      // A letter of b is used once at most, so repeated letters in a cannot all match the same
      // one.
      if (b_hit[j] || a[i] != b[j]) continue;
      a_hit[i] = b_hit[j] = true;
      ++matches;
      break;
    }
  }
  // Leaves before the division by the number of matches at the end.
  if (matches == 0) return 0.0;
  // Walks the matched letters of both texts side by side. Each match marked one letter in either
  // text, so for every hit in a there is one left in b, and the search for it stays within bounds.
  std::size_t transpositions = 0, k = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a_hit[i]) continue;
    while (!b_hit[k]) ++k;
    if (a[i] != b[k]) ++transpositions;
    ++k;
  }
  const double m = static_cast<double>(matches);
  // Each swapped pair was counted at both of its positions, hence the half.
  return (m / a.size() + m / b.size() + (m - transpositions / 2.0) / m) / 3.0;
}

// Returns the number, or the reason it was refused, which check_value puts after the argument's
// name. One leading "+" is allowed; a minus, a blank or a point counts as an invalid digit.
std::variant<std::uint64_t, std::string> read_number(std::string_view text, std::uint64_t max) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // Reached for "" and for a lone "+".
  if (digits.empty()) return std::string("cannot parse integer from empty string");
  for (char c : digits)
    if (c < '0' || c > '9') return std::string("invalid digit found in string");
  std::uint64_t v = 0;
  // std::from_chars reports a value beyond 64 bits through ec instead of wrapping.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  // With the U32 bound, "5000000000" fits in 64 bits but not under max, and gives "5000000000 is
  // not in 0..=4294967295". With the full 64-bit bound the shorter message is used.
  if (ec != std::errc() || end != digits.data() + digits.size() || v > max) {
    if (max == ~std::uint64_t{0}) return std::string("number too large to fit in target type");
    return std::string(text) + " is not in 0..=" + std::to_string(max);
  }
  return v;
}

}  // namespace tovik::cli
