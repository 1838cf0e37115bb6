/*
 * Runs one HTTP exchange at a time per calling thread on a pooled libcurl handle and turns the
 * result into an Outcome. Agent::perform resolves the host through the cache, hands the addresses
 * to libcurl, sets every option anew and blocks until the transfer ends. Meanwhile the callbacks
 * record progress in a Transfer on perform's stack and abort when the headers are late, the body
 * stalls or the answer grows too large. The flags they leave tell perform why libcurl stopped;
 * failures without a flag go through classify. Pool and TLS session share have separate mutexes,
 * so transfers can run in parallel.
 */
#include "engine/client/transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tovik::client {
namespace {

// The low-speed limit of an answer's body, once its headers are in: a body
// that brings fewer than kLowSpeedBytes a second over a whole window of
// kLowSpeedWindow has stalled. The wait for the headers has its own limit
// (the response timeout, which the long poll sets for itself).
constexpr std::int64_t kLowSpeedBytes = 16;
constexpr std::chrono::seconds kLowSpeedWindow{60};

// call_once makes a second thread wait until the first has finished the setup, so no Agent goes on
// to use libcurl half initialised.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state of one transfer, seen by the callbacks.
struct Transfer {
  CURL* handle = nullptr;
  // Borrowed from the Agent's now_, which must outlive the transfer.
  const std::function<Clock::time_point()>* now = nullptr;
  Clock::duration response_timeout{};
  std::uint64_t max_answer = 0;

  // The header clock: restarted while the request is still being sent, so
  // that it measures from the moment the whole request was out.
  Clock::time_point sent{};
  // False until on_prereq runs, so time spent connecting never counts against response_timeout.
  bool sending = false;
  long status = 0;
  bool headers_done = false;
  bool header_timed_out = false;
  // The body's current low-speed window: when it began and the bytes that
  // had come by then.
  std::optional<Clock::time_point> window_start;
  curl_off_t window_bytes = 0;
  bool stalled = false;
  bool too_large = false;
  bool reserved = false;
  std::string body;
};

// A large answer is written once from end to end: ask for huge pages, so
// that filling it takes one fault per 2 MiB rather than one per 4 KiB.
void prefer_huge_pages(char* data, std::size_t size) {
  constexpr std::uintptr_t kHuge = 2 << 20;
  if (size < 4 * kHuge) return;
  // The start is rounded up and the end down, so the advice covers only whole 2 MiB pages inside
  // the buffer. An 8 MiB buffer that begins 1 MiB past a boundary gets 6 MiB advised.
  const auto start = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

// libcurl passes one header line per call. Returning any other number than the bytes given would
// fail the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK": a new status line (after a 1xx, the next answer's).
    const auto space = line.find(' ');
    long code = 0;
    if (space != std::string_view::npos) {
      for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        code = code * 10 + (line[i] - '0');
        // Stops after a fourth digit, so a long run of digits cannot overflow code.
        if (code > 999) break;
      }
    }
    // Overwrites the status of an earlier answer. After a 1xx the blank line leaves headers_done
    // false, and the header clock keeps running.
    t->status = code;
  } else if ((line == "\r\n" || line == "\n") && t->status >= 200) {
    t->headers_done = true;
  }
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  // The first test keeps the subtraction from wrapping below zero. With max_answer 100 and 70
  // bytes held, a piece of 40 is refused because 70 > 60.
  if (len > t->max_answer || t->body.size() > t->max_answer - len) {
    t->too_large = true;
    return 0;  // fails the transfer with CURLE_WRITE_ERROR
  }
  // Done once, at the first piece: room for the announced length spares the body repeated growing
  // and copying. An answer without a length simply grows as it comes.
  if (!t->reserved) {
    t->reserved = true;
    curl_off_t expected = -1;
    if (curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected) == CURLE_OK &&
        expected > 0) {
      // An announced length over the limit fails here, before anything is allocated for it.
      if (static_cast<std::uint64_t>(expected) > t->max_answer) {
        t->too_large = true;
        return 0;
      }
      t->body.reserve(static_cast<std::size_t>(expected));
      prefer_huge_pages(t->body.data(), t->body.capacity());
    }
  }
  t->body.append(data, len);
  return len;
}

