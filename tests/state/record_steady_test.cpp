// The steady record stored under "steady", and its report.

#include "record_testutil.h"

namespace tovik::record_test {
namespace {

// Two different hashes, so a reader or writer that swaps `inputs` and `scan` fails the comparison.
const Hash kInputs = Hash::of(std::string_view("inputs"));
const Hash kScan = Hash::of(std::string_view("scan"));

// Sets just the fields that need a value; `format`, `cursor_op` and the report keep their
// defaults, which quiet_text() spells out as 3, null and an empty report.
Steady quiet() {
  Steady s;
  s.generation = 7;
  s.inputs = kInputs;
  s.cursor = 120;
  s.scan = kScan;
  return s;
}

// The text of quiet(), built by hand so that the writer is not checked against itself. `format`
// goes in unquoted and may be any token, such as `3.0`. `report_extra` lands just before the
// report's closing brace, so it must start with its own comma.
std::string quiet_text(std::string_view format = "3", std::string_view report_extra = "") {
  return R"({"format":)" + std::string(format) + R"(,"generation":7,"inputs":")" + kInputs.to_string() +
         R"(","cursor":120,"cursor_op":null,"scan":")" + kScan.to_string() +
         R"(","report":{"partial":false,"skips":[],"warnings":[],"meta_applied":[],"events":[],"conflicts":0,)"
         R"("excluded_here":[],"not_synced_here":[])" +
         std::string(report_extra) + "}}";
}

// Fills what quiet() leaves at its default. The generation is 2^64 - 1, which a reader going
// through a double or a signed integer would not keep exactly.
Steady busy() {
  Steady s = quiet();
  s.generation = 18446744073709551615u;
  s.cursor_op = OpId::parse(kId1).take();
  s.report.partial = true;
  s.report.skips = {Skip{"a/b", SkipKind::Fifo, std::nullopt}, Skip{"c", SkipKind::ReadOnly, std::string("x")}};
  // This path is five plain characters, a backslash among them, not the byte 0xff; the JSON must
  // therefore double the backslash.
  s.report.warnings = {Skip{"d\\xff", SkipKind::CannotApply, std::string("mode: \"no\"")}};
  s.report.meta_applied = {"a/b: mode"};
  s.report.events = {"moved a to b", "caf\xc3\xa9"};
  s.report.conflicts = 2;
  s.report.excluded_here = {"big"};
  s.report.not_synced_here = {"x", "y"};
  return s;
}

TEST(RecordSteady, WrittenForms) {
  expect_written(quiet(), quiet_text());
  expect_written(busy(),
                 R"({"format":3,"generation":18446744073709551615,"inputs":")" + kInputs.to_string() +
                     R"(","cursor":120,"cursor_op":"000102030405060708090a0b0c0d0e0f","scan":")" + kScan.to_string() +
                     R"(","report":{"partial":true,"skips":[{"path":"a/b","kind":"fifo"},)"
                     R"({"path":"c","kind":"read_only","detail":"x"}],)"
                     R"("warnings":[{"path":"d\\xff","kind":"cannot_apply","detail":"mode: \"no\""}],)"
                     R"("meta_applied":["a/b: mode"],"events":["moved a to b","café"],"conflicts":2,)"
                     R"("excluded_here":["big"],"not_synced_here":["x","y"]}})");
}

TEST(RecordSteady, TextThatIsNotUtf8IsWrittenWithReplacements) {
  Steady s = quiet();
  // 0xff never occurs in UTF-8, 0xc3 is a lead byte with nothing after it, and 0x80 is a
  // continuation byte with no lead. Each one becomes a single U+FFFD, the bytes EF BF BD.
  s.report.events = {"bad \xff"};
  s.report.warnings = {Skip{"a\xc3", SkipKind::ReadError, std::string("\x80x")}};
  const std::string text = record::to_json(s);
  Steady want = quiet();
  want.report.events = {"bad \xEF\xBF\xBD"};
  want.report.warnings = {Skip{"a\xEF\xBF\xBD", SkipKind::ReadError, std::string("\xEF\xBF\xBDx")}};
  EXPECT_EQ(text, record::to_json(want));
  // The replacement loses the original bytes, so the text reads back to the replaced record and
  // not to `s`.
  EXPECT_EQ(record::steady_from_json(text), want);
}

