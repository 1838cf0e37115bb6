// Rows of the older state layout (only read) and fingerprints.

#include "record_testutil.h"

namespace tovik::record_test {
namespace {

std::string row_text(std::string_view extra) {
  return "{\"fp\":" + std::string(kFingerprint) + R"(,"racy":false,"content":{"type":"dir"},"scan":)" +
         std::string(kMetadata) + std::string(extra) + "}";
}

Row dir_row() {
  Row r;
  r.fp = fingerprint();
  r.content = Content::dir();
  r.scan = metadata();
  return r;
}

const std::string kLinkA = R"({"parent":"00000000000000000000000000000000","name":"YQ=="})";
const std::string kLinkB = R"({"parent":"000102030405060708090a0b0c0d0e0f","name":"Yg=="})";

std::set<Link> links_ab() { return {Link(kRootId, name("a")), Link(object(kId1), name("b"))}; }

TEST(RecordRows, FingerprintWrittenAndRead) {
  expect_written(fingerprint(), kFingerprint);
  Fingerprint born = fingerprint();
  born.btime = Timestamp{-5, 7};
  expect_written(born,
                 R"({"dev":16777220,"ino":77,"size":5,"mtime":{"sec":1700000000,"nsec":0},)"
                 R"("ctime":{"sec":1700000000,"nsec":0},"btime":{"sec":-5,"nsec":7}})");

  const std::string times = R"("mtime":{"sec":1700000000,"nsec":0},"ctime":{"sec":1700000000,"nsec":0})";
  expect_reads(R"({"btime":null,"size":5,"ino":77,"dev":16777220,)" + times + R"(,"x":[{}]})", fingerprint());
  expect_reads(R"([16777220,77,5,{"sec":1700000000,"nsec":0},[1700000000,0]])", fingerprint());
  expect_reads(R"([16777220,77,5,{"sec":1700000000,"nsec":0},[1700000000,0],null])", fingerprint());

  expect_refused<Fingerprint>(R"({"dev":16777220,"ino":77,"size":-1,)" + times + "}",
                              "invalid value: integer `-1`, expected u64");
  expect_refused<Fingerprint>(R"({"dev":16777220,"ino":77,"size":1.5,)" + times + "}",
                              "invalid type: floating point `1.5`, expected u64");
  expect_refused<Fingerprint>(R"({"dev":16777220,"ino":77,"size":"5",)" + times + "}",
                              "invalid type: string \"5\", expected u64");
  expect_refused<Fingerprint>(R"({"dev":1,"size":5})", "missing field `ino`");
  expect_refused<Fingerprint>(R"([16777220,77,5,{"sec":1700000000,"nsec":0}])",
                              "invalid length 4, expected struct Fingerprint with 6 elements");
}

TEST(RecordRows, RowDefaultsAndHeldLinks) {
  expect_reads(row_text(""), dir_row());
  expect_reads(row_text(R"(,"applied":null,"synced":null,"held":null)"), dir_row());
  // Only the four required elements in the sequence form.
  expect_reads("[" + std::string(kFingerprint) + R"(,false,{"type":"dir"},)" + std::string(kMetadata) + "]",
               dir_row());

  Row empty_held = dir_row();
  empty_held.held.emplace();
  expect_reads(row_text(R"(,"held":[])"), empty_held);

  Row held = dir_row();
  held.held = links_ab();
  expect_reads(row_text(",\"held\":[" + kLinkA + "," + kLinkB + "]"), held);
  expect_reads(row_text(",\"held\":[" + kLinkB + "," + kLinkA + "," + kLinkB + "]"), held);
}

TEST(RecordRows, RowWithEveryPart) {
  const Hash manifest = Hash::of(std::string_view("contents"));
  const std::string body = R"({"content":{"type":"file","manifest":")" + manifest.to_string() +
                           R"(","size":5},"metadata":)" + std::string(kMetadata) + "}";
  const std::string text =
      R"({"incomplete":true,"fp":)" + std::string(kFingerprint) +
      R"(,"racy":true,"content":{"type":"symlink","target":"eA=="},"scan":)" + std::string(kMetadata) +
      R"(,"applied":{"mode":384,"mtime":{"sec":3,"nsec":4}},"synced":{"body":)" + body + ",\"links\":[" +
      kLinkB + "," + kLinkA + "],\"applied\":" + std::string(kMetadata) +
      R"(,"commit":"FFEEDDCCBBAA99887766554433221100","unapplied":true,"folder_time":{"sec":9,"nsec":1}},"held":[)" +
      kLinkA + "]}";
  Row want;
  want.fp = fingerprint();
  want.racy = true;
  want.content = Content::symlink("x");
  want.scan = metadata();
  want.applied.emplace();
  want.applied->mode = 0600;
  want.applied->mtime = Timestamp{3, 4};
  want.synced.emplace();
  want.synced->body = RevisionBody{Content::file(5, manifest), metadata()};
  want.synced->links = links_ab();
  want.synced->applied = metadata();
  want.synced->commit = OpId::parse(kId2).take();
  want.synced->unapplied = true;
  want.synced->folder_time = Timestamp{9, 1};
  want.incomplete = true;
  want.held = std::set<Link>{Link(kRootId, name("a"))};
  expect_reads(text, want);
}