// libcurl calls this once the connection stands and before the request goes out, so a request
// without a body is timed from here.
int on_prereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->sent = (*t->now)();
  t->sending = true;
  return CURL_PREREQFUNC_OK;
}

// Called often during a transfer, and about once a second when nothing moves, which is what lets a
// silent server be noticed. It watches the body's speed after the headers and the header clock
// before them.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = (*t->now)();
  if (t->headers_done) {
    // The first call after the headers opens the window with the bytes already received as its
    // base. A clock that has gone backwards opens a new one too.
    if (!t->window_start || now < *t->window_start) {
      t->window_start = now;
      t->window_bytes = dlnow;
      return 0;
    }
    if (now - *t->window_start < kLowSpeedWindow) return 0;
    // The threshold is 16 * 60 = 960 bytes: a window that brought 959 aborts, one that brought 960
    // starts the next. The check falls on the first call at or after 60 s, so a window can run
    // slightly longer.
    if (dlnow - t->window_bytes < kLowSpeedBytes * kLowSpeedWindow.count()) {
      t->stalled = true;
      return 1;  // aborts with CURLE_ABORTED_BY_CALLBACK
    }
    t->window_start = now;
    t->window_bytes = dlnow;
    return 0;
  }
  // While part of the upload is outstanding the clock moves along, so a slow upload cannot use up
  // the response timeout.
  if (ultotal > 0 && ulnow < ultotal) {
    t->sent = now;
    return 0;
  }
  // The test now > sent keeps a clock that went backwards from counting as a timeout.
  if (t->sending && now > t->sent && now - t->sent > t->response_timeout) {
    t->header_timed_out = true;
    return 1;  // aborts with CURLE_ABORTED_BY_CALLBACK
  }
  return 0;
}

bool is_numeric_host(const std::string& host) {
  // Large enough for either family; the parsed bytes are dropped, as only the success matters.
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Whether the environment names a proxy libcurl might use; the proxy then
// looks the server's name up, not this client.
bool proxy_in_environment() {
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                           "http_proxy"}) {
    const char* v = std::getenv(name);
    // A variable set to an empty text counts as not set.
    if (v && *v) return true;
  }
  return false;
}

// One mutex serves whatever kind of data or access libcurl names, so readers of the share also
// exclude each other.
void lock_share(CURL*, curl_lock_data, curl_lock_access, void* user) {
  static_cast<std::mutex*>(user)->lock();
}
void unlock_share(CURL*, curl_lock_data, void* user) { static_cast<std::mutex*>(user)->unlock(); }

bool transient_errno(int e) {
  switch (e) {
    case ENOBUFS:
    case ECONNREFUSED:
    case ECONNRESET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ECONNABORTED:
    case ENETDOWN:
    case EPIPE:
    case ETIMEDOUT:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string seconds_text(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  std::string s = std::to_string(ms / 1000);
  // Zeros are trimmed only behind a decimal point: 1500 ms becomes "1.500" and then "1.5", while
  // 10 s stays "10". Anything below a millisecond is cut off.
  if (ms % 1000) {
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(ms % 1000));
    s += frac;
    while (s.back() == '0') s.pop_back();
  }
  return s;
}

std::optional<UrlParts> parse_url(std::string_view url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<UrlParts> out;
  const std::string text(url);
  // With no flags, libcurl refuses a URL that has no scheme instead of guessing one.
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    char* user = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      UrlParts p;
      p.scheme = scheme;
      p.host = host;
      p.port = port;
      // An IPv6 host comes back as "[::1]"; inet_pton and the resolver need it as "::1".
      if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') {
        p.host = p.host.substr(1, p.host.size() - 2);
      }
      // Every result but CURLUE_NO_USER counts as a user part, so a user that cannot be read is
      // still reported.
      p.has_user = curl_url_get(u, CURLUPART_USER, &user, 0) != CURLUE_NO_USER;
      const auto start = url.find("://");
      if (start != std::string_view::npos) {
        const auto rest = url.substr(start + 3);
        p.authority = std::string(rest.substr(0, rest.find_first_of("/?#")));
      }
      out = std::move(p);
    }
    // The pointers start as null and curl_free accepts null, so this also covers a URL of which
    // only some parts were read.
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_free(user);
  }
  curl_url_cleanup(u);
  return out;
}

