// The JSON lines of the local API and the daemon's status file.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/json/json.h"
#include "protocol/local.h"
#include "protocol/ops.h"
#include "testutil/json_text.h"

namespace tovik::local {
namespace {

// The reader's message without its " at line L column C" suffix.
template <class T>
std::string message_of(const Result<T>& r) {
  // A value that was read gives a text that no row expects, so a row that should have been refused
  // fails with a clear message instead of asking a success for its error.
  if (r.ok()) return "(read)";
  const std::string& m = r.error().message();
  // Searches from the end, so that the same words quoted earlier in a message, for instance from
  // the input, are not taken for the suffix.
  const auto at = m.rfind(" at line ");
  return at == std::string::npos ? m : m.substr(0, at);
}

using testutil::squeeze;

// Apart from round and phase_since, both 2, the numbers differ from one another, so members
// swapped by the reader or writer show up in a comparison. kSampleProgress spells out the same
// values and has to change together with this.
Progress sample_progress() {
  Progress p;
  // A negative value, since this member is signed, unlike round or done, which refuse -1.
  p.started = -1;
  p.round = 2;
  p.phase = Phase::Scanning;
  p.phase_since = 2;
  p.entries = 3;
  p.entries_known = 4;
  p.files_read = 5;
  p.bytes_read = 6;
  // Holds quotes, so that the text needs escaping in JSON, and progress_with has to find the true
  // end of the value.
  p.reading = "a/b \"q\"";
  p.reading_size = 7;
  p.done = 8;
  p.total = 9;
  p.downloaded = 10;
  p.to_download = 11;
  p.uploaded = 12;
  p.to_upload = 13;
  p.moved = 14;
  return p;
}

// The exact compact form of sample_progress. progress_with and progress_without edit it as text
// and count on there being no space after a colon or a comma.
const char kSampleProgress[] =
    R"({"started":-1,"round":2,"phase":"scanning","phase_since":2,"entries":3,)"
    R"("entries_known":4,"files_read":5,"bytes_read":6,"reading":"a/b \"q\"",)"
    R"("reading_size":7,"done":8,"total":9,"downloaded":10,"to_download":11,)"
    R"("uploaded":12,"to_upload":13,"moved":14})";

// Sets the optional members too, so that no null appears among the top-level members;
// AbsentValuesAreWrittenAsNullInPlace covers the opposite case.
DaemonStatus sample_status() {
  DaemonStatus s;
  s.pid = 4242;
  s.state = "synced";
  s.detail = "all well";
  s.last_sync = 100;
  s.last_synced = 90;
  s.head = 7;
  s.syncs = 2;
  s.watched = 1;
  s.unwatched = 0;
  s.watch_limit_reached = true;
  s.feed_down = "the feed is down";
  s.skips = {"a: too long", "b: a socket"};
  s.waiting = Waiting{120, "for the files to be quiet"};
  s.not_applied = {NotApplied{"x/y", "the disk refused it", 80}};
  // Larger than the one entry in the list: the count is carried as given and not worked out from
  // not_applied.
  s.not_applied_count = 3;
  s.paused_since = -5;
  s.syncing = true;
  s.progress = sample_progress();
  // One entry with a destination and one without, so that the member "to" is written once as a
  // text and once as null.
  s.recent = {Activity{99, Direction::Down, ActivityChange::Moved, "a", std::string("b")},
              Activity{98, Direction::Up, ActivityChange::Conflict, "c", std::nullopt}};
  s.root = "/Users/a/Sync";
  s.root_id = "0123456789abcdef0123456789abcdef";
  s.server = "https://s.example";
  s.version = "1.2.3";
  // The type of the update comes from another header. The tests compare its JSON with what its own
  // writer gives, so its layout is not fixed here.
  protocol::update::Status update;
  update.checked = 50;
  update.latest = "1.2.4";
  update.rejected = {"1.2.2"};
  s.update = update;
  return s;
}

// Only the ten members a reader requires.
const char kRequiredOnly[] =
    R"({"pid":1,"state":"","last_sync":0,"last_synced":0,"head":0,"syncs":0,)"
    R"("watched":0,"unwatched":0,"watch_limit_reached":false,"skips":[]})";

// ---- requests -----------------------------------------------------------------

TEST(LocalRequest, WrittenLines) {
  struct Case {
    Request request;
    std::string line;
  };
  using Op = Request::Op;
  // The expected lines end in a newline, which is part of what write_request returns. An unset
  // number of days is written as null, not left out, and 4294967295 is the largest value a u32
  // holds.
  const std::vector<Case> cases = {
      {Request::of(Op::Status), "{\"op\":\"status\"}\n"},
      {Request::of(Op::Subscribe), "{\"op\":\"subscribe\"}\n"},
      {Request::of(Op::SyncNow), "{\"op\":\"sync_now\"}\n"},
      {Request::of(Op::Pause), "{\"op\":\"pause\"}\n"},
      {Request::of(Op::Resume), "{\"op\":\"resume\"}\n"},
      {Request::of(Op::Conflicts), "{\"op\":\"conflicts\"}\n"},
      {Request::of(Op::UpdateNow), "{\"op\":\"update_now\"}\n"},
      {Request::deleted(7), "{\"op\":\"deleted\",\"days\":7}\n"},
      {Request::deleted(std::nullopt), "{\"op\":\"deleted\",\"days\":null}\n"},
      {Request::deleted(4294967295u), "{\"op\":\"deleted\",\"days\":4294967295}\n"},
      {Request::undelete({"I1", "I2"}), "{\"op\":\"undelete\",\"ids\":[\"I1\",\"I2\"]}\n"},
      {Request::undelete({}), "{\"op\":\"undelete\",\"ids\":[]}\n"},
      {Request::of(Op::SignInLink), "{\"op\":\"sign_in_link\"}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_request(c.request), c.line);
    // The text {"op":" is 7 characters long, so the name begins at offset 7 and runs to the next
    // quote. For the deleted line that quote is at 14, which gives 7 characters.
    EXPECT_EQ(op_name(c.request.op), c.line.substr(7, c.line.find('"', 7) - 7));
    // The line goes back in with its newline, so the reader has to accept white space after the
    // document.
    auto back = read_request(c.line);
    ASSERT_TRUE(back.ok()) << c.line << back.error().to_string();
    EXPECT_EQ(*back, c.request) << c.line;
  }
}

TEST(LocalRequest, Reading) {
  struct Case {
    std::string line;
    // Holding a Request means the line must read as exactly that; the error text is then left
    // empty and is not looked at.
    std::optional<Request> want;  // none: refused with `error`
    std::string error;
  };
  using Op = Request::Op;
  // The names in the order the message lists them. A new operation changes this text and so the
  // row with the unknown variant.
  const std::string all_ops =
      "one of `status`, `subscribe`, `sync_now`, `pause`, `resume`, `conflicts`, `update_now`, "
      "`deleted`, `undelete`, `sign_in_link`";
  // days may be absent or null and means the same in both, while ids is required and may not be
  // null. The ids are kept as the text they came as: the one with a leading space and "xyz" both
  // read. Names are matched by case, so "Status" is unknown. The number 4294967296 is one more
  // than a u32 can hold.
  const std::vector<Case> cases = {
      {R"({"op":"status","verbose":true})", Request::of(Op::Status), ""},
      {R"({"op":"status","extra":[1,2]})", Request::of(Op::Status), ""},
      {R"(  {"op":"pause"}  )", Request::of(Op::Pause), ""},
      {R"({"days":3,"op":"deleted"})", Request::deleted(3), ""},
      {R"({"op":"deleted"})", Request::deleted(std::nullopt), ""},
      {R"({"op":"deleted","days":null})", Request::deleted(std::nullopt), ""},
      {R"({"op":"undelete","ids":[]})", Request::undelete({}), ""},
      {R"({"op":"undelete","ids":[" 0123456789abcdef0123456789abcdef","xyz"]})",
       Request::undelete({" 0123456789abcdef0123456789abcdef", "xyz"}), ""},
      {R"(["deleted",5])", Request::deleted(5), ""},
      {R"({"op":"deleted","days":-1})", std::nullopt,
       "invalid value: integer `-1`, expected u32"},
      {R"({"op":"deleted","days":4294967296})", std::nullopt,
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"op":"undelete"})", std::nullopt, "missing field `ids`"},
      {R"({"op":"undelete","ids":null})", std::nullopt,
       "invalid type: null, expected a sequence"},
      {R"({"days":3})", std::nullopt, "missing field `op`"},
      {R"({"op":"status","op":"pause"})", std::nullopt, "duplicate field `op`"},
      {R"({"op":"Status"})", std::nullopt, "unknown variant `Status`, expected " + all_ops},
      {R"("status")", std::nullopt,
       "invalid type: string \"status\", expected internally tagged enum Request"},
      {R"({"op":"status"} x)", std::nullopt, "trailing characters"},
      {"", std::nullopt, "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    auto got = read_request(c.line);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.line << ": " << got.error().to_string();
      EXPECT_EQ(*got, *c.want) << c.line;
    } else {
      // Compares without the position, so these rows fix the wording but not the column.
      EXPECT_EQ(message_of(got), c.error) << c.line;
      // rfind with position 0 can match at the start alone, so the result is 0 exactly when the
      // text begins with the prefix. The conditional keeps error() from being called on a success.
      EXPECT_EQ(not_a_request(got.ok() ? "" : got.error().message()).rfind(
                    "not a request of this daemon's: ", 0),
                0u);
    }
  }
}

TEST(LocalRequest, TextsOfTheExchange) {
  EXPECT_EQ(not_a_deleted_id("xyz"), "xyz is not an ID that `tovik deleted` gives");
  // The reader's message is passed on whole, with its line and column, behind a fixed prefix.
  EXPECT_EQ(not_a_request("missing field `op` at line 1 column 2"),
            "not a request of this daemon's: missing field `op` at line 1 column 2");
  EXPECT_EQ(reply_not_written("path contains invalid UTF-8 characters"),
            "the reply could not be written: path contains invalid UTF-8 characters");
}

// ---- replies ------------------------------------------------------------------

TEST(LocalReply, WrittenLines) {
  // A conflict with neither a copy nor an original path: just the display text says what it was
  // about. The three unset members are expected as null in the line.
  OpenConflict gone;
  gone.seq = 3;
  gone.time = -2;
  gone.device_name = "mac";
  gone.copy_display = "copy 00000000000000000000000000000001";
  // The counterpart with both paths and both display texts given, to show that the same members
  // keep their places when filled.
  OpenConflict full{4, 5, "pc", std::string("/r/a (conflict)"), std::string("/r/a"),
                    "a (conflict)", std::string("a")};
  // A file has files 0, while the folder below counts 2 in it; both forms of folder_gone are
  // covered between them.
  DeletedItem file{"00000000000000000000000000000001", 4, 6, "mac", "d/x", ObjectKind::File,
                   10, 0, false};
  DeletedItem folder{"00000000000000000000000000000002", 5, 7, "mac", "d", ObjectKind::Dir,
                     30, 2, true};
  // Came back under another name because renamed is true: path holds the new one and was the old
  // one.
  UndeletedItem back{"00000000000000000000000000000001", "d/x (2)", "d/x", true, 1};

  struct Case {
    Reply reply;
    std::string line;
  };
  // The tag is written first and the members follow in a fixed order. Lists that are empty are
  // still written, as with {"reply":"conflicts","open":[]}, because the reader refuses a reply
  // without them.
  const std::vector<Case> cases = {
      {Reply{Reply::Done{}}, "{\"reply\":\"done\"}\n"},
      {Reply::error("no"), "{\"reply\":\"error\",\"text\":\"no\"}\n"},
      {Reply{Reply::SignInLink{"https://s/#/signin/T"}},
       "{\"reply\":\"sign_in_link\",\"url\":\"https://s/#/signin/T\"}\n"},
      {Reply{Reply::Conflicts{}}, "{\"reply\":\"conflicts\",\"open\":[]}\n"},
      {Reply{Reply::Conflicts{{gone, full}}},
       "{\"reply\":\"conflicts\",\"open\":["
       "{\"seq\":3,\"time\":-2,\"device_name\":\"mac\",\"copy\":null,\"original\":null,"
       "\"copy_display\":\"copy 00000000000000000000000000000001\",\"original_display\":null},"
       "{\"seq\":4,\"time\":5,\"device_name\":\"pc\",\"copy\":\"/r/a (conflict)\","
       "\"original\":\"/r/a\",\"copy_display\":\"a (conflict)\",\"original_display\":\"a\"}]}\n"},
      {Reply{Reply::Deleted{9, {file, folder}}},
       "{\"reply\":\"deleted\",\"head\":9,\"items\":["
       "{\"id\":\"00000000000000000000000000000001\",\"seq\":4,\"time\":6,\"device_name\":\"mac\","
       "\"path\":\"d/x\",\"kind\":\"file\",\"bytes\":10,\"files\":0,\"folder_gone\":false},"
       "{\"id\":\"00000000000000000000000000000002\",\"seq\":5,\"time\":7,\"device_name\":\"mac\","
       "\"path\":\"d\",\"kind\":\"dir\",\"bytes\":30,\"files\":2,\"folder_gone\":true}]}\n"},
      {Reply{Reply::Undeleted{{11, 12}, {back}, {"0123"}}},
       "{\"reply\":\"undeleted\",\"seqs\":[11,12],\"items\":["
       "{\"id\":\"00000000000000000000000000000001\",\"path\":\"d/x (2)\",\"was\":\"d/x\","
       "\"renamed\":true,\"objects\":1}],\"already\":[\"0123\"]}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_reply(c.reply), c.line);
    // This name hides the UndeletedItem declared above; the cases already hold their copy of it.
    auto back = read_reply(c.line);
    ASSERT_TRUE(back.ok()) << c.line << back.error().to_string();
    EXPECT_EQ(*back, c.reply) << c.line;
    // The equality above covers the content; this checks that the name given for a reply depends
    // on its kind and not on how it was made.
    EXPECT_EQ(reply_name(c.reply), reply_name(*back));
  }
}

TEST(LocalReply, Reading) {
  const std::string all_replies =
      "one of `status`, `done`, `conflicts`, `deleted`, `undeleted`, `sign_in_link`, `error`";
  struct Case {
    std::string line;
    std::string error;  // empty: read
  };
  // The lists and the head have no default: leaving one out is an error that names it. Where
  // several are missing, as for a bare status, the first required one is reported, here pid.
  // Unknown members pass, and the tag may come after the members it governs, as in the error row.
  const std::vector<Case> cases = {
      {R"({"reply":"done","extra":1})", ""},
      {R"({"text":"x","reply":"error"})", ""},
      {R"({"reply":"undeleted","seqs":[],"items":[]})", "missing field `already`"},
      {R"({"reply":"conflicts"})", "missing field `open`"},
      {R"({"reply":"deleted","items":[]})", "missing field `head`"},
      {R"({"reply":"deleted","head":1})", "missing field `items`"},
      {R"({"reply":"undeleted","items":[],"already":[]})", "missing field `seqs`"},
      {R"({"reply":"sign_in_link"})", "missing field `url`"},
      {R"({"reply":"error"})", "missing field `text`"},
      {R"({"done":1})", "missing field `reply`"},
      {R"({"reply":"ok"})", "unknown variant `ok`, expected " + all_replies},
      {R"({"reply":"status"})", "missing field `pid`"},
      {R"({"reply":"conflicts","open":[{"seq":1,"time":2,"device_name":"d"}]})",
       "missing field `copy_display`"},
      {R"({"reply":"deleted","head":1,"items":[{"id":"a","seq":1,"time":2,"device_name":"d",)"
       R"("path":"p","kind":"file","bytes":1,"files":0}]})",
       "missing field `folder_gone`"},
      {R"({"reply":"deleted","head":1,"items":[{"id":"a","seq":1,"time":2,"device_name":"d",)"
       R"("path":"p","kind":"folder","bytes":1,"files":0,"folder_gone":false}]})",
       "unknown variant `folder`, expected one of `file`, `dir`, `symlink`"},
      {R"({"reply":"deleted","head":-1,"items":[]})", "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) {
    // Rows without an error only have to read; the values themselves are compared in WrittenLines
    // and in the tests below.
    auto got = read_reply(c.line);
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << c.line << ": " << got.error().to_string();
    } else {
      EXPECT_EQ(message_of(got), c.error) << c.line;
    }
  }
}

TEST(LocalReply, HistoryItemsReadLeniently) {
  // Leaves out the three members that the writer would give as null. They must read as unset,
  // while copy_display stays required. The nested x shows that unknown members inside an item are
  // passed over too.
  auto got = read_reply(
      R"({"reply":"conflicts","open":[{"seq":1,"time":2,"device_name":"d","copy_display":"c",)"
      R"("x":{"deep":[[[]]]}}]})");
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  // std::get throws for another kind of reply, so it also checks that the tag chose Conflicts.
  const auto& open = std::get<Reply::Conflicts>(got->value).open;
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].copy, std::nullopt);
  EXPECT_EQ(open[0].original, std::nullopt);
  EXPECT_EQ(open[0].original_display, std::nullopt);

