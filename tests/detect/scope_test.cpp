#include <gtest/gtest.h>

#include "engine/detect/scope.h"
#include "scan_testutil.h"

namespace tovik::scantest {
namespace {

scope::Instant g_now{};
scope::Instant fake_now() { return g_now; }
scope::Instant at(int s) { return scope::Instant{} + std::chrono::seconds(s); }

class ScopeTest : public ::testing::Test {
 protected:
  void event(const char* path, std::uint32_t flags) {
    g_now += std::chrono::seconds(1);
    marks->mark_event(std::optional<Path>(split(path)), flags);
  }
  // The marks start at 1 s: everything before needs a whole scan.
  bool started_ = (g_now = at(1), true);
  std::shared_ptr<scope::Marks> marks = std::make_shared<scope::Marks>(&fake_now);
};

TEST_F(ScopeTest, EventsMarkTheirFolders) {
  scope::Source source(marks, at(2));
  event("a/b/file", 0);
  event("top", 0);
  event("a/new", scope::kItemIsDir | scope::kItemCreated);
  event("a/new/inner", 0);
  event("", scope::kItemIsDir);
  auto taken = source.take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, (std::map<Path, bool>{{Path{}, false},
                                          {split("a"), false},
                                          {split("a/b"), false},
                                          {split("a/new"), true}}));
  EXPECT_FALSE(marks->entry("a/b/file"));
  // A later change inside leaves the folder whole.
  event("a/new/other", 0);
  EXPECT_TRUE(marks->entry("a/new")->whole);
  // A renamed folder is whole too; a changed one is not.
  event("c", scope::kItemIsDir | scope::kItemRenamed);
  event("d", scope::kItemIsDir);
  EXPECT_TRUE(marks->entry("c")->whole);
  EXPECT_FALSE(marks->entry("d")->whole);
}

TEST_F(ScopeTest, LostEventsMeanEverything) {
  scope::Source source(marks, at(2));
  event("a/f", 0);
  EXPECT_TRUE(source.take());
  for (std::uint32_t flags : {scope::kKernelDropped, scope::kUserDropped, scope::kMustScanSubDirs,
                              scope::kRootChanged, scope::kMount, scope::kUnmount}) {
    event("a/f", flags);
    EXPECT_FALSE(source.take()) << flags;
    source.set_since(g_now + std::chrono::seconds(1));
    EXPECT_TRUE(source.take()) << flags;
    source.set_since(at(2));
  }
  g_now += std::chrono::seconds(1);
  marks->mark_event(std::nullopt, 0);  // outside the root
  EXPECT_FALSE(source.take());
}

TEST_F(ScopeTest, OnlyMarksSinceTheSourcesInstant) {
  scope::Source source(marks, at(2));
  event("early/f", 0);  // at 2
  source.set_since(at(3));
  event("late/f", 0);  // at 3
  auto taken = source.take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, (std::map<Path, bool>{{split("late"), false}}));
  // Taking changes nothing; marked again, a path comes back.
  EXPECT_EQ(source.take(), taken);
  event("early/g", 0);
  EXPECT_EQ(source.take()->size(), 2u);
}

TEST_F(ScopeTest, MarksNoLiveSourceCanTakeAreForgotten) {
  auto source = std::make_unique<scope::Source>(marks, at(1));
  for (int i = 0; i < 10; ++i) event(("f" + std::to_string(i) + "/x").c_str(), 0);
  EXPECT_EQ(marks->size(), 10u);
  source->set_since(g_now);
  event("g/x", 0);
  // Only the marks at or after the source's instant stay.
  EXPECT_EQ(marks->size(), 2u);
  EXPECT_EQ(source->take()->size(), 2u);
  // A reader that wants older marks than were kept scans everything.
  scope::Source late(marks, at(2));
  EXPECT_FALSE(late.take());
}

TEST(ScopeNames, SplitAndJoin) {
  EXPECT_EQ(*scope::split_names(""), Path{});
  EXPECT_EQ(*scope::split_names("a/b"), split("a/b"));
  EXPECT_EQ(scope::join_names(split("a/b")), "a/b");
  for (const char* bad : {"a//b", "/a", "a/", "a/../b"}) {
    auto r = scope::split_names(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "joined from names");
  }
}

}  // namespace
}  // namespace tovik::scantest