TEST(RecordRows, SyncedDefaults) {
  const std::string body = R"({"content":{"type":"dir"},"metadata":)" + std::string(kMetadata) + "}";
  Synced want;
  want.body = RevisionBody{Content::dir(), metadata()};
  want.applied = metadata();
  expect_reads("{\"body\":" + body + ",\"links\":[],\"applied\":" + std::string(kMetadata) + "}", want);
  expect_reads("[" + body + ",[]," + std::string(kMetadata) + "]", want);
  expect_reads("{\"body\":" + body + ",\"links\":[],\"applied\":" + std::string(kMetadata) +
                   R"(,"commit":null,"folder_time":null})",
               want);
  expect_refused<Synced>("[" + body + ",[]]", "invalid length 2, expected struct Synced with 6 elements");
  expect_refused<Synced>("{\"body\":" + body + ",\"links\":null,\"applied\":" + std::string(kMetadata) + "}",
                         "invalid type: null, expected a sequence");
  expect_refused<Synced>("{\"body\":" + body + ",\"applied\":" + std::string(kMetadata) + "}",
                         "missing field `links`");
  expect_refused<Synced>("{\"body\":" + body + ",\"links\":[],\"applied\":" + std::string(kMetadata) +
                             R"(,"unapplied":null})",
                         "invalid type: null, expected a boolean");
  expect_refused<Synced>("{\"body\":" + body + ",\"links\":[],\"applied\":" + std::string(kMetadata) +
                             R"(,"commit":"0001"})",
                         "Invalid string length");
}

TEST(RecordRows, RowRefusals) {
  const std::string fp = "\"fp\":" + std::string(kFingerprint);
  const std::string scan = "\"scan\":" + std::string(kMetadata);
  const struct {
    std::string text;
    std::string_view message;
  } cases[] = {
      {"{" + fp + R"(,"racy":false,"content":{"type":"dir"}})", "missing field `scan`"},
      {R"({"racy":false,"content":{"type":"dir"}})", "missing field `fp`"},
      {row_text(R"(,"incomplete":null)"), "invalid type: null, expected a boolean"},
      {"{" + fp + R"(,"racy":null,"content":{"type":"dir"},)" + scan + "}", "invalid type: null, expected a boolean"},
      {row_text(R"(,"held":{})"), "invalid type: map, expected a sequence"},
      {row_text(R"(,"held":[{"parent":"00000000000000000000000000000000","name":"YS9i"}])"),
       "name contains `/` or NUL"},
      {"{" + fp + R"(,"racy":false,"content":{"type":"fifo"},)" + scan + "}",
       "unknown variant `fifo`, expected one of `dir`, `symlink`, `file`"},
      {row_text(R"(,"racy":true)"), "duplicate field `racy`"},
      {row_text("") + ",", "trailing characters"},
      {"[" + std::string(kFingerprint) + R"(,false,{"type":"dir"}])", "invalid length 3, expected struct Row with 8 elements"},
  };
  for (const auto& c : cases) expect_refused<Row>(c.text, c.message);
}

}  // namespace
}  // namespace tovik::record_test
