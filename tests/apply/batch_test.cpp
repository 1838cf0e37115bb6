// Batched writes of new small files: how steps are gathered into batches,
// what a batch leaves for the create steps, and a batch cut short by a
// full disk.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>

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
  RunState a = r.run_state();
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
  RunState a = r.run_state();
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
  RunState a = r.run_state();
  EXPECT_EQ(write_batch(a, steps, r.decided, {}), 3u);
  ASSERT_EQ(a.written.size(), 2u);
  EXPECT_EQ(a.written[0].first, id(1));
  EXPECT_EQ(a.written[1].first, id(2));
}

TEST(WriteBatch, ASingleFileOrAnExcludedFolderIsNotBatched) {
  RunRoot r;
  auto steps = creates(r, 1);
  steps.push_back(TopoOp::unlink(id(9), at(kRootId, "x")));
  RunState a = r.run_state();
  EXPECT_EQ(write_batch(a, steps, r.decided, {}), 1u);
  EXPECT_TRUE(a.written.empty());
  EXPECT_FALSE(a.flushers);

  RunRoot r2;
  auto in_dir = creates(r2, 5, id(200));
  RunState b = r2.run_state();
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

// Counts the flushes of a run's batches, per file (by inode), through the
// flush queue's own flush function.
struct FlushCount {
  std::mutex mu;
  std::map<ino_t, int> per_file;
  int calls = 0;

  void into(RunState& a) {
    a.flushers = std::make_unique<Flushers>();
    a.flushers->queue().flush = [this](int fd) -> Result<void> {
      struct stat st {};
      ::fstat(fd, &st);
      std::lock_guard<std::mutex> l(mu);
      ++calls;
      ++per_file[st.st_ino];
      return ok();  // the count is the point, not the disk
    };
  }
};

TEST(WriteBatch, EveryNewFileOfARunIsFlushedOnceByItsBatch) {
  struct Case {
    std::size_t files;
    int by_batches;  // the rest are single files, flushed by their own step
  };
  for (const Case c : {Case{2, 2}, Case{130, 130}, Case{129, 128}}) {
    SCOPED_TRACE(c.files);
    RunRoot r;
    creates(r, c.files);
    FlushCount count;
    RunState a = r.run_state();
    count.into(a);
    auto applied = run_steps(std::move(a), r.decisions());
    ASSERT_TRUE(applied.ok()) << applied.error().to_string();
    EXPECT_EQ(applied->applied, c.files);
    EXPECT_EQ(count.calls, c.by_batches);
    EXPECT_EQ(count.per_file.size(), static_cast<std::size_t>(c.by_batches));
    for (const auto& [ino, n] : count.per_file) EXPECT_EQ(n, 1) << ino;
    for (std::size_t i = 0; i < c.files; ++i) {
      struct stat st {};
      ASSERT_EQ(::lstat(r.path("f" + std::to_string(i)).c_str(), &st), 0) << i;
      // A placed file is the very inode its batch flushed.
      if (i < static_cast<std::size_t>(c.by_batches)) {
        EXPECT_TRUE(count.per_file.contains(st.st_ino)) << i;
      }
    }
    EXPECT_EQ(r.leftovers(), 0u);
  }
}

TEST(WriteBatch, FilesInAFolderTheRunMakesAreBatchedOnceItIsThere) {
  RunRoot r;
  r.decide(id(200), {at(kRootId, "made")}, RunRoot::folder());
  for (std::uint8_t i = 1; i <= 40; ++i) {
    r.decide(id(i), {at(i % 2 ? kRootId : id(200), "f" + std::to_string(i))}, r.file("bytes " + std::to_string(i)));
  }
  FlushCount count;
  RunState a = r.run_state();
  count.into(a);
  auto applied = run_steps(std::move(a), r.decisions());
  ASSERT_TRUE(applied.ok()) << applied.error().to_string();
  EXPECT_EQ(applied->applied, 41u);
  // Twenty files at the root and twenty in the new folder: two batches at
  // least, every file flushed once, none by itself.
  EXPECT_EQ(count.calls, 40);
  EXPECT_EQ(count.per_file.size(), 40u);
  EXPECT_EQ(read_file(r.path("made/f2")), "bytes 2");
  EXPECT_EQ(read_file(r.path("f1")), "bytes 1");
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
  Applier a(ApplyRoot{&root, &state_dir, r.prefix, &r.db}, {}, ApplyInputs{nullptr, {}, {}, &r.rows, nullptr, &r.server});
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