TEST(RecordSteady, LoadsOnlyASoundRecordOfFormat3) {
  // An absent `cursor_op` reads the same as an explicit null.
  const std::string without_op = R"({"format":3,"generation":7,"inputs":")" + kInputs.to_string() +
                                 R"(","cursor":120,"scan":")" + kScan.to_string() +
                                 R"(","report":{"partial":false,"skips":[],"warnings":[],"meta_applied":[],)"
                                 R"("events":[],"conflicts":0,"excluded_here":[],"not_synced_here":[]}})";
  // White space after the record and a field the reader does not know are both accepted, and
  // neither changes the result.
  for (const std::string& text : {quiet_text(), quiet_text() + "\n ", without_op,
                                  quiet_text("3", R"(,"later":{"a":[1,2]})")}) {
    auto s = record::steady_from_json(text);
    ASSERT_TRUE(s.has_value()) << text;
    EXPECT_EQ(*s, quiet());
    EXPECT_EQ(record::load_steady(std::optional<std::string>(text)), quiet());
  }

  std::string no_scan = quiet_text();
  // Cuts `,"scan":` (8 characters) and its value, 64 hex digits in two quotes (66), so what
  // remains is still valid JSON and lacks just that field.
  no_scan.replace(no_scan.find(R"(,"scan":)"), 8 + 66, "");
  std::string no_conflicts = quiet_text();
  no_conflicts.replace(no_conflicts.find(R"("conflicts":0,)"), 14, "");
  std::string bad_kind = record::to_json(busy());
  bad_kind.replace(bad_kind.find(R"("fifo")"), 6, R"("pipe")");
  // Other formats, a format that is not a plain integer, trailing text, missing fields, an unknown
  // kind and broken JSON all give no record.
  for (const std::string& text : {
           quiet_text("2"),
           quiet_text("4"),
           quiet_text("-3"),
           quiet_text("3.0"),
           quiet_text() + "x",
           no_scan,
           no_conflicts,
           bad_kind,
           std::string(),
           std::string("null"),
           std::string("{"),
       }) {
    EXPECT_FALSE(record::steady_from_json(text).has_value()) << text;
    EXPECT_FALSE(record::load_steady(std::optional<std::string>(text)).has_value()) << text;
  }
  // Nothing stored and a failed read of the store end alike, with no record and no error passed
  // on.
  EXPECT_FALSE(record::load_steady(std::optional<std::string>()).has_value());
  EXPECT_FALSE(record::load_steady(Error::other("database is locked")).has_value());
}

TEST(RecordSteady, ReaderTexts) {
  std::string no_scan = quiet_text();
  no_scan.replace(no_scan.find(R"(,"scan":)"), 8 + 66, "");
  expect_refused<Steady>(no_scan, "missing field `scan`");
  std::string bad_kind = record::to_json(busy());
  bad_kind.replace(bad_kind.find(R"("fifo")"), 6, R"("pipe")");
  expect_refused<Steady>(bad_kind, "unknown variant `pipe`, expected one of `fifo`, `socket`, `char_device`, ");
  // 4294967296 is 2^32, one more than a u32 holds.
  expect_refused<Steady>(quiet_text("4294967296"), "invalid value: integer `4294967296`, expected u32");
  // A record of another format still reads; only loading refuses it.
  Steady two = quiet();
  two.format = 2;
  expect_reads(quiet_text("2"), two);

  expect_refused<Recorded>(R"({"partial":false,"skips":[],"warnings":[],"meta_applied":[],"events":[],)"
                           R"("excluded_here":[],"not_synced_here":[]})",
                           "missing field `conflicts`");
  // A report may also be an array of its fields in written order. All eight must be there: this
  // one stops after `excluded_here`.
  expect_refused<Recorded>(R"([false,[],[],[],[],0,[]])", "invalid length 7, expected struct Recorded with 8 elements");
  expect_reads(R"([false,[],[],[],[],0,[],[]])", Recorded{});
}

}  // namespace
}  // namespace tovik::record_test
