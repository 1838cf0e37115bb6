// Writing objects under temporary names from the chunk spool, the local file
// and a tovik-server on loopback: sources, holes, links, failures, spool
// counts, and what a changed file downloads.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "engine/apply/applier.h"
#include "engine/apply/update.h"
#include "engine/apply/write.h"
#include "engine/client/client.h"
#include "engine/fs/chunker.h"
#include "engine/state/state.h"
#include "engine/state/work_names.h"
#include "apply/apply_testutil.h"
#include "fs/fsops_testutil.h"
#include "protocol/hex.h"
#include "protocol/wire.h"
#include "server/admin.h"
#include "server/http.h"
#include "server/service.h"

namespace tovik::apply {
namespace {

using namespace applytest;
using testutil::read_file;
using testutil::TempDir;
using testutil::write_file;

struct WriteFixture : ApplyFixture {
  using ApplyFixture::ApplyFixture;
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
  WriteFixture f;
  f.spool("hello ");
  f.spool("world");
  Content c = f.manifest(11, {Segment{0, {chunk_ref("hello "), chunk_ref("world")}}});
  RunState a = f.run_state();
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
  WriteFixture f;
  write_file(f.tmp / "f", "AAAABBBB");
  Content old = f.manifest(8, {Segment{0, {chunk_ref("AAAA"), chunk_ref("BBBB")}}});
  Content now = f.manifest(12, {Segment{0, {chunk_ref("BBBB"), chunk_ref("CCCC"), chunk_ref("AAAA")}}});
  RunState a = f.run_state();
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
  WriteFixture f;
  const std::string data(4096, 'd');
  f.spool(data);
  // 1 MiB apparent size, one 4 KiB run in the middle, a hole at the end.
  Content sparse = f.manifest(1 << 20, {Segment{512 << 10, {chunk_ref(data)}}});
  RunState a = f.run_state();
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
  WriteFixture f;
  RunState a = f.run_state();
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
  WriteFixture f;
  f.spool("shared");
  Content c = f.manifest(6, {Segment{0, {chunk_ref("shared")}}});
  RunState a = f.run_state();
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

// A manifest sizes a file only when it describes the tree's size, and its
// holes only where they cost nothing or fit in what is free.
TEST(WriteObject, AManifestSizesAFileOnlyWithinWhatIsCounted) {
  Manifest m;
  m.size = 1ull << 40;  // 1 TiB, of which 4 KiB is held
  m.segments = {Segment{0, {ChunkRef{Hash::of(std::string_view("x")), 4096}}}};
  constexpr std::uint64_t GiB = 1ull << 30;
  struct Case {
    const char* what;
    std::uint64_t size;
    bool keeps_holes;
    std::optional<std::uint64_t> free;
    std::optional<StepError::Kind> refused;
  } cases[] = {
      {"holes kept", 1ull << 40, true, GiB, std::nullopt},
      {"holes stored, room for them", 1ull << 40, false, 2ull << 40, std::nullopt},
      {"holes stored, one byte short", 1ull << 40, false, (1ull << 40) - 4096 - 1, StepError::Kind::DiskFull},
      {"holes stored, exactly room", 1ull << 40, false, (1ull << 40) - 4096, std::nullopt},
      {"free space unknown", 1ull << 40, false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = check_file_size(m, c.size, c.keeps_holes, c.free);
    EXPECT_EQ(r.ok(), !c.refused) << c.what;
    if (!r.ok() && c.refused) {
      EXPECT_EQ(r.error().kind, *c.refused) << c.what;
    }
  }
  auto full = check_file_size(m, 1ull << 40, false, GiB);
  ASSERT_FALSE(full.ok());
  EXPECT_TRUE(full.error().error->has_code(ENOSPC));
  EXPECT_EQ(full.error().text, "its 1099511623680 bytes of holes would be stored as zeros on this file system, and "
                               "1073741824 bytes are free");
  // Only the tree's very size adds up.
  EXPECT_FALSE(manifest_mismatch(m, 1ull << 40));
  EXPECT_EQ(manifest_mismatch(m, 4096), "its manifest " + m.hash().to_string() + " describes 1099511627776 bytes, not 4096");
  EXPECT_TRUE(manifest_mismatch(m, 2ull << 40));

  // Through the write: a tree size its manifest does not describe leaves no
  // temporary and no file of that size.
  WriteFixture f;
  Content c = f.manifest(6, {Segment{0, {f.spool("hello!")}}});
  RunState a = f.run_state();
  auto wrong = write_object(a, f.folder, id(1), body(Content::file(1ull << 40, c.file()->manifest)),
                            Path{Name::trusted("f")});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind, StepError::Kind::Io);
  EXPECT_EQ(wrong.error().text, "the server's copy of f does not add up: its manifest " +
                                    c.file()->manifest.to_string() + " describes 6 bytes, not 1099511627776");
  EXPECT_TRUE(f.temps().empty());
}

TEST(LoadManifest, OfflineMissingManifestIsNamed) {
  WriteFixture f;
  const Hash h = Hash::of(std::string_view("nothing"));
  auto m = load_manifest(f.db, nullptr, h);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().to_string(), "manifest " + h.to_string() + " is not available offline");
}

// A chunk store that counts what it hands out per hash, and can be told to
// hand out wrong bytes or nothing for a hash.
class CountingStore final : public server::ChunkStore {
 public:
  explicit CountingStore(server::ChunkStore& inner) : inner_(inner) {}
  Result<bool> has(const Hash& h) override { return inner_.has(h); }
  Result<std::optional<std::uint64_t>> size(const Hash& h) override {
    std::lock_guard lock(mu);
    if (missing.contains(h)) return std::optional<std::uint64_t>();
    return inner_.size(h);
  }
  Result<bool> read(const Hash& h, std::string& out, std::size_t at) override {
    std::lock_guard lock(mu);
    ++served[h];
    if (missing.contains(h)) return false;
    auto got = inner_.read(h, out, at);
    if (got && *got && corrupt.contains(h) && out.size() > at) out[at] ^= 1;
    return got;
  }
  Result<std::optional<std::string>> get(const Hash& h) override {
    std::lock_guard lock(mu);
    ++served[h];
    if (missing.contains(h)) return std::optional<std::string>();
    auto got = inner_.get(h);
    if (got && *got && corrupt.contains(h)) (**got)[0] ^= 1;
    return got;
  }
  Result<void> put(std::span<const wire::Frame> chunks) override { return inner_.put(chunks); }

