#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "decide/merge_fixture.h"
#include "engine/decide/twins.h"
#include "engine/fs/fsops.h"
#include "fs/fsops_testutil.h"
#include "platform/fold_testutil.h"
#include "platform/stat.h"
#include "testutil/folding_mount.h"

namespace tovik::twins {
namespace {

using merge_test::base_tree;
using merge_test::local_side;
using merge_test::nm;
using merge_test::oid;
using merge_test::server_tree;

const std::string kComposed = "caf\xC3\xA9";     // café, one code point for é
const std::string kDecomposed = "cafe\xCC\x81";  // café, e and a combining accent

// A root on disk with the local side's entries, their scan records taken
// from the disk, and the trees of the round.
struct Round {
  testutil::TempDir dir;
  Tree base;
  Tree server;
  LocalSide nodes;
  ScannedMap scanned;
  std::optional<fsops::Dir> root;

  Round(std::string_view base_text, std::string_view server_text, std::string_view local_text)
      : base(base_tree(base_text)), server(server_tree(server_text)), nodes(local_side(local_text)) {
    auto opened = fsops::Dir::open(dir.path());
    EXPECT_TRUE(opened.ok());
    if (opened) root.emplace(std::move(*opened));
  }

  // Makes the entry on disk (a folder when the path ends in '/') and
  // records what a scan would have seen of it for the object.
  void disk(unsigned object, const std::string& path) {
    std::string p = path;
    bool folder = !p.empty() && p.back() == '/';
    if (folder) p.pop_back();
    if (folder) {
      std::filesystem::create_directories(dir / p);
    } else if (!std::filesystem::exists(dir / p)) {
      testutil::write_file(dir / p, "x");
    }
    platform::Stat st;
    ASSERT_EQ(platform::stat_at(AT_FDCWD, (dir / p).c_str(), st), 0) << p;
    scan::Scanned& s = scanned[oid(object)];
    s.fp.dev = st.dev;
    s.fp.ino = st.ino;
    s.content = folder ? Content::dir() : merge_test::file_content("x");
    Path names;
    for (const auto& part : std::filesystem::path(p)) names.push_back(nm(part.string()));
    s.paths.push_back(std::move(names));
  }

  // Known: in either tree (the agreed side of these rounds is empty).
  KnownTest known() const {
    return [this](const ObjectId& id) {
      return id == ObjectId{} || base.find(id) != nullptr || server.find(id) != nullptr;
    };
  }

