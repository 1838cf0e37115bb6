/*
 * Carries out the commands that look back through a root's recorded changes and those that bring
 * old states back. The listing commands open the root's configuration, ask the engine for records,
 * turn each record into text with a formatter that does no output itself, and send the lines
 * through a buffering printer. The commands that restore or undelete call the engine first, report
 * what it did, and then run a sync unless no_sync is given. Engine failures travel back as the
 * Result, while the int inside it becomes the command's exit code.
 */
#include "cli/history_commands.h"

#include <cstdio>

#include "cli/commands.h"
#include "cli/output.h"
#include "cli/paths.h"
#include "cli/report.h"
#include "engine/client/client.h"
#include "engine/history/conflicts.h"
#include "engine/history/deleted.h"
#include "engine/history/export.h"
#include "engine/history/restore.h"
#include "engine/state/root.h"
#include "protocol/json/json.h"
#include "protocol/local.h"
#include "protocol/text.h"
#include "protocol/wire_api.h"

namespace tovik::cli {
namespace {

// The columns every listing starts with: the sequence right-aligned in 8,
// the time, and who, left-aligned in 16, then one blank.
std::string lead(std::uint64_t seq, std::int64_t time, std::string_view who) {
  return pad_left(std::to_string(seq), 8) + "  " + utc_text(time) + "  " + pad(who, 16) + " ";
}

// A path in a message of these commands: the root shows as ".".
std::string path_text(const Path& path) { return path.empty() ? std::string(".") : name::display_path(path); }

// Lines printed in blocks, so that a long listing costs few writes.
class Printer {
 public:
  // Sends the last partial block, so a command can simply return after its final line.
  ~Printer() { flush(); }
  void line(std::string_view text) {
    // The newline goes between lines and not after the last one, so a block reaches print_out in
    // the same form as the one-line messages elsewhere here.
    if (!block_.empty()) block_ += '\n';
    block_ += text;
    // At 65536 bytes or more the block goes out. The check follows the append, so a line is never
    // split and a block may exceed that size by part of a line.
    if (block_.size() >= (std::size_t{1} << 16)) flush();
  }
  void flush() {
    if (block_.empty()) return;
    print_out(block_);
    block_.clear();
  }

 private:
  std::string block_;
};

}  // namespace

void append_log_lines(const Change& change, std::vector<std::string>& out) {
  const std::string who = change.user ? change.device_name + " (" + *change.user + ")" : change.device_name;
  // The op count takes in the notes too, although they also get lines of their own below.
  out.push_back(lead(change.seq, change.time, who) + std::to_string(change.ops.size()) + " op(s)");
  for (const Op& op : change.ops) {
    const Op::Note* note = op.as<Op::Note>();
    if (!note) continue;
    // Ten blanks match the 8-wide sequence plus its two separating blanks, so a note starts under
    // the time column.
    std::string line = std::string(10, ' ') + "note: " + note->text;
    // The total is the entries in `also` plus one for the note's own subject: two entries there
    // print "(3 files and folders)".
    if (!note->also.empty()) line += " (" + std::to_string(note->also.size() + 1) + " files and folders)";
    out.push_back(std::move(line));
  }
}

std::string history_line(const restore::HistoryEntry& e) {
  char mode[16];
  // The mask keeps the permission, setuid, setgid and sticky bits and drops any file type bits, so
  // 0100644 prints as "0644". Four octal digits are then the most there can be, well within the
  // buffer.
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(e.mode & 07777));
  std::string line = lead(e.seq, e.time, e.device_name) + e.revision.to_string() + "  " + mode + "  " +
                     (e.size ? std::to_string(*e.size) + " bytes" : std::string("-"));
  if (e.restored_from) line += "  restored from " + e.restored_from->to_string();
  return line;
}

std::vector<std::string> conflict_lines(const std::vector<restore::Conflict>& records, bool all) {
  std::vector<std::string> out;
  std::size_t open = 0;
  for (const restore::Conflict& r : records) {
    // Counted before the filter below, since both closing messages depend on the number of open
    // conflicts whether or not `all` is set.
    open += r.in_place;
    if (!r.in_place && !all) continue;
    const std::string copy =
        r.created_at ? name::display_path(*r.created_at) : "copy " + r.entry.copy.to_string();
    std::string text;
    if (r.in_place)
      text = copy + ": the competing version of " +
             (r.original_now ? name::display_path(*r.original_now) : std::string("what is since deleted"));
    else
      text = "dealt with: " + copy + ", " + (r.copy_now ? "now " + name::display_path(*r.copy_now) : "deleted");
    out.push_back(lead(r.entry.seq, r.entry.time, r.entry.device_name) + text);
  }
  if (open == 0) out.emplace_back("no conflict waits for a person");
  // With five records of which two are in place, and without `all`, the two are listed and this
  // line reports "3 more". If none is in place, it follows the "no conflict waits" line.
  if (!all && open < records.size())
    out.push_back(std::to_string(records.size() - open) +
                  " more dealt with, the copy deleted, renamed or moved: --all lists them");
  return out;
}

