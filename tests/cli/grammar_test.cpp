// The command grammar: what is accepted and what each command line yields,
// what is refused with exit code 2, and the help and version texts.
#include "cli/grammar.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace tovik::cli {
namespace {

// Puts the program's name in front, since parse expects a full argument vector and the cases give
// only what follows it.
std::variant<Cli, Exit> parse_of(std::initializer_list<std::string> words) {
  std::vector<std::string> argv{"tovik"};
  argv.insert(argv.end(), words.begin(), words.end());
  return parse(argv);
}

// A refusal is recorded as a failure and an empty Cli returned, as gtest's ASSERT macros cannot be
// used in a function that returns a value. The test then goes on, so later checks may fail too.
Cli accepted(std::initializer_list<std::string> words) {
  auto r = parse_of(words);
  if (const Exit* e = std::get_if<Exit>(&r)) {
    ADD_FAILURE() << "refused: " << e->err;
    return {};
  }
  return std::get<Cli>(r);
}

// The mirror of accepted(). An Exit is not always a refusal: help and version texts end this way
// too, with code 0.
Exit ended(std::initializer_list<std::string> words) {
  auto r = parse_of(words);
  if (!std::holds_alternative<Exit>(r)) {
    ADD_FAILURE() << "accepted";
    return {};
  }
  return std::get<Exit>(r);
}

TEST(Grammar, EveryCommandParsesWithItsRequiredArguments) {
  // One line for each command, in the order of program().commands, because the loop compares by
  // index. A command added to the program needs its line at the same place here.
  const std::vector<std::vector<std::string>> lines = {
      {"init", "--server", "https://s"},
      {"sync"},
      {"daemon"},
      {"exclude", "a/b"},
      {"include", "a"},
      {"status"},
      {"forget", "/x"},
      {"pause"},
      {"resume"},
      {"ask", "status"},
      {"folders"},
      {"access"},
      {"web"},
      {"log"},
      {"history", "p"},
      {"restore", "."},
      {"export", "/tmp/d"},
      {"conflicts"},
      {"deleted"},
      {"undelete", "abc"},
      {"update"},
  };
  // Fails when a command has no line here, and keeps the index into the program's commands within
  // range.
  ASSERT_EQ(lines.size(), program().commands.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::vector<std::string> argv{"tovik"};
    argv.insert(argv.end(), lines[i].begin(), lines[i].end());
    auto r = parse(argv);
    // The message is built only if the assertion fails, so std::get<Exit> is not reached, and
    // cannot throw, when the parse succeeded.
    ASSERT_TRUE(std::holds_alternative<Cli>(r)) << lines[i][0] << ": " << std::get<Exit>(r).err;
    EXPECT_EQ(std::get<Cli>(r).command, program().commands[i].name);
  }
}

TEST(Grammar, ValuesDefaultsAndAliases) {
  // --folder is another spelling of --namespace, so its value is found under "namespace". Values
  // are looked up by names with underscores, such as "no_mode" for --no-mode.
  Cli c = accepted({"init", "--server", "S", "--folder", "F"});
  EXPECT_EQ(c.args.text("namespace"), "F");
  EXPECT_EQ(c.args.text("owners"), "none");
  for (const char* f : {"setid", "capabilities", "no_mode", "allow_http"}) EXPECT_FALSE(c.args.flag(f)) << f;
  // An argument that was not given and has no default is absent, which is different from an empty
  // text.
  EXPECT_FALSE(c.args.text("dir"));

  // The positional argument may come before the options, and a value may follow its option after
  // "=" or as the next word.
  c = accepted({"init", "/d", "--server=S", "--owners", "number", "--no-mode", "--setid"});
  EXPECT_EQ(c.args.text("dir"), "/d");
  EXPECT_EQ(c.args.text("server"), "S");
  EXPECT_EQ(c.args.text("owners"), "number");
  EXPECT_TRUE(c.args.flag("no_mode"));
  EXPECT_TRUE(c.args.flag("setid"));

  c = accepted({"daemon"});
  EXPECT_EQ(c.args.number("reconcile_secs"), 3600u);
  EXPECT_EQ(c.args.number("full_sync_secs"), 86400u);
  EXPECT_EQ(c.args.number("retry_secs"), 60u);
  EXPECT_FALSE(c.args.flag("no_watch"));

  EXPECT_EQ(accepted({"deleted"}).args.number("days"), 30u);
  // A given 0 is kept as 0 and does not fall back to the default of 30.
  EXPECT_EQ(accepted({"deleted", "--days", "0"}).args.number("days"), 0u);
  EXPECT_EQ(accepted({"log", "-n", "3"}).args.number("limit"), 3u);
  EXPECT_EQ(accepted({"log", "--limit", "3"}).args.number("limit"), 3u);
  EXPECT_EQ(accepted({"log", "-n", "+3"}).args.number("limit"), 3u);
  // The short option takes its number as the next word or joined to the letter, and a leading plus
  // sign is allowed.
  EXPECT_EQ(accepted({"log", "-n3"}).args.number("limit"), 3u);
  // Unlike `days`, the limit has no default, so a caller has to handle its absence.
  EXPECT_FALSE(accepted({"log"}).args.number("limit"));
  // The largest 64-bit unsigned value; one more is among the refusals below.
  EXPECT_EQ(accepted({"history", "p", "--at", "18446744073709551615"}).args.number("at"),
            18446744073709551615ull);

  // The last positional takes all the remaining words, in their order.
  c = accepted({"undelete", "A", "B", "C"});
  EXPECT_EQ(c.args.list("ids"), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_TRUE(accepted({"restore", "p"}).args.has("path"));
}

TEST(Grammar, RootBeforeOrAfterTheCommand) {
  Cli before = accepted({"--root", "/r", "sync"});
  Cli after = accepted({"sync", "--root", "/r"});
  EXPECT_EQ(before.root, "/r");
  EXPECT_EQ(after.root, "/r");
  EXPECT_EQ(before.command, after.command);
  // The root is also accepted after an inner command, not only next to the outer one.
  EXPECT_EQ(accepted({"update", "status", "--root", "/d"}).root, "/d");
  EXPECT_FALSE(accepted({"sync"}).root);
}

TEST(Grammar, InnerCommands) {
  Cli c = accepted({"access"});
  EXPECT_EQ(c.command, "access");
  // `access` and `update` are complete without an inner command, and `inner` is then unset rather
  // than empty.
  EXPECT_FALSE(c.inner);
  EXPECT_FALSE(accepted({"update"}).inner);

  c = accepted({"access", "grant", "bob", "manage"});
  EXPECT_EQ(c.inner, "grant");
  EXPECT_EQ(c.args.text("user"), "bob");
  EXPECT_EQ(c.args.text("access"), "manage");
  // The full name joins the outer and the inner command with a space, while `command` holds just
  // the outer one.
  EXPECT_EQ(c.name(), "access grant");

  c = accepted({"update", "check", "--key", "A", "--key", "B"});
  // Each --key adds one entry to "keys". A comma in --feed does not split it: "a,b" stays one
  // text.
  EXPECT_EQ(c.args.list("keys"), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(accepted({"update", "now", "--feed", "a,b"}).args.text("feed"), "a,b");
  EXPECT_TRUE(accepted({"update", "status", "--json"}).args.flag("json"));
}

TEST(Grammar, PathsTakeAnyBytesTextsOnlyUtf8) {
  // The byte 0xFF occurs in no valid UTF-8 text, but a file name may hold it, so the path must
  // come through unchanged.
  const std::string bad = "a\xff";
  std::vector<std::string> argv{"tovik", "exclude", bad};
  auto r = parse(argv);
  ASSERT_TRUE(std::holds_alternative<Cli>(r));
  EXPECT_EQ(std::get<Cli>(r).args.text("path"), bad);

  // The same bytes as the value of a text option end in a refusal with the usual code for a wrong
  // command line.
  argv = {"tovik", "folders", "--server", bad};
  r = parse(argv);
  ASSERT_TRUE(std::holds_alternative<Exit>(r));
  EXPECT_EQ(std::get<Exit>(r).code, 2);
}

TEST(Grammar, RefusalsExitWithTwoOnStandardError) {
  struct Case {
    std::vector<std::string> words;
    std::string says;
  };
  // Choices match by exact case, so "Name" and "Manage" are refused. Aliases count as one option,
  // so --namespace with --folder is a repeat. Days end at 32 bits: 4294967296 is one too many,
  // while --at reaches 64 bits. A number option reads "-1" as its value and refuses the digits;
  // for the text option --revision the same word leaves the value missing.
  const std::vector<Case> cases = {
      {{"synk"}, "unrecognized subcommand 'synk'"},
      {{"sync", "--dry-rn"}, "unexpected argument '--dry-rn' found"},
      {{"init"}, "--server <SERVER>"},
      {{"init", "--server", "S", "--owners", "Name"}, "[possible values: none, name, number]"},
      {{"init", "--server", "S", "--namespace", "a", "--folder", "b"}, "cannot be used multiple times"},
      {{"sync", "--dry-run", "--dry-run"}, "'--dry-run' cannot be used multiple times"},
      {{"restore", "p", "--at", "5", "--revision", "R"},
       "the argument '--at <AT>' cannot be used with '--revision <REVISION>'"},
      {{"deleted", "--days", "4294967296"}, "invalid value '4294967296' for '--days <DAYS>'"},
      {{"history", "p", "--at", "-1"}, "invalid value '-1' for '--at <AT>': invalid digit found in string"},
      {{"deleted", "--days", "-1"}, "invalid value '-1' for '--days <DAYS>': invalid digit found in string"},
      {{"log", "-n", "-3"}, "invalid value '-3' for '"},
      {{"restore", "p", "--revision", "-1"}, "a value is required for '--revision <REVISION>'"},
      {{"history", "p", "--at", "x"}, "invalid digit found in string"},
      {{"history", "p", "--at", "18446744073709551616"}, "number too large"},
      {{"undelete"}, "<IDS>..."},
      {{"access", "grant", "bob", "Manage"}, "Manage is not an access level: read, write or manage"},
      {{"access", "grant", "bob"}, "<ACCESS>"},
      {{"update", "check", "--keys", "A"}, "unexpected argument '--keys' found"},
      {{"update", "check", "--no-wait"}, "unexpected argument '--no-wait' found"},
      {{"update", "auto", "--json"}, "unexpected argument '--json' found"},
      {{"update", "nope"}, "unrecognized subcommand 'nope'"},
      {{"sync", "extra"}, "unexpected argument 'extra' found"},
      {{"sync", "-V"}, "unexpected argument '-V' found"},
      {{"--root", "/r"}, "requires a subcommand"},
      {{"sync", "--dry-run=yes"}, "unexpected value 'yes'"},
      {{"syn"}, "unrecognized subcommand"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{"tovik"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    auto r = parse(argv);
    ASSERT_TRUE(std::holds_alternative<Exit>(r)) << c.words[0];
    const Exit& e = std::get<Exit>(r);
    EXPECT_EQ(e.code, 2) << c.says;
    // The refusal goes to standard error alone, so a script that reads standard output gets
    // nothing it could take for a result.
    EXPECT_TRUE(e.out.empty()) << c.says;
    // Only a part of the message is compared, as usage lines and tips may surround it.
    EXPECT_NE(e.err.find(c.says), std::string::npos) << e.err;
    EXPECT_TRUE(e.err.starts_with("error: ")) << e.err;
  }
}

TEST(Grammar, SuggestionsForNearNames) {
  EXPECT_NE(ended({"synk"}).err.find("tip: a similar subcommand exists: 'sync'"), std::string::npos);
  EXPECT_NE(ended({"sync", "--dry-rn"}).err.find("'--dry-run'"), std::string::npos);
  EXPECT_NE(ended({"init", "--servr", "x"}).err.find("'--server'"), std::string::npos);
  // A name that is close to none gets no tip, rather than the least bad match.
  EXPECT_EQ(ended({"zzzzzz"}).err.find("tip:"), std::string::npos);
  // Names are matched whole: a prefix is no abbreviation.
  EXPECT_NE(ended({"sync", "--dry"}).err.find("unexpected argument '--dry'"), std::string::npos);
  EXPECT_NE(ended({"del"}).err.find("unrecognized subcommand 'del'"), std::string::npos);
}

TEST(Grammar, HelpAndVersion) {
  // No arguments at all gives the same text as --help, but as an error: on standard error with
  // code 2. Asked for, it goes to standard output with code 0.
  Exit none = ended({});
  EXPECT_EQ(none.code, 2);
  EXPECT_TRUE(none.out.empty());
  EXPECT_TRUE(none.err.starts_with("Sync a real filesystem with a Tovik server, losing nothing about it\n"));

  Exit help = ended({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.err.empty());
  EXPECT_EQ(help.out, none.err);
  EXPECT_NE(help.out.find("  init "), std::string::npos);
  EXPECT_NE(help.out.find("  help "), std::string::npos);
  EXPECT_NE(help.out.find("--root <ROOT>"), std::string::npos);

  for (const char* v : {"--version", "-V"}) {
    Exit e = ended({v});
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.out, "tovik 0.1.21\n");
  }

  Exit init = ended({"init", "-h"});
  EXPECT_EQ(init.code, 0);
  EXPECT_TRUE(init.out.starts_with(
      "Make a folder a sync root. Files already in it are merged with the server on the first sync\n"));
  // A required option stands in the usage line by name, while optional ones are gathered under
  // [OPTIONS] and an optional positional is in brackets.
  EXPECT_NE(init.out.find("Usage: tovik init [OPTIONS] --server <SERVER> [DIR]"), std::string::npos);
  EXPECT_NE(init.out.find("[default: none] [possible values: none, name, number]"), std::string::npos);
  EXPECT_NE(init.out.find("[aliases: --folder]"), std::string::npos);
  // The three ways to ask for a command's help must give the same text, so they are compared with
  // each other.
  EXPECT_EQ(ended({"help", "init"}).out, init.out);
  EXPECT_EQ(ended({"init", "--help"}).out, init.out);

  // `help` also works inside a command that has inner ones, and equals the path written out after
  // the outer `help`.
  Exit grant = ended({"access", "help", "grant"});
  EXPECT_EQ(grant.code, 0);
  EXPECT_TRUE(grant.out.starts_with("Give a user of the server access to this folder at a level"));
  EXPECT_EQ(ended({"help", "access", "grant"}).out, grant.out);
  // Help for an unknown command is a refusal, not the general help with code 0.
  EXPECT_EQ(ended({"help", "nope"}).code, 2);
}

TEST(Grammar, Similarity) {
  EXPECT_DOUBLE_EQ(similarity("sync", "sync"), 1.0);
  EXPECT_DOUBLE_EQ(similarity("abc", "xyz"), 0.0);
  // The Jaro measure, with no bonus for a common start: all 6 letters match and one pair is
  // swapped, so (1 + 1 + 5/6) / 3 = 0.944.
  EXPECT_NEAR(similarity("martha", "marhta"), 0.944, 0.001);
  // Three of four letters match, so (3/4 + 3/4 + 1) / 3 = 0.833.
  EXPECT_GT(similarity("synk", "sync"), 0.7);
}

TEST(Grammar, Numbers) {
  // The second argument is the largest value allowed. The result is either the number or a text
  // with the reason, and spaces are not trimmed.
  EXPECT_EQ(std::get<std::uint64_t>(read_number("+7", 10)), 7u);
  EXPECT_TRUE(std::holds_alternative<std::string>(read_number("11", 10)));
  EXPECT_TRUE(std::holds_alternative<std::string>(read_number("-1", 10)));
  EXPECT_TRUE(std::holds_alternative<std::string>(read_number("+", 10)));
  EXPECT_TRUE(std::holds_alternative<std::string>(read_number(" 1", 10)));
}

}  // namespace
}  // namespace tovik::cli