  // The kind is given as a one-key map with null, the second spelling an enumeration accepts
  // besides its plain name.
  auto kinds = read_reply(
      R"({"reply":"deleted","head":1,"items":[{"id":"a","seq":1,"time":-2,"device_name":"d",)"
      R"("path":"p","kind":{"symlink":null},"bytes":0,"files":0,"folder_gone":true,"z":1}]})");
  ASSERT_TRUE(kinds.ok()) << kinds.error().to_string();
  EXPECT_EQ(std::get<Reply::Deleted>(kinds->value).items.at(0).kind, ObjectKind::Symlink);
  EXPECT_EQ(std::get<Reply::Deleted>(kinds->value).items.at(0).time, -2);
}

// A path that is not UTF-8 cannot be written: the error reply goes instead.
TEST(LocalReply, UnwritablePathsFallBackToAnErrorReply) {
  // The text is what reply_not_written makes of the writer's own error, wrapped in an error reply,
  // so the other side still gets a well-formed line.
  const std::string fallback =
      "{\"reply\":\"error\",\"text\":\"the reply could not be written: path contains invalid "
      "UTF-8 characters\"}\n";
  DaemonStatus status = sample_status();
  // The byte 0xFF occurs nowhere in UTF-8, so this root cannot be written as a JSON string.
  status.root = "/r/\xff";
  // encode_reply reports the failure, while write_reply turns it into the fallback line.
  // status_file_text has no such substitute and returns the error, so its caller must check the
  // result before writing a file.
  EXPECT_FALSE(encode_reply(Reply{status}).ok());
  EXPECT_EQ(write_reply(Reply{status}), fallback);
  EXPECT_FALSE(status_file_text(status).ok());

  OpenConflict c;
  // 0xC3 opens a two-byte sequence that is not completed; 0x80 further down is a continuation byte
  // with nothing before it.
  c.copy = std::string("/r/\xc3");
  EXPECT_EQ(write_reply(Reply{Reply::Conflicts{{c}}}), fallback);
  // Cleared so that the second failure can come from original alone.
  c.copy.reset();
  c.original = std::string("/r/\x80");
  EXPECT_EQ(write_reply(Reply{Reply::Conflicts{{c}}}), fallback);
}