std::string deleted_line(const deleted::Deleted& d) {
  std::string size;
  switch (d.kind) {
    case ObjectKind::File:
      size = local::bytes(d.bytes);
      break;
    case ObjectKind::Dir:
      size = std::to_string(d.files) + " file" + (d.files == 1 ? "" : "s") + ", " + local::bytes(d.bytes);
      break;
    case ObjectKind::Symlink:
      size = "symlink";
      break;
  }
  // The size is padded to 22 so that the paths line up whatever the kind. The ID goes last on the
  // line, in the form undelete_command takes as its argument.
  std::string line = lead(d.seq, d.time, d.device_name) + pad_left(size, 22) + "  " + name::display_path(d.path);
  if (d.kind == ObjectKind::Dir) line += '/';
  if (d.folder_gone) line += "  (its folder too)";
  return line + "  " + d.id.to_string();
}

Result<int> log_command(const Cli& cli) {
  const Config config = TOVIK_TRY(open_root(cli.root));
  const client::Client client = TOVIK_TRY(client::Client::create(config, client::RetryMode::Short));
  const std::vector<Change> changes = TOVIK_TRY(restore::journal(client));
  std::size_t from = 0;
  // A limit keeps the newest changes, taken from the end of the journal: 10 changes and a limit of
  // 3 start at index 7. The comparison also keeps the unsigned subtraction from wrapping; a limit
  // at or above the size lists everything, and 0 lists nothing.
  if (const auto limit = cli.args.number("limit"); limit && *limit < changes.size())
    from = changes.size() - static_cast<std::size_t>(*limit);
  Printer printer;
  std::vector<std::string> lines;
  for (std::size_t i = from; i < changes.size(); ++i) {
    lines.clear();
    append_log_lines(changes[i], lines);
    for (const std::string& l : lines) printer.line(l);
  }
  return 0;
}

Result<int> history_command(const Cli& cli) {
  const Config config = TOVIK_TRY(open_root(cli.root));
  // The path is dereferenced without a check, which relies on the grammar making this argument
  // required.
  const Path names = TOVIK_TRY(relative_names(*cli.args.text("path")));
  const std::vector<restore::HistoryEntry> entries =
      TOVIK_TRY(restore::history(config, names, cli.args.number("at")));
  Printer printer;
  for (const restore::HistoryEntry& e : entries) printer.line(history_line(e));
  return 0;
}

Result<int> restore_command(const Cli& cli) {
  const std::string root_path = TOVIK_TRY(find_root(cli.root));
  const Path names = TOVIK_TRY(relative_names(*cli.args.text("path")));
  restore::RestoreOutcome outcome;
  {
    // The inner block ends the life of `root` before sync_then_compact works on the same path, so
    // keep the sync outside it.
    const root::Root root = TOVIK_TRY(root::Root::open(root_path, false));
    const std::optional<std::uint64_t> at = cli.args.number("at");
    const std::optional<std::string> revision = cli.args.text("revision");
    // Exactly one of the two selectors must be given; both together end in the same error as
    // neither.
    if (at && !revision) {
      outcome = TOVIK_TRY(restore::restore_at(root, names, *at));
    } else if (revision && !at) {
      Result<RevisionId> id = RevisionId::parse(*revision);
      if (!id) return Error::invalid(*revision + " is not a revision ID");
      outcome = TOVIK_TRY(restore::restore_revision(root, names, *id));
    } else {
      return Error::invalid("say which state: --at SEQ or --revision ID");
    }
  }
  if (outcome.kind == restore::RestoreOutcome::Kind::Committed)
    print_out("restored " + path_text(names) + " as sequence " + std::to_string(outcome.seq) + " (" +
              std::to_string(outcome.ops) + " op(s))");
  else
    print_out(path_text(names) + " is already in that state");
  // The sync also runs when the path was already in the wanted state and nothing was committed.
  if (cli.args.flag("no_sync")) return 0;
  return sync_then_compact(root_path, sync::SyncOptions{});
}

