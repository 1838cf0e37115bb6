/*
 * Finds out whether a newer release exists, decides whether it may go in now, and installs it. run
 * takes the update lock, gathers feeds and keys, then walks the feeds: fetch streams an answer
 * into memory through a sink, verify checks it against the keys, and the first accepted answer
 * ends the search. The programs here that are older than that release become a list of work, which
 * the gates hold back or let through to install. What was learned, or the error, gathers in one
 * Status copy that change_state writes at the end, while the update lock is still held.
 */
#include "engine/update/run.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "protocol/clock.h"
#include "protocol/version.h"

namespace tovik::update {
namespace {

using protocol::update::Location;
using protocol::update::Version;

// The most one read of a local file asks for, and so the largest block fetch_file hands to its
// sink.
constexpr std::size_t kBlock = 65536;

// The standard reason phrase of an HTTP status code.
std::string_view reason_phrase(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 511: return "Network Authentication Required";
    // Empty for a code not listed, so that fetch_http adds no blank after the number: "answered
    // 418" and nothing more.
    default: return "";
  }
}

Error too_long(std::string_view source, std::uint64_t limit) {
  return Error(ErrorKind::Refused,
               std::string(source) + " is longer than the " + std::to_string(limit) + " bytes it may be");
}

// One fetch over HTTP, as curl's callbacks see it.
struct Transfer {
  CURL* handle = nullptr;
  std::string_view source;
  std::uint64_t limit = 0;
  // Borrowed from fetch_http's caller, like source; both have to outlive curl_easy_perform.
  const FetchSink* sink = nullptr;
  // Counts the block that crosses the limit too, although the sink does not get that one.
  std::uint64_t total = 0;
  long status = 0;  // the answer's status, once its body began
  std::optional<Error> failed;  // why the body was stopped
};

// Returning fewer bytes than curl handed over makes curl end the transfer with a write error. So 0
// means stop here, and fetch_http reads the real reason from failed or status, not from curl's
// code.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  // Asked at the first block and then kept. Redirects are followed inside curl, so this is the
  // status of the last answer, not that of a redirect on the way.
  if (t->status == 0) curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->status);
  // The body of an answer that is not the document is not read.
  if (t->status != 200) return 0;
  // The limit is checked before the sink sees the block, so a sink that stores what it gets holds
  // at most limit bytes. Exactly limit bytes still pass.
  t->total += len;
  if (t->total > t->limit) {
    t->failed = too_long(t->source, t->limit);
    return 0;
  }
  Result<void> taken = (*t->sink)(std::string_view(data, len), t->total);
  if (!taken) {
    t->failed = std::move(taken).error();
    return 0;
  }
  return len;
}

Result<std::uint64_t> fetch_http(std::string_view source, std::uint64_t limit, const FetchSink& sink,
                                 const FetchHooks& hooks) {
  static std::once_flag once;
  // Global setup has to happen once for the process, before the first handle; call_once covers
  // threads that fetch at the same time.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* h = curl_easy_init();
  if (!h) return Error::other("cannot make an HTTP client").context(std::string(source) + ": cannot be reached");
  // curl needs text that ends in a zero byte, which a string_view does not promise.
  const std::string url(source);
  const std::string agent = "tovik/" + std::string(build_version());
  // curl writes into this buffer while the handle is in use, so it is declared where it outlives
  // the cleanup. It stays empty when curl has no details to give.
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t;
  t.handle = h;
  t.source = source;
  t.limit = limit;
  t.sink = &sink;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // The document is signed, so where it is fetched from does not matter;
  // a redirect may still only lead to another HTTP address.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  // Bounds the whole transfer, connecting and body together, at 1830 seconds; the line above
  // bounds connecting alone at 30.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L + 1800L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 demands that the certificate names the host that was asked; the option before it checks the
  // chain up to a trusted authority.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!hooks.extra_ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, hooks.extra_ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  const CURLcode rc = curl_easy_perform(h);
  long status = t.status;
  // on_body does not run for an answer without a body, so an empty 200 or 404 still has status 0
  // here. The handle must be asked before it is cleaned up. 0 afterwards means that no answer came
  // at all.
  if (status == 0) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);

  // The order of these checks matters. Stopping the body from on_body also makes rc a write error,
  // so the limit's or the sink's own error comes first, then a status other than 200, and only
  // then curl's code.
  if (t.failed) return std::move(*t.failed);
  if (status != 0 && status != 200) {
    std::string text = std::string(source) + " answered " + std::to_string(status);
    if (const std::string_view reason = reason_phrase(status); !reason.empty()) text += " " + std::string(reason);
    return Error(ErrorKind::Refused, text);
  }
  if (rc != CURLE_OK) {
    const std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    Error e = Error::other(why);
    // Without a status the server was not reached; with status 200 the body broke off midway,
    // which is a read error.
    if (status == 0) return std::move(e).context(std::string(source) + ": cannot be reached");
    return std::move(e).context("read " + std::string(source));
  }
  return t.total;
}