// ---- the daemon's status ----------------------------------------------------------

TEST(LocalStatus, ReplyLineAndStatusFileHoldTheSameMembers) {
  const DaemonStatus status = sample_status();
  // Written once and used for both forms: the reply is the tag followed by these members, the file
  // is the same object without the tag. A new member of DaemonStatus has to be added here in the
  // place where it is written.
  const std::string members =
      R"("pid":4242,"state":"synced","detail":"all well","last_sync":100,"last_synced":90,)"
      R"("head":7,"syncs":2,"watched":1,"unwatched":0,"watch_limit_reached":true,)"
      R"("feed_down":"the feed is down","skips":["a: too long","b: a socket"],)"
      R"("waiting":{"until":120,"why":"for the files to be quiet"},)"
      R"("not_applied":[{"path":"x/y","text":"the disk refused it","since":80}],)"
      R"("not_applied_count":3,"paused_since":-5,"syncing":true,"progress":)" +
      std::string(kSampleProgress) +
      R"(,"recent":[{"time":99,"direction":"down","change":"moved","path":"a","to":"b"},)"
      R"({"time":98,"direction":"up","change":"conflict","path":"c","to":null}],)"
      R"("root":"/Users/a/Sync","root_id":"0123456789abcdef0123456789abcdef",)"
      R"("server":"https://s.example","version":"1.2.3","update":)" +
      json::to_compact(*status.update).value();
  const std::string line = write_reply(Reply{status});
  EXPECT_EQ(line, "{\"reply\":\"status\"," + members + "}\n");

  auto file = status_file_text(status);
  ASSERT_TRUE(file.ok());
  // Matching at position 0 checks the start of the file: two-space indentation, pid first and no
  // tag.
  EXPECT_EQ(file->rfind("{\n  \"pid\": 4242,\n  \"state\": \"synced\",\n", 0), 0u) << *file;
  // The file ends with the brace; unlike a reply line it has no newline after it.
  EXPECT_EQ(file->back(), '}');
  EXPECT_NE(file->find("\n  \"progress\": {\n    \"started\": -1,\n"), std::string::npos);
  EXPECT_NE(file->find("\n  \"not_applied\": [\n    {\n      \"path\": \"x/y\",\n"),
            std::string::npos);
  // Removing the layout has to leave the compact text, so the pretty form differs in white space
  // alone.
  EXPECT_EQ(squeeze(*file), "{" + members + "}");

  auto from_file = read_status_file(*file);
  ASSERT_TRUE(from_file.ok()) << from_file.error().to_string();
  // Both forms are read back in full and compared with the same status, so neither may lose a
  // member the other keeps.
  EXPECT_EQ(*from_file, status);
  auto from_line = read_reply(line);
  ASSERT_TRUE(from_line.ok()) << from_line.error().to_string();
  EXPECT_EQ(std::get<DaemonStatus>(from_line->value), status);
}

