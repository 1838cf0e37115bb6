// JSON forms of the feed's documents and of the updater's settings, state and
// status; the acceptance of a feed's answer; the loading of the two files.

#include "protocol/files.h"
#include "protocol/json/json.h"
#include "protocol/update.h"

namespace tovik::protocol::update {
namespace {

// The words in these two tables are what stands in the settings, the status and the signed
// release, so a changed word no longer matches text that has already been written.
const json::Enum<Policy> kPolicy({{Policy::Auto, "auto"}, {Policy::Notify, "notify"}, {Policy::Off, "off"}});
const json::Enum<Form> kForm({{Form::Binary, "binary"}, {Form::App, "app"}});

const json::Record<Signature> kSignature = json::Record<Signature>("Signature")
                                               .required("key", &Signature::key)
                                               .required("signature", &Signature::signature);

// `release` is a whole JSON document carried as text, not a nested object. The outer form is read
// without looking inside it, and accept() parses it with a second read once the signatures have
// been checked.
const json::Record<Signed> kSigned = json::Record<Signed>("Signed")
                                         .required("release", &Signed::release)
                                         .required("signatures", &Signed::signatures);

const json::Record<ReleaseFile> kReleaseFile = json::Record<ReleaseFile>("ReleaseFile")
                                                   .required("program", &ReleaseFile::program)
                                                   .required("platform", &ReleaseFile::platform)
                                                   .required("form", &ReleaseFile::form)
                                                   .required("url", &ReleaseFile::url)
                                                   .required("size", &ReleaseFile::size)
                                                   .required("sha256", &ReleaseFile::sha256);

// A release without "notes" still reads, while any other missing member is refused. The version is
// plain text at this level; accept() is what turns it into a Version.
const json::Record<Release> kRelease = json::Record<Release>("Release")
                                           .required("version", &Release::version)
                                           .required("protocol", &Release::protocol)
                                           .required("published", &Release::published)
                                           .defaulted("notes", &Release::notes)
                                           .required("files", &Release::files);

// No member is required, so a hand-written file may name just what it changes: `{}` reads as
// policy auto with no feed.
const json::Record<Settings> kSettings = json::Record<Settings>("Settings")
                                             .defaulted("policy", &Settings::policy, Policy::Auto)
                                             .optional("feed", &Settings::feed)
                                             .defaulted("keys", &Settings::keys);

// This table serves twice: for a Status on its own, and for the Status members that read_state()
// and state_text() keep flat inside a State. A member added or renamed here therefore changes the
// state file as well.
const json::Record<Status> kStatus = json::Record<Status>("Status")
                                         .defaulted("policy", &Status::policy, Policy::Auto)
                                         .defaulted("checked", &Status::checked)
                                         .optional("latest", &Status::latest)
                                         .optional("answered", &Status::answered)
                                         .optional("unanswered", &Status::unanswered)
                                         .optional("available", &Status::available)
                                         .optional("waits", &Status::waits)
                                         .optional("installed", &Status::installed)
                                         .defaulted("installed_at", &Status::installed_at)
                                         .optional("error", &Status::error)
                                         .defaulted("error_since", &Status::error_since)
                                         .defaulted("rejected", &Status::rejected);

// A map of texts to counts: a JSON object, keys in ascending byte order when
// written; a key given twice keeps its later value.
struct Starts : json::FormTag {
  // The map is emptied first so that entries from an earlier use do not mix with those read. When
  // a count does not read, the error ends the walk and the entries before it stay in `v`, so the
  // map is to be used only on success.
  static Result<void> read(json::Reader& r, std::map<std::string, std::uint32_t>& v) {
    v.clear();
    return r.read_map([&](json::Reader& rr, std::string&& key) -> Result<void> {
      std::uint32_t n = 0;
      TOVIK_TRY(rr.read_u32(n));
      // Assigning through operator[] is what lets the later of two equal keys win: {"a":1,"a":3}
      // leaves a = 3, where emplace() would have kept 1.
      v[std::move(key)] = n;
      return ok();
    });
  }
  static void write(json::Writer& w, const std::map<std::string, std::uint32_t>& v) {
    w.begin_object();
    // std::map iterates in key order, so equal maps give equal text.
    for (const auto& [key, n] : v) {
      w.key(key);
      w.u64(n);
    }
    w.end_object();
  }
};

// `Starts{}` is the form that reads and writes the member, unlike the third argument of "policy"
// above, which is a default value.
const json::Record<Probation> kProbation = json::Record<Probation>("Probation")
                                               .required("version", &Probation::version)
                                               .required("since", &Probation::since)
                                               .defaulted("starts", &Probation::starts, Starts{});

// The State's own member; the Status members stand beside it, read under
// the held-value rules.
const json::Record<State> kState = json::Record<State>("State").optional("probation", &State::probation);

// ------------------------------------------------------------------ files


std::string in_dir(const std::string& dir, std::string_view name) {
  // Exactly one slash is added when `dir` does not end in one: "/a" and "/a/" both give
  // "/a/update-state.json". The empty test has to come first, because back() on an empty string is
  // undefined.
  std::string p = dir;
  if (p.empty() || p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

}  // namespace

// ------------------------------------------------------------ value forms

Result<void> json_read(json::Reader& r, Policy& v) { return kPolicy.read(r, v); }
void json_write(json::Writer& w, Policy v) { kPolicy.write(w, v); }
// Each pair of overloads only ties a type to its table, so a change of form belongs in the table
// and not here.
Result<void> json_read(json::Reader& r, Form& v) { return kForm.read(r, v); }
void json_write(json::Writer& w, Form v) { kForm.write(w, v); }
Result<void> json_read(json::Reader& r, Signature& v) { return kSignature.read(r, v); }
void json_write(json::Writer& w, const Signature& v) { kSignature.write(w, v); }
Result<void> json_read(json::Reader& r, Signed& v) { return kSigned.read(r, v); }
void json_write(json::Writer& w, const Signed& v) { kSigned.write(w, v); }
Result<void> json_read(json::Reader& r, ReleaseFile& v) { return kReleaseFile.read(r, v); }
void json_write(json::Writer& w, const ReleaseFile& v) { kReleaseFile.write(w, v); }
Result<void> json_read(json::Reader& r, Release& v) { return kRelease.read(r, v); }
void json_write(json::Writer& w, const Release& v) { kRelease.write(w, v); }
Result<void> json_read(json::Reader& r, Settings& v) { return kSettings.read(r, v); }
void json_write(json::Writer& w, const Settings& v) { kSettings.write(w, v); }
Result<void> json_read(json::Reader& r, Status& v) { return kStatus.read(r, v); }
void json_write(json::Writer& w, const Status& v) { kStatus.write(w, v); }
// State has no such pair: read_state() and state_text() do its work, because one object has to be
// shared between two tables.
Result<void> json_read(json::Reader& r, Probation& v) { return kProbation.read(r, v); }
void json_write(json::Writer& w, const Probation& v) { kProbation.write(w, v); }

// ------------------------------------------------------------- acceptance

Result<Accepted> accept(std::string_view answer, std::span<const std::string> trusted_keys) {
  // Two documents are read in turn, the signed envelope and then the release inside it. Each step
  // returns at its first failure with a context that tells which of the two did not read.
  auto doc = json::read<Signed>(answer);
  if (!doc) return std::move(doc).error().context("the feed's answer is not a signed release");
  // The signatures are checked before the release text is parsed, so nothing from inside the
  // release is used until this has succeeded. Keep this order when adding steps.
  TOVIK_TRY(check_signatures(*doc, trusted_keys));
  auto release = json::read<Release>(doc->release);
  if (!release) return std::move(release).error().context("the signed release does not read");
  // The version is parsed here so that a release whose version text is malformed is refused as a
  // whole, and the caller gets the parsed Version beside the release.
  auto version = Version::parse(release->version);
  if (!version)
    return Error(ErrorKind::Decode, "the release's version " + release->version + " does not read");
  // The release is moved from only now, since its version text was still needed for the parse and
  // for the error message.
  return Accepted{std::move(release).take(), std::move(*version)};
}

// ------------------------------------------------------------------ state

Result<State> read_state(std::string_view bytes) {
  json::Reader r(bytes);
  State state;
  // One pass over one object fills two targets: "probation" goes to the State itself, the members
  // of kStatus go to `state.status`.
  TOVIK_TRY(kState.read_flattened(r, state, kStatus, state.status));
  // This function drives the Reader itself instead of going through json::read, so it has to end
  // the document itself too.
  TOVIK_TRY(r.finish());
  return state;
}

// Writes the flat object that read_state() takes: the Status members first, in the order of
// kStatus, then "probation" beside them. That key is written whether or not there is a probation.
std::string state_text(const State& state) {
  // Never fails: text that is not UTF-8 (an error's) is written with U+FFFD.
  json::Writer w(json::Writer::Style::Pretty, json::Writer::Text::Lossy);
  w.begin_object();
  // write_members() adds the members to the object opened above; writing the Status through
  // kStatus.write() would nest it in an object of its own.
  kStatus.layout().write_members(w, &state.status);
  // This key is spelled by hand and must stay the same as the one in kState, or a saved probation
  // is not found when the state is read back.
  w.key("probation");
  json_write(w, state.probation);
  w.end_object();
  return json::lossy_text(std::move(w));
}

// Uses the same indented, lossy writer as state_text(), so a text that is not UTF-8 does not make
// the write fail.
std::string settings_text(const Settings& settings) {
  json::Writer w(json::Writer::Style::Pretty, json::Writer::Text::Lossy);
  json_write(w, settings);
  return json::lossy_text(std::move(w));
}

// Tells three cases apart: no user directory is an error, no file gives the default settings, and
// a file that is there must read. An error from reading the file is passed on as it is.
Result<Settings> load_settings(const std::optional<std::string>& user_dir) {
  if (!user_dir) return Error::other("no directory for the update settings");
  const std::string path = in_dir(*user_dir, "update-settings.json");
  auto bytes = TOVIK_TRY(files::read_if_exists(path));
  if (!bytes) return Settings{};
  auto settings = json::read<Settings>(*bytes);
  // A file that does not parse is reported and not replaced by defaults, which would drop a choice
  // such as policy "off" without a word.
  if (!settings)
    return std::move(settings).error().context(
        path + " does not read as update settings; move it away to use the defaults");
  return settings;
}

// Follows the same three cases as load_settings(). The file name must agree with the one in
// state_path(), which builds its path separately.
Result<State> load_state(const std::optional<std::string>& user_dir) {
  if (!user_dir) return Error::other("no directory for the updater's state");
  const std::string path = in_dir(*user_dir, "update-state.json");
  auto bytes = TOVIK_TRY(files::read_if_exists(path));
  // No file yet means a fresh start, so an empty State is returned and nothing is written.
  if (!bytes) return State{};
  auto state = read_state(*bytes);
  if (!state)
    return std::move(state).error().context(
        path + " does not read as the updater's state; move it away to start a new one");
  return state;
}

}  // namespace tovik::protocol::update
