// A root whose state file has gone, is empty or is damaged: every command
// that needs it says which file and what happened, and names the one
// command that makes the folder a root again; that command loses nothing,
// and the other root and the server never notice. A state that belongs to
// another folder still pauses the root.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "e2e_testutil.h"

namespace tovik::e2e {
namespace {

namespace fs = std::filesystem;

using DamagedState = TovikTest;

// Each way the state is lost is a test of its own (ctest runs them side by
// side).
struct StateDamage {
  const char* what;
  std::function<void(const std::string& state)> damage;
  std::string told;  // what the message says of the state file, after its path
};

const std::vector<StateDamage>& state_damages() {
  static const std::vector<StateDamage> cases = {
      {"deleted", [](const std::string& state) { fs::remove(state); },
       " is not there, so this device no longer knows what it last synced"},
      {"emptied", [](const std::string& state) { ASSERT_EQ(::truncate(state.c_str(), 0), 0); }, " is empty"},
      {"cut to half",
       [](const std::string& state) { ASSERT_EQ(::truncate(state.c_str(), fs::file_size(state) / 2), 0); },
       " cannot be read (database disk image is malformed)"},
  };
  return cases;
}

class LostState : public TovikTest, public ::testing::WithParamInterface<std::size_t> {};

// Every file content of a root, whatever its name.
std::multiset<std::string> contents(const std::string& root) {
  std::multiset<std::string> out;
  for (const auto& [path, what] : tree_of(root))
    if (what.find(" file ") != std::string::npos) out.insert(slurp(root + "/" + path));
  return out;
}

const std::string kQuiet = ": 0 steps applied here, 0 commits pushed,";

TEST_P(LostState, IsToldWithItsWayOut) {
  ASSERT_LT(GetParam(), state_damages().size());
  const StateDamage& c = state_damages()[GetParam()];
  const int n = static_cast<int>(GetParam()) + 1;
  const auto roots = root_folders({"a" + std::to_string(n), "b" + std::to_string(n)});
  const std::string &a = roots[0], &b = roots[1];
  init(a, "one");
  init(b, "two");
  // Each case has names and contents of its own.
  const std::string own = " (" + std::string(c.what) + ")\n";
  const std::string dir = a + "/" + std::to_string(n);
  for (int i = 0; i < 40; ++i) write(dir + "/file" + std::to_string(i), "file " + std::to_string(i) + own);
  write(dir + "/edited.txt", "as synced" + own);
  sync_until_quiet({a, b});
  ASSERT_FALSE(fs::exists(a + "/.tovik/state.sqlite-wal") && fs::file_size(a + "/.tovik/state.sqlite-wal") != 0);

  // Work of this device that no sync has taken yet.
  write(dir + "/edited.txt", "edited on one, not yet synced" + own);
  write(dir + "/new.txt", "new on one, not yet synced" + own);
  const std::string state = a + "/.tovik/state.sqlite";
  c.damage(state);

  const std::string kind = std::string(c.what) == "deleted" ? "missing: " : "damaged: ";
  const std::string told = "tovik: the state of the root " + a + " is " + kind + state + c.told +
                           "; nothing was changed. To go on, run `tovik init " + a +
                           " --again`: it makes the folder a root again with the settings it keeps, and the next "
                           "sync merges every file in it with the server by name and content, as a first sync "
                           "does, keeping both versions wherever they differ\n";
  for (int again = 0; again < 2; ++again) {
    Ran r = sync(a);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, told);
  }
  // The other root and the server did not notice.
  Ran r = sync(b);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(last_line(r.out).find(kQuiet), std::string::npos) << r.out;

  // Plain `init` still refuses a root; the way out takes nothing else.
  r = tovik({"init", a, "--server", server_.url(), "--token-file", token_file_});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("is already a sync root"), std::string::npos) << r.err;
  r = tovik({"init", a, "--again", "--server", server_.url()});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(r.err, "tovik: `tovik init --again` takes the settings the root keeps, so it takes no --server; "
                   "nothing was changed\n");

  r = tovik({"init", a, "--again"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with(a + " is a sync root of the folder home again, with a new state; ")) << r.out;
  EXPECT_EQ(fs::exists(a + "/.tovik/state.sqlite.damaged"), std::string(c.what) != "deleted");

  // Nothing is lost: the edit made here reaches the other root, as the
  // file or beside it, and so does the new file.
  r = sync(a);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  sync_until_quiet({a, b});
  EXPECT_EQ(tree_of(a), tree_of(b));
  const std::multiset<std::string> there = contents(b);
  for (const std::string& kept : {"edited on one, not yet synced" + own, "new on one, not yet synced" + own,
                                  "file 39" + own})
    EXPECT_EQ(there.count(kept), 1u) << kept;
}

INSTANTIATE_TEST_SUITE_P(Ways, LostState, ::testing::Range<std::size_t>(0, state_damages().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return test_case_name(state_damages()[info.param].what);
                         });

TEST_F(DamagedState, AStateOfAnotherFolderPausesAndIsNotMadeAgain) {
  const auto roots = root_folders({"a", "b"});
  const std::string &a = roots[0], &b = roots[1];
  init(a, "one");
  init(b, "two");
  write(a + "/x.txt", "x\n");
  sync_until_quiet({a, b});

  // A sound state is never made again.
  Ran r = tovik({"init", a, "--again"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(r.err, "tovik: the state of " + a +
                       " is sound, and syncs as it is: `tovik init --again` is for a root whose state is missing or "
                       "damaged, and " + a + " was left as it was\n");

  fs::copy_file(b + "/.tovik/state.sqlite", a + "/.tovik/state.sqlite", fs::copy_options::overwrite_existing);
  r = sync(a);
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  EXPECT_EQ(r.out, "paused: the root marker in " + a +
                       " does not match its state: this is not the folder that state belongs to. Sync is paused and "
                       "nothing was changed.\n");
  r = tovik({"init", a, "--again"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_TRUE(r.err.starts_with("tovik: the state in " + a + " belongs to another folder")) << r.err;
}

}  // namespace
}  // namespace tovik::e2e