TEST(LocalStatus, AbsentValuesAreWrittenAsNullInPlace) {
  DaemonStatus s;
  s.pid = 9;
  // Unset values are written as null and empty lists as [], so the members and their order stay
  // the same whatever the daemon knows. For a reader, most of these could be absent.
  const std::string want =
      R"({"pid":9,"state":"","detail":null,"last_sync":0,"last_synced":0,"head":0,"syncs":0,)"
      R"("watched":0,"unwatched":0,"watch_limit_reached":false,"feed_down":null,"skips":[],)"
      R"("waiting":null,"not_applied":[],"not_applied_count":0,"paused_since":null,)"
      R"("syncing":false,"progress":null,"recent":[],"root":"","root_id":"","server":"",)"
      R"("version":"","update":null})";
  auto file = status_file_text(s);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(squeeze(*file), want);
  // An empty list stays on one line even in the pretty form.
  EXPECT_NE(file->find("\n  \"skips\": [],\n"), std::string::npos);

  // The members missing from this text take their defaults. Those that are present equal the
  // defaults too, apart from pid, so setting pid to 1 below is enough for the comparison.
  auto back = read_status_file(kRequiredOnly);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  DaemonStatus defaults;
  defaults.pid = 1;
  EXPECT_EQ(*back, defaults);
}

