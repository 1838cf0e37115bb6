// The rules file, `.tovik/ignore`: gitignore-style lines that say which
// local paths never sync.
//
// A path is matched on its own, as root-relative text with its names joined
// by "/": the last rule that matches it decides, and a path below an
// excluded folder is reported excluded only when a rule matches that path
// itself (the callers never descend into an excluded folder). Matching is
// case-sensitive and works on bytes, as git's does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/error.h"
#include "protocol/ids.h"
#include "protocol/metadata.h"
#include "protocol/name.h"

namespace tovik::fsops {
class Dir;
}

namespace tovik::rules {

// The outer context of every failure to read or parse the rules file.
inline constexpr std::string_view kCannotUse = "cannot use .tovik/ignore, and nothing was synced";

// What the rules say of one path.
enum class Match : std::uint8_t {
  None,      // no rule matches
  Excluded,  // the deciding rule leaves it out
  Included,  // the deciding rule ("!...") brings it back in
};

// The deciding rule of a path: its answer and the line it came from.
struct Decision {
  Match match = Match::None;
  std::size_t line = 0;  // 0 when no rule matches
};

// Compiled gitignore-style rules. Built once, then only queried; one
// matcher may serve several threads at once.
class Matcher {
 public:
  class Builder;

  Matcher(Matcher&&) noexcept;
  Matcher& operator=(Matcher&&) noexcept;
  ~Matcher();

  // The rule that decides for `path` (names joined by "/", no leading "/"),
  // taken as a folder or as a file.
  Decision decide(std::string_view path, bool is_folder) const;
  Match query(std::string_view path, bool is_folder) const { return decide(path, is_folder).match; }
  bool excludes(std::string_view path, bool is_folder) const {
    return query(path, is_folder) == Match::Excluded;
  }

  // How many rules it holds (blank and comment lines are none).
  std::size_t size() const;

 private:
  struct Impl;
  explicit Matcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Matcher::Builder {
 public:
  Builder();
  Builder(Builder&&) noexcept;
  ~Builder();

  // One line of the file, without its line break. Blank lines, comments and
  // lines that leave no pattern add nothing. Refuses a pattern that ends in
  // a lone backslash.
  Result<void> add(std::string_view line, std::size_t line_no);
  Matcher build() &&;

 private:
  std::unique_ptr<Impl> impl_;
};

// Time as the loader sees it, so that tests can stand in for the clock.
struct Clock {
  std::function<Timestamp()> now;
  std::function<void(std::int64_t nanoseconds)> sleep;

  // The system's wall clock and a sleep that resumes when interrupted.
  static const Clock& system();
};

// The parsed rules file: the matcher and a fingerprint of the file's bytes.
// Immutable; copies share the matcher.
class Rules {
 public:
  // No file: nothing is left out and there is no fingerprint.
  Rules() = default;

  // Reads `ignore` in the root's `.tovik` folder `dir`, retrying while it
  // changes under the read (at most five reads). No file is no rules.
  // Errors carry the outer context kCannotUse.
  static Result<Rules> load(const fsops::Dir& dir);
  static Result<Rules> load(const fsops::Dir& dir, const Clock& clock);

  // The rules from the file's bytes (errors without the outer context).
  static Result<Rules> parse(std::string_view bytes);

  // Whether the rules leave the path out, taken as a folder or a file.
  bool excludes(const Path& path, bool is_folder) const;
  bool excludes(std::string_view joined, bool is_folder) const {
    return matcher_ && matcher_->excludes(joined, is_folder);
  }

  // Absent without a file, and when the file holds no rule.
  const Matcher* matcher() const { return matcher_.get(); }
  // BLAKE3 of the file's bytes as read; absent only without a file.
  const std::optional<Hash>& fingerprint() const { return fingerprint_; }

 private:
  std::shared_ptr<const Matcher> matcher_;
  std::optional<Hash> fingerprint_;
};

// A path's names joined with "/" (the empty path gives "").
std::string joined(const Path& path);

}  // namespace tovik::rules
