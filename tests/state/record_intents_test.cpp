// The intents of the applier and of identification, and their keys.

#include "record_testutil.h"

namespace tovik::record_test {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

TEST(RecordIntents, Stage) {
  StageIntent s{".tovik-stage-1f", path({"a"}), std::nullopt};
  expect_written(s, R"({"stage":".tovik-stage-1f","origin":["YQ=="],"dest":null})");
  EXPECT_EQ(record::stage_key(s), "stage/.tovik-stage-1f");
  expect_reads(R"({"origin":["YQ=="],"stage":".tovik-stage-1f"})", s);
  expect_reads(R"([".tovik-stage-1f",["YQ=="]])", s);

  s.dest = path({"docs", "a"});
  expect_written(s, R"({"stage":".tovik-stage-1f","origin":["YQ=="],"dest":["ZG9jcw==","YQ=="]})");
  StageIntent root_dest{".tovik-stage-2", path({"a"}), Path{}};
  expect_written(root_dest, R"({"stage":".tovik-stage-2","origin":["YQ=="],"dest":[]})");

  expect_refused<StageIntent>(R"({"stage":".s","origin":["YS9i"]})", "name contains `/` or NUL");
  expect_refused<StageIntent>(R"({"stage":".s","origin":["YQ=="],"dest":["YQ==","Lg=="]})",
                              "`.` and `..` are not entry names");
  expect_refused<StageIntent>(R"({"stage":".s","origin":["YWI"]})", "Invalid");
  expect_refused<StageIntent>(R"({"stage":".s"})", "missing field `origin`");
  expect_refused<StageIntent>(R"([".s"])", "invalid length 1, expected struct StageIntent with 3 elements");
}

TEST(RecordIntents, StageNameThatIsNotUtf8) {
  // Each bad part becomes one U+FFFD, in the record and in its key alike; the
  // record then reads back and is written again unchanged.
  const struct {
    std::string_view stage;
    std::string written;
  } cases[] = {
      {".tovik-stage-\xff", ".tovik-stage-" + std::string(kReplacement)},
      {"a\xe2\x82z", "a" + std::string(kReplacement) + "z"},
      {"\xed\xa0\x80", std::string(kReplacement) + std::string(kReplacement) + std::string(kReplacement)},
      {"\xf0\x9f\x98", std::string(kReplacement)},
      {"ok \xc3\xa9", "ok \xc3\xa9"},
  };
  for (const auto& c : cases) {
    const StageIntent s{std::string(c.stage), path({"a"}), std::nullopt};
    const std::string text = record::to_json(s);
    EXPECT_EQ(text, R"({"stage":")" + c.written + R"(","origin":["YQ=="],"dest":null})");
    EXPECT_EQ(record::stage_key(s), "stage/" + c.written);
    const StageIntent back{c.written, path({"a"}), std::nullopt};
    expect_written(back, text);
    EXPECT_EQ(record::stage_key(back), record::stage_key(s));
  }
}

TEST(RecordIntents, Mode) {
  const ModeIntent m{{"a/b", "docs", ""}, 16777220, 42, 0755};
  expect_written(m, R"({"path":["YS9i","ZG9jcw==",""],"dev":16777220,"ino":42,"mode":493})");
  expect_written(ModeIntent{{}, 1, 2, 0}, R"({"path":[],"dev":1,"ino":2,"mode":0})");
  expect_reads(R"([["YS9i","ZG9jcw==",""],16777220,42,493])", m);
  EXPECT_EQ(record::mode_temp_key(m), "mode/temp-16777220-42");
  EXPECT_EQ(record::mode_key(object(kId1)), "mode/000102030405060708090a0b0c0d0e0f");

  expect_refused<ModeIntent>(R"({"path":[],"dev":1,"ino":2,"mode":4294967296})",
                             "invalid value: integer `4294967296`, expected u32");
  expect_refused<ModeIntent>(R"({"path":[],"dev":1,"ino":2})", "missing field `mode`");
  expect_refused<ModeIntent>(R"({"path":["YWI"],"dev":1,"ino":2,"mode":1})", "Invalid");
  expect_refused<ModeIntent>(R"([[],1,2])", "invalid length 3, expected struct ModeIntent with 4 elements");
}

TEST(RecordIntents, Relink) {
  RelinkIntent r{path({"a"}), {}, 9, fingerprint(), std::nullopt};
  const std::string plain =
      R"({"first":["YQ=="],"others":[],"new_ino":9,"old":)" + std::string(kFingerprint) + R"(,"old_manifest":null})";
  expect_written(r, plain);
  expect_reads(R"({"first":["YQ=="],"others":[],"new_ino":9,"old":)" + std::string(kFingerprint) + "}", r);
  expect_reads(R"([["YQ=="],[],9,)" + std::string(kFingerprint) + "]", r);

  r.others = {path({"b"}), path({"docs", "a"})};
  r.old_manifest = Hash::of(std::string_view("m"));
  expect_written(r, R"({"first":["YQ=="],"others":[["Yg=="],["ZG9jcw==","YQ=="]],"new_ino":9,"old":)" +
                        std::string(kFingerprint) + R"(,"old_manifest":")" + r.old_manifest->to_string() + "\"}");
  EXPECT_EQ(record::relink_key(object(kId1)), "relink/000102030405060708090a0b0c0d0e0f");