TEST(LocalStatus, ReadingRefusals) {
  const std::string base = kRequiredOnly;
  // Takes off the closing brace and adds the extra text as further members, so a key that the base
  // already has becomes a duplicate, as the row with "pid":2 shows.
  auto with = [&](const std::string& extra) {
    return base.substr(0, base.size() - 1) + "," + extra + "}";
  };
  struct Case {
    std::string text;
    std::string error;  // empty: read
  };
  // Null is accepted for detail, progress, waiting and the other optional values, but refused for
  // lists, booleans and the root. A wrong value is reported where it stands, before missing
  // members are looked for: {"pid":-1} names the value. The row with last_sync -5 cuts out the 14
  // characters of the original member first, which would otherwise make it a duplicate. The empty
  // array is measured against the 24 members of DaemonStatus.
  const std::vector<Case> cases = {
      {"{}", "missing field `pid`"},
      {R"({"pid":1,"state":"","last_sync":0,"last_synced":0,"head":0,"syncs":0,)"
       R"("watched":0,"unwatched":0,"watch_limit_reached":false})",
       "missing field `skips`"},
      {R"({"state":"","last_sync":0,"last_synced":0,"head":0,"syncs":0,)"
       R"("watched":0,"unwatched":0,"watch_limit_reached":false})",
       "missing field `pid`"},
      {with(R"("recent":null)"), "invalid type: null, expected a sequence"},
      {with(R"("not_applied":null)"), "invalid type: null, expected a sequence"},
      {with(R"("syncing":null)"), "invalid type: null, expected a boolean"},
      {with(R"("root":null)"), "invalid type: null, expected path string"},
      {with(R"("root":5)"), "invalid type: integer `5`, expected path string"},
      {with(R"("progress":null,"detail":null,"update":null,"waiting":null)"), ""},
      {with(R"("paused_since":null,"feed_down":null)"), ""},
      {with(R"("pid":2)"), "duplicate field `pid`"},
      {with(R"("unknown":{"a":[1,{"b":null}]})"), ""},
      {R"({"pid":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"pid":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"pid":1,"watched":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"pid":1,"watched":"x"})", "invalid type: string \"x\", expected usize"},
      {with(R"("last_sync":-5)").replace(base.find("\"last_sync\":0,"), 14, ""), ""},
      {with(R"("waiting":{"until":1})"), "missing field `why`"},
      {with(R"("not_applied":[{"path":"p","text":"t"}])"), "missing field `since`"},
      {with(R"("recent":[{"time":1,"direction":"Up","change":"added","path":"p"}])"),
       "unknown variant `Up`, expected `up` or `down`"},
      {with(R"("recent":[{"time":1,"direction":"sideways","change":"added","path":"p"}])"),
       "unknown variant `sideways`, expected `up` or `down`"},
      {with(R"("recent":[{"time":1,"direction":"up","change":"renamed","path":"p"}])"),
       "unknown variant `renamed`, expected one of `added`, `changed`, `metadata`, `moved`, "
       "`removed`, `conflict`"},
      {with(R"("recent":[{"time":-1,"direction":{"up":null},"change":"added","path":"p","q":1}])"),
       ""},
      {"[]", "invalid length 0, expected struct DaemonStatus with 24 elements"},
  };
  for (const auto& c : cases) {
    auto got = read_status_file(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << c.text << ": " << got.error().to_string();
    } else {
      EXPECT_EQ(message_of(got), c.error) << c.text;
    }
  }
  // Looks at the full message once, with its position: column 2 is the closing brace, where it is
  // known that pid did not come.
  auto empty = read_status_file("{}");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "missing field `pid` at line 1 column 2");
}

