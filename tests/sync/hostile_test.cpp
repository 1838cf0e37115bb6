// What a root makes of server entries it cannot or must not take as they
// stand, through a tovik-server on loopback:
//  - a name longer than this file system holds, made by another device
//    through the API (other systems hold names of up to 1,024 bytes): the
//    object stays on the server and on every other device; here it is a
//    skip, reported once a sync, never taken for a deletion made here,
//    never counted as vanished, and the round ends after its passes as not
//    fully synced;
//  - a file whose manifest does not add up (a chunk shorter than its
//    manifest says, a manifest of another size than the file's, one whose
//    runs pass its end): a skip of that file, never written here, never
//    sent back.
// Entries a careful server would refuse are planted in its stores directly.
#include <algorithm>

#include "engine/sync/journal.h"
#include "engine/sync/sync.h"
#include "protocol/json/json.h"
#include "protocol/ops_json.h"
#include "server/server_testutil.h"
#include "sync/two_roots.h"

namespace tovik::sync_test {
namespace {

using server::testing::create;
using server::testing::FileData;

// 100 times U+6587: 300 bytes of UTF-8, more than ext4 holds in one name.
std::string long_name() {
  std::string s;
  for (int i = 0; i < 100; ++i) s += "\xe6\x96\x87";
  return s;
}

struct Journal {
  Tree tree;
  std::vector<Op> ops;
};

class Hostile : public TwoRoots {
 public:
  // A client of alice's on "photos": another device of hers, whose file
  // system holds long names.
  client::Client phone() {
    root::InitSettings s = settings("alice", "phone");
    auto c = client::Client::create(client::Settings{s.server, s.ns, s.token, true}, client::RetryMode::Short);
    if (!c.ok()) throw std::runtime_error(c.error().to_string());
    return std::move(c).take();
  }

  void commit(std::vector<Op> ops, const std::vector<const FileData*>& files = {}) {
    client::Client c = phone();
    for (const FileData* f : files) {
      const std::string frames = f->frames();
      ASSERT_TRUE(c.upload(server::testing::bytes_of(frames)).ok());
    }
    auto done = c.commit(server::testing::commit_of(std::move(ops), "phone"));
    ASSERT_TRUE(done.ok()) << done.error().to_string();
    ASSERT_TRUE(std::holds_alternative<Committed>(done->value));
  }

  // Stores the chunks and appends a change of `ops` to the folder's journal
  // straight in the server's stores, past every check of its API: what a
  // server that lies hands out. Planted before the server first serves the
  // folder, which it then reads from its stores.
  void plant(const std::vector<Op>& ops, const std::vector<std::string>& chunks = {}) {
    server::DataFolder& st = server.store();
    std::vector<std::uint8_t> batch;
    for (const std::string& c : chunks) wire::write_frame(batch, Hash::of(c), server::testing::bytes_of(c));
    if (!batch.empty()) {
      auto frames = wire::read_frames(std::span<const std::uint8_t>(batch));
      ASSERT_TRUE(frames.ok());
      ASSERT_TRUE(st.chunks->put(*frames).ok());
    }
    auto folder = st.journal->folder("photos");
    ASSERT_TRUE(folder.ok() && folder->has_value());
    std::vector<Hash> hashes;
    for (const std::string& c : chunks) hashes.push_back(Hash::of(c));
    ASSERT_TRUE(st.journal->add_chunks((*folder)->id, hashes).ok());
    server::StoredChange ch;
    ch.seq = *st.journal->head((*folder)->id) + 1;
    ch.op_id = OpId::random();
    ch.device = DeviceId::random();
    ch.device_name = "phone";
    ch.user = "alice";
    ch.ops = *json::to_compact(ops);
    ASSERT_TRUE(st.journal->append((*folder)->id, ch, {}).ok());
  }

  // The folder's journal from the start, and the tree it replays to.
  Journal journal() {
    Journal j;
    client::Client c = phone();
    std::uint64_t cursor = 0;
    sync::JournalMark mark;
    auto read = sync::read_journal(c, cursor, mark, [&](const Op& op, const OpId&) -> Result<void> {
      j.ops.push_back(op);
      if (auto refused = j.tree.apply(op)) return refused->to_error();
      return ok();
    });
    EXPECT_TRUE(read.ok()) << read.error().to_string();
    return j;
  }