  std::mutex mu;
  std::map<Hash, int> served;
  std::set<Hash> missing, corrupt;

 private:
  server::ChunkStore& inner_;
};

// A tovik-server on 127.0.0.1 in this process, over a counting chunk store,
// and a client of its folder "photos".
class ChunkServer {
 public:
  explicit ChunkServer(const std::string& base = "") : dir_(base) {
    data_ = server::open_data(dir_ / "data").take();
    store_ = std::make_unique<CountingStore>(*data_.chunks);
    EXPECT_TRUE(data_.journal->add_folder("photos"));
    token_ = server::new_token();
    EXPECT_TRUE(data_.journal->add_user("reader", server::token_digest(token_)));
    const auto folder = **data_.journal->folder("photos");
    const auto user = **data_.journal->user_by_name("reader");
    EXPECT_TRUE(data_.journal->set_access(user.id, folder.id, Access::Read));
    service_ = std::make_unique<server::Service>(*data_.journal, *store_);
    http_ = server::HttpServer::bind(*service_, server::Listen{"127.0.0.1", 0}, std::nullopt, 4).take();
    thread_ = std::thread([this] { (void)http_->run(); });
    settings_ = client::Settings{"http://127.0.0.1:" + std::to_string(http_->port()), "photos", token_};
    client_ = std::make_unique<client::Client>(client::Client::create(settings_, client::RetryMode::Never, hooks()).take());
  }
  ~ChunkServer() {
    stop();
    client_.reset();
  }

  // Stops the server; the client stays, on a port where nothing answers.
  void stop() {
    if (!http_) return;
    client_.reset();  // its open connection would hold the server's stop
    http_->stop();
    thread_.join();
    http_.reset();
    client_ = std::make_unique<client::Client>(client::Client::configure(settings_, client::RetryMode::Never, hooks()).take());
  }

