// Pushing: batches cut at the limits with stage pairs whole, missing chunks
// and manifests uploaded from the files, the commit queued before it is
// sent, and accepted, refused, lost and queued commits.
#include "engine/sync/push.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "engine/fs/chunk_keep.h"
#include "engine/state/record.h"
#include "engine/state/sqlite.h"
#include "protocol/ops_json.h"
#include "protocol/stage.h"
#include "push_testutil.h"

namespace tovik {
namespace {

using namespace push_test;
using push_test::Reply;
using sync::Pushed;

// ---------------------------------------------------------------------------
// Cutting batches

Op dir_op(std::size_t n) {
  ObjectId id;
  id.bytes()[0] = static_cast<std::uint8_t>(n);
  id.bytes()[1] = static_cast<std::uint8_t>(n >> 8);
  id.bytes()[2] = static_cast<std::uint8_t>(n >> 16);
  id.bytes()[15] = 1;
  return Op::Create{id, RevisionId(), RevisionBody{Content::dir(), Metadata{}},
                    Link(kRootId, Name::trusted("d" + std::to_string(n))), std::nullopt};
}

// The move of `object` into its stage name and back out to `name`.
Op to_stage(const ObjectId& object) {
  return Op::Move{object, Link(kRootId, Name::trusted("x")), Link(kRootId, stage::name(object, 1))};
}
Op from_stage(const ObjectId& object) {
  return Op::Move{object, Link(kRootId, stage::name(object, 1)), Link(kRootId, Name::trusted("y"))};
}

std::vector<Op> plain_ops(std::size_t n) {
  std::vector<Op> ops;
  ops.reserve(n);
  for (std::size_t i = 0; i < n; ++i) ops.push_back(dir_op(i));
  return ops;
}

std::vector<std::size_t> sizes(const std::vector<std::span<const Op>>& cut) {
  std::vector<std::size_t> out;
  for (auto b : cut) out.push_back(b.size());
  return out;
}

TEST(Batches, CutAtTheLimitOfOperations) {
  struct Case {
    std::size_t ops;
    std::vector<std::size_t> want;
  };
  for (const Case& c : {Case{1, {1}}, Case{20000, {20000}}, Case{20001, {20000, 1}},
                        Case{40001, {20000, 20000, 1}}}) {
    const auto ops = plain_ops(c.ops);
    auto cut = sync::batches(ops);
    ASSERT_TRUE(cut.ok());
    EXPECT_EQ(sizes(*cut), c.want) << c.ops << " operations";
  }
  EXPECT_TRUE(sync::batches({}).ok() && sync::batches({})->empty());
}

// A note whose JSON text is exactly `bytes` long.
Op note_of(std::size_t bytes) {
  Op::Note n{ObjectId::random(), "", {}};
  const std::size_t frame = ops::to_json(Op(n)).size();
  n.text.assign(bytes - frame, 'n');
  return n;
}

TEST(Batches, CutAtTheLimitOfOperationText) {
  const std::size_t half = sync::kBatchBytes / 2;
  // Two halves fill a commit to the byte; the next operation starts another.
  {
    std::vector<Op> ops = {note_of(half), note_of(half), note_of(100)};
    EXPECT_EQ(sizes(*sync::batches(ops)), (std::vector<std::size_t>{2, 1}));
  }
  // An operation larger than the limit goes alone; so does the one before
  // it, which cannot share a commit with it.
  {
    std::vector<Op> ops = {note_of(100), note_of(sync::kBatchBytes + 1), note_of(100)};
    EXPECT_EQ(sizes(*sync::batches(ops)), (std::vector<std::size_t>{1, 1, 1}));
  }
}

TEST(Batches, StagePairsAreNeverSplit) {
  const ObjectId a = ObjectId::random();
  const ObjectId b = ObjectId::random();
  // A pair that straddles the 20000th operation pulls the cut back before it.
  {
    auto ops = plain_ops(19999);
    ops.push_back(to_stage(a));
    ops.push_back(dir_op(30000));
    ops.push_back(from_stage(a));
    EXPECT_EQ(sizes(*sync::batches(ops)), (std::vector<std::size_t>{19999, 3}));
  }
  // Nested and overlapping pairs: only points where none is open count.
  {
    auto ops = plain_ops(19990);
    ops.push_back(to_stage(a));
    ops.push_back(to_stage(b));
    ops.push_back(from_stage(a));
    for (int i = 0; i < 20; ++i) ops.push_back(dir_op(30000 + i));
    ops.push_back(from_stage(b));
    EXPECT_EQ(sizes(*sync::batches(ops)), (std::vector<std::size_t>{19990, 24}));
  }
  // A return out of a stage whose entry came earlier (another commit)
  // binds nothing.
  {
    auto ops = plain_ops(20000);
    ops.insert(ops.begin() + 5, from_stage(a));
    EXPECT_EQ(sizes(*sync::batches(ops)), (std::vector<std::size_t>{20000, 1}));
  }
}

TEST(Batches, APairTooFarApartIsRefusedRatherThanSentOverTheLimit) {
  const ObjectId a = ObjectId::random();
  std::vector<Op> ops = {to_stage(a)};
  for (std::size_t i = 0; i < 20000; ++i) ops.push_back(dir_op(i));
  ops.push_back(from_stage(a));
  auto cut = sync::batches(ops);
  ASSERT_FALSE(cut.ok());
  EXPECT_NE(cut.error().to_string().find("further apart than one commit may hold"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Pushing to tovik-server

class Push : public ::testing::Test {
 protected:
  sync::PushContext context(const client::Client& c) {
    return sync::PushContext{disk_.root(), disk_.state(), c, device_, "laptop",
                             disk_.current(), server_tree_, disk_.target()};
  }
  Result<Pushed> push(const client::Client& c, const std::vector<Op>& ops) {
    TreeOverlay base(base_);
    return sync::push(context(c), ops, rows_, base, report_);
  }

  Served served_;
  Disk disk_;
  DeviceId device_ = DeviceId::random();
  Tree server_tree_;
  Tree base_;
  Rows rows_;
  sync::SyncReport report_;
};

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

TEST_F(Push, UploadsWhatTheServerLacksAndCommits) {
  const ObjectId a = ObjectId::random();
  const ObjectId b = ObjectId::random();
  std::vector<Op> ops = {disk_.add_file(a, "a.bin", pattern(300000, 1)),
                         disk_.add_file(b, "empty", "")};
  // The row of `a` as the scan saw it: the push settles it.
  rows_[a].fp = *disk_.current()[a].fingerprint;
  auto c = served_.proxied();

  auto pushed = push(c, ops);
  ASSERT_TRUE(pushed.ok()) << pushed.error().to_string();
  EXPECT_EQ(pushed->end, Pushed::End::Sent);
  EXPECT_EQ(pushed->accepted, 1u);
  EXPECT_EQ(report_.commits_pushed, 1u);
  EXPECT_EQ(report_.ops_pushed, 2u);
  EXPECT_EQ(report_.bytes_uploaded, 300000u);
  EXPECT_EQ(report_.activity.size(), 2u);
  EXPECT_TRUE(disk_.state().outbox()->empty());

  // The server took the commit, and holds both manifests and every chunk.
  const auto journal = served_.journal();
  ASSERT_EQ(journal.changes.size(), 1u);
  EXPECT_EQ(journal.changes[0].ops, ops);
  auto direct = served_.direct();
  for (const Op& op : ops) {
    const Hash m = op.as<Op::Create>()->body.content.file()->manifest;
    auto got = direct.download(std::vector<Hash>{m});
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    auto manifest = Manifest::decode(got->body(0));
    ASSERT_TRUE(manifest.ok());
    for (const Segment& s : manifest->segments)
      for (const ChunkRef& ch : s.chunks) EXPECT_TRUE(direct.missing(std::vector<Hash>{ch.hash})->empty());
  }
  // The row now says what was agreed, under this commit.
  ASSERT_TRUE(rows_[a].synced);
  EXPECT_EQ(rows_[a].synced->commit, journal.changes[0].op_id);
  EXPECT_EQ(rows_[a].synced->body, ops[0].as<Op::Create>()->body);
  auto stored = disk_.state().rows_of({a});
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->at(a).synced, rows_[a].synced);

  // The same contents under new objects: nothing is missing, nothing is
  // read or uploaded.
  const auto uploads = served_.requests_to("/chunks/upload").size();
  std::vector<Op> again = {disk_.add_file(ObjectId::random(), "a2.bin", pattern(300000, 1))};
  ASSERT_TRUE(push(c, again).ok());
  EXPECT_EQ(served_.requests_to("/chunks/upload").size(), uploads);
  EXPECT_EQ(report_.commits_pushed, 2u);
  EXPECT_EQ(report_.bytes_uploaded, 300000u);
}

TEST_F(Push, TheServerRefusesACommitWithoutItsManifest) {
  // What a push that uploaded chunks but not manifests would leave: the
  // server refuses the commit, and the push rebases.
  const ObjectId a = ObjectId::random();
  std::vector<Op> ops = {disk_.add_file(a, "a", pattern(5000, 2))};
  const Hash m = ops[0].as<Op::Create>()->body.content.file()->manifest;
  ASSERT_TRUE(disk_.state().drop_manifests({m}).ok());
  auto c = served_.direct();
  auto pushed = push(c, ops);
  ASSERT_TRUE(pushed.ok());
  EXPECT_EQ(pushed->end, Pushed::End::Refused);
  ASSERT_EQ(report_.events.size(), 1u);
  EXPECT_EQ(report_.events[0], "the server refused a commit and this client rebased: it lacks the chunk " +
                                   m.to_string());
}

TEST_F(Push, AFileChangedAfterItWasHashedAbandonsItsBatch) {
  const ObjectId a = ObjectId::random();
  std::vector<Op> ops = {disk_.add_file(a, "a", pattern(100000, 3))};
  testutil::write_file(disk_.path("a"), pattern(100000, 4));
  auto c = served_.proxied();
  auto pushed = push(c, ops);
  ASSERT_TRUE(pushed.ok()) << pushed.error().to_string();
  EXPECT_EQ(pushed->end, Pushed::End::Abandoned);
  EXPECT_TRUE(pushed->nothing_sent());
  EXPECT_TRUE(served_.requests_to("/commit").empty());
  EXPECT_TRUE(disk_.state().outbox()->empty());
  EXPECT_EQ(report_.commits_pushed, 0u);
  EXPECT_TRUE(served_.journal().changes.empty());
}

// A chunk the scan kept goes up from memory while its file is the one the
// scan read, unchanged; otherwise the file is read again as when nothing
// was kept, and a file whose bytes changed still abandons its batch.
TEST_F(Push, KeptChunksGoUpWhileTheirFileIsAsTheScanSawIt) {
  enum class Then { Unchanged, SameBytesNewFile, OtherBytes };
  struct Case {
    Then then;
    Pushed::End end;
    bool taken;
  };
  unsigned seed = 20;
  for (const Case& c : {Case{Then::Unchanged, Pushed::End::Sent, true},
                        Case{Then::SameBytesNewFile, Pushed::End::Sent, false},
                        Case{Then::OtherBytes, Pushed::End::Abandoned, false}}) {
    const ObjectId a = ObjectId::random();
    const std::string name = "kept" + std::to_string(seed);
    const std::string bytes = pattern(5000, ++seed);
    std::vector<Op> ops = {disk_.add_file(a, name, bytes)};
    const auto st = disk_.root().stat(name);
    ASSERT_TRUE(st.ok());
    disk_.current()[a].fingerprint = Fingerprint{st->dev, st->ino, st->size, st->mtime, st->ctime, st->btime};
    chunker::ChunkKeep keep;
    const Hash chunk = Hash::of(bytes);
    keep.offer(chunk, bytes_of(bytes));
    if (c.then == Then::SameBytesNewFile) {
      testutil::write_file(disk_.path("new"), bytes);
      ASSERT_EQ(::rename(disk_.path("new").c_str(), disk_.path(name).c_str()), 0);
    } else if (c.then == Then::OtherBytes) {
      testutil::write_file(disk_.path(name), pattern(5001, seed + 100));
    }
    auto client = served_.direct();
    sync::PushContext ctx = context(client);
    ctx.kept = &keep;
    TreeOverlay base(base_);
    auto pushed = sync::push(ctx, ops, rows_, base, report_);
    ASSERT_TRUE(pushed.ok()) << pushed.error().to_string();
    EXPECT_EQ(pushed->end, c.end) << static_cast<int>(c.then);
    EXPECT_EQ(keep.holds(chunk), !c.taken) << static_cast<int>(c.then);
    if (c.end == Pushed::End::Sent) {
      auto got = client.download(std::vector<Hash>{chunk});
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      EXPECT_EQ(Hash::of(got->body(0)), chunk);
    }
  }
}

TEST_F(Push, ALostAnswerIsSentAgainFromTheOutboxAndSettledOnce) {
  const ObjectId a = ObjectId::random();
  std::vector<Op> ops = {disk_.add_file(a, "a", pattern(20000, 5))};
  served_.lose_answer = [](const RecordedRequest& r) { return r.path.ends_with("/commit"); };
  auto c = served_.proxied();
  auto pushed = push(c, ops);
  ASSERT_FALSE(pushed.ok());
  // The server applied it; this device only knows it queued it.
  ASSERT_EQ(served_.journal().changes.size(), 1u);
  auto queued = disk_.state().outbox();
  ASSERT_TRUE(queued.ok());
  ASSERT_EQ(queued->size(), 1u);
  EXPECT_EQ((*queued)[0].ops, ops);

  // The next round sends it first; the server answers as before.
  served_.lose_answer = nullptr;
  sync::SyncReport next;
  ASSERT_TRUE(sync::send_queued(disk_.state(), c, next).ok());
  EXPECT_EQ(next.commits_pushed, 1u);
  EXPECT_TRUE(next.events.empty());
  EXPECT_TRUE(disk_.state().outbox()->empty());
  const auto journal = served_.journal();
  ASSERT_EQ(journal.changes.size(), 1u);
  EXPECT_EQ(journal.head, 1u);
  EXPECT_EQ(journal.changes[0].op_id, (*queued)[0].op_id);
}

TEST_F(Push, ARefusedCommitRebasesKeepingItsNotesAndStopsThePush) {
  // Someone else took the name first.
  auto direct = served_.direct();
  ASSERT_TRUE(direct.commit(server::testing::commit_of({server::testing::create(ObjectId::random(), kRootId, "a")})).ok());

  const ObjectId a = ObjectId::random();
  std::vector<Op> ops = {disk_.add_file(a, "a", pattern(1000, 6))};
  ops.push_back(Op::Note{a, "kept the server's mode", {}});
  const auto uploads_before = served_.requests_to("/chunks/upload").size();
  auto c = served_.proxied();
  for (int pass = 0; pass < 2; ++pass) {
    Tree base;
    base_ = base;
    auto pushed = push(c, ops);
    ASSERT_TRUE(pushed.ok()) << pushed.error().to_string();
    EXPECT_EQ(pushed->end, Pushed::End::Refused);
  }
  EXPECT_GT(served_.requests_to("/chunks/upload").size(), uploads_before);
  // One event for the same reason however often it comes.
  ASSERT_EQ(report_.events.size(), 1u);
  EXPECT_EQ(report_.events[0].rfind("the server refused a commit and this client rebased: create a: ", 0), 0u)
      << report_.events[0];
  EXPECT_EQ(report_.commits_pushed, 0u);
  EXPECT_TRUE(disk_.state().outbox()->empty());
  auto notes = disk_.state().load_intents<NoteIntent>("note/");
  ASSERT_TRUE(notes.ok());
  ASSERT_EQ(notes->size(), 1u);
  EXPECT_EQ((*notes)[0].second.object, a);
}

// ---------------------------------------------------------------------------
// Upload bodies and queued commits against a scripted server

// A server that lacks everything it is asked about and takes every commit.
struct Taker {
  ScriptServer server;
  Taker() {
    server.handle([](const RecordedRequest& r, std::size_t) {
      if (r.path.ends_with("/chunks/missing")) return Reply::ok(r.body);
      if (r.path.ends_with("/commit")) return Reply::ok(wire::to_json(CommitResponse{Committed{1}}));
      return Reply::ok("");
    });
  }
  std::size_t commits() const {
    std::size_t n = 0;
    for (const RecordedRequest& r : server.requests()) n += r.path.ends_with("/commit");
    return n;
  }
  std::vector<std::size_t> bodies() const {
    std::vector<std::size_t> out;
    for (const RecordedRequest& r : server.requests()) {
      if (!r.path.ends_with("/chunks/upload")) continue;
      auto frames = wire::read_frames(std::string_view(r.body));
      EXPECT_TRUE(frames.ok());
      out.push_back(frames.ok() ? frames->size() : 0);
      EXPECT_LE(r.body.size(), sync::kBodyBytes);
    }
    return out;
  }
};

class Bodies : public Push {
 protected:
  Taker taker_;
};

TEST_F(Bodies, TheTwoThousandFirstChunkStartsASecondBody) {
  std::vector<Op> ops = {disk_.add_file(ObjectId::random(), "many", pattern(2001 * 16, 9), 16)};
  auto c = client_of(taker_.server.url(), "token");
  ASSERT_TRUE(push(c, ops).ok());
  // 2001 chunks and the manifest; bodies are sent two at a time, so they
  // may arrive in either order.
  auto bodies = taker_.bodies();
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::size_t>{2, 2000}));
  EXPECT_EQ(report_.chunks_uploaded, 2001u);
}

TEST_F(Bodies, ABodyIsSentBeforeTheNextFrameWouldPassSixtyFourMebibytes) {
  // Nine distinct chunks of 8 MiB in a sparse file: seven fill a body to
  // just under 64 MiB with their frame headers.
  constexpr std::size_t kChunk = std::size_t{8} << 20;
  const std::string path = disk_.path("big");
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    for (std::size_t i = 0; i < 9; ++i) {
      const char mark = static_cast<char>('A' + i);
      ASSERT_EQ(::pwrite(fd, &mark, 1, static_cast<off_t>(i * kChunk)), 1);
    }
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(9 * kChunk)), 0);
    ::close(fd);
  }
  Manifest m;
  m.size = 9 * kChunk;
  Segment seg;
  std::string zeros(kChunk, '\0');
  for (std::size_t i = 0; i < 9; ++i) {
    zeros[0] = static_cast<char>('A' + i);
    seg.chunks.push_back(ChunkRef{Hash::of(zeros), static_cast<std::uint32_t>(kChunk)});
  }
  m.segments.push_back(seg);
  std::vector<Op> ops = {disk_.add_object(ObjectId::random(), "big", m)};
  auto c = client_of(taker_.server.url(), "token");
  ASSERT_TRUE(push(c, ops).ok());
  // The manifest's text comes first by hash order or last; either way the
  // chunks split seven and two.
  const auto bodies = taker_.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0] + bodies[1], 10u);
  EXPECT_EQ(report_.bytes_uploaded, 9 * kChunk);
}

