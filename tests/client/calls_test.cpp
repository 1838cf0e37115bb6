// Every call of the server API: its method, path, query, headers and body
// as the server receives them, and how its answer is read.
#include <gtest/gtest.h>

#include "client_testutil.h"
#include "engine/fs/progress.h"
#include "protocol/name.h"

namespace tovik {
namespace {

using client::Client;
using client::Clock;
using client::RetryMode;
using testing::Notices;
using testing::Recorded;
using testing::Reply;
using testing::ScriptServer;
using testing::TestTime;

using testing::kInfo;
using testing::kPage;

// A client with a scripted server of its own, a hand-moved clock and collected notices, on which
// most of these tests run. A test first scripts the answers, then makes the call, then compares
// the request the server recorded and the value or error text the client returned. The answers
// must be scripted before the call, since they are handed out in order as requests arrive. Tests
// that need `Client::create`, which already asks for the server's information, set up their own
// server instead. The later tests cover batching of hashes, checking of downloaded frames and
// grouping of notes in commits.
struct Fixture {
  ScriptServer server;
  TestTime time;
  Notices notices;
  // This member must stay last: members are initialised in the order they are declared, and `make`
  // uses the other three. The hooks also keep references to the clock and the notices, which are
  // destroyed after the client in this order.
  Client client = make();