  // Stores each (hash, bytes) pair as the server's chunk.
  void put(const std::vector<std::pair<Hash, std::string>>& items) {
    std::vector<wire::Frame> frames;
    for (const auto& [h, bytes] : items)
      frames.push_back(wire::Frame{h, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}});
    ASSERT_TRUE(data_.chunks->put(frames));
    // Stored for the folder, as an upload to it does.
    std::vector<Hash> hashes;
    for (const auto& [h, bytes] : items) hashes.push_back(h);
    ASSERT_TRUE(data_.journal->add_chunks((**data_.journal->folder("photos")).id, hashes));
  }
  // Stores a file's manifest and the chunks of `bytes` it names.
  Content put_file(const Manifest& m, const std::string& bytes) {
    std::vector<std::pair<Hash, std::string>> items{{m.hash(), m.encode()}};
    for (const Segment& seg : m.segments) {
      std::uint64_t at = seg.offset;
      for (const ChunkRef& c : seg.chunks) {
        items.emplace_back(c.hash, bytes.substr(at, c.len));
        at += c.len;
      }
    }
    put(items);
    return Content::file(m.size, m.hash());
  }

  const client::Client& client() const { return *client_; }
  CountingStore& store() { return *store_; }
  // The times the chunks of `m` were handed out, over all of them.
  int chunks_served(const Manifest& m) {
    std::lock_guard lock(store_->mu);
    int n = 0;
    for (const Segment& seg : m.segments)
      for (const ChunkRef& c : seg.chunks)
        if (auto it = store_->served.find(c.hash); it != store_->served.end()) n += it->second;
    return n;
  }

 private:
  testutil::TempDir dir_;
  server::DataFolder data_;
  std::unique_ptr<CountingStore> store_;
  std::string token_;
  std::unique_ptr<server::Service> service_;
  std::unique_ptr<server::HttpServer> http_;
  std::thread thread_;
  client::Settings settings_;
  std::unique_ptr<client::Client> client_;

