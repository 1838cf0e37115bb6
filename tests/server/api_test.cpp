// The API through plain HTTP requests against a live loopback server.
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include <sqlite3.h>

#include "protocol/json/json.h"
#include "protocol/ops_json.h"
#include "protocol/tree.h"
#include "server_testutil.h"

namespace tovik::server::testing {
namespace {

constexpr const char* kBase = "/v1/ns/photos";

class Api : public ::testing::Test {
 protected:
  void SetUp() override { srv.populate(); }

  httplib::Result post(const std::string& user, const std::string& path, const std::string& body,
                       const char* type = "application/json") {
    auto c = srv.client(user);
    if (read_timeout_seconds) c->set_read_timeout(read_timeout_seconds);
    return c->Post(path, body, type);
  }
  httplib::Result get(const std::string& user, const std::string& path) {
    return srv.client(user)->Get(path);
  }
  httplib::Result upload(const std::string& user, const std::string& frames) {
    return post(user, std::string(kBase) + "/chunks/upload", frames, "application/octet-stream");
  }
  CommitResponse commit(const CommitRequest& req, const std::string& user = "bob") {
    auto res = post(user, std::string(kBase) + "/commit", wire::to_json(req));
    if (!res) {
      ADD_FAILURE() << "the commit got no answer: " << httplib::to_string(res.error());
      return CommitResponse{};
    }
    EXPECT_EQ(res->status, 200) << res->body;
    auto r = wire::read_commit_response(res->body);
    EXPECT_TRUE(r) << res->body;
    return r ? *r : CommitResponse{};
  }
  std::uint64_t committed(const CommitRequest& req) {
    CommitResponse r = commit(req);
    const auto* c = std::get_if<Committed>(&r.value);
    EXPECT_NE(c, nullptr) << wire::to_json(r);
    return c ? c->seq : 0;
  }
  ChangesResponse changes(const std::string& query, const std::string& user = "carol") {
    auto res = get(user, std::string(kBase) + "/changes" + query);
    if (!res) {
      ADD_FAILURE() << "the changes got no answer: " << httplib::to_string(res.error());
      return ChangesResponse{};
    }
    EXPECT_EQ(res->status, 200) << res->body;
    auto r = wire::read_changes(res->body);
    EXPECT_TRUE(r) << res->body;
    return r ? *r : ChangesResponse{};
  }

  LiveServer srv;
  // Longer than the usual wait, for requests whose answer takes long under
  // the sanitizers on a busy machine; 0 keeps the usual.
  int read_timeout_seconds = 0;
};

TEST_F(Api, WhoMayCallWhat) {
  struct Case {
    std::string user;  // "" sends no token; "bogus" an unknown one
    std::string method, path;
    int status;
  };
  const std::string b = kBase;
  const std::vector<Case> cases = {
      {"", "GET", b + "/info", 401},
      {"bogus", "GET", b + "/info", 401},
      {"dave", "GET", b + "/info", 403},
      {"carol", "GET", "/v1/ns/nothere/info", 404},
      {"carol", "GET", "/v1/ns/../info", 404},
      {"carol", "GET", b + "/info", 200},
      {"carol", "GET", b + "/access", 200},
      {"carol", "GET", b + "/conflicts", 200},
      {"carol", "POST", b + "/commit", 403},
      {"carol", "POST", b + "/chunks/upload", 403},
      {"bob", "PUT", b + "/access/carol", 403},
      {"carol", "DELETE", b + "/access/carol", 403},
      {"carol", "GET", b + "/commit", 405},
      {"carol", "GET", b + "/nothing", 404},
      {"carol", "GET", "/v2/me", 404},
      {"dave", "GET", "/v1/me", 200},
  };
  for (const Case& c : cases) {
    httplib::Client cli("127.0.0.1", srv.port());
    if (c.user == "bogus") cli.set_bearer_token_auth("0123");
    else if (!c.user.empty()) cli.set_bearer_token_auth(srv.token(c.user).c_str());
    httplib::Result res = c.method == "GET"    ? cli.Get(c.path)
                          : c.method == "POST" ? cli.Post(c.path, "{}", "application/json")
                          : c.method == "PUT"  ? cli.Put(c.path, "{\"access\":\"read\"}", "application/json")
                                               : cli.Delete(c.path);
    ASSERT_TRUE(res) << c.method << " " << c.path;
    EXPECT_EQ(res->status, c.status) << c.user << " " << c.method << " " << c.path << ": " << res->body;
    if (c.status >= 400) {
      EXPECT_FALSE(res->body.empty()) << "a refusal says why";
    }
  }
  auto res = get("carol", b + "/commit");
  EXPECT_NE(res->body.find("use POST"), std::string::npos);
  res = get("dave", b + "/info");
  EXPECT_EQ(res->body, "user dave has no access to folder photos");
  res = post("carol", b + "/commit", "{}");
  EXPECT_EQ(res->body, "user carol may only read folder photos");
}

TEST_F(Api, InfoAndMe) {
  auto res = get("bob", std::string(kBase) + "/info");
  ASSERT_EQ(res->status, 200);
  auto info = wire::read_info(res->body);
  ASSERT_TRUE(info) << res->body;
  EXPECT_EQ(info->protocol, 1u);
  EXPECT_EQ(info->head, 0u);
  EXPECT_EQ(info->access, Access::Write);
  EXPECT_EQ(info->folder, "photos");
  EXPECT_TRUE(info->note_groups);

  res = get("alice", "/v1/me");
  auto me = wire::read_me(res->body);
  ASSERT_TRUE(me) << res->body;
  EXPECT_EQ(me->user, "alice");
  ASSERT_EQ(me->folders.size(), 1u);
  EXPECT_EQ(me->folders[0], (FolderAccess{"photos", Access::Manage, std::nullopt}));
  me = wire::read_me(get("dave", "/v1/me")->body);
  ASSERT_TRUE(me);
  EXPECT_TRUE(me->folders.empty());
}

TEST_F(Api, CommitAndReadTheJournal) {
  FileData file({"hello ", "world"});
  ASSERT_EQ(upload("bob", file.frames())->status, 200);
  const ObjectId dir = ObjectId::random(), f = ObjectId::random();
  CommitRequest c1 = commit_of({create(dir, kRootId, "docs"), create(f, dir, "a.txt", file.content())});
  EXPECT_EQ(committed(c1), 1u);
  CommitRequest c2 = commit_of({Op(Op::Note{f, "seen", {dir}})}, "desk");
  EXPECT_EQ(committed(c2), 2u);

  ChangesResponse page = changes("?after=0&limit=1000");
  ASSERT_EQ(page.changes.size(), 2u);
  EXPECT_EQ(page.head, 2u);
  EXPECT_EQ(page.changes[0].seq, 1u);
  EXPECT_EQ(page.changes[0].op_id, c1.op_id);
  EXPECT_EQ(page.changes[0].device, c1.device);
  EXPECT_EQ(page.changes[0].device_name, "laptop");
  EXPECT_EQ(page.changes[0].ops, c1.ops);
  EXPECT_EQ(page.changes[0].user, "bob");
  EXPECT_EQ(page.changes[1].device_name, "desk");

  // One entry without its operations; the head alone; after the head.
  page = changes("?after=1&limit=1&ops=false");
  ASSERT_EQ(page.changes.size(), 1u);
  EXPECT_EQ(page.changes[0].seq, 2u);
  EXPECT_TRUE(page.changes[0].ops.empty());
  page = changes("?after=0&limit=0");
  EXPECT_TRUE(page.changes.empty());
  EXPECT_EQ(page.head, 2u);
  EXPECT_TRUE(changes("?after=7").changes.empty());

  for (std::string q : {"?after=-1", "?after=x", "?limit=1.5", "?ops=no", "?wait=99999999999999999999"}) {
    auto res = get("carol", std::string(kBase) + "/changes" + q);
    EXPECT_EQ(res->status, 400) << q;
  }

  // The file's chunks come back in the order asked, repeats kept.
  HashList want{{file.manifest_hash, Hash::of(std::string("world")), file.manifest_hash}};
  auto res = post("carol", std::string(kBase) + "/chunks/download", wire::to_json(want));
  ASSERT_EQ(res->status, 200) << res->body;
  auto frames = wire::read_frames(std::string_view(res->body));
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*frames)[i].hash, want.hashes[i]);
}

