#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <thread>

#include "engine/detect/scan.h"
#include "engine/detect/steady.h"
#include "engine/fs/chunk_keep.h"
#include "engine/fs/chunker.h"
#include "engine/fs/progress.h"
#include "scan_testutil.h"

namespace tovik::scantest {
namespace {

constexpr const char* kPrefix = ".tovik-tmp-0123456789abcdef0123456789abcdef-";

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp.path().empty());
    // Ten seconds on: nothing is racy and nothing waits, unless a test says.
    clock.now = scan::Clock::system().wall_ns() + 10 * kSecond;
    opt.clock = &clock;
    opt.temp_prefix = kPrefix;
  }

  std::string at(const std::string& rel) const { return tmp.path() + "/" + rel; }
  void file(const std::string& rel, const std::string& bytes = "") { write_file(at(rel), bytes); }
  void dir(const std::string& rel) { ASSERT_EQ(::mkdir(at(rel).c_str(), 0755), 0) << rel; }
  void link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(::symlink(target.c_str(), at(rel).c_str()), 0) << rel;
  }

  scan::ScanResult run() {
    auto d = fsops::Dir::open(tmp.path());
    EXPECT_TRUE(d.ok());
    auto r = scan::scan(*d, opt);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    return r.ok() ? std::move(r).take() : scan::ScanResult{};
  }

  // Rows for every file record of a scan, as a later scan would know them.
  static void known_from(const scan::ScanResult& r, scan::MapKnownRows& rows) {
    for (const auto& e : r.entries)
      if (e) rows.insert(row_of(e->fp, e->racy != 0, e->incomplete != 0, e->content, e->metadata));
  }

  TempDir tmp;
  FakeClock clock;
  scan::Options opt;
};

TEST_F(ScanTest, WalksInNameOrderFinishingFoldersAfterTheirEntries) {
  file("a", "alpha");
  dir("b");
  file("b/c", "gamma");
  dir("b/d");
  file("b/d/e", "alpha");
  dir("f");
  link("b/c", "l");
  dir(".tovik");
  file(".tovik/state", "not scanned");
  dir("b/.tovik");

  auto r = run();
  EXPECT_EQ(entry_paths(r),
            (std::vector<std::string>{"a", "b/.tovik/", "b/c", "b/d/e", "b/d/", "b/", "f/", "l"}));
  EXPECT_EQ(r.slot_count, 8u);
  EXPECT_EQ(r.walked_slots, 8u);
  EXPECT_FALSE(r.slots.has_value());
  EXPECT_TRUE(r.skips.empty());
  EXPECT_FALSE(r.folders_changed);
  EXPECT_FALSE(r.stopped);
  EXPECT_FALSE(r.listed.has_value());

  const auto* a = find(r, "a");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(a->content.file(), nullptr);
  EXPECT_EQ(a->content.file()->size, 5u);
  EXPECT_EQ(a->content, find(r, "b/d/e")->content);
  EXPECT_EQ(r.manifests.size(), 2u);  // alpha and gamma, once each
  EXPECT_LT(r.manifests[0].first, r.manifests[1].first);
  EXPECT_EQ(find(r, "l")->content, Content::symlink("b/c"));
  EXPECT_TRUE(r.root.paths.empty());
  EXPECT_TRUE(r.root.content.is_dir());

  // The folder table: the root, then b, .tovik, d and f as they were met.
  ASSERT_EQ(r.folders.size(), 5u);
  EXPECT_EQ(r.folder_path(0), Path{});
  auto b = r.folder_at(path_of({"b"}));
  ASSERT_TRUE(b);
  EXPECT_EQ(r.folder_path(*b), path_of({"b"}));
  auto d = r.folder_at(path_of({"b", "d"}));
  ASSERT_TRUE(d);
  EXPECT_EQ(r.folders[*d].parent, *b);
  EXPECT_EQ(r.folder_path(*d), path_of({"b", "d"}));
  EXPECT_EQ(r.folders[*d].node, scan::Slot::entry(4));
  EXPECT_EQ(r.folders[*b].node, scan::Slot::entry(5));
  EXPECT_EQ(r.folder_at(Path{}), 0u);
  EXPECT_FALSE(r.folder_at(path_of({"a"})));
  EXPECT_FALSE(r.folder_at(path_of({"b", "x"})));
  EXPECT_FALSE(r.folder_at(path_of({".tovik"})));
  EXPECT_TRUE(r.folder_at(path_of({"b", ".tovik"})));
  EXPECT_EQ(r.order.size(), 4u);

  // An empty folder counts as one entry and has neither flag.
  EXPECT_EQ(find(r, "f")->holds_excluded, 0);
  EXPECT_EQ(find(r, "f")->only_excluded, 0);
}

TEST_F(ScanTest, FolderTableOrderAndLookups) {
  dir("a");
  dir("ab");
  dir("abc");
  dir("x");
  dir("x/a");
  dir("x/ab");
  auto r = run();
  std::vector<Path> by_order;
  for (std::uint32_t row : r.order) by_order.push_back(r.folder_path(row));
  EXPECT_EQ(by_order, (std::vector<Path>{path_of({"a"}), path_of({"ab"}), path_of({"abc"}), path_of({"x"}),
                                         path_of({"x", "a"}), path_of({"x", "ab"})}));
  for (const Path& p : by_order) {
    auto row = r.folder_at(p);
    ASSERT_TRUE(row) << scan::display_path(p);
    EXPECT_EQ(r.folder_path(*row), p);
  }
  EXPECT_FALSE(scan::ScanResult{}.folder_at(Path{}));
  EXPECT_EQ(scan::display_path(Path{}), "");
  EXPECT_EQ(scan::display_path(path_of({"a", "b\xff"})), "a/b\\xff");
  EXPECT_EQ(scan::display_child_path(std::nullopt, "n\xfe"), "n\\xfe");
  EXPECT_EQ(scan::display_child_path(path_of({"a", "b"}), "c"), "a/b");
}

