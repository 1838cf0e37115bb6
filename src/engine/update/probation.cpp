/*
 * Counts the daemon starts made on a build under probation and puts the kept programs back when a
 * root has used up its starts. daemon_starting adds to the count and calls rollback past the
 * limit; proven ends the probation, after which starts are no longer counted. The count lives in
 * the state that change_state edits, so it carries over from one process to the next. Rollback
 * works from the previous copies that install leaves in the staging folder.
 */
#include "engine/update/probation.h"

#include <sys/stat.h>

#include <algorithm>

#include "engine/update/install.h"
#include "engine/update/programs.h"
#include "engine/update/update.h"
#include "protocol/clock.h"
#include "protocol/utf8.h"
#include "protocol/version.h"

namespace tovik::update {
namespace {

// The starts after which the next one takes the build back.
constexpr std::uint32_t kStartsAllowed = 3;
constexpr std::uint32_t kRollbackLockLimit = 900;

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

Result<void> renamed(const Moves& moves, const std::string& from, const std::string& to) {
  if (moves.rename(from.c_str(), to.c_str()) != 0) return Error::os(errno, "rename " + from + " to " + to);
  return ok();
}

}  // namespace

std::optional<std::string> daemon_starting(const std::string& root, const Notes& note) {
  const std::string version(build_version());
  const std::string key = utf8::lossy(root);
  bool on_probation = false;
  std::uint32_t count = 0;
  Result<State> changed = change_state([&](State& state) {
    // A probation recorded for another version says nothing about this build, so it is left alone.
    // Counts are kept per root: one root's restarts do not use up another's.
    if (state.probation && state.probation->version == version) {
      on_probation = true;
      count = ++state.probation->starts[key];
    }
  });
  if (!changed) {
    // A start that cannot be counted does not stop the daemon; it goes on with the build it has.
    note("cannot count this start on " + version + ", a new version: " + changed.error().to_string());
    return std::nullopt;
  }
  // Starts 1 to 3 go on. The fourth makes count 4, which is over the limit, and the message gives
  // count - 1, the 3 starts that came to nothing.
  if (!on_probation || count <= kStartsAllowed) return std::nullopt;
  const std::string reason = "the daemon for " + root + " started " + std::to_string(count - 1) + " times on " +
                             version + " without getting through a sync";
  Result<std::string> back = rollback(reason, note);
  if (!back) {
    note(reason + ", and it cannot be taken back: " + back.error().to_string());
    return std::nullopt;
  }
  return reason + ": taken back to " + *back + ", which it restarts into";
}

void proven() {
  const std::string version(build_version());
  (void)change_state([&](State& state) {
    if (state.probation && state.probation->version == version) state.probation.reset();
  });
}

Result<std::string> rollback(const std::string& reason, const Notes& note) {
  // `held` stays in scope until the return, so the lock covers both the moves and the state
  // change.
  std::optional<fsops::File> held = TOVIK_TRY(lock_file(kUpdateLock, kRollbackLockLimit));
  if (!held) return Error(ErrorKind::Busy, "another update is running here");
  const std::vector<Program> here = TOVIK_TRY(programs());
  const Moves moves;
  std::optional<std::string> first_kept;
  std::optional<std::string> taken_back;
  for (const Program& program : here) {
    if (parent_of(program.path).empty()) return Error::invalid(program.path + " is in no folder");
    const std::string previous = previous_copy(program);
    struct stat st;
    if (::lstat(previous.c_str(), &st) != 0) continue;
    const std::string kept_exe =
        program.form == Form::App ? previous + program.exe.substr(program.path.size()) : previous;
    // Asked before anything moves, because afterwards this path holds the kept program. A failure
    // is tolerated: the build taken back may be too broken to answer.
    Result<std::string> current = installed_version(program);
    // The kept program has to run and name its version before it replaces this one; if it does
    // not, the rollback stops with this program untouched.
    const std::string kept =
        TOVIK_TRY_CTX("the " + program.name + " kept from before does not run", program_version(kept_exe, program.name));
    if (program.form == Form::App) {
      const bool swapped = TOVIK_TRY(moves.swap(previous, program.path));
      // The exchange left the build taken back under the previous name, where a later rollback
      // would find it, so it is removed.
      if (swapped) {
        (void)moves.remove_any(previous);
      } else {
        // The "-old-" name is one that the next install clears away.
        const std::int64_t now = clock::now_seconds();
        TOVIK_TRY(renamed(moves, program.path,
                          staging_of(program) + "/" + program.name + "-old-" + std::to_string(now < 0 ? 0 : now)));
        TOVIK_TRY(renamed(moves, previous, program.path));
      }
    } else {
      TOVIK_TRY(renamed(moves, previous, program.path));
    }
    sync_parent(program.path);
    note(program.name + " " + (current ? *current : "?") + " -> " + kept + ": " + program.path);
    if (!first_kept) first_kept = kept;
    if (program.name == kMain && current) taken_back = *current;
  }
  if (!first_kept) return Error::invalid("nothing kept from before an update here to go back to");
  const std::string v = *first_kept;
  TOVIK_TRY(change_state([&](State& state) {
    Status& s = state.status;
    const std::optional<std::string> back = taken_back ? taken_back : s.installed;
    // Listed once, however often the same version is taken back.
    if (back && std::find(s.rejected.begin(), s.rejected.end(), *back) == s.rejected.end()) s.rejected.push_back(*back);
    s.installed = v;
    s.installed_at = clock::now_seconds();
    s.available.reset();
    s.waits = "taken back to " + v + ": " + reason;
    state.probation.reset();
  }));
  return v;
}

}  // namespace tovik::update
