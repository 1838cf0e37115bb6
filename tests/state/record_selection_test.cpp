// The selection record stored under "excluded", and its arrays alone.

#include "record_testutil.h"

namespace tovik::record_test {
namespace {

KeptCopy docs_copy() {
  KeptCopy k;
  k.dev = 16777220;
  k.ino = 12345;
  k.path = path({"docs"});
  return k;
}

Excluded full() {
  Excluded e;
  e.objects = {object(kId2), object(kId1)};
  KeptCopy born = docs_copy();
  born.btime = Timestamp{1700000000, 5};
  born.was = object(kId2);
  e.copies = {born, docs_copy()};
  e.unheld = {Unheld{object(kId1), Link(kRootId, name("a")), "read-only \"twin\"", true},
              Unheld{object(kId2), Link(object(kId1), name("b")), "", false}};
  return e;
}

constexpr std::string_view kFullObjects =
    R"(["000102030405060708090a0b0c0d0e0f","ffeeddccbbaa99887766554433221100"])";
constexpr std::string_view kFullCopies =
    R"([{"dev":16777220,"ino":12345,"btime":{"sec":1700000000,"nsec":5},"path":["ZG9jcw=="],)"
    R"("was":"ffeeddccbbaa99887766554433221100"},{"dev":16777220,"ino":12345,"path":["ZG9jcw=="]}])";
constexpr std::string_view kFullUnheld =
    R"([{"object":"000102030405060708090a0b0c0d0e0f","link":{"parent":"00000000000000000000000000000000",)"
    R"("name":"YQ=="},"why":"read-only \"twin\"","twin":true},{"object":"ffeeddccbbaa99887766554433221100",)"
    R"("link":{"parent":"000102030405060708090a0b0c0d0e0f","name":"Yg=="},"why":"","twin":false}])";

TEST(RecordSelection, EmptySelection) {
  expect_written(Excluded{}, R"({"objects":[],"copies":[]})");
  EXPECT_EQ(record::objects_json(Excluded{}), "[]");
  EXPECT_EQ(record::copies_json(Excluded{}), "[]");
  EXPECT_EQ(record::unheld_json(Excluded{}), "[]");
  expect_reads(R"({"objects":[],"copies":[],"unheld":[]})", Excluded{});
  expect_reads(R"([[],[]])", Excluded{});
}

TEST(RecordSelection, FullRecordAndItsArrays) {
  const Excluded e = full();
  expect_written(e, "{\"objects\":" + std::string(kFullObjects) + ",\"copies\":" + std::string(kFullCopies) +
                        ",\"unheld\":" + std::string(kFullUnheld) + "}");
  EXPECT_EQ(record::objects_json(e), kFullObjects);
  EXPECT_EQ(record::copies_json(e), kFullCopies);
  EXPECT_EQ(record::unheld_json(e), kFullUnheld);

  // An empty unheld list is left out of the record but written alone.
  Excluded held_all = e;
  held_all.unheld.clear();
  expect_written(held_all,
                 "{\"objects\":" + std::string(kFullObjects) + ",\"copies\":" + std::string(kFullCopies) + "}");
  EXPECT_EQ(record::unheld_json(held_all), "[]");

  // A reason that is not UTF-8 is written with U+FFFD.
  Excluded odd;
  odd.unheld = {Unheld{object(kId1), Link(kRootId, name("a")), "r\xfe", false}};
  Excluded stored = odd;
  stored.unheld[0].why = "r\xEF\xBF\xBD";
  EXPECT_EQ(record::to_json(odd), record::to_json(stored));
  EXPECT_EQ(record::unheld_json(odd), record::unheld_json(stored));
}

TEST(RecordSelection, Reading) {
  // Ids out of order and repeated make one set, written back ascending.
  Excluded ids;
  ids.objects = {object(kId1), object(kId2), object(kId0)};
  expect_reads(R"({"copies":[],"objects":["FFEEDDCCBBAA99887766554433221100","000102030405060708090a0b0c0d0e0f",)"
               R"("00000000000000000000000000000000","ffeeddccbbaa99887766554433221100"]})",
               ids);
  EXPECT_EQ(record::objects_json(ids),
            R"(["00000000000000000000000000000000","000102030405060708090a0b0c0d0e0f","ffeeddccbbaa99887766554433221100"])");

  expect_reads(R"({"dev":16777220,"ino":12345,"btime":null,"path":["ZG9jcw=="],"was":null})", docs_copy());
  expect_reads(R"({"path":["ZG9jcw=="],"ino":12345,"dev":16777220,"later":[[1]]})", docs_copy());
  expect_written(docs_copy(), R"({"dev":16777220,"ino":12345,"path":["ZG9jcw=="]})");

  expect_reads(R"({"object":"000102030405060708090a0b0c0d0e0f","why":"w","extra":{"a":[]},"twin":false,)"
               R"("link":{"name":"YQ==","parent":"00000000000000000000000000000000"}})",
               Unheld{object(kId1), Link(kRootId, name("a")), "w", false});
}

TEST(RecordSelection, Refusals) {
  const struct {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {R"({"copies":[]})", "missing field `objects`"},
      {R"({"objects":[]})", "missing field `copies`"},
      {R"({"objects":[],"copies":[],"unheld":null})", "invalid type: null, expected a sequence"},
      {R"({"objects":null,"copies":[]})", "invalid type: null, expected a sequence"},
      {R"({"objects":["0g000000000000000000000000000000"],"copies":[]})", "Invalid character 'g' at position 1"},
      {R"({"objects":["000"],"copies":[]})", "Odd number of digits"},
      {R"({"objects":[],"copies":[{"dev":1,"ino":2,"path":["YS9i"]}]})", "name contains `/` or NUL"},
      {R"({"objects":[],"copies":[{"dev":1,"ino":2}]})", "missing field `path`"},
      {R"({"objects":[],"copies":[],"unheld":[{"object":"000102030405060708090a0b0c0d0e0f",)"
       R"("link":{"parent":"00000000000000000000000000000000","name":"YQ=="},"why":"w"}]})",
       "missing field `twin`"},
      {R"({"objects":[],"copies":[]} x)", "trailing characters"},
      {R"([[]])", "invalid length 1, expected struct Excluded with 3 elements"},
  };
  for (const auto& c : cases) expect_refused<Excluded>(c.text, c.message);
}

TEST(RecordSelection, Loading) {
  auto none = record::load_excluded(std::optional<std::string>());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, Excluded{});

  auto stored = record::load_excluded(std::optional<std::string>(record::to_json(full())));
  ASSERT_TRUE(stored.ok()) << stored.error().to_string();
  EXPECT_EQ(*stored, full());

  auto bad = record::load_excluded(std::optional<std::string>(R"({"copies":[]})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "read the excluded folders: missing field `objects` at line 1 column 13");

  // A failure of the state itself comes back as it is.
  auto failed = record::load_excluded(Error::other("disk I/O error"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "disk I/O error");
}

}  // namespace
}  // namespace tovik::record_test