  Client make() {
    auto c = Client::configure(testing::settings_for(server), RetryMode::Short,
                               testing::test_hooks(time, notices));
    // A function that returns a value cannot use the ASSERT macros, so a failure is noted here and
    // the code goes on.
    EXPECT_TRUE(c.ok());
    return std::move(c).take();
  }
  // Checks that exactly one request arrived and returns it. With none it returns an empty record,
  // so that the caller's comparisons fail instead of reading past the end; with several it reports
  // the count and returns the first.
  Recorded only() {
    const auto reqs = server.requests();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? Recorded{} : reqs[0];
  }
};

// The calls whose request is fixed: method, target, body and content type.
TEST(Calls, EachSendsItsMethodTargetAndBody) {
  struct Case {
    const char* what;
    // Makes the call and tells whether it succeeded; where the returned value matters, the
    // function checks that too.
    std::function<bool(const Client&)> call;
    std::string answer;
    std::string method;
    std::string target;
    std::string body;
    std::optional<std::string> content_type;
  };
  // The rows for `change_at` show how one change is asked for: change 77 is the first one after
  // 76, so the query is `after=76&limit=1`. For 0 there is no earlier change, so it asks after 0
  // with a limit of 0. Members are percent-encoded in the path, so a name with slashes stays one
  // segment.
  const std::vector<Case> cases = {
      {"info", [](const Client& c) { return c.info().ok(); }, kInfo, "GET", "/v1/ns/docs/info",
       "", std::nullopt},
      {"me", [](const Client& c) { return c.me().ok(); }, R"({"user":"u","folders":[]})", "GET",
       "/v1/me", "", std::nullopt},
      {"members", [](const Client& c) { return c.members().ok(); }, R"([{"user":"a","access":"read"}])",
       "GET", "/v1/ns/docs/access", "", std::nullopt},
      {"conflicts", [](const Client& c) { return c.conflicts().ok(); }, "[]", "GET",
       "/v1/ns/docs/conflicts", "", std::nullopt},
      {"change_at 0", [](const Client& c) { return c.change_at(0).ok(); }, kPage, "GET",
       "/v1/ns/docs/changes?after=0&limit=0", "", std::nullopt},
      {"change_at 1", [](const Client& c) { return c.change_at(1).ok(); }, kPage, "GET",
       "/v1/ns/docs/changes?after=0&limit=1&ops=false", "", std::nullopt},
      {"change_at 77", [](const Client& c) { return c.change_at(77).ok(); }, kPage, "GET",
       "/v1/ns/docs/changes?after=76&limit=1&ops=false", "", std::nullopt},
      {"changes", [](const Client& c) { return c.changes(300).ok(); }, kPage, "GET",
       "/v1/ns/docs/changes?after=300&limit=1000", "", std::nullopt},
      {"wait_for_head",
       [](const Client& c) {
         // The 42 is the `head` of the scripted page; the known head 41 and the 25 seconds appear
         // in the query as `after=41` and `wait=25`.
         auto h = c.wait_for_head(41, std::chrono::seconds(25));
         return h.ok() && *h == 42;
       },
       kPage, "GET", "/v1/ns/docs/changes?after=41&limit=0&wait=25", "", std::nullopt},
      {"offer_name",
       [](const Client& c) {
         // The server may settle on another name than the one offered: `Docs "2"` is sent and the
         // answer's `Docs` must be returned.
         auto r = c.offer_name("Docs \"2\"");
         return r.ok() && r->has_value() && (*r)->name == "Docs";
       },
       R"({"name":"Docs","if_none":false})", "PUT", "/v1/ns/docs/name",
       R"({"name":"Docs \"2\"","if_none":true})", "application/json"},
      {"set_member with access",
       [](const Client& c) { return c.set_member("bob", Access::Write).ok(); }, "ignored", "PUT",
       "/v1/ns/docs/access/bob", R"({"access":"write"})", "application/json"},
      {"set_member without access",
       [](const Client& c) { return c.set_member("bob", std::nullopt).ok(); }, "", "DELETE",
       "/v1/ns/docs/access/bob", "", std::nullopt},
      {"set_member encodes the member",
       [](const Client& c) { return c.set_member("../../me?x=1#", Access::Read).ok(); }, "", "PUT",
       "/v1/ns/docs/access/..%2F..%2Fme%3Fx%3D1%23", R"({"access":"read"})", "application/json"},
      {"sign_in_url",
       [](const Client& c) {
         // The address is put together from the server's own address, the ticket `tk` from the
         // answer and the folder passed in.
         auto r = c.sign_in_url("docs");
         return r.ok() && *r == c.server() + "/#/signin/tk/f/docs/root";
       },
       R"({"ticket":"tk","expires_in":60})", "POST", "/v1/session/ticket", "", std::nullopt},
      {"sign_in_url keeps a hostile ticket on the server's origin",
       [](const Client& c) {
         // A ticket is text from the server, and this one tries to look like a user part and a
         // host. It must stay behind the `#`, where it cannot change the origin. The search for
         // "evil" proves that the ticket is still in the address, so the origin check is not met
         // by dropping it.
         auto r = c.sign_in_url(std::nullopt);
         return r.ok() && client::check_on_server(*r, c.server(), false).ok() &&
                r->find("evil") != std::string::npos;
       },
       R"({"ticket":"x@evil.example:1/#?","expires_in":60})", "POST", "/v1/session/ticket", "", std::nullopt},
      {"upload",
       [](const Client& c) {
         // The bytes are sent as they are, without JSON around them, and the answer's text is
         // ignored as long as the status is a success.
         const std::uint8_t frames[] = {1, 2, 3};
         return c.upload(frames).ok();
       },
       "not read", "POST", "/v1/ns/docs/chunks/upload", "\x01\x02\x03",
       "application/octet-stream"},
      {"post_json",
       [](const Client& c) {
         // The path is relative to the folder's base, and the content type is the caller's,
         // whatever the method's name suggests.
         return c.post_json("uploading chunks", "/chunks/upload", "application/x-y", "abc").ok();
       },
       "", "POST", "/v1/ns/docs/chunks/upload", "abc", "application/x-y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fixture for each row keeps the requests apart, as `only` expects a single one.
    Fixture f;
    f.server.script({Reply::ok(c.answer)});
    EXPECT_TRUE(c.call(f.client));
    const Recorded r = f.only();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.body, c.body);
    // Both sides are optional, so a row without a content type requires that the header is absent,
    // not merely empty.
    EXPECT_EQ(r.header("Content-Type"), c.content_type);
    EXPECT_EQ(r.header("Authorization"), "Bearer secret-token");
    // An `Expect: 100-continue` header would make the client hold back its body until the server
    // answers or a wait runs out.
    EXPECT_FALSE(r.header("Expect").has_value());
    if (c.method == "DELETE" || c.method == "GET") {
      // A request without a body may leave the length out or give it as 0, but must not announce
      // any bytes.
      EXPECT_FALSE(r.header("Content-Length").has_value() &&
                   r.header("Content-Length") != "0");
    }
  }
}

TEST(Calls, AnswersThatDoNotReadFailWithTheReadingErrorAlone) {
  Fixture f;
  f.server.script({Reply::ok(R"({"protocol":1})")});
  auto r = f.client.info();
  ASSERT_FALSE(r.ok());
  // One frame means that no context such as "server info: " was put before the decoding error, as
  // is done when the server cannot be reached.
  EXPECT_EQ(r.error().frames().size(), 1u);
  EXPECT_EQ(r.error().kind(), ErrorKind::Decode);
  EXPECT_NE(r.error().to_string().find("missing field `server_version`"), std::string::npos);
}

TEST(Calls, CreateReadsTheInformationAndRefusesAnotherProtocol) {
  {
    ScriptServer server;
    server.script({Reply::ok(
        R"({"protocol":1,"server_version":"t","head":5,"max_batch_bytes":1,"access":"read","note_groups":true,"folder":"Docs"})")});
    auto c = Client::create(testing::settings_for(server), RetryMode::Never);
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    // Unlike `configure`, `create` asks for the information first, so the folder's name, the
    // access and the note groups are known as soon as it returns.
    EXPECT_EQ(c->folder(), "Docs");
    EXPECT_EQ(c->access(), Access::Read);
    EXPECT_TRUE(c->note_groups());
    EXPECT_EQ(server.requests()[0].target, "/v1/ns/docs/info");
  }
  {
    ScriptServer server;
    // The list of scripted answers is empty, so the second argument answers both requests of this
    // block: the one from `create` and the one from `server_protocol`.
    server.script({}, Reply::ok(R"({"protocol":2,"server_version":"t","head":5,"max_batch_bytes":1})"));
    auto c = Client::create(testing::settings_for(server), RetryMode::Never);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().to_string(),
              "the server speaks protocol 2, this client 1: upgrade whichever is older");
    // `server_protocol` reports the number without judging it, so it still works against a server
    // that `create` refuses.
    auto p = Client::server_protocol(testing::settings_for(server));
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(*p, 2u);
  }
}

// The replacements are made by status: a 404 anywhere else, or a message
// that merely mentions one, is returned as it is.
TEST(Calls, NotFoundAndNotAllowedAreRecognisedByStatus) {
  {
    Fixture f;
    f.server.script({Reply::status_of(404, "")});
    auto r = f.client.me();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(),
              "this server has no accounts, so its one token reaches every folder: upgrade it to "
              "have users");
  }
  {
    Fixture f;
    // The body mentions 404 while the status is 500; a client that searched the error text would
    // wrongly say that the server has no accounts.
    f.server.script({Reply::status_of(500, "server answered 404 yesterday")});
    auto r = f.client.me();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(),
              "asking who this token is: server answered 500: server answered 404 yesterday");
  }
  {
    Fixture f;
    f.server.script({Reply::status_of(404, "")});
    auto r = f.client.sign_in_url(std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(),
              "this server's web page cannot be signed in to from here: upgrade the server, or "
              "sign in there with a token");
  }
  // Either status means that the server does not know this call. The name is optional, so the
  // result is a success without a value and not an error.
  for (int status : {404, 405}) {
    Fixture f;
    f.server.script({Reply::status_of(status, "")});
    auto r = f.client.offer_name("x");
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
  }
  {
    Fixture f;
    f.server.script({Reply::status_of(500, "server answered 405")});
    auto r = f.client.offer_name("x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(),
              "offering the folder's name: server answered 500: server answered 405");
  }
}