TEST_F(ScanTest, UnchangedFilesAreTakenFromKnownRowsWithoutReading) {
  file("one", std::string(100000, 'x'));
  dir("d");
  file("d/two", "two");
  file("d/three", "three");
  auto first = run();
  scan::MapKnownRows rows;
  known_from(first, rows);

  auto progress = progress::Progress::create();
  auto installed = progress::install(progress);
  opt.known = &rows;
  auto second = run();
  EXPECT_EQ(progress->files_read.load(), 0u);
  EXPECT_EQ(progress->bytes_read.load(), 0u);
  EXPECT_EQ(progress->entries.load(), 4u);
  EXPECT_EQ(progress->entries_known.load(), 4u);
  EXPECT_TRUE(second.manifests.empty());  // only files read bring their manifests
  EXPECT_EQ(entry_paths(second), entry_paths(first));
  for (std::size_t i = 0; i < first.entries.size(); ++i) EXPECT_EQ(*second.entries[i], *first.entries[i]);

  // One changed file is read, and only that one.
  file("d/two", "changed");
  auto third = run();
  EXPECT_EQ(progress->files_read.load(), 1u);
  EXPECT_EQ(progress->bytes_read.load(), 7u);
  EXPECT_EQ(find(third, "d/two")->content.file()->size, 7u);

  // A known row that is racy or incomplete vouches for nothing.
  scan::MapKnownRows racy;
  for (const auto& e : third.entries)
    if (e) racy.insert(row_of(e->fp, true, false, e->content, e->metadata));
  opt.known = &racy;
  run();
  EXPECT_EQ(progress->files_read.load(), 4u);
}

TEST_F(ScanTest, AFreshlyChangedFileIsReadOnlyAfterItSettles) {
  file("f", "fresh");
  const std::int64_t c = ctime_ns(at("f"));
  clock.now = c + 50'000'000;  // changed 50 ms ago
  auto r = run();
  ASSERT_EQ(clock.sleeps.size(), 1u);
  EXPECT_EQ(clock.sleeps[0], 200'000'000);
  ASSERT_NE(find(r, "f"), nullptr);
  EXPECT_EQ(find(r, "f")->racy, 0);  // 250 ms old by the time it was read

  clock.sleeps.clear();
  clock.now = c - kSecond;  // a change time in the future waits the whole 250 ms
  run();
  ASSERT_EQ(clock.sleeps.size(), 1u);
  EXPECT_EQ(clock.sleeps[0], 250'000'000);
}

TEST_F(ScanTest, AFileThatKeepsChangingIsRetriedThenSkipped) {
  file("busy", "data");
  file("calm", "data");
  // Every wait before a read sees the file change again.
  clock.now = ctime_ns(at("busy"));
  int mode = 0600;
  clock.on_sleep = [&] {
    mode ^= 0100;
    ::chmod(at("busy").c_str(), mode);
    clock.now = ctime_ns(at("busy"));
  };
  auto r = run();
  ASSERT_EQ(r.skips.size(), 1u);
  EXPECT_EQ(r.skips[0].path, "busy");
  EXPECT_EQ(r.skips[0].kind, SkipKind::KeepsChanging);
  EXPECT_FALSE(r.skips[0].detail);
  EXPECT_EQ(r.skipped, std::vector<Path>{path_of({"busy"})});
  EXPECT_TRUE(r.unreadable.empty());
  ASSERT_EQ(r.skipped_inodes.size(), 1u);
  EXPECT_EQ(find(r, "busy"), nullptr);
  ASSERT_NE(find(r, "calm"), nullptr);
  EXPECT_EQ(clock.sleeps.size(), 4u);  // three tries at busy, one at calm

  // A change during the first wait only: read at the second try.
  int changes = 0;
  clock.sleeps.clear();
  clock.now = ctime_ns(at("busy"));
  clock.on_sleep = [&] {
    if (changes++ == 0) ::chmod(at("busy").c_str(), 0644);
    clock.now = ctime_ns(at("busy")) + kSecond;
  };
  r = run();
  EXPECT_TRUE(r.skips.empty());
  EXPECT_NE(find(r, "busy"), nullptr);
}

TEST_F(ScanTest, AFileWrittenWhileItIsReadIsNotTrusted) {
  // 32 MiB takes several clock ticks to read, and another thread keeps
  // changing the file's status all the while.
  file("big", std::string(32 << 20, 'b'));
  std::atomic<bool> done{false};
  std::thread toggler([&] {
    int mode = 0600;
    while (!done.load()) {
      mode ^= 0100;
      ::chmod(at("big").c_str(), mode);
    }
  });
  auto r = run();
  done = true;
  toggler.join();
  ASSERT_EQ(r.skips.size(), 1u);
  EXPECT_EQ(r.skips[0].kind, SkipKind::KeepsChanging);
  EXPECT_FALSE(r.skips[0].detail);
  EXPECT_TRUE(r.manifests.empty());
}