  std::vector<Skip> hold(const platform::FoldRule* rule) {
    return hold_back_twins(*root, nodes, scanned, known(), server, rule);
  }
};

TEST(Twins, PrecomposedAndDecomposedCafeAreHeld) {
  Round r("0 /", "0 /; 1 " + kComposed + " =x", "0 /; 7 " + kDecomposed + " =x");
  r.disk(7, kDecomposed);
  platform::FoldRule rule = testutil::fold_case_and_accents;

  std::vector<Skip> skips = r.hold(&rule);
  ASSERT_EQ(skips.size(), 1u);
  EXPECT_EQ(skips[0].path, kDecomposed);
  EXPECT_EQ(skips[0].kind, SkipKind::SameNameOnServer);
  EXPECT_EQ(skips[0].detail,
            "on the server `" + kComposed + "` (caf\\u{e9}), here `" + kDecomposed +
                "` (cafe\\u{301})");
  EXPECT_FALSE(r.nodes.contains(oid(7)));
  EXPECT_FALSE(r.scanned.contains(oid(7)));
  EXPECT_TRUE(r.nodes.contains(ObjectId{}));
}

TEST(Twins, ByteForByteFileSystemHasNoTwins) {
  Round r("0 /", "0 /; 1 Notes.txt =x; 2 " + kComposed + " =x",
          "0 /; 7 notes.txt =x; 8 " + kDecomposed + " =x");
  r.disk(7, "notes.txt");
  r.disk(8, kDecomposed);
  LocalSide before = r.nodes;
  EXPECT_TRUE(r.hold(nullptr).empty());
  EXPECT_EQ(r.nodes, before);
}

TEST(Twins, LetterCaseTwinNamesTheServerFormFirst) {
  Round r("0 /", "0 /; 1 Notes.txt =x", "0 /; 7 notes.txt =x");
  r.disk(7, "notes.txt");
  platform::FoldRule rule = platform::fold_ascii_case;
  std::vector<Skip> skips = r.hold(&rule);
  ASSERT_EQ(skips.size(), 1u);
  EXPECT_EQ(skips[0].detail, "on the server `Notes.txt`, here `notes.txt`");
  EXPECT_EQ(skips[0].display(),
            "notes.txt: " + std::string(skip::reason(SkipKind::SameNameOnServer)) +
                " (on the server `Notes.txt`, here `notes.txt`); " +
                std::string(skip::hint(SkipKind::SameNameOnServer)));
}

TEST(Twins, NoTwinWhereTheServerAlsoHasTheExactName) {
  Round r("0 /", "0 /; 1 Notes.txt =x; 2 notes.txt =y", "0 /; 7 notes.txt =x");
  r.disk(7, "notes.txt");
  platform::FoldRule rule = platform::fold_ascii_case;
  EXPECT_TRUE(r.hold(&rule).empty());
  EXPECT_TRUE(r.nodes.contains(oid(7)));
}

TEST(Twins, KnownObjectsAreNeverTwinsAndAllKnownLooksAtNothing) {
  // Object 2 is in the base under a folded name: known, so no twin.
  Round r("0 /; 2 notes.txt =x", "0 /; 1 Notes.txt =x; 2 notes.txt =x", "0 /; 2 NOTES.txt =x");
  // Nothing is on disk: a look at it would find nothing either way, and
  // the counting test below shows none is made.
  unsigned looks = 0;
  auto on_disk = [&looks](const ObjectId&, const Name&, const std::map<Name, ObjectId>&) {
    ++looks;
    return std::optional<ObjectId>(oid(2));
  };
  EXPECT_TRUE(find(r.nodes, r.known(), r.server, on_disk).empty());
  EXPECT_EQ(looks, 0u);
  LocalSide before = r.nodes;
  platform::FoldRule rule = platform::fold_ascii_case;
  EXPECT_TRUE(r.hold(&rule).empty());
  EXPECT_EQ(r.nodes, before);
}

TEST(Twins, FolderTwinHoldsWhatIsOnlyInsideIt) {
  // Docs/ here is new and folds onto the server's docs/; its file a goes
  // with it, its file b also has a name outside and stays.
  Round r("0 /", "0 /; 1 docs/",
          "0 /; 7 Docs/; 8 Docs/a =x; 9 Docs/b =x; 9 b2 =x");
  r.disk(7, "Docs/");
  r.disk(8, "Docs/a");
  r.disk(9, "Docs/b");
  platform::FoldRule rule = platform::fold_ascii_case;
  std::vector<Skip> skips = r.hold(&rule);
  ASSERT_EQ(skips.size(), 1u);
  EXPECT_EQ(skips[0].path, "Docs");
  EXPECT_EQ(skips[0].detail, "on the server `docs`, here `Docs`");
  EXPECT_FALSE(r.nodes.contains(oid(7)));
  EXPECT_FALSE(r.nodes.contains(oid(8)));
  EXPECT_TRUE(r.nodes.contains(oid(9)));
  EXPECT_FALSE(r.scanned.contains(oid(8)));
}

TEST(Twins, TwinBelowANewFolderThatMatchesTheServersByName) {
  // New/ arrived on the server from another device (id 1) and was made
  // here too (id 7): same name, so it is the counterpart, not a twin; the
  // file inside is.
  Round r("0 /", "0 /; 1 New/; 2 New/" + kComposed + " =x",
          "0 /; 7 New/; 8 New/" + kDecomposed + " =x");
  r.disk(7, "New/");
  r.disk(8, "New/" + kDecomposed);
  platform::FoldRule rule = testutil::fold_case_and_accents;
  std::vector<Skip> skips = r.hold(&rule);
  ASSERT_EQ(skips.size(), 1u);
  EXPECT_EQ(skips[0].path, "New/" + kDecomposed);
  EXPECT_TRUE(r.nodes.contains(oid(7)));
  EXPECT_FALSE(r.nodes.contains(oid(8)));
}

TEST(HoldBackObjects, ServerNodeTakesThePlaceOfAHeldObjectItHolds) {
  Tree server = server_tree("0 /; 3 d/; 4 d/f =s #644");
  LocalSide nodes = local_side("0 /; 3 e/; 4 e/f =local ~9; 5 e/g =new");
  ScannedMap scanned;
  scanned[oid(4)];
  std::set<ObjectId> held{oid(3)};
  hold_back_objects(nodes, scanned, held, server);
  EXPECT_EQ(held, (std::set<ObjectId>{oid(3), oid(4), oid(5)}));
  ASSERT_TRUE(nodes.contains(oid(4)));
  const LNode& f = nodes.at(oid(4));
  EXPECT_TRUE(f.carried);
  EXPECT_EQ(f.links, server.find(oid(4))->links);
  EXPECT_EQ(f.content, server.find(oid(4))->body.content);
  EXPECT_EQ(f.stored.mode, 0644u);
  EXPECT_EQ(f.apply_from.mode, 0644u);
  ASSERT_TRUE(f.conflict_of.has_value());
  EXPECT_EQ(f.conflict_of->object, oid(9));
  EXPECT_TRUE(nodes.at(oid(3)).carried);
  EXPECT_FALSE(nodes.contains(oid(5)));
  EXPECT_FALSE(scanned.contains(oid(4)));
}

TEST(ShownName, AsciiAloneOrWithEscapes) {
  EXPECT_EQ(shown_name(nm("plain.txt")), "`plain.txt`");
  EXPECT_EQ(shown_name(nm(kComposed)), "`" + kComposed + "` (caf\\u{e9})");
  EXPECT_EQ(shown_name(nm("\xF0\x9F\x93\x81")), "`\xF0\x9F\x93\x81` (\\u{1f4c1})");
  // A byte that is not UTF-8 is shown as \xNN, which is ASCII.
  EXPECT_EQ(shown_name(nm("a\xFF")), "`a\\xff`");
}

TEST(Twins, EndToEndOnAFoldingFileSystem) {
  testutil::FoldingMount mount;
  if (!mount.mounted()) {
    GTEST_SKIP() << "no file system that folds names can be mounted here (" << mount.reason()
                 << "); the tests with a folding rule stand in for it";
  }
  auto root = fsops::Dir::open(mount.path());
  ASSERT_TRUE(root.ok());
  testutil::write_file(mount / "notes.txt", "x");
  if (!std::filesystem::exists(mount / "NOTES.TXT")) {
    GTEST_SKIP() << "the mounted file system does not fold names in its root folder";
  }
  Tree server = server_tree("0 /; 1 Notes.txt =x");
  LocalSide nodes = local_side("0 /; 7 notes.txt =x");
  ScannedMap scanned;
  platform::Stat st;
  ASSERT_EQ(platform::stat_at(root->fd(), "notes.txt", st), 0);
  scanned[oid(7)].fp.dev = st.dev;
  scanned[oid(7)].fp.ino = st.ino;
  scanned[oid(7)].paths.push_back({nm("notes.txt")});
  auto known = [&server](const ObjectId& id) { return id == ObjectId{} || server.find(id); };
  std::vector<Skip> skips = hold_back_twins(*root, nodes, scanned, known, server);
  ASSERT_EQ(skips.size(), 1u);
  EXPECT_EQ(skips[0].detail, "on the server `Notes.txt`, here `notes.txt`");
}

}  // namespace
}  // namespace tovik::twins
