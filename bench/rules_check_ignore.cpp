// The rules file's matcher: a million path queries against a 200-rule file,
// beside `git check-ignore --no-index --stdin` answering the same paths
// from the same rules (its start-up included, a few milliseconds).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench_util.h"
#include "engine/decide/rules.h"

using namespace tovik;

namespace {

// Both the rules and the queries draw from this one list, so that many patterns find something to
// match.
const char* const kWords[] = {"src",   "lib",    "docs",  "test",   "build", "tmp",    "cache",   "assets",
                              "img",   "vendor", "pkg",   "cmd",    "util",  "core",   "net",     "ui",
                              "notes", "data",   "old",   "backup", "logs",  "out",    "private", "shared"};
const char* const kExts[] = {".c", ".h", ".cpp", ".txt", ".md", ".log", ".o", ".json", ".png", ".tmp", ".bak", ""};

// A typical rules file: plain names, suffixes, anchored paths, folder
// rules, a few globs and re-inclusions.
std::string rules_text(std::mt19937& rng) {
  // The loop gives 20 rules of each of ten shapes, and i is part of each one, so no two are alike:
  // i = 13 takes case 3 and may give "docs-13.txt".
  std::string out = "# generated\n";
  const auto word = [&] { return std::string(kWords[rng() % std::size(kWords)]); };
  for (int i = 0; i < 200; ++i) {
    switch (i % 10) {
      case 0: out += word() + std::to_string(i) + "/\n"; break;
      case 1: out += "*.ext" + std::to_string(i) + "\n"; break;
      case 2: out += "/" + word() + "/" + word() + std::to_string(i) + "\n"; break;
      case 3: out += word() + "-" + std::to_string(i) + ".txt\n"; break;
      case 4: out += word() + std::to_string(i) + "*.log\n"; break;
      case 5: out += "**/" + word() + std::to_string(i) + "/*.o\n"; break;
      case 6: out += "!" + word() + std::to_string(i) + ".keep\n"; break;
      case 7: out += word() + "/**/" + word() + std::to_string(i) + "\n"; break;
      case 8: out += "file[0-9]" + std::to_string(i) + ".c\n"; break;
      default: out += ".cache" + std::to_string(i) + "\n"; break;
    }
  }
  // Order matters here: the last matching pattern decides, so "!keep.log" has to follow "*.log" to
  // bring that name back.
  out += "*.log\n*.tmp\nbuild/\n/out\n!keep.log\n";
  return out;
}

// Makes n relative paths of one to six components; a draw of 8 gives 1 + 8 % 6 = 3. About one
// component in four gets a number from 0 to 199, the range of i in rules_text, so that numbered
// rules can match too.
std::vector<std::string> paths(std::mt19937& rng, std::size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string p;
    const int depth = 1 + static_cast<int>(rng() % 6);
    for (int d = 0; d < depth; ++d) {
      if (!p.empty()) p += '/';
      p += kWords[rng() % std::size(kWords)];
      if (rng() % 4 == 0) p += std::to_string(rng() % 200);
    }
    p += kExts[rng() % std::size(kExts)];
    out.push_back(std::move(p));
  }
  return out;
}

// Runs git in `repo` with stdin and stdout redirected; its wall-clock
// seconds, or -1 when it could not run.
double run_git(const std::string& repo, std::vector<std::string> args, const std::string& in,
               const std::string& out) {
  std::vector<std::string> all = {"git", "-C", repo, "-c", "core.excludesFile=/dev/null"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of `all`, so it must be complete before this loop and
  // stay unchanged until the spawn.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  // The clock takes in building the environment, the spawn and the wait for git's exit.
  const auto start = bench::Clock::now();
  // GIT_FLUSH=0: no flush after each answer, which --stdin does otherwise.
  std::vector<std::string> env_s = {"GIT_FLUSH=0", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null"};
  // The caller's own GIT_ variables are dropped: a GIT_DIR, say, would send git to another
  // repository than `repo`.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("GIT_")) continue;
    env_s.emplace_back(*e);
  }
  std::vector<char*> env;
  for (std::string& e : env_s) env.push_back(e.data());
  env.push_back(nullptr);
  const int rc = posix_spawnp(&pid, "git", &fa, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double secs = bench::seconds_since(start);
  // check-ignore exits with 1 when no path is ignored, which is still an answer; above 1 is an
  // error, and so is the 127 of a child that could not start git.
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return -1;
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  // The fixed seed repeats the same draws on each run. The rules are drawn first from the same
  // generator, so a change in rules_text also changes the paths.
  std::mt19937 rng(7);
  const std::string text = rules_text(rng);
  const std::vector<std::string> queries = paths(rng, n);

  auto rules = rules::Rules::parse(text);
  if (!rules.ok() || rules->matcher() == nullptr) {
    std::fprintf(stderr, "the generated rules do not parse\n");
    return 1;
  }
  const rules::Matcher& m = *rules->matcher();
  std::size_t excluded = 0;
  // Parsing is already done, so this times the matching alone, while git's figure also holds
  // reading the rules and paths and writing its answers.
  const auto start = bench::Clock::now();
  for (const std::string& p : queries) excluded += m.excludes(p, false) ? 1 : 0;
  const double ours = bench::seconds_since(start);
  std::printf("rules: %zu queries, %zu rules: %.3f s (%.0f ns a query), %zu excluded\n", n, m.size(), ours,
              ours * 1e9 / static_cast<double>(n), excluded);

  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/tovik-bench-rules-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  const std::string repo = dir + "/repo";
  // The folder must exist before run_git, whose "-C" enters it.
  std::filesystem::create_directory(repo);
  if (run_git(repo, {"init", "-q", "--template="}, "/dev/null", "/dev/null") < 0) {
    std::printf("git check-ignore: git is not available\n");
    std::filesystem::remove_all(dir);
    return 0;
  }
  // The temporary stream closes at the end of this statement, so the rules are on disk before git
  // runs.
  std::ofstream(repo + "/.gitignore") << text;
  {
    // The block closes the stream, which flushes the last paths before git opens the file.
    std::ofstream in(dir + "/paths", std::ios::binary);
    for (const std::string& p : queries) in << p << '\0';
  }
  const double git = run_git(repo, {"check-ignore", "--no-index", "-z", "--stdin"}, dir + "/paths", dir + "/out");
  std::size_t git_listed = 0;
  {
    std::ifstream out(dir + "/out", std::ios::binary);
    // With -z git ends each listed path with a NUL, so counting NULs counts paths.
    for (char c; out.get(c);) git_listed += c == '\0' ? 1 : 0;
  }
  // Removed before the result is looked at, so that a failed run leaves nothing behind either.
  std::filesystem::remove_all(dir);
  if (git < 0) {
    std::printf("git check-ignore: failed to run\n");
    return 0;
  }
  // Git also lists paths below an excluded folder, so its count is higher.
  std::printf("git check-ignore --no-index --stdin: %.3f s, %zu listed\n", git, git_listed);
  std::printf("ratio: git's time / ours = %.1f (above 1: faster than git)\n", git / ours);
  return 0;
}
