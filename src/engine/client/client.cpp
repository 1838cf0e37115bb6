/*
 * Talks HTTP to the sync server: calls fill a Request, send runs it, and wire readers decode the
 * body of a success. A Client comes out of configure, which checks address, token and folder name
 * before anything can be sent; create then asks the server for its information and keeps it. In
 * send, the agent performs the exchange, map_outcome sorts the result into body, final error or
 * temporary error, and retry_waits supplies the pauses between tries. The address helpers decide
 * which hosts count as loopback and which URLs share an origin. Copies of a Client share its
 * agent, hooks and retry counter, while the notice sink is shared by the whole process.
 */
#include "engine/client/client.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "engine/client/transport.h"
#include "engine/fs/progress.h"
#include "protocol/utf8.h"
#include "protocol/web.h"

namespace tovik::client {
namespace {

using std::chrono::milliseconds;

// Seven waits allow at most eight tries. They add up to 61.5 s, which is what the words "about a
// minute" in retry_notice rest on, so change the two together.
constexpr milliseconds kLongWaits[] = {milliseconds(500),   milliseconds(1000),
                                       milliseconds(2000),  milliseconds(4000),
                                       milliseconds(8000),  milliseconds(16000),
                                       milliseconds(30000)};
// Three waits, 3.5 s in all, so at most four tries; retry_notice calls this "a few seconds".
constexpr milliseconds kShortWaits[] = {milliseconds(500), milliseconds(1000), milliseconds(2000)};

// The last fallback for the header timeout: a request's own value comes first, then the one in the
// hooks.
constexpr std::chrono::seconds kResponseTimeout{600};
// A refusal's body is shown in messages up to this many bytes.
constexpr std::size_t kShownBody = 1024;
// Hashes put into one /chunks/missing request: 10000 hashes become three requests of 4096, 4096
// and 1808.
constexpr std::size_t kMissingBatch = 4096;

// The process-wide notice sink: written once, then only read.
std::mutex sink_mu;
NoticeSink global_sink;
// Guards global_sink for readers that do not take sink_mu. It turns true only after the sink is
// assigned, and never goes back to false.
std::atomic<bool> sink_set{false};

// An answer's body as it stands in a message: read as UTF-8 with bad
// sequences replaced by U+FFFD, control characters escaped, cut to a
// bounded length.
std::string shown_body(std::string_view body) {
  // Here body[cut] is the first byte left out. When the whole body fits, cut equals its size and
  // the loop below must not read body[cut], hence its bounds test.
  std::size_t cut = std::min(body.size(), kShownBody);
  // Not inside a character: back to the start of the one cut through.
  for (int i = 0; i < 3 && cut < body.size() && cut > 0 &&
                  (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80;
       ++i) {
    // A UTF-8 character has at most three continuation bytes, so three steps are enough. If a
    // three-byte character fills bytes 1022 to 1024 of a longer body, cut goes from 1024 to 1022
    // and the character is left out whole.
    --cut;
  }
  const std::string text = utf8::lossy(body.substr(0, cut));
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t c = utf8::next(text, pos).value_or(U'\uFFFD');
    // Forces progress when the reader consumed nothing; without it the loop could stay on one byte
    // for ever.
    if (pos == at) ++pos;
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || (c >= 0x7f && c < 0xa0)) {
      char esc[12];
      std::snprintf(esc, sizeof esc, "\\u{%x}", static_cast<unsigned>(c));
      out += esc;
    } else {
      // Copies the character's own bytes from text, so nothing has to be encoded again.
      out.append(text, at, pos - at);
    }
  }
  // The count is that of the raw body, not of the escaped or shortened text.
  if (cut < body.size()) out += "… (" + std::to_string(body.size()) + " bytes in all)";
  return out;
}

// Looks at bytes, not characters: bytes from 0x80 up pass, so names in UTF-8 are accepted. The
// loop variable is unsigned because a signed char would make those bytes negative and so smaller
// than 0x20.
bool has_control(std::string_view text) {
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Accepts only four plain decimal parts, the first being 127. Shorter or octal spellings such as
// 127.1 or 0177.0.0.1 are refused, since different readers can take them for different addresses.
bool strict_ipv4_loopback(std::string_view host) {
  int parts = 0;
  std::size_t pos = 0;
  int first = -1;
  while (true) {
    std::size_t end = pos;
    while (end < host.size() && host[end] >= '0' && host[end] <= '9') ++end;
    const std::size_t len = end - pos;
    // Refuses an empty part, as in "127..1", and keeps v at 999 or less, so the sum below cannot
    // overflow.
    if (len < 1 || len > 3) return false;
    // A lone "0" is fine, but "01" is not: a leading zero means octal to some readers.
    if (len > 1 && host[pos] == '0') return false;
    int v = 0;
    for (std::size_t i = pos; i < end; ++i) v = v * 10 + (host[i] - '0');
    if (v > 255) return false;
    if (parts == 0) first = v;
    ++parts;
    if (end == host.size()) break;
    // After a fourth part nothing more may follow, not even a dot: "127.0.0.1." fails here.
    if (host[end] != '.' || parts == 4) return false;
    pos = end + 1;
  }
  return parts == 4 && first == 127;
}

bool ipv6_loopback(std::string_view host) {
  // A zone suffix such as "%eth0" is refused before parsing, so only the bare address can match.
  if (host.find('%') != std::string_view::npos) return false;
  in6_addr a{};
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(host);
  return inet_pton(AF_INET6, text.c_str(), &a) == 1 && IN6_IS_ADDR_LOOPBACK(&a);
}

// The same host, in the spelling of the check and in libcurl's.
bool same_host(std::string_view ours, std::string_view curls) {
  // Equal text settles names and IPv4. Otherwise both must parse as IPv6 and have the same 16
  // bytes, so "::1" matches "0:0:0:0:0:0:0:1". Letter case is not folded here; same_origin lowers
  // both sides first.
  if (ours == curls) return true;
  in6_addr a{}, b{};
  const std::string x(ours), y(curls);
  return x.find('%') == std::string::npos && y.find('%') == std::string::npos &&
         inet_pton(AF_INET6, x.c_str(), &a) == 1 && inet_pton(AF_INET6, y.c_str(), &b) == 1 &&
         std::memcmp(&a, &b, sizeof a) == 0;
}

// Changes only A to Z, whatever the locale, so other bytes of a host or scheme stay as they are.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim_space(std::string_view s) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_note(const Op& op) { return op.is<Op::Note>(); }

}  // namespace

// The spans point at static arrays and stay valid for the life of the process. Never gives an
// empty span, which makes send stop at its first failure.
std::span<const milliseconds> retry_waits(RetryMode mode) {
  switch (mode) {
    case RetryMode::Long:
      return kLongWaits;
    case RetryMode::Short:
      return kShortWaits;
    case RetryMode::Never:
      break;
  }
  return {};
}

bool set_notice_sink(NoticeSink sink) {
  // The test and the assignment happen under one lock, so of two threads setting a sink at once
  // exactly one gets true.
  std::lock_guard lock(sink_mu);
  if (sink_set.load(std::memory_order_acquire)) return false;
  global_sink = std::move(sink);
  // Must come after the assignment: the release store pairs with the acquire load in notice, so a
  // thread that sees true also sees the finished function object.
  sink_set.store(true, std::memory_order_release);
  return true;
}

// Counts the bodies alone, without frame headers; download reports this figure as progress.
std::uint64_t Chunks::bytes() const {
  std::uint64_t n = 0;
  for (const auto& f : frames_) n += f.body.size();
  return n;
}

bool is_forbidden(const Error& error) { return error.has(ErrorKind::Forbidden); }

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || strict_ipv4_loopback(host) || ipv6_loopback(host);
}