TEST_F(ScanTest, AFileEmptiedAMomentAgoIsNotTaken) {
  file("saved", "");
  auto d = fsops::Dir::open(tmp.path());
  ASSERT_TRUE(d.ok());
  const fsops::Stat now = d->stat("saved").take();
  scan::MapKnownRows rows;
  Fingerprint was{now.dev, now.ino, 10, {1, 0}, {1, 0}, now.btime};
  rows.insert(row_of(was, false, false, Content::file(10, Hash{}), std::nullopt));
  opt.known = &rows;
  const std::int64_t c = ctime_ns(at("saved"));

  clock.now = c + 1'500'000'000;
  auto r = run();
  ASSERT_EQ(r.skips.size(), 1u);
  EXPECT_EQ(r.skips[0].kind, SkipKind::KeepsChanging);
  EXPECT_EQ(r.skips[0].detail, "emptied a moment ago, as a program saving it does first");
  EXPECT_EQ(find(r, "saved"), nullptr);
  EXPECT_EQ(r.skipped_inodes, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{now.dev, now.ino}}));

  clock.now = c + 2 * kSecond;
  r = run();
  EXPECT_TRUE(r.skips.empty());
  ASSERT_NE(find(r, "saved"), nullptr);
  EXPECT_EQ(find(r, "saved")->content.file()->size, 0u);
}

TEST_F(ScanTest, ANewEmptyFileOnAFreedInodeIsANewFile) {
  // The row at the inode is of a file removed a moment ago, which a new
  // empty file now has: a birth time of its own (or none against one)
  // makes it another file, taken at once and holding nothing back.
  file("fresh", "");
  auto d = fsops::Dir::open(tmp.path());
  ASSERT_TRUE(d.ok());
  const fsops::Stat now = d->stat("fresh").take();
  if (!now.btime) GTEST_SKIP() << "this file system keeps no birth time";
  const std::optional<Timestamp> others[] = {Timestamp{now.btime->sec - 60, now.btime->nsec}, std::nullopt};
  for (const std::optional<Timestamp>& other : others) {
    scan::MapKnownRows rows;
    Fingerprint was{now.dev, now.ino, 10, {1, 0}, {1, 0}, other};
    rows.insert(row_of(was, false, false, Content::file(10, Hash{}), std::nullopt));
    opt.known = &rows;
    clock.now = ctime_ns(at("fresh")) + 500'000'000;
    const auto r = run();
    EXPECT_TRUE(r.skips.empty()) << ::testing::PrintToString(r.skips);
    EXPECT_TRUE(r.skipped_inodes.empty());
    ASSERT_NE(find(r, "fresh"), nullptr);
    EXPECT_EQ(find(r, "fresh")->content.file()->size, 0u);
  }
}

TEST_F(ScanTest, RacyTimes) {
  // The wall clock against a change time, with and without slack.
  fsops::Stat st;
  st.ctime = {100, 0};
  const std::int64_t c = 100 * kSecond;
  struct Case {
    std::int64_t age;
    std::uint32_t slack;
    bool racy;
  } cases[] = {{99'999'999, 0, true},          {100'000'000, 0, false}, {1'500'000'000, 2'000'000'000, true},
               {2'100'000'000, 2'000'000'000, false}, {-5 * kSecond, 0, true}};
  for (const Case& k : cases) {
    clock.now = c + k.age;
    EXPECT_EQ(scan::is_racy(st, k.slack, clock), k.racy) << k.age;
  }
  clock.now = c + 10'000'000;
  scan::sleep_past_racy(st, clock);
  EXPECT_EQ(clock.sleeps, std::vector<std::int64_t>{240'000'000});

  // A link changed 50 ms ago is racy; 150 ms ago it is not.
  link("target", "l");
  clock.now = ctime_ns(at("l")) + 50'000'000;
  EXPECT_EQ(find(run(), "l")->racy, 1);
  clock.now = ctime_ns(at("l")) + 150'000'000;
  EXPECT_EQ(find(run(), "l")->racy, 0);
}

TEST_F(ScanTest, HardLinksAreOneRecordWithEveryPath) {
  dir("a");
  file("a/one", "shared");
  ASSERT_EQ(::link(at("a/one").c_str(), at("b").c_str()), 0);
  ASSERT_EQ(::link(at("a/one").c_str(), at("c").c_str()), 0);
  file("d", "alone");
  opt.collect_whole = true;
  opt.digest = true;
  auto r = run();
  EXPECT_EQ(entry_paths(r), (std::vector<std::string>{"a/one", "a/", "d"}));
  const auto* one = find(r, "a/one");
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->paths, (std::vector<Path>{path_of({"a", "one"}), path_of({"b"}), path_of({"c"})}));
  EXPECT_FALSE(r.seen_twice);
  // The whole list gets the record with all its paths after the walk.
  ASSERT_TRUE(r.whole);
  ASSERT_EQ(r.whole->size(), 3u);
  EXPECT_EQ(*(*r.whole)[0], *one);
  auto whole = r.whole_scan();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->entries.size(), 3u);
  EXPECT_EQ(whole->slot_count, 3u);
  EXPECT_TRUE(whole->folders.empty());

  // digest_only keeps the hard-linked record alone, and digests the same.
  opt.digest_only = true;
  opt.collect_whole = false;
  auto quick = run();
  EXPECT_EQ(entry_paths(quick), std::vector<std::string>{"a/one"});
  EXPECT_EQ(quick.digest, r.digest);
}

TEST_F(ScanTest, AHardLinkThatCannotBeReadLeavesTheNextPathItsOwnTry) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to read as another user";
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  dir("a");
  dir("b");
  file("a/x", "secret");
  ASSERT_EQ(::link(at("a/x").c_str(), at("b/x").c_str()), 0);
  ASSERT_EQ(::chmod(at("a/x").c_str(), 0600), 0);
  std::string report = as_nobody([&]() -> std::string {
    auto r = run();
    std::string bad;
    // Both paths fail in turn: each gets its own attempt and its own skip.
    if (r.skips.size() != 2) bad += "skips: " + std::to_string(r.skips.size()) + "\n";
    for (const Skip& s : r.skips)
      if (s.kind != SkipKind::PermissionDenied) bad += "kind of " + s.path + "\n";
    if (r.unreadable != std::vector<Path>{path_of({"a", "x"}), path_of({"b", "x"})}) bad += "unreadable\n";
    return bad;
  });
  EXPECT_EQ(report, "");
}

