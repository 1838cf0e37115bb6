// The applier's run against a tovik-server on loopback: manifests and chunks
// come down before the steps, the files arrive whole, the chunk spool is
// emptied as chunks are used, and a server that stops answering ends the
// run before anything on disk changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "apply/run_testutil.h"
#include "engine/client/client.h"
#include "protocol/wire.h"
#include "server/admin.h"
#include "server/http.h"
#include "server/service.h"

namespace tovik::apply {
namespace {

using namespace testing;

// A tovik-server on 127.0.0.1 in this process and a client of its folder.
class Loopback {
 public:
  Loopback() {
    data_ = server::open_data(dir_ / "data").take();
    EXPECT_TRUE(data_.journal->add_folder("docs"));
    const std::string token = server::new_token();
    EXPECT_TRUE(data_.journal->add_user("reader", server::token_digest(token)));
    const auto folder = **data_.journal->folder("docs");
    const auto user = **data_.journal->user_by_name("reader");
    EXPECT_TRUE(data_.journal->set_access(user.id, folder.id, Access::Read));
    service_ = std::make_unique<server::Service>(*data_.journal, *data_.chunks);
    http_ = server::HttpServer::bind(*service_, server::Listen{"127.0.0.1", 0}, std::nullopt, 4).take();
    thread_ = std::thread([this] { (void)http_->run(); });
    client::Hooks hooks;
    hooks.sleep = [](client::Clock::duration) {};
    hooks.notices = [](const std::string&) {};
    client_ = std::make_unique<client::Client>(
        client::Client::create(client::Settings{"http://127.0.0.1:" + std::to_string(http_->port()), "docs", token},
                               client::RetryMode::Never, hooks)
            .take());
  }
  ~Loopback() { stop(); }
  void stop() {
    if (!http_) return;
    client_.reset();
    http_->stop();
    thread_.join();
    http_.reset();
  }

  // The server holds a file of these chunks (one string each) and its
  // manifest; the returned body names it.
  RevisionBody put_file(const std::vector<std::string>& chunks) {
    Manifest m;
    std::vector<wire::Frame> frames;
    Segment seg{0, {}};
    for (const std::string& c : chunks) {
      const ChunkRef r = applytest::chunk_ref(c);
      seg.chunks.push_back(r);
      m.size += c.size();
      frames.push_back(wire::Frame{r.hash, {reinterpret_cast<const std::uint8_t*>(c.data()), c.size()}});
    }
    if (m.size > 0) m.segments.push_back(seg);
    const std::string text = m.encode();
    frames.push_back(wire::Frame{m.hash(), {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}});
    EXPECT_TRUE(data_.chunks->put(frames));
    // Stored for the folder, as an upload to it does.
    std::vector<Hash> hashes;
    for (const wire::Frame& f : frames) hashes.push_back(f.hash);
    EXPECT_TRUE(data_.journal->add_chunks((**data_.journal->folder("docs")).id, hashes));
    RevisionBody b;
    b.content = Content::file(m.size, m.hash());
    b.metadata.mode = 0100644;
    b.metadata.mtime = Timestamp{1'600'000'000, 0};
    return b;
  }

  const client::Client* client() const { return client_.get(); }

 private:
  testutil::TempDir dir_;
  server::DataFolder data_;
  std::unique_ptr<server::Service> service_;
  std::unique_ptr<server::HttpServer> http_;
  std::thread thread_;
  std::unique_ptr<client::Client> client_;
};

TEST(ApplierRunFromServer, FilesComeDownWholeAndTheSpoolEmpties) {
  Loopback server;
  RunRoot r;
  const std::string shared(3000, 's');
  r.decide(id(1), {at(kRootId, "a.txt")}, server.put_file({"alpha"}));
  r.decide(id(2), {at(kRootId, "b.txt")}, server.put_file({std::string(5000, 'b'), shared}));
  r.decide(id(3), {at(kRootId, "c.txt")}, server.put_file({shared, "tail"}));
  r.decide(id(4), {at(kRootId, "empty")}, server.put_file({}));
  r.decide(id(5), {at(kRootId, "d")}, RunRoot::folder());
  r.decide(id(6), {at(id(5), "in.txt")}, server.put_file({"inside"}));
  // A file here whose new version comes down.
  write_file(r.path("old.txt"), "old");
  CurNodes cur;
  r.scanned(cur, id(7), "old.txt", {at(kRootId, "old.txt")}, r.content_of("old", false));
  r.decide(id(7), {at(kRootId, "old.txt")}, server.put_file({"new and longer"}));

  Applier a = r.runner_with(server.client(), cur);
  auto applied = std::move(a).run(r.decisions());
  ASSERT_TRUE(applied.ok()) << applied.error().to_string();
  EXPECT_TRUE(applied->changed.empty());
  EXPECT_TRUE(applied->not_applied.empty());
  EXPECT_FALSE(applied->stopped);
  EXPECT_EQ(read_file(r.path("a.txt")), "alpha");
  EXPECT_EQ(read_file(r.path("b.txt")), std::string(5000, 'b') + shared);
  EXPECT_EQ(read_file(r.path("c.txt")), shared + "tail");
  EXPECT_EQ(read_file(r.path("empty")), "");
  EXPECT_EQ(read_file(r.path("d/in.txt")), "inside");
  EXPECT_EQ(read_file(r.path("old.txt")), "new and longer");
  // The manifests are kept; every spooled chunk went with its last use.
  for (std::uint8_t n : {1, 2, 3, 4, 6, 7}) {
    EXPECT_TRUE(r.db.has_manifest(r.decided.at(id(n)).body.content.file()->manifest).take()) << int(n);
  }
  EXPECT_TRUE(std::filesystem::is_empty(r.path(".tovik/chunks")));
  EXPECT_TRUE(r.intents().empty());
}

TEST(ApplierRunFromServer, AServerThatStopsAnsweringChangesNothing) {
  auto server = std::make_unique<Loopback>();
  RunRoot r;
  r.decide(id(1), {at(kRootId, "a.txt")}, server->put_file({"alpha"}));
  r.decide(id(2), {at(kRootId, "b.txt")}, server->put_file({"beta"}));
  // A client that talks to a port where nothing answers any more.
  client::Hooks hooks;
  hooks.sleep = [](client::Clock::duration) {};
  hooks.notices = [](const std::string&) {};
  auto offline = client::Client::configure(client::Settings{"http://127.0.0.1:9", "docs", "token"},
                                           client::RetryMode::Never, hooks)
                     .take();
  Applier a = r.runner_with(&offline);
  auto applied = std::move(a).run(r.decisions());
  ASSERT_FALSE(applied.ok());
  EXPECT_FALSE(std::filesystem::exists(r.path("a.txt")));
  EXPECT_FALSE(std::filesystem::exists(r.path("b.txt")));
  EXPECT_TRUE(r.intents().empty());
  EXPECT_TRUE(r.db.load_rows().take().empty());
}

}  // namespace
}  // namespace tovik::apply
