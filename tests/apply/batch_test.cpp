// Batched writes of new small files: how steps are gathered into batches,
// what a batch leaves for the create steps, and a batch cut short by a
// full disk.
#include <gtest/gtest.h>

#include <filesystem>

#include "apply/run_testutil.h"
#include "engine/apply/batch.h"
#include "engine/apply/flush.h"

namespace tovik::apply {
namespace {

using namespace testing;

std::vector<TopoOp> creates(RunRoot& r, std::size_t n, const ObjectId& parent = kRootId, std::size_t size = 10) {
  std::vector<TopoOp> steps;
  for (std::size_t i = 0; i < n; ++i) {
    const ObjectId o = id(static_cast<std::uint8_t>(i + 1));
    const Link l = at(parent, "f" + std::to_string(i));
    r.decide(o, {l}, r.file(std::string(size, static_cast<char>('a' + i % 26)) + std::to_string(i)));
    steps.push_back(TopoOp::create(o, l));
  }
  return steps;
}

TEST(WriteBatch, AHundredNewFilesAreWrittenAsBatchesOf64And36) {
  RunRoot r;
  auto steps = creates(r, 100);
  Applier a = r.runner();
  EXPECT_EQ(write_batch(a, steps, r.decided, {}), 64u);
  ASSERT_EQ(a.written.size(), 64u);
  for (std::size_t i = 0; i < 64; ++i) {
    EXPECT_EQ(a.written[i].first, steps[i].object);
    ASSERT_TRUE(a.written[i].second.ok());
    EXPECT_TRUE(a.written[i].second->flushed);
    EXPECT_TRUE(a.written[i].second->file.valid());
  }
  EXPECT_EQ(r.leftovers(), 64u);
  EXPECT_EQ(write_batch(a, std::span<const TopoOp>(steps).subspan(64), r.decided, {}), 36u);
  // The first batch's files nobody placed are gone with the second batch.
  EXPECT_EQ(a.written.size(), 36u);
  EXPECT_EQ(r.leftovers(), 36u);
  a.written.clear();
  EXPECT_EQ(r.leftovers(), 0u);
  EXPECT_TRUE(a.touched_folders.contains(kRootId));
}

TEST(WriteBatch, StopsAt16MiB) {
  RunRoot r;
  auto steps = creates(r, 6, kRootId, 4 << 20);
  Applier a = r.runner();
  // Four files of 4 MiB and a little reach 16 MiB.
  EXPECT_EQ(write_batch(a, steps, r.decided, {}), 4u);
  EXPECT_EQ(a.written.size(), 4u);
}

TEST(WriteBatch, AFileInAFolderNotMadeYetEndsTheBatch) {
  RunRoot r;
  auto steps = creates(r, 3);
  r.decide(id(50), {at(kRootId, "newdir")}, RunRoot::folder());
  steps.insert(steps.begin() + 1, TopoOp::create(id(50), at(kRootId, "newdir")));  // passed over
  r.decide(id(51), {at(id(50), "inside")}, r.file("inside"));
  steps.insert(steps.begin() + 3, TopoOp::create(id(51), at(id(50), "inside")));
  Applier a = r.runner();
  EXPECT_EQ(write_batch(a, steps, r.decided, {}), 3u);
  ASSERT_EQ(a.written.size(), 2u);
  EXPECT_EQ(a.written[0].first, id(1));
  EXPECT_EQ(a.written[1].first, id(2));
}

TEST(WriteBatch, ASingleFileOrAnExcludedFolderIsNotBatched) {
  RunRoot r;
  auto steps = creates(r, 1);
  steps.push_back(TopoOp::unlink(id(9), at(kRootId, "x")));
  Applier a = r.runner();
  EXPECT_EQ(write_batch(a, steps, r.decided, {}), 1u);
  EXPECT_TRUE(a.written.empty());
  EXPECT_FALSE(a.flushers);

  RunRoot r2;
  auto in_dir = creates(r2, 5, id(200));
  Applier b = r2.runner();
  b.current[id(200)].content = Content::dir();
  b.current[id(200)].links = {at(kRootId, "given-up")};
  write_batch(b, in_dir, r2.decided, {id(200)});
  EXPECT_TRUE(b.written.empty());
}

TEST(WriteBatch, TheRunPlacesBatchedFilesWithoutWritingThemTwice) {
  RunRoot r;
  creates(r, 70);
  auto applied = r.runner().run(r.decisions());
  ASSERT_TRUE(applied.ok()) << applied.error().to_string();
  EXPECT_EQ(applied->applied, 70u);
  for (std::size_t i = 0; i < 70; ++i) {
    EXPECT_EQ(read_file(r.path("f" + std::to_string(i))),
              std::string(10, static_cast<char>('a' + i % 26)) + std::to_string(i));
  }
  EXPECT_EQ(r.leftovers(), 0u);
}

TEST(WriteBatch, AFullDiskKeepsWhatWasWrittenAndTheFileThatHitItSaysSo) {
  testutil::Tmpfs small(64 * 1024);
  if (!small.mounted()) GTEST_SKIP() << small.reason();
  RunRoot r;  // its state stays on the ordinary disk
  ::mkdir((small / ".tovik").c_str(), 0700);
  ::mkdir((small / ".tovik/stage").c_str(), 0700);
  ::mkdir((small / ".tovik/chunks").c_str(), 0700);
  auto root = fsops::Dir::open(small.path()).take();
  auto state_dir = fsops::Dir::open(small / ".tovik").take();
  // Forty files of one page each, all from one spooled chunk.
  const std::string page(4000, 'p');
  const ChunkRef c = applytest::chunk_ref(page);
  testutil::write_file(small / (".tovik/chunks/" + hex::encode(c.hash.span())), page);
  RevisionBody body;
  body.content = r.manifest(page.size(), {Segment{0, {c}}});
  body.metadata.mode = 0100644;
  for (std::uint8_t i = 1; i <= 40; ++i) r.decide(id(i), {at(kRootId, "p" + std::to_string(i))}, body);
  Applier a(ApplyRoot{&root, &state_dir, r.prefix, &r.db}, {});
  a.rows = &r.rows;
  a.server = &r.server;
  auto applied = std::move(a).run(r.decisions());
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error().to_string().rfind("this disk is full: nothing was lost; free space and sync again", 0),
            0u)
      << applied.error().to_string();
  std::size_t placed = 0;
  for (int i = 1; i <= 40; ++i) {
    if (std::filesystem::exists(small / ("p" + std::to_string(i)))) {
      ++placed;
      EXPECT_EQ(read_file(small / ("p" + std::to_string(i))), page);
    }
  }
  EXPECT_GT(placed, 0u);
  EXPECT_LT(placed, 40u);
  // Every file that did not land left no temporary behind.
  for (const auto& e : std::filesystem::directory_iterator(small.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(r.prefix)) << e.path();
  }
}

}  // namespace
}  // namespace tovik::apply
