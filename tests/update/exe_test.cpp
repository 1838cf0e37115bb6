// The running executable's path and stamp, and a file replaced on disk.
#include "engine/update/exe.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace tovik::update {
namespace {

namespace fs = std::filesystem;

// Checks that the program's own path is resolved and its stamp kept, and that a file's stamp
// follows links and changes when another file is renamed over it.
TEST(Exe, PathIsCanonicalAndStampKept) {
  ASSERT_TRUE(exe_path());
  EXPECT_EQ(*exe_path(), fs::canonical("/proc/self/exe").string());
  ASSERT_TRUE(exe_stamp());
  EXPECT_EQ(exe_stamp(), file_stamp(*exe_path()));
  // Equal addresses show that both calls return the same stored stamp, not two equal ones.
  EXPECT_EQ(&exe_stamp(), &exe_stamp());
}

TEST(Exe, AFileReplacedByHandHasAnotherStamp) {
  std::string tmpl = (fs::temp_directory_path() / "tovik-exe-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(tmpl.data()));
  const std::string file = tmpl + "/prog", link = tmpl + "/link";
  std::ofstream(file) << "one";
  fs::create_symlink(file, link);
  const auto before = file_stamp(link);
  ASSERT_TRUE(before);
  EXPECT_EQ(before, file_stamp(file)) << "links are followed";
  // The bytes are the same, so the content cannot explain a new stamp. Both files exist until the
  // rename, which forces different inodes.
  std::ofstream(tmpl + "/new") << "one";
  fs::rename(tmpl + "/new", file);
  const auto after = file_stamp(file);
  ASSERT_TRUE(after);
  EXPECT_NE(before, after);
  EXPECT_NE(before->inode, after->inode);
  EXPECT_FALSE(file_stamp(tmpl + "/missing"));
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace tovik::update