TEST(LocalStatus, ActivityWithoutToAndNegativeTimes) {
  // sizeof counts the terminating zero, so the length is sizeof - 1 and sizeof - 2 is the index of
  // the closing brace. The new members go in just before it.
  auto s = read_status_file(std::string(kRequiredOnly).insert(
      sizeof(kRequiredOnly) - 2,
      R"(,"recent":[{"time":-7,"direction":"down","change":"removed","path":"p"}],)"
      R"("waiting":{"until":-3,"why":"any text"})"));
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  ASSERT_EQ(s->recent.size(), 1u);
  // The parentheses keep the commas in the braces from being taken as separate arguments of the
  // macro. The empty braces stand for an unset destination.
  EXPECT_EQ(s->recent[0], (Activity{-7, Direction::Down, ActivityChange::Removed, "p", {}}));
  EXPECT_EQ(s->waiting, (Waiting{-3, "any text"}));
}

// ---- progress -------------------------------------------------------------------

// A status file holding `progress` as given.
std::string status_with_progress(const std::string& progress) {
  // The base has no progress member, so adding one makes no duplicate; the text given need not be
  // valid JSON.
  std::string s = kRequiredOnly;
  return s.substr(0, s.size() - 1) + ",\"progress\":" + progress + "}";
}

// The same as a status reply line.
std::string reply_with_progress(const std::string& progress) {
  // substr(1) drops the opening brace of the status, because the one before the tag takes its
  // place.
  return "{\"reply\":\"status\"," + status_with_progress(progress).substr(1);
}

