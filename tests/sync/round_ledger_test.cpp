// The ledger a round over the whole tree leaves, on real roots syncing
// through a tovik-server on loopback: a fresh scan of the root finds every
// entry the ledger vouches for as the ledger has it (a file by its
// fingerprint and content, a folder or a link by its entry digest, each at
// the paths its links name), every entry it finds is either vouched for or
// left to look at again, and the anchor holds the inputs the root runs
// under. Also after rounds of edits, renames, deletions and new folders on
// two roots.
#include <chrono>
#include <functional>
#include <thread>

#include "engine/decide/rules.h"
#include "engine/decide/selection.h"
#include "engine/detect/scan.h"
#include "engine/incr/anchor.h"
#include "engine/incr/digest.h"
#include "engine/incr/ledger.h"
#include "engine/incr/session.h"
#include "engine/state/state.h"
#include "engine/sync/sync.h"
#include "server/server_testutil.h"
#include "sync/two_roots.h"

namespace tovik::sync_test {
namespace {

// What a fresh scan found against the ledger.
struct Checked {
  // Entries the ledger vouches for, and those it leaves to the next round.
  std::size_t vouched = 0;
  std::size_t dirty = 0;
  // Each line one disagreement.
  std::vector<std::string> wrong;
};

std::string show(const Path& path) { return scan::display_path(path); }

// The paths at which the ledger's links put an object; none when a parent
// has no entry or a path would run in a circle.
std::optional<std::set<Path>> ledger_paths(const incr::Ledger& ledger, const ObjectId& id, int depth = 0) {
  if (id == kRootId) return std::set<Path>{Path{}};
  const auto links = ledger.links_of(id);
  if (!links || depth > 64) return std::nullopt;
  std::set<Path> out;
  for (const Link& l : *links) {
    const auto above = ledger_paths(ledger, l.parent, depth + 1);
    if (!above) return std::nullopt;
    for (Path p : *above) {
      p.push_back(l.name);
      out.insert(std::move(p));
    }
  }
  return out;
}

Checked check_ledger(const std::string& path) {
  Checked out;
  auto bad = [&out](std::string line) { out.wrong.push_back(std::move(line)); };
  root::Root root = TwoRoots::open(path);
  state::State& st = root.state();

  auto loaded = incr::Ledger::load(st);
  if (!loaded.ok() || !*loaded) {
    bad("the ledger does not load");
    return out;
  }
  const incr::Ledger& ledger = **loaded;
  const std::set<ObjectId> dirty = st.dirty().value();
  // The rows by inode: an entry left to look at again may have no entry.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<ObjectId>> rows_at;
  const std::map<ObjectId, Row> rows = st.load_rows().value();
  for (const auto& [id, row] : rows) rows_at[{row.fp.dev, row.fp.ino}].push_back(id);

  // The anchor: this build's inputs under the root's configuration and
  // selection, as the next sync computes them.
  const auto anchor_text = st.ledger_anchor().value();
  selection::Selection sel(selection::Excluded::read(st).value(), rules::Rules::load(root.state_dir()).value());
  if (!anchor_text) {
    bad("no anchor");
  } else if (auto anchor = incr::Anchor::parse(*anchor_text); !anchor.ok()) {
    bad("the anchor does not read: " + *anchor_text);
  } else if (anchor->format != incr::kAnchorFormat || anchor->inputs != incr::inputs(root.config(), sel)) {
    bad("the anchor holds other inputs: " + *anchor_text);
  }

  const engine::metadata::OwnerNames names = engine::metadata::owner_names();
  scan::Options options;
  options.policy = &names;
  options.temp_prefix = root.temp_prefix();
  options.excluded = [&sel](const Path& p, const fsops::Stat& s) { return sel.leaves_out_roughly(p, s); };
  auto scanned = scan::scan(root.dir(), options);
  if (!scanned.ok()) {
    bad("the scan failed: " + scanned.error().to_string());
    return out;
  }

  std::set<std::uint32_t> met;
  for (const auto& entry : scanned->entries) {
    if (!entry) continue;
    const scan::Scanned& node = *entry;
    const std::string where = show(node.paths.front());
    const std::vector<std::uint32_t> slots = ledger.at_inode(node.fp.dev, node.fp.ino);
    bool looked_again = false;
    for (std::uint32_t slot : slots) {
      met.insert(slot);
      looked_again = looked_again || dirty.contains(ledger.ids[slot]);
    }
    if (const auto held = rows_at.find({node.fp.dev, node.fp.ino}); held != rows_at.end())
      for (const ObjectId& id : held->second) looked_again = looked_again || dirty.contains(id);
    if (looked_again) {
      out.dirty += 1;
      continue;
    }
    if (slots.size() != 1) {
      bad(where + ": " + std::to_string(slots.size()) + " ledger entries at its inode, none to look at again");
      continue;
    }
    const std::uint32_t slot = slots.front();
    const ObjectId& id = ledger.ids[slot];
    const auto seen = ledger.seen_at(slot);
    if (!seen) {
      bad(where + ": its entry has nothing of what the scan saw");
      continue;
    }
    if (ledger.kinds[slot] != static_cast<std::uint8_t>(node.content.kind())) bad(where + ": another kind");
    if (node.content.file()) {
      if (!(seen->fp == node.fp) || !(seen->content == node.content) || seen->digest)
        bad(where + ": the file's fingerprint or content differs from its entry");
    } else if (!seen->digest || *seen->digest != incr::digest(node)) {
      bad(where + ": the entry digest differs");
    }
    const std::set<Path> found(node.paths.begin(), node.paths.end());
    if (ledger_paths(ledger, id) != found) bad(where + ": the ledger's links name other paths");
    out.vouched += 1;
  }
  // Nothing the ledger vouches for as seen here is missing from the disk.
  for (std::uint32_t slot = 0; slot < ledger.size(); ++slot) {
    if (met.contains(slot) || dirty.contains(ledger.ids[slot]) || !ledger.seen_at(slot)) continue;
    bad(ledger.ids[slot].to_string() + ": vouched for, and not on disk");
  }
  return out;
}

std::string lines(const std::vector<std::string>& wrong) {
  std::string out;
  for (const std::string& w : wrong) out += w + "\n";
  return out;
}

class RoundLedger : public TwoRoots {
 public:
  // A sync that runs the round (the steady record would end it early).
  void sync_of(const std::string& root) {
    sync::SyncOptions options;
    options.skip_fast = true;
    auto got = sync::sync(root, options);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_TRUE(got->outcome.is_synced()) << root;
  }
  // Changes this recent are racy to a scan: the ledger rightly leaves them
  // to the next round. Let them age so that the round can vouch for them.
  static void age() { std::this_thread::sleep_for(std::chrono::milliseconds(250)); }