TEST_F(Bodies, ASecondBatchAbandonedLeavesTheFirstCommitted) {
  std::vector<Op> ops = plain_ops(20000);
  const ObjectId a = ObjectId::random();
  // Folders named d0.. at the top; then a file whose bytes change.
  ops.push_back(disk_.add_file(a, "late", pattern(4000, 7)));
  testutil::write_file(disk_.path("late"), pattern(4000, 8));
  auto c = client_of(taker_.server.url(), "token");
  auto pushed = push(c, ops);
  ASSERT_TRUE(pushed.ok()) << pushed.error().to_string();
  EXPECT_EQ(pushed->end, Pushed::End::Abandoned);
  EXPECT_EQ(pushed->accepted, 1u);
  EXPECT_FALSE(pushed->nothing_sent());
  EXPECT_EQ(report_.ops_pushed, 20000u);
  EXPECT_EQ(taker_.commits(), 1u);
}

// Bodies go up while the next ones are read: a refused body still stops
// the push before its commit is queued or sent, and every body that was
// sent arrived whole.
TEST_F(Bodies, ARefusedBodyStopsThePushBeforeItsCommit) {
  ScriptServer s;
  std::atomic<int> uploads{0};
  s.handle([&](const RecordedRequest& r, std::size_t) {
    if (r.path.ends_with("/chunks/missing")) return Reply::ok(r.body);
    if (r.path.ends_with("/chunks/upload") && ++uploads == 2)
      return Reply::status_of(400, "the chunks do not read: batch body is truncated");
    if (r.path.ends_with("/commit")) return Reply::ok(wire::to_json(CommitResponse{Committed{1}}));
    return Reply::ok("");
  });
  std::vector<Op> ops = {disk_.add_file(ObjectId::random(), "many", pattern(8001 * 16, 3), 16)};
  auto c = client_of(s.url(), "token");
  auto pushed = push(c, ops);
  ASSERT_FALSE(pushed.ok());
  EXPECT_NE(pushed.error().to_string().find("batch body is truncated"), std::string::npos)
      << pushed.error().to_string();
  std::size_t bodies = 0;
  for (const RecordedRequest& r : s.requests()) {
    EXPECT_FALSE(r.path.ends_with("/commit"));
    if (!r.path.ends_with("/chunks/upload")) continue;
    ++bodies;
    EXPECT_TRUE(wire::read_frames(std::string_view(r.body)).ok());
  }
  // Five bodies in all; those under way when the refusal came may have
  // gone, no later one.
  EXPECT_LE(bodies, 2 + sync::kUploadsInFlight);
  EXPECT_TRUE(disk_.state().outbox()->empty());
  EXPECT_EQ(report_.commits_pushed, 0u);
}