TEST_F(ScanTest, UnreadableFolders) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set up a folder another user cannot open";
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  dir("closed");
  file("closed/inside", "x");
  ASSERT_EQ(::chmod(at("closed").c_str(), 0), 0);
  file("open", "y");
  ASSERT_EQ(::chmod(at("open").c_str(), 0644), 0);
  std::string report = as_nobody([&]() -> std::string {
    auto r = run();
    std::string bad;
    if (entry_paths(r) != std::vector<std::string>{"closed/", "open"}) bad += "entries\n";
    const auto* c = find(r, "closed");
    if (!c || c->incomplete != 1) bad += "closed is not incomplete\n";
    if (r.unreadable_folders != std::vector<Path>{path_of({"closed"})}) bad += "unreadable folders\n";
    if (r.skips.size() != 1 || r.skips[0].kind != SkipKind::PermissionDenied || r.skips[0].path != "closed" ||
        !r.skips[0].detail)
      bad += "skip\n";
    // A folder that cannot be opened is a bare skip: not among the skipped.
    if (!r.skipped.empty()) bad += "skipped\n";
    if (!r.folder_at(path_of({"closed"}))) bad += "row\n";
    return bad;
  });
  EXPECT_EQ(report, "");
}

TEST_F(ScanTest, SpecialFilesAreSkippedBare) {
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = at("sock");
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto r = run();
  ::close(s);
  ASSERT_EQ(r.skips.size(), 2u);
  EXPECT_EQ(r.skips[0], (Skip{"pipe", SkipKind::Fifo, std::nullopt}));
  EXPECT_EQ(r.skips[1], (Skip{"sock", SkipKind::Socket, std::nullopt}));
  EXPECT_TRUE(r.skipped.empty());
  EXPECT_TRUE(r.entries.empty());
}

TEST_F(ScanTest, ExclusionFlagsOfFolders) {
  dir("only");
  file("only/x.tmp");
  dir("only/deeper");
  file("only/deeper/y.tmp");
  dir("mixed");
  file("mixed/x.tmp");
  file("mixed/keep");
  dir("empty");
  file("z.tmp");
  opt.excluded = [](const Path& p, const fsops::Stat&) { return p.back().view().ends_with(".tmp"); };
  auto r = run();
  const auto* only = find(r, "only");
  ASSERT_NE(only, nullptr);
  EXPECT_EQ(only->holds_excluded, 1);
  EXPECT_EQ(only->only_excluded, 1);
  EXPECT_EQ(find(r, "only/deeper")->only_excluded, 1);
  EXPECT_EQ(find(r, "mixed")->holds_excluded, 1);
  EXPECT_EQ(find(r, "mixed")->only_excluded, 0);
  EXPECT_EQ(find(r, "empty")->holds_excluded, 0);
  EXPECT_EQ(find(r, "empty")->only_excluded, 0);
  EXPECT_EQ(r.excluded, (std::vector<Path>{path_of({"mixed", "x.tmp"}), path_of({"only", "deeper", "y.tmp"}),
                                           path_of({"only", "x.tmp"}), path_of({"z.tmp"})}));
  ASSERT_EQ(r.excluded_inodes.size(), 4u);
  EXPECT_FALSE(r.excluded_inodes[0].is_folder);

  // Excluding a whole folder: recorded as one folder, nothing inside.
  opt.excluded = [](const Path& p, const fsops::Stat& st) {
    return st.kind == fsops::EntryKind::Dir && p.back().view() == "only";
  };
  r = run();
  EXPECT_EQ(r.excluded, std::vector<Path>{path_of({"only"})});
  EXPECT_TRUE(r.excluded_inodes[0].is_folder);
  EXPECT_EQ(find(r, "only/x.tmp"), nullptr);
}

TEST_F(ScanTest, LeftoversOfTheEnginesOwnWorkNames) {
  const std::string p = kPrefix;
  file(p + "0001", "half written");                       // a temporary: removed
  file(p + "aside-0123456789abcdef-doc.txt", "an edit");  // set aside holding an edit: kept
  dir(p + "aside-0123456789abcdef-folder");               // set aside, no content: kept
  dir(p + "0003");                                        // a folder: left alone
  dir("sub");
  file("sub/" + p + "0002", "half");

  // Without handle_leftovers nothing happens and nothing is reported.
  auto r = run();
  EXPECT_TRUE(r.entries.size() == 1 && r.leftovers_kept.empty() && r.leftovers_left.empty());
  EXPECT_TRUE(r.skips.empty());
  EXPECT_EQ(::access(at(p + "0001").c_str(), F_OK), 0);

  opt.handle_leftovers = true;
  r = run();
  EXPECT_NE(::access(at(p + "0001").c_str(), F_OK), 0);
  EXPECT_NE(::access(at("sub/" + p + "0002").c_str(), F_OK), 0);
  EXPECT_EQ(::access(at(p + "aside-0123456789abcdef-folder").c_str(), F_OK), 0);
  EXPECT_EQ(::access(at(p + "0003").c_str(), F_OK), 0);
  ASSERT_EQ(r.leftovers_kept.size(), 2u);
  EXPECT_EQ(r.leftovers_kept[0].folder, Path{});
  EXPECT_EQ(r.leftovers_kept[0].name, p + "aside-0123456789abcdef-doc.txt");
  EXPECT_EQ(r.leftovers_kept[1].name, p + "aside-0123456789abcdef-folder");
  EXPECT_TRUE(r.leftovers_left.empty());
  EXPECT_EQ(entry_paths(r), std::vector<std::string>{"sub/"});
  EXPECT_FALSE(r.folders_changed);  // the root was stamped after the removal

  // stop_at_change stops at a leftover.
  opt.stop_at_change = true;
  r = run();
  EXPECT_TRUE(r.stopped);
}