// Hashes the decimal texts "0", "1" and so on, which gives distinct hashes whose place in the list
// can be told from the value.
std::vector<Hash> hashes(std::size_t n) {
  std::vector<Hash> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(Hash::of(std::to_string(i)));
  return out;
}

TEST(Missing, AsksInBatchesOf4096AndJoinsTheAnswersInOrder) {
  Fixture f;
  // With batches of 4096, 10000 hashes take three requests: 4096, 4096 and the remaining 1808.
  const auto all = hashes(10000);
  // Each batch answers its own first and last hash.
  f.server.handle([](const Recorded& r, std::size_t) {
    auto list = wire::read_hash_list(r.body);
    // Answering with the two ends of each batch shows both where the list was cut and in what
    // order the answers were joined.
    HashList answer{{list->hashes.front(), list->hashes.back()}};
    return Reply::ok(wire::to_json(answer));
  });
  auto r = f.client.missing(all);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const auto reqs = f.server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  const std::size_t sizes[] = {4096, 4096, 1808};
  std::size_t at = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(reqs[i].method, "POST");
    EXPECT_EQ(reqs[i].target, "/v1/ns/docs/chunks/missing");
    EXPECT_EQ(reqs[i].header("Content-Type"), "application/json");
    // `at` is the start of the current batch, so the slices begin at 0, 4096 and 8192 and together
    // cover the list without gap or overlap.
    const std::vector<Hash> batch(all.begin() + at, all.begin() + at + sizes[i]);
    EXPECT_EQ(reqs[i].body, wire::to_json(HashList{batch}));
    at += sizes[i];
  }
  EXPECT_EQ(*r, (std::vector<Hash>{all[0], all[4095], all[4096], all[8191], all[8192], all[9999]}));
}

