// Operations, contents, metadata, refusals and skips read from JSON: reading
// must never crash; what reads is written back in a form that reads as the
// same value and writes the same bytes again; and an operation that reads is
// applied to a small tree, which is left unchanged when it refuses.
// The first byte picks the reader.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/metadata_json.h"
#include "protocol/ops_json.h"
#include "protocol/skip_json.h"
#include "protocol/tree.h"
#include "round_trip.h"

using namespace tovik;

namespace {

using fuzz::round_trip;

const Tree& small_tree() {
  static const Tree tree = [] {
    Tree t;
    ObjectId dir, file;
    dir.bytes()[15] = 1;
    file.bytes()[15] = 2;
    (void)t.apply(Op::Create{dir, RevisionId{}, RevisionBody{}, Link{kRootId, Name::trusted("a")}, std::nullopt});
    (void)t.apply(Op::Create{file, RevisionId{}, RevisionBody{Content::file(0, Hash{}), Metadata{}},
                             Link{dir, Name::trusted("b")}, std::nullopt});
    return t;
  }();
  return tree;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      round_trip<Op>(text, ops::op_from_json, [](const Op& op) { return ops::to_json(op); });
      auto op = ops::op_from_json(text);
      if (op.ok()) {
        Tree t = small_tree();
        if (t.apply(*op) && !(t == small_tree())) std::abort();
      }
      break;
    }
    case 1:
      round_trip<Content>(text, ops::content_from_json, [](const Content& c) { return ops::to_json(c); });
      break;
    case 2:
      round_trip<Metadata>(text, protocol::metadata::from_json,
                           [](const Metadata& m) { return protocol::metadata::to_json(m); });
      break;
    case 3:
      (void)ops::reject_from_json(text);
      break;
    default:
      round_trip<Skip>(text, skip::from_json, [](const Skip& s) { return skip::to_json(s); });
      break;
  }
  return 0;
}