  static Checked checked(const std::string& root) {
    Checked c = check_ledger(root);
    EXPECT_TRUE(c.wrong.empty()) << root << "\n" << lines(c.wrong);
    return c;
  }
};

TEST_F(RoundLedger, AFreshScanAgreesWithTheLedgerOfAWholeTreeRound) {
  make_a();
  write(a, "notes.txt", "hello");
  write(a, "pics/one.jpg", std::string(5000, 'x'));
  write(a, "pics/deep/two.jpg", std::string(70000, 'y'));
  ASSERT_EQ(::symlink("pics/one.jpg", (a + "/latest").c_str()), 0);
  ASSERT_EQ(::link((a + "/notes.txt").c_str(), (a + "/pics/notes-again.txt").c_str()), 0);
  age();
  ASSERT_NO_FATAL_FAILURE(sync_of(a));
  // Every entry was quiet while the round read it: all are vouched for.
  const Checked first = checked(a);
  EXPECT_EQ(first.dirty, 0u);
  EXPECT_EQ(first.vouched, 6u);

  // What arrived on the second root is looked at again by its next round,
  // which then vouches for it.
  make_b();
  ASSERT_NO_FATAL_FAILURE(sync_of(b));
  checked(b);
  age();
  ASSERT_NO_FATAL_FAILURE(sync_of(b));
  const Checked second = checked(b);
  EXPECT_EQ(second.dirty, 0u);
  EXPECT_EQ(second.vouched, 6u);
}

TEST_F(RoundLedger, TheLedgerFollowsEditsRenamesDeletionsAndNewFoldersOnTwoRoots) {
  make_a();
  write(a, "docs/a.txt", "a");
  write(a, "docs/b.txt", "b");
  write(a, "music/song.ogg", std::string(9000, 's'));
  age();
  ASSERT_NO_FATAL_FAILURE(sync_of(a));
  checked(a);
  make_b();
  ASSERT_NO_FATAL_FAILURE(sync_of(b));
  checked(b);

  // Each step changes one root, syncs it and then the other, twice so that
  // the arrivals settle; both ledgers agree with their disks throughout.
  const std::vector<std::function<void()>> steps = {
      [&] { write(a, "docs/a.txt", "a, edited"); },
      [&] { fs::rename(b + "/docs/b.txt", b + "/docs/renamed.txt"); },
      [&] { fs::remove(a + "/music/song.ogg"); },
      [&] { write(b, "new/folder/c.txt", "c"); },
      [&] { fs::rename(a + "/docs", a + "/papers"); },
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    steps[i]();
    age();
    for (const std::string* root : {&a, &b, &a, &b}) {
      ASSERT_NO_FATAL_FAILURE(sync_of(*root));
      checked(*root);
      age();
    }
  }
  EXPECT_EQ(read(b, "papers/a.txt"), "a, edited");
  EXPECT_TRUE(exists(a, "papers/renamed.txt"));
  EXPECT_TRUE(exists(a, "new/folder/c.txt"));
  EXPECT_FALSE(exists(b, "music/song.ogg"));
  // Settled and left alone, both roots' ledgers vouch for everything.
  for (const std::string* root : {&a, &b}) {
    const Checked last = checked(*root);
    EXPECT_EQ(last.dirty, 0u) << *root;
    // papers, its two files, music, new, new/folder and c.txt.
    EXPECT_EQ(last.vouched, 7u) << *root;
  }
}

}  // namespace
}  // namespace tovik::sync_test