// Gives the sample with one value exchanged. The value is put in as raw text and may bring more
// members with it: round with 2,"round":3 gives the duplicate that a row below expects.
std::string progress_with(const std::string& key, const std::string& value) {
  std::string p = kSampleProgress;
  const auto at = p.find("\"" + key + "\":");
  // An unknown key leaves the sample unchanged, so a misspelled key shows as a row that reads when
  // it should not.
  if (at == std::string::npos) return p;
  // Skips the key, its two quotes and the colon. For done, the 4 letters and 3 signs lead to the
  // 8.
  const auto from = at + key.size() + 3;
  auto end = p.find_first_of(",}", from);
  // A text value may hold commas or braces, so its end is the first quote directly followed by a
  // comma. The escaped quotes in reading are not followed by one. This needs another member after
  // the text, as both texts in the sample have.
  if (p[from] == '"') end = p.find("\",", from) + 1;
  return p.substr(0, from) + value + p.substr(end);
}

// Marks the value with @, a character the sample does not hold, and then cuts out the member
// together with one comma.
std::string progress_without(const std::string& key) {
  std::string p = progress_with(key, "@");
  const auto at = p.find("\"" + key + "\":@");
  // The first member has no comma before it, so the one after it goes: 5 more characters than the
  // key, for two quotes, colon, @ and comma. Elsewhere the comma in front goes, which also works
  // for the last member, moved.
  const bool first = p[at - 1] == '{';
  return first ? p.substr(0, at) + p.substr(at + key.size() + 5)
               : p.substr(0, at - 1) + p.substr(at + key.size() + 4);
}

TEST(LocalProgress, Forms) {
  Progress idle = sample_progress();
  // With no file being read, reading is written as null and reading_size as 0, both in their usual
  // places, as the checks below expect.
  idle.reading.reset();
  idle.reading_size = 0;
  DaemonStatus s;
  s.progress = idle;
  auto compact = json::to_compact(idle);
  ASSERT_TRUE(compact.ok());
  EXPECT_NE(compact->find(R"("bytes_read":6,"reading":null,"reading_size":0,"done":8)"),
            std::string::npos);
  auto pretty = json::to_pretty(idle);
  ASSERT_TRUE(pretty.ok());
  EXPECT_EQ(squeeze(*pretty), *compact);
  EXPECT_NE(pretty->find("\n  \"reading\": null,\n  \"reading_size\": 0,\n"), std::string::npos);
  auto back = json::read<Progress>(*pretty);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, idle);
  // Ties the text constant to the struct: the rows made by editing it rest on its being what the
  // writer gives.
  EXPECT_EQ(json::to_compact(sample_progress()).value(), kSampleProgress);
}

TEST(LocalProgress, Reading) {
  struct Case {
    std::string progress;
    std::string error;  // empty: read
    // Defaults to the phase of the sample, so that rows which leave the phase alone need not name
    // it.
    Phase phase = Phase::Scanning;
  };
  // In a status file the phase may be a name or a one-key map, and a name the reader does not know
  // becomes Other. A position is refused here: 3 gives "expected value", though it reads inside a
  // reply. Of the members, reading and reading_size may be absent; started and moved are shown to
  // be required.
  const std::vector<Case> cases = {
      {kSampleProgress, ""},
      {progress_without("reading_size"), ""},
      {progress_without("reading"), ""},
      {progress_with("reading", "null"), ""},
      {progress_without("moved"), "missing field `moved`"},
      {progress_without("started"), "missing field `started`"},
      {progress_with("phase", "\"paused\""), "", Phase::Other},
      {progress_with("phase", "\"resting\""), "", Phase::Other},
      {progress_with("phase", R"({"journal":null})"), "", Phase::Journal},
      {progress_with("phase", R"({"paused":null})"), "", Phase::Other},
      {progress_with("phase", "3"), "expected value"},
      {progress_with("phase", "null"), "expected value"},
      {progress_with("phase", "{}"), "expected value"},
      {progress_with("phase", R"({"journal":1})"), "invalid type: integer `1`, expected unit"},
      {progress_with("started", "-9"), ""},
      {progress_with("done", "-1"), "invalid value: integer `-1`, expected u64"},
      {progress_with("done", "1.5"), "invalid type: floating point `1.5`, expected u64"},
      {progress_with("round", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {progress_with("round", "2,\"round\":3"), "duplicate field `round`"},
      {progress_with("moved", "14,\"extra\":{\"x\":[null]}"), ""},
  };
  for (const auto& c : cases) {
    auto got = read_status_file(status_with_progress(c.progress));
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.progress << ": " << got.error().to_string();
      // Stops before the optional is dereferenced if the member was dropped.
      ASSERT_TRUE(got->progress.has_value());
      EXPECT_EQ(got->progress->phase, c.phase) << c.progress;
    } else {
      EXPECT_EQ(message_of(got), c.error) << c.progress;
    }
  }
  // Reading without an error is not enough for these two: the absent member must come out as 0
  // here and as unset below.
  auto defaults = read_status_file(status_with_progress(progress_without("reading_size")));
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->progress->reading_size, 0u);
  auto no_file = read_status_file(status_with_progress(progress_without("reading")));
  ASSERT_TRUE(no_file.ok());
  EXPECT_EQ(no_file->progress->reading, std::nullopt);

  // A phase the reader does not know is written back as "other".
  auto other = read_status_file(status_with_progress(progress_with("phase", "\"paused\"")));
  ASSERT_TRUE(other.ok());
  EXPECT_NE(json::to_compact(*other->progress)->find("\"phase\":\"other\""), std::string::npos);
}

