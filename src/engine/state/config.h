// A root's configuration, kept in `.tovik/config.json`: the server and the
// server folder it syncs with, the access token, this device's id and name,
// the apply policy, the handling of file names and whether plain HTTP is
// allowed.
//
// The token is the user's credential. It lives in the 0600 file and in the
// compact text fed straight into digests, and nowhere else: no error text,
// log line or rendering of a Config shows it, and Config has no printing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/fs/metadata.h"
#include "protocol/error.h"
#include "protocol/ids.h"

namespace tovik {
namespace json {
class Reader;
class Writer;
}  // namespace json

// How a root handles entry names. A root made here is always faithful;
// portable only comes from a file that says so, and is then kept.
enum class Filenames : std::uint8_t { Portable, Faithful };

struct Config {
  // The server's base address, an http or https URL (judged by the client).
  std::string server;
  // The server folder, as it stands in the server's paths ("namespace").
  std::string ns;
  // The bearer token. Never shown anywhere.
  std::string token;
  DeviceId device;
  std::string device_name;
  ApplyPolicy policy;
  Filenames filenames = Filenames::Faithful;
  // Whether a plain-HTTP server other than this machine is allowed.
  bool allow_http = false;

  friend bool operator==(const Config&, const Config&) = default;
};

// "portable" or "faithful"; also read from {"portable":null}.
Result<void> json_read(json::Reader& r, Filenames& v);
void json_write(json::Writer& w, Filenames v);
Result<void> json_read(json::Reader& r, Config& v);
void json_write(json::Writer& w, const Config& v);

namespace engine::config {

// The bytes of `.tovik/config.json`: pretty, the eight members in their
// order, no line feed after the closing brace. A text member that is not
// UTF-8 cannot be written ("text contains invalid UTF-8 characters"); it is
// refused rather than changed, since it may be the token or the server.
Result<std::string> to_pretty(const Config& c);
// The compact text, for digests only: it holds the token, so it is hashed
// at once and never kept, logged or shown. Fails as to_pretty does.
Result<std::string> to_compact(const Config& c);
// Feeds the compact text into a digest without handing it out; on failure
// nothing is fed.
Result<void> hash_into(Hasher& h, const Config& c);

// A configuration from the whole bytes of a `config.json`. Reading errors
// never quote the token.
Result<Config> from_json(std::string_view bytes);
// The file-name handling alone, from a whole JSON text.
Result<Filenames> filenames_from_json(std::string_view text);

// The check of a device name: at most 64 bytes, no "/" and no control
// characters, since it becomes part of conflict file names. The empty name
// passes.
Result<void> ensure_clean_name(std::string_view name);

}  // namespace engine::config
}  // namespace tovik