TEST_F(Bodies, NothingMissingSendsNoBody) {
  ScriptServer s;
  s.handle([](const RecordedRequest& r, std::size_t) {
    if (r.path.ends_with("/chunks/missing")) return Reply::ok(wire::to_json(HashList{}));
    return Reply::ok(wire::to_json(CommitResponse{Committed{1}}));
  });
  std::vector<Op> ops = {disk_.add_file(ObjectId::random(), "a", pattern(1000, 10))};
  auto c = client_of(s.url(), "token");
  ASSERT_TRUE(push(c, ops).ok());
  for (const RecordedRequest& r : s.requests()) EXPECT_FALSE(r.path.ends_with("/chunks/upload"));
}

TEST_F(Push, QueuedCommitsRefusedByTheTokenAreDroppedWithTheirNotesKept) {
  const ObjectId a = ObjectId::random();
  CommitRequest queued{OpId::random(), device_, "laptop", {Op::Note{a, "a note", {}}}};
  ASSERT_TRUE(disk_.state().enqueue(queued, {}, {}).ok());

  ScriptServer s;
  s.script({Reply::status_of(403, "no")});
  auto c = client_of(s.url(), "token");
  ASSERT_TRUE(sync::send_queued(disk_.state(), c, report_).ok());
  ASSERT_EQ(report_.events.size(), 1u);
  EXPECT_EQ(report_.events[0].rfind("a commit waiting here since an earlier sync was refused, and what it held stays here: ", 0), 0u);
  EXPECT_TRUE(disk_.state().outbox()->empty());
  EXPECT_EQ(disk_.state().load_intents<NoteIntent>("note/")->size(), 1u);
}

