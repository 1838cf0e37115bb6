// What the state's own sources share: the schema's texts, the triggers, and
// the readers of stored ids and hashes.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/state/sqlite.h"
#include "engine/state/state.h"

namespace tovik::state::detail {

// The tables of the current layout, created in one batch on a new database.
extern const char* const kCreateTables;
// The objects table alone, as the layout move creates it.
extern const char* const kCreateObjects;
// The ledger tables, ensured on every opening.
extern const char* const kCreateLedgerTables;
extern const char* const kEmptyLedger;

// The layout written by this build.
inline constexpr std::int64_t kLayout = 2;

struct Trigger {
  std::string name;
  std::string text;  // as sqlite_master keeps it, without the final ";"
  friend bool operator==(const Trigger&, const Trigger&) = default;
};

// In the order of the schema's table of triggers.
std::vector<Trigger> generation_triggers();
std::vector<Trigger> dirty_triggers();

// DROP TRIGGER with the name quoted, any '"' in it doubled.
std::string drop_trigger(std::string_view name);

// Raises "generation", creating it at "1" when missing.
Result<void> raise_generation(sql::Db& db);

// Inserts or replaces one key-value entry.
Result<void> put_kv(sql::Db& db, std::string_view key, std::string_view value);

// "DELETE FROM kv WHERE key = ?1" of "steady".
Result<void> delete_steady(sql::Db& db);

// Stored ids and hashes must have their exact lengths.
Result<ObjectId> stored_id(std::span<const std::uint8_t> bytes);
Result<Hash> stored_hash(std::span<const std::uint8_t> bytes);

inline Blob blob_of(std::span<const std::uint8_t> bytes) { return Blob(bytes.begin(), bytes.end()); }

// The three pragmas that size the database.
struct Pages {
  std::uint64_t page_size = 0;
  std::uint64_t page_count = 0;
  std::uint64_t freelist_count = 0;
  // (page_count - freelist_count, stopping at 0) x page_size, saturating.
  std::uint64_t used() const;
};
Result<Pages> read_pages(sql::Db& db);

// a * b and a + b stopping at the largest value instead of wrapping.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b);
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b);

// The folder of a database path: the path without its last component, or
// none when the path does not end in a plain name.
std::optional<std::string> folder_of(const std::string& path);

// Compaction is due with at least 4 MiB and more than half of the pages
// free; it needs the pages in use, an eighth more and 8 MiB, saturating.
bool compaction_due(const Pages& p);
std::uint64_t compaction_need(const Pages& p);

// The folder SQLite puts its temporary files in, chosen as SQLite does:
// SQLITE_TMPDIR, TMPDIR, /var/tmp, /usr/tmp, /tmp, "." - the first that is
// a folder this process may write and search.
std::optional<std::string> temp_folder();

// state::warm with the physical memory given (none when it cannot be told).
std::uint64_t warm(const std::string& path, std::optional<std::uint64_t> physical_memory);

// Moves a layout-1 database to the current layout (see State::open).
Result<Migration> move_layout(sql::Db& db, const std::string& path);

}  // namespace tovik::state::detail
