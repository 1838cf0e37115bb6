/*
 * Maps a root's configuration to and from JSON and checks device names. One record table names the
 * members and drives both reading and writing, so the pretty text, the compact text and the digest
 * all follow it. The token goes through its own form, which keeps a misplaced value out of the
 * error text. The name check stands apart: reading a configuration here doesn't run it.
 */
#include "engine/state/config.h"

#include "engine/fs/policy_json.h"
#include "protocol/json/json.h"

namespace tovik {
namespace {

const json::Enum<Filenames> kFilenames({
    {Filenames::Portable, "portable"},
    {Filenames::Faithful, "faithful"},
});

// What a refusal says it found, without the value itself.
std::string_view found_kind(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Null: return "null";
    case json::Value::Kind::Bool: return "boolean";
    case json::Value::Kind::U64:
    case json::Value::Kind::I64: return "integer";
    case json::Value::Kind::F64: return "floating point";
    case json::Value::Kind::String: return "string";
    case json::Value::Kind::Array: return "sequence";
    case json::Value::Kind::Object: return "map";
  }
  // Reached only by a kind outside the cases above; it also gives the function a return on every
  // path.
  return "value";
}

// The token: a plain string, but a value of another kind is refused without
// quoting it, since whatever stands there was meant to be secret.
struct Token : json::FormTag {
  static Result<void> read(json::Reader& r, std::string& v) {
    // The value is read whole whatever its kind, so the refusal can be built from the kind alone:
    // a token of 12345 yields "invalid type: integer, expected a string", without the digits.
    json::Value value;
    TOVIK_TRY(r.read_value(value));
    if (value.kind() != json::Value::Kind::String)
      return r.error("invalid type: " + std::string(found_kind(value)) + ", expected a string");
    v = value.as_string();
    return ok();
  }
  static void write(json::Writer& w, const std::string& v) { w.string(v); }
};

// A required member must be present, while a defaulted one may be missing: a text without
// "filenames" reads as Faithful.
const json::Record<Config> kConfig = json::Record<Config>("Config")
                                         .required("server", &Config::server)
                                         .required("namespace", &Config::ns)
                                         .required("token", &Config::token, Token{})
                                         .required("device", &Config::device)
                                         .required("device_name", &Config::device_name)
                                         .defaulted("policy", &Config::policy, ApplyPolicy::defaults())
                                         .defaulted("filenames", &Config::filenames, Filenames::Faithful)
                                         .defaulted("allow_http", &Config::allow_http, false);

}  // namespace

Result<void> json_read(json::Reader& r, Filenames& v) { return kFilenames.read(r, v); }
void json_write(json::Writer& w, Filenames v) { kFilenames.write(w, v); }
Result<void> json_read(json::Reader& r, Config& v) { return kConfig.read(r, v); }
void json_write(json::Writer& w, const Config& v) { kConfig.write(w, v); }

namespace engine::config {

Result<std::string> to_pretty(const Config& c) { return json::to_pretty(c); }
Result<std::string> to_compact(const Config& c) { return json::to_compact(c); }
Result<void> hash_into(Hasher& h, const Config& c) {
  // The text is built whole before the digest sees a byte, so a failed encoding can't leave half a
  // configuration in it.
  auto text = to_compact(c);
  if (!text.ok()) return std::move(text).error();
  h.update(*text);
  return ok();
}
Result<Config> from_json(std::string_view bytes) { return json::read<Config>(bytes); }
Result<Filenames> filenames_from_json(std::string_view text) { return json::read<Filenames>(text); }

Result<void> ensure_clean_name(std::string_view name) {
  // The size counts bytes, not letters: 33 letters of two bytes each make 66 and are refused.
  if (name.size() > 64)
    return Error::invalid("a device name is at most 64 bytes, since it becomes part of conflict file names");
  if (name.find('/') != std::string_view::npos)
    return Error::invalid("a device name cannot contain `/`, since it becomes part of conflict file names");
  // The bytes must be unsigned: where char is signed, each byte from 0x80 up would be negative,
  // fall below 0x20 and get every non-ASCII UTF-8 name refused.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F)
      return Error::invalid(
          "a device name cannot contain control characters, since it becomes part of conflict file names");
  return ok();
}

}  // namespace engine::config
}  // namespace tovik
