// Every body read from the server, and the commit text read from the outbox:
// reading must never crash; what reads is written back in a form that reads
// as the same value and writes the same bytes again. The first byte picks
// the reader.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/wire_api.h"
#include "round_trip.h"

using namespace tovik;

namespace {

template <class Read>
void round_trip(std::string_view text, Read read) {
  fuzz::round_trip(text, read, [](const auto& v) { return wire::to_json(v); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 11) {
    case 0:
      round_trip(text, wire::read_info);
      break;
    case 1:
      round_trip(text, wire::read_me);
      break;
    case 2:
      round_trip(text, wire::read_sign_in_ticket);
      break;
    case 3:
      round_trip(text, wire::read_folder_name);
      break;
    case 4:
      round_trip(text, wire::read_members);
      break;
    case 5:
      round_trip(text, wire::read_changes);
      break;
    case 6:
      round_trip(text, wire::read_conflicts);
      break;
    case 7:
      round_trip(text, wire::read_hash_list);
      break;
    case 8:
      round_trip(text, wire::read_commit_response);
      break;
    case 9:
      round_trip(text, wire::read_commit_request);
      break;
    default: {
      // An access level wherever an answer holds one.
      auto m = wire::read_members(text);
      if (m.ok())
        for (const Member& member : *m) (void)wire::access_body(member.access);
      break;
    }
  }
  return 0;
}
