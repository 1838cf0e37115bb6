// The server's API, independent of the HTTP library: a request (method,
// decoded path, query, Authorization header, body) in, a status and a body
// out. Every folder's calls live under /v1/ns/{namespace}/; /v1/me and
// /v1/session/ticket are per user.
//
// Commits are applied one at a time per folder to a compact in-memory tree
// (server/folder_tree.h) replayed from the journal when the folder's first
// commit comes, under the same rules as the clients' Tree::apply, so the
// server refuses exactly what a client's tree refuses. A commit is all or
// nothing: the tree is put back on any refusal, and the journal row is
// written in one transaction before the answer. Readers (pages of the journal, downloads)
// never wait for a commit or an upload.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "protocol/version.h"
#include "server/store.h"

namespace tovik::server {

struct Request {
  std::string method;  // GET, POST, PUT, DELETE
  std::string path;    // decoded, without the query
  std::map<std::string, std::string> query;
  std::string authorization;  // the Authorization header's value
  std::string body;
};

struct Response {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  // An answer sent piece by piece in place of body: its whole length, told
  // before the first piece, and the source of the pieces. Each call puts
  // the next piece in `piece` (replacing what it held, its room kept);
  // false when the answer cannot go on, and the connection is then cut.
  std::uint64_t stream_length = 0;
  std::function<bool(std::string& piece)> stream;
};

struct Options {
  std::string version = std::string(build_version());
  // The largest chunk upload: the client's 64 MiB batches, with room for
  // the framing of a last chunk.
  std::uint64_t max_upload_bytes = (64ull << 20) + (1ull << 20);
  // The largest JSON body (a commit; the client cuts commits at 48 MiB of
  // operations, but a single larger operation is sent alone).
  std::uint64_t max_json_bytes = 256ull << 20;
  // The largest list of hashes asked about at once: the client asks about
  // 4,096 at a time (about 280 KB).
  std::uint64_t max_missing_bytes = 1ull << 20;
  // The largest download answer.
  std::uint64_t max_download_bytes = 256ull << 20;
  // Journal pages: at most this many entries, and no more entries once a
  // page holds this many bytes.
  std::uint64_t max_page = 1000;
  std::uint64_t max_page_bytes = 64ull << 20;
  // Long polls: the longest wait, and how many may wait at once (each holds
  // a connection); more are answered at once.
  std::uint64_t max_wait_seconds = 300;
  std::size_t max_waiters = 96;
  std::uint64_t ticket_seconds = 300;
  // The clock of journal times and tickets (seconds since 1970).
  std::function<std::int64_t()> now;
};

class Service {
 public:
  Service(JournalStore& journal, ChunkStore& chunks, Options options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The answer for a request that its method, path, token, access or size
  // alone refuses, before its body is read; none when it may go on.
  std::optional<Response> precheck(const Request& head,
                                   std::optional<std::uint64_t> content_length);
  // The largest body this call takes.
  std::uint64_t body_limit(const Request& head) const;

  // Answers at once: a long poll's wait is long_poll's. A call may take
  // the request's body (a commit's is freed as soon as it is read).
  Response handle(Request& request);

  // A long poll waiting for its folder's journal to grow past its `after`;
  // no longer woken once dropped.
  struct Watch {
    virtual ~Watch() = default;
    std::chrono::seconds wait{0};  // the longest it may wait
  };
  // For a request that asks to wait (changes with wait) and has something to
  // wait for: registers `wake`, called once from any thread when the journal
  // grows or the service shuts down. None when the request is to be answered
  // at once. Either way handle() answers it afterwards (access and all
  // checked again then).
  std::unique_ptr<Watch> long_poll(const Request& head, std::function<void()> wake);

  // Wakes every long poll and answers later ones at once.
  void shutdown();

  // The user of a sign-in ticket, which works once and until it expires.
  std::optional<std::string> redeem_ticket(const std::string& ticket);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A new random token, and the digest under which the journal store keeps it.
std::string new_token();
Hash token_digest(std::string_view token);

// Names of users and folders: 1 to 64 of A-Z a-z 0-9 . _ - and not only
// dots, so they are one path segment and never a path.
bool valid_account_name(std::string_view name);

}  // namespace tovik::server
