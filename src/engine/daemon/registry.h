// This user's list of sync roots, `roots.json` in the user directory: its
// entries, its JSON text, its loading, and its changes. Whoever changes the
// list holds `roots.lock` beside it and reads the list again under the lock,
// so no change is lost; the new list replaces the old one by a rename after
// a full flush, so a reader (who takes no lock) never sees half a list.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/error.h"

namespace tovik {

namespace json {
class Reader;
class Writer;
}  // namespace json

// One listed root.
struct RootEntry {
  std::string path;     // the root folder's absolute path, as the system's bytes
  std::string root_id;  // as the root's marker holds it; compared as text
  std::string server;   // as the root's configuration names it
  std::int64_t added = 0;  // when first listed, Unix seconds; 0 before 1970

  friend bool operator==(const RootEntry&, const RootEntry&) = default;
};

// The list, in the order of the entries' last change, the latest last.
struct Registry {
  std::vector<RootEntry> roots;

  friend bool operator==(const Registry&, const Registry&) = default;
};

// JSON forms, for nesting a RootEntry in other records (the command line's
// views of the roots); every member always written, every member required.
Result<void> json_read(json::Reader& r, RootEntry& v);
void json_write(json::Writer& w, const RootEntry& v);
Result<void> json_read(json::Reader& r, Registry& v);
void json_write(json::Writer& w, const Registry& v);

namespace registry {

// The whole text of roots.json, pretty, with no line feed after the closing
// brace. Fails with "path contains invalid UTF-8 characters" when a root's
// path is not UTF-8: such a list is never written.
Result<std::string> to_json(const Registry& registry);

// Reads the bytes of roots.json; the error is the JSON reader's.
Result<Registry> from_json(std::string_view bytes);

// `roots.json` in the user directory.
std::string file_path(std::string_view user_dir);

// Reads the file: a missing file is the empty list; one that cannot be read
// fails with "read {path}" over the system's error; one that does not read as
// a list fails with "{path} does not read as a list of roots; move it away to
// start a new one" over the reader's error, and is left as it is.
Result<Registry> read_roots(const std::string& path);

// read_roots of the file in the user directory; none for the directory fails
// with "no directory for this user's list of roots: HOME (LOCALAPPDATA on
// Windows) is not set".
Result<Registry> load(const std::optional<std::string>& user_dir);

// Two paths name the same folder when their bytes are equal or their
// components are: repeated separators, a trailing separator and "."
// components make no difference.
bool same_path(std::string_view a, std::string_view b);

// The path made absolute without touching the file system: joined to the
// current folder when relative, "." components and repeated separators
// dropped; ".." and a trailing separator stay; links are not resolved.
// "cannot make an empty path absolute" for the empty path.
Result<std::string> absolute(std::string_view path);

// Adds or updates a root's entry (a root that moved keeps the time it was
// first listed and goes to the end). Nothing is written when the entry is
// already there as it is.
Result<void> register_root(const std::string& path, const std::string& root_id, const std::string& server);

// What forget took off the list.
struct Forgotten {
  RootEntry entry;
  bool present = false;  // the root's marker still names it
};

// Takes the entry of a path (or, failing that, a root ID) off the list; a
// root that is still there only with `even_if_present`.
Result<Forgotten> forget(const std::string& target, bool even_if_present);

// How a change waits for roots.lock while another program holds it: it
// tries again every `retry` until more than `give_up` has passed since the
// first try, by the clock and the sleep given (the real ones unless a test
// drives them).
struct LockWait {
  std::chrono::milliseconds give_up{10000};
  std::chrono::milliseconds retry{10};
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep;  // none: the thread sleeps
};

// The same, on the list in the given user directory, with the time of a
// new entry from `now` (tests; the calls above use the real ones).
Result<void> register_root_in(const std::string& user_dir, const std::string& path, const std::string& root_id,
                              const std::string& server, std::int64_t now, const LockWait& wait = {});
Result<Forgotten> forget_in(const std::string& user_dir, const std::string& target, bool even_if_present,
                            const LockWait& wait = {});

}  // namespace registry
}  // namespace tovik