// The largest commit a client sends: 100,000 operations holding 48 MiB of
// JSON between them (an undelete of a large tree) is taken and read back.
TEST_F(Api, TakesACommitOfAHundredThousandOperationsAnd48MiB) {
  constexpr std::size_t kOps = 100'000, kBytes = std::size_t{48} << 20;
  std::vector<Op> ops;
  ops.reserve(kOps);
  for (std::size_t i = 0; i < kOps; ++i) {
    std::string name = std::to_string(i);
    name.resize(64, 'n');
    Op op = create(ObjectId::random(), kRootId, name);
    // Padded through a member a newer peer may send, to the byte budget.
    auto& metadata = std::get<Op::Create>(op.value).body.metadata;
    metadata.unknown["pad"] = "\"\"";
    const std::size_t base = ops::to_json(op).size(), want = kBytes / kOps - (i < kBytes % kOps ? 0 : 1);
    if (want > base) metadata.unknown["pad"] = "\"" + std::string(want - base, 'p') + "\"";
    ops.push_back(std::move(op));
  }
  std::size_t total = 0;
  for (const Op& op : ops) total += ops::to_json(op).size();
  ASSERT_GE(total, kBytes - kOps);
  ASSERT_LE(total, kBytes);
  CommitRequest big = commit_of(ops);
  read_timeout_seconds = 600;
  EXPECT_EQ(committed(big), 1u);
  ChangesResponse page = changes("?after=0&limit=1000");
  ASSERT_EQ(page.changes.size(), 1u);
  EXPECT_EQ(page.changes[0].ops.size(), kOps);
  EXPECT_TRUE(page.changes[0].ops == ops);
}

TEST_F(Api, ARepeatedCommitGetsItsFirstAnswer) {
  CommitRequest c = commit_of({create(ObjectId::random(), kRootId, "x")});
  EXPECT_EQ(committed(c), 1u);
  EXPECT_EQ(committed(commit_of({create(ObjectId::random(), kRootId, "y")})), 2u);
  EXPECT_EQ(committed(c), 1u);
  EXPECT_EQ(changes("").head, 2u);
  EXPECT_EQ(changes("").changes.size(), 2u);
}

TEST_F(Api, ContentNeedsItsManifestAndChunks) {
  FileData file({"abc", "def"});
  const ObjectId f = ObjectId::random();
  const auto reject_of = [&](const CommitResponse& r) {
    const auto* rj = std::get_if<Rejected>(&r.value);
    return rj ? std::optional<RejectReason>(rj->reject) : std::nullopt;
  };
  // Chunks without the manifest: the manifest is missing.
  ASSERT_EQ(upload("bob", file.frames(false, true))->status, 200);
  CommitRequest c = commit_of({create(f, kRootId, "f", file.content())});
  EXPECT_EQ(reject_of(commit(c)), RejectReason{MissingChunk{file.manifest_hash}});

  // The manifest of another file whose second chunk is missing.
  FileData other({"abc", "zzz"});
  std::vector<std::uint8_t> only_manifest;
  wire::write_frame(only_manifest, other.manifest_hash, bytes_of(other.manifest_text));
  ASSERT_EQ(upload("bob", std::string(only_manifest.begin(), only_manifest.end()))->status, 200);
  EXPECT_EQ(reject_of(commit(commit_of({create(f, kRootId, "f", other.content())}))),
            RejectReason{MissingChunk{Hash::of(std::string("zzz"))}});

  // A stored text that is no manifest.
  const std::string junk = "{\"v\":2,\"size\":0,\"segments\":[]}";
  std::vector<std::uint8_t> jf;
  wire::write_frame(jf, Hash::of(junk), bytes_of(junk));
  ASSERT_EQ(upload("bob", std::string(jf.begin(), jf.end()))->status, 200);
  EXPECT_EQ(reject_of(commit(commit_of({create(f, kRootId, "f", Content::file(0, Hash::of(junk)))}))),
            (RejectReason{BadManifest{Hash::of(junk), "unsupported manifest version 2"}}));

  // A named stream needs its manifest too.
  Op::Create withstream = std::get<Op::Create>(create(f, kRootId, "g").value);
  withstream.body.metadata.streams.push_back(NamedStream{"macos.resource_fork", "rsrc", other.manifest_hash});
  EXPECT_EQ(reject_of(commit(commit_of({Op(withstream)}))),
            RejectReason{MissingChunk{Hash::of(std::string("zzz"))}});

  // Nothing of the refused commits reached the journal; the same commit
  // goes through once its manifest is there.
  EXPECT_EQ(changes("").head, 0u);
  ASSERT_EQ(upload("bob", file.frames())->status, 200);
  EXPECT_EQ(committed(c), 1u);
}

