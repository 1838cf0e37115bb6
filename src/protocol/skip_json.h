// The JSON form of a skip: {"path":…,"kind":…[,"detail":…]}. The compact text
// is also what the scan's digest takes in, so its bytes never change.
#pragma once

#include <string>
#include <string_view>

#include "protocol/error.h"
#include "protocol/skip.h"

namespace tovik {
namespace json {
class Reader;
class Writer;
}  // namespace json

Result<void> json_read(json::Reader& r, SkipKind& v);
void json_write(json::Writer& w, SkipKind v);
Result<void> json_read(json::Reader& r, Skip& v);
void json_write(json::Writer& w, const Skip& v);

namespace skip {

// The compact JSON text of a skip.
std::string to_json(const Skip& s);
// A skip from a whole JSON text.
Result<Skip> from_json(std::string_view text);

}  // namespace skip
}  // namespace tovik