Result<int> export_command(const Cli& cli) {
  const Config config = TOVIK_TRY(open_root(cli.root));
  Path names;
  // Without a path, `names` stays empty, which stands for the root itself.
  if (const auto path = cli.args.text("path")) names = TOVIK_TRY(relative_names(*path));
  const ApplyPolicy policy = cli.args.flag("exact") ? ApplyPolicy::exact() : config.policy;
  const std::string dest = *cli.args.text("dest");
  const export_::Exported out = TOVIK_TRY(export_::export_(config, cli.args.number("at"), names, dest, policy));
  for (const Skip& skip : out.not_applied) print_out("not applied: " + skip.display());
  print_out("exported sequence " + std::to_string(out.seq) + " to " + dest);
  // Skipped entries do not make the export an error: it still reports its sequence, but exits with
  // 3 so that scripts can tell it from a complete one.
  return out.not_applied.empty() ? 0 : 3;
}

Result<int> conflicts_command(const Cli& cli) {
  const Config config = TOVIK_TRY(open_root(cli.root));
  const std::vector<restore::Conflict> records = TOVIK_TRY(restore::conflicts(config));
  Printer printer;
  for (const std::string& line : conflict_lines(records, cli.args.flag("all"))) printer.line(line);
  return 0;
}

Result<int> deleted_command(const Cli& cli) {
  const Config config = TOVIK_TRY(open_root(cli.root));
  const deleted::Index index = TOVIK_TRY(deleted::index(config));
  // The cast loses nothing as long as the grammar reads `days` as a 32-bit number.
  const std::uint32_t days = static_cast<std::uint32_t>(cli.args.number("days").value_or(30));
  const std::vector<deleted::Deleted> items = index.list(deleted::days_ago(days));
  Printer printer;
  // JSON output is one compact object per line, and no output at all for an empty list; the
  // sentence for people below would break a reader of it.
  if (cli.args.flag("json")) {
    for (const deleted::Deleted& d : items) printer.line(json::to_compact_lossy(d.item()));
    return 0;
  }
  for (const deleted::Deleted& d : items) printer.line(deleted_line(d));
  if (items.empty())
    printer.line("nothing was deleted in the last " + std::to_string(days) + " days that is still deleted");
  return 0;
}

Result<int> undelete_command(const Cli& cli) {
  // Every ID is parsed before the root is even looked up, so one malformed ID stops the command
  // with nothing brought back.
  std::vector<ObjectId> ids;
  for (const std::string& given : cli.args.list("ids")) {
    const std::size_t from = given.find_first_not_of(" \t\n\r\v\f");
    const std::size_t to = given.find_last_not_of(" \t\n\r\v\f");
    // Text of blanks alone gives npos and becomes an empty string, because substr would throw on
    // that position. Otherwise " ab " has from 1 and to 2, and yields the two characters "ab".
    const std::string trimmed = from == std::string::npos ? std::string() : given.substr(from, to - from + 1);
    Result<ObjectId> id = ObjectId::parse(trimmed);
    if (!id) return Error::invalid(local::not_a_deleted_id(trimmed));
    ids.push_back(*id);
  }
  const std::string root_path = TOVIK_TRY(find_root(cli.root));
  const Config config = TOVIK_TRY(root::open_config(root_path));
  deleted::Index index = TOVIK_TRY(deleted::index(config));
  const deleted::UndeleteOutcome outcome = TOVIK_TRY(deleted::undelete(config, index, ids));
  for (const auto& [id, path] : outcome.already) print_out(name::display_path(path) + " is not deleted");
  for (const deleted::Undeleted& item : outcome.items) {
    const std::string count = " (" + std::to_string(item.objects) + " object(s))";
    if (item.renamed)
      print_out("brought back " + name::display_path(item.was) + " as " + name::display_path(item.path) +
                ", as its name is taken now" + count);
    else
      print_out("brought back " + name::display_path(item.path) + count);
  }
  // No sequence means nothing was committed, for instance when each ID was already present, so
  // there is nothing to sync.
  if (outcome.seqs.empty()) return 0;
  // One undelete may commit several sequences; only the last is named.
  print_out("as sequence " + std::to_string(outcome.seqs.back()));
  if (cli.args.flag("no_sync")) return 0;
  return sync_then_compact(root_path, sync::SyncOptions{});
}

}  // namespace tovik::cli
