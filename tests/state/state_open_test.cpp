// Opening the state: its settings, tables, triggers and layouts.

#include <sqlite3.h>

#include "engine/state/state_internal.h"
#include "state_testutil.h"

namespace tovik::state_test {
namespace {

// The schema as sqlite_master keeps it, written out here on purpose rather
// than built: these texts are compared byte for byte by every opening.
const std::vector<std::pair<std::string, std::string>> kTables = {
    {"dirty", "CREATE TABLE dirty (object BLOB PRIMARY KEY) WITHOUT ROWID"},
    {"intents", "CREATE TABLE intents (key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID"},
    {"kv", "CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID"},
    {"ledger", "CREATE TABLE ledger (object BLOB PRIMARY KEY, entry BLOB NOT NULL) WITHOUT ROWID"},
    {"ledger_anchor", "CREATE TABLE ledger_anchor (k INTEGER PRIMARY KEY, v TEXT NOT NULL)"},
    {"manifests", "CREATE TABLE manifests (hash BLOB PRIMARY KEY, bytes BLOB NOT NULL) WITHOUT ROWID"},
    {"objects",
     "CREATE TABLE objects (\n    object BLOB PRIMARY KEY,\n    node BLOB,\n    row BLOB,\n    CHECK (node IS NOT "
     "NULL OR row IS NOT NULL)\n) WITHOUT ROWID"},
    {"outbox", "CREATE TABLE outbox (op_id BLOB PRIMARY KEY, request TEXT NOT NULL) WITHOUT ROWID"},
};

// With an empty condition the table name is followed by two blanks before BEGIN, as in "ON outbox
// BEGIN". The double blank is part of the expected text, so tidying the joins here would make the
// comparisons fail.
std::string gen(const std::string& table, const std::string& event, const std::string& when) {
  // An event other than "insert" or "update" yields DELETE in the body, while the trigger's name
  // still carries the text that was passed.
  return "CREATE TRIGGER generation_" + table + "_" + event + " AFTER " +
         std::string(event == "insert" ? "INSERT" : event == "update" ? "UPDATE" : "DELETE") + " ON " + table + " " +
         when + " BEGIN UPDATE kv SET value = CAST(value AS INTEGER) + 1 WHERE key = 'generation'; END";
}

// Sorted by name, because master() returns its rows in that order and the two vectors are compared
// whole; a new trigger has to go in at its sorted place. The dirty triggers list an object once,
// and an update that changes the key lists both the old and the new one. The generation triggers
// add one per changed row, leaving out the keys 'generation' and 'steady', so the counter's own
// update does not count itself.
const std::vector<std::pair<std::string, std::string>> kTriggers = {
    {"dirty_objects_delete",
     "CREATE TRIGGER dirty_objects_delete AFTER DELETE ON objects  BEGIN INSERT INTO dirty (object) SELECT "
     "OLD.object WHERE NOT EXISTS (SELECT 1 FROM dirty WHERE object = OLD.object); END"},
    {"dirty_objects_insert",
     "CREATE TRIGGER dirty_objects_insert AFTER INSERT ON objects  BEGIN INSERT INTO dirty (object) SELECT "
     "NEW.object WHERE NOT EXISTS (SELECT 1 FROM dirty WHERE object = NEW.object); END"},
    {"dirty_objects_update",
     "CREATE TRIGGER dirty_objects_update AFTER UPDATE ON objects WHEN OLD.node IS NOT NEW.node OR OLD.row IS NOT "
     "NEW.row OR OLD.object IS NOT NEW.object BEGIN INSERT INTO dirty (object) SELECT OLD.object WHERE NOT EXISTS "
     "(SELECT 1 FROM dirty WHERE object = OLD.object); INSERT INTO dirty (object) SELECT NEW.object WHERE NOT "
     "EXISTS (SELECT 1 FROM dirty WHERE object = NEW.object); END"},
    {"generation_intents_delete",
     "CREATE TRIGGER generation_intents_delete AFTER DELETE ON intents  BEGIN UPDATE kv SET value = CAST(value AS "
     "INTEGER) + 1 WHERE key = 'generation'; END"},
    {"generation_intents_insert", gen("intents", "insert", "")},
    {"generation_intents_update", gen("intents", "update", "WHEN OLD.value IS NOT NEW.value")},
    {"generation_kv_delete", gen("kv", "delete", "WHEN OLD.key NOT IN ('generation', 'steady')")},
    {"generation_kv_insert", gen("kv", "insert", "WHEN NEW.key NOT IN ('generation', 'steady')")},
    {"generation_kv_update",
     gen("kv", "update",
         "WHEN NEW.key NOT IN ('generation', 'steady') AND (OLD.value IS NOT NEW.value OR OLD.key IS NOT NEW.key)")},
    {"generation_manifests_delete", gen("manifests", "delete", "")},
    {"generation_manifests_insert", gen("manifests", "insert", "")},
    {"generation_manifests_update", gen("manifests", "update", "WHEN OLD.bytes IS NOT NEW.bytes")},
    {"generation_objects_delete", gen("objects", "delete", "")},
    {"generation_objects_insert",
     "CREATE TRIGGER generation_objects_insert AFTER INSERT ON objects  BEGIN UPDATE kv SET value = CAST(value AS "
     "INTEGER) + 1 WHERE key = 'generation'; END"},
    {"generation_objects_update", gen("objects", "update", "WHEN OLD.node IS NOT NEW.node OR OLD.row IS NOT NEW.row")},
    {"generation_outbox_delete", gen("outbox", "delete", "")},
    {"generation_outbox_insert", gen("outbox", "insert", "")},
    {"generation_outbox_update", gen("outbox", "update", "")},
};

// Returns name and SQL text as SQLite stores them, so a difference of one blank in a statement
// shows up.
std::vector<std::pair<std::string, std::string>> master(State& s, const std::string& type) {
  std::vector<std::pair<std::string, std::string>> out;
  auto st = s.db().prepare("SELECT name, sql FROM sqlite_master WHERE type = ?1 ORDER BY name");
  EXPECT_TRUE(st.ok());
  st->bind_text(1, type);
  while (st->step().take()) out.emplace_back(std::string(st->text(0)), std::string(st->text(1)));
  return out;
}

// Pins what a first opening writes: the layout number, every table and trigger text, and a
// generation that starts at 1 with no steady entry.
TEST(StateOpen, NewStateHasTheSchemaExactly) {
  StateFile f;
  State s = f.open();
  // Must move together with the layout number refused in RefusesANewerLayout, which is this one
  // plus one.
  EXPECT_EQ(scalar(s, "PRAGMA user_version"), 2);
  EXPECT_EQ(master(s, "table"), kTables);
  EXPECT_EQ(master(s, "trigger"), kTriggers);
  EXPECT_EQ(s.get("generation").take(), std::optional<std::string>("1"));
  EXPECT_EQ(s.get("steady").take(), std::nullopt);
  EXPECT_FALSE(s.migration().has_value());
  // The connection's settings.
  EXPECT_EQ(texts(s, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // SQLite reports these settings as numbers: synchronous 2 is FULL and temp_store 2 is MEMORY. A
  // negative cache_size counts KiB rather than pages, so -32768 is 32 MiB.
  EXPECT_EQ(scalar(s, "PRAGMA synchronous"), 2);
  EXPECT_EQ(scalar(s, "PRAGMA temp_store"), 2);
  EXPECT_EQ(scalar(s, "PRAGMA cache_size"), -32768);
}

// A second opening of an intact state must not count as a change, nor clear the steady entry or
// the ledger.
TEST(StateOpen, SecondOpeningChangesNothing) {
  StateFile f;
  {
    // The inner block destroys this State before the file is opened again.
    State s = f.open();
    ASSERT_TRUE(s.set("root_id", "abc").ok());
    ASSERT_TRUE(s.set_steady(std::string("{}")).ok());
    // The ledger tables carry no triggers, so these direct inserts leave the generation alone.
    exec(s, "INSERT INTO ledger VALUES (x'00', x'01'); INSERT INTO ledger_anchor VALUES (1, 'a')");
  }
  State s = f.open();
  // One from creation plus one for root_id; 'steady' is excluded by the trigger conditions and the
  // reopening adds nothing.
  EXPECT_EQ(generation(s), 2u);
  EXPECT_EQ(s.get("steady").take(), std::optional<std::string>("{}"));
  EXPECT_EQ(s.ledger_len().take(), 1u);
  EXPECT_EQ(master(s, "trigger"), kTriggers);
}

// Damage to each trigger family costs only what that family guards. A wrong dirty trigger empties
// the ledger, its anchor and the dirty list, since object changes may have gone unlisted. A wrong
// generation trigger moves the generation on and drops the steady entry, since changes may have
// gone uncounted.
TEST(StateOpen, RepairsTriggers) {
  struct Case {
    const char* what;
    std::string damage;
    bool ledger_emptied;
    // The state stands at 3 before the damage. Dirty repairs keep 3, generation repairs give 3 + 1
    // = 4, and a deleted entry starts again at 1.
    std::uint64_t generation;  // after the opening
    bool steady_kept;
  };
  // Missing, altered and surplus triggers are all covered. In the quote case the doubled quote is
  // SQL escaping: the stored name holds a single one, so a statement that drops the trigger has to
  // double it again.
  const std::vector<Case> cases = {
      {"a dirty trigger dropped", "DROP TRIGGER dirty_objects_update", true, 3, true},
      {"the generation entry deleted", "DELETE FROM kv WHERE key = 'generation'", false, 1, false},
      {"one blank where two belong",
       "DROP TRIGGER generation_outbox_insert; CREATE TRIGGER generation_outbox_insert AFTER INSERT ON outbox "
       "BEGIN UPDATE kv SET value = CAST(value AS INTEGER) + 1 WHERE key = 'generation'; END",
       false, 4, false},
      {"a stray trigger of the family whose name holds a quote",
       "CREATE TRIGGER \"generation_x\"\"y\" AFTER INSERT ON outbox BEGIN SELECT 1; END", false, 4, false},
      {"a stray dirty trigger", "CREATE TRIGGER dirty_extra AFTER INSERT ON intents BEGIN SELECT 1; END", true, 3,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StateFile f;
    {
      State s = f.open();
      ASSERT_TRUE(s.set("root_id", "abc").ok());  // generation 2
      ASSERT_TRUE(s.set("x", "y").ok());          // generation 3
      ASSERT_TRUE(s.set_steady(std::string("{}")).ok());
      // Gives each of the three tables one row, so that emptied and kept can be told apart after
      // the repair.
      exec(s, "INSERT INTO ledger VALUES (x'00', x'01'); INSERT INTO ledger_anchor VALUES (1, 'a'); "
              "INSERT INTO dirty VALUES (zeroblob(16))");
      // Runs last, so the setup above is still counted by intact triggers; the State then closes
      // with the damage in the file.
      exec(s, c.damage);
    }
    auto opened = State::open(f.path());
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    State s = std::move(opened).take();
    EXPECT_EQ(master(s, "trigger"), kTriggers);
    EXPECT_EQ(generation(s), c.generation);
    EXPECT_EQ(s.get("steady").take().has_value(), c.steady_kept);
    EXPECT_EQ(s.ledger_len().take(), c.ledger_emptied ? 0u : 1u);
    EXPECT_EQ(s.ledger_anchor().take().has_value(), !c.ledger_emptied);
    EXPECT_EQ(s.dirty().take().size(), c.ledger_emptied ? 0u : 1u);
  }
}

// A layout number above the known one must stop the opening with a message, and the file must keep
// its number.
TEST(StateOpen, RefusesANewerLayout) {
  StateFile f;
  {
    State s = f.open();
    exec(s, "PRAGMA user_version = 3");
  }
  auto s = State::open(f.path());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().to_string(), "this root's state is schema 3, newer than this binary: upgrade tovik");
  // State::open refuses this file, so the number is read back through plain SQLite.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(f.path().c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 3);
  // The statement goes first, because sqlite3_close refuses to close a connection that still has
  // unfinalized statements.
  sqlite3_finalize(st);
  sqlite3_close(db);
}

TEST(StateOpen, OpenFailuresNameThePath) {
  StateFile f;
  // SQLite can create a missing file but not missing folders, so this opening fails whatever the
  // flags.
  const std::string missing = f.folder() + "/no/such/folder/state.sqlite";
  auto s = State::open(missing);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().to_string().starts_with("open " + missing + ": ")) << s.error().to_string();
  EXPECT_EQ(s.error().kind(), ErrorKind::Sqlite);
  // The explicit length 8 keeps the NUL inside the string; without it the text would end at
  // "/tmp/a". A C string interface would cut the path there too and open a different file, so such
  // a path must be refused.
  auto nul = State::open(std::string("/tmp/a\0b", 8));
  ASSERT_FALSE(nul.ok());
}

// warm() returns the number of bytes read, and 0 when it reads nothing, be it for missing files or
// for files too large for the memory.
TEST(StateOpen, WarmReadsTheFilesOnce) {
  StateFile f;
  EXPECT_EQ(state::warm(f.path()), 0u);  // nothing there yet
  {
    State s = f.open();
    // A large value gives the files a known minimum size; page overhead brings the total above it.
    ASSERT_TRUE(s.set("k", std::string(100000, 'x')).ok());
    const std::uint64_t read = state::warm(f.path());
    EXPECT_GT(read, 100000u);
    // The limit is inclusive. If 200000 bytes were read, a memory of 799999 has a quarter just
    // below that and nothing is read, while 800000 lets everything through. An unknown memory size
    // sets no limit.
    EXPECT_EQ(state::detail::warm(f.path(), read * 4 - 1), 0u);  // above a quarter of the memory
    EXPECT_EQ(state::detail::warm(f.path(), read * 4), read);
    EXPECT_EQ(state::detail::warm(f.path(), std::nullopt), read);
  }
}

}  // namespace
}  // namespace tovik::state_test
