// The self-updater's vocabulary: release versions, the signed documents of the
// release feed with their acceptance, the matching, fetching and checking of a
// release's files, and the updater's settings, state and status.
//
// Nothing of a feed's answer is trusted before one of its Ed25519 signatures,
// made by a trusted key over the exact bytes of the release text, checks out.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/error.h"

struct evp_md_ctx_st;  // OpenSSL's digest context

namespace tovik::json {
class Reader;
class Writer;
}  // namespace tovik::json

namespace tovik::protocol::update {

// ---------------------------------------------------------------- versions

// A parsed version text: dot-separated release numbers and an optional
// pre-release text. Messages show the text a version was parsed from; a
// Version has no text form of its own.
struct Version {
  std::vector<std::uint64_t> numbers;      // at least one
  std::optional<std::string> pre_release;  // never empty when present

  // Trims Unicode white space, drops every leading lower-case 'v', takes the
  // text after the first '-' as the pre-release and reads the rest as
  // '.'-separated unsigned 64-bit numbers (digits, one optional leading '+').
  // None when the text is not a version.
  static std::optional<Version> parse(std::string_view text);

  // Numbers position by position (a missing one counts as 0), then the
  // pre-release: none is newer than any; two compare bytewise.
  static std::weak_ordering partial_cmp(const Version& a, const Version& b);

  // Equality is that of the order: 1.2 equals 1.2.0.
  friend std::weak_ordering operator<=>(const Version& a, const Version& b) {
    return partial_cmp(a, b);
  }
  friend bool operator==(const Version& a, const Version& b) { return partial_cmp(a, b) == 0; }
};

// ------------------------------------------------------- the feed's documents

// How a program is installed: its bare executable, or a gzip-compressed tar
// archive that holds its application bundle.
enum class Form : std::uint8_t { Binary, App };
std::string_view form_text(Form f);  // "binary", "app"

// One signature over a release: base64 texts of an Ed25519 public key (32
// bytes) and of the signature (64 bytes).
struct Signature {
  std::string key;
  std::string signature;
};

// A feed's answer: the release description as a JSON text, and the
// signatures over it in the order they are tried.
struct Signed {
  std::string release;
  std::vector<Signature> signatures;
};

// One downloadable file of a release.
struct ReleaseFile {
  std::string program;   // "tovik" or "tovik-tray"
  std::string platform;  // build_platform() of the build it is for
  Form form = Form::Binary;
  std::string url;       // with a scheme, an absolute path, or relative to the feed
  std::uint64_t size = 0;
  std::string sha256;    // 64 hex digits of either case
};

struct Release {
  std::string version;  // as written; parses as a Version once accepted
  std::uint32_t protocol = 0;
  std::int64_t published = 0;
  std::string notes;
  std::vector<ReleaseFile> files;
};

// A release that passed acceptance, with its parsed version.
struct Accepted {
  Release release;
  Version version;
};

// The 16 bytes that begin every signed message, so that a release signature
// can never be taken for a signature made for anything else.
inline constexpr std::string_view kSignatureDomain = "tovik release v1";

// The bytes a release signature covers: the domain, a line feed, the release
// text exactly as it stands in `Signed::release` (escapes resolved).
std::string signed_message(std::string_view release);

// The longest feed answer the updater reads, and the largest file it fetches.
inline constexpr std::size_t kMaxFeedBytes = 1048576;
inline constexpr std::uint64_t kMaxFileSize = 2147483648ULL;

// Succeeds when some signature, tried in document order, names a trusted key
// by the very same base64 text, decodes, and verifies as Ed25519 over
// signed_message(doc.release). Otherwise fails with "the release is not
// signed by a key this build trusts ({n} signature(s), none good): nothing
// was installed", n counting every signature of the document.
Result<void> check_signatures(const Signed& doc, std::span<const std::string> trusted_keys);

// The whole acceptance of a feed's answer: read it as a Signed, check the
// signatures, and only then read the release and parse its version. Errors:
// "the feed's answer is not a signed release" over the reader's error, the
// text of check_signatures, "the signed release does not read" over the
// reader's error, "the release's version {} does not read".
Result<Accepted> accept(std::string_view answer, std::span<const std::string> trusted_keys);

// ------------------------------------------------------ files of a release

// The platform text of this build: "linux-x86_64" or "linux-aarch64".
std::string_view build_platform();

// The first file, in document order, for `program` whose platform equals
// `platform`, or is "macos-universal" while `platform` begins with "macos-".
// Null when the release has nothing for it.
const ReleaseFile* find_file(const Release& release, std::string_view program,
                             std::string_view platform);

// Where a file's `url` points, given the feed address that answered: a url
// with "://" or beginning with "/" stands as it is; any other is appended to
// the feed address cut after its last '/' or '\'; a feed address with
// neither leaves the url as it is.
std::string resolve_url(std::string_view feed, std::string_view url);

// How an address (a feed or a resolved url) is fetched.
struct Location {
  enum class Kind : std::uint8_t { Http, Local };
  Kind kind;
  std::string where;  // the URL for Http, the file's path for Local
};
// An http:// or https:// URL is fetched over HTTP; a file:// URL is the local
// file named by the text after its two slashes; anything else is a path.
Location locate(std::string_view address);

// Refuses a file larger than kMaxFileSize before anything is downloaded.
Result<void> check_size_limit(const ReleaseFile& file);

// A download of `length` bytes whose SHA-256 is `digest_hex` (64 lower-case
// hex digits) is the release's file when the length equals `size` and the
// digest equals `sha256`, letters compared without regard to case.
Result<void> check_download(const ReleaseFile& file, std::uint64_t length,
                            std::string_view digest_hex);

// Whether a release's `sha256` names the digest `digest_hex`.
bool digest_matches(std::string_view sha256, std::string_view digest_hex);

// Incremental SHA-256, for downloads that arrive in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest as 64 lower-case hex digits; the hasher is done after it.
  std::string finish_hex();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

std::string sha256_hex(std::string_view bytes);

// ------------------------------------------------ settings, state, status

// When releases are installed: as they come (the default), when a person
// asks, or the feed is not asked on the updater's own schedule.
enum class Policy : std::uint8_t { Auto, Notify, Off };
std::string_view policy_text(Policy p);  // "auto", "notify", "off"

// The text without Unicode white space at either end.
std::string_view trim_white(std::string_view s);

// A list of feeds or keys as one text: the pieces between commas, each
// trimmed of Unicode white space, the empty ones dropped, in their order. An
// empty or blank text gives an empty list.
std::vector<std::string> split_list(std::string_view text);
// The texts with `between` between each two.
std::string join_list(const std::vector<std::string>& texts, std::string_view between);

// update-settings.json: what the user chose.
struct Settings {
  Policy policy = Policy::Auto;
  std::optional<std::string> feed;  // feeds joined by ","; none: the build's own
  std::vector<std::string> keys;    // trusted base64 keys; empty: the build's own
};

// The updater's visible status. Times are Unix seconds, 0 for never.
struct Status {
  Policy policy = Policy::Auto;
  std::int64_t checked = 0;
  std::optional<std::string> latest;
  std::optional<std::string> answered;
  std::optional<std::string> unanswered;
  std::optional<std::string> available;
  std::optional<std::string> waits;
  std::optional<std::string> installed;
  std::int64_t installed_at = 0;
  std::optional<std::string> error;
  std::int64_t error_since = 0;
  std::vector<std::string> rejected;

