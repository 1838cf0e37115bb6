// Writing objects under temporary names from the chunk spool and the local
// file, without a server: sources, holes, links, failures and spool counts.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "engine/apply/applier.h"
#include "engine/apply/write.h"
#include "engine/state/state.h"
#include "engine/state/work_names.h"
#include "apply/apply_testutil.h"
#include "fs/fsops_testutil.h"
#include "protocol/hex.h"

namespace tovik::apply {
namespace {

using namespace applytest;
using testutil::read_file;
using testutil::TempDir;
using testutil::write_file;

struct Fixture : ApplyFixture {
  std::shared_ptr<const fsops::Dir> folder = std::make_shared<fsops::Dir>(fsops::Dir::open(tmp.path()).take());
  std::vector<std::string> temps() { return leftover_names(); }
};

RevisionBody body(Content c, std::uint32_t mode = 0100640) {
  RevisionBody b;
  b.content = std::move(c);
  b.metadata.mode = mode;
  b.metadata.mtime = Timestamp{1'600'000'000, 0};
  return b;
}

TEST(WriteObject, FileFromTheSpoolWithItsMetadata) {
  Fixture f;
  f.spool("hello ");
  f.spool("world");
  Content c = f.manifest(11, {Segment{0, {chunk_ref("hello "), chunk_ref("world")}}});
  Applier a = f.applier();
  a.is_superuser = false;
  auto temp = write_object(a, f.folder, id(1), body(c), Path{Name::trusted("f")});
  ASSERT_TRUE(temp.ok()) << temp.error().text;
  EXPECT_EQ(temp->name().rfind(f.prefix, 0), 0u);
  EXPECT_EQ(temp->name().size(), 60u);
  EXPECT_EQ(read_file(f.tmp / temp->name()), "hello world");
  ASSERT_TRUE(temp->stat);
  EXPECT_EQ(temp->stat->mode, 0640u);
  EXPECT_EQ(temp->stat->mtime.sec, 1'600'000'000);
  EXPECT_EQ(a.metadata_applied, std::vector<std::string>{"f"});
  // Dropping the temporary removes its entry.
  const std::string name = temp->name();
  { Temp gone = std::move(temp).value(); }
  EXPECT_FALSE(std::filesystem::exists(f.tmp / name));
}

TEST(WriteObject, UnchangedChunksComeFromTheLocalFile) {
  Fixture f;
  write_file(f.tmp / "f", "AAAABBBB");
  Content old = f.manifest(8, {Segment{0, {chunk_ref("AAAA"), chunk_ref("BBBB")}}});
  Content now = f.manifest(12, {Segment{0, {chunk_ref("BBBB"), chunk_ref("CCCC"), chunk_ref("AAAA")}}});
  Applier a = f.applier();
  CurNode cur;
  cur.content = old;
  cur.links.insert(Link(kRootId, Name::trusted("f")));
  a.current[id(1)] = cur;
  // "CCCC" is nowhere: without a server the write fails and leaves nothing.
  auto missing = write_object(a, f.folder, id(1), body(now), Path{Name::trusted("f")});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, StepError::Kind::Fatal);
  EXPECT_EQ(missing.error().error->to_string(), "chunk " + chunk_ref("CCCC").hash.to_string() + " is not available");
  EXPECT_TRUE(f.temps().empty());
  // A spool file with wrong bytes is passed over; with the chunk spooled the
  // rest comes from the local file.
  write_file(f.tmp / (".tovik/chunks/" + hex::encode(chunk_ref("AAAA").hash.span())), "XXXX");
  f.spool("CCCC");
  auto temp = write_object(a, f.folder, id(1), body(now), Path{Name::trusted("f")});
  ASSERT_TRUE(temp.ok()) << temp.error().text;
  EXPECT_EQ(read_file(f.tmp / temp->name()), "BBBBCCCCAAAA");
}

TEST(WriteObject, HolesStayHolesAndEmptyFilesAreEmpty) {
  Fixture f;
  const std::string data(4096, 'd');
  f.spool(data);
  // 1 MiB apparent size, one 4 KiB run in the middle, a hole at the end.
  Content sparse = f.manifest(1 << 20, {Segment{512 << 10, {chunk_ref(data)}}});
  Applier a = f.applier();
  auto temp = write_object(a, f.folder, id(1), body(sparse), Path{Name::trusted("s")});
  ASSERT_TRUE(temp.ok()) << temp.error().text;
  struct stat st {};
  ASSERT_EQ(::stat((f.tmp / temp->name()).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1 << 20);
  EXPECT_LT(st.st_blocks * 512, 64 << 10);
  EXPECT_EQ(read_file(f.tmp / temp->name()).substr(512 << 10, 4096), data);

  Content empty = f.manifest(0, {});
  auto e = write_object(a, f.folder, id(2), body(empty), Path{Name::trusted("e")});
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->stat->size, 0u);
}

TEST(WriteObject, LinksAndFolders) {
  Fixture f;
  Applier a = f.applier();
  auto link = write_object(a, f.folder, id(1), body(Content::symlink("target/elsewhere"), 0120777), Path{Name::trusted("l")});
  ASSERT_TRUE(link.ok()) << link.error().text;
  EXPECT_FALSE(link->file.valid());
  EXPECT_FALSE(link->stat);
  EXPECT_EQ(std::filesystem::read_symlink(f.tmp / link->name()).string(), "target/elsewhere");
  auto dir = write_object(a, f.folder, id(2), body(Content::dir(), 040755), Path{Name::trusted("d")});
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().text, "a directory has no temporary");
}

TEST(WriteObject, SpooledChunkStaysUntilItsLastUse) {
  Fixture f;
  f.spool("shared");
  Content c = f.manifest(6, {Segment{0, {chunk_ref("shared")}}});
  Applier a = f.applier();
  const Hash h = chunk_ref("shared").hash;
  a.chunk_uses[h] = 3;
  a.spooled.insert(h);
  const std::string spool_file = f.tmp / (".tovik/chunks/" + hex::encode(h.span()));
  for (std::uint8_t n = 1; n <= 3; ++n) {
    a.fetch_plan[id(n)] = {chunk_ref("shared")};
    a.write_order.push_back(id(n));
  }
  for (std::uint8_t n = 1; n <= 3; ++n) {
    EXPECT_TRUE(std::filesystem::exists(spool_file)) << int(n);
    auto t = write_object(a, f.folder, id(n), body(c), Path{Name::trusted("f")});
    ASSERT_TRUE(t.ok());
    EXPECT_FALSE(a.fetch_plan.contains(id(n)));
  }
  EXPECT_FALSE(std::filesystem::exists(spool_file));
  EXPECT_FALSE(a.chunk_uses.contains(h));
  // A write that fails still gives up its planned uses.
  a.chunk_uses[h] = 1;
  a.fetch_plan[id(4)] = {chunk_ref("shared")};
  auto failed = write_object(a, f.folder, id(4), body(Content::file(6, Hash())), Path{Name::trusted("g")});
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(a.chunk_uses.contains(h));
  EXPECT_TRUE(f.temps().empty());
}

TEST(LoadManifest, OfflineMissingManifestIsNamed) {
  Fixture f;
  const Hash h = Hash::of(std::string_view("nothing"));
  auto m = load_manifest(f.db, nullptr, h);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().to_string(), "manifest " + h.to_string() + " is not available offline");
}

}  // namespace
}  // namespace tovik::apply