  static client::Hooks hooks() {
    client::Hooks h;
    h.sleep = [](client::Clock::duration) {};
    h.notices = [](const std::string&) {};
    return h;
  }
};

std::string random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

Manifest manifest_of(const std::string& path) {
  const std::filesystem::path p(path);
  auto file = fsops::Dir::open(p.parent_path().string()).take().open_read(p.filename().string());
  EXPECT_TRUE(file.ok()) << path;
  return chunker::file_manifest(std::move(file).take(), std::filesystem::file_size(path)).take();
}

std::set<Hash> chunk_set(const Manifest& m) {
  std::set<Hash> out;
  for (const Segment& seg : m.segments)
    for (const ChunkRef& c : seg.chunks) out.insert(c.hash);
  return out;
}

ino_t ino_of(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// The scan's view of a file in the root recorded with content `c`.
void scanned(WriteFixture& f, RunState& a, const ObjectId& o, const std::string& name, Content c) {
  CurNode& n = a.current[o];
  n.content = std::move(c);
  n.links.insert(Link(kRootId, nm(name)));
  n.fingerprint = f.fingerprint(name);
  auto st = f.root.stat(name).take();
  n.metadata.mode = 0100000 | st.mode;
  n.metadata.mtime = st.mtime;
  n.metadata.btime = st.btime;
}

// One byte changed in a 64 MiB file: the update reads the unchanged chunks
// from the file on disk and downloads only the chunk that changed (and the
// new manifest).
TEST(WriteFromServer, OneChangedChunkOfABigFileComesDown) {
  // On a tmpfs where there is one: the test is about what comes down, not
  // about how fast this machine's disk flushes.
  testutil::Tmpfs ram(512 << 20);
  const std::string base = ram.mounted() ? ram.path() : "";
  WriteFixture f(base);
  ChunkServer server(base);
  std::string bytes = random_bytes(64 << 20, 7);
  write_file(f.tmp / "big", bytes);
  const Manifest old = manifest_of(f.tmp / "big");
  ASSERT_TRUE(f.db.put_manifests({{old.hash(), old.encode()}}).ok());
  bytes[40 << 20] ^= 0x5a;
  write_file(f.tmp / ".tovik/new", bytes);
  const Manifest now = manifest_of(f.tmp / ".tovik/new");
  std::filesystem::remove(f.tmp / ".tovik/new");
  const Content c = server.put_file(now, bytes);
  const std::set<Hash> before_chunks = chunk_set(old);
  std::vector<ChunkRef> fresh;
  for (const Segment& seg : now.segments)
    for (const ChunkRef& r : seg.chunks)
      if (!before_chunks.contains(r.hash)) fresh.push_back(r);
  ASSERT_EQ(fresh.size(), 1u) << "the change should fall in one chunk";
  ASSERT_GT(chunk_set(now).size(), 8u);

  RunState a = f.run_state({}, ApplyInputs{&server.client()});
  scanned(f, a, id(1), "big", Content::file(old.size, old.hash()));
  const ino_t before = ino_of(f.tmp / "big");
  std::map<ObjectId, TNode> targets;
  targets[id(1)].body.content = c;
  targets[id(1)].body.metadata = a.current[id(1)].metadata;
  ASSERT_TRUE(place_objects(a, targets).ok());
  EXPECT_TRUE(a.not_applied.empty());
  EXPECT_TRUE(a.changed.empty());
  EXPECT_TRUE(read_file(f.tmp / "big") == bytes);
  EXPECT_NE(ino_of(f.tmp / "big"), before);
  EXPECT_EQ(f.temps().size(), 0u);

  // What came down: the changed chunk once, the new manifest once, nothing
  // else.
  EXPECT_EQ(server.chunks_served(now), 1);
  std::lock_guard lock(server.store().mu);
  EXPECT_EQ(server.store().served.at(fresh[0].hash), 1);
  EXPECT_EQ(server.store().served.at(now.hash()), 1);
  EXPECT_EQ(server.store().served.size(), 2u);
}

// Two of three chunks of a new version come down, planned ahead into the
// spool or one by one as they are met. A chunk the server does not have, one
// whose bytes do not match its hash, or a server gone away: the update ends
// the run, the old file is as it was and nothing of the attempt is left in
// the folder or the spool. Without a fault the new version is in place.
TEST(WriteFromServer, AFailedDownloadLeavesTheOldFile) {
  enum class Fault { None, Missing, Corrupt, Stopped };
  for (const Fault fault : {Fault::None, Fault::Missing, Fault::Corrupt, Fault::Stopped}) {
    for (const bool planned : {false, true}) {
      const std::string what = std::to_string(int(fault)) + (planned ? " planned" : "");
      WriteFixture f;
      ChunkServer server;
      write_file(f.tmp / "doc", "AAAAold!");
      const Content old = f.manifest(8, {Segment{0, {chunk_ref("AAAA"), chunk_ref("old!")}}});
      Manifest m;
      m.size = 12;
      m.segments = {Segment{0, {chunk_ref("AAAA"), chunk_ref("new "), chunk_ref("one!")}}};
      const Content c = server.put_file(m, "AAAAnew one!");
      ASSERT_TRUE(f.db.put_manifests({{m.hash(), m.encode()}}).ok());
      const Hash bad = chunk_ref("one!").hash;
      if (fault == Fault::Missing) server.store().missing.insert(bad);
      if (fault == Fault::Corrupt) server.store().corrupt.insert(bad);
      if (fault == Fault::Stopped) server.stop();

      RunState a = f.run_state({}, ApplyInputs{&server.client()});
      scanned(f, a, id(1), "doc", old);
      if (planned) {
        a.write_order = {id(1)};
        a.fetch_plan[id(1)] = {chunk_ref("new "), chunk_ref("one!")};
        a.chunk_uses[chunk_ref("new ").hash] = 1;
        a.chunk_uses[bad] = 1;
      }
      const ino_t before = ino_of(f.tmp / "doc");
      std::map<ObjectId, TNode> targets;
      targets[id(1)].body.content = c;
      targets[id(1)].body.metadata = a.current[id(1)].metadata;
      auto r = place_objects(a, targets);
      EXPECT_EQ(f.temps().size(), 0u) << what;
      EXPECT_TRUE(std::filesystem::is_empty(f.tmp / ".tovik/chunks")) << what;
      EXPECT_TRUE(a.chunk_uses.empty()) << what;
      EXPECT_TRUE(a.fetch_plan.empty()) << what;
      if (fault == Fault::None) {
        ASSERT_TRUE(r.ok()) << what << ": " << r.error().to_string();
        EXPECT_EQ(read_file(f.tmp / "doc"), "AAAAnew one!") << what;
        EXPECT_EQ(server.chunks_served(m), 2) << what;  // "AAAA" came from the old file
        continue;
      }
      ASSERT_FALSE(r.ok()) << what;
      EXPECT_EQ(read_file(f.tmp / "doc"), "AAAAold!") << what;
      EXPECT_EQ(ino_of(f.tmp / "doc"), before) << what;
    }
  }
}

}  // namespace
}  // namespace tovik::apply