TEST_F(Push, AQueuedCommitThatFailsOtherwiseStaysQueued) {
  CommitRequest queued{OpId::random(), device_, "laptop", {Op::Note{ObjectId::random(), "x", {}}}};
  ASSERT_TRUE(disk_.state().enqueue(queued, {}, {}).ok());
  ScriptServer s;
  s.script({Reply::status_of(500, "down")});
  auto c = client_of(s.url(), "token");
  EXPECT_FALSE(sync::send_queued(disk_.state(), c, report_).ok());
  EXPECT_EQ(disk_.state().outbox()->size(), 1u);
}

TEST_F(Push, ARefusedUnlinkIsLookedAtAgain) {
  // The row already agrees the link is gone (the push settled it) while the
  // server refused the commit that removed it.
  const ObjectId a = ObjectId::random();
  const Link link(kRootId, Name::trusted("gone"));
  Row row;
  row.synced = Synced{};
  ASSERT_TRUE(disk_.state().store_rows(state::RowList{{a, row}}, {}).ok());
  CommitRequest queued{OpId::random(), device_, "laptop", {Op::Unlink{a, link, RevisionId::random()}}};
  ASSERT_TRUE(disk_.state().enqueue(queued, {}, {}).ok());
  ASSERT_TRUE(disk_.state().db().exec("DELETE FROM dirty").ok());

  ScriptServer s;
  s.script({Reply::ok(wire::to_json(CommitResponse{Rejected{RejectReason{RejectedOp{0, OpReject{OpRejectKind::StaleBase, a}}}}}))});
  auto c = client_of(s.url(), "token");
  ASSERT_TRUE(sync::send_queued(disk_.state(), c, report_).ok());
  EXPECT_TRUE(disk_.state().outbox()->empty());
  EXPECT_TRUE(disk_.state().dirty()->contains(a));
}

}  // namespace
}  // namespace tovik
