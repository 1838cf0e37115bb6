// The move from the older layout (JSON rows, nodes and manifests), and what
// a process killed in the middle of a write leaves behind.

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/state/record.h"
#include "engine/state/space.h"
#include "protocol/json/json.h"
#include "protocol/manifest.h"
#include "protocol/ops_json.h"
#include "state_testutil.h"

namespace tovik::state_test {
namespace {

// Puts the older layout's node text together by hand: the links as a JSON array with commas only
// between items, then `rev` and `body`.
std::string node_json(const Node& n) {
  std::string links;
  for (const Link& l : n.links) links += (links.empty() ? "" : ",") + json::to_compact(l).take();
  return "{\"links\":[" + links + "],\"rev\":\"" + n.rev.to_string() + "\",\"body\":" +
         json::to_compact(n.body).take() + "}";
}

// A database in the older layout, written with raw SQL.
class OldLayout {
 public:
  // Leaves a WAL database at user_version 1, the layout that State::open moves. The trigger, the
  // kv entries and the intent are there to show what the move drops and what it keeps; the
  // generation starts at 41.
  explicit OldLayout(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    run("PRAGMA journal_mode = WAL");
    run("CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;"
        "CREATE TABLE base (object BLOB PRIMARY KEY, node TEXT NOT NULL) WITHOUT ROWID;"
        "CREATE TABLE rows (object BLOB PRIMARY KEY, row TEXT NOT NULL) WITHOUT ROWID;"
        "CREATE TABLE manifests (hash BLOB PRIMARY KEY, bytes BLOB NOT NULL) WITHOUT ROWID;"
        "CREATE TABLE outbox (op_id BLOB PRIMARY KEY, request TEXT NOT NULL) WITHOUT ROWID;"
        "CREATE TABLE intents (key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;"
        "CREATE TRIGGER old_one AFTER INSERT ON base BEGIN SELECT 1; END;"
        "INSERT INTO kv VALUES ('generation', '41'), ('steady', '{}'), ('root_id', 'r');"
        "INSERT INTO intents VALUES ('note/x', '{}');"
        "PRAGMA user_version = 1");
  }
  // Closing the last connection writes the log back into the file. The tests get this by ending
  // the block before State::open.
  ~OldLayout() { sqlite3_close(db_); }

  // sqlite3_exec runs all the statements in `sql` in turn. Its message is allocated by SQLite and
  // must go to sqlite3_free, which accepts null.
  void run(const std::string& sql) {
    char* msg = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "") << sql;
    sqlite3_free(msg);
  }
  // The table name is joined into the SQL because a name cannot be a bound parameter; callers pass
  // literals.
  void put(const char* table, const ObjectId& id, const std::string& text) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, (std::string("INSERT INTO ") + table + " VALUES (?1, ?2)").c_str(), -1, &st, nullptr);
    // An id is 16 bytes. SQLITE_TRANSIENT makes SQLite copy the value, so the arguments need not
    // outlive the binding.
    sqlite3_bind_blob(st, 1, id.bytes().data(), 16, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }
  // The text is bound as a blob to suit the `bytes` column, and `h` is stored without a check that
  // it is the hash of `text`.
  void manifest(const Hash& h, const std::string& text) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO manifests VALUES (?1, ?2)", -1, &st, nullptr);
    sqlite3_bind_blob(st, 1, h.bytes().data(), 32, SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 2, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }
  void node(const ObjectId& id, const Node& n) { put("base", id, node_json(n)); }
  void row(const ObjectId& id, const Row& r) { put("rows", id, json::to_compact(r).take()); }

 private:
  sqlite3* db_ = nullptr;
};

// Asks SQLite directly, since State::open would move an older layout and so change the answer.
std::int64_t user_version(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr);
  sqlite3_step(st);
  const std::int64_t v = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return v;
}

