// The rules file: its patterns, its lines, and reading it from the root's
// state folder while it may be changing.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "engine/decide/rules.h"
#include "engine/fs/fsops.h"
#include "fs/fsops_testutil.h"

namespace tovik::rules {
namespace {

// A failed parse is recorded as a test failure, but the caller still gets an empty Rules, so the
// test runs on and reports its other cases too.
Rules parsed(std::string_view text) {
  auto r = Rules::parse(text);
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return r.ok() ? std::move(r).take() : Rules();
}

// Text that holds no rule leaves a null matcher. That counts as "no match" here, so tables can
// also cover files made up of blanks and comments.
Match query(const Rules& rules, std::string_view path, bool folder) {
  return rules.matcher() ? rules.matcher()->query(path, folder) : Match::None;
}

// None means that no rule matched, which differs from Included, where a "!" rule had the last
// word. Both leave the path in, but the tables tell them apart.
constexpr Match N = Match::None;
constexpr Match X = Match::Excluded;
constexpr Match I = Match::Included;

// The same path can get different answers as a file and as a folder, since a pattern ending in "/"
// matches folders only.
struct Case {
  std::string_view path;
  bool folder;
  Match want;
};

// Parses the text once and asks about each path on its own. EXPECT rather than ASSERT lets one run
// show every wrong case, with the rules beside it.
void expect_cases(std::string_view text, std::initializer_list<Case> cases) {
  const Rules rules = parsed(text);
  for (const Case& c : cases) {
    EXPECT_EQ(query(rules, c.path, c.folder), c.want)
        << "rules:\n" << text << "\npath " << c.path << (c.folder ? " (folder)" : " (file)");
  }
}

TEST(Rules, TypicalFile) {
  expect_cases("build/\n/tmp\n*.log\n!keep.log\n",
               {
                   {"build", true, X},
                   {"src/build", true, X},
                   {"build", false, N},  // a file named build stays
                   {"src/build/out.o", false, N},  // decided on its own: the walk never gets there
                   {"tmp", true, X},
                   {"tmp", false, X},
                   {"src/tmp", true, N},  // anchored at the root
                   {"a.log", false, X},
                   {"deep/er/b.log", false, X},
                   {"logs.log", true, X},
                   {"keep.log", false, I},
                   {"src/keep.log", false, I},
                   {"a.log.txt", false, N},
                   {"", true, N},
               });
}

TEST(Rules, EachPathDecidedByItsOwnLastRule) {
  expect_cases("dir/**\n!dir/sub/\n",
               {
                   {"dir", true, N},
                   {"dir/a", false, X},
                   {"dir/sub", true, I},
                   {"dir/sub/file", false, X},
                   {"dir/sub/deeper", true, X},
               });
  // The last matching rule wins, whichever way round.
  expect_cases("*.txt\n!a.txt\na.txt\n", {{"a.txt", false, X}, {"b.txt", false, X}});
  expect_cases("a.txt\n!*.txt\n", {{"a.txt", false, I}, {"b", false, N}});
}

TEST(Rules, Wildcards) {
  // Without a slash the pattern is held against the last name of a path, so "x/axb" matches. "a/b"
  // does not, because "*" never takes a slash.
  expect_cases("a*b\n",
               {{"ab", false, X}, {"axxb", false, X}, {"x/axb", false, X}, {"a/b", false, N}});
  // A slash in the middle anchors the pattern at the root just as a leading one does, hence None
  // for "x/d/ab".
  expect_cases("d/a*b\n", {{"d/axxb", false, X}, {"d/a/b", false, N}, {"x/d/ab", false, N}});
  // "?" takes exactly one character: two are too many in "d/xy", and none is too few for "ac" in
  // the next table.
  expect_cases("d/?\n", {{"d/x", false, X}, {"d/xy", false, N}, {"d", true, N}});
  expect_cases("a?c\n", {{"abc", false, X}, {"ac", false, N}});
  // "**" crosses folders only between slashes or at an end.
  expect_cases("**/cache\n", {{"cache", true, X}, {"a/b/cache", false, X}, {"a/xcache", false, N}});
  // Between slashes "**" stands for zero or more whole folders: none in "a/b", two in "a/x/y/b".
  // It cannot stand for part of a name, so "a/xb" fails.
  expect_cases("a/**/b\n",
               {{"a/b", false, X}, {"a/x/b", false, X}, {"a/x/y/b", false, X}, {"a/xb", false, N}, {"b", false, N}});
  // At the end "**" needs at least one name below, so the folder "a" itself is not matched.
  expect_cases("a/**\n", {{"a", true, N}, {"a/x", false, X}, {"a/x/y", true, X}});
  // Inside a name "**" is no more than "*": it takes the "aa" of "xaay" but not the slash in
  // "xa/ay".
  expect_cases("d/x**y\n", {{"d/xy", false, X}, {"d/xaay", false, X}, {"d/xa/ay", false, N}});
  expect_cases("**\n", {{"anything", false, X}, {"a/b", true, X}});
  expect_cases("d/*\n", {{"d/a", false, X}, {"d/a/b", false, N}});
  // The slash anchors this one too, so "*" stands for exactly one folder at the root: "a/x" has
  // one, "a/b/x" two and "x" none.
  expect_cases("*/x\n", {{"a/x", false, X}, {"a/b/x", false, N}, {"x", false, N}});
}

TEST(Rules, BracketSets) {
  expect_cases("f[0-9]\n", {{"f1", false, X}, {"fa", false, N}, {"f", false, N}});
  expect_cases("f[!0-9]\n", {{"fa", false, X}, {"f1", false, N}});
  expect_cases("f[^ab]\n", {{"fc", false, X}, {"fa", false, N}});
  // A "]" right after the opening bracket is a member and does not close the set, which here holds
  // "]" and "x".
  expect_cases("f[]x]\n", {{"f]", false, X}, {"fx", false, X}, {"fy", false, N}});
  // A "-" with nothing after it in the set is a plain member.
  expect_cases("f[a-]\n", {{"f-", false, X}, {"fa", false, X}, {"fb", false, N}});
  // Once "a-c" is complete, the next "-" cannot start another range from "c". The members are a,
  // b, c, "-" and e, which leaves "fd" out.
  expect_cases("f[a-c-e]\n", {{"fb", false, X}, {"f-", false, X}, {"fe", false, X}, {"fd", false, N}});
  // A reversed range is empty, but its first byte is still a member.
  expect_cases("f[z-a]\n", {{"fz", false, X}, {"fm", false, N}, {"fa", false, N}});
  // The backslash makes the first "]" a member, and the second one closes the set.
  expect_cases("f[\\]]\n", {{"f]", false, X}});
  // Even a negated set does not match a slash. Otherwise "[!x]" would take the first slash of
  // "d/e/f" and the pattern would cross folders.
  expect_cases("d[!x]e/f\n", {{"dae/f", false, X}, {"d/e/f", false, N}});
  // A "[" that never closes stands for itself.
  expect_cases("a[b\n", {{"a[b", false, X}, {"ab", false, N}});
  // Only the unclosed "[" is literal: the "*" after it still works as a wildcard and takes "cd".
  expect_cases("a[b*\n", {{"a[bcd", false, X}});
  expect_cases("x[\n", {{"x[", false, X}});
}

TEST(Rules, EscapesBlanksAndComments) {
  // The backslash takes away the special meaning of a leading "#", so the first line is a rule and
  // the second a comment.
  expect_cases("\\#hash\n#comment\n", {{"#hash", false, X}, {"#comment", false, N}});
  expect_cases("\\!bang\n", {{"!bang", false, X}});
  expect_cases("a\\*\n", {{"a*", false, X}, {"ab", false, N}});
  // Plain spaces at the end of a line are dropped before matching.
  expect_cases("trail   \n", {{"trail", false, X}, {"trail ", false, N}});
  // An escaped space at the end belongs to the name. In the next table a plain space follows it,
  // and only that one is dropped.
  expect_cases("sp\\ \n", {{"sp ", false, X}, {"sp", false, N}});
  expect_cases("sp\\  \n", {{"sp ", false, X}});
  // Blanks at the start are part of the pattern, as is a tab at the end: the trimming concerns
  // trailing spaces alone.
  expect_cases(" lead\n", {{" lead", false, X}, {"lead", false, N}});
  expect_cases("tab\t\n", {{"tab\t", false, X}, {"tab", false, N}});
  // An escaped slash still separates folders.
  expect_cases("a\\/b\n", {{"a/b", false, X}});
  // Lines with nothing left after the "!", slashes and spaces must not turn into a rule that
  // matches everything.
  expect_cases("/\n!\n//\n   \n", {{"x", false, N}});
}

TEST(Rules, Excludes) {
  const Rules rules = parsed("b/\n!a/b/c\nx\n");
  const Path ab = {Name::trusted("a"), Name::trusted("b")};
  // "b/" needs a folder, so the same path is excluded as a folder and kept as a file.
  EXPECT_TRUE(rules.excludes(ab, true));
  EXPECT_FALSE(rules.excludes(ab, false));
  // A match with a "!" rule counts as not excluded.
  EXPECT_FALSE(rules.excludes(Path{Name::trusted("a"), Name::trusted("b"), Name::trusted("c")}, false));
  EXPECT_TRUE(rules.excludes(Path{Name::trusted("x")}, false));
  EXPECT_FALSE(rules.excludes(Path{}, true));
  EXPECT_FALSE(Rules().excludes(Path{Name::trusted("x")}, false));
  EXPECT_EQ(joined(ab), "a/b");
  EXPECT_EQ(joined(Path{}), "");
  // The deciding line.
  EXPECT_EQ(rules.matcher()->decide("a/b/c", false).line, 2u);
  EXPECT_EQ(rules.matcher()->decide("q/x", true).line, 3u);
  EXPECT_EQ(rules.matcher()->decide("y", true).line, 0u);
}

TEST(Rules, ParseLinesAndFingerprint) {
  // An empty file, or one with no rule, has a fingerprint and no matcher.
  for (std::string_view text : {"", "\n", "# only\n\n   \n", "#x\r\n"}) {
    const Rules r = parsed(text);
    EXPECT_EQ(r.matcher(), nullptr) << text;
    // ASSERT, because the next line dereferences the fingerprint.
    ASSERT_TRUE(r.fingerprint().has_value());
    EXPECT_EQ(*r.fingerprint(), Hash::of(text));
  }
  // The fingerprint covers the raw bytes, so texts with the same rules, here none, still differ in
  // it.
  EXPECT_NE(*parsed("").fingerprint(), *parsed("\n").fingerprint());
  // Rules that came from no text have no fingerprint, which tells "no file" from "an empty file".
  EXPECT_FALSE(Rules().fingerprint().has_value());

  // The byte-order mark is no part of the first rule, but of the fingerprint.
  const Rules bom = parsed("\xEF\xBB\xBF" "a\n");
  EXPECT_EQ(query(bom, "a", false), X);
  // The literal is in two pieces because a hex escape runs on through every hex digit: "\xBFa"
  // would be read as a single escape.
  EXPECT_EQ(*bom.fingerprint(), Hash::of("\xEF\xBB\xBF" "a\n"));
  EXPECT_NE(*bom.fingerprint(), *parsed("a\n").fingerprint());

  // CR LF: the CR goes with the LF; a CR at the end of a last line stays.
  expect_cases("a\r\nb\r", {{"a", false, X}, {"b", false, N}, {"b\r", false, X}});
  // Just one CR goes with the line feed; the other stays in the name.
  expect_cases("a\r\r\n", {{"a\r", false, X}});
  // A final line without a line feed counts.
  expect_cases("a\nb", {{"b", false, X}});
  EXPECT_EQ(parsed("x\n\n\ny").matcher()->decide("y", false).line, 4u);
  EXPECT_EQ(parsed("\xEF\xBB\xBF" "#\r\ny").matcher()->decide("y", false).line, 2u);
}

TEST(Rules, ParseRefusals) {
  // The first row shows that a character class is refused even in a comment line. Broken UTF-8 is
  // reported for the text as a whole, without a line number.
  const struct {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {"a\n# [:digit:] here\n", "line 2: classes such as [:digit:] are not supported here: write [0-9]"},
      {"x[[:alpha:]]\n", "line 1: classes such as [:digit:] are not supported here: write [0-9]"},
      {"ok\nbad\\", "line 2: a backslash at the end of the pattern escapes nothing"},
      {"a\xff\n", "it is not valid UTF-8"},
      {"\xEF\xBB", "it is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = Rules::parse(c.text);
    // Must stop here on success, since the next line reads the error.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.message);
  }
  // An escaped backslash at the end is fine.
  expect_cases("x\\\\\n", {{"x\\", false, X}});
}

// ---------------------------------------------------------------------------
// Loading

class RulesLoad : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = fsops::Dir::open(tmp_.path()).take(); }
  // Errors call this file .tovik/ignore, but load() looks for "ignore" directly in the folder it
  // is given, here the temporary one.
  std::string file() const { return tmp_ / "ignore"; }