TEST_F(ScanTest, ALeftoverThatCannotBeRemovedIsReported) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set up a folder another user cannot change";
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  file(std::string(kPrefix) + "0001", "x");
  opt.handle_leftovers = true;
  std::string report = as_nobody([&]() -> std::string {
    auto r = run();
    std::string bad;
    if (r.leftovers_left.size() != 1 || r.leftovers_left[0].name != std::string(kPrefix) + "0001")
      bad += "leftovers_left\n";
    if (!r.skips.empty()) bad += "skips\n";
    return bad;
  });
  EXPECT_EQ(report, "");
}

TEST_F(ScanTest, ASetAsideFileHoldsAnEditUnlessItsRowOrTheCallerHasIt) {
  const std::string name = std::string(kPrefix) + "aside-0123456789abcdef-report.txt";
  file(name, "contents");
  auto d = fsops::Dir::open(tmp.path());
  ASSERT_TRUE(d.ok());
  auto st = d->stat(name);
  ASSERT_TRUE(st.ok());
  auto f = d->open_read(name);
  const Hash h = chunker::file_manifest(*f, st->size)->hash();

  // No row: an edit.
  EXPECT_TRUE(scan::aside_holds_edit(*d, name, opt));
  // Not a set-aside name: never.
  file(std::string(kPrefix) + "0123456789abcdef", "x");
  EXPECT_FALSE(scan::aside_holds_edit(*d, std::string(kPrefix) + "0123456789abcdef", opt));

  // The row at its inode, with its birth time and content: nothing new.
  scan::MapKnownRows rows;
  rows.insert(row_of(scan::fingerprint_of(*st), false, false, Content::file(st->size, h), std::nullopt));
  opt.known = &rows;
  EXPECT_FALSE(scan::aside_holds_edit(*d, name, opt));

  // Another content: an edit ...
  scan::MapKnownRows other;
  other.insert(row_of(scan::fingerprint_of(*st), false, false, Content::file(st->size, Hash{}), std::nullopt));
  opt.known = &other;
  auto fp = scan::aside_holds_edit(*d, name, opt);
  ASSERT_TRUE(fp);
  EXPECT_EQ(fp->ino, st->ino);
  // ... unless the caller expects that content under the stored name.
  opt.expected.push_back(scan::Expected{Content::file(st->size, h), {"other", "report.txt.v2"}});
  EXPECT_FALSE(scan::aside_holds_edit(*d, name, opt));
  opt.expected[0].names = {"xreport.txt"};
  EXPECT_TRUE(scan::aside_holds_edit(*d, name, opt));
}

TEST_F(ScanTest, StopAtChangeStopsAtTheFirstFileToRead) {
  file("a", "1");
  file("b", "2");
  opt.stop_at_change = true;
  opt.digest = true;
  auto r = run();
  EXPECT_TRUE(r.stopped);
  EXPECT_TRUE(r.entries.empty());
  EXPECT_TRUE(r.skips.empty());
  EXPECT_TRUE(r.skipped.empty());
}

TEST_F(ScanTest, AListedFolderChangedDuringTheScanIsReported) {
  dir("a");
  file("a/x");
  dir("b");
  file("b/y");
  bool moved = false;
  opt.excluded = [&](const Path& p, const fsops::Stat&) {
    if (!moved && p == path_of({"b", "y"})) {
      moved = ::rename(at("a").c_str(), at("gone").c_str()) == 0;
    }
    return false;
  };
  auto r = run();
  EXPECT_TRUE(moved);
  EXPECT_TRUE(r.folders_changed);

  // With the walk stopped, the folders are not checked again.
  opt.stop_at_change = true;
  moved = false;
  ::rename(at("gone").c_str(), at("a").c_str());
  r = run();
  EXPECT_TRUE(r.stopped);
  EXPECT_FALSE(r.folders_changed);
}

TEST_F(ScanTest, VanishedEntriesAreSkipped) {
  dir("d");
  file("d/f", "x");
  file("g", "y");
  // The exclusion test runs after the stat: remove the entry right there.
  opt.excluded = [&](const Path& p, const fsops::Stat&) {
    if (p == path_of({"d", "f"})) ::unlink(at("d/f").c_str());
    return false;
  };
  auto r = run();
  ASSERT_EQ(r.skips.size(), 1u);
  EXPECT_EQ(r.skips[0], (Skip{"d/f", SkipKind::VanishedDuringScan, std::nullopt}));
  EXPECT_EQ(r.skipped_inodes.size(), 1u);
  EXPECT_FALSE(r.skipped_without_inode);
}

// A sieve that calls every file quiet and hands back a witness for each.
class FileSieve : public scan::Sieve {
 public:
  std::optional<ObjectId> folder(const scan::Scanned& f) override {
    ObjectId id;
    id.bytes()[0] = static_cast<std::uint8_t>(f.paths.front().size());
    return id;
  }
  std::optional<ObjectId> quiet(const std::optional<ObjectId>& parent, const scan::Scanned& e) override {
    if (!parent || !e.content.file()) return std::nullopt;
    ObjectId id;
    id.bytes()[15] = static_cast<std::uint8_t>(e.fp.size);
    return id;
  }
  bool quiet_vouched(const std::optional<ObjectId>&, const scan::Child&) override { return false; }
  std::optional<scan::Witness> witness(const scan::Scanned& e) override {
    scan::Witness w{};
    w[0] = static_cast<std::uint8_t>(e.fp.size);
    return w;
  }
  bool wants_witness() override { return true; }
};

