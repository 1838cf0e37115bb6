// The JSON forms of contents, revision bodies, links, conflict marks, object
// kinds and operations, and the reading of a server's OpReject. The compact
// text of an operation is what a commit stores and sends, and the compact
// text of a Content goes into digests: their bytes never change.
#pragma once

#include <string>
#include <string_view>

#include "protocol/error.h"
#include "protocol/ops.h"

namespace tovik {
namespace json {
class Reader;
class Writer;
}  // namespace json

// {"type":"dir"}, {"type":"symlink","target":base64},
// {"type":"file","manifest":hex,"size":n}.
Result<void> json_read(json::Reader& r, Content& v);
void json_write(json::Writer& w, const Content& v);
// {"content":…,"metadata":…}.
Result<void> json_read(json::Reader& r, RevisionBody& v);
void json_write(json::Writer& w, const RevisionBody& v);
// {"parent":hex,"name":base64}.
Result<void> json_read(json::Reader& r, Link& v);
void json_write(json::Writer& w, const Link& v);
// {"object":hex,"competing_revision":hex}.
Result<void> json_read(json::Reader& r, ConflictOf& v);
void json_write(json::Writer& w, const ConflictOf& v);
// "file", "dir" or "symlink".
Result<void> json_read(json::Reader& r, ObjectKind& v);
void json_write(json::Writer& w, ObjectKind v);
// Tagged by "op"; optional members left out when absent or empty.
Result<void> json_read(json::Reader& r, Op& v);
void json_write(json::Writer& w, const Op& v);
// {"reject":kind,"object":hex}, the two keys in either order; only read.
Result<void> json_read(json::Reader& r, OpReject& v);

namespace ops {

// Compact texts; never fail: text that is not UTF-8 (a note's) is written
// with U+FFFD.
std::string to_json(const Op& op);
std::string to_json(const Content& content);
// From a whole JSON text.
Result<Op> op_from_json(std::string_view text);
Result<Content> content_from_json(std::string_view text);
Result<OpReject> reject_from_json(std::string_view text);

}  // namespace ops
}  // namespace tovik
