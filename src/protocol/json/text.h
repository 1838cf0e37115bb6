// Texts shared by the reader and the writers.
#pragma once

#include <string>
#include <string_view>

namespace tovik::json {

class Value;

// The shortest text that reads back as the same double: "1.5", "1.0",
// "1e21", "1.2345e-7"; the form of the writers and of messages.
std::string format_f64(double d);

// A string as messages quote it: between double quotes, with quotes,
// backslashes and characters that do not print escaped.
std::string debug_string(std::string_view text);

// What a value is, as refusals name it: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& v);

// Appends `text` as a JSON string, quotes included.
void append_string(std::string& out, std::string_view text);

}  // namespace tovik::json