Result<std::uint64_t> fetch_file(std::string_view source, const std::string& path, std::uint64_t limit,
                                 const FetchSink& sink) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::os(errno).context("open " + path);
  std::string block(kBlock, '\0');
  std::uint64_t total = 0;
  Result<std::uint64_t> result = std::uint64_t{0};
  while (true) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    // A signal interrupted the read before any byte came, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = Error::os(errno).context("read " + std::string(source));
      break;
    }
    if (n == 0) {
      result = total;
      break;
    }
    total += static_cast<std::uint64_t>(n);
    // Checked before the sink is called, as in on_body. With a limit of 100000, blocks of 65536
    // and 34464 bytes pass; one byte more fails, though the sink has already taken the first
    // block.
    if (total > limit) {
      result = too_long(source, limit);
      break;
    }
    if (Result<void> taken = sink(std::string_view(block.data(), static_cast<std::size_t>(n)), total); !taken) {
      result = std::move(taken).error();
      break;
    }
  }
  ::close(fd);
  return result;
}

// One program to replace.
struct Todo {
  Program program;
  // The version text as found, or "unknown" when a program other than the main one could not tell
  // its version.
  std::string installed;
  ReleaseFile file;
};

// For endings before the run has a state of its own: it reads the status from disk and records
// nothing.
Result<Outcome> with_status(Outcome::Kind kind, std::string version = {}) {
  Outcome o;
  o.kind = kind;
  o.version = std::move(version);
  o.status = TOVIK_TRY(status());
  return o;
}

// What the run decided, once it read the state (before it records it).
struct Decided {
  Outcome::Kind kind = Outcome::Kind::UpToDate;
  std::string version;
};

}  // namespace

Result<std::uint64_t> fetch(std::string_view source, std::uint64_t limit, const FetchSink& sink,
                            const FetchHooks& hooks) {
  // Whatever is not an HTTP address is opened as a local path. The messages about its contents
  // still name source as it was given.
  const Location where = protocol::update::locate(source);
  if (where.kind == Location::Kind::Http) return fetch_http(source, limit, sink, hooks);
  return fetch_file(source, where.where, limit, sink);
}

Result<Accepted> verify(std::string_view body, std::span<const std::string> keys) {
  return protocol::update::accept(body, keys);
}

