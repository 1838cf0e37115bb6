// The state's blobs: the first byte picks a decoder (a base node; a row
// against no node or against a fixed node; a manifest blob), the rest is
// its input. Decoding never crashes; what decodes encodes to a blob that
// decodes to the same value. Any text stored as a manifest reads back as
// itself under its own hash.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "engine/state/blobs.h"

namespace {

using namespace tovik;
namespace rec = engine::record;

const Node& fixed_node() {
  static const Node node = [] {
    Node n;
    n.rev.bytes()[0] = 1;
    n.body.content = Content::file(5, Hash::of(std::string_view("x")));
    n.body.metadata.mode = 0644;
    n.body.metadata.mtime = Timestamp{1700000000, 0};
    n.body.metadata.btime = Timestamp{1600000000, 5};
    n.links.insert(Link(kRootId, Name::make("a").take()));
    return n;
  }();
  return node;
}

void check_row(std::span<const std::uint8_t> in, const Node* base) {
  auto row = rec::decode_row(in, base);
  if (!row.ok()) {
    if (row.error().message() != rec::kRowDoesNotParse) std::abort();
    return;
  }
  const rec::Blob again = rec::encode_row(*row, base);
  auto back = rec::decode_row(again, base);
  if (!back.ok() || !(*back == *row) || rec::encode_row(*back, base) != again) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      auto node = rec::decode_node(in);
      if (!node.ok()) {
        if (node.error().message() != rec::kNodeDoesNotParse) std::abort();
        return 0;
      }
      const rec::Blob again = rec::encode_node(*node);
      auto back = rec::decode_node(again);
      if (!back.ok() || !(*back == *node) || rec::encode_node(*back) != again) std::abort();
      return 0;
    }
    case 1: check_row(in, nullptr); return 0;
    case 2: check_row(in, &fixed_node()); return 0;
    case 3: {
      // A blob read under the hash of whatever text it holds.
      auto text = rec::decode_manifest(in, Hash());
      if (text.ok()) std::abort();  // nothing hashes to zeros
      return 0;
    }
    default: {
      const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
      const Hash hash = Hash::of(text);
      const rec::Blob blob = rec::encode_manifest(text);
      auto back = rec::decode_manifest(blob, hash);
      if (!back.ok() || *back != text) std::abort();
      return 0;
    }
  }
}