// A manifest must agree with the chunks it names and the file that names
// it: what a client reads by it must be the file's bytes, whole.
TEST_F(Api, ManifestsAreCheckedAgainstTheirChunksAndFile) {
  FileData file({"abc", "defg"});
  ASSERT_EQ(upload("bob", file.frames())->status, 200);
  const auto rejected = [&](Content content) {
    CommitResponse r = commit(commit_of({create(ObjectId::random(), kRootId, "f", std::move(content))}));
    const auto* rj = std::get_if<Rejected>(&r.value);
    EXPECT_NE(rj, nullptr) << wire::to_json(r);
    const auto* bad = rj ? std::get_if<BadManifest>(&rj->reject.value) : nullptr;
    return bad ? std::optional<BadManifest>(*bad) : std::nullopt;
  };
  const auto stored_manifest = [&](const Manifest& m) {
    const std::string text = m.encode();
    std::vector<std::uint8_t> f;
    wire::write_frame(f, Hash::of(text), bytes_of(text));
    EXPECT_EQ(upload("bob", std::string(f.begin(), f.end()))->status, 200);
    return Hash::of(text);
  };
  // A chunk's length that is not the stored chunk's.
  Manifest wrong_len = file.manifest;
  wrong_len.segments[0].chunks[0].len = 5;
  wrong_len.size = 9;
  const Hash wl = stored_manifest(wrong_len);
  EXPECT_EQ(rejected(Content::file(9, wl)),
            (BadManifest{wl, "chunk " + Hash::of(std::string("abc")).to_string() +
                                 " has 3 bytes, not the 5 the manifest gives"}));
  // A file whose size is not the manifest's.
  EXPECT_EQ(rejected(Content::file(8, file.manifest_hash)),
            (BadManifest{file.manifest_hash, "the manifest describes 7 bytes, not the 8 of the file"}));
  // Runs that do not fit in the size the manifest gives.
  Manifest too_small = file.manifest;
  too_small.size = 6;
  const Hash ts = stored_manifest(too_small);
  auto bad = rejected(Content::file(6, ts));
  ASSERT_TRUE(bad);
  EXPECT_NE(bad->message.find("segments extend past the file's size"), std::string::npos) << bad->message;
  // Holes count in the size: runs that fit, and the right size, pass.
  Manifest holed = file.manifest;
  holed.segments[0].offset = 100;
  holed.size = 200;
  EXPECT_EQ(committed(commit_of({create(ObjectId::random(), kRootId, "h", Content::file(200, stored_manifest(holed)))})), 1u);
  EXPECT_EQ(committed(commit_of({create(ObjectId::random(), kRootId, "g", file.content())})), 2u);
}

// The chunk store is shared on disk, but a folder sees only the chunks
// uploaded to it or named by its own commits: another folder's content can
// be neither read, nor learnt to exist, nor committed without its bytes.
TEST_F(Api, ChunksBelongToTheirFolder) {
  ASSERT_TRUE(srv.store().journal->add_folder("secrets"));
  const auto secrets = **srv.store().journal->folder("secrets");
  const auto dave = **srv.store().journal->user_by_name("dave");
  ASSERT_TRUE(srv.store().journal->set_access(dave.id, secrets.id, Access::Write));
  const std::string s = "/v1/ns/secrets", b = kBase;

  FileData secret({"the secret's first chunk", "and its second"});
  ASSERT_EQ(post("dave", s + "/chunks/upload", secret.frames(), "application/octet-stream")->status, 200);
  const ObjectId f = ObjectId::random();
  auto res = post("dave", s + "/commit", wire::to_json(commit_of({create(f, kRootId, "f", secret.content())})));
  ASSERT_EQ(res->status, 200);
  ASSERT_TRUE(std::holds_alternative<Committed>(wire::read_commit_response(res->body)->value)) << res->body;

  HashList all{{secret.manifest_hash, Hash::of(secret.chunks[0]), Hash::of(secret.chunks[1])}};
  const auto missing = [&](const std::string& user, const std::string& base) {
    auto r = post(user, base + "/chunks/missing", wire::to_json(all));
    EXPECT_EQ(r->status, 200) << r->body;
    return wire::read_hash_list(r->body)->hashes;
  };
  // Through photos, secrets' chunks are not there to read or to confirm.
  EXPECT_EQ(missing("bob", b), all.hashes);
  EXPECT_EQ(missing("dave", s), std::vector<Hash>{});
  for (const Hash& h : all.hashes) {
    res = post("bob", b + "/chunks/download", wire::to_json(HashList{{h}}));
    EXPECT_EQ(res->status, 404) << h.to_string();
    EXPECT_EQ(res->body.find(secret.chunks[0]), std::string::npos);
  }
  // A commit into photos cannot take secrets' manifest without its upload,
  // nor a manifest of its own whose chunks only secrets holds.
  CommitRequest steal = commit_of({create(ObjectId::random(), kRootId, "f", secret.content())});
  EXPECT_EQ(std::get<Rejected>(commit(steal).value).reject, RejectReason{MissingChunk{secret.manifest_hash}});
  ASSERT_EQ(upload("bob", secret.frames(true, false))->status, 200);
  EXPECT_EQ(std::get<Rejected>(commit(steal).value).reject,
            RejectReason{MissingChunk{Hash::of(secret.chunks[0])}});
  EXPECT_EQ(changes("").head, 0u);

  // Uploaded to photos as well, the bytes serve photos, and are still
  // stored once.
  ASSERT_EQ(upload("bob", secret.frames())->status, 200);
  EXPECT_EQ(missing("bob", b), std::vector<Hash>{});
  EXPECT_EQ(committed(steal), 1u);
  res = post("carol", b + "/chunks/download", wire::to_json(all));
  ASSERT_EQ(res->status, 200);
  EXPECT_NE(res->body.find(secret.chunks[1]), std::string::npos);
  std::string packed;
  for (const auto& e : std::filesystem::directory_iterator(srv.data() + "/chunks/packs")) {
    std::ifstream in(e.path(), std::ios::binary);
    packed.append(std::istreambuf_iterator<char>(in), {});
  }
  for (const std::string& bytes : {secret.chunks[0], secret.chunks[1], secret.manifest_text}) {
    const auto first = packed.find(bytes);
    EXPECT_NE(first, std::string::npos) << bytes;
    EXPECT_EQ(packed.find(bytes, first + 1), std::string::npos) << bytes;
  }
}