// An Io failure is judged by its system error number, so the same kind can be transient or not:
// ECONNRESET is, EACCES is not.
bool is_transient(const TransportError& e) {
  using K = TransportError::Kind;
  switch (e.kind) {
    case K::Io:
      return transient_errno(e.os_error);
    case K::UnexpectedEof:
    case K::ConnectTimeout:
    case K::HostNotFound:
    case K::LookupFailed:
    case K::OutOfMemory:
      return true;
    case K::Stalled:
      return true;
    case K::HeaderTimeout:
    case K::TooLarge:
    case K::Other:
      return false;
  }
  return false;
}

// perform calls this only when none of the Transfer's flags explains the failure, so the codes of
// its own aborts need no case here.
TransportError classify(int curl_code, int os_error, std::string text) {
  using K = TransportError::Kind;
  TransportError e;
  e.text = std::move(text);
  e.os_error = os_error;
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
      e.kind = K::HostNotFound;
      break;
    case CURLE_COULDNT_CONNECT:
      // A refused or unreachable connection carries the system's number;
      // a failure libcurl reports without one is not retried.
      e.kind = os_error ? K::Io : K::Other;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      // The connect timeout is the only timeout libcurl keeps itself.
      e.kind = K::ConnectTimeout;
      break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      // Without a system error number, a broken send or receive is taken as the peer closing
      // early, which is_transient accepts.
      e.kind = os_error ? K::Io : K::UnexpectedEof;
      break;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      e.kind = K::UnexpectedEof;
      break;
    case CURLE_OUT_OF_MEMORY:
      e.kind = K::OutOfMemory;
      break;
    // Certificate and other TLS handshake failures land here and are therefore not transient.
    default:
      e.kind = K::Other;
      break;
  }
  return e;
}

// resolver_ takes its clock from now_, so now_ must stay declared before it in the class.
Agent::Agent(std::function<Clock::time_point()> now, CachedResolver::Lookup lookup,
             std::string extra_ca_file)
    : now_(now ? std::move(now) : [] { return Clock::now(); }),
      extra_ca_file_(std::move(extra_ca_file)),
      resolver_(now_, std::move(lookup)) {
  global_init();
  CURLSH* share = curl_share_init();
  // Without a share the Agent still works; each handle then keeps its TLS sessions to itself.
  if (share) {
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock_share);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock_share);
    curl_share_setopt(share, CURLSHOPT_USERDATA, &share_mu_);
    // Only TLS sessions are shared, so a handle can resume a session another one set up. Open
    // connections stay with their handle.
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  share_ = share;
}

// Handles go first, because libcurl refuses to free a share that a handle still uses. A handle
// inside perform is not in idle_, so no perform may be running now.
Agent::~Agent() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
  if (share_) curl_share_cleanup(static_cast<CURLSH*>(share_));
}

