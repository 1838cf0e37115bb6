#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>

#include "engine/state/state_internal.h"
#include "protocol/text.h"

namespace tovik::state {
namespace detail {

// An object's entry may lack its node or its row but not both, so a writer clearing the last of
// them must delete the entry instead. WITHOUT ROWID stores entries in the primary key's own tree
// and makes SQLite refuse a NULL key.
const char* const kCreateTables =
    "\n"
    "CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;\n"
    "CREATE TABLE objects (\n"
    "    object BLOB PRIMARY KEY,\n"
    "    node BLOB,\n"
    "    row BLOB,\n"
    "    CHECK (node IS NOT NULL OR row IS NOT NULL)\n"
    ") WITHOUT ROWID;\n"
    "CREATE TABLE manifests (hash BLOB PRIMARY KEY, bytes BLOB NOT NULL) WITHOUT ROWID;\n"
    "CREATE TABLE outbox (op_id BLOB PRIMARY KEY, request TEXT NOT NULL) WITHOUT ROWID;\n"
    "CREATE TABLE intents (key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;\n";

// The objects table is spelled as in kCreateTables, and the two must stay alike. The name
// manifests_v2 lets that table be created in a database that already has a `manifests`.
const char* const kCreateObjects =
    "\n"
    "CREATE TABLE objects (\n"
    "    object BLOB PRIMARY KEY,\n"
    "    node BLOB,\n"
    "    row BLOB,\n"
    "    CHECK (node IS NOT NULL OR row IS NOT NULL)\n"
    ") WITHOUT ROWID;\n"
    "CREATE TABLE manifests_v2 (hash BLOB PRIMARY KEY, bytes BLOB NOT NULL) WITHOUT ROWID;\n";

// Run at each opening, hence IF NOT EXISTS; these tables are not counted in the layout number.
const char* const kCreateLedgerTables =
    "\n"
    "CREATE TABLE IF NOT EXISTS ledger (object BLOB PRIMARY KEY, entry BLOB NOT NULL) WITHOUT ROWID;\n"
    "CREATE TABLE IF NOT EXISTS dirty (object BLOB PRIMARY KEY) WITHOUT ROWID;\n"
    "CREATE TABLE IF NOT EXISTS ledger_anchor (k INTEGER PRIMARY KEY, v TEXT NOT NULL);\n";

const char* const kEmptyLedger = "DELETE FROM ledger_anchor; DELETE FROM ledger; DELETE FROM dirty;";

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct TriggerRow {
  const char* table;
  const char* event;
  const char* when;
  std::vector<const char*> refs;
};

// From {"outbox", "INSERT"} comes `generation_outbox_insert`. It fires once per row, so inserting
// three rows raises the counter by three. The value is stored as text, hence the CAST, and with no
// `generation` entry the UPDATE matches nothing and counts nothing.
Trigger generation_trigger(const TriggerRow& r) {
  Trigger t;
  t.name = "generation_" + lower(r.table) + "_" + lower(r.event);
  t.text = "CREATE TRIGGER " + t.name + " AFTER " + r.event + " ON " + r.table + " " + r.when +
           " BEGIN UPDATE kv SET value = CAST(value AS INTEGER) + 1 WHERE key = 'generation'; END";
  return t;
}

Trigger dirty_trigger(const TriggerRow& r) {
  Trigger t;
  t.name = "dirty_" + lower(r.table) + "_" + lower(r.event);
  std::string body;
  // An update lists OLD and NEW, so a changed key marks both ids. With the key unchanged, the
  // second insert finds the first one's entry and adds nothing. The test is written out because a
  // conflict clause on the outer statement would override an OR IGNORE inside the trigger.
  for (const char* ref : r.refs)
    body += std::string("INSERT INTO dirty (object) SELECT ") + ref + ".object WHERE NOT EXISTS (SELECT 1 FROM dirty WHERE object = " +
            ref + ".object); ";
  t.text = "CREATE TRIGGER " + t.name + " AFTER " + r.event + " ON " + r.table + " " + r.when + " BEGIN " + body + "END";
  return t;
}

}  // namespace

// The conditions use IS NOT, which also sees a change to or from NULL, where `<>` would yield NULL
// and not fire. Rewriting an equal value therefore leaves the counter alone, except in `outbox`,
// where each updated row counts. The keys `generation` and `steady` are left out: the counter's
// own update must not raise it again, and storing `steady` must not move it.
std::vector<Trigger> generation_triggers() {
  static const std::vector<TriggerRow> rows = {
      {"objects", "INSERT", "", {}},
      {"objects", "UPDATE", "WHEN OLD.node IS NOT NEW.node OR OLD.row IS NOT NEW.row", {}},
      {"objects", "DELETE", "", {}},
      {"manifests", "INSERT", "", {}},
      {"manifests", "UPDATE", "WHEN OLD.bytes IS NOT NEW.bytes", {}},
      {"manifests", "DELETE", "", {}},
      {"outbox", "INSERT", "", {}},
      {"outbox", "UPDATE", "", {}},
      {"outbox", "DELETE", "", {}},
      {"intents", "INSERT", "", {}},
      {"intents", "UPDATE", "WHEN OLD.value IS NOT NEW.value", {}},
      {"intents", "DELETE", "", {}},
      {"kv", "INSERT", "WHEN NEW.key NOT IN ('generation', 'steady')", {}},
      {"kv", "UPDATE",
       "WHEN NEW.key NOT IN ('generation', 'steady') AND (OLD.value IS NOT NEW.value OR OLD.key IS NOT NEW.key)",
       {}},
      {"kv", "DELETE", "WHEN OLD.key NOT IN ('generation', 'steady')", {}},
  };
  std::vector<Trigger> out;
  for (const TriggerRow& r : rows) out.push_back(generation_trigger(r));
  return out;
}

std::vector<Trigger> dirty_triggers() {
  static const std::vector<TriggerRow> rows = {
      {"objects", "INSERT", "", {"NEW"}},
      {"objects", "UPDATE",
       "WHEN OLD.node IS NOT NEW.node OR OLD.row IS NOT NEW.row OR OLD.object IS NOT NEW.object",
       {"OLD", "NEW"}},
      {"objects", "DELETE", "", {"OLD"}},
  };
  std::vector<Trigger> out;
  for (const TriggerRow& r : rows) out.push_back(dirty_trigger(r));
  return out;
}

std::string drop_trigger(std::string_view name) {
  std::string out = "DROP TRIGGER \"";
  for (char c : name) {
    // Inside a quoted SQL name a quote is written twice: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += "\";";
  return out;
}

// Starts the counter at 1 when it is missing, else adds one: '41' becomes '42'.
Result<void> raise_generation(sql::Db& db) {
  auto st = TOVIK_TRY(db.prepare(
      "INSERT INTO kv (key, value) VALUES (?1, '1') ON CONFLICT (key) DO UPDATE SET value = CAST(value AS "
      "INTEGER) + 1"));
  st.bind_text(1, "generation");
  return st.run();
}

Result<void> delete_steady(sql::Db& db) {
  auto st = TOVIK_TRY(db.prepare("DELETE FROM kv WHERE key = ?1"));
  st.bind_text(1, "steady");
  return st.run();
}

Result<ObjectId> stored_id(std::span<const std::uint8_t> bytes) {
  ObjectId id;
  if (!ObjectId::from_span(bytes, id)) return Error::decode(std::string(kBadStoredId));
  return id;
}

Result<Hash> stored_hash(std::span<const std::uint8_t> bytes) {
  Hash h;
  if (!Hash::from_span(bytes, h)) return Error::decode(std::string(kBadStoredHash));
  return h;
}

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  if (__builtin_add_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

// With 100 pages of 4096 bytes and 30 of them free, 70 * 4096 = 286720 bytes are in use. The
// comparison keeps a free count above the page count from wrapping round to a huge size.
std::uint64_t Pages::used() const {
  return sat_mul(page_count > freelist_count ? page_count - freelist_count : 0, page_size);
}

Result<Pages> read_pages(sql::Db& db) {
  Pages p;
  const auto get = [&](const char* name) -> Result<std::uint64_t> {
    const std::int64_t v = TOVIK_TRY(db.pragma_int(name));
    // Cast directly, a negative answer would become an enormous count.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(v, 0));
  };
  p.page_size = TOVIK_TRY(get("page_size"));
  p.page_count = TOVIK_TRY(get("page_count"));
  p.freelist_count = TOVIK_TRY(get("freelist_count"));
  return p;
}

// The folder holding the file: "/a/b" gives "/a", "/b" gives "/" and "b" gives ".". A path ending
// in "/", "." or ".." names no file within a folder and gives none.
std::optional<std::string> folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  if (slash == std::string::npos) return std::string(".");
  if (slash == 0) return std::string("/");
  return path.substr(0, slash);
}

}  // namespace detail

namespace {

using detail::Trigger;

// Brings one family of triggers to the wanted set, unless it is already
// there byte for byte.
Result<void> ensure_triggers(sql::Db& db, std::vector<Trigger> wanted, bool generation) {
  // Sorted by name to match the order of the query below, since the two lists are compared element
  // by element.
  std::sort(wanted.begin(), wanted.end(),
            [](const Trigger& a, const Trigger& b) { return std::tie(a.name, a.text) < std::tie(b.name, b.text); });
  std::vector<Trigger> present;
  {
    // In GLOB the underscore stands for itself, whereas in LIKE it would match any character.
    auto st = TOVIK_TRY(db.prepare(
        generation ? "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND name GLOB 'generation_*' ORDER "
                     "BY name"
                   : "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND name GLOB 'dirty_*' ORDER BY "
                     "name"));
    while (TOVIK_TRY(st.step())) present.push_back({std::string(st.text(0)), std::string(st.text(1))});
  }
  // The triggers update the counter but cannot create it, so a missing `generation` entry calls
  // for a rebuild even when the triggers are right.
  bool counter = true;
  if (generation) {
    auto st = TOVIK_TRY(db.prepare("SELECT 1 FROM kv WHERE key = ?1"));
    st.bind_text(1, "generation");
    counter = TOVIK_TRY(st.step());
  }
  if (counter && present == wanted) return ok();

  // One transaction covers the swap, so no other connection sees a family half replaced. What is
  // present is dropped by the names found, which also removes triggers that are no longer wanted.
  auto tx = TOVIK_TRY(sql::Tx::begin(db));
  for (const Trigger& t : present) TOVIK_TRY(db.exec(detail::drop_trigger(t.name)));
  // SQLite stores a trigger's text without the closing semicolon, so t.text itself is what the
  // next opening reads back and compares.
  for (const Trigger& t : wanted) TOVIK_TRY(db.exec(t.text + ";"));
  if (generation) {
    // Under missing or different triggers, changes may have gone uncounted. Dropping `steady` and
    // moving the counter on keeps anything noted under the former number from seeming current.
    TOVIK_TRY(detail::delete_steady(db));
    TOVIK_TRY(detail::raise_generation(db));
  } else {
    // For the same reason the ledger starts afresh: changes made without these triggers may be
    // absent from `dirty`.
    TOVIK_TRY(db.exec(detail::kEmptyLedger));
  }
  return tx.commit();
}

Result<void> pragma(sql::Db& db, const std::string& text) {
  auto st = TOVIK_TRY(db.prepare("PRAGMA " + text));
  return st.run();
}

// Takes decimal digits after at most one '+'; white space and '-' are refused.
// 18446744073709551615 is the largest value accepted, and one more is an error rather than a
// wrapped number.
Result<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return Error::invalid("cannot parse integer from empty string");
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Error::invalid("invalid digit found in string");
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(c - '0'), &v))
      return Error::invalid("number too large to fit in target type");
  }
  return v;
}

