// The writers that never fail write text that is not UTF-8 with U+FFFD:
// nothing a peer, a file system or a user hands over can end the process.

#include <gtest/gtest.h>

#include "protocol/local.h"
#include "protocol/metadata_json.h"
#include "protocol/ops_json.h"
#include "protocol/skip_json.h"
#include "protocol/update.h"
#include "protocol/wire_api.h"

namespace tovik {
namespace {

// 0xFF occurs nowhere in valid UTF-8, so this one byte is what gets replaced; EF BF BD in kFixed
// is U+FFFD in UTF-8.
const std::string kBad = "bad\xff";
const std::string kFixed = "bad\xEF\xBF\xBD";

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Passes kBad through each writer and looks for kFixed in the place of the bad text. The note, the
// metadata and the changes are also read back: the repaired text must still parse, or the failure
// would only move from writer to reader.
TEST(TotalWriters, TextThatIsNotUtf8IsWrittenWithReplacements) {
  const std::string note = ops::to_json(Op(Op::Note{ObjectId{}, kBad, {}}));
  EXPECT_TRUE(holds(note, "\"text\":\"" + kFixed + "\"")) << note;
  EXPECT_TRUE(ops::op_from_json(note).ok());

  Metadata m;
  m.records[RecordKey{"ns" + kBad, "name"}] = "value";
  // Only the key is text here; the value "1" is written as it stands, as the bare JSON number 1.
  m.unknown["k" + kBad] = "1";
  const std::string meta = protocol::metadata::to_json(m);
  EXPECT_TRUE(holds(meta, "\"ns" + kFixed + "\"")) << meta;
  EXPECT_TRUE(holds(meta, "\"k" + kFixed + "\":1")) << meta;
  EXPECT_TRUE(protocol::metadata::from_json(meta).ok());

  ChangesResponse changes;
  changes.changes.push_back(Change{});
  changes.changes[0].device_name = kBad;
  const std::string answer = wire::to_json(changes);
  EXPECT_TRUE(holds(answer, "\"device_name\":\"" + kFixed + "\"")) << answer;
  EXPECT_TRUE(wire::read_changes(answer).ok());

  // The whole object is compared, so the order of the fields is fixed here as well.
  const std::string skip = skip::to_json(Skip{kBad, SkipKind::ReadError, kBad});
  EXPECT_EQ(skip, "{\"path\":\"" + kFixed + "\",\"kind\":\"read_error\",\"detail\":\"" + kFixed + "\"}");

  const std::string request = local::write_request(local::Request::undelete({kBad}));
  EXPECT_EQ(request, "{\"op\":\"undelete\",\"ids\":[\"" + kFixed + "\"]}\n");

  protocol::update::State state;
  state.status.error = kBad;
  const std::string state_file = protocol::update::state_text(state);
  EXPECT_TRUE(holds(state_file, "\"error\": \"" + kFixed + "\"")) << state_file;
}

}  // namespace
}  // namespace tovik
