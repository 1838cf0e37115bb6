// What a user may type: the program's commands and options as one table,
// and the parser that reads the process arguments against it.
//
// Parsing never prints and never ends the process: it yields either the
// parsed command line or what to print and the exit code (0 for help and
// the version, 2 for a usage error), which the entry point writes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/version.h"

namespace tovik::cli {

inline constexpr std::string_view kProgram = "tovik";

// How an argument's text is read.
enum class Kind : std::uint8_t {
  Path,    // any bytes
  Text,    // valid UTF-8
  U64,     // 0 to 2^64-1, decimal, an optional leading "+"
  U32,     // 0 to 2^32-1, likewise
  Count,   // as U64 (the machine word)
  Flag,    // no value
  Owners,  // "none", "name" or "number"
  Access,  // "read", "write" or "manage"
};

// One argument of a command: an option (long name, perhaps a short one) or
// a positional argument (no long name).
struct ArgSpec {
  std::string_view id;
  std::string_view long_name;   // without "--"; empty for a positional
  char short_name = 0;          // 0: none
  Kind kind = Kind::Flag;
  std::string_view value_name;  // shown in angle brackets
  std::string_view help;        // empty: shown without a description
  std::string_view default_text;
  bool required = false;
  bool many = false;            // a repeatable option, or one or more positionals
  std::string_view alias;       // a visible second long name
  std::string_view conflicts;   // the id of an argument this one excludes
  std::string_view unless;      // a required argument is not, given the argument of this id
  bool positional() const { return long_name.empty(); }
};

struct CommandSpec {
  std::string_view name;
  std::string_view about;
  std::span<const ArgSpec> args;
  std::span<const CommandSpec> commands;  // inner commands
  bool command_required = false;
};

// The whole table, from the program down.
const CommandSpec& program();

// What parsing gives a command body: each given or defaulted argument's
// texts under its id, already checked against the argument's kind.
class Args {
 public:
  bool flag(std::string_view id) const;
  std::optional<std::string> text(std::string_view id) const;
  // Numbers of the kinds U64, U32 and Count.
  std::optional<std::uint64_t> number(std::string_view id) const;
  std::vector<std::string> list(std::string_view id) const;
  bool has(std::string_view id) const;

  std::map<std::string, std::vector<std::string>, std::less<>> values;
};

struct Cli {
  std::optional<std::string> root;  // the global --root
  std::string command;              // one of the program's commands
  std::optional<std::string> inner; // the inner command of `access` and `update`
  Args args;                        // the command's arguments and the inner command's

  // "sync", "access grant": the command as typed, for messages.
  std::string name() const;
};

// The end of a parse that runs no command.
struct Exit {
  int code = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// Parses the process arguments; argv[0] is the program's path.
std::variant<Cli, Exit> parse(std::span<const std::string> argv);

// The similarity of two words, from 0 to 1 (Jaro's measure); suggestions
// are the names above 0.7.
double similarity(std::string_view a, std::string_view b);

// A number of a kind: decimal digits with an optional leading "+", at most
// `max`. The reason for a refusal otherwise.
std::variant<std::uint64_t, std::string> read_number(std::string_view text, std::uint64_t max);

}  // namespace tovik::cli