  expect_refused<RelinkIntent>(R"({"first":["YQ=="],"new_ino":9,"old":)" + std::string(kFingerprint) + "}",
                               "missing field `others`");
  expect_refused<RelinkIntent>(R"({"first":["YQ=="],"others":[["YS9i"]],"new_ino":9,"old":)" +
                                   std::string(kFingerprint) + "}",
                               "name contains `/` or NUL");
  expect_refused<RelinkIntent>(R"([["YQ=="],[],9])", "invalid length 3, expected struct RelinkIntent with 5 elements");
}

TEST(RecordIntents, NoteAndItsKey) {
  const NoteIntent n{object(kId1), "hello"};
  expect_written(n, R"({"object":"000102030405060708090a0b0c0d0e0f","text":"hello"})");
  // BLAKE3("hello") begins ea8f163db3868292.
  EXPECT_EQ(record::note_key(n), "note/000102030405060708090a0b0c0d0e0f/ea8f163db3868292");
  EXPECT_EQ(record::note_key(NoteIntent{object(kId1), "hello"}), record::note_key(n));
  EXPECT_NE(record::note_key(NoteIntent{object(kId1), "hello!"}), record::note_key(n));
  EXPECT_NE(record::note_key(NoteIntent{object(kId2), "hello"}), record::note_key(n));

  expect_written(NoteIntent{object(kId2), "line\n\"q\" caf\xc3\xa9"},
                 R"({"object":"ffeeddccbbaa99887766554433221100","text":"line\n\"q\" café"})");
  // A text that is not UTF-8 is stored with U+FFFD, and keyed as stored.
  const NoteIntent bad{object(kId1), "x\xff"};
  const NoteIntent stored{object(kId1), "x" + std::string(kReplacement)};
  EXPECT_EQ(record::to_json(bad), record::to_json(stored));
  EXPECT_EQ(record::note_key(bad), record::note_key(stored));
  expect_reads(record::to_json(bad), stored);

  expect_refused<NoteIntent>(R"({"object":"000102030405060708090a0b0c0d0e0f"})", "missing field `text`");
  expect_refused<NoteIntent>(R"(["000102030405060708090a0b0c0d0e0f"])",
                             "invalid length 1, expected struct NoteIntent with 2 elements");
}

TEST(RecordIntents, Copy) {
  const std::string conflict =
      R"("conflict_of":{"object":"ffeeddccbbaa99887766554433221100","competing_revision":"000102030405060708090a0b0c0d0e0f"})";
  CopyIntent c;
  c.copy = object(kId1);
  c.dev = 16777220;
  c.ino = 12;
  c.conflict_of = ConflictOf{object(kId2), RevisionId::parse(kId1).take()};
  const std::string plain = R"({"copy":"000102030405060708090a0b0c0d0e0f","dev":16777220,"ino":12,)" + conflict + "}";
  expect_written(c, plain);
  EXPECT_EQ(record::copy_key(c), "copy/000102030405060708090a0b0c0d0e0f");
  expect_reads(R"({"copy":"000102030405060708090a0b0c0d0e0f","dev":16777220,"ino":12,"is":null,"moves":[],)" +
                   conflict + "}",
               c);
  expect_reads(R"(["000102030405060708090a0b0c0d0e0f",16777220,12,null,{"object":"ffeeddccbbaa99887766554433221100","competing_revision":"000102030405060708090a0b0c0d0e0f"}])",
               c);

  c.is = CopyIs{ObjectKind::Dir, std::nullopt};
  expect_written(c, R"({"copy":"000102030405060708090a0b0c0d0e0f","dev":16777220,"ino":12,"is":["dir",null],)" +
                        conflict + "}");
  c.is = CopyIs{ObjectKind::File, Timestamp{5, 6}};
  c.moves = {CopyMove{path({"a"}), path({"docs", "b"})}, CopyMove{path({"docs", "b"}), Path{}}};
  expect_written(c, R"({"copy":"000102030405060708090a0b0c0d0e0f","dev":16777220,"ino":12,)"
                    R"("is":["file",{"sec":5,"nsec":6}],)" +
                        conflict + R"(,"moves":[[["YQ=="],["ZG9jcw==","Yg=="]],[["ZG9jcw==","Yg=="],[]]]})");
  CopyIntent symlink = c;
  symlink.is = CopyIs{ObjectKind::Symlink, std::nullopt};
  symlink.moves.clear();
  expect_reads(R"({"copy":"000102030405060708090a0b0c0d0e0f","dev":16777220,"ino":12,"is":[{"symlink":null},null],)" +
                   conflict + "}",
               symlink);

  const std::string head = R"({"copy":"000102030405060708090a0b0c0d0e0f","dev":1,"ino":2,)" + conflict;
  const struct {
    std::string text;
    std::string_view message;
  } refused[] = {
      {head + R"(,"is":["file"]})", "invalid length 1, expected a tuple of size 2"},
      {head + R"(,"is":[]})", "invalid length 0, expected a tuple of size 2"},
      {head + R"(,"is":["fifo",null]})", "unknown variant `fifo`, expected one of `file`, `dir`, `symlink`"},
      {head + R"(,"is":["file",null,null]})", "trailing characters"},
      {head + R"(,"is":"file"})", "invalid type: string \"file\", expected a sequence"},
      {head + R"(,"moves":null})", "invalid type: null, expected a sequence"},
      {head + R"(,"moves":[[["YQ=="]]]})", "invalid length 1, expected a tuple of size 2"},
      {head + R"(,"moves":[[["YQ=="],["YS9i"]]]})", "name contains `/` or NUL"},
      {R"({"copy":"000102030405060708090a0b0c0d0e0f","dev":1,"ino":2})", "missing field `conflict_of`"},
      {R"(["000102030405060708090a0b0c0d0e0f",1,2,null])", "invalid length 4, expected struct CopyIntent with 6 elements"},
  };
  for (const auto& r : refused) expect_refused<CopyIntent>(r.text, r.message);
}

