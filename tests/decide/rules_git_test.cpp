// The matcher against git itself: generated rule files and trees, every
// path asked of `git check-ignore --no-index` and of the matcher, which must
// name the same deciding line with the same sense. Git also reports a path
// inside an excluded folder as excluded; such paths are left out of the
// comparison (the selection never descends there).
//
// The generator keeps to what both read alike: every "[" closes, "**" stands
// only between slashes or at either end (git's matcher lets some other runs
// of stars cross folders after a plain prefix, against its documentation),
// and there is no CR, no "[:" and no byte-order mark.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/decide/rules.h"
#include "fs/fsops_testutil.h"

extern char** environ;

namespace tovik::rules {
namespace {

// Runs git with the arguments in `repo`, stdin from `in`, stdout to `out`;
// whether it exited with 0 or 1 (check-ignore's "nothing matched").
bool run_git(const std::string& repo, std::vector<std::string> args, const std::string& in,
             const std::string& out) {
  std::vector<std::string> argv_s = {"git", "-C", repo, "-c", "core.excludesFile=/dev/null"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = {"HOME=" + repo, "XDG_CONFIG_HOME=" + repo, "GIT_CONFIG_NOSYSTEM=1",
                                    "GIT_CONFIG_GLOBAL=/dev/null", "LC_ALL=C"};
  if (const char* path = ::getenv("PATH")) env_s.push_back(std::string("PATH=") + path);
  std::vector<char*> env;
  for (std::string& e : env_s) env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.empty() ? "/dev/null" : in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid;
  const int rc = posix_spawnp(&pid, "git", &fa, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1);
}

bool have_git() {
  static const bool yes = [] {
    testutil::TempDir tmp;
    return run_git(tmp.path(), {"--version"}, "", "");
  }();
  return yes;
}

const std::vector<std::string> kNames = {
    "a", "b", "ab", "abc", "foo", "foo.log", "bar.txt", "x.log", "keep.log", "build", "tmp", "Build",
    "a.b", "[a]", "#x", "!y", " sp", "sp ", "\xC3\xA9t\xC3\xA9", "d-e", "cache", "sub", "x1", "x2", "a]b"};

struct Entry {
  std::string path;
  bool folder;
};

// A random tree of at most four levels, made on the disk below `root`.
void make_tree(std::mt19937& rng, const std::string& root, const std::string& prefix, int depth,
               std::vector<Entry>& out) {
  std::uniform_int_distribution<int> count(3, 9);
  std::set<std::string> used;
  const int n = count(rng);
  for (int i = 0; i < n; ++i) {
    const std::string& name = kNames[rng() % kNames.size()];
    if (!used.insert(name).second) continue;
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    const bool folder = depth < 4 && rng() % 100 < 45;
    if (folder) {
      ASSERT_EQ(::mkdir((root + "/" + path).c_str(), 0755), 0) << path;
      out.push_back({path, true});
      make_tree(rng, root, path, depth + 1, out);
    } else {
      testutil::write_file(root + "/" + path, "");
      out.push_back({path, false});
    }
  }
}

// One name of a pattern: a name of the tree, sometimes with wildcards,
// bracket sets or escapes worked in.
std::string pattern_word(std::mt19937& rng) {
  switch (rng() % 12) {
    case 0: return "*";
    case 1: return "*.log";
    case 2: return "*.txt";
    case 3: return "x*";
    case 4: return "?";
    default: break;
  }
  std::string w;
  // Literal bytes that are special to patterns are escaped.
  for (char c : kNames[rng() % kNames.size()]) {
    if (c == '[' || c == '*' || c == '?' || c == '\\' || (w.empty() && (c == '#' || c == '!'))) w += '\\';
    w += c;
  }
  if (w == " sp") w = "\\ sp";
  const int edits = static_cast<int>(rng() % 3);
  for (int e = 0; e < edits && !w.empty(); ++e) {
    const std::size_t at = rng() % w.size();
    if (at > 0 && w[at - 1] == '\\') continue;
    if (w[at] == '\\' || static_cast<unsigned char>(w[at]) >= 0x80) continue;
    static const std::vector<std::string> pieces = {"?", "*", "[a-c]", "[!a]", "[ab]", "[]a]", "[a-]",
                                                    "[\\]]", "[z-a]", "[^x]", "\\a"};
    const std::string& piece = pieces[rng() % pieces.size()];
    if (rng() % 2) {
      w.replace(at, 1, piece);
    } else {
      w.insert(at, piece);
    }
  }
  return w;
}

std::string rule_line(std::mt19937& rng) {
  const int kind = static_cast<int>(rng() % 20);
  if (kind == 0) return "";
  if (kind == 1) return "# comment " + kNames[rng() % kNames.size()];
  std::string line;
  if (rng() % 5 == 0) line += "!";
  if (rng() % 4 == 0) line += "/";
  const int parts = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < parts; ++i) {
    if (i > 0) line += "/";
    // "**" only as a whole name.
    line += (parts > 1 && rng() % 5 == 0) ? "**" : pattern_word(rng);
  }
  if (rng() % 4 == 0) line += "/";
  if (rng() % 10 == 0) line += "  ";
  if (line.find("**") != std::string::npos) {
    // Keep "**" whole between slashes or at an end.
    for (std::size_t at = line.find("**"); at != std::string::npos; at = line.find("**", at + 2)) {
      const bool before = at == 0 || line[at - 1] == '/' || (at == 1 && line[0] == '!');
      const bool after = at + 2 == line.size() || line[at + 2] == '/' || line[at + 2] == ' ';
      if (!before || !after) return rule_line(rng);
    }
  }
  if (line.find("***") != std::string::npos) return rule_line(rng);
  return line;
}

struct GitAnswer {
  std::size_t line = 0;
  bool negated = false;
};

TEST(RulesAgainstGit, GeneratedRulesAndTrees) {
  if (!have_git()) GTEST_SKIP() << "git is not installed";
  std::mt19937 rng(20261217);
  std::size_t compared = 0, matched = 0;
  testutil::TempDir tmp;
  const std::string repo = tmp / "repo";
  ASSERT_EQ(::mkdir(repo.c_str(), 0755), 0);
  ASSERT_TRUE(run_git(repo, {"init", "-q", "--template="}, "", ""));
  for (int round = 0; round < 25; ++round) {
    // A fresh tree each round, in the same repository.
    std::error_code ec;
    for (const auto& child : std::filesystem::directory_iterator(repo)) {
      if (child.path().filename() != ".git") std::filesystem::remove_all(child.path(), ec);
    }
    std::vector<Entry> entries;
    make_tree(rng, repo, "", 1, entries);
    std::string rules_text;
    const int lines = 4 + static_cast<int>(rng() % 14);
    for (int i = 0; i < lines; ++i) rules_text += rule_line(rng) + "\n";
    testutil::write_file(repo + "/.gitignore", rules_text);

    std::string input;
    for (const Entry& e : entries) input += e.path + '\0';
    testutil::write_file(tmp / "in", input);
    ASSERT_TRUE(run_git(repo, {"check-ignore", "--no-index", "-v", "-n", "-z", "--stdin"}, tmp / "in", tmp / "out"));
    const std::string out = testutil::read_file(tmp / "out");

    // Four fields per path: source, line, pattern, path.
    std::map<std::string, GitAnswer> git;
    std::vector<std::string> fields;
    for (std::size_t at = 0; at < out.size();) {
      const std::size_t nul = out.find('\0', at);
      ASSERT_NE(nul, std::string::npos);
      fields.push_back(out.substr(at, nul - at));
      at = nul + 1;
    }
    ASSERT_EQ(fields.size(), 4 * entries.size()) << rules_text;
    for (std::size_t i = 0; i < fields.size(); i += 4) {
      GitAnswer a;
      if (!fields[i + 1].empty()) {
        a.line = std::stoul(fields[i + 1]);
        a.negated = !fields[i + 2].empty() && fields[i + 2][0] == '!';
      }
      git[fields[i + 3]] = a;
    }

    auto parsed = Rules::parse(rules_text);
    ASSERT_TRUE(parsed.ok()) << rules_text << parsed.error().to_string();
    const Rules& rules = *parsed;
    std::set<std::string> excluded_folders;
    for (const Entry& e : entries) {
      ASSERT_TRUE(git.count(e.path)) << e.path;
      const GitAnswer& g = git[e.path];
      // Entries come parents first; skip what lies inside an excluded folder.
      bool inside = false;
      for (std::size_t slash = e.path.find('/'); slash != std::string::npos; slash = e.path.find('/', slash + 1)) {
        if (excluded_folders.count(e.path.substr(0, slash))) inside = true;
      }
      if (inside) continue;
      if (e.folder && g.line != 0 && !g.negated) excluded_folders.insert(e.path);
      const Decision d = rules.matcher() ? rules.matcher()->decide(e.path, e.folder) : Decision{};
      const Match want = g.line == 0 ? Match::None : g.negated ? Match::Included : Match::Excluded;
      ++compared;
      if (want != Match::None) ++matched;
      EXPECT_EQ(d.match, want) << "rules:\n" << rules_text << "path: " << e.path << (e.folder ? " (folder)" : "");
      EXPECT_EQ(d.line, g.line) << "rules:\n" << rules_text << "path: " << e.path;
    }
  }
  // The generator must give the comparison something to bite on.
  EXPECT_GT(compared, 1000u) << compared;
  EXPECT_GT(matched, 0u) << matched;
  EXPECT_GT(matched, compared / 10);
}

}  // namespace
}  // namespace tovik::rules