// A data folder from before folders kept their chunks: each folder's set is
// built from what its journal names, so nothing committed becomes
// unreadable.
TEST_F(Api, FoldersFromBeforeChunkSetsKeepTheirContent) {
  FileData file({"kept", "content"});
  FileData loose({"uploaded but never committed"});
  ASSERT_EQ(upload("bob", file.frames() + loose.frames())->status, 200);
  EXPECT_EQ(committed(commit_of({create(ObjectId::random(), kRootId, "f", file.content())})), 1u);
  srv.stop();
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((srv.data() + "/server.sqlite").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "DELETE FROM folder_chunks; DELETE FROM chunk_sets;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  srv.start();
  HashList all{{file.manifest_hash, Hash::of(file.chunks[0]), Hash::of(file.chunks[1]),
                loose.manifest_hash}};
  auto res = post("carol", std::string(kBase) + "/chunks/missing", wire::to_json(all));
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(wire::read_hash_list(res->body)->hashes, std::vector<Hash>{loose.manifest_hash});
  all.hashes.pop_back();
  EXPECT_EQ(post("carol", std::string(kBase) + "/chunks/download", wire::to_json(all))->status, 200);
}

TEST_F(Api, ARefusedCommitChangesNothing) {
  const ObjectId a = ObjectId::random(), b = ObjectId::random();
  // The second operation names a parent that does not exist: refused at 1,
  // and a, created by the first, is not kept.
  CommitResponse r = commit(commit_of({create(a, kRootId, "a"), create(b, ObjectId::random(), "b")}));
  ASSERT_TRUE(std::holds_alternative<Rejected>(r.value));
  EXPECT_EQ(std::get<Rejected>(r.value).reject,
            (RejectReason{RejectedOp{1, OpReject{OpRejectKind::BadParent, b}}}));
  EXPECT_EQ(committed(commit_of({create(a, kRootId, "a")})), 1u);
  // Refusals carry the tree's own reasons.
  r = commit(commit_of({create(b, kRootId, "a")}));
  EXPECT_EQ(std::get<Rejected>(r.value).reject,
            (RejectReason{RejectedOp{0, OpReject{OpRejectKind::NameTaken, b}}}));
  r = commit(commit_of({create(b, kRootId, ".tovik")}));
  EXPECT_EQ(std::get<Rejected>(r.value).reject,
            (RejectReason{RejectedOp{0, OpReject{OpRejectKind::ReservedName, b}}}));
}

TEST_F(Api, BadBodiesAreRefusedAndChangeNothing) {
  const std::string b = kBase;
  struct Case {
    std::string path, body;
    int status;
  };
  std::vector<std::uint8_t> bad_frame;
  wire::write_frame(bad_frame, Hash::of(std::string("one")), bytes_of("two"));
  const std::vector<Case> cases = {
      {b + "/commit", "{", 400},
      {b + "/commit", "{\"op_id\":\"00\"}", 400},
      {b + "/commit", "[]", 400},
      {b + "/chunks/missing", "{\"hashes\":[\"xyz\"]}", 400},
      {b + "/chunks/download", "{}", 400},
      {b + "/chunks/upload", std::string(bad_frame.begin(), bad_frame.end()), 400},
      {b + "/chunks/upload", std::string(35, 'x'), 400},
  };
  for (const Case& c : cases) {
    auto res = post("bob", c.path, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.path << " " << res->body;
  }
  auto res = upload("bob", std::string(bad_frame.begin(), bad_frame.end()));
  EXPECT_NE(res->body.find("does not match its hash"), std::string::npos) << res->body;
  HashList ask{{Hash::of(std::string("one")), Hash::of(std::string("two"))}};
  res = post("bob", b + "/chunks/missing", wire::to_json(ask));
  EXPECT_EQ(wire::read_hash_list(res->body)->hashes, ask.hashes);
  EXPECT_EQ(changes("").head, 0u);
  // A chunk that is not stored cannot be downloaded.
  res = post("bob", b + "/chunks/download", wire::to_json(ask));
  EXPECT_EQ(res->status, 404);
}

TEST(ApiCaps, BodiesOverTheCapsAreRefused) {
  Options o;
  o.max_upload_bytes = 1000;
  o.max_json_bytes = 500;
  o.max_download_bytes = 100;
  LiveServer srv(o);
  srv.populate();
  auto cli = srv.client("bob");
  const std::string b = kBase;
  EXPECT_EQ(cli->Post(b + "/chunks/upload", std::string(1001, 'x'), "application/octet-stream")->status, 413);
  EXPECT_EQ(cli->Post(b + "/commit", std::string(501, ' '), "application/json")->status, 413);
  // Refused before the token is looked at the body's size does not matter.
  httplib::Client anon("127.0.0.1", srv.port());
  EXPECT_EQ(anon.Post(b + "/chunks/upload", std::string(2000, 'x'), "application/octet-stream")->status, 401);
  FileData big({std::string(80, 'a')});
  ASSERT_EQ(cli->Post(b + "/chunks/upload", big.frames(false), "application/octet-stream")->status, 200);
  HashList two{{Hash::of(big.chunks[0]), Hash::of(big.chunks[0])}};
  EXPECT_EQ(cli->Post(b + "/chunks/download", wire::to_json(two), "application/json")->status, 413);
}

// What a caller can make the server load is bounded by what it asks: a
// page stops at its bytes before the next entry is read, a list of hashes
// is capped near what the client sends.
TEST(ApiCaps, PagesAndListsStopAtTheirBytes) {
  Options o;
  o.max_page_bytes = 1000;
  LiveServer srv(o);
  srv.populate();
  auto bob = srv.client("bob");
  const std::string b = kBase;
  for (int i = 0; i < 3; ++i) {
    auto res = bob->Post(b + "/commit", wire::to_json(commit_of({create(ObjectId::random(), kRootId, std::string(200, 'a' + i))})),
                         "application/json");
    ASSERT_TRUE(res);
    ASSERT_NE(res->body.find("committed"), std::string::npos) << res->body;
  }
  auto got = bob->Get(b + "/changes?after=0");
  ASSERT_TRUE(got);
  auto page = wire::read_changes(got->body);
  ASSERT_TRUE(page) << got->body;
  ASSERT_EQ(page->changes.size(), 2u) << "each entry's operations are over 500 bytes";
  EXPECT_EQ(page->head, 3u);
  page = wire::read_changes(bob->Get(b + "/changes?after=2")->body);
  EXPECT_EQ(page->changes.size(), 1u);

  HashList many;
  for (int i = 0; i < 20000; ++i) many.hashes.push_back(Hash::of(std::to_string(i)));
  // Refused on its announced length: the server may close before the
  // client has sent it all.
  auto res = srv.client("bob")->Post(b + "/chunks/missing", wire::to_json(many), "application/json");
  EXPECT_TRUE(!res || res->status == 413) << (res ? res->body : httplib::to_string(res.error()));
  many.hashes.resize(4096);
  res = srv.client("bob")->Post(b + "/chunks/missing", wire::to_json(many), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// Downloads are sent frame by frame as they are read: the bytes must be
// exactly the frames asked for, in order, with the length told up front,
// and a refusal must come before any frame.
TEST_F(Api, LargeDownloadsArriveWholeAndInOrder) {
  std::mt19937 rng(7);
  std::vector<std::string> chunks;
  std::vector<std::uint8_t> frames;
  for (int i = 0; i < 300; ++i) {
    // Mostly small, a few of several MiB, and one empty.
    const std::size_t n = i == 0 ? 0 : i % 50 == 1 ? (3u << 20) + i : 1 + rng() % 20000;
    std::string c(n, '\0');
    for (char& ch : c) ch = static_cast<char>(rng());
    wire::write_frame(frames, Hash::of(c), bytes_of(c));
    chunks.push_back(std::move(c));
  }
  ASSERT_EQ(upload("bob", std::string(frames.begin(), frames.end()))->status, 200);

  HashList want;
  std::string expected;
  for (std::size_t k = 0; k < 400; ++k) {
    const std::string& c = chunks[(k * 7) % chunks.size()];  // repeats included
    want.hashes.push_back(Hash::of(c));
    std::vector<std::uint8_t> f;
    wire::write_frame(f, want.hashes.back(), bytes_of(c));
    expected.append(f.begin(), f.end());
  }
  ASSERT_GT(expected.size(), 20u << 20);
  auto res = post("carol", std::string(kBase) + "/chunks/download", wire::to_json(want));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(expected.size()));
  EXPECT_TRUE(res->body == expected);

  // One chunk missing at the very end: refused whole, nothing of the
  // others sent; the connection still serves the next request.
  auto cli = srv.client("carol");
  HashList with_missing = want;
  with_missing.hashes.push_back(Hash::of(std::string("never uploaded")));
  res = cli->Post(std::string(kBase) + "/chunks/download", wire::to_json(with_missing),
                  "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "chunk " + with_missing.hashes.back().to_string() + " is not stored here");
  HashList one{{want.hashes[1]}};
  res = cli->Post(std::string(kBase) + "/chunks/download", wire::to_json(one), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  auto got = wire::read_frames(std::string_view(res->body));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].hash, want.hashes[1]);

  // Nothing asked: an empty answer.
  res = cli->Post(std::string(kBase) + "/chunks/download", wire::to_json(HashList{}), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(res->body.empty());
}

// An upload's chunks are written and flushed together: repeats within one
// upload, chunks already stored and more chunks than the process may hold
// open at once all end with every chunk stored whole in one pack per
// upload, and the same after a restart.
TEST(ApiStore, UploadsStoreEveryChunkWhole) {
  LiveServer srv;
  srv.populate();
  auto cli = srv.client("bob");
  const std::string b = kBase;
  std::vector<std::string> chunks;
  for (int i = 0; i < 700; ++i) chunks.push_back("chunk " + std::to_string(i) + std::string(i % 97, 'x'));
  const auto frames_of = [&](std::size_t from, std::size_t to) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = from; i < to; ++i) wire::write_frame(out, Hash::of(chunks[i]), bytes_of(chunks[i]));
    for (std::size_t i = from; i < to; i += 10) wire::write_frame(out, Hash::of(chunks[i]), bytes_of(chunks[i]));
    return std::string(out.begin(), out.end());
  };
  ASSERT_EQ(cli->Post(b + "/chunks/upload", frames_of(0, 100), "application/octet-stream")->status, 200);
  {
    // Room for only 150 more open files: the upload's chunks
    // cannot all be open at once.
    rlimit was{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
    std::size_t open_now = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++open_now;
    rlimit tight = was;
    tight.rlim_cur = open_now + 150;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto res = cli->Post(b + "/chunks/upload", frames_of(50, 700), "application/octet-stream");
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
  }
  const auto check = [&] {
    std::size_t stored = 0;
    for (const std::string& c : chunks) {
      auto got = srv.store().chunks->get(Hash::of(c));
      ASSERT_TRUE(got);
      ASSERT_TRUE(*got) << c;
      EXPECT_EQ(**got, c);
      ++stored;
    }
    EXPECT_EQ(stored, chunks.size());
    // One pack for each upload that brought new chunks.
    std::size_t packs = 0;
    for (const auto& e : std::filesystem::directory_iterator(srv.data() + "/chunks/packs"))
      (void)e, ++packs;
    EXPECT_EQ(packs, 2u);
  };
  check();
  srv.restart();
  check();
}

namespace {
std::size_t count_packs(const std::string& chunks) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(chunks + "/packs")) (void)e, ++n;
  return n;
}
void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}
}  // namespace