TEST(Missing, NoHashesMeansNoRequestAndAFailingBatchFailsTheCall) {
  Fixture f;
  auto none = f.client.missing({});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(f.server.request_count(), 0u);

  // 5000 hashes make two batches, of 4096 and 904. The first is answered well and the second
  // fails, and the call must then return the error and not the part it already has.
  f.server.script({Reply::ok(R"({"hashes":[]})"), Reply::status_of(500, "no")});
  auto r = f.client.missing(hashes(5000));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "missing chunks: server answered 500: no");
}

// Builds the body of a download answer as a server would: one frame after another, each with the
// true hash of its content.
std::string frames_of(const std::vector<std::string>& bodies) {
  std::vector<std::uint8_t> batch;
  for (const auto& b : bodies) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(b.data());
    wire::write_frame(batch, Hash::of(b), {p, b.size()});
  }
  return std::string(batch.begin(), batch.end());
}

std::vector<Hash> hashes_of(const std::vector<std::string>& bodies) {
  std::vector<Hash> out;
  for (const auto& b : bodies) out.push_back(Hash::of(b));
  return out;
}

TEST(Download, ReturnsEachAskedChunkInPlaceAndCountsTheBytes) {
  Fixture f;
  // The list holds an empty chunk and the same chunk twice, so neither may be skipped or merged:
  // four were asked for and four must come back, in their places.
  const std::vector<std::string> bodies = {"alpha", "", "gamma", "alpha"};
  f.server.script({Reply::ok(frames_of(bodies))});
  auto progress = progress::Progress::create();
  // The progress has to be installed before the download, or the client's count would not reach
  // it.
  auto installed = progress::install(progress);
  auto r = f.client.download(hashes_of(bodies));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->size(), 4u);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    EXPECT_EQ(r->hash(i), Hash::of(bodies[i]));
    EXPECT_EQ(std::string(r->body(i).begin(), r->body(i).end()), bodies[i]);
  }
  // Only the bodies count, not the frame headers: 5 + 0 + 5 + 5 = 15, with the repeated chunk
  // counted twice.
  EXPECT_EQ(progress->downloaded.load(), 15u);
  const Recorded req = f.only();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/ns/docs/chunks/download");
  EXPECT_EQ(req.body, wire::to_json(HashList{hashes_of(bodies)}));
  EXPECT_EQ(req.header("Content-Type"), "application/json");

  // A copy keeps its bodies after the original is gone.
  client::Chunks copy = *r;
  r = Error::other("dropped");
  EXPECT_EQ(std::string(copy.body(2).begin(), copy.body(2).end()), "gamma");
}