std::string seconds_text(std::chrono::nanoseconds d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", std::chrono::duration<double>(d).count());
  return buf;
}

}  // namespace

// ---------------------------------------------------------------------------
// Opening

State::State(std::unique_ptr<sql::Db> db) : db_(std::move(db)) {}
State::State(State&&) noexcept = default;
State& State::operator=(State&&) noexcept = default;
State::~State() = default;

Result<State> State::open(const std::string& path) {
  // NOMUTEX leaves out SQLite's locking of the connection, so a State must not be used by two
  // threads at once. URI means that a path beginning with "file:" is read as a URI.
  constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  static_assert(kFlags == 0x8046);
  auto db = TOVIK_TRY_CTX("open " + path, sql::Db::open(path, kFlags));
  State state(std::move(db));
  sql::Db& d = *state.db_;
  // Apart from WAL mode, which the database file remembers, these last as long as the connection
  // and must be set at each opening, outside a transaction. FULL syncs the log at each commit; the
  // negative cache size counts KiB, so -32768 is 32 MiB.
  for (const char* p : {"journal_mode = WAL", "synchronous = FULL", "fullfsync = ON", "checkpoint_fullfsync = ON",
                        "temp_store = MEMORY", "cache_size = -32768"})
    TOVIK_TRY(pragma(d, p));

  const std::int64_t layout = TOVIK_TRY(d.pragma_int("user_version"));
  // An unknown layout is refused before any table is created or changed.
  if (layout > detail::kLayout || layout < 0)
    return Error(ErrorKind::Refused,
                 "this root's state is schema " + std::to_string(layout) + ", newer than this binary: upgrade tovik");
  // A new database reports user_version 0. The tables and the number 2 are committed together, so
  // an interrupted creation leaves 0 and no tables, and the next opening begins again.
  if (layout == 0) {
    auto tx = TOVIK_TRY(sql::Tx::begin(d));
    TOVIK_TRY(d.exec(detail::kCreateTables));
    TOVIK_TRY(d.exec("PRAGMA user_version = 2"));
    TOVIK_TRY(tx.commit());
  } else if (layout == 1) {
    state.migration_ = TOVIK_TRY(detail::move_layout(d, path));
  }
  // In a new database no trigger or counter exists yet, so this call installs the family and sets
  // `generation` to 1.
  TOVIK_TRY(ensure_triggers(d, detail::generation_triggers(), true));
  // The ledger's tables must exist first: the dirty triggers write into one of them, and
  // installing the family empties them.
  TOVIK_TRY(d.exec(detail::kCreateLedgerTables));
  TOVIK_TRY(ensure_triggers(d, detail::dirty_triggers(), false));
  return state;
}

