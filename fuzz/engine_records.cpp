// The root configuration, the apply policy and the engine's records read
// from JSON: reading must never crash; what reads is written back in a form
// that reads as the same value and writes the same bytes again. The first
// byte picks the reader.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/decide/selection.h"
#include "engine/fs/policy_json.h"
#include "engine/state/config.h"
#include "engine/state/record.h"
#include "protocol/json/json.h"
#include "round_trip.h"

using namespace tovik;
namespace record = tovik::engine::record;

namespace {

using fuzz::round_trip;

template <class T>
void record_round_trip(std::string_view text) {
  round_trip<T>(text, record::from_json<T>, [](const T& v) { return json::to_compact(v).take(); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 13) {
    case 0:
      round_trip<Config>(text, engine::config::from_json,
                         [](const Config& c) { return engine::config::to_pretty(c).take(); });
      break;
    case 1:
      round_trip<ApplyPolicy>(text, engine::policy::from_json,
                              [](const ApplyPolicy& p) { return engine::policy::to_compact(p).take(); });
      break;
    case 2: record_round_trip<Row>(text); break;
    case 3: record_round_trip<Fingerprint>(text); break;
    case 4: record_round_trip<StageIntent>(text); break;
    case 5: record_round_trip<ModeIntent>(text); break;
    case 6: record_round_trip<RelinkIntent>(text); break;
    case 7: record_round_trip<NoteIntent>(text); break;
    case 8: record_round_trip<CopyIntent>(text); break;
    case 9: record_round_trip<Arriving>(text); break;
    case 10:
      round_trip<selection::Excluded>(text, selection::excluded_from_json,
                                      [](const selection::Excluded& e) { return e.to_json(); });
      break;
    case 11: {
      record_round_trip<Steady>(text);
      (void)record::steady_from_json(text);
      break;
    }
    default: record_round_trip<Synced>(text); break;
  }
  return 0;
}
