// Binary records: every reader must refuse bad input without crashing or
// over-allocating, and whatever reads must write back to bytes that read to
// the same value. The first byte picks the reader.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>

#include "protocol/ops.h"
#include "protocol/record.h"

namespace rec = tovik::protocol::record;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Reads with `get`, writes the value with `put`, reads that again and
// requires the same value, with the writer's form a fixed point.
template <class Get, class Put>
void round_trip(std::span<const std::uint8_t> in, Get get, Put put) {
  rec::R r(in);
  auto v = get(r);
  if (!v) return;
  rec::W w;
  put(w, *v);
  rec::R again(w.data());
  auto v2 = get(again);
  check(v2.has_value() && again.empty() && *v2 == *v);
  rec::W w2;
  put(w2, *v2);
  check(w2.size() == w.size() &&
        std::equal(w.data().begin(), w.data().end(), w2.data().begin()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  switch (data[0] % 8) {
    case 0:
      round_trip(in, [](rec::R& r) { return r.uv(); }, [](rec::W& w, std::uint64_t v) { w.uv(v); });
      break;
    case 1:
      round_trip(in, [](rec::R& r) { return r.time(); },
                 [](rec::W& w, const tovik::Timestamp& t) { w.time(t); });
      break;
    case 2:
      round_trip(
          in,
          [](rec::R& r) -> std::optional<std::string> {
            auto b = r.bytes();
            if (!b) return std::nullopt;
            return std::string(*b);
          },
          [](rec::W& w, const std::string& b) { w.bytes(b); });
      break;
    case 3:
      round_trip(in, [](rec::R& r) { return rec::get_ns(r); },
                 [](rec::W& w, const std::string& ns) { rec::put_ns(w, ns); });
      break;
    case 4:
      round_trip(in, rec::get_content, rec::put_content);
      break;
    case 5:
      round_trip(in, rec::get_link, rec::put_link);
      break;
    case 6:
      round_trip(in, rec::get_links, rec::put_links);
      break;
    case 7:
      round_trip(in, rec::get_metadata, rec::put_metadata);
      break;
  }
  return 0;
}
