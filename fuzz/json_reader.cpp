// Fuzzes the JSON reader: any input is read as a kept value, skipped, and
// read as a small record with an enumeration and a tagged union; whatever
// reads is written and read back to the same value.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/json/json.h"

namespace fuzzjson {

using namespace tovik;

// The spellings in kKind are the JSON form of these values. An enumerator added here needs a pair
// there too, as the compiler does not ask for one.
enum class Kind { File, Dir, Symlink };
Result<void> json_read(json::Reader& r, Kind& v);
void json_write(json::Writer& w, const Kind& v);
const json::Enum<Kind> kKind({{Kind::File, "file"}, {Kind::Dir, "dir"}, {Kind::Symlink, "symlink"}});
Result<void> json_read(json::Reader& r, Kind& v) { return kKind.read(r, v); }
void json_write(json::Writer& w, const Kind& v) { kKind.write(w, v); }

// The two optionals are listed differently in kLeaf: manifest as optional, target as defaulted
// with the base64 codec. One small record thus runs a required, an optional and a coded field
// through the reader.
struct Leaf {
  std::uint64_t size = 0;
  std::optional<Hash> manifest;
  std::optional<std::string> target;
};
struct Empty {};
using Body = std::variant<Leaf, Empty>;
Result<void> json_read(json::Reader& r, Body& v);
void json_write(json::Writer& w, const Body& v);

struct Entry {
  ObjectId id;
  Kind kind = Kind::File;
  std::vector<Name> path;
  std::int64_t time = 0;
  std::uint32_t mode = 0;
  double ratio = 0;
  bool flag = false;
  // A variant starts as its first alternative, so an Entry read without "body" holds a Leaf of
  // size 0, not an Empty.
  Body body;
  // Named by rest() in kEntry, so members that no other field claims are kept here and written out
  // again.
  json::Members extra;
};
Result<void> json_read(json::Reader& r, Entry& v);
void json_write(json::Writer& w, const Entry& v);

const json::Record<Leaf> kLeaf = json::Record<Leaf>("Leaf")
                                     .required("size", &Leaf::size)
                                     .optional("manifest", &Leaf::manifest)
                                     .defaulted("target", &Leaf::target, json::base64);
// Built from kLeaf, so it must stay below it: objects at namespace scope in one file are
// initialised in the order they are defined.
const json::Tagged<Body> kBody =
    json::Tagged<Body>("Body", "type").variant<Leaf>("leaf", kLeaf).unit<Empty>("empty");
Result<void> json_read(json::Reader& r, Body& v) { return kBody.read(r, v); }
void json_write(json::Writer& w, const Body& v) { kBody.write(w, v); }

const json::Record<Entry> kEntry = json::Record<Entry>("Entry")
                                       .required("id", &Entry::id)
                                       .required("kind", &Entry::kind)
                                       .defaulted("path", &Entry::path)
                                       .defaulted("time", &Entry::time)
                                       .defaulted("mode", &Entry::mode)
                                       .defaulted("ratio", &Entry::ratio)
                                       .defaulted("flag", &Entry::flag)
                                       .defaulted("body", &Entry::body)
                                       .rest(&Entry::extra);
Result<void> json_read(json::Reader& r, Entry& v) { return kEntry.read(r, v); }
void json_write(json::Writer& w, const Entry& v) { kEntry.write(w, v); }

}  // namespace fuzzjson

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovik;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  auto value = json::read<json::Value>(input);
  if (value.ok()) {
    // The values are compared, not the texts, because spacing in the input need not survive. Both
    // styles must lead back to the same value.
    for (auto style : {json::Writer::Style::Compact, json::Writer::Style::Pretty}) {
      json::Writer w(style);
      json_write(w, *value);
      // finish() consumes the writer, which is why each style gets a fresh one.
      const std::string text = std::move(w).finish().value();
      auto back = json::read<json::Value>(text);
      if (!back.ok() || !(*back == *value)) std::abort();
    }
  }

  // finish() runs only when skip() succeeded. The test below goes one way: input that skips but
  // does not read as a value is accepted.
  json::Reader skipper(input);
  const bool skipped = skipper.skip().ok() && skipper.finish().ok();
  // Whatever reads as a value also skips.
  if (value.ok() && !skipped) std::abort();

  auto entry = json::read<fuzzjson::Entry>(input);
  if (entry.ok()) {
    // Entry has no equality operator, so the written texts stand in for the values. The first
    // written text is the measure, not the input, which may leave out defaulted members.
    const std::string text = json::to_compact(*entry).value();
    auto back = json::read<fuzzjson::Entry>(text);
    if (!back.ok() || json::to_compact(*back).value() != text) std::abort();
  } else if (entry.error().to_string().find(" at line ") == std::string::npos) {
    std::abort();  // every reading error says where
  }
  return 0;
}