  friend bool operator==(const Status&, const Status&) = default;
};

// A newly installed build that has not yet got through a sync.
struct Probation {
  std::string version;
  std::int64_t since = 0;
  std::map<std::string, std::uint32_t> starts;  // root path -> daemon starts

  friend bool operator==(const Probation&, const Probation&) = default;
};

// update-state.json: the status side by side with the probation.
struct State {
  Status status;
  std::optional<Probation> probation;

  friend bool operator==(const State&, const State&) = default;
};

// ------------------------------------------------------------------- JSON
//
// The records read and write with the JSON engine (json::read<T>,
// json::to_compact, json::to_pretty) and nest in other records. A Status
// written compact is the "update" member of a daemon's status.

Result<void> json_read(json::Reader& r, Policy& v);
void json_write(json::Writer& w, Policy v);
Result<void> json_read(json::Reader& r, Form& v);
void json_write(json::Writer& w, Form v);
Result<void> json_read(json::Reader& r, Signature& v);
void json_write(json::Writer& w, const Signature& v);
Result<void> json_read(json::Reader& r, Signed& v);
void json_write(json::Writer& w, const Signed& v);
Result<void> json_read(json::Reader& r, ReleaseFile& v);
void json_write(json::Writer& w, const ReleaseFile& v);
Result<void> json_read(json::Reader& r, Release& v);
void json_write(json::Writer& w, const Release& v);
Result<void> json_read(json::Reader& r, Settings& v);
void json_write(json::Writer& w, const Settings& v);
Result<void> json_read(json::Reader& r, Status& v);
void json_write(json::Writer& w, const Status& v);
Result<void> json_read(json::Reader& r, Probation& v);
void json_write(json::Writer& w, const Probation& v);

// update-state.json: the twelve members of Status at the top level, then
// "probation". Only the object form reads; "probation" is read as it comes
// and every other member is held, the Status members then read from what was
// held (so an enumeration may also be a one-member object with any single
// key naming it, and a repeated key is refused once the object has ended).
Result<State> read_state(std::string_view bytes);
// The whole file, pretty, without a final line feed.
std::string state_text(const State& state);
// update-settings.json, pretty: "policy", "feed" (null when none), "keys".
std::string settings_text(const Settings& settings);

// The two files in the user directory, none when there is no user directory.
// A missing file gives the defaults; a file that cannot be read fails with
// "read {path}" over the system's error; one that does not read fails with
// "{path} does not read as update settings; move it away to use the
// defaults" or "{path} does not read as the updater's state; move it away to
// start a new one" over the reader's error. No user directory: "no directory
// for the update settings", "no directory for the updater's state".
Result<Settings> load_settings(const std::optional<std::string>& user_dir);
Result<State> load_state(const std::optional<std::string>& user_dir);

}  // namespace tovik::protocol::update