// The chunk store itself: chunks of the one-file-per-chunk layout stay
// readable and are not stored again; a pack that no index entry names (an
// upload a crash cut off) goes at the next start, but only for the store
// that holds the folder, never under a server that is writing it.
TEST(ApiStore, OldChunksLeftoversAndTheFoldersLock) {
  TempDir dir;
  const std::string chunks = dir.path() + "/chunks", db = dir.path() + "/server.sqlite";
  const std::string old_text = "a chunk from before packs", new_text = "a chunk of today";
  const Hash old_hash = Hash::of(old_text), new_hash = Hash::of(new_text);
  const std::string hex = old_hash.to_string();
  std::filesystem::create_directories(chunks + "/" + hex.substr(0, 2));
  std::filesystem::create_directories(chunks + "/tmp");
  write_file(chunks + "/" + hex.substr(0, 2) + "/" + hex, old_text);
  write_file(chunks + "/tmp/" + hex + ".1234.tmp", "half");

  auto a = PackChunkStore::open(chunks, db);
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_TRUE(std::filesystem::is_empty(chunks + "/tmp")) << "leftover temporaries go";
  EXPECT_TRUE(*(*a)->has(old_hash));
  EXPECT_EQ(*(*a)->size(old_hash), std::optional<std::uint64_t>(old_text.size()));
  EXPECT_EQ(*(*a)->get(old_hash), std::optional<std::string>(old_text));
  const wire::Frame both[] = {{old_hash, bytes_of(old_text)}, {new_hash, bytes_of(new_text)}};
  ASSERT_TRUE((*a)->put(both));
  EXPECT_EQ(count_packs(chunks), 1u);
  ASSERT_TRUE((*a)->put(both));
  EXPECT_EQ(count_packs(chunks), 1u) << "nothing new, no pack";
  EXPECT_EQ(*(*a)->get(new_hash), std::optional<std::string>(new_text));
  std::string out = "ab";
  ASSERT_TRUE(*(*a)->read(new_hash, out, 2));
  EXPECT_EQ(out, "ab" + new_text);
  EXPECT_FALSE(*(*a)->has(Hash::of("never stored")));
  EXPECT_EQ(*(*a)->get(Hash::of("never stored")), std::nullopt);

  // An unfinished pack, while the store that would clean it up is open.
  write_file(chunks + "/packs/77.pack", "TVKPACK");
  {
    auto b = PackChunkStore::open(chunks, db);
    ASSERT_TRUE(b) << b.error().to_string();
    EXPECT_TRUE(std::filesystem::exists(chunks + "/packs/77.pack"));
    EXPECT_EQ(*(*b)->get(new_hash), std::optional<std::string>(new_text));
  }
  a->reset();
  auto c = PackChunkStore::open(chunks, db);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_FALSE(std::filesystem::exists(chunks + "/packs/77.pack"));
  EXPECT_EQ(*(*c)->get(old_hash), std::optional<std::string>(old_text));
  EXPECT_EQ(*(*c)->get(new_hash), std::optional<std::string>(new_text));
  const std::string third = "a third chunk";
  const wire::Frame more[] = {{Hash::of(third), bytes_of(third)}};
  ASSERT_TRUE((*c)->put(more));
  EXPECT_EQ(count_packs(chunks), 2u);
  EXPECT_EQ(*(*c)->get(Hash::of(third)), std::optional<std::string>(third));
}

