// The client of the sync server's HTTP API for one server folder.
//
// A Client is made for one task (a sync, a command, a request of the local
// API) and dropped at its end. Every call goes through one request
// procedure: the bearer token, the whole answer read into memory, refusals
// turned into errors with stable wordings, and retries after short waits
// when a failure looks temporary. Calls may come from several threads at
// once: the only things that change after creation are the retry counter
// (atomic) and the name cache (under its own mutex).
//
// The token travels only to the configured server: the address is checked
// before anything is sent (plain HTTP only to this machine unless allowed,
// no user part, exactly the host the transport will connect to), redirects
// are never followed, and no proxy is used to reach this machine.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/error.h"
#include "protocol/ids.h"
#include "protocol/wire.h"
#include "protocol/wire_api.h"

namespace tovik::client {

// The server protocol this client speaks.
inline constexpr std::uint32_t kProtocol = 1;

// How a client retries a request that failed in a way that looks
// temporary. Long: a sync (about a minute of waits); Short: commands, local
// API requests and the making of a root; Never: the change feed and the
// offer of a root's name.
enum class RetryMode : std::uint8_t { Long, Short, Never };

// The waits before the retries of a mode, in order.
std::span<const std::chrono::milliseconds> retry_waits(RetryMode mode);

// No retry starts once the time since the first try plus the next wait
// would exceed this.
inline constexpr std::chrono::seconds kRetryBound{180};

// The largest JSON answer read, 1 GiB: far above any real answer (a journal
// page holds at most 1000 commits), and small enough that a misbehaving
// server cannot make the client grow without bound. A larger answer fails
// while it is read.
inline constexpr std::uint64_t kMaxAnswer = std::uint64_t{1} << 30;
// The largest body of one downloaded frame when the caller does not say how
// large its chunks are (a manifest fetched by its hash). Chunks themselves
// are at most 8 MiB.
inline constexpr std::uint64_t kMaxFrameBody = std::uint64_t{1} << 30;

// A function taking one line of text: where notices go.
using NoticeSink = std::function<void(const std::string&)>;

// The process-wide notice sink, set at most once (the daemon sets it to its
// log before its first sync). Returns false, changing nothing, when a sink
// is already set. While none is set, notices go to standard error.
bool set_notice_sink(NoticeSink sink);

using Clock = std::chrono::steady_clock;

// What a client needs of a root's configuration.
struct Settings {
  std::string server;
  std::string ns;
  std::string token;
  bool allow_http = false;
};

// Replacements for the clock, the sleeper and the limits, so that the time
// rules are tested without real waits. Production code passes none.
struct Hooks {
  // The monotonic clock of the retry bound and the header timeout.
  std::function<Clock::time_point()> now;
  // Sleeps between tries.
  std::function<void(Clock::duration)> sleep;
  // The time allowed for an answer's status line and headers (600 s).
  std::optional<Clock::duration> response_timeout;
  // The largest JSON answer read (kMaxAnswer).
  std::optional<std::uint64_t> max_answer;
  // The name lookup behind the client's name cache (the system's resolver):
  // the numeric addresses of a host and port, or a LookupFailed error.
  std::function<Result<std::vector<std::string>>(const std::string& host, const std::string& port)>
      lookup;
  // For tests of a TLS server only: a CA certificate file trusted in place
  // of the system's. Verification itself is never switched off.
  std::string extra_ca_file;
  // Notices of this client only, in place of the process-wide path. With
  // as_sink the lines take the form they take under the daemon's sink,
  // else the form written to standard error.
  NoticeSink notices;
  bool notices_as_sink = false;
};

enum class Method : std::uint8_t { Get, Post, Put, Delete };

// One run of the request procedure.
struct Request {
  Method method = Method::Get;
  std::string url;
  // What the call does ("server info"): the start of its errors and notices.
  std::string label;
  // The body, when the call sends one, with its content type. A body with an
  // empty content type is sent without one.
  std::optional<std::string_view> body;
  std::string content_type;
  // Replaces the client's header timeout for this request alone.
  std::optional<Clock::duration> response_timeout;
  // The largest answer read; none takes the client's limit for JSON answers.
  std::optional<std::uint64_t> max_answer;
};

// The chunks of a download, in the order asked: each asked hash with its
// body. Bodies are views into the one answer held by this object.
class Chunks {
 public:
  Chunks() = default;
  std::size_t size() const { return frames_.size(); }
  bool empty() const { return frames_.empty(); }
  const Hash& hash(std::size_t i) const { return frames_[i].hash; }
  std::span<const std::uint8_t> body(std::size_t i) const { return frames_[i].body; }
  const wire::Frame& operator[](std::size_t i) const { return frames_[i]; }
  auto begin() const { return frames_.begin(); }
  auto end() const { return frames_.end(); }
  // The sum of the bodies' sizes.
  std::uint64_t bytes() const;