Result<Outcome> run(const Options& options, const Notes& notes, const RunContext& context) {
  // 1. One update at a time; a person waits for the other one, the worker
  // gives up at once.
  std::optional<fsops::File> held;
  // held stays in scope until run returns, so the lock also covers the recording at the end. An
  // asked run waits up to 900 seconds. With a limit of 0 lock_file tries once and gives back
  // nothing when the lock is taken.
  if (options.asked) {
    {
      // A probe, released at once: only whether someone else holds it.
      Result<std::optional<fsops::File>> probe = lock_file(kUpdateLock, 0);
      if (probe && !*probe) notes("another update is running here; waiting for it to finish");
    }
    held = TOVIK_TRY(lock_file(kUpdateLock, 900));
  } else {
    held = TOVIK_TRY(lock_file(kUpdateLock, 0));
  }
  if (!held) return with_status(Outcome::Kind::LockedOut);

  // 2. to 4. What to ask, and whom to believe.
  const Settings settings = TOVIK_TRY(update::settings());
  const std::vector<std::string> feed_list =
      options.feed ? protocol::update::split_list(*options.feed) : feeds(settings);
  if (feed_list.empty()) return with_status(Outcome::Kind::NoFeed, std::string(kNoFeed));
  // The sources of keys replace one another and are not merged: the run's own keys, else those of
  // the settings, else the build's. A key given for this run therefore shuts out the others.
  std::vector<std::string> keys;
  for (const std::string& k : options.keys)
    for (std::string& piece : protocol::update::split_list(k)) keys.push_back(std::move(piece));
  if (keys.empty()) keys = settings.keys;
  if (keys.empty()) keys = protocol::update::split_list(build_key());
  if (keys.empty())
    return Error::invalid("no key to check " + protocol::update::join_list(feed_list, ", ") +
                          "'s signature with: this build trusts none, and the settings name none");

  // 5. The status to work on.
  State state = TOVIK_TRY(read_state());
  Status& st = state.status;
  st.policy = settings.policy;
  std::optional<Probation> probation;

  // A lambda, so that each early return, failures included, arrives at the one place that records
  // the result. What it put into st before failing is kept: when an install fails, the time of the
  // check and the latest version are still recorded.
  auto decide = [&]() -> Result<Decided> {
    // 6. The feeds in order, until one answers with a signed release.
    std::vector<std::string> failures;
    std::optional<Accepted> found;
    std::string answered;
    for (const std::string& feed : feed_list) {
      // Fresh for each feed, so that part of an answer that broke off cannot end up in front of
      // the next feed's.
      std::string body;
      Result<std::uint64_t> got = fetch(
          feed, kFeedLimit,
          [&body](std::string_view block, std::uint64_t) -> Result<void> {
            body.append(block);
            return ok();
          },
          context.fetch);
      if (!got) {
        failures.push_back(got.error().to_string());
        continue;
      }
      // A feed whose answer is not accepted counts like one that cannot be reached: its error is
      // noted and the next feed gets its turn.
      Result<Accepted> accepted = verify(body, keys);
      if (!accepted) {
        failures.push_back(std::move(accepted).error().context(feed + " answered").to_string());
        continue;
      }
      found = std::move(accepted).take();
      answered = feed;
      break;
    }
    // Returns before st is touched, so the answered feed, the check time and the latest version
    // stay those of the last run that got an answer.
    if (!found) return Error::other(protocol::update::join_list(failures, "; "));

    // 7. What the feed said.
    const Release& release = found->release;
    const std::string& version = release.version;
    st.answered = answered;
    // Feeds that failed before one answered do not fail the run, but they are kept on record. A
    // clean run clears the note of an earlier one.
    st.unanswered = failures.empty() ? std::nullopt : std::optional<std::string>(protocol::update::join_list(failures, "; "));
    st.checked = clock::now_seconds();
    st.latest = version;

    // 8. and 9. The programs here, and which of them are older.
    const std::string platform(protocol::update::build_platform());
    const std::vector<Program> here = TOVIK_TRY(programs());
    std::vector<Todo> todo;
    for (const Program& program : here) {
      const ReleaseFile* file = protocol::update::find_file(release, program.name, platform);
      if (!file) {
        if (program.name == kMain)
          notes(version + " has no tovik for " + platform + ": nothing here is updated by it");
        continue;
      }
      // A bundle cannot stand in for a bare executable or the other way round, so the run fails
      // here, before anything is replaced.
      if (file->form != program.form)
        return Error::invalid(version + " has " + program.name + " as " +
                              std::string(protocol::update::form_text(file->form)) +
                              ", and here it is installed as " +
                              std::string(protocol::update::form_text(program.form)));
      std::string installed;
      Result<std::string> known = installed_version(program);
      if (known) {
        installed = std::move(known).take();
      } else if (program.name == kMain) {
        // The main program's version has to be known; another program that cannot tell its own is
        // replaced instead.
        return std::move(known).error();
      } else {
        notes(known.error().to_string() + "; replacing it");
        installed = "unknown";
      }
      const std::optional<Version> now = Version::parse(installed);
      // An equal or newer program is left alone, so a feed that offers an older release downgrades
      // nothing. With 1.4.0 here and 1.4.0 offered it is skipped; with 1.3.9 here it goes on the
      // list. Text that does not parse as a version counts as older.
      if (now && !(*now < found->version)) continue;
      todo.push_back(Todo{program, installed, *file});
    }

    // 10. Nothing older: up to date. Else the gates, the first that holds
    // keeps the release waiting.
    if (todo.empty()) {
      st.available.reset();
      st.waits.reset();
      return Decided{Outcome::Kind::UpToDate, version};
    }
    st.available = version;
    // Each gate is tried only while waits is empty, so the first reason is the one recorded. An
    // asked run passes the rejection and policy gates, but still meets the protocol gate unless
    // any_protocol is set, and the install gate unless install is set.
    std::optional<std::string> waits;
    const bool rejected =
        std::find(st.rejected.begin(), st.rejected.end(), version) != st.rejected.end();
    if (!options.asked && rejected) {
      waits = version + " was taken back on this device, so it is installed only when a person asks, "
                        "`tovik update now`";
    }
    if (!waits && release.protocol != kSpokenProtocol && !options.any_protocol && context.servers) {
      if (std::optional<std::string> reason = context.servers(release.protocol))
        waits = version + " speaks protocol " + std::to_string(release.protocol) +
                ", and this device's servers are not all known to: " + *reason + ". It is installed once they are";
    }
    if (!waits && !options.install) waits = version + " is not installed yet: `tovik update now` installs it";
    if (!waits && settings.policy != Policy::Auto && !options.asked)
      waits = "updates here are set to " + std::string(protocol::update::policy_text(settings.policy)) +
              ": `tovik update now` installs " + version;
    if (waits) {
      st.waits = std::move(waits);
      return Decided{Outcome::Kind::HeldBack, version};
    }

    // 11. Install each in order; one that fails ends the run, and those
    // replaced before it stay replaced.
    for (const Todo& t : todo) {
      notes(t.program.name + " " + t.installed + " -> " + version + ": " + t.program.path);
      // Resolved against the feed that answered, which need not be the first in the list.
      const std::string address = protocol::update::resolve_url(answered, t.file.url);
      Result<void> done = install(t.program, t.file, address, version);
      if (!done) return std::move(done).error().context(t.program.name + " is still " + t.installed);
    }

    // 12. Installed.
    st.available.reset();
    st.waits.reset();
    st.installed = version;
    st.installed_at = clock::now_seconds();
    // Installing it again on request lifts the earlier rejection, so later unasked runs are not
    // held back by it.
    std::erase(st.rejected, version);
    probation = Probation{version, st.installed_at, {}};
    return Decided{Outcome::Kind::InstalledNow, version};
  };

  Result<Decided> decided = decide();

  // 14. Record what the run found, or its failure.
  if (!decided) {
    const std::string text = decided.error().to_string();
    // Marks when this error began, not when it last happened. The same text at 100 and again at
    // 200 keeps 100; a different text starts anew.
    if (!st.error || *st.error != text) st.error_since = clock::now_seconds();
    st.error = text;
  } else {
    st.error.reset();
  }
  // The copy read at the start can be many minutes old by now. change_state reads the file again
  // under its lock, and only the status is replaced, plus the probation when something was
  // installed; the rest stays as it is on disk.
  Result<State> recorded = change_state([&](State& file) {
    file.status = st;
    if (probation) file.probation = probation;
  });
  // Failing to record comes before the run's own result, even when that is an error too.
  if (!recorded) return std::move(recorded).error();
  if (!decided) return std::move(decided).error();
  Outcome out;
  out.kind = decided->kind;
  out.version = decided->version;
  out.status = st;
  return out;
}

}  // namespace tovik::update