TEST_F(Api, LongPollIsWokenByACommit) {
  std::atomic<bool> answered{false};
  ChangesResponse got;
  std::thread waiter([&] {
    got = changes("?after=0&limit=0&wait=30");
    answered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(answered);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(committed(commit_of({create(ObjectId::random(), kRootId, "x")})), 1u);
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(got.head, 1u);
  // Past the head already: answered at once.
  EXPECT_EQ(changes("?after=0&limit=0&wait=30").head, 1u);
}

// A long poll answers with what the caller may still see when it wakes.
TEST_F(Api, ALongPollRevokedWhileWaitingIsRefused) {
  int status = 0;
  std::string body;
  std::thread waiter([&] {
    auto res = get("carol", std::string(kBase) + "/changes?after=0&wait=30");
    status = res ? res->status : -1;
    body = res ? res->body : "";
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto folder = **srv.store().journal->folder("photos");
  const auto carol = **srv.store().journal->user_by_name("carol");
  ASSERT_TRUE(srv.store().journal->set_access(carol.id, folder.id, std::nullopt));
  EXPECT_EQ(committed(commit_of({create(ObjectId::random(), kRootId, "secret plans")})), 1u);
  waiter.join();
  EXPECT_EQ(status, 403) << body;
  EXPECT_EQ(body.find("secret plans"), std::string::npos);
}

TEST_F(Api, ARawNulIsNeverEchoed) {
  auto res = get("carol", "/v1/ns/pho%00tos/info");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body.find('\0'), std::string::npos);
  EXPECT_NE(res->body.find("pho\\0tos"), std::string::npos) << res->body;
}

TEST_F(Api, LongPollEndsAtItsWait) {
  const auto start = std::chrono::steady_clock::now();
  ChangesResponse r = changes("?after=0&limit=0&wait=1");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(r.head, 0u);
}

TEST_F(Api, AccessByLevel) {
  const std::string b = kBase;
  auto members = [&](const std::string& user) {
    auto r = wire::read_members(get(user, b + "/access")->body);
    EXPECT_TRUE(r);
    return r ? *r : std::vector<Member>{};
  };
  EXPECT_EQ(members("carol"), (std::vector<Member>{{"alice", Access::Manage},
                                                   {"bob", Access::Write},
                                                   {"carol", Access::Read}}));
  auto alice = srv.client("alice");
  EXPECT_EQ(alice->Put(b + "/access/dave", wire::access_body(Access::Write), "application/json")->status, 200);
  EXPECT_EQ(alice->Put(b + "/access/carol", wire::access_body(Access::Write), "application/json")->status, 200);
  EXPECT_EQ(alice->Delete(b + "/access/bob")->status, 200);
  EXPECT_EQ(members("dave"), (std::vector<Member>{{"alice", Access::Manage},
                                                  {"carol", Access::Write},
                                                  {"dave", Access::Write}}));
  EXPECT_EQ(get("bob", b + "/info")->status, 403);
  EXPECT_EQ(alice->Put(b + "/access/nobody", wire::access_body(Access::Read), "application/json")->status, 404);
  for (std::string body : {"{}", "{\"access\":\"admin\"}", "\"read\"", "{\"access\":\"read\",\"access\":\"read\"}"})
    EXPECT_EQ(alice->Put(b + "/access/dave", body, "application/json")->status, 400) << body;
  // A folder's member who manages can hand on managing.
  EXPECT_EQ(srv.client("dave")->Put(b + "/access/carol", wire::access_body(Access::Read), "application/json")->status, 403);
}

TEST_F(Api, FolderName) {
  const std::string b = kBase;
  auto offer = [&](const std::string& user, const std::string& name, bool if_none) {
    return srv.client(user)->Put(b + "/name", wire::to_json(FolderName{name, if_none}), "application/json");
  };
  // A reader cannot name the folder, but learns a name it already has.
  EXPECT_EQ(offer("carol", "Photos", true)->status, 403);
  auto res = offer("bob", "Photos", true);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(wire::read_folder_name(res->body)->name, "Photos");
  res = offer("carol", "Pictures", true);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(wire::read_folder_name(res->body)->name, "Photos");
  res = offer("bob", "Pictures", false);
  EXPECT_EQ(wire::read_folder_name(res->body)->name, "Pictures");
  EXPECT_EQ(offer("bob", " padded", false)->status, 400);
  EXPECT_EQ(offer("bob", "", false)->status, 400);
  auto me = wire::read_me(get("carol", "/v1/me")->body);
  EXPECT_EQ(me->folders.at(0).name, "Pictures");
}

TEST_F(Api, SignInTicketWorksOnce) {
  auto res = post("carol", "/v1/session/ticket", "");
  ASSERT_EQ(res->status, 200) << res->body;
  auto t = wire::read_sign_in_ticket(res->body);
  ASSERT_TRUE(t);
  EXPECT_GT(t->expires_in, 0u);
  EXPECT_EQ(srv.service().redeem_ticket(t->ticket), "carol");
  EXPECT_EQ(srv.service().redeem_ticket(t->ticket), std::nullopt);
  EXPECT_EQ(post("", "/v1/session/ticket", "")->status, 401);
}

TEST_F(Api, ConflictCopiesAreListed) {
  const ObjectId orig = ObjectId::random(), copy = ObjectId::random();
  const RevisionId competing = RevisionId::random();
  EXPECT_EQ(committed(commit_of({create(orig, kRootId, "a")})), 1u);
  Op::Create c = std::get<Op::Create>(create(copy, kRootId, "a (conflict)").value);
  c.conflict_of = ConflictOf{orig, competing};
  EXPECT_EQ(committed(commit_of({Op(c)}, "desk")), 2u);
  auto res = get("carol", std::string(kBase) + "/conflicts");
  auto list = wire::read_conflicts(res->body);
  ASSERT_TRUE(list) << res->body;
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].seq, 2u);
  EXPECT_EQ((*list)[0].copy, copy);
  EXPECT_EQ((*list)[0].object, orig);
  EXPECT_EQ((*list)[0].competing_revision, competing);
  EXPECT_EQ((*list)[0].device_name, "desk");
}

TEST_F(Api, TwoDevicesCommitAtOnce) {
  constexpr int kThreads = 4, kEach = 15;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<std::uint64_t> seqs;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      auto cli = srv.client("bob");
      for (int i = 0; i < kEach; ++i) {
        CommitRequest c = commit_of({create(ObjectId::random(), kRootId,
                                            "d" + std::to_string(t) + "-" + std::to_string(i))});
        auto res = cli->Post(std::string(kBase) + "/commit", wire::to_json(c), "application/json");
        ASSERT_TRUE(res);
        auto r = wire::read_commit_response(res->body);
        ASSERT_TRUE(r && std::holds_alternative<Committed>(r->value)) << res->body;
        std::lock_guard lock(mu);
        seqs.insert(std::get<Committed>(r->value).seq);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(seqs.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(*seqs.rbegin(), std::uint64_t{kThreads * kEach});
  // One device's stale update loses to the other's.
  const ObjectId f = ObjectId::random();
  Op cr = create(f, kRootId, "shared");
  const RevisionId base = std::get<Op::Create>(cr.value).revision;
  EXPECT_GT(committed(commit_of({cr})), 0u);
  auto update = [&] {
    Op::Update u{f, base, RevisionId::random(), RevisionBody{Content::dir(), {}}, std::nullopt};
    return commit(commit_of({Op(u)}));
  };
  EXPECT_TRUE(std::holds_alternative<Committed>(update().value));
  EXPECT_EQ(std::get<Rejected>(update().value).reject,
            (RejectReason{RejectedOp{0, OpReject{OpRejectKind::StaleBase, f}}}));
}

// Random commits, some refused, against a model that replays each commit on
// a copy of its tree: the server must answer exactly as the model does, also
// after a restart, which rebuilds its tree from the journal.
TEST_F(Api, RandomCommitsMatchAModelTree) {
  std::mt19937_64 rng(20261217);
  Tree model;
  std::vector<ObjectId> ever;  // every id ever created, live or not
  const auto one_of = [&](const std::vector<ObjectId>& v) { return v[rng() % v.size()]; };
  const auto name = [&] { return Name::trusted(std::string(1, "abcdefgh"[rng() % 8])); };
  // Mostly sensible operations against the tree as it stands, with a share
  // of stale, misplaced and unknown ones.
  const auto random_op = [&](const Tree& t) -> Op {
    std::vector<ObjectId> live, dirs{kRootId};
    for (const auto& [id, n] : t.nodes()) {
      if (n.links.empty()) continue;
      live.push_back(id);
      if (n.body.content.is_dir()) dirs.push_back(id);
    }
    const bool odd = rng() % 6 == 0;
    const ObjectId target = live.empty() || (odd && rng() % 2) ? one_of(dirs) : one_of(live);
    const Node* n = t.find(target);
    const Link here = n && !n->links.empty() ? *n->links.begin() : Link(kRootId, name());
    const Link there(odd ? ObjectId::random() : one_of(dirs), name());
    switch (rng() % 7) {
      case 0:
      case 1: {
        const ObjectId id = odd && !ever.empty() ? one_of(ever) : ObjectId::random();
        ever.push_back(id);
        return create(id, there.parent, there.name.view(),
                      rng() % 3 ? Content::dir() : Content::symlink("t"));
      }
      case 2: return Op(Op::Move{target, here, there});
      case 3:
        return Op(Op::Unlink{target, here,
                             odd ? std::optional<RevisionId>(RevisionId::random()) : std::nullopt});
      case 4: return Op(Op::Link{odd || ever.empty() ? target : one_of(ever), there});
      case 5: return Op(Op::Note{target, "x", {odd ? ObjectId::random() : target}});
      default: {
        const RevisionId base = n && !odd ? n->rev : RevisionId::random();
        Content c = n ? n->body.content : Content::dir();
        if (odd && rng() % 2) c = Content::symlink("kind");
        return Op(Op::Update{target, base, RevisionId::random(), RevisionBody{c, {}}, std::nullopt});
      }
    }
  };
  std::uint64_t seq = 0;
  int refused = 0;
  for (int round = 0; round < 400; ++round) {
    if (round == 200) srv.restart();
    std::vector<Op> ops;
    Tree trial = model;
    std::optional<RejectReason> expect;
    const std::size_t n = 1 + rng() % 4;
    for (std::size_t i = 0; i < n; ++i) {
      Op op = random_op(trial);
      ops.push_back(op);
      if (!expect)
        if (auto rej = trial.apply(op)) expect = RejectReason{RejectedOp{i, *rej}};
    }
    CommitResponse got = commit(commit_of(ops));
    if (expect) {
      ++refused;
      ASSERT_TRUE(std::holds_alternative<Rejected>(got.value)) << "round " << round;
      ASSERT_EQ(std::get<Rejected>(got.value).reject, *expect) << "round " << round;
    } else {
      ASSERT_TRUE(std::holds_alternative<Committed>(got.value)) << "round " << round;
      ASSERT_EQ(std::get<Committed>(got.value).seq, ++seq);
      model = std::move(trial);
    }
  }
  EXPECT_GT(refused, 50);
  EXPECT_GT(seq, 50u);
  // The journal replays to the model's tree.
  Tree replay;
  for (std::uint64_t after = 0;;) {
    ChangesResponse page = changes("?after=" + std::to_string(after));
    if (page.changes.empty()) break;
    for (const Change& ch : page.changes) {
      for (const Op& op : ch.ops) ASSERT_FALSE(replay.apply(op));
      after = ch.seq;
    }
  }
  EXPECT_TRUE(replay == model);
}

// What a peer without a token can make the server hold, and for how long,
// is bounded: line and header caps, deadlines, a connection cap that drops
// strangers first, and bodies that are never read once refused.
class Hostile : public ::testing::Test {
 protected:
  static HttpLimits quick() {
    HttpLimits l;
    l.header_deadline = std::chrono::milliseconds(1000);
    l.idle = std::chrono::milliseconds(1000);
    l.body_window = std::chrono::milliseconds(1000);
    l.min_body_bytes = 1000;
    return l;
  }
  void SetUp() override { srv.populate(); }
  std::string auth(const std::string& user) { return "Authorization: Bearer " + srv.token(user) + "\r\n"; }
  static std::size_t answers(const std::string& got) {
    std::size_t n = 0;
    for (auto at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1)) ++n;
    return n;
  }

  LiveServer srv{Options{}, {}, quick()};
};

TEST_F(Hostile, OverlongLinesAndHeadersAreRefusedAtTheirCap) {
  struct Case {
    std::string what, sent;
    std::string status;
  };
  std::string many;
  for (int i = 0; i < 10; ++i) many += "X-Filler-" + std::to_string(i) + ": " + std::string(7000, 'y') + "\r\n";
  const std::vector<Case> cases = {
      {"a request line without end", "GET /" + std::string(9000, 'a'), "HTTP/1.1 414"},
      {"a header line without end", "GET /v1/me HTTP/1.1\r\nX-Long: " + std::string(9000, 'b'), "HTTP/1.1 431"},
      {"many header lines", "GET /v1/me HTTP/1.1\r\n" + many, "HTTP/1.1 431"},
      {"no HTTP", "HELLO\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const Case& c : cases) {
    RawConn conn(srv.port());
    ASSERT_TRUE(conn.ok());
    conn.send(c.sent);
    bool closed = false;
    const std::string got = conn.receive(std::chrono::seconds(10), &closed);
    EXPECT_EQ(got.substr(0, c.status.size()), c.status) << c.what << ": " << got.substr(0, 200);
    EXPECT_TRUE(closed) << c.what;
  }
}

TEST_F(Hostile, BodiesAreReadOnlyWhenWholeAndWanted) {
  const std::string b = kBase;
  const std::string smuggled = "GET /v1/me HTTP/1.1\r\n" + auth("carol") + "\r\n";
  struct Case {
    std::string what, sent;
    std::string status;
    bool end_writing = false;
  };
  const std::vector<Case> cases = {
      {"two lengths", "POST " + b + "/commit HTTP/1.1\r\n" + auth("bob") +
                          "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", "HTTP/1.1 400"},
      {"a negative length", "POST " + b + "/commit HTTP/1.1\r\n" + auth("bob") + "Content-Length: -1\r\n\r\n",
       "HTTP/1.1 400"},
      {"a body that ends early", "POST " + b + "/commit HTTP/1.1\r\n" + auth("bob") + "Content-Length: 100\r\n\r\n{}",
       "HTTP/1.1 400", true},
      {"a body that stops", "POST " + b + "/commit HTTP/1.1\r\n" + auth("bob") + "Content-Length: 100\r\n\r\n{}",
       "HTTP/1.1 408"},
      // Refused before its body: the body is never taken for requests.
      {"a refused body", "POST " + b + "/chunks/upload HTTP/1.1\r\nContent-Length: " +
                             std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled, "HTTP/1.1 401"},
      {"an overlong chunked body",
       "POST " + b + "/chunks/missing HTTP/1.1\r\n" + auth("bob") + "Transfer-Encoding: chunked\r\n\r\n" +
           "200000\r\n" + std::string(0x200000, ' ') + "\r\n0\r\n\r\n" + smuggled, "HTTP/1.1 413"},
  };
  for (const Case& c : cases) {
    RawConn conn(srv.port());
    conn.send(c.sent);
    if (c.end_writing) conn.end_writing();
    bool closed = false;
    const std::string got = conn.receive(std::chrono::seconds(10), &closed);
    EXPECT_EQ(got.substr(0, c.status.size()), c.status) << c.what << ": " << got.substr(0, 300);
    EXPECT_EQ(answers(got), 1u) << c.what << ": " << got.substr(0, 300);
    EXPECT_TRUE(closed) << c.what;
  }
  // Requests one after another on one connection are each answered.
  RawConn conn(srv.port());
  conn.send(smuggled + smuggled);
  EXPECT_EQ(answers(conn.receive(std::chrono::seconds(2))), 2u);
  EXPECT_EQ(*srv.store().journal->head((**srv.store().journal->folder("photos")).id), 0u);
}

TEST_F(Hostile, TricklesMeetTheirDeadlines) {
  // A header coming a byte at a time is cut at its deadline, a body below
  // the least speed at its window, an idle connection at its idle time.
  const std::string header = "GET /v1/me HTTP/1.1\r\nX-Slow: " + std::string(200, 'z');
  const auto start = std::chrono::steady_clock::now();
  RawConn slow(srv.port());
  std::string got;
  bool closed = false;
  for (char c : header) {
    if (!slow.send(std::string(1, c))) break;
    got += slow.receive(std::chrono::milliseconds(100), &closed);
    if (closed) break;
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 408") << got;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));

  RawConn body(srv.port());
  body.send("POST /v1/ns/photos/chunks/upload HTTP/1.1\r\n" + auth("bob") + "Content-Length: 100000\r\n\r\n");
  got.clear();
  closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {
    if (!body.send("0123456789")) break;
    got += body.receive(std::chrono::milliseconds(100), &closed);
  }
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 408") << got;

  RawConn idle(srv.port());
  EXPECT_EQ(idle.receive(std::chrono::seconds(8), &closed), "");
  EXPECT_TRUE(closed);
}

TEST(HostileMany, TricklingStrangersDoNotKeepUsersOut) {
  HttpLimits l;
  l.max_connections = 64;
  LiveServer srv(Options{}, {}, l, 2);
  srv.populate();
  std::vector<RawConn> tricklers;
  for (int i = 0; i < 300; ++i) {
    tricklers.emplace_back(srv.port());
    tricklers.back().send("G");
  }
  // Users go on: read, upload, commit, download, and long polls that hold
  // no thread (two threads serve every call here).
  FileData file({"while", "strangers", "trickle"});
  auto bob = srv.client("bob");
  const std::string b = kBase;
  ASSERT_EQ(bob->Post(b + "/chunks/upload", file.frames(), "application/octet-stream")->status, 200);
  std::vector<std::thread> polls;
  std::atomic<int> woken{0};
  for (int i = 0; i < 20; ++i)
    polls.emplace_back([&] {
      auto res = srv.client("carol")->Get(b + "/changes?after=0&limit=0&wait=60");
      if (res && res->status == 200 && wire::read_changes(res->body)->head == 1) ++woken;
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < 5; ++i) {
    auto res = srv.client("carol")->Get(b + "/info");
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->status, 200);
  }
  auto res = bob->Post(b + "/commit", wire::to_json(commit_of({create(ObjectId::random(), kRootId, "f", file.content())})),
                       "application/json");
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("committed"), std::string::npos) << res->body;
  for (auto& t : polls) t.join();
  EXPECT_EQ(woken, 20);
  res = bob->Post(b + "/chunks/download", wire::to_json(HashList{{file.manifest_hash}}), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body.substr(wire::kFrameHeader), file.manifest_text);
  EXPECT_LE(srv.connections(), 64u);
}

}  // namespace
}  // namespace tovik::server::testing