 private:
  friend class Client;
  std::shared_ptr<const std::string> answer_;
  std::vector<wire::Frame> frames_;
};

class Agent;

class Client {
 public:
  // Checks the address, the token and the folder, and builds the client
  // without talking to the server: folder and access none, note_groups
  // false.
  static Result<Client> configure(const Settings& settings, RetryMode mode, Hooks hooks = {});
  // configure, then the server's information: refuses a server of another
  // protocol ("the server speaks protocol {}, this client {}: upgrade
  // whichever is older") and keeps its folder name, note grouping and this
  // token's access.
  static Result<Client> create(const Settings& settings, RetryMode mode, Hooks hooks = {});
  // configure with the short mode, then the server's protocol, unchecked.
  static Result<std::uint32_t> server_protocol(const Settings& settings, Hooks hooks = {});
  // A client of a bare server, for commands without a root: trailing "/"
  // removed from the address, white space around the token removed, the
  // short mode. Its per-folder base is not used.
  static Result<Client> of_server(std::string_view server, std::string_view token, bool allow_http,
                                  Hooks hooks = {});

  // The same from anything shaped like a root's configuration (server, ns,
  // token, allow_http), such as Config.
  template <class C>
  static Result<Client> configure(const C& config, RetryMode mode) {
    return configure(settings_of(config), mode);
  }
  template <class C>
  static Result<Client> create(const C& config, RetryMode mode) {
    return create(settings_of(config), mode);
  }
  template <class C>
  static Result<std::uint32_t> server_protocol(const C& config) {
    return server_protocol(settings_of(config));
  }

  const std::string& server() const { return server_; }
  // server + "/v1/ns/" + the folder, percent-encoded: the prefix of every
  // per-folder path.
  const std::string& base() const { return base_; }
  // The folder as the server names it, after create.
  const std::optional<std::string>& folder() const { return folder_; }
  bool note_groups() const { return note_groups_; }
  // This token's access to the folder, after create.
  const std::optional<Access>& access() const { return access_; }
  // The folder's head as the server's information gave it, after create.
  std::uint64_t created_head() const { return created_head_; }
  RetryMode retry_mode() const { return retry_; }
  // The retries this client has made; a sync keeps the counter and reads it
  // at its end.
  std::uint64_t retries() const { return retries_->load(std::memory_order_relaxed); }
  std::shared_ptr<std::atomic<std::uint64_t>> retry_counter() const { return retries_; }

  // The request procedure: returns the whole answer body of a success.
  Result<std::string> send_with_retry(const Request& request) const;
  // GET base + path (a path under the folder, such as
  // "/changes?after=5&limit=1000").
  Result<std::string> get(std::string_view path, std::string_view label) const;
  // POST base + path with this body and content type.
  Result<std::string> post_json(std::string_view label, std::string_view path,
                                std::string_view content_type, std::string_view body) const;

