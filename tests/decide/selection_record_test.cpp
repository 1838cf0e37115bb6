// The selection record stored under "excluded", and its arrays alone.

#include <gtest/gtest.h>

#include "engine/decide/selection.h"
#include "engine/state/state.h"
#include "fs/fsops_testutil.h"
#include "protocol/json/json.h"

namespace tovik::selection {
namespace {

// The ids ascend from kId0 to kId2, so the tests can give them in another order and see that they
// are written back sorted.
constexpr std::string_view kId0 = "00000000000000000000000000000000";
constexpr std::string_view kId1 = "000102030405060708090a0b0c0d0e0f";
constexpr std::string_view kId2 = "ffeeddccbbaa99887766554433221100";

// These three helpers take the result without checking it, so they are for valid input only. Bad
// ids and names are tested through JSON text in Refusals.
ObjectId object(std::string_view hex) { return ObjectId::parse(hex).take(); }
Name name(std::string_view bytes) { return Name::make(std::string(bytes)).take(); }
Path path(std::initializer_list<std::string_view> names) {
  Path p;
  for (std::string_view n : names) p.push_back(name(n));
  return p;
}

// Reads `text` as a T, expecting `want`.
template <class T>
void expect_reads(std::string_view text, const T& want) {
  auto got = json::read<T>(text);
  // ASSERT leaves only this helper, which is enough to protect the dereference below; the calling
  // test goes on with its next check.
  ASSERT_TRUE(got.ok()) << text << ": " << got.error().to_string();
  EXPECT_TRUE(*got == want) << text;
}

// `v` is written as `want`, which reads back to `v` and is written again
// byte for byte.
template <class T>
void expect_written(const T& v, std::string_view want) {
  const std::string text = json::to_compact(v).take();
  EXPECT_EQ(text, want);
  auto back = json::read<T>(text);
  ASSERT_TRUE(back.ok()) << text << ": " << back.error().to_string();
  EXPECT_TRUE(*back == v) << text;
  // Writes the value that was read back, not `v`, so a reader that changed or dropped something
  // would show up here as different text.
  EXPECT_EQ(json::to_compact(*back).take(), text);
}

// A copy with neither a birth time nor a former object, the two optional fields. Tests compare it
// with JSON that leaves them out or gives them as null.
KeptCopy docs_copy() {
  KeptCopy k;
  k.dev = 16777220;
  k.ino = 12345;
  k.path = path({"docs"});
  return k;
}

// A selection that uses every field. The ids go in descending and must come out ascending, while
// copies and unheld entries keep the order given here.
Excluded full() {
  Excluded e;
  e.objects = {object(kId2), object(kId1)};
  // The two copies differ only in the optional fields, so the record shows them both present and
  // absent.
  KeptCopy born = docs_copy();
  born.btime = Timestamp{1700000000, 5};
  born.was = object(kId2);
  e.copies = {born, docs_copy()};
  // The quotes in the reason need escaping in JSON. One link has the root as parent and the other
  // an object, and both values of the last flag occur.
  e.unheld = {Unheld{object(kId1), Link(kRootId, name("a")), "read-only \"twin\"", true},
              Unheld{object(kId2), Link(object(kId1), name("b")), "", false}};
  return e;
}

// The expected arrays are kept apart, so the same text can be checked inside the whole record and
// on its own.
constexpr std::string_view kFullObjects =
    R"(["000102030405060708090a0b0c0d0e0f","ffeeddccbbaa99887766554433221100"])";
// Names are written in Base64, not as plain text: "docs" from docs_copy() appears here as
// "ZG9jcw==".
constexpr std::string_view kFullCopies =
    R"([{"dev":16777220,"ino":12345,"btime":{"sec":1700000000,"nsec":5},"path":["ZG9jcw=="],)"
    R"("was":"ffeeddccbbaa99887766554433221100"},{"dev":16777220,"ino":12345,"path":["ZG9jcw=="]}])";
constexpr std::string_view kFullUnheld =
    R"([{"object":"000102030405060708090a0b0c0d0e0f","link":{"parent":"00000000000000000000000000000000",)"
    R"("name":"YQ=="},"why":"read-only \"twin\"","twin":true},{"object":"ffeeddccbbaa99887766554433221100",)"
    R"("link":{"parent":"000102030405060708090a0b0c0d0e0f","name":"Yg=="},"why":"","twin":false}])";

TEST(RecordSelection, EmptySelection) {
  // An empty unheld list is not written at all, whereas the other two arrays are present even when
  // empty.
  expect_written(Excluded{}, R"({"objects":[],"copies":[]})");
  EXPECT_EQ(Excluded{}.objects_to_json(), "[]");
  EXPECT_EQ(Excluded{}.copies_to_json(), "[]");
  EXPECT_EQ(Excluded{}.unheld_to_json(), "[]");
  // An empty unheld list is accepted on reading, though it is not written that way.
  expect_reads(R"({"objects":[],"copies":[],"unheld":[]})", Excluded{});
  // The record may also be an array with its fields by position, and the last one, unheld, may be
  // left off.
  expect_reads(R"([[],[]])", Excluded{});
}

TEST(RecordSelection, FullRecordAndItsArrays) {
  const Excluded e = full();
  // The whole record is the three arrays under their keys, in this fixed order.
  expect_written(e, "{\"objects\":" + std::string(kFullObjects) + ",\"copies\":" + std::string(kFullCopies) +
                        ",\"unheld\":" + std::string(kFullUnheld) + "}");
  EXPECT_EQ(e.objects_to_json(), kFullObjects);
  EXPECT_EQ(e.copies_to_json(), kFullCopies);
  EXPECT_EQ(e.unheld_to_json(), kFullUnheld);

  // An empty unheld list is left out of the record but written alone.
  Excluded held_all = e;
  held_all.unheld.clear();
  expect_written(held_all,
                 "{\"objects\":" + std::string(kFullObjects) + ",\"copies\":" + std::string(kFullCopies) + "}");
  EXPECT_EQ(held_all.unheld_to_json(), "[]");

  // A reason that is not UTF-8 is written with U+FFFD.
  Excluded odd;
  // The byte 0xFE cannot occur in UTF-8, so it is replaced when written. The original byte is
  // lost, and reading back gives the replacement.
  odd.unheld = {Unheld{object(kId1), Link(kRootId, name("a")), "r\xfe", false}};
  Excluded stored = odd;
  stored.unheld[0].why = "r\xEF\xBF\xBD";
  // Compares the two as written, since in memory the reasons still differ.
  EXPECT_EQ(odd.to_json(), stored.to_json());
  EXPECT_EQ(odd.unheld_to_json(), stored.unheld_to_json());
}

TEST(RecordSelection, Reading) {
  // Ids out of order and repeated make one set, written back ascending.
  Excluded ids;
  // Three ids are expected from the four in the text: the first and last are the same id, once in
  // upper and once in lower case.
  ids.objects = {object(kId1), object(kId2), object(kId0)};
  expect_reads(R"({"copies":[],"objects":["FFEEDDCCBBAA99887766554433221100","000102030405060708090a0b0c0d0e0f",)"
               R"("00000000000000000000000000000000","ffeeddccbbaa99887766554433221100"]})",
               ids);
  // Written back in lower case and ascending, whatever the order and case of the text that was
  // read.
  EXPECT_EQ(ids.objects_to_json(),
            R"(["00000000000000000000000000000000","000102030405060708090a0b0c0d0e0f","ffeeddccbbaa99887766554433221100"])");

  // For the optional fields null means the same as leaving them out.
  expect_reads(R"({"dev":16777220,"ino":12345,"btime":null,"path":["ZG9jcw=="],"was":null})", docs_copy());
  // Fields may come in any order, and an unknown one is skipped together with its nested value.
  expect_reads(R"({"path":["ZG9jcw=="],"ino":12345,"dev":16777220,"later":[[1]]})", docs_copy());
  // Unset fields are left out on writing, never written as null.
  expect_written(docs_copy(), R"({"dev":16777220,"ino":12345,"path":["ZG9jcw=="]})");

  // An unheld entry is read with the same freedom: its fields and those of its link are out of
  // order, and "extra" is ignored.
  expect_reads(R"({"object":"000102030405060708090a0b0c0d0e0f","why":"w","extra":{"a":[]},"twin":false,)"
               R"("link":{"name":"YQ==","parent":"00000000000000000000000000000000"}})",
               Unheld{object(kId1), Link(kRootId, name("a")), "w", false});
}

TEST(RecordSelection, Refusals) {
  const struct {
    // Leaving "unheld" out is fine, but null is refused for it, unlike the optional fields of a
    // copy. The flag "twin" has to be there too, as no default is assumed.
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
  for (const auto& c : cases) {
    auto got = excluded_from_json(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_TRUE(got.error().message().starts_with(c.message)) << c.text << " gave " << got.error().message();
  }
}

TEST(RecordSelection, Loading) {
  // No stored value is not an error: it loads as the empty selection.
  auto none = load_excluded(std::optional<std::string>());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, Excluded{});

  auto stored = load_excluded(std::optional<std::string>(full().to_json()));
  ASSERT_TRUE(stored.ok()) << stored.error().to_string();
  EXPECT_EQ(*stored, full());

  auto bad = load_excluded(std::optional<std::string>(R"({"copies":[]})"));
  ASSERT_FALSE(bad.ok());
  // The text is 13 bytes long, and the missing field is noticed at its closing brace, hence column
  // 13. The prefix says what was being read.
  EXPECT_EQ(bad.error().to_string(), "read the excluded folders: missing field `objects` at line 1 column 13");

  // A failure of the state itself comes back as it is.
  auto failed = load_excluded(Error::other("disk I/O error"));
  ASSERT_FALSE(failed.ok());
  // The prefix that parse errors get must not be added here.
  EXPECT_EQ(failed.error().to_string(), "disk I/O error");
}

TEST(RecordSelection, ReadAndStoreInTheState) {
  // Declared before the state, so it is destroyed after it and the folder outlives the open
  // database.
  testutil::TempDir tmp;
  auto state = state::State::open(tmp / "state.sqlite");
  ASSERT_TRUE(state.ok()) << state.error().to_string();
  // A newly made state has nothing under the key yet.
  auto none = Excluded::read(*state);
  ASSERT_TRUE(none.ok()) << none.error().to_string();
  EXPECT_EQ(*none, Excluded{});

  // An empty selection is stored as the two empty arrays.
  ASSERT_TRUE(Selection().store(*state).ok());
  // Looks at the raw text under the key, because reading it through Excluded could not tell an
  // empty record from none at all.
  EXPECT_EQ(state->get(kExcludedKey).take(), std::optional<std::string>(R"({"objects":[],"copies":[]})"));

  // Storing again replaces the earlier value. The rules passed along play no part in what is read
  // back.
  ASSERT_TRUE(Selection(full(), rules::Rules()).store(*state).ok());
  auto back = Excluded::read(*state);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, full());

  // Writes under the key directly, since store() would not produce a record without its "copies".
  ASSERT_TRUE(state->set(kExcludedKey, R"({"objects":[]})").ok());
  auto bad = Excluded::read(*state);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "read the excluded folders: missing field `copies` at line 1 column 14");
}

}  // namespace
}  // namespace tovik::selection
