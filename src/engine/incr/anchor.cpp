/*
 * Writes an anchor as JSON and reads it back through Stored, which has the reserved places as a
 * list where Anchor has a set. Writing follows the set's order, so equal anchors give equal text;
 * reading merges duplicates.
 */
#include "engine/incr/anchor.h"

#include <vector>

#include "protocol/json/json.h"
#include "protocol/ops_json.h"

namespace tovik::incr {
namespace {

// The stored form: the reserved places as a list.
struct Stored {
  std::uint32_t format = kAnchorFormat;
  Hash inputs;
  std::vector<Link> reserved;
};

const json::Record<Stored> kStored = json::Record<Stored>("Anchor")
                                         .required("format", &Stored::format)
                                         .required("inputs", &Stored::inputs)
                                         .required("reserved", &Stored::reserved);

// This pair of functions lets the generic JSON calls below handle Stored.
Result<void> json_read(json::Reader& r, Stored& v) { return kStored.read(r, v); }
void json_write(json::Writer& w, const Stored& v) { kStored.write(w, v); }

}  // namespace

Result<std::string> Anchor::to_json() const {
  Stored s{format, inputs, std::vector<Link>(reserved.begin(), reserved.end())};
  return json::to_compact(s);
}

Result<Anchor> Anchor::parse(std::string_view text) {
  Stored s = TOVIK_TRY(json::read<Stored>(text));
  // The format is passed on as read, so a caller has to compare it with kAnchorFormat.
  return Anchor{s.format, s.inputs, std::set<Link>(s.reserved.begin(), s.reserved.end())};
}

}  // namespace tovik::incr