TEST_F(ScanTest, QuietEntriesOfASieveAreDigestedAllTheSame) {
  file("a", "1");
  dir("d");
  file("d/b", "22");
  file("d/c", "333");
  dir("d/e");
  opt.digest = true;
  auto plain = run();

  FileSieve sieve;
  opt.sieve = &sieve;
  auto r = run();
  EXPECT_EQ(r.digest, plain.digest);
  EXPECT_EQ(entry_paths(r), (std::vector<std::string>{"d/e/", "d/"}));
  ASSERT_TRUE(r.slots);
  EXPECT_EQ(*r.slots, (std::vector<std::uint32_t>{3, 4}));
  ASSERT_EQ(r.quiet.size(), 3u);
  // Batches settle as their folders close: d/e, then d, then the root.
  auto d = r.folder_at(path_of({"d"}));
  EXPECT_EQ(r.quiet[0].slot, 1u);
  EXPECT_EQ(r.quiet[0].folder, *d);
  EXPECT_EQ(r.quiet[1].slot, 2u);
  EXPECT_EQ(r.quiet[2].slot, 0u);
  EXPECT_EQ(r.quiet[2].folder, 0u);
  EXPECT_EQ(r.folders[*d].quiet_range, (std::pair<std::uint32_t, std::uint32_t>{0, 2}));
  EXPECT_EQ(r.folders[0].quiet_range, (std::pair<std::uint32_t, std::uint32_t>{2, 3}));
  EXPECT_EQ(r.folders[0].id, kRootId);
  ASSERT_TRUE(r.folders[*d].id);
  EXPECT_EQ(r.folders[*d].id->bytes()[0], 1);
  EXPECT_EQ(r.witnesses.size(), 3u);
  EXPECT_EQ(r.witnesses[2][0], 1);
  EXPECT_EQ(r.folders[*d].node, scan::Slot::entry(1));
}

// A sieve that calls files with an even last byte quiet, each under an id
// of its own path, so a verdict that lands on the wrong record shows.
class EvenSieve : public scan::Sieve {
 public:
  static ObjectId id_of(const Path& p) {
    ObjectId id;
    const Hash h = Hash::of(scan::display_path(p));
    std::copy_n(h.bytes().begin(), 16, id.bytes().begin());
    return id;
  }
  std::optional<ObjectId> folder(const scan::Scanned& f) override { return id_of(f.paths.front()); }
  std::optional<ObjectId> quiet(const std::optional<ObjectId>& parent, const scan::Scanned& e) override {
    if (!parent || !e.content.file()) return std::nullopt;
    const std::string_view name = e.paths.front().back().view();
    if ((name.back() - '0') % 2 != 0) return std::nullopt;
    return id_of(e.paths.front());
  }
  bool quiet_vouched(const std::optional<ObjectId>&, const scan::Child&) override { return false; }
  std::optional<scan::Witness> witness(const scan::Scanned&) override { return std::nullopt; }
  bool wants_witness() override { return false; }
};

TEST_F(ScanTest, VerdictsSettleOnTheirOwnRecordsAcrossTheFlushBoundary) {
  // 16,383 pending entries in d, one more in e: the batch of e makes the
  // pending count reach 16,384 exactly; the root's batch settles at the end.
  dir("d");
  dir("e");
  for (int i = 0; i < 16383; ++i) file("d/" + std::to_string(i));
  file("e/0");
  // Writing the tree can take longer than the fixture's margin on a loaded
  // machine: the clock stands well after the last write, so no change time
  // lies in the clock's future in any of the scans compared.
  clock.now = scan::Clock::system().wall_ns() + 10 * kSecond;
  opt.digest = true;
  const auto plain = run();

  EvenSieve sieve;
  opt.sieve = &sieve;
  opt.collect_whole = true;
  for (unsigned cpus : {1u, 8u}) {
    SCOPED_TRACE(cpus);
    clock.cpus = cpus;
    const auto r = run();
    EXPECT_EQ(r.digest, plain.digest);
    ASSERT_TRUE(r.whole);
    ASSERT_TRUE(r.slots);
    EXPECT_EQ(r.whole->size(), r.slot_count);
    EXPECT_EQ(r.quiet.size() + r.entries.size(), r.slot_count);
    EXPECT_EQ(r.quiet.size(), 8192u + 1u);  // even names of d, and e/0
    for (const scan::Quiet& q : r.quiet) {
      const auto& rec = (*r.whole)[q.slot];
      ASSERT_TRUE(rec);
      ASSERT_EQ(q.id, EvenSieve::id_of(rec->paths.front())) << scan::display_path(rec->paths.front());
    }
    for (std::size_t i = 0; i < r.entries.size(); ++i) {
      const auto& rec = (*r.whole)[(*r.slots)[i]];
      ASSERT_TRUE(rec && r.entries[i]);
      ASSERT_EQ(*rec, *r.entries[i]);
    }
    const auto d = r.folder_at(path_of({"d"}));
    const auto e = r.folder_at(path_of({"e"}));
    ASSERT_TRUE(d && e);
    EXPECT_EQ(r.folders[*d].quiet_range, (std::pair<std::uint32_t, std::uint32_t>{0, 8192}));
    EXPECT_EQ(r.folders[*e].quiet_range, (std::pair<std::uint32_t, std::uint32_t>{8192, 8193}));
    EXPECT_EQ(r.folders[*d].id, EvenSieve::id_of(path_of({"d"})));
  }
}