  testutil::TempDir tmp_;
  std::optional<fsops::Dir> dir_;
};

// Gives "ok" on success, so a comparison with an expected error fails readably instead of asking
// for an error that is not there.
std::string message_of(const Result<Rules>& r) { return r.ok() ? "ok" : r.error().to_string(); }

TEST_F(RulesLoad, NoFileEmptyFileAndRules) {
  auto none = Rules::load(*dir_);
  ASSERT_TRUE(none.ok()) << message_of(none);
  EXPECT_EQ(none->matcher(), nullptr);
  EXPECT_FALSE(none->fingerprint().has_value());

  // Changed just now: the loader waits for the change to settle first.
  testutil::write_file(file(), "");
  // The clock tells the real time, but its wait only notes the length and returns, so the test
  // does not sleep.
  std::vector<std::int64_t> waits;
  const Clock clock{Clock::system().now, [&](std::int64_t ns) { waits.push_back(ns); }};
  auto empty = Rules::load(*dir_, clock);
  ASSERT_TRUE(empty.ok()) << message_of(empty);
  EXPECT_EQ(empty->matcher(), nullptr);
  EXPECT_EQ(empty->fingerprint(), Hash::of(""));
  // The exact wait depends on how long ago the write was, so only its bounds are checked: above
  // zero and at most 250 ms.
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_GT(waits[0], 0);
  EXPECT_LE(waits[0], 250'000'000);

  testutil::write_file(file(), "*.tmp\n");
  auto some = Rules::load(*dir_);
  ASSERT_TRUE(some.ok()) << message_of(some);
  EXPECT_TRUE(some->excludes(Path{Name::trusted("a.tmp")}, false));
}

TEST_F(RulesLoad, SettleWait) {
  testutil::write_file(file(), "a\n");
  // The file's own change time is the reference, and the made-up "now" values below are set
  // relative to it.
  const fsops::Stat st = dir_->stat("ignore").take();
  const auto waits_at = [&](Timestamp now) {
    std::vector<std::int64_t> waits;
    const Clock clock{[now] { return now; }, [&](std::int64_t ns) { waits.push_back(ns); }};
    // EXPECT, because ASSERT returns without a value and could not be used in a lambda that
    // returns one.
    EXPECT_TRUE(Rules::load(*dir_, clock).ok());
    return waits;
  };
  // Old enough: no wait. 100 ms old: the rest of 250 ms. In the future: 250 ms.
  EXPECT_TRUE(waits_at({st.ctime.sec + 1, st.ctime.nsec}).empty());
  EXPECT_EQ(waits_at({st.ctime.sec, st.ctime.nsec}), std::vector<std::int64_t>{250'000'000});
  Timestamp later = st.ctime;
  later.nsec += 100'000'000;
  // Carries into the seconds: 950,000,000 + 100,000,000 ns becomes one second more and 50,000,000
  // ns.
  if (later.nsec >= 1'000'000'000) later = {later.sec + 1, later.nsec - 1'000'000'000};
  EXPECT_EQ(waits_at(later), std::vector<std::int64_t>{150'000'000});
  // With a clock about five seconds behind the file, the wait is still capped at 250 ms and does
  // not grow with the gap.
  EXPECT_EQ(waits_at({st.ctime.sec - 5, 0}), std::vector<std::int64_t>{250'000'000});
}

TEST_F(RulesLoad, FileRewrittenDuringReads) {
  // Each wait rewrites the file until its change time moves, so every read
  // sees the change time change under it, as many times as asked.
  const auto load_with_rewrites = [&](int rewrites) {
    testutil::write_file(file(), "a\n");
    int done = 0;
    const Clock clock{Clock::system().now, [&](std::int64_t) {
                        // Once the asked number of rewrites is done, waits change nothing and the
                        // loader can find the file at rest.
                        if (done >= rewrites) return;
                        ++done;
                        const Timestamp before = dir_->stat("ignore").take().ctime;
                        // Two writes close together may get the same change time, so one write
                        // might go unnoticed. The limit of 2000 rounds keeps the loop from running
                        // forever.
                        for (int i = 0; dir_->stat("ignore").take().ctime == before && i < 2000; ++i) {
                          // The content carries the number of the rewrite, so the result shows
                          // which version was read.
                          testutil::write_file(file(), "b" + std::to_string(done) + "\n");
                          ::usleep(500);
                        }
                      }};
    return Rules::load(*dir_, clock);
  };
  // Four changes are put up with, and the rules must come from the last content, "b4". A fifth
  // makes the load fail.
  auto settled = load_with_rewrites(4);
  ASSERT_TRUE(settled.ok()) << message_of(settled);
  EXPECT_TRUE(settled->excludes(Path{Name::trusted("b4")}, false));

  auto restless = load_with_rewrites(5);
  EXPECT_EQ(message_of(restless), "cannot use .tovik/ignore, and nothing was synced: it keeps changing");
}

TEST_F(RulesLoad, NotARegularFile) {
  // The link's target does not exist. Following it would look like having no ignore file, which
  // loads as no rules, so the link itself has to be refused.
  ASSERT_EQ(::symlink("elsewhere", file().c_str()), 0);
  EXPECT_EQ(message_of(Rules::load(*dir_)),
            "cannot use .tovik/ignore, and nothing was synced: it is not a regular file");
  ASSERT_EQ(::unlink(file().c_str()), 0);
  ASSERT_EQ(::mkdir(file().c_str(), 0755), 0);
  EXPECT_EQ(message_of(Rules::load(*dir_)),
            "cannot use .tovik/ignore, and nothing was synced: it is not a regular file");
}

TEST_F(RulesLoad, ParseErrorsGetTheOuterContext) {
  // An opening "[:" is enough for the refusal, even if it is never closed.
  testutil::write_file(file(), "ok\n[:x\n");
  EXPECT_EQ(message_of(Rules::load(*dir_)),
            "cannot use .tovik/ignore, and nothing was synced: line 2: classes such as [:digit:] are not "
            "supported here: write [0-9]");
  // Root may read a file whatever its mode bits say, so the denied read can only be tested as
  // another user.
  if (::geteuid() != 0) {
    testutil::write_file(file(), "a\n");
    ASSERT_EQ(::chmod(file().c_str(), 0), 0);
    const std::string m = message_of(Rules::load(*dir_));
    // rfind() with position 0 only looks at the start, so this checks the prefix.
    EXPECT_EQ(m.rfind("cannot use .tovik/ignore, and nothing was synced: ", 0), 0u) << m;
    EXPECT_NE(m.find("ermission denied"), std::string::npos) << m;
  }
}

}  // namespace
}  // namespace tovik::rules
