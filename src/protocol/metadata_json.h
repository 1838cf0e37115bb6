// The JSON form of metadata and of the values inside it. Metadata is written
// compact only, and its bytes depend on the value alone (records and further
// members come out sorted), since digests take the text in as written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "protocol/error.h"
#include "protocol/metadata.h"

namespace tovik {
namespace json {
class Reader;
class Writer;
class Value;
}  // namespace json

// {"sec":…,"nsec":…}; also read from [sec, nsec].
Result<void> json_read(json::Reader& r, Timestamp& v);
void json_write(json::Writer& w, const Timestamp& v);
// {"uid":…,"gid":…[,"user":base64][,"group":base64]}.
Result<void> json_read(json::Reader& r, Owner& v);
void json_write(json::Writer& w, const Owner& v);
// {"ns":…,"name":base64,"value":base64}.
Result<void> json_read(json::Reader& r, RecordWire& v);
void json_write(json::Writer& w, const RecordWire& v);
// {"ns":…,"name":base64,"manifest":hex}.
Result<void> json_read(json::Reader& r, NamedStream& v);
void json_write(json::Writer& w, const NamedStream& v);
// The object form only; members this system does not know go into
// `unknown` and are written back after the known ones.
Result<void> json_read(json::Reader& r, Metadata& v);
void json_write(json::Writer& w, const Metadata& v);

namespace protocol::metadata {

// The compact JSON text; never fails: text that is not UTF-8 (a record's
// namespace, a kept member's key) is written with U+FFFD.
std::string to_json(const Metadata& m);
void append_json(std::string& out, const Metadata& m);
// A Metadata from a whole JSON text.
Result<Metadata> from_json(std::string_view text);
// null as none, anything else as a Metadata.
Result<std::optional<Metadata>> from_json_option(std::string_view text);

std::string to_json(const Timestamp& t);
Result<Timestamp> timestamp_from_json(std::string_view text);
Result<std::optional<Timestamp>> timestamp_from_json_option(std::string_view text);

// Whether a key is one of the members a metadata object declares ("mode",
// "owner", ...). Such a key is never kept among the further members.
bool declared_key(std::string_view key);

// Writes the further members, each held text as the JSON value it holds
// (null for one that does not read, which no reader made), into an object
// the caller opened; a declared key is left out, so the object reads back.
void write_kept(json::Writer& w, const std::map<std::string, std::string>& unknown);

// Sorts the members of every object inside a value by key, bytewise; of a
// key given twice in one object the last stays. This is the form in which
// Metadata keeps the members it does not know.
void sort_deep(json::Value& v);

}  // namespace protocol::metadata
}  // namespace tovik