// ---------------------------------------------------------------------------
// Key-value entries

Result<std::optional<std::string>> State::get(std::string_view key) {
  auto st = TOVIK_TRY(db_->prepare("SELECT value FROM kv WHERE key = ?1"));
  st.bind_text(1, key);
  if (!TOVIK_TRY(st.step())) return std::optional<std::string>();
  return std::optional<std::string>(std::string(st.text(0)));
}

// The upsert turns a second write of a key into an UPDATE, so an equal value leaves `generation`
// alone. A REPLACE would fire the INSERT trigger and raise it each time.
Result<void> detail::put_kv(sql::Db& db, std::string_view key, std::string_view value) {
  auto st = TOVIK_TRY(db.prepare(
      "INSERT INTO kv (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = excluded.value"));
  st.bind_text(1, key).bind_text(2, value);
  return st.run();
}

Result<void> State::set(std::string_view key, std::string_view value) { return detail::put_kv(*db_, key, value); }

Result<void> State::set_steady(const std::optional<std::string>& record) {
  if (record) return set("steady", *record);
  return detail::delete_steady(*db_);
}

Result<std::optional<std::uint64_t>> State::generation() {
  auto text = TOVIK_TRY(get("generation"));
  if (!text) return std::optional<std::uint64_t>();
  auto v = parse_u64(*text);
  // A counter that does not parse is answered like a missing one, while cursor() passes the parse
  // failure on as an error.
  if (!v.ok()) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(*v);
}