TEST(StateMove, MovesEveryPartToBlobs) {
  StateFile f;
  const Node n1 = file_node(1), n2 = file_node(2);
  Row r2 = row_of(n2);
  r2.applied = r2.scan;
  // No node is stored for this id, so the move has to write the row's content and metadata in
  // full.
  const Row r3 = row_of(file_node(3), 99);
  Manifest m;
  m.size = 3;
  m.segments.push_back(Segment{0, {ChunkRef{Hash::of(std::string_view("abc")), 3}}});
  // The extra spaces make this text unlike the encoder's, so it must survive byte for byte to keep
  // its hash.
  const std::string odd = "{ \"v\": 1, \"size\": 0, \"segments\": [] }";
  {
    OldLayout old(f.path());
    old.node(oid(1), n1);
    old.node(oid(2), n2);
    old.row(oid(2), r2);
    old.row(oid(3), r3);  // a row without a node
    old.manifest(m.hash(), m.encode());
    old.manifest(Hash::of(std::string_view(odd)), odd);
  }
  State s = f.open();
  ASSERT_TRUE(s.migration().has_value());
  const state::Migration& mig = *s.migration();
  // Ids 1, 2 and 3: the node and the row of id 2 become one record.
  EXPECT_EQ(mig.objects, 3u);
  EXPECT_EQ(mig.from, 1u);
  EXPECT_GT(mig.used_before, 0u);
  // Sizes and time vary from run to run, so only the two ends of the text are compared.
  const std::string text = mig.to_string();
  EXPECT_TRUE(text.starts_with("moved the state from layout 1 to 2: 3 objects, ")) << text;
  EXPECT_TRUE(text.ends_with(" s; what that freed is given back by the compaction after a sync")) << text;

  EXPECT_EQ(scalar(s, "PRAGMA user_version"), 2);
  EXPECT_EQ(s.nodes_of({oid(1), oid(2), oid(3)}).take(), (std::map<ObjectId, Node>{{oid(1), n1}, {oid(2), n2}}));
  EXPECT_EQ(s.load_rows().take(), (std::map<ObjectId, Row>{{oid(2), r2}, {oid(3), r3}}));
  EXPECT_EQ(s.manifest(m.hash()).take(), std::optional<std::string>(m.encode()));
  EXPECT_EQ(s.manifest(Hash::of(std::string_view(odd))).take(), std::optional<std::string>(odd));
  // One left over, such as `old_one`, would make it 19.
  EXPECT_EQ(scalar(s, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"), 18);
  EXPECT_EQ(scalar(s, "SELECT count(*) FROM sqlite_master WHERE name IN ('base', 'rows', 'manifests_v2')"), 0);
  // 41 before the move and one more after it, however many records were rewritten.
  EXPECT_EQ(generation(s), 42u);
  // `steady` is dropped while `root_id` stays. The intent is carried over as well, which is why
  // the state is pending below.
  EXPECT_EQ(s.get("steady").take(), std::nullopt);
  EXPECT_EQ(s.get("root_id").take(), std::optional<std::string>("r"));
  EXPECT_TRUE(s.pending().take());

  // The moved state opens like any other.
  State again = f.open();
  // The version is 2 by now, so nothing is moved and the generation does not rise again.
  EXPECT_FALSE(again.migration().has_value());
  EXPECT_EQ(generation(again), 42u);
}

TEST(StateMove, ABadRecordLeavesTheOldLayout) {
  struct Case {
    const char* what;
    // Adds one bad record to an older layout that already holds a good row.
    std::function<void(OldLayout&)> fill;
    // Only the start of the message, as the details after it, such as a column number, are not
    // compared.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a node without links",
       [](OldLayout& o) {
         o.put("base", oid(1), "{\"rev\":\"" + std::string(32, '0') + "\",\"body\":" +
                                    json::to_compact(file_node(1).body).take() + "}");
       },
       "move the state to this build's layout; it stays as it was: read the base node of " + oid(1).to_string() +
           ": missing field `links` at line 1 column "},
      {"a row that does not read",
       [](OldLayout& o) { o.put("rows", oid(2), "[]"); },
       "move the state to this build's layout; it stays as it was: read the row of " + oid(2).to_string() + ": "},
      {"a short id",
       [](OldLayout& o) { o.run("INSERT INTO rows VALUES (x'0102', '{}')"); },
       "move the state to this build's layout; it stays as it was: a stored ID is not 16 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StateFile f;
    {
      OldLayout old(f.path());
      old.row(oid(0), row_of(file_node(1)));
      c.fill(old);
    }
    auto s = State::open(f.path());
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().to_string().starts_with(c.error)) << s.error().to_string();
    // The predicate is for a move refused for want of room, as in the next test; a bad record is a
    // failure of another kind.
    EXPECT_FALSE(state::is_not_migrated(s.error()));
    // Still 1: the move is undone as a whole, although the other row could be read.
    EXPECT_EQ(user_version(f.path()), 1);
  }
}

// A layout-1 state that does not fit the disk left: refused before anything
// is changed.
TEST(StateMove, RefusedForWantOfRoom) {
  // The move asks for more than 8 MiB even for a single row, so a disk of 1 MiB cannot hold it.
  testutil::Tmpfs fs(1024 * 1024);
  if (!fs.mounted()) GTEST_SKIP() << "no full-disk test here: " << fs.reason();
  const std::string path = fs.path() + "/state.sqlite";
  {
    OldLayout old(path);
    old.row(oid(1), row_of(file_node(1)));
  }
  auto s = State::open(path);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(state::is_not_migrated(s.error()));
  const std::string text = s.error().to_string();
  EXPECT_TRUE(text.starts_with("this root's state is in the layout of an older build, which this one moves to its "
                               "own before it syncs: that takes 8."))
      << text;
  // The amount of free space varies, so only the text around it is compared.
  EXPECT_NE(text.find(" MiB where " + fs.path() + " is, which has "), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(" free. The state stays as it was, and no sync runs here until there is room")) << text;
  EXPECT_EQ(user_version(path), 1);
}

// ---------------------------------------------------------------------------
// Killed in the middle

// In a child: every new connection gets a progress handler that, once the
// connection has spent `steps` callbacks inside a transaction, tells the
// parent through `fd` and waits to be killed.
int g_fd = -1;
// Set in the child only; the parent installs no handler and so never reads it.
int g_steps = 0;
// Counts the callbacks inside a transaction. It does not rise in the parent, so each forked child
// starts from 0.
int g_seen = 0;

int on_progress(void* db) {
  // Autocommit is on while no explicit transaction is open; such callbacks are not counted.
  // Returning 0 lets the statement go on, where another value would interrupt it.
  if (sqlite3_get_autocommit(static_cast<sqlite3*>(db))) return 0;
  if (++g_seen == g_steps) {
    const char c = 'k';
    (void)!::write(g_fd, &c, 1);
    // Blocks with the transaction still open, so the kill always comes before its commit. The loop
    // is needed because pause returns after a handled signal.
    for (;;) ::pause();
  }
  return 0;
}

int install_progress(sqlite3* db, const char**, const void*) {
  // SQLite calls the handler about every 100 virtual machine instructions, so 200 steps are some
  // 20000 of them.
  sqlite3_progress_handler(db, 100, on_progress, db);
  return SQLITE_OK;
}

// Runs `work` in a child that is killed with SIGKILL after `steps` progress
// callbacks inside a transaction. False when the work ended before that.
bool kill_midway(int steps, const std::function<void()>& work) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // No connection may be open here, because SQLite handles must not be carried across a fork. The
  // callers close theirs first, by ending a block or a loop round.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    g_fd = fds[1];
    g_steps = steps;
    // Registered after the fork, so it acts on the connections that `work` opens in the child and
    // not on the parent's. The cast gives the function the type that SQLite's call asks for.
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(install_progress));
    work();
    ::_exit(0);
  }
  ::close(fds[1]);
  char c = 0;
  // Waits for the byte from the handler, or for end of file when the child exits. The end of file
  // is seen only because the parent has closed its own write end; otherwise this read would hang.
  const bool reached = ::read(fds[0], &c, 1) == 1;
  ::close(fds[0]);
  if (reached) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // After the byte, the child must have died by the signal. Without it, the exit code must be 0,
  // so the 3 and 4 that a test uses for failed calls show up here.
  if (reached) EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  else EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return reached;
}