  // The calls of the server API.
  Result<Info> info() const;
  Result<Me> me() const;
  Result<std::string> sign_in_url(std::optional<std::string_view> target) const;
  // None when the server has no naming (404 or 405).
  Result<std::optional<FolderName>> offer_name(std::string_view name) const;
  // Sets a member's access; none takes it away.
  Result<void> set_member(std::string_view member, std::optional<Access> access) const;
  Result<std::vector<Member>> members() const;
  // Long-polls until the head passes `after` or the wait ends; the head.
  Result<std::uint64_t> wait_for_head(std::uint64_t after, std::chrono::seconds wait) const;
  // The journal entry at seq without its operations (only the head for 0).
  Result<ChangesResponse> change_at(std::uint64_t seq) const;
  // One page of the journal: at most 1000 changes after `after`.
  Result<ChangesResponse> changes(std::uint64_t after) const;
  Result<std::vector<ConflictEntry>> conflicts() const;
  // The hashes the server does not hold, asked in batches of 4096.
  Result<std::vector<Hash>> missing(std::span<const Hash> hashes) const;
  // The chunks asked, checked against their hashes and their places. When
  // the caller knows each chunk's size it passes them (one per hash) and
  // the answer may be no larger than they and their frame headers;
  // otherwise each frame may hold up to kMaxFrameBody.
  Result<Chunks> download(std::span<const Hash> hashes,
                          std::span<const std::uint64_t> sizes = {}) const;
  Result<CommitResponse> commit(const CommitRequest& request) const;
  // The same, given the request's text as wire::to_json writes it.
  Result<CommitResponse> commit(const CommitRequest& request, std::string_view text) const;
  // Sends chunk frames; the answer is not read.
  Result<void> upload(std::span<const std::uint8_t> frames) const;

 private:
  Client() = default;

  template <class C>
  static Settings settings_of(const C& c) {
    return Settings{c.server, c.ns, c.token, c.allow_http};
  }

  void notice(const std::string& line) const;
  // send_with_retry; a refusal's status lands in refused_status (0 for a
  // failure of the transport).
  Result<std::string> send(const Request& request, long* refused_status) const;

  std::shared_ptr<Agent> agent_;
  std::string server_;
  std::string base_;
  std::string authorization_;
  std::optional<std::string> folder_;
  std::uint64_t created_head_ = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> retries_;
  bool note_groups_ = false;
  RetryMode retry_ = RetryMode::Short;
  std::optional<Access> access_;
  std::shared_ptr<const Hooks> hooks_;
};

// True when the error or any of its contexts is a Forbidden refusal (a 403).
bool is_forbidden(const Error& error);

// The server address check: an http:// address only to this machine unless
// allow_http, an https:// address always; no user part in either.
Result<void> check_server(std::string_view server, bool allow_http);
// Exactly "localhost", a strict dotted IPv4 address in 127/8, or "::1".
bool is_loopback_host(std::string_view host);

// Whether two addresses name one server: the same scheme, host and port
// (the scheme's default when none is written), whatever path follows.
// "localhost" is the same host as any loopback address.
bool same_origin(std::string_view a, std::string_view b);
// A page address is opened or shown only on the server's own origin, with
// a scheme the server's check allows (https, or http where plain HTTP is
// allowed). The refusal names both origins, never the address itself,
// which may sign in.
Result<void> check_on_server(std::string_view address, std::string_view server, bool allow_http);

// A failure of the transport, before or while an answer was read.
struct TransportError {
  enum class Kind : std::uint8_t {
    Io,              // a system error; os_error holds its number
    UnexpectedEof,   // the connection ended early
    ConnectTimeout,  // no connection within 30 s
    HeaderTimeout,   // no status line and headers within the response timeout
    Stalled,         // after the headers, the body moved too slowly for a minute
    HostNotFound,    // the transport's own lookup found no such host
    LookupFailed,    // the client's lookup failed (wraps LookupFailed)
    OutOfMemory,
    TooLarge,        // the answer passed its size limit
    Other,           // TLS, protocol, proxy and the rest
  };
  Kind kind = Kind::Other;
  int os_error = 0;
  std::string text;
};

// An answer that does not read fails with the reading error alone (a
// decoding error without context); a caller that reports it tells it with
// the call it answered ("reading the journal: ..."). Any other failure
// names its call already and is left as it is.
template <class T>
Result<T> with_call(Result<T> r, std::string_view call) {
  if (!r.ok() && r.error().frames().size() == 1 && r.error().kind() == ErrorKind::Decode)
    return std::move(r).error().context(std::string(call));
  return r;
}

// Whether a transport failure is worth another try.
bool is_transient(const TransportError& error);

// The notice of a retry: with no sink "{error}; trying again in {wait},
// {retry} of {retries}"; under a sink only the first retry of a call gives
// "{error}; trying again for up to {about a minute|a few seconds}", later
// ones none.
std::optional<std::string> retry_notice(const Error& error, Clock::duration wait,
                                        std::uint32_t retry, RetryMode mode, bool sink);

}  // namespace tovik::client
