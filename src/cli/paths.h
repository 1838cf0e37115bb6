// Which root a command works on, path arguments inside it, and where the
// server and the token come from for commands that have no root of their
// own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/state/config.h"
#include "protocol/error.h"
#include "protocol/name.h"

namespace tovik::cli {

// --root as given; else the nearest folder upward from the current one that
// holds `.tovik/root-id`; else the current folder itself (whose missing
// marker the command then meets).
Result<std::string> find_root(const std::optional<std::string>& root_option);

// A path argument as names below the root. "." components and repeated
// separators are dropped; an absolute path or ".." is refused with "{} must
// be a plain path relative to the root".
Result<Path> relative_names(std::string_view path);

// find_root, then the root's marker (a missing one is the pause error) and
// its configuration.
Result<Config> open_root(const std::optional<std::string>& root_option);

// The root's ID for reaching its daemon; any failure gets the context "{}
// is not a sync root".
Result<std::string> root_id_for_daemon(const std::string& root);

// The error of a daemon that cannot be asked.
Error daemon_unreachable(const std::string& root, int system_error);

// The token given on the command line: the content of the token file, else
// TOVIK_TOKEN (absent when unset or not UTF-8); surrounding white space
// removed. None when neither is there.
Result<std::optional<std::string>> given_token(const std::optional<std::string>& token_file);

// `init`'s token: given_token, else "give --token-file, or set TOVIK_TOKEN".
Result<std::string> init_token(const std::optional<std::string>& token_file);

// Where `folders` talks to.
struct ServerAccess {
  std::string server;
  std::string token;
  bool allow_http = false;
};

// `folders`'s server and token: the token given on the command line, else
// the root's; the server given, else the root's (whose plain-HTTP
// permission then counts too). A root's token goes only to the root's own
// server (the same scheme, host and port): given another server, the token
// must be given too.
Result<ServerAccess> server_access(const std::optional<std::string>& root_option,
                                   const std::optional<std::string>& server,
                                   const std::optional<std::string>& token_file, bool allow_http);

// The errors of a token or a server that `folders` cannot find, with why
// the root could not be used.
Error token_missing_error(const Error& cause);
Error server_missing_error(const Error& cause);

}  // namespace tovik::cli
