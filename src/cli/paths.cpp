/*
 * Settles what a command works on: it walks up from the current folder to a marker, turns path
 * arguments into checked names, and picks the server and token from options, the environment or
 * the root's configuration. open_root builds on find_root, and server_access builds on given_token
 * and open_root. Errors that would otherwise read as a pause or a bare system error are reworded
 * here for the user.
 */
#include "cli/paths.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/client/client.h"
#include "engine/state/root.h"
#include "protocol/files.h"
#include "protocol/utf8.h"

namespace tovik::cli {
namespace {

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

Result<std::string> current_dir() {
  std::string buf(4096, '\0');
  // ERANGE means only that the buffer is too small, so it doubles (4096, 8192, ...) and the call
  // is made again; other errors end the search.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return Error::os(errno);
    buf.resize(buf.size() * 2);
  }
  // Cuts the buffer to the path itself, dropping the unused zero bytes after it.
  buf.resize(::strlen(buf.c_str()));
  return buf;
}

// A stat that fails for whatever reason, a forbidden folder included, counts as no marker, so the
// walk in find_root goes on upward.
bool has_marker(const std::string& folder) {
  std::string p = folder;
  if (p.empty() || p.back() != '/') p.push_back('/');
  p += ".tovik/root-id";
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

Result<std::string> find_root(const std::optional<std::string>& root_option) {
  if (root_option) return *root_option;
  const std::string here = TOVIK_TRY(current_dir());
  std::string at = here;
  while (true) {
    if (has_marker(at)) return at;
    // The marker of "/" has been looked for by now, and its parent is itself, so the walk must
    // stop here.
    if (at == "/" || at.empty()) break;
    const std::size_t slash = at.find_last_of('/');
    // Goes to the parent: "/home/a" has its last slash at 5 and becomes "/home"; "/home" has it at
    // 0 and becomes "/", not an empty string.
    at = slash == 0 || slash == std::string::npos ? std::string("/") : at.substr(0, slash);
  }
  return here;
}

Result<Path> relative_names(std::string_view path) {
  const std::string refused = utf8::lossy(path) + " must be a plain path relative to the root";
  if (path.starts_with('/')) return Error::invalid(refused);
  Path names;
  std::size_t pos = 0;
  // For "a/b" (size 3) pos goes 0, 2, 4 and the loop ends. With "<=" an empty path or a trailing
  // slash gives one empty part, which is skipped, so "" and "." both mean the root itself, as an
  // empty Path.
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return Error::invalid(refused);
    names.push_back(TOVIK_TRY(Name::make(part)));
  }
  return names;
}

Result<Config> open_root(const std::optional<std::string>& root_option) {
  const std::string root = TOVIK_TRY(find_root(root_option));
  // Called for its failure alone: a missing marker has to be reported before the configuration is
  // tried.
  TOVIK_TRY(root::read_marker(root));
  return root::read_config(root);
}

Result<std::string> root_id_for_daemon(const std::string& root) {
  return root::read_root_id(root).context(root + " is not a sync root");
}

Error daemon_unreachable(const std::string& root, int system_error) {
  const std::string why = ::strerror(system_error);
  // A refused permission does not show that the daemon is absent, so it gets its own wording.
  if (system_error == EACCES || system_error == EPERM)
    return Error::other("the daemon of " + root + " cannot be asked: " + why);
  return Error::other("no daemon answers for " + root + ": " + why +
                      ". A daemon from before the local API runs without answering");
}

Result<std::optional<std::string>> given_token(const std::optional<std::string>& token_file) {
  if (token_file) {
    auto bytes = files::read_if_exists(*token_file);
    if (!bytes) return std::move(bytes).error();
    // A token file that was named but is not there is an error; falling back to TOVIK_TOKEN would
    // use a token the user did not ask for.
    if (!*bytes) return Error::os(ENOENT, "read " + *token_file);
    return std::optional<std::string>(std::string(trim(**bytes)));
  }
  const char* env = ::getenv("TOVIK_TOKEN");
  if (!env || !utf8::is_valid(env)) return std::optional<std::string>();
  return std::optional<std::string>(std::string(trim(env)));
}

Result<std::string> init_token(const std::optional<std::string>& token_file) {
  std::optional<std::string> token = TOVIK_TRY(given_token(token_file));
  if (!token) return Error::other("give --token-file, or set TOVIK_TOKEN");
  return std::move(*token);
}

Error token_missing_error(const Error& cause) {
  // A fresh error that carries its cause as text: a missing root here is not
  // a paused sync, so the command fails rather than reporting a pause.
  return Error::other("give --token-file, set TOVIK_TOKEN, or run this in a root: " + cause.to_string());
}

Error server_missing_error(const Error& cause) {
  return Error::other("give --server, or run this in a root: " + cause.to_string());
}

Result<ServerAccess> server_access(const std::optional<std::string>& root_option,
                                   const std::optional<std::string>& server,
                                   const std::optional<std::string>& token_file, bool allow_http) {
  ServerAccess access;
  access.allow_http = allow_http;
  std::optional<std::string> token = TOVIK_TRY(given_token(token_file));
  // A given token wins, and the root is then not opened for one; with --server as well, the
  // command works outside any root.
  if (token) {
    access.token = std::move(*token);
  } else {
    Result<Config> config = open_root(root_option);
    if (!config) return token_missing_error(config.error());
    // The root's token is a credential for the root's own server alone.
    if (server && !client::same_origin(*server, config->server))
      return token_missing_error(Error::other("this root's token is for its own server, " + config->server +
                                              ", and is never sent to " + *server));
    // Reached with no --server, or with one of the same origin as the root's.
    access.token = config->token;
  }
  // A server given by hand takes only the allow_http of the command line; the root's permission is
  // not added.
  if (server) {
    access.server = *server;
    return access;
  }
  // Opened here even if the token already came from the root, because that configuration was local
  // to its branch.
  Result<Config> config = open_root(root_option);
  if (!config) return server_missing_error(config.error());
  access.server = config->server;
  access.allow_http = allow_http || config->allow_http;
  return access;
}

}  // namespace tovik::cli