// Inside a status reply the members are held, and positions stand for names.
TEST(LocalProgress, PositionsInsideAReply) {
  struct Case {
    std::string phase;
    std::string error;
    // Other is the default because several rows, with an unknown name or a number past the known
    // phases, end there.
    Phase want = Phase::Other;
  };
  // Numbers count the phases from 0, so 3 is Deciding. Unlike the other enumerations, phase takes
  // a number beyond its names, such as 12, as Other. A negative number, an empty map or a boolean
  // is still refused.
  const std::vector<Case> cases = {
      {"3", "", Phase::Deciding},
      {"0", "", Phase::Loading},
      {"8", "", Phase::Other},
      {"12", "", Phase::Other},
      {"\"uploading\"", "", Phase::Uploading},
      {"\"resting\"", "", Phase::Other},
      {R"({"recording":null})", "", Phase::Recording},
      {"-1", "invalid type: integer `-1`, expected variant identifier"},
      {"{}", "invalid value: map, expected map with a single key"},
      {"true", "invalid type: boolean `true`, expected string or map"},
  };
  for (const auto& c : cases) {
    auto got = read_reply(reply_with_progress(progress_with("phase", c.phase)));
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.phase << ": " << got.error().to_string();
      EXPECT_EQ(std::get<DaemonStatus>(got->value).progress->phase, c.want) << c.phase;
    } else {
      EXPECT_EQ(message_of(got), c.error) << c.phase;
    }
  }

  std::string s = kRequiredOnly;
  // Takes both braces off the status and wraps its members with the tag and one activity. The
  // direction and the change are inserted as raw JSON, so they can be numbers.
  auto recent = [&](const std::string& direction, const std::string& change) {
    return "{\"reply\":\"status\"," + s.substr(1, s.size() - 2) +
           ",\"recent\":[{\"time\":1,\"direction\":" + direction + ",\"change\":" + change +
           ",\"path\":\"p\"}]}";
  };
  // Position 1 is Down, the second direction, and 5 is Conflict, the sixth change.
  auto held = read_reply(recent("1", "5"));
  ASSERT_TRUE(held.ok()) << held.error().to_string();
  const auto& a = std::get<DaemonStatus>(held->value).recent.at(0);
  EXPECT_EQ(a.direction, Direction::Down);
  EXPECT_EQ(a.change, ActivityChange::Conflict);
  // The change given is valid, so the error can come from the direction alone; the next check
  // turns that round. A position past the end is refused here, where phase would fall back.
  EXPECT_EQ(message_of(read_reply(recent("2", "0"))),
            "invalid value: integer `2`, expected variant index 0 <= i < 2");
  EXPECT_EQ(message_of(read_reply(recent("0", "6"))),
            "invalid value: integer `6`, expected variant index 0 <= i < 6");
  // Members before the tag read as well.
  auto late_tag = read_reply(s.substr(0, s.size() - 1) + ",\"reply\":\"status\"}");
  ASSERT_TRUE(late_tag.ok()) << late_tag.error().to_string();
  EXPECT_EQ(std::get<DaemonStatus>(late_tag->value).pid, 1u);
}

TEST(LocalEnums, Names) {
  EXPECT_EQ(direction_name(Direction::Up), "up");
  EXPECT_EQ(direction_name(Direction::Down), "down");
  // Listed in the order of the enumerators, because the loop turns each index into an
  // ActivityChange. The same order gives the positions that a reply may use, so a new change put
  // in the middle would shift both.
  const std::vector<std::string> changes = {"added", "changed", "metadata",
                                            "moved", "removed", "conflict"};
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const auto c = static_cast<ActivityChange>(i);
    EXPECT_EQ(change_name(c), changes[i]);
    // Checks that the JSON name and the one from change_name agree, and that reading it gives the
    // same enumerator back.
    EXPECT_EQ(json::to_compact(c).value(), "\"" + changes[i] + "\"");
    EXPECT_EQ(json::read<ActivityChange>("\"" + changes[i] + "\"").value(), c);
  }
  // Read by itself, outside a reply, an enumeration takes the one-key map as well.
  EXPECT_EQ(json::read<Direction>(R"({"down":null})").value(), Direction::Down);
}

}  // namespace
}  // namespace tovik::local