TEST(RecordIntents, Arriving) {
  const std::string body = R"({"content":{"type":"dir"},"metadata":)" + std::string(kMetadata) + "}";
  const std::string link_a = R"({"parent":"00000000000000000000000000000000","name":"YQ=="})";
  const std::string link_b = R"({"parent":"000102030405060708090a0b0c0d0e0f","name":"Yg=="})";
  Arriving a;
  a.object = object(kId2);
  a.body = RevisionBody{Content::dir(), metadata()};
  a.links = {Link(kRootId, name("a"))};
  const std::string head = R"({"object":"ffeeddccbbaa99887766554433221100","body":)" + body;
  expect_written(a, head + ",\"links\":[" + link_a + R"(],"names":[],"folder_touched":false,"made":false})");
  EXPECT_EQ(record::arriving_key(a), "arriving/ffeeddccbbaa99887766554433221100");
  expect_reads(head + ",\"links\":[" + link_a + "]}", a);
  expect_reads(head + ",\"links\":[" + link_a + "," + link_a + R"(],"policy":null})", a);
  expect_reads(R"(["ffeeddccbbaa99887766554433221100",)" + body + ",[" + link_a + "]]", a);

  a.links.insert(Link(object(kId1), name("b")));
  a.names = {Link(object(kId1), name("b"))};
  a.folder_touched = true;
  a.made = true;
  a.policy = ApplyPolicy::exact();
  a.policy->xattr_deny.clear();
  expect_written(a, head + ",\"links\":[" + link_a + "," + link_b + "],\"names\":[" + link_b +
                        R"(],"folder_touched":true,"policy":{"owners":"by_number","mode":true,"setid":true,)"
                        R"("capabilities":true,"xattr_allow":[""],"xattr_deny":[]},"made":true})");
  Arriving odd = a;
  odd.policy->xattr_allow = {"user.\xff"};
  Arriving stored = a;
  stored.policy->xattr_allow = {"user." + std::string(kReplacement)};
  EXPECT_EQ(record::to_json(odd), record::to_json(stored));

  // Links listed out of order and twice read as the same set.
  expect_reads(head + ",\"links\":[" + link_b + "," + link_a + "," + link_b + "],\"names\":[" + link_b +
                   R"(],"made":true,"folder_touched":true,"policy":{"owners":"by_number","setid":true,)"
                   R"("capabilities":true,"xattr_deny":[]}})",
               a);

  expect_refused<Arriving>(head + "}", "missing field `links`");
  expect_refused<Arriving>(head + R"(,"links":[],"names":null})", "invalid type: null, expected a sequence");
  expect_refused<Arriving>(head + R"(,"links":[],"folder_touched":null})", "invalid type: null, expected a boolean");
  expect_refused<Arriving>(head + R"(,"links":[],"made":null})", "invalid type: null, expected a boolean");
  expect_refused<Arriving>(head + R"(,"links":[],"policy":{"owners":"all"}})",
                           "unknown variant `all`, expected one of `none`, `by_name`, `by_number`");
  expect_refused<Arriving>(R"(["ffeeddccbbaa99887766554433221100",)" + body + "]",
                           "invalid length 2, expected struct Arriving with 7 elements");
}

}  // namespace
}  // namespace tovik::record_test
