// The project's own server client against the server: every call it makes,
// as a sync, the command line and the daemon make them, over HTTP and TLS.
#include <sys/wait.h>

#include <cstdlib>

#include "engine/client/client.h"
#include "server_testutil.h"

namespace tovik::server::testing {
namespace {

// Runs the client end to end against servers listening on 127.0.0.1. The first test takes one
// server through upload, commit, reading changes, download and membership, and its steps build on
// one another: the commit's content is uploaded first, and the sequence numbers checked later
// count that commit. The second test assembles its own data directory, service and listener,
// because it needs a certificate made on the spot. Clients that open a folder do so with
// RetryMode::Never, and creating one already involves the server, since a user without access
// fails there.
client::Settings settings_of(LiveServer& srv, const std::string& user, const std::string& scheme = "http") {
  return client::Settings{scheme + "://127.0.0.1:" + std::to_string(srv.port()), "photos",
                          srv.token(user), false};
}

TEST(WithTheClient, EveryCall) {
  LiveServer srv;
  srv.populate();
  auto bob = client::Client::create(settings_of(srv, "bob"), client::RetryMode::Never);
  ASSERT_TRUE(bob) << bob.error().to_string();
  EXPECT_EQ(bob->access(), Access::Write);
  EXPECT_EQ(bob->folder(), "photos");
  EXPECT_TRUE(bob->note_groups());

  FileData file({"one ", "two ", "three"});
  // The manifest goes first and the chunks follow in file order. Later checks depend on that
  // order: the missing list is compared element by element, and body(0) of the download has to be
  // the manifest.
  std::vector<Hash> wanted = {file.manifest_hash};
  for (const auto& c : file.chunks) wanted.push_back(Hash::of(c));
  auto missing = bob->missing(wanted);
  ASSERT_TRUE(missing) << missing.error().to_string();
  EXPECT_EQ(*missing, wanted);
  const std::string frames = file.frames();
  ASSERT_TRUE(bob->upload(bytes_of(frames)));
  EXPECT_TRUE(bob->missing(wanted)->empty());

  const ObjectId f = ObjectId::random();
  // Three operations go in, but the change read back holds two, because the client folds the two
  // notes on the same object into one operation.
  auto done = bob->commit(commit_of({create(f, kRootId, "f", file.content()),
                                     Op(Op::Note{f, "kept", {}}), Op(Op::Note{f, "kept", {}})}));
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(std::get<Committed>(done->value).seq, 1u);
  auto page = bob->changes(0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->changes.size(), 1u);
  EXPECT_EQ(page->changes[0].ops.size(), 2u) << "the client grouped the notes";
  EXPECT_EQ(bob->change_at(1)->changes.at(0).seq, 1u);
  // Asking for position 0, before the first change, still reports the head, which the single
  // commit moved to 1.
  EXPECT_EQ(bob->change_at(0)->head, 1u);
  EXPECT_EQ(*bob->wait_for_head(0, std::chrono::seconds(5)), 1u);

  auto chunks = bob->download(wanted);
  ASSERT_TRUE(chunks) << chunks.error().to_string();
  ASSERT_EQ(chunks->size(), wanted.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(chunks->body(0).data()), chunks->body(0).size()),
            file.manifest_text);

  auto named = bob->offer_name("Photos");
  // Two layers are checked here, the call's result and the optional inside it, because the next
  // line goes through both.
  ASSERT_TRUE(named && *named);
  EXPECT_EQ((*named)->name, "Photos");
  EXPECT_TRUE(bob->conflicts()->empty());
  EXPECT_EQ(bob->members()->size(), 3u);
  auto url = bob->sign_in_url(std::string_view("photos"));
  ASSERT_TRUE(url) << url.error().to_string();
  EXPECT_NE(url->find("/#/signin/"), std::string::npos);

  // Refusals reach the client as its errors.
  auto set = bob->set_member("carol", Access::Write);
  ASSERT_FALSE(set);
  EXPECT_TRUE(client::is_forbidden(set.error())) << set.error().to_string();
  auto alice = client::Client::create(settings_of(srv, "alice"), client::RetryMode::Never);
  ASSERT_TRUE(alice);
  EXPECT_TRUE(alice->set_member("carol", Access::Write));
  EXPECT_TRUE(alice->set_member("carol", std::nullopt));
  // Carol was one of the three members counted earlier: granting her access again adds nobody, and
  // clearing it leaves two.
  EXPECT_EQ(alice->members()->size(), 2u);
  auto carol = client::Client::create(settings_of(srv, "carol"), client::RetryMode::Never);
  ASSERT_FALSE(carol);
  EXPECT_TRUE(client::is_forbidden(carol.error())) << carol.error().to_string();

  auto me = client::Client::of_server("http://127.0.0.1:" + std::to_string(srv.port()),
                                      srv.token("dave"), false);
  ASSERT_TRUE(me);
  EXPECT_EQ(me->me()->user, "dave");
}

TEST(WithTheClient, OverTls) {
  TempDir dir;
  const std::string cert = dir.path() + "/cert.pem", key = dir.path() + "/key.pem";
  // The certificate is self-signed, so the same file can serve as the client's extra CA. It names
  // the IP address because the client connects by address, and -nodes leaves the key without a
  // passphrase.
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                          "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert +
                          " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto d = open_data(dir.path() + "/data");
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->journal->add_folder("photos"));
  const std::string token = new_token();
  ASSERT_TRUE(d->journal->add_user("bob", token_digest(token)));
  // Relies on the first user and the first folder of a fresh journal both having id 1.
  ASSERT_TRUE(d->journal->set_access(1, 1, Access::Read));
  Service service(*d->journal, *d->chunks);
  auto http = HttpServer::bind(service, Listen{"127.0.0.1", 0}, TlsFiles{cert, key}, 4);
  ASSERT_TRUE(http) << http.error().to_string();
  EXPECT_EQ((*http)->url(), "https://127.0.0.1:" + std::to_string((*http)->port()));
  // From here to the join the checks are EXPECTs: a failed ASSERT would return while the thread is
  // still joinable, and destroying it would end the process.
  std::thread serving([&] { (void)(*http)->run(); });

  client::Hooks hooks;
  hooks.extra_ca_file = cert;
  client::Settings s{(*http)->url(), "photos", token, false};
  {
    auto c = client::Client::create(s, client::RetryMode::Never, hooks);
    EXPECT_TRUE(c) << c.error().to_string();
    if (c) {
      EXPECT_EQ(c->access(), Access::Read);
    }
  }
  // Without trusting the certificate the client refuses the server.
  EXPECT_FALSE(client::Client::create(s, client::RetryMode::Never));
  (*http)->stop();
  serving.join();

  // The certificate file holds no private key, so giving it as the key has to make bind fail.
  EXPECT_FALSE(HttpServer::bind(service, Listen{"127.0.0.1", 0}, TlsFiles{cert, cert}, 4));
}

}  // namespace
}  // namespace tovik::server::testing