TEST_F(ScanTest, TheDigestFollowsTheTree) {
  file("a", "1");
  dir("d");
  file("d/b", "2");
  opt.digest = true;
  auto one = run();
  ASSERT_TRUE(one.digest);
  EXPECT_EQ(run().digest, one.digest);

  // The digest is the stream of its records by slot and its side lists.
  steady::Stream s;
  for (std::size_t i = 0; i < one.entries.size(); ++i) s.node(static_cast<std::uint32_t>(i), *one.entries[i], nullptr);
  EXPECT_EQ(s.finish(one, nullptr), *one.digest);

  // Known rows change how files are digested, not what the digest sees.
  scan::MapKnownRows rows;
  known_from(one, rows);
  opt.known = &rows;
  auto with_rows = run();
  EXPECT_EQ(run().digest, with_rows.digest);

  write_file(at("d/b"), "3");
  EXPECT_NE(run().digest, with_rows.digest);
}

}  // namespace
}  // namespace tovik::scantest

namespace tovik::scantest {
namespace {

TEST_F(ScanTest, ADigestOnlyWalkDigestsAsTheFullScanAndStopsAtAFileToRead) {
  // Every kind of entry: files at two depths, an empty file, folders empty
  // and full, a link, two names of one file, a special file, a folder left
  // out, and a name that is not text.
  file("a", "alpha");
  file("empty");
  dir("d");
  file("d/b", "beta");
  dir("d/e");
  link("../a", "d/l");
  file("h1", "shared");
  ASSERT_EQ(::link(at("h1").c_str(), at("d/h2").c_str()), 0);
  ASSERT_EQ(::mkfifo(at("p").c_str(), 0644), 0);
  dir("x");
  file("x/kept-out", "x");
  file("n\xff", "bytes");
  opt.excluded = [](const Path& path, const fsops::Stat&) { return path.back().view() == "x"; };
  opt.digest = true;
  opt.collect_whole = true;
  const auto first = run();
  // With nothing but the walk itself, `whole` is the list of records.
  ASSERT_TRUE(first.whole);
  EXPECT_EQ(*first.whole, first.entries);
  EXPECT_FALSE(first.skips.empty());

  scan::MapKnownRows rows;
  known_from(first, rows);
  opt.known = &rows;
  const auto full = run();
  ASSERT_TRUE(full.digest);
  EXPECT_FALSE(full.stopped);

  // The same rows as glances, found through the flat table.
  scan::GlanceKnownRows::Glances glances;
  for (const auto& e : first.entries)
    glances.emplace_back(ObjectId::random(), state::Glance(row_of(e->fp, e->racy != 0, e->incomplete != 0,
                                                                  e->content, e->metadata)));
  const scan::GlanceKnownRows flat(std::move(glances));

  opt.digest_only = true;
  opt.stop_at_change = true;
  for (const scan::KnownRows* known : {static_cast<const scan::KnownRows*>(&rows),
                                       static_cast<const scan::KnownRows*>(&flat)}) {
    opt.known = known;
    const auto quick = run();
    EXPECT_FALSE(quick.stopped);
    EXPECT_EQ(quick.digest, full.digest);
    // Only the record with two names is kept.
    EXPECT_EQ(entry_paths(quick), std::vector<std::string>{"d/h2"});
    EXPECT_EQ(quick.skips, full.skips);
    EXPECT_EQ(quick.slot_count, full.slot_count);
  }

  // A file no row vouches for would have to be read: the walk stops there.
  opt.known = &rows;
  file("d/new", "new");
  EXPECT_TRUE(run().stopped);
  ASSERT_EQ(::unlink(at("d/new").c_str()), 0);
  EXPECT_FALSE(run().stopped);
  // So does a file whose change time moved since its row.
  ASSERT_EQ(::chmod(at("d/b").c_str(), 0600), 0);
  EXPECT_TRUE(run().stopped);
}

}  // namespace
}  // namespace tovik::scantest

