// Installing a release's file over a program in a temporary folder: the
// `binary` and `app` forms with a real second build that says it is
// 0.1.22, the checks that come before the program is touched, the kept
// previous copy, and the two renames where no exchange can be made. Where
// the behaviour needs only a program that runs and says its version, the
// program is a stand-in of a few kilobytes rather than the whole of tovik.
#include "engine/update/install.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "engine/update/run.h"
#include "protocol/update.h"
#include "testutil/as_nobody.h"
#include "testutil/file_text.h"
#include "testutil/stripped.h"
#include "testutil/temp_dir.h"
#include "update/archive_testutil.h"

namespace tovik::update {
namespace {

namespace fs = std::filesystem;
using testutil::error_of;
using testutil::put;
using testutil::slurp;

// The programs a place installs: 0.1.21 at first, then 0.1.22.
struct Builds {
  std::string old_exe, new_exe;
};
// The default for a Place. The constructor takes its builds by value, so moving from the parameter
// leaves these as they are.
const Builds kStandIns{TOVIK_BINARY_DIR "/tovik-stand-in-0.1.21", TOVIK_BINARY_DIR "/tovik-stand-in-0.1.22"};
// The real builds, stripped the first time a test asks for them.
Builds real_builds() {
  return {testutil::stripped(TOVIK_BINARY_DIR "/tovik"), testutil::stripped(TOVIK_BINARY_DIR "/tovik-0.1.22")};
}

std::uint64_t inode(const std::string& path) {
  struct stat st {};
  // Two paths with the same inode number are links to one file, which equal contents alone would
  // not show. A failed stat gives 0, so two missing files would compare equal; the tests pair this
  // with a question to the program about its version.
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string said(const std::string& exe) {
  // An error is folded into the text, so a comparison with an expected version fails and prints
  // the cause.
  Result<std::string> v = program_version(exe, "tovik");
  return v ? *v : "error: " + v.error().to_string();
}

// A program installed in a temporary folder, a release file for it, and
// the install of that file.
struct Place {
  testutil::TempDir tmp;
  Builds builds;
  Program program;
  protocol::update::ReleaseFile file;
  std::string address;
  // The file operations the install goes through. A default one does the real work; a test
  // replaces swap, rename or remove_any before go() to make a single step fail.
  Moves moves;

  explicit Place(Form form, Builds programs = kStandIns) : builds(std::move(programs)) {
    if (form == Form::Binary) {
      // For a binary, the path that is replaced and the executable that is run are the same file.
      program = {tmp.path() + "/bin/tovik", tmp.path() + "/bin/tovik", "tovik", Form::Binary};
      fs::create_directories(tmp.path() + "/bin");
    } else {
      const std::string bundle = tmp.path() + "/Applications/Tovik.app";
      // For an app, the path that is replaced is the whole bundle, while the executable asked for
      // its version lies inside it.
      program = {bundle, bundle + "/Contents/MacOS/tovik", "tovik", Form::App};
      fs::create_directories(bundle + "/Contents/MacOS");
    }
    // The folders have to exist by now, since copy_file creates none. A copy also means that the
    // install replaces this file and not the build itself.
    fs::copy_file(builds.old_exe, program.exe);
    address = tmp.path() + "/release/file";
    fs::create_directories(tmp.path() + "/release");
    if (form == Form::Binary) {
      release(slurp(builds.new_exe));
    } else {
      // In the tar entries '5' is a folder, '0' a plain file and '2' a symbolic link. The program
      // carries mode 0755 because it has to run once unpacked to say its version.
      release(testing::gzip_tar({{"Tovik.app/", '5', ""},
                                 {"Tovik.app/Contents/", '5', ""},
                                 {"Tovik.app/Contents/MacOS/", '5', ""},
                                 {"Tovik.app/Contents/MacOS/tovik", '0', slurp(builds.new_exe), 0755}}));
    }
    // release() leaves the form alone, so a case that swaps in another archive later keeps the
    // form chosen here.
    file.form = form;
  }
  // The release's file holds `bytes`, and the release says so.
  void release(const std::string& bytes) {
    // Size and digest come from the same bytes, so a file stored through here passes the download
    // checks. A case that wants them to fail changes one field afterwards.
    put(address, bytes);
    file.program = "tovik";
    file.url = address;
    file.size = bytes.size();
    file.sha256 = protocol::update::sha256_hex(bytes);
  }
  // The staging folder sits beside the program, in the folder that holds the binary or the bundle.
  // The download, the unpacking folder and the previous copy all have their places in it.
  std::string staging() const { return tmp.path() + (program.form == Form::App ? "/Applications/" : "/bin/") + ".tovik-update"; }
  // Reads the members at the time of the call, so whatever a test changed in file or moves
  // beforehand takes effect.
  Result<void> go(const std::string& version = "0.1.22") { return install(program, file, address, version, moves); }
};

TEST(Install, BothFormsAndTheChecksBeforeTheProgramIsTouched) {
  struct Case {
    const char* what;
    Form form;
    std::function<void(Place&)> before;
    // {address}, {part} and {tmp} stand for paths that are known once the case's Place exists;
    // they are filled in before the comparison.
    std::string error;  // its start; empty: installed
    std::string version = "0.1.22";
    bool real = false;  // the real builds rather than the stand-ins
  };
  // Taking 1 from the stated size makes the unchanged file one byte too long, and adding 1 makes
  // it one byte too short. The size limit is 2147483648 bytes, so kMaxProgramSize + 1 is the first
  // value refused, and it is refused on the stated number with no such file present.
  const Case cases[] = {
      {"binary", Form::Binary, nullptr, "", "0.1.22", true},
      {"app", Form::App, nullptr, "", "0.1.22", true},
      {"a digest in capitals", Form::Binary,
       [](Place& p) {
         for (char& c : p.file.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       ""},
      {"a leftover download", Form::Binary,
       [](Place& p) {
         // Place does not create the staging folder. If the download were added after these four
         // old bytes, its size and digest would no longer fit, so success shows that the leftover
         // was replaced.
         fs::create_directories(p.staging());
         put(p.staging() + "/tovik-0.1.22.part", "half");
       },
       ""},
      {"a version with a trailing .0", Form::Binary, nullptr, "", "0.1.22.0"},
      {"longer than stated", Form::Binary, [](Place& p) { p.file.size -= 1; }, "{address} is longer than the "},
      {"shorter than stated", Form::Binary, [](Place& p) { p.file.size += 1; }, "{address} was "},
      {"a wrong digest", Form::Binary, [](Place& p) { p.file.sha256 = std::string(64, '0'); },
       "{address} has SHA-256 "},
      {"more than a program may be", Form::Binary, [](Place& p) { p.file.size = kMaxProgramSize + 1; },
       "{address} is said to be 2147483649 bytes, more than a program may be"},
      {"another version inside", Form::Binary, nullptr, "the new tovik says it is 0.1.22, and the release says 0.1.23",
       "0.1.23"},
      {"a bundle and a stray file", Form::App,
       [](Place& p) {
         // Going through release() again gives the odd archive a fitting size and digest, so the
         // refusal comes from what it holds and not from the download checks.
         p.release(testing::gzip_tar({{"Tovik.app/", '5', ""}, {"README", '0', "hello"}}));
       },
       "{part} holds 2 entries, not one app bundle"},
      {"only a link named as a bundle", Form::App,
       [](Place& p) { p.release(testing::gzip_tar({{"x.app", '2', "/tmp"}})); },
       "{part} holds 1 entries, not one app bundle"},
      {"a member stepping up", Form::App,
       [](Place& p) { p.release(testing::gzip_tar({{"Tovik.app/", '5', ""}, {"../evil", '0', "x"}})); },
       "{part} holds ../evil, a name outside the folder it is unpacked into"},
      {"an absolute member", Form::App,
       [](Place& p) {
         // The absolute name points into the temporary folder, so a write that followed it would
         // land where the check for /abs below finds it.
         p.release(testing::gzip_tar({{"Tovik.app/", '5', ""}, {p.tmp.path() + "/abs", '0', "x"}}));
       },
       "{part} holds {tmp}/abs, a name outside the folder it is unpacked into"},
      {"a version that would name a path", Form::Binary, nullptr,
       "the release's version 1.0-../../x is not a version text that can name a file: nothing was installed",
       "1.0-../../x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Place p(c.form, c.real ? real_builds() : kStandIns);
    // Taken before the case's own change and before the install, to compare with whatever stands
    // there afterwards.
    const std::uint64_t old_inode = inode(p.program.exe);
    if (c.before) c.before(p);
    Result<void> done = p.go(c.version);
    const std::string part = p.staging() + "/tovik-" + c.version + ".part";
    if (c.error.empty()) {
      ASSERT_TRUE(done.ok()) << done.error().to_string();
      EXPECT_EQ(said(p.program.exe), "0.1.22");
      EXPECT_FALSE(fs::exists(part));
      if (c.form == Form::Binary) {
        const std::string previous = p.staging() + "/tovik-previous";
        EXPECT_EQ(inode(previous), old_inode) << "the previous copy is a link to the old file";
        EXPECT_EQ(said(previous), "0.1.21");
        // The mask drops the file type from st_mode and leaves the permission bits.
        struct stat st {};
        ASSERT_EQ(::stat(p.program.exe.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
      } else {
        EXPECT_EQ(said(p.staging() + "/tovik-previous.app/Contents/MacOS/tovik"), "0.1.21");
        EXPECT_FALSE(fs::exists(p.staging() + "/tovik-0.1.22")) << "the unpacking folder is gone";
      }
      continue;
    }
    std::string want = c.error;
    // Each placeholder is replaced once, so "{part} holds {tmp}/abs" gets both its paths. The
    // first pair spells out its type because the list's element type is deduced from it.
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"{address}", p.address},
                                   {"{part}", part}, {"{tmp}", p.tmp.path()}}) {
      if (const std::size_t at = want.find(from); at != std::string::npos) want.replace(at, from.size(), to);
    }
    // Compared by its start, since several expected texts stop before sizes or digests that differ
    // from build to build.
    EXPECT_TRUE(error_of(done).starts_with(want)) << error_of(done);
    EXPECT_EQ(inode(p.program.exe), old_inode) << "the installed program is untouched";
    EXPECT_EQ(said(p.program.exe), "0.1.21");
    EXPECT_FALSE(fs::exists(p.staging() + "/tovik-previous"));
    EXPECT_FALSE(fs::exists(p.staging() + "/tovik-previous.app"));
    if (c.form == Form::Binary) {
      EXPECT_FALSE(fs::exists(part)) << "a failed download leaves no .part";
    }
    // Nothing was written outside the staging folder.
    EXPECT_FALSE(fs::exists(p.tmp.path() + "/abs"));
    // "../evil" seen from the staging folder is Applications/evil, and seen from a folder inside
    // staging it is .tovik-update/evil. Both are looked at, whichever folder the unpacking starts
    // from.
    EXPECT_FALSE(fs::exists(p.tmp.path() + "/Applications/evil"));
    EXPECT_FALSE(fs::exists(p.tmp.path() + "/Applications/.tovik-update/evil"));
    // The version becomes part of file names in staging, so one with a slash has to be refused
    // before even that folder is made.
    if (c.version.find('/') != std::string::npos) {
      EXPECT_FALSE(fs::exists(p.staging())) << "nothing written";
    }
  }
}

TEST(Install, APreviousCopyThatCannotBeRemovedIsMovedAsideAndRemovedNextTime) {
  Place p(Form::Binary);
  const std::string previous = p.staging() + "/tovik-previous";
  fs::create_directories(p.staging());
  put(previous, "stuck");
  Moves real;
  p.moves.remove_any = [&](const std::string& path) -> Result<void> {
    // Fails for this one path; other removals go to the real operation, so the rest of the install
    // runs as usual.
    if (path == previous) return Error::os(EBUSY);
    return real.remove_any(path);
  };
  ASSERT_TRUE(p.go().ok());
  std::vector<std::string> olds;
  // The rest of the name is not fixed, so the moved copy is found by its prefix.
  for (const auto& e : fs::directory_iterator(p.staging()))
    if (e.path().filename().string().starts_with("tovik-old-")) olds.push_back(e.path());
  ASSERT_EQ(olds.size(), 1u);
  EXPECT_EQ(slurp(olds[0]), "stuck");
  EXPECT_EQ(said(previous), "0.1.21");

  // The next install removes it; a rename that fails too fails the install.
  p.moves = Moves();
  // Puts 0.1.21 back in place, so that the next install again has an older program to replace.
  fs::copy_file(p.builds.old_exe, p.program.exe, fs::copy_options::overwrite_existing);
  ASSERT_TRUE(p.go().ok());
  EXPECT_FALSE(fs::exists(olds[0]));
  fs::copy_file(p.builds.old_exe, p.program.exe, fs::copy_options::overwrite_existing);
  p.moves.remove_any = [&](const std::string& path) -> Result<void> {
    if (path == previous) return Error::os(EBUSY);
    return real.remove_any(path);
  };
  p.moves.rename = [&](const char* from, const char* to) {
    // Comparing with a std::string compares the text, not the pointers. The fake keeps the
    // contract of ::rename: -1, with the cause in errno.
    if (from == previous) {
      errno = EXDEV;
      return -1;
    }
    return ::rename(from, to);
  };
  EXPECT_TRUE(error_of(p.go()).starts_with("cannot remove " + previous + " (")) << error_of(p.go());
  EXPECT_EQ(said(p.program.exe), "0.1.21");
}

TEST(Install, WithoutAnExchangeTwoRenamesAndTheOldOneBackOnAFailure) {
  Place p(Form::App);
  // False without an error means that no exchange can be made here, which sends the install to its
  // two renames. The result has to look the same as after an exchange.
  p.moves.swap = [](const std::string&, const std::string&) -> Result<bool> { return false; };
  ASSERT_TRUE(p.go().ok());
  EXPECT_EQ(said(p.program.exe), "0.1.22");
  EXPECT_EQ(said(p.staging() + "/tovik-previous.app/Contents/MacOS/tovik"), "0.1.21");

  // The new one cannot be put in place: the old one goes back.
  Place q(Form::App);
  q.moves.swap = p.moves.swap;
  q.moves.rename = [&](const char* from, const char* to) {
    // Blocks the new bundle on its way to the program's path but lets the previous one through to
    // the same path, so the step back can succeed.
    if (to == q.program.path && std::string(from) != q.staging() + "/tovik-previous.app") {
      errno = EIO;
      return -1;
    }
    return ::rename(from, to);
  };
  EXPECT_TRUE(error_of(q.go()).starts_with("put the new one at " + q.program.path + ": ")) << error_of(q.go());
  EXPECT_EQ(said(q.program.exe), "0.1.21");

  // Nor can the old one go back: the message says where it is.
  q.moves.rename = [&](const char* from, const char* to) {
    if (to == q.program.path) {
      errno = EIO;
      return -1;
    }
    return ::rename(from, to);
  };
  // Run once and kept: afterwards the program lies in staging and not at its own path, so a second
  // call would start from another state.
  const std::string both = error_of(q.go());
  EXPECT_TRUE(both.starts_with("put the new one at " + q.program.path + ", nor the old one back (")) << both;
  EXPECT_NE(both.find("): it is " + q.staging() + "/tovik-previous.app"), std::string::npos) << both;
}

TEST(Install, TarIsTheSystemsNeverOneFoundOnThePath) {
  testutil::TempDir fake;
  const std::string marker = fake.path() + "/ran";
  // If this tar were run it would leave the marker and fail, so both the install's result and the
  // missing marker speak against it.
  put(fake.path() + "/tar", "#!/bin/sh\ntouch " + marker + "\nexit 1\n");
  ::chmod((fake.path() + "/tar").c_str(), 0755);
  // Copied into a string before setenv, which may invalidate the pointer getenv returned.
  const std::string path = ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (fake.path() + ":" + path).c_str(), 1);
  Place p(Form::App);
  // The result is held until PATH is restored, so a failed check cannot leave the fake folder on
  // the path for later tests.
  Result<void> done = p.go();
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_TRUE(done.ok()) << done.error().to_string();
  EXPECT_FALSE(fs::exists(marker));
}

TEST(Install, AFolderThisUserCannotWriteGetsNothingDownloaded) {
  Place p(Form::Binary);
  ::chmod(p.tmp.path().c_str(), 0755);
  const std::string folder = p.tmp.path() + "/bin";
  const std::string report = testutil::as_nobody([&]() -> std::string {
    const std::string want = folder + " cannot be written by this user, so nothing can be installed there: its "
                                      "owner can, with `tovik update now`";
    const std::string got = error_of(p.go());
    // What comes back from the run as another user is a text: nothing when the message is the
    // expected one, otherwise the message itself, which the check outside then prints.
    return got == want ? "" : got;
  });
  EXPECT_EQ(report, "");
  EXPECT_FALSE(fs::exists(p.staging()));
}

}  // namespace
}  // namespace tovik::update
