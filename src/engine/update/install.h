// Putting a release's file in place of an installed program: downloaded
// into the staging folder ".tovik-update" beside the program, checked
// (size, SHA-256, what the new program says its version is), then swapped
// in with the old program kept as the "-previous" copy a rollback puts
// back. Every check comes before the installed program is touched.
//
// On this system there is no code signature: the signed release's SHA-256
// is the check made before the new program is run for its version.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/update/programs.h"
#include "protocol/error.h"
#include "protocol/update.h"

namespace tovik::update {

inline constexpr std::string_view kStaging = ".tovik-update";
// The largest file a release may name for a program.
inline constexpr std::uint64_t kMaxProgramSize = 2147483648ull;
// The archiver an `app` release is unpacked with, never looked up on PATH.
inline constexpr std::string_view kTar = "/usr/bin/tar";

// The staging folder of a program, and the name of its previous copy there.
std::string staging_of(const Program& program);
std::string previous_copy(const Program& program);

// Whether a release's version text may name files of the staging folder:
// it reads as a version and holds only ASCII letters, digits, ".", "+" and
// "-", with no "..".
bool version_names_files(std::string_view version);

// Exchanges two existing paths at once. False where the system or the file
// system has no such exchange; other failures: "swap".
Result<bool> swap(const std::string& a, const std::string& b);

// Removes whatever the path names (a folder with all it holds; a link
// itself, never what it points at); nothing there is success.
Result<void> remove_any(const std::string& path);

// Flushes the folder holding `path`; failures are ignored.
void sync_parent(const std::string& path);

// What an install and a rollback do through the system; tests replace parts.
struct Moves {
  std::function<Result<bool>(const std::string&, const std::string&)> swap = update::swap;
  std::function<Result<void>(const std::string&)> remove_any = update::remove_any;
  // rename(2): 0, or -1 with errno set.
  std::function<int(const char*, const char*)> rename;
  Moves();
};

// Replaces `program` with the release's `file` read from `address` (a URL
// or a path); `version` is the release's version text.
Result<void> install(const Program& program, const protocol::update::ReleaseFile& file, const std::string& address,
                     const std::string& version, const Moves& moves);

}  // namespace tovik::update