namespace tovik::scantest {
namespace {

// What of a scan result two scans of one tree must agree on, as text.
std::string differences(const scan::ScanResult& a, const scan::ScanResult& b) {
  std::string bad;
  auto same = [&](bool equal, const char* what) {
    if (!equal) bad += std::string(what) + "\n";
  };
  same(a.root == b.root, "root");
  same(a.entries == b.entries, "entries");
  same(a.quiet == b.quiet, "quiet");
  same(a.folders == b.folders, "folders");
  same(a.order == b.order, "order");
  same(a.skips == b.skips, "skips");
  same(a.skipped == b.skipped, "skipped");
  same(a.unreadable == b.unreadable, "unreadable");
  same(a.skipped_inodes == b.skipped_inodes, "skipped inodes");
  same(a.unreadable_folders == b.unreadable_folders, "unreadable folders");
  same(a.manifests == b.manifests, "manifests");
  same(a.excluded == b.excluded, "excluded");
  same(a.excluded_inodes == b.excluded_inodes, "excluded inodes");
  same(a.slots == b.slots, "slots");
  same(a.whole == b.whole, "whole");
  same(a.seen_twice == b.seen_twice, "seen twice");
  same(a.slot_count == b.slot_count && a.walked_slots == b.walked_slots, "slot count");
  same(a.digest == b.digest, "digest");
  same(a.skipped_without_inode == b.skipped_without_inode, "skipped without inode");
  same(a.folders_changed == b.folders_changed && a.stopped == b.stopped, "flags");
  return bad;
}

// A clock that counts the times it is read by threads other than the
// walk's, and whose every wait sees the file `busy` change again.
class ThreadsClock : public FakeClock {
 public:
  std::int64_t wall_ns() const override {
    if (std::this_thread::get_id() != walk) off_walk.fetch_add(1);
    return FakeClock::wall_ns();
  }
  void sleep_ns(std::int64_t) const override {
    ::chmod(busy.c_str(), flip.fetch_xor(1) ? 0644 : 0744);
  }
  std::thread::id walk = std::this_thread::get_id();
  std::string busy;
  mutable std::atomic<int> off_walk{0};
  mutable std::atomic<int> flip{0};
};

// Whoever reads a file, the walk or a reader ahead of it, offers its
// chunks to the scan's keep.
TEST_F(ScanTest, FilesReadOfferTheirChunksToTheKeep) {
  dir("d");
  for (int f = 0; f < 100; ++f) file("d/f" + std::to_string(f), std::string(100 + f, char('a' + f % 26)));
  file("top", "top");
  for (unsigned readers : {0u, 3u}) {
    chunker::ChunkKeep keep;
    opt.keep = &keep;
    opt.readers = readers;
    const auto scanned = run();
    ASSERT_EQ(scanned.manifests.size(), 101u);
    for (const auto& [hash, m] : scanned.manifests) {
      const Hash chunk = m.segments.at(0).chunks.at(0).hash;
      auto bytes = keep.take(chunk);
      ASSERT_TRUE(bytes) << readers;
      EXPECT_EQ(Hash::of(std::string_view(*bytes)), chunk);
    }
    EXPECT_EQ(keep.held(), 0u);
  }
}

TEST_F(ScanTest, ReadersAheadOfTheWalkRecordWhatTheWalkAloneRecords) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to read as another user";
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  // Folders of more files than the walk meets ahead, with a link, a folder
  // and files left out among them; files of many chunks; empty files; two
  // names of one file in one folder and across folders, the first of one
  // pair unreadable; unreadable files and a folder that cannot be opened.
  for (const char* d : {"d0", "d1", "d1/inner", "d2"}) dir(d);
  for (int f = 0; f < 150; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "f%03d", f);
    const std::string bytes = f % 37 == 0 ? std::string(std::size_t(1) << 20, char('a' + f % 26))
                                          : std::string(std::size_t(f) * 13 % 700, char('a' + f % 26));
    for (const char* d : {"d0", "d1", "d2"}) file(std::string(d) + "/" + name, bytes + d);
  }
  file("d0/f040", "");
  link("f001", "d0/f050x");
  dir("d0/f060x");
  file("d0/f060x/below", "below");
  file("d1/f070.skip", "left out");
  ASSERT_EQ(::link(at("d0/f005").c_str(), at("d0/f006x").c_str()), 0);
  ASSERT_EQ(::link(at("d2/f010").c_str(), at("d1/inner/linked").c_str()), 0);
  ASSERT_EQ(::link(at("d1/f020").c_str(), at("d0/f021x").c_str()), 0);
  for (const char* f : {"d0/f030", "d1/f020", "d2/f149"}) ASSERT_EQ(::chmod(at(f).c_str(), 0600), 0);
  dir("d2/closed");
  file("d2/closed/inside", "x");
  ASSERT_EQ(::chmod(at("d2/closed").c_str(), 0), 0);

  opt.excluded = [](const Path& path, const fsops::Stat&) { return path.back().view().ends_with(".skip"); };
  opt.digest = true;
  opt.collect_whole = true;
  // Rows known from an earlier scan vouch for most files; some changed
  // since are read again.
  scan::MapKnownRows rows;
  known_from(run(), rows);
  for (const char* f : {"d0/f002", "d0/f100", "d2/f003", "d2/f010"}) write_file(at(f), std::string("changed ") + f);
  // Changes under the scan: a file changed last, whose status changes
  // again whenever the scan waits for it to settle; everything else long
  // settled by the clock.
  ::usleep(300'000);
  file("d1/f100", "busy");
  ASSERT_EQ(::chown(at("d1/f100").c_str(), testutil::kNobody, testutil::kNobody), 0);
  const std::int64_t busy_changed = ctime_ns(at("d1/f100"));
  std::string report = as_nobody([&]() -> std::string {
    auto progress = progress::Progress::create();
    auto installed = progress::install(progress);
    ThreadsClock threads;
    threads.now = busy_changed;
    threads.busy = at("d1/f100");
    opt.clock = &threads;
    auto scan_with = [&](unsigned readers) {
      opt.readers = readers;
      progress->files_read.store(0);
      threads.off_walk = 0;
      return run();
    };
    std::string bad;
    const auto alone = scan_with(0);
    // The readers count what they read where the walk would.
    if (progress->files_read.load() < alone.manifests.size()) bad += "files read alone\n";
    if (alone.entries.size() < 400) bad += "too few entries\n";
    if (alone.skips.size() != 6) bad += "skips: " + ::testing::PrintToString(alone.skips) + "\n";
    if (threads.off_walk != 0) bad += "read off the walk without readers\n";
    const auto ahead = scan_with(3);
    bad += differences(alone, ahead);
    if (threads.off_walk < 100) bad += "hardly read by the readers\n";
    if (progress->files_read.load() < alone.manifests.size()) bad += "files read ahead\n";

    opt.known = &rows;
    const auto known_alone = scan_with(0);
    if (progress->files_read.load() == 0) bad += "nothing read again\n";
    bad += differences(known_alone, scan_with(3));
    return bad;
  });
  EXPECT_EQ(report, "");
}

}  // namespace
}  // namespace tovik::scantest