Result<std::optional<std::uint64_t>> State::cursor() {
  auto text = TOVIK_TRY(get("cursor"));
  if (!text) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(TOVIK_TRY(parse_u64(*text)));
}

// ---------------------------------------------------------------------------
// Reports

std::string Migration::to_string() const {
  return "moved the state from layout " + std::to_string(from) + " to 2: " + std::to_string(objects) + " objects, " +
         local::bytes(used_before) + " in use to " + local::bytes(used_after) + ", in " + seconds_text(took) +
         " s; what that freed is given back by the compaction after a sync";
}

bool is_not_migrated(const Error& error) {
  return error.kind() == ErrorKind::Outdated;
}

std::string Compaction::to_string() const {
  // Rounded down: 299 free pages of 1000 give 29 %. An empty page count gives 0 instead of a
  // division by zero.
  const std::uint64_t percent = page_count == 0 ? 0 : detail::sat_mul(freelist_count, 100) / page_count;
  const std::string size = local::bytes(detail::sat_mul(page_count, page_size));
  switch (kind) {
    case Kind::NotDue:
      return "the state was not compacted: " + std::to_string(percent) + " % of its " + size + " is free pages";
    case Kind::NoRoom:
      return "the state was not compacted, though " + std::to_string(percent) + " % of its " + size +
             " is free pages: rewriting it takes " + local::bytes(need) + " where " + folder + " is, which has " +
             local::bytes(free) + " free; it stays as it was, and is tried again after a later sync";
    case Kind::Done:
      return "compacted the state, " + std::to_string(percent) + " % of it free pages: " + size + " to " +
             local::bytes(size_after) + ", in " + seconds_text(took) + " s";
  }
  return {};
}