  sync::SyncReport sync_of(const std::string& root) {
    auto got = sync::sync(root, sync::SyncOptions{});
    if (!got.ok()) ADD_FAILURE() << got.error().to_string();
    return got.ok() ? std::move(got).take() : sync::SyncReport{};
  }

  static std::string said(const sync::SyncReport& r) {
    std::string out = "outcome " + std::to_string(static_cast<int>(r.outcome.kind)) + " " + r.outcome.reason +
                      ", " + std::to_string(r.passes) + " passes";
    for (const std::string& e : r.events) out += "\n  event: " + e;
    for (const Skip& s : r.skips) out += "\n  skipped: " + s.display();
    return out;
  }
};

// ---------------------------------------------------------------------------
// A name this file system cannot hold.

struct NameCase {
  const char* name;
  // What the other device commits first: a file of the long name, or a
  // folder of that name holding a file.
  bool folder;
  // B syncs before the long name arrives (with a file of its own).
  bool synced_before;
  // B has a file of its own at its first sync.
  bool own_file;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class LongNames : public Hostile, public ::testing::WithParamInterface<NameCase> {};

TEST_P(LongNames, TheServerKeepsWhatThisDeviceCannotHold) {
  const NameCase& c = GetParam();
  make_b();
  if (c.synced_before || c.own_file) write(b, "mine.txt", "this device's own file");
  if (c.synced_before) {
    ASSERT_TRUE(sync_of(b).outcome.is_synced());
  }

  const FileData data({"bytes of the long-named file"});
  const ObjectId top = ObjectId::random();
  const ObjectId inner = ObjectId::random();
  if (c.folder) {
    commit({create(top, kRootId, long_name()), create(inner, top, "inside.txt", data.content())}, {&data});
  } else {
    commit({create(top, kRootId, long_name(), data.content())}, {&data});
  }

  for (int turn = 0; turn < 3; ++turn) {
    SCOPED_TRACE("sync " + std::to_string(turn + 1));
    if (turn == 2) write(b, "later.txt", "a change made here meanwhile");
    const sync::SyncReport r = sync_of(b);
    EXPECT_EQ(r.outcome.kind, sync::Outcome::Kind::Partial) << said(r);
    EXPECT_LE(r.passes, 3u) << said(r);
    ASSERT_EQ(r.skips.size(), 1u) << said(r);
    EXPECT_EQ(r.skips[0].kind, SkipKind::CannotHoldName) << said(r);
    EXPECT_EQ(r.skips[0].path, long_name());
    if (turn == 1) {
      EXPECT_EQ(r.commits_pushed, 0u) << said(r);
    }

    const Journal j = journal();
    for (const Op& op : j.ops) EXPECT_FALSE(op.is<Op::Unlink>()) << said(r);
    ASSERT_NE(j.tree.get_live(top), nullptr);
    EXPECT_EQ(j.tree.resolve(Path{Name::trusted(long_name())}), top);
    if (c.folder) {
      EXPECT_NE(j.tree.get_live(inner), nullptr);
    }
    if (c.synced_before || c.own_file) {
      EXPECT_TRUE(j.tree.resolve(Path{Name::trusted("mine.txt")}));
    }
  }
  EXPECT_EQ(read(b, "later.txt"), "a change made here meanwhile");
  EXPECT_TRUE(journal().tree.resolve(Path{Name::trusted("later.txt")}));
}

INSTANTIATE_TEST_SUITE_P(
    Roots, LongNames,
    ::testing::Values(NameCase{"a new empty root", false, false, false},
                      NameCase{"a new root with a file of its own", false, false, true},
                      NameCase{"a root that synced before", false, true, false},
                      NameCase{"a folder of that name and a new root with a file", true, false, true},
                      NameCase{"a folder of that name and a root that synced before", true, true, false}),
    [](const ::testing::TestParamInfo<NameCase>& info) {
      std::string n = info.param.name;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// ---------------------------------------------------------------------------
// Manifests that do not add up.

// A file's body as the server hands it out: its manifest as written (true
// to its chunks or not) and the chunks it stores.
struct Served {
  Manifest manifest;
  std::string manifest_text;
  std::vector<std::string> chunks;
  std::uint64_t size = 0;  // the size the journal gives the file

  Content content() const { return Content::file(size, Hash::of(manifest_text)); }
  std::vector<std::string> stored() const {
    std::vector<std::string> out = chunks;
    out.push_back(manifest_text);
    return out;
  }
};

Served served(std::uint64_t size, std::vector<Segment> segments, std::uint64_t journal_size,
              std::vector<std::string> chunks) {
  Served s;
  s.manifest.size = size;
  s.manifest.segments = std::move(segments);
  s.manifest_text = s.manifest.encode();
  s.chunks = std::move(chunks);
  s.size = journal_size;
  return s;
}

TEST_F(Hostile, AFileWhoseManifestDoesNotAddUpIsSkippedNeverWrittenNorSentBack) {
  const std::string six = "hello!";
  const ChunkRef honest{Hash::of(six), 6};
  constexpr std::uint64_t MiB = 1 << 20;
  struct Case {
    const char* name;
    Served body;
    std::string why;  // the start of what does not add up
  };
  const std::vector<Case> cases = {
      {"a chunk shorter than its manifest says",
       served(MiB, {Segment{0, {ChunkRef{honest.hash, MiB}}}}, MiB, {six}),
       "chunk " + honest.hash.to_string() + " holds 6 bytes, and its manifest says 1048576"},
      {"a manifest of another size than the file", served(6, {Segment{0, {honest}}}, 1ull << 30, {six}), ""},
      {"runs past the manifest's end", served(3, {Segment{0, {honest}}}, 3, {six}), "manifest layout is inconsistent"},
  };
  // Each file is planted in its own change, beside an honest file.
  const FileData fine({"an honest file"});
  std::vector<ObjectId> ids;
  std::vector<std::string> stored = fine.chunks;
  stored.push_back(fine.manifest_text);
  std::vector<Op> ops{create(ObjectId::random(), kRootId, "fine.txt", fine.content())};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ids.push_back(ObjectId::random());
    ops.push_back(create(ids.back(), kRootId, "f" + std::to_string(i), cases[i].body.content()));
    for (std::string& c : cases[i].body.stored()) stored.push_back(std::move(c));
  }
  plant(ops, stored);
  const std::size_t planted = journal().ops.size();

  make_b();
  for (int turn = 0; turn < 2; ++turn) {
    SCOPED_TRACE("sync " + std::to_string(turn + 1));
    const sync::SyncReport r = sync_of(b);
    EXPECT_EQ(r.outcome.kind, sync::Outcome::Kind::Partial) << said(r);
    EXPECT_EQ(read(b, "fine.txt"), "an honest file");
    ASSERT_EQ(r.skips.size(), cases.size()) << said(r);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      const std::string path = "f" + std::to_string(i);
      EXPECT_FALSE(exists(b, path));
      const auto skip = std::find_if(r.skips.begin(), r.skips.end(), [&](const Skip& s) { return s.path == path; });
      ASSERT_NE(skip, r.skips.end()) << said(r);
      const std::string prefix = "the server's copy of " + path + " does not add up: ";
      ASSERT_TRUE(skip->detail && skip->detail->starts_with(prefix)) << skip->display();
      const std::string why = cases[i].why.empty() ? "its manifest " + Hash::of(cases[i].body.manifest_text).to_string() +
                                                         " describes 6 bytes, not 1073741824"
                                                   : cases[i].why;
      EXPECT_TRUE(skip->detail->substr(prefix.size()).starts_with(why)) << skip->display();
    }
    // Nothing went back: the journal holds the planted change and at most
    // the root's own metadata from this device.
    const Journal j = journal();
    for (std::size_t k = planted; k < j.ops.size(); ++k)
      EXPECT_TRUE(std::find(ids.begin(), ids.end(), j.ops[k].object()) == ids.end()) << said(r);
  }
  // No temporary is left behind either.
  for (const auto& e : fs::directory_iterator(b))
    EXPECT_EQ(e.path().filename().string().find(".tovik-tmp"), std::string::npos) << e.path();
}

}  // namespace
}  // namespace tovik::sync_test