TEST(StateCrash, KilledInALargeWriteLeavesTheOldState) {
  StateFile f;
  const Node node = file_node(1);
  state::RowList first, second;
  for (std::uint32_t i = 0; i < 5000; ++i) {
    ObjectId id;
    // The index goes into two bytes, high one first: 4999 becomes 19 and 135.
    id.bytes()[0] = static_cast<std::uint8_t>(i >> 8);
    id.bytes()[1] = static_cast<std::uint8_t>(i);
    first.emplace_back(id, row_of(node, i));
    // The same ids with inode numbers 100000 higher, so a row of the killed write can be told from
    // the old one.
    second.emplace_back(id, row_of(node, i + 100000));
  }
  {
    State s = f.open();
    ASSERT_TRUE(s.store_rows(first, {}).ok());
  }
  // From the first callback in the transaction to far into the write, so that the kill falls at
  // different depths.
  for (int steps : {1, 200, 2000}) {
    SCOPED_TRACE(steps);
    const bool reached = kill_midway(steps, [&] {
      auto s = State::open(f.path());
      if (!s.ok()) ::_exit(3);
      if (!s->store_rows(second, {}).ok()) ::_exit(4);
    });
    EXPECT_TRUE(reached);
    // Opening again is the recovery: what the killed transaction left without a commit must not be
    // seen.
    State s = f.open();
    EXPECT_EQ(texts(s, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    const auto rows = s.load_rows().take();
    ASSERT_EQ(rows.size(), first.size());
    // The last and the first row stand for the rest.
    EXPECT_EQ(rows.at(first[4999].first), first[4999].second);
    EXPECT_EQ(rows.at(first[0].first), first[0].second);
  }
}

TEST(StateCrash, KilledInTheMoveResumes) {
  StateFile f;
  const Node node = file_node(1);
  {
    OldLayout old(f.path());
    // One transaction for all 6000 inserts, instead of a commit for each.
    old.run("BEGIN");
    for (std::uint32_t i = 0; i < 3000; ++i) {
      ObjectId id;
      id.bytes()[0] = static_cast<std::uint8_t>(i >> 8);
      id.bytes()[1] = static_cast<std::uint8_t>(i);
      old.node(id, node);
      old.row(id, row_of(node, i));
    }
    old.run("COMMIT");
  }
  for (int steps : {1, 60, 600}) {
    SCOPED_TRACE(steps);
    EXPECT_TRUE(kill_midway(steps, [&] { (void)State::open(f.path()); }));
    // No commit was reached, so the layout is still the older one and the next round starts the
    // same move over.
    EXPECT_EQ(user_version(f.path()), 1);
  }
  State s = f.open();
  ASSERT_TRUE(s.migration().has_value());
  // This one run counts all 3000, so the killed ones left nothing half moved.
  EXPECT_EQ(s.migration()->objects, 3000u);
  EXPECT_EQ(s.load_rows().take().size(), 3000u);
  EXPECT_EQ(s.base_len().take(), 3000u);
  EXPECT_EQ(texts(s, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// A disk filled to the last block: a write fails as a full disk, and the
// state keeps what it had.
TEST(StateFullDisk, AFailedWriteChangesNothing) {
  testutil::Tmpfs fs(2 * 1024 * 1024);
  if (!fs.mounted()) GTEST_SKIP() << "no full-disk test here: " << fs.reason();
  const std::string path = fs.path() + "/state.sqlite";
  auto opened = State::open(path);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  State s = std::move(opened).take();
  ASSERT_TRUE(s.store_rows(state::RowList{{oid(1), row_of(file_node(1))}}, {}).ok());
  const std::uint64_t g = generation(s);
  {
    std::string block(64 * 1024, 'f');
    std::FILE* filler = std::fopen((fs.path() + "/filler").c_str(), "wb");
    ASSERT_NE(filler, nullptr);
    // The flush is what reaches the disk; without it a full disk could stay hidden in the stdio
    // buffer. The loop ends at the first write or flush that fails.
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
    }
    std::fclose(filler);
  }
  state::RowList many;
  for (std::uint32_t i = 0; i < 20000; ++i) {
    Row r = row_of(file_node(2), i);
    // 100 bytes in each of 20000 rows are 2 MB before ids and the other fields, far more than the
    // full disk can take.
    r.scan.records[RecordKey{"macos.xattr", "x"}] = std::string(100, 'v');
    many.emplace_back(oid(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8) + 2), r);
  }
  auto r = s.store_rows(many, {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(state::is_disk_full(r.error())) << r.error().to_string();
  // Back in autocommit: the failed transaction was rolled back and does not stay open on the
  // connection.
  EXPECT_TRUE(s.db().autocommit());
  EXPECT_EQ(generation(s), g);
  EXPECT_EQ(s.load_rows().take().size(), 1u);
  ::unlink((fs.path() + "/filler").c_str());
  // Opened once the filler is removed, so that the open itself does not run out of room.
  State again = std::move(State::open(path)).take();
  EXPECT_EQ(again.load_rows().take().size(), 1u);
}

}  // namespace
}  // namespace tovik::state_test