// ---------------------------------------------------------------------------
// Warming

std::uint64_t warm(const std::string& path) {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGE_SIZE);
  std::optional<std::uint64_t> memory;
  // sysconf answers -1 for what it cannot tell; the memory then stays unknown and the size limit
  // does not apply.
  if (pages > 0 && page > 0)
    memory = detail::sat_mul(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page));
  return detail::warm(path, memory);
}

// Reads the database and its write-ahead log from end to end and discards the bytes, which leaves
// them in the system's file cache. Returns the bytes read, 0 when there was nothing to read or too
// much.
std::uint64_t detail::warm(const std::string& path, std::optional<std::uint64_t> memory) {
  std::vector<std::string> files;
  std::uint64_t total = 0;
  for (const std::string& p : {path, path + "-wal"}) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0 && st.st_size > 0) {
      files.push_back(p);
      total += static_cast<std::uint64_t>(st.st_size);
    }
  }
  if (total == 0) return 0;
  // Both files together may take a quarter of memory: with 8 GiB, 2 GiB are still read and one
  // byte more is not.
  if (memory && *memory != 0 && total > *memory / 4) return 0;
  std::vector<char> buf(1 << 20);
  std::uint64_t read_total = 0;
  for (const std::string& p : files) {
    std::FILE* f = std::fopen(p.c_str(), "rb");
    if (f == nullptr) continue;
    for (;;) {
      const std::size_t n = std::fread(buf.data(), 1, buf.size(), f);
      read_total += n;
      if (n < buf.size()) {
        // A short read means the end or an error. After an interrupting signal the flag is cleared
        // and reading goes on; any other error ends this file quietly, and the bytes read so far
        // still count.
        if (std::ferror(f) && errno == EINTR) {
          std::clearerr(f);
          continue;
        }
        break;
      }
    }
    std::fclose(f);
  }
  return read_total;
}

}  // namespace tovik::state
