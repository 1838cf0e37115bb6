// The programs an update may replace (this executable and the tray program
// beside it), the versions they say they are, and running a program with a
// time limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/error.h"
#include "protocol/update.h"

namespace tovik::update {

using protocol::update::Form;

// One installed program.
struct Program {
  std::string path;  // what is replaced: the application bundle, or the executable itself
  std::string exe;   // the program's executable (equal to path for a bare executable)
  std::string name;  // "tovik" or "tovik-tray", as a release file's "program" names it
  Form form = Form::Binary;

  friend bool operator==(const Program&, const Program&) = default;
};

inline constexpr std::string_view kMain = "tovik";
inline constexpr std::string_view kTray = "tovik-tray";

// The application bundle that holds an executable ("X.app/Contents/MacOS/
// exe"), or none.
std::optional<std::string> bundle_of(const std::string& exe);

// This executable first, then the tray program when it is installed: in the
// bundle "Tovik.app" beside this one's bundle, else the file "tovik-tray"
// beside this executable. Fails with "cannot tell where this program is".
Result<std::vector<Program>> programs();

// The version text a program is at: this build's own for this executable,
// unless its file was replaced since it started; else what the program says
// to --version.
Result<std::string> installed_version(const Program& program);

// What `exe --version` says after the program's name and a blank, when it
// succeeds and that reads as a version. Errors: "run {exe} --version" over
// the failure to run it; "{exe} --version said {line} and {status}, not
// `{name} <version>`".
Result<std::string> program_version(const std::string& exe, std::string_view name);

// How a child ended, and everything it wrote.
struct ChildOutput {
  int wait_status = 0;  // as waitpid gives it
  std::string out;
  std::string err;

  bool success() const;
  // "exit status 1", "signal 9 (Killed)".
  std::string status_text() const;
};

// Runs argv[0] (looked up on PATH when it names no folder) with standard
// input from /dev/null and both outputs captured, looking every 20 ms
// whether it has ended. One still running after `limit_secs` is killed and
// waited for: "did not finish within {limit} s".
Result<ChildOutput> wait_child(const std::vector<std::string>& argv, std::uint32_t limit_secs);

}  // namespace tovik::update
