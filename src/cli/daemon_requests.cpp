/*
 * Sends requests to the daemon of a root and turns its replies into output and an exit code. pause
 * and resume share one path: a single question, a single answer, a fixed line on success. ask
 * keeps a connection open and prints replies until they end, the output fails or an error stops
 * it. Both find the root first and its daemon's ID from that, and both report a failed connection
 * through unreachable().
 */
#include "cli/daemon_requests.h"

#include <chrono>
#include <variant>

#include "cli/output.h"
#include "cli/paths.h"
#include "protocol/json/text.h"

namespace tovik::cli {
namespace {

using namespace std::chrono_literals;

// A request that could not reach the daemon, as the command's error.
Error unreachable(const std::string& root, Error cause) {
  // The first operating system error with a non-zero code in the chain decides the message;
  // without one, the whole chain is kept and gets the root as context.
  for (const Error::Frame& f : cause.frames())
    if (f.kind == ErrorKind::Os && f.code != 0) return daemon_unreachable(root, f.code);
  return std::move(cause).context("no daemon answers for " + root);
}

// One line of the reply for a person's eyes, when it is not what was
// expected.
std::string debug_form(const Reply& reply) {
  std::string line = local::write_reply(reply);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

Result<int> pause_or_resume(const Cli& cli, Request::Op op, std::string_view done_line) {
  const std::string root = TOVIK_TRY(find_root(cli.root));
  const std::string id = TOVIK_TRY(root_id_for_daemon(root));
  Result<Reply> reply = control::ask(id, Request::of(op), 5s);
  if (!reply) return unreachable(root, std::move(reply).error());
  if (std::holds_alternative<Reply::Done>(reply->value)) {
    print_out(done_line);
    return 0;
  }
  // The daemon's refusal is passed on in its own words; a reply of any other kind is shown as it
  // came.
  if (const auto* failed = std::get_if<Reply::Failed>(&reply->value)) return Error::other(failed->text);
  return Error::other("the daemon answered with " + debug_form(*reply));
}

}  // namespace

Result<Request> ask_request(std::string_view argument) {
  const std::size_t first = argument.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && argument[first] == '{') {
    Result<Request> read = local::read_request(argument);
    if (!read) return Error::invalid(std::string(argument) + " is not a request: " + read.error().to_string());
    return read;
  }
  std::string word(argument);
  // `sync-now` becomes {"op":"sync_now"}, so words and JSON go through the same reader and are
  // judged by the same rules.
  for (char& c : word)
    if (c == '-') c = '_';
  std::string tagged = "{\"op\":";
  json::append_string(tagged, word);
  tagged += "}";
  Result<Request> read = local::read_request(tagged);
  if (!read)
    return Error::invalid(std::string(argument) +
                          " is not a request: status, subscribe, sync_now, pause, resume, conflicts, deleted, "
                          "update_now or sign_in_link, or one as JSON");
  return read;
}

control::Wait ask_wait(Request::Op op) {
  // There is no default case, so a compiler can warn when a new kind of request has no wait chosen
  // for it.
  switch (op) {
    case Request::Op::Subscribe: return std::nullopt;
    case Request::Op::Conflicts:
    case Request::Op::Deleted:
    case Request::Op::Undelete: return 600s;
    case Request::Op::SignInLink: return 60s;
    case Request::Op::Status:
    case Request::Op::SyncNow:
    case Request::Op::Pause:
    case Request::Op::Resume:
    case Request::Op::UpdateNow: break;
  }
  return 5s;
}

Result<int> pause_command(const Cli& cli) {
  return pause_or_resume(cli, Request::Op::Pause,
                         "paused: the daemon starts no sync until `tovik resume`; changes wait, and none is lost");
}

Result<int> resume_command(const Cli& cli) {
  return pause_or_resume(cli, Request::Op::Resume, "resumed: the daemon syncs what changed meanwhile");
}

Result<int> ask_command(const Cli& cli) {
  const std::string root = TOVIK_TRY(find_root(cli.root));
  // The argument is read before the connection is made, so a mistyped request fails whether or not
  // a daemon runs. The dereference relies on the grammar marking "request" as required.
  const Request request = TOVIK_TRY(ask_request(*cli.args.text("request")));
  const std::string id = TOVIK_TRY(root_id_for_daemon(root));
  Result<control::Client> connected = control::Client::connect(id);
  if (!connected) return unreachable(root, std::move(connected).error());
  control::Client client = std::move(connected).take();
  const control::Wait wait = ask_wait(request.op);
  TOVIK_TRY(client.set_wait(wait));
  TOVIK_TRY_CTX("sending the request to the daemon of " + root, client.send(request));
  // Once one reply is a failure the exit code stays 1, even if good replies follow.
  bool refused = false;
  for (;;) {
    std::optional<Reply> reply =
        TOVIK_TRY_CTX("reading the replies of the daemon of " + root, client.next(wait));
    if (!reply) break;
    std::string line = TOVIK_TRY(local::encode_reply(*reply));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    print_out(line);
    refused = refused || std::holds_alternative<Reply::Failed>(reply->value);
    // A subscription has no time limit, so without this test it would go on reading after its
    // output can no longer be written.
    if (output_failed()) break;
  }
  return refused ? 1 : 0;
}

}  // namespace tovik::cli
