// Lines of the local API and the daemon's status file: reading must never
// crash, and whatever reads writes back to a text that reads to the same
// value and writes to itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/local.h"

namespace {

void check_request(std::string_view input) {
  auto q = tovik::local::read_request(input);
  if (!q.ok()) {
    if (q.error().message().empty()) std::abort();
    return;
  }
  const std::string line = tovik::local::write_request(*q);
  auto again = tovik::local::read_request(line);
  if (!again.ok() || !(*again == *q) || tovik::local::write_request(*again) != line) std::abort();
}

void check_reply(std::string_view input) {
  auto r = tovik::local::read_reply(input);
  if (!r.ok()) {
    if (r.error().message().empty()) std::abort();
    return;
  }
  // Everything read is UTF-8, so everything read can be written.
  auto line = tovik::local::encode_reply(*r);
  if (!line.ok()) std::abort();
  auto again = tovik::local::read_reply(*line);
  if (!again.ok() || !(*again == *r)) std::abort();
  auto line2 = tovik::local::encode_reply(*again);
  if (!line2.ok() || *line2 != *line) std::abort();
}

void check_status_file(std::string_view input) {
  auto s = tovik::local::read_status_file(input);
  if (!s.ok()) return;
  auto text = tovik::local::status_file_text(*s);
  if (!text.ok()) std::abort();
  auto again = tovik::local::read_status_file(*text);
  if (!again.ok() || !(*again == *s)) std::abort();
  // The file and the reply line carry the same status.
  auto line = tovik::local::encode_reply(tovik::Reply{*s});
  if (!line.ok()) std::abort();
  auto reply = tovik::local::read_reply(*line);
  if (!reply.ok() || !(std::get<tovik::DaemonStatus>(reply->value) == *s)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > tovik::local::kMaxLine) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_request(input);
  check_reply(input);
  check_status_file(input);
  return 0;
}