TEST(Download, WrongAnswersFailWithTheirTexts) {
  const std::vector<std::string> asked = {"one", "two"};
  const std::string h1 = Hash::of("one").to_string();
  const std::string h2 = Hash::of("two").to_string();
  std::string bad_body = frames_of({"one"});
  // The frame ends with its body, so this turns "one" into "onX" while the header keeps the hash
  // of "one".
  bad_body.back() = 'X';
  struct Case {
    const char* what;
    std::string answer;
    std::string text;
  };
  // The frames are compared with the request by position, so the right chunks in the wrong order
  // are an error too. Too few or too many frames are reported by their count, even where those
  // that match the request are sound.
  const Case cases[] = {
      {"another order", frames_of({"two", "one"}),
       "downloading chunks: asked for " + h1 + ", the server sent " + h2},
      {"one too few", frames_of({"one"}), "downloading chunks: asked for 2, got 1"},
      {"one too many", frames_of({"one", "two", "three"}), "downloading chunks: asked for 2, got 3"},
      {"truncated frame", frames_of({"one", "two"}).substr(0, 60),
       "downloading chunks: batch body is truncated"},
      {"body not matching its hash", bad_body + frames_of({"two"}),
       "downloading chunks: chunk " + h1 + " does not match its hash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.server.script({Reply::ok(c.answer)});
    auto r = f.client.download(hashes_of(asked));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

// Unlike `missing`, `download` sends its request for an empty list as well, and an empty body is
// then the right answer.
TEST(Download, AnEmptyListWithAnEmptyAnswerSucceeds) {
  Fixture f;
  f.server.script({Reply::ok("")});
  auto r = f.client.download({});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(f.only().body, R"({"hashes":[]})");
}

// With the chunks' sizes known, an answer larger than they and their frame
// headers is refused while it is read.
TEST(Download, AnAnswerLargerThanTheAskedSizesIsRefused) {
  const std::vector<std::string> bodies = {"abc", "defgh"};
  // These are the true lengths of the two bodies, so the answer may hold 8 bytes of content
  // besides its frame headers.
  const std::uint64_t sizes[] = {3, 5};
  {
    Fixture f;
    f.server.script({Reply::ok(frames_of(bodies))});
    auto r = f.client.download(hashes_of(bodies), sizes);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }
  {
    Fixture f;
    // The second body has 6 bytes in place of 5, which makes the answer one byte too long.
    f.server.script({Reply::ok(frames_of({"abc", "defghi"}))});
    auto r = f.client.download(hashes_of(bodies), sizes);
    ASSERT_FALSE(r.ok());
    // The text shows that reading stopped at the limit; had the whole answer been read, the second
    // hash would have been reported as the wrong one.
    EXPECT_TRUE(r.error().to_string().starts_with("downloading chunks: reading the response: "))
        << r.error().to_string();
    // An oversized answer is not asked for again, although the client is in Short mode.
    EXPECT_EQ(f.server.request_count(), 1u);
  }
  {
    Fixture f;
    // One size for two hashes gives no usable limit, so the call fails before anything is sent.
    EXPECT_FALSE(f.client.download(hashes_of(bodies), std::span(sizes, 1)).ok());
    EXPECT_EQ(f.server.request_count(), 0u);
  }
}

Op note(const ObjectId& object, std::string text) {
  return Op(Op::Note{object, std::move(text), {}});
}

TEST(Commit, GroupsNotesOnlyWhenTheServerAnnouncedItAndTheRequestHoldsANote) {
  const ObjectId a = ObjectId::random(), b = ObjectId::random();
  const CommitRequest with_notes{OpId::random(), DeviceId::random(), "laptop",
                                 {note(a, "same"), note(b, "same")}};
  // This request holds no note, so its body must be the same whether or not the server announced
  // grouping.
  const CommitRequest without_notes{
      OpId::random(), DeviceId::random(), "laptop",
      {Op(Op::Unlink{a, Link(b, *Name::make("x")), std::nullopt})}};
  const std::string committed = R"({"result":"committed","seq":3})";
  const std::string groups_info =
      R"({"protocol":1,"server_version":"t","head":5,"max_batch_bytes":1,"note_groups":true})";
  for (const bool groups : {false, true}) {
    SCOPED_TRACE(groups);
    ScriptServer server;
    // The answers are used in order: the first by `create`, the other two by the commits. `kInfo`
    // has no `note_groups` field, which counts as not announced.
    server.script({Reply::ok(groups ? groups_info : kInfo), Reply::ok(committed),
                   Reply::ok(committed)});
    auto c = Client::create(testing::settings_for(server), RetryMode::Never);
    ASSERT_TRUE(c.ok());
    auto r1 = c->commit(with_notes);
    ASSERT_TRUE(r1.ok()) << r1.error().to_string();
    EXPECT_EQ(*r1, (CommitResponse{Committed{3}}));
    ASSERT_TRUE(c->commit(without_notes).ok());
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[1].target, "/v1/ns/docs/commit");
    EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
    CommitRequest expected = with_notes;
    // The expected body is made with `group_notes` itself, so this test checks when grouping is
    // applied and not what it produces.
    if (groups) expected.ops = ops::group_notes(with_notes.ops);
    EXPECT_EQ(reqs[1].body, wire::to_json(expected));
    EXPECT_EQ(reqs[2].body, wire::to_json(without_notes));
  }
  EXPECT_EQ(with_notes.ops.size(), 2u);  // the caller's request is never changed
}

TEST(Commit, ARefusalIsAnAnswerNotAnError) {
  Fixture f;
  const Hash h = Hash::of("chunk");
  // The refusal travels in a successful answer, so the call returns it as a value and the caller
  // has to look at the result for the reason; an error is left for requests that failed.
  const CommitResponse refusal{Rejected{RejectReason{MissingChunk{h}}}};
  f.server.script({Reply::ok(wire::to_json(refusal))});
  auto r = f.client.commit(CommitRequest{OpId::random(), DeviceId::random(), "d", {}});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, refusal);
}

}  // namespace
}  // namespace tovik