void* Agent::take_handle() {
  {
    std::lock_guard lock(pool_mu_);
    if (!idle_.empty()) {
      // Takes the handle returned last, whose connections are the likeliest to be still open.
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void Agent::give_back(void* handle) {
  // Clears the options, and with them the pointers into perform's stack, but keeps the open
  // connections and the share.
  curl_easy_reset(static_cast<CURL*>(handle));
  std::lock_guard lock(pool_mu_);
  idle_.push_back(handle);
}

Outcome Agent::perform(const Exchange& x) {
  using K = TransportError::Kind;
  Outcome out;
  const std::string url(x.url);
  const auto parsed = parse_url(url);

  // The client's own lookup, cached, unless the host is an address already
  // or a proxy may have to look it up.
  std::string resolve_entry;
  const bool loopback = parsed && is_loopback_host(parsed->host);
  // A loopback host is looked up here even when a proxy is set, because NOPROXY below sends it
  // directly. A URL that did not parse skips the lookup and is left for libcurl to refuse.
  if (parsed && !is_numeric_host(parsed->host) && (loopback || !proxy_in_environment())) {
    auto found = resolver_.resolve(parsed->scheme + "://" + parsed->authority, parsed->host,
                                   parsed->port);
    if (!found) {
      out.failure = TransportError{K::LookupFailed, 0, found.error().to_string()};
      return out;
    }
    resolve_entry = parsed->host + ":" + parsed->port + ":";
    for (std::size_t i = 0; i < found->size(); ++i) {
      const std::string& a = (*found)[i];
      if (i) resolve_entry += ",";
      resolve_entry += a.find(':') != std::string::npos ? "[" + a + "]" : a;
    }
  }

  auto* h = static_cast<CURL*>(take_handle());
  if (!h) {
    out.failure = TransportError{K::OutOfMemory, 0, "cannot start a transfer"};
    return out;
  }
  Transfer t;
  t.handle = h;
  t.now = &now_;
  t.response_timeout = x.response_timeout;
  t.max_answer = x.max_answer;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  const std::string auth = "Authorization: " + std::string(x.authorization);
  headers = curl_slist_append(headers, auth.c_str());
  if (x.body && !x.content_type.empty()) {
    const std::string ct = "Content-Type: " + std::string(x.content_type);
    headers = curl_slist_append(headers, ct.c_str());
  } else {
    // A name with no value removes the header, so libcurl does not add its default form type to a
    // POST.
    headers = curl_slist_append(headers, "Content-Type:");
  }
  // Bodies go out at once, without waiting for a "100 Continue".
  headers = curl_slist_append(headers, "Expect:");
  if (!resolve_entry.empty()) resolve = curl_slist_append(resolve, resolve_entry.c_str());

  if (share_) curl_easy_setopt(h, CURLOPT_SHARE, static_cast<CURLSH*>(share_));
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect comes back as an ordinary 3xx status, and the Authorization header is not sent on
  // to another place.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Keeps libcurl from using signals for timeouts, which would not work with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!extra_ca_file_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, extra_ca_file_.c_str());
  if (loopback) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024);
  // Upload bodies of tens of MiB go out in the largest pieces libcurl takes.
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 2L * 1024 * 1024);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_prereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  // libcurl leaves on_progress uncalled unless this is 0, and both the header timeout and the
  // stall check would be lost.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  switch (x.method) {
    case Method::Get:
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      break;
    case Method::Post:
    case Method::Put: {
      const std::string_view body = x.body.value_or(std::string_view());
      // The size is given because the body is a view, with no ending zero and possibly zeros
      // inside.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      // libcurl keeps this pointer without copying, so the caller's body must live until perform
      // returns. A null pointer would make libcurl ask its read callback for the data, hence the
      // empty text.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data() ? body.data() : "");
      // POSTFIELDS has made this a POST; only the verb changes.
      if (x.method == Method::Put) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
      break;
    }
    case Method::Delete:
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
  }

  const CURLcode rc = curl_easy_perform(h);
  out.answered = t.headers_done;
  // The flags are tested before the code, because an abort from a callback reaches here only as a
  // general libcurl error.
  if (rc == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    out.status = code ? code : t.status;
    out.body = std::move(t.body);
  } else if (t.header_timed_out) {
    out.failure = TransportError{
        K::HeaderTimeout, 0,
        "no status line and headers within " + seconds_text(x.response_timeout) + " s"};
  } else if (t.stalled) {
    out.failure = TransportError{K::Stalled, 0,
                                 "the answer brought fewer than " + std::to_string(kLowSpeedBytes) +
                                     " bytes a second for " + seconds_text(kLowSpeedWindow) + " s"};
  } else if (t.too_large) {
    out.failure = TransportError{K::TooLarge, 0,
                                 "the answer is larger than " + std::to_string(x.max_answer) +
                                     " bytes, the most this answer may hold"};
  } else {
    long os_error = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_error);
    // libcurl does not fill errbuf for every failure; the general text for the code stands in.
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    out.failure = classify(rc, static_cast<int>(os_error), std::move(text));
  }

  // libcurl holds only pointers to these lists, so they are freed after the transfer and not
  // before.
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  give_back(h);
  return out;
}

}  // namespace tovik::client