Result<void> check_server(std::string_view s, bool allow_http) {
  // The comparison is exact, so a scheme in capitals is refused.
  const bool http = s.starts_with("http://");
  if (!http && !s.starts_with("https://")) {
    return Error::invalid(std::string(s) + " is not an http:// or https:// URL");
  }
  const std::string_view rest = s.substr(http ? 7 : 8);
  // Without a slash, find gives npos and the authority is all of the rest.
  const std::string_view authority = rest.substr(0, rest.find('/'));
  // A user part would be sent along with every request, and it hides the
  // real host from a reader ("http://127.0.0.1:x@elsewhere/"). The address
  // is not repeated: what stands before the "@" may be a password.
  const auto parsed = parse_url(s);
  // Either reading is enough to refuse: the plain search for "@" also works on an address that
  // parse_url cannot read.
  if (authority.find('@') != std::string_view::npos || (parsed && parsed->has_user)) {
    return Error::invalid(
        "the server's address names a user before its host (the part up to an \"@\"), which "
        "this client never sends: give the address without it");
  }
  // From here on the address is plain HTTP without leave to go beyond this machine, so the host
  // decides.
  if (!http || allow_http) return ok();
  std::string_view host;
  if (authority.starts_with("[")) {
    // For "[::1]:8080" the bracket closes at index 4, so three characters from index 1 give "::1".
    // With no closing bracket everything after the opening one is taken, and the loopback test
    // judges that.
    host = authority.substr(1, authority.find(']') == std::string_view::npos
                                   ? std::string_view::npos
                                   : authority.find(']') - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  // The host must be loopback both as read here and as the transport will
  // read it when it connects. An address the transport cannot read at all
  // sends nothing: its request fails with the transport's own error.
  if (is_loopback_host(host) && (!parsed || same_host(host, parsed->host))) return ok();
  return Error::invalid(std::string(s) +
                        " is plain HTTP beyond loopback, which sends the token in the clear: "
                        "use https://, or set allow_http");
}

// Paths are ignored. An address that cannot be read, or that names a user, has the same origin as
// nothing, not even itself.
bool same_origin(std::string_view a, std::string_view b) {
  const std::optional<UrlParts> x = parse_url(a), y = parse_url(b);
  if (!x || !y || x->has_user || y->has_user) return false;
  if (lower_ascii(x->scheme) != lower_ascii(y->scheme) || x->port != y->port) return false;
  const std::string hx = lower_ascii(x->host), hy = lower_ascii(y->host);
  if (same_host(hx, hy)) return true;
  return (hx == "localhost" && is_loopback_host(hy)) || (hy == "localhost" && is_loopback_host(hx));
}

Result<void> check_on_server(std::string_view address, std::string_view server, bool allow_http) {
  // Builds the text from scheme, host and port alone, so a path or query that may sign in cannot
  // reach the message.
  const auto origin = [](std::string_view url) {
    const std::optional<UrlParts> p = parse_url(url);
    if (!p) return std::string("an address that cannot be read");
    // A colon in the host means IPv6, which needs its brackets back: host "::1" with port 8080
    // reads "[::1]:8080".
    const bool v6 = p->host.find(':') != std::string::npos;
    return lower_ascii(p->scheme) + "://" + (v6 ? "[" + p->host + "]" : p->host) + ":" + p->port;
  };
  // The error of check_server is dropped on purpose of the rule below: it can quote the whole
  // address, while this refusal names origins only.
  if (check_server(address, allow_http) && same_origin(address, server)) return ok();
  return Error::other("the server gave a page address on " + origin(address) + ", not on its own " +
                      origin(server) + ", so it is neither opened nor shown");
}

std::optional<std::string> retry_notice(const Error& error, Clock::duration wait,
                                        std::uint32_t retry, RetryMode mode, bool sink) {
  // retry counts from 1, so the second retry of a long call reads "2 of 7".
  if (!sink) {
    return error.to_string() + "; trying again in " + seconds_text(wait) + " s, " +
           std::to_string(retry) + " of " + std::to_string(retry_waits(mode).size());
  }
  if (retry != 1) return std::nullopt;
  return error.to_string() + "; trying again for up to " +
         (mode == RetryMode::Long ? "about a minute" : "a few seconds");
}

Result<Client> Client::configure(const Settings& settings, RetryMode mode, Hooks hooks) {
  // Comes first, so no client can exist for a refused address.
  TOVIK_TRY(check_server(settings.server, settings.allow_http));
  // Either would end up in a request line or a header.
  if (has_control(settings.token)) {
    return Error::invalid(
        "the access token holds a control character, so it cannot be sent: copy the token again");
  }
  if (has_control(settings.ns)) {
    return Error::invalid(
        "the server folder's name holds a control character: check the folder in the "
        "configuration");
  }
  Client c;
  // The agent takes its hooks here, before hooks is moved into hooks_ further down; moving first
  // would hand it emptied functions.
  c.agent_ = std::make_shared<Agent>(hooks.now, hooks.lookup, hooks.extra_ca_file);
  c.server_ = settings.server;
  // The server is joined as given, which is why of_server strips trailing slashes before it calls
  // configure.
  c.base_ = settings.server + "/v1/ns/" + web::percent_encode(settings.ns);
  c.authorization_ = "Bearer " + settings.token;
  // On the heap and shared, so a counter handed out by retry_counter outlives the client and sees
  // the retries of its copies too.
  c.retries_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  c.retry_ = mode;
  c.hooks_ = std::make_shared<const Hooks>(std::move(hooks));
  return c;
}

Result<Client> Client::create(const Settings& settings, RetryMode mode, Hooks hooks) {
  Client c = TOVIK_TRY(configure(settings, mode, std::move(hooks)));
  const Info info = TOVIK_TRY(c.info());
  // The match is exact: a newer server is refused just as an older one is.
  if (info.protocol != kProtocol) {
    return Error::other("the server speaks protocol " + std::to_string(info.protocol) +
                        ", this client " + std::to_string(kProtocol) +
                        ": upgrade whichever is older");
  }
  // These fields are filled only here; a client straight from configure keeps their defaults, and
  // its commits therefore never group notes.
  c.folder_ = info.folder;
  c.note_groups_ = info.note_groups;
  c.access_ = info.access;
  c.created_head_ = info.head;
  return c;
}

Result<std::uint32_t> Client::server_protocol(const Settings& settings, Hooks hooks) {
  // Uses configure rather than create, because create would fail on the very mismatch a caller may
  // want to learn about.
  const Client c = TOVIK_TRY(configure(settings, RetryMode::Short, std::move(hooks)));
  const Info info = TOVIK_TRY(c.info());
  return info.protocol;
}

Result<Client> Client::of_server(std::string_view server, std::string_view token, bool allow_http,
                                 Hooks hooks) {
  while (server.ends_with('/')) server.remove_suffix(1);
  // Trimming comes before the control character check in configure, so a token pasted with a line
  // break at its end is accepted.
  Settings s{std::string(server), std::string(), std::string(trim_space(token)), allow_http};
  return configure(s, RetryMode::Short, std::move(hooks));
}

void Client::notice(const std::string& line) const {
  // The client's own sink wins over the process-wide one, and standard error is the last resort.
  // send picks the wording by the same order, so keep the two in step.
  if (hooks_->notices) {
    hooks_->notices(line);
  } else if (sink_set.load(std::memory_order_acquire)) {
    global_sink(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

namespace {

// The outcome of one try. Without an error it is a success and body holds the answer; with one,
// transient says whether send may try again.
struct Try {
  std::optional<Error> error;
  bool transient = false;
  long status = 0;  // the refused answer's status, 0 for a transport failure
  std::string body;
};

Try map_outcome(Outcome o, const std::string& label) {
  Try t;
  // A transport failure wins over any status, so an answer that broke off while being read is
  // never taken for a success.
  if (o.failure) {
    const TransportError& f = *o.failure;
    Error e = f.kind == TransportError::Kind::LookupFailed
                  ? Error(ErrorKind::LookupFailed, f.text)
              : f.kind == TransportError::Kind::Io ? Error(ErrorKind::Os, f.text, f.os_error)
                                                   : Error(ErrorKind::Other, f.text);
    // Tells a connection that never gave an answer from one that failed partway through it.
    e.context(label + (o.answered ? ": reading the response" : ": cannot reach the server"));
    t.error = std::move(e);
    t.transient = is_transient(f);
    return t;
  }
  const long s = o.status;
  if (s >= 200 && s <= 299) {
    t.body = std::move(o.body);
    return t;
  }
  t.status = s;
  if (s == 401) {
    t.error = Error(ErrorKind::Refused, label + ": the server refused the access token");
  } else if (s == 403) {
    t.error = Error(ErrorKind::Forbidden, label + ": " + shown_body(o.body));
  } else if (s == 507) {
    // Stands without the label, and transient stays false: waiting does not free disk space.
    t.error = Error(ErrorKind::ServerFull,
                    "the server's disk is full: nothing was lost; free space on the server and "
                    "sync again");
  } else {
    t.error = Error(ErrorKind::Other, label + ": server answered " + std::to_string(s) + ": " +
                                          shown_body(o.body));
    // Only these three gateway and availability answers are retried. Others, such as 500, end the
    // call at once.
    t.transient = s == 502 || s == 503 || s == 504;
  }
  return t;
}

std::string one_decimal(Clock::duration d) {
  const double secs = std::chrono::duration<double>(d).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", secs);
  return buf;
}

}  // namespace

// For callers that do not care which status refused them; me, sign_in_url and offer_name use send
// directly because they do.
Result<std::string> Client::send_with_retry(const Request& request) const {
  long status = 0;
  return send(request, &status);
}

// Writes refused_status only when it returns an error. A request's body is a view, so the text
// behind it must live until this returns, through all the waits.
Result<std::string> Client::send(const Request& request, long* refused_status) const {
  const Hooks& hooks = *hooks_;
  const auto now = [&] { return hooks.now ? hooks.now() : Clock::now(); };
  // Chooses between the two forms of retry_notice; it does not choose where the line goes.
  const bool sink = hooks.notices ? hooks.notices_as_sink : sink_set.load(std::memory_order_acquire);
  const auto waits = retry_waits(retry_);

  // Built once and used for every try, so a retry repeats the same request.
  Exchange x;
  x.method = request.method;
  x.url = request.url;
  x.authorization = authorization_;
  x.body = request.body;
  x.content_type = request.content_type;
  x.response_timeout = request.response_timeout
                           ? *request.response_timeout
                           : hooks.response_timeout.value_or(kResponseTimeout);
  x.max_answer = request.max_answer ? *request.max_answer : hooks.max_answer.value_or(kMaxAnswer);

  const auto start = now();
  const auto elapsed = [&] {
    const auto t = now();
    // A replaced clock may step back; a negative time would loosen the retry bound.
    return t < start ? Clock::duration::zero() : t - start;
  };
  std::uint32_t n = 0;
  while (true) {
    Try t = map_outcome(agent_->perform(x), request.label);
    if (!t.error) {
      if (n > 0) {
        notice(request.label + ": answered on try " + std::to_string(n + 1) + " after " +
               one_decimal(elapsed()) + " s");
      }
      return std::move(t.body);
    }
    // n is the number of retries made so far and the index of the next wait, so this test also
    // guards waits[n].
    bool retry = t.transient && n < waits.size();
    Clock::duration wait{};
    if (retry) {
      wait = waits[n];
      // The time spent in the tries counts as well. If each long try takes 60 s, the third ends at
      // 181.5 s; with the next wait of 2 s that passes 180, so the call gives up after three
      // tries.
      retry = elapsed() + wait <= Clock::duration(kRetryBound);
    }
    if (!retry) {
      *refused_status = t.status;
      // A call that was never retried returns its error unchanged and prints nothing.
      if (n == 0) return std::move(*t.error);
      notice(request.label + ": gave up on try " + std::to_string(n + 1) + " after " +
             one_decimal(elapsed()) + " s");
      // A final refusal after some retries keeps its kind, so is_forbidden still recognises a 403.
      if (!t.transient) return std::move(*t.error);
      // The last temporary error is flattened into text of kind Other; its status is still
      // available through refused_status.
      return Error(ErrorKind::Other,
                   t.error->to_string() + "; tried " + std::to_string(n + 1) + " times");
    }
    // Raised before the notice, which numbers retries from 1.
    ++n;
    // Relaxed order is enough, since no other data is published through the count.
    retries_->fetch_add(1, std::memory_order_relaxed);
    if (auto line = retry_notice(*t.error, wait, n, retry_, sink)) notice(*line);
    if (hooks.sleep) {
      hooks.sleep(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
  }
}

// The path is appended as it stands, so callers encode whatever needs it.
Result<std::string> Client::get(std::string_view path, std::string_view label) const {
  Request r;
  r.url = base_ + std::string(path);
  r.label = std::string(label);
  return send_with_retry(r);
}

// The label comes before the path here, the reverse of get. Both are string views, so swapped
// arguments would still compile.
Result<std::string> Client::post_json(std::string_view label, std::string_view path,
                                      std::string_view content_type,
                                      std::string_view body) const {
  Request r;
  r.method = Method::Post;
  r.url = base_ + std::string(path);
  r.label = std::string(label);
  r.body = body;
  r.content_type = std::string(content_type);
  return send_with_retry(r);
}

Result<Info> Client::info() const {
  const std::string body = TOVIK_TRY(get("/info", "server info"));
  return wire::read_info(body);
}

Result<Me> Client::me() const {
  Request r;
  // Built on server_ rather than base_, since the question is about the token and not about a
  // folder.
  r.url = server_ + "/v1/me";
  r.label = "asking who this token is";
  long status = 0;
  auto body = send(r, &status);
  if (!body) {
    // Only an answered refusal can give 404 here; a transport failure leaves 0 and keeps its own
    // error.
    if (status == 404) {
      return Error(ErrorKind::Unsupported,
          "this server has no accounts, so its one token reaches every folder: upgrade it to "
          "have users");
    }
    return std::move(body).error();
  }
  return wire::read_me(*body);
}

Result<std::string> Client::sign_in_url(std::optional<std::string_view> target) const {
  Request r;
  r.method = Method::Post;
  r.url = server_ + "/v1/session/ticket";
  r.label = "asking for a sign-in to the web page";
  // A body that is present but empty, which differs from leaving it unset.
  r.body = std::string_view();
  long status = 0;
  auto body = send(r, &status);
  if (!body) {
    if (status == 404) {
      return Error::other(
          "this server's web page cannot be signed in to from here: upgrade the server, or sign "
          "in there with a token");
    }
    return std::move(body).error();
  }
  const SignInTicket ticket = TOVIK_TRY(wire::read_sign_in_ticket(*body));
  // The result is built from the ticket, so treat it like a credential and keep it out of logs.
  return web::sign_in_url(server_, ticket.ticket, target);
}

Result<std::optional<FolderName>> Client::offer_name(std::string_view name) const {
  const std::string text = wire::to_json(FolderName{std::string(name), true});
  Request r;
  r.method = Method::Put;
  r.url = base_ + "/name";
  r.label = "offering the folder's name";
  r.body = text;
  r.content_type = "application/json";
  long status = 0;
  auto body = send(r, &status);
  if (!body) {
    // A server without naming is not a failure: the caller gets a success that holds nothing.
    if (status == 404 || status == 405) return std::optional<FolderName>();
    return std::move(body).error();
  }
  FolderName answer = TOVIK_TRY(wire::read_folder_name(*body));
  return std::optional<FolderName>(std::move(answer));
}

Result<void> Client::set_member(std::string_view member, std::optional<Access> access) const {
  Request r;
  r.url = base_ + "/access/" + web::percent_encode(member);
  r.label = "changing who has access";
  // Declared outside the branch because r.body only views it, and it must still exist when the
  // request is sent.
  std::string text;
  if (access) {
    text = wire::access_body(*access);
    r.method = Method::Put;
    r.body = text;
    r.content_type = "application/json";
  } else {
    r.method = Method::Delete;
  }
  TOVIK_TRY(send_with_retry(r));
  return ok();
}

Result<std::vector<Member>> Client::members() const {
  const std::string body = TOVIK_TRY(get("/access", "reading who has access"));
  return wire::read_members(body);
}

Result<std::uint64_t> Client::wait_for_head(std::uint64_t after, std::chrono::seconds wait) const {
  Request r;
  // A limit of 0 asks for no entries, as only the head is used.
  r.url = base_ + "/changes?after=" + std::to_string(after) +
          "&limit=0&wait=" + std::to_string(wait.count());
  r.label = "waiting for changes";
  // The server may hold the request for the whole wait, so the header timeout is that plus 15 s: a
  // wait of 60 s gives 75 s. Being set on the request, it also overrides the hooks.
  r.response_timeout = wait + std::chrono::seconds(15);
  const std::string body = TOVIK_TRY(send_with_retry(r));
  const ChangesResponse page = TOVIK_TRY(wire::read_changes(body));
  return page.head;
}

Result<ChangesResponse> Client::change_at(std::uint64_t seq) const {
  // The journal is asked for what follows a number, so entry 42 is the first one after 41. Zero
  // needs its own path because 0 - 1 would wrap round in an unsigned type.
  const std::string path = seq > 0 ? "/changes?after=" + std::to_string(seq - 1) +
                                         "&limit=1&ops=false"
                                   : std::string("/changes?after=0&limit=0");
  const std::string body = TOVIK_TRY(get(path, "reading the journal"));
  return wire::read_changes(body);
}

Result<ChangesResponse> Client::changes(std::uint64_t after) const {
  const std::string body =
      TOVIK_TRY(get("/changes?after=" + std::to_string(after) + "&limit=1000", "reading changes"));
  return wire::read_changes(body);
}

Result<std::vector<ConflictEntry>> Client::conflicts() const {
  const std::string body = TOVIK_TRY(get("/conflicts", "reading conflicts"));
  return wire::read_conflicts(body);
}

Result<std::vector<Hash>> Client::missing(std::span<const Hash> hashes) const {
  std::vector<Hash> out;
  // No hashes means no request and an empty result. If one batch fails the whole call fails, and
  // the answers gathered so far are dropped.
  for (std::size_t at = 0; at < hashes.size(); at += kMissingBatch) {
    const auto batch = hashes.subspan(at, std::min(kMissingBatch, hashes.size() - at));
    const std::string text = wire::to_json(HashList{{batch.begin(), batch.end()}});
    const std::string body =
        TOVIK_TRY(post_json("missing chunks", "/chunks/missing", "application/json", text));
    HashList answer = TOVIK_TRY(wire::read_hash_list(body));
    out.insert(out.end(), answer.hashes.begin(), answer.hashes.end());
  }
  return out;
}

Result<Chunks> Client::download(std::span<const Hash> hashes,
                                std::span<const std::uint64_t> sizes) const {
  // An empty sizes list means the sizes are unknown; any other length must match, or sizes[i]
  // below would read past the end.
  if (!sizes.empty() && sizes.size() != hashes.size()) {
    return Error::invalid("downloading chunks: " + std::to_string(sizes.size()) +
                          " sizes given for " + std::to_string(hashes.size()) + " hashes");
  }
  // The most the answer may hold: every frame's header and body.
  std::uint64_t limit = 0;
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    const std::uint64_t body = sizes.empty() ? kMaxFrameBody : sizes[i];
    // Frame bodies are capped at the largest 32-bit length. Known sizes of 100 and 200 give a
    // limit of 300 plus two frame headers.
    const std::uint64_t frame = wire::kFrameHeader + std::min<std::uint64_t>(body, UINT32_MAX);
    // Sticks at the maximum instead of wrapping, since a wrapped sum would be a small limit that
    // rejects good answers.
    limit = limit > UINT64_MAX - frame ? UINT64_MAX : limit + frame;
  }
  const std::string text = wire::to_json(HashList{{hashes.begin(), hashes.end()}});
  Request r;
  r.method = Method::Post;
  r.url = base_ + "/chunks/download";
  r.label = "downloading chunks";
  r.body = text;
  r.content_type = "application/json";
  r.max_answer = limit;
  std::string body = TOVIK_TRY(send_with_retry(r));

  Chunks out;
  // The answer goes into its shared place before the frames are read, because they view its bytes.
  // Moving the string afterwards could leave those views dangling; moving the pointer does not.
  auto answer = std::make_shared<const std::string>(std::move(body));
  auto frames = TOVIK_TRY_CTX("downloading chunks", wire::read_frames(std::string_view(*answer)));
  if (frames.size() != hashes.size()) {
    return Error::decode("downloading chunks: asked for " + std::to_string(hashes.size()) +
                         ", got " + std::to_string(frames.size()));
  }
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // Order matters as well as content: the same chunks in another order are an error, so callers
    // can match results by index.
    if (frames[i].hash != hashes[i]) {
      return Error::decode("downloading chunks: asked for " + hashes[i].to_string() +
                           ", the server sent " + frames[i].hash.to_string());
    }
  }
  out.answer_ = std::move(answer);
  out.frames_ = std::move(frames);
  // Reached only after all checks, so a rejected answer adds nothing to the progress. There may be
  // no current progress, hence the test.
  if (auto* p = progress::current()) p->add(p->downloaded, out.bytes());
  return out;
}

Result<CommitResponse> Client::commit(const CommitRequest& request) const {
  return commit(request, wire::to_json(request));
}

// The text must describe the same request, because it is sent as given unless notes are grouped.
Result<CommitResponse> Client::commit(const CommitRequest& request, std::string_view text) const {
  // Lives at function level because text may be pointed at it and is read after the branch.
  std::string grouped_text;
  // With no note in the request, or a server that does not group them, the ready text is used and
  // nothing is serialised twice.
  if (note_groups_ && std::any_of(request.ops.begin(), request.ops.end(), is_note)) {
    // Only the operations change; the operation id and the device fields are carried over.
    CommitRequest grouped{request.op_id, request.device, request.device_name,
                          ops::group_notes(request.ops)};
    grouped_text = wire::to_json(grouped);
    text = grouped_text;
  }
  const std::string body =
      TOVIK_TRY(post_json("committing", "/commit", "application/json", text));
  return wire::read_commit_response(body);
}

Result<void> Client::upload(std::span<const std::uint8_t> frames) const {
  // Views the caller's bytes without copying them, so they must stay unchanged until the call
  // returns, retries included.
  TOVIK_TRY(post_json("uploading chunks", "/chunks/upload", "application/octet-stream",
                      std::string_view(reinterpret_cast<const char*>(frames.data()),
                                       frames.size())));
  return ok();
}

}  // namespace tovik::client
