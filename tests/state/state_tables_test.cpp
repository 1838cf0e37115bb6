// Key-value entries, manifests, the outbox, the ledger tables and intents.

#include "engine/state/record.h"
#include "protocol/manifest.h"
#include "protocol/wire_api.h"
#include "state_testutil.h"

namespace tovik::state_test {
namespace {

namespace rec = engine::record;
using state::Stored;

// The generation rises when a stored value really changes: a first write counts, the same text
// again does not, and 'steady' never counts, whether set or removed.
TEST(StateKv, GenerationCountsChangesOfOtherKeys) {
  StateFile f;
  State s = f.open();
  EXPECT_EQ(s.get("never").take(), std::nullopt);
  EXPECT_EQ(generation(s), 1u);
  ASSERT_TRUE(s.set("excluded", "{}").ok());
  EXPECT_EQ(generation(s), 2u);
  ASSERT_TRUE(s.set("excluded", "{}").ok());
  EXPECT_EQ(generation(s), 2u);
  ASSERT_TRUE(s.set("excluded", "{\"x\":1}").ok());
  EXPECT_EQ(generation(s), 3u);
  ASSERT_TRUE(s.set_steady(std::string("{\"s\":1}")).ok());
  EXPECT_EQ(s.get("steady").take(), std::optional<std::string>("{\"s\":1}"));
  ASSERT_TRUE(s.set_steady(std::nullopt).ok());
  EXPECT_EQ(s.get("steady").take(), std::nullopt);
  EXPECT_EQ(generation(s), 3u);
}

// Both numbers are stored as text and read under the same parsing rules, but they differ on bad
// text: generation() succeeds with no value, while cursor() returns the error.
TEST(StateKv, NumbersParse) {
  StateFile f;
  State s = f.open();
  EXPECT_EQ(s.cursor().take(), std::nullopt);
  struct Case {
    std::string text;
    std::optional<std::uint64_t> value;  // none: generation none, cursor fails
    std::string error;
  };
  // Covers the edges of an unsigned 64-bit number: the largest value parses and one more
  // overflows. A leading plus is accepted, a minus or a blank is not, and a plus alone counts as
  // empty.
  const std::vector<Case> cases = {
      {"+42", 42, ""},
      {"0", 0, ""},
      {"18446744073709551615", 18446744073709551615u, ""},
      {"18446744073709551616", std::nullopt, "number too large to fit in target type"},
      {"abc", std::nullopt, "invalid digit found in string"},
      {"x", std::nullopt, "invalid digit found in string"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {" 1", std::nullopt, "invalid digit found in string"},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"+", std::nullopt, "cannot parse integer from empty string"},
  };
  for (const Case& c : cases) {
    // The cursor has to be written first, because its change makes a trigger add one to the
    // generation. In the other order a generation of "0" would read back as 1.
    ASSERT_TRUE(s.set("cursor", c.text).ok());
    // An update of the 'generation' key fires no counting trigger, so the text stays exactly as
    // given.
    exec(s, "UPDATE kv SET value = '" + c.text + "' WHERE key = 'generation'");
    EXPECT_EQ(s.generation().take(), c.value) << c.text;
    auto cursor = s.cursor();
    if (c.value) {
      EXPECT_EQ(*cursor, c.value) << c.text;
    } else {
      ASSERT_FALSE(cursor.ok()) << c.text;
      EXPECT_EQ(cursor.error().to_string(), c.error) << c.text;
    }
  }
  // A missing entry reads as no value, just like an unreadable one.
  exec(s, "DELETE FROM kv WHERE key = 'generation'");
  EXPECT_EQ(s.generation().take(), std::nullopt);
}

// Builds a manifest that differs with its size: the single chunk's hash is taken from the size
// written in decimal. Size 0 has no segments at all.
Manifest manifest(std::uint64_t size) {
  Manifest m;
  m.size = size;
  if (size) m.segments.push_back(Segment{0, {ChunkRef{Hash::of(std::to_string(size)), static_cast<std::uint32_t>(size)}}});
  return m;
}

// Follows the generation through each call to show how many rows it really touched.
TEST(StateManifests, PutReadRetainDrop) {
  StateFile f;
  State s = f.open();
  const Manifest a = manifest(10), b = manifest(20), c = manifest(0);
  const std::uint64_t g0 = generation(s);
  ASSERT_TRUE(s.put_manifests({}).ok());
  EXPECT_EQ(generation(s), g0);
  // Storing does not check the bytes against the hash, so " raw " goes in under the hash of c and
  // is refused only when it is read.
  ASSERT_TRUE(s.put_manifests({{b.hash(), b.encode()}, {a.hash(), a.encode()}, {c.hash(), " raw "}}).ok());
  EXPECT_EQ(generation(s), g0 + 3);
  EXPECT_EQ(s.manifest(a.hash()).take(), std::optional<std::string>(a.encode()));
  EXPECT_TRUE(s.has_manifest(b.hash()).take());
  EXPECT_FALSE(s.has_manifest(Hash()).take());
  EXPECT_EQ(s.manifest(Hash()).take(), std::nullopt);
  // Stored under a hash that is not its own: refused on reading.
  EXPECT_EQ(s.manifest(c.hash()).error().to_string(),
            "manifest " + c.hash().to_string() + " in the state is not the manifest of that hash");

  // An existing hash keeps its blob.
  ASSERT_TRUE(s.put_manifests({{a.hash(), b.encode()}}).ok());
  // An unchanged count shows that the second blob for a was passed over without a write.
  EXPECT_EQ(generation(s), g0 + 3);
  EXPECT_EQ(s.manifest(a.hash()).take(), std::optional<std::string>(a.encode()));
  // Listing reads only the keys, so c appears although its bytes cannot be read as a manifest.
  EXPECT_EQ(s.manifest_hashes().take(), (std::set<Hash>{a.hash(), b.hash(), c.hash()}));

  ASSERT_TRUE(s.drop_manifests({}).ok());
  EXPECT_EQ(generation(s), g0 + 3);
  ASSERT_TRUE(s.retain_manifests({a.hash()}).ok());
  EXPECT_EQ(s.manifest_hashes().take(), std::set<Hash>{a.hash()});
  // Keeping only a deletes b and c, two rows and so two steps.
  EXPECT_EQ(generation(s), g0 + 5);
  ASSERT_TRUE(s.drop_manifests({b.hash(), a.hash()}).ok());
  EXPECT_TRUE(s.manifest_hashes().take().empty());
  // b was already gone, so only the deletion of a counts.
  EXPECT_EQ(generation(s), g0 + 6);

  // The one-byte key makes the whole listing fail instead of being skipped.
  exec(s, "INSERT INTO manifests VALUES (x'01', x'00')");
  EXPECT_EQ(s.manifest_hashes().error().to_string(), "a stored hash is not 32 bytes");
}

// The number goes into the first byte of the op id, so requests sort by it and the same number
// gives the same id.
CommitRequest request(std::uint8_t n) {
  CommitRequest r;
  r.op_id.bytes()[0] = n;
  r.device.bytes()[0] = 7;
  r.device_name = "host";
  return r;
}

// Queueing a commit, storing its rows and deleting the intents it covers must happen together or
// not at all. Two failures are provoked, one at the outbox key and one at the intent deletion, and
// each must leave all three as they were.
TEST(StateOutbox, EnqueueIsOneTransaction) {
  StateFile f;
  State s = f.open();
  EXPECT_FALSE(s.pending().take());
  ASSERT_TRUE(s.put_intent("note/b", NoteIntent{oid(1), "b"}).ok());
  ASSERT_TRUE(s.put_intent("note/a", NoteIntent{oid(1), "a"}).ok());
  // Intents alone make the state pending, before anything is in the outbox.
  EXPECT_TRUE(s.pending().take());

  ASSERT_TRUE(s.enqueue(request(2), state::RowList{{oid(1), row_of(file_node(1))}}, {"note/b", "note/a"}).ok());
  EXPECT_EQ(s.outbox().take(), std::vector<CommitRequest>{request(2)});
  EXPECT_EQ(s.load_intents<NoteIntent>("note/").take().size(), 0u);
  EXPECT_EQ(s.load_rows().take().size(), 1u);
  // The intents are gone by now, so this answer rests on the outbox entry.
  EXPECT_TRUE(s.pending().take());

  // The same op id again: refused by the key, and nothing of the call stays.
  ASSERT_TRUE(s.put_intent("note/c", NoteIntent{oid(1), "c"}).ok());
  // Taken after note/c is stored, so the checks below measure the failed calls alone.
  const std::uint64_t g = generation(s);
  auto again = s.enqueue(request(2), state::RowList{{oid(2), row_of(file_node(2))}}, {"note/c"});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), ErrorKind::Sqlite);
  // The counter is raised by triggers inside the transaction, so a rollback takes its steps back
  // as well.
  EXPECT_EQ(generation(s), g);
  EXPECT_EQ(s.load_rows().take().size(), 1u);
  EXPECT_EQ(s.load_intents<NoteIntent>("note/").take().size(), 1u);

  // A failing intent deletion rolls back the outbox line and the rows.
  exec(s, "CREATE TRIGGER fail BEFORE DELETE ON intents BEGIN SELECT RAISE(ABORT, 'injected'); END");
  // Uses a fresh op id so that the key does not refuse it first and the call gets as far as the
  // deletion.
  ASSERT_FALSE(s.enqueue(request(3), state::RowList{{oid(2), row_of(file_node(2))}}, {"note/c"}).ok());
  EXPECT_EQ(generation(s), g);
  EXPECT_EQ(s.outbox().take().size(), 1u);
  // Must go before drop_intent below, which deletes from the same table.
  exec(s, "DROP TRIGGER fail");

  // Taken out; an unknown id changes nothing.
  ASSERT_TRUE(s.dequeue(request(9).op_id).ok());
  EXPECT_EQ(generation(s), g);
  ASSERT_TRUE(s.dequeue(request(2).op_id).ok());
  EXPECT_TRUE(s.outbox().take().empty());
  ASSERT_TRUE(s.drop_intent("note/c").ok());
  // The stored row remains, yet rows do not make the state pending; only the outbox and the
  // intents do.
  EXPECT_FALSE(s.pending().take());
}

// A sync round queues one commit and takes it out before queueing another;
// should an older build have left several, they come back in op id order.
TEST(StateOutbox, OrderIsStable) {
  StateFile f;
  State s = f.open();
  // Queued as 5, 1, 3 so that insertion order and id order differ.
  for (std::uint8_t n : {5, 1, 3}) ASSERT_TRUE(s.enqueue(request(n), {}, {}).ok());
  EXPECT_EQ(s.outbox().take(), (std::vector<CommitRequest>{request(1), request(3), request(5)}));
  // One entry that cannot be read fails the whole call; the three good requests are not returned
  // on their own.
  exec(s, "INSERT INTO outbox VALUES (x'ff', '{')");
  EXPECT_FALSE(s.outbox().ok());
}

// Checks batch sizes, order across batches and early stops for the object walk, then order and bad
// entries for the ledger walk.
TEST(StateLedger, WalksInBatches) {
  StateFile f;
  State s = f.open();
  // Walks the rows or the nodes and returns the size of each batch, checking on the way that ids
  // rise, also from one batch to the next.
  const auto count_calls = [&](bool rows, std::size_t size) {
    std::vector<std::size_t> sizes;
    ObjectId last;
    bool ordered = true;
    auto r = s.each_in_batches(rows, size, [&](std::vector<std::pair<ObjectId, Stored>>&& batch) -> Result<void> {
      sizes.push_back(batch.size());
      for (const auto& [id, stored] : batch) {
        // Starts from the zero id, so the comparison is waived in the first batch for as long as
        // the last id is still zero.
        if (!(last < id) && !(last == ObjectId() && sizes.size() == 1)) ordered = false;
        last = id;
        EXPECT_EQ(stored.row_blob.has_value(), rows);
      }
      return ok();
    });
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE(ordered);
    return sizes;
  };
  // An empty table means no call at all, not one call with an empty batch.
  EXPECT_TRUE(count_calls(true, 256).empty());
  state::RowList rows;
  // One byte of i repeats after 256 values, so the high part goes into a second argument: i = 599
  // gives 87 and 3. That keeps the 600 ids distinct.
  for (int i = 0; i < 600; ++i) rows.emplace_back(oid(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8) + 1),
                                                 row_of(file_node(1), i));
  ASSERT_TRUE(s.store_rows(rows, {}).ok());
  // 600 = 256 + 256 + 88: full batches, then the rest.
  EXPECT_EQ(count_calls(true, 256), (std::vector<std::size_t>{256, 256, 88}));
  // The objects hold only a row and no node, so a walk over nodes finds nothing.
  EXPECT_TRUE(count_calls(false, 256).empty());

  int calls = 0;
  // Batches of 100 would take six calls; an error from the first ends the walk and is returned
  // unchanged.
  auto stopped = s.each_in_batches(true, 100, [&](auto&&) -> Result<void> {
    ++calls;
    return Error::other("stop");
  });
  EXPECT_EQ(stopped.error().to_string(), "stop");
  EXPECT_EQ(calls, 1);

  EXPECT_EQ(s.ledger_anchor().take(), std::nullopt);
  EXPECT_EQ(s.ledger_len().take(), 0u);
  calls = 0;
  ASSERT_TRUE(s.each_ledger_entry([&](const ObjectId&, std::span<const std::uint8_t>) -> Result<void> {
    ++calls;
    return ok();
  }).ok());
  EXPECT_EQ(calls, 0);
  state::LedgerUpdate l;
  // Given in falling order on purpose, so that the rising order below has to come from the
  // reading.
  l.entries = {{oid(2), {2}}, {oid(1), {1}}};
  ASSERT_TRUE(s.store_base_with({}, {}, 0, std::nullopt, {}, {}, &l).ok());
  std::vector<ObjectId> seen;
  ASSERT_TRUE(s.each_ledger_entry([&](const ObjectId& id, std::span<const std::uint8_t>) -> Result<void> {
    seen.push_back(id);
    return ok();
  }).ok());
  EXPECT_EQ(seen, (std::vector<ObjectId>{oid(1), oid(2)}));
  // The 32 digits make a 16-byte key, but the entry is text. A BLOB column does not convert it, so
  // the walk meets the wrong type and fails.
  exec(s, "INSERT INTO ledger VALUES (x'" + std::string(32, 'f') + "', 'text')");
  EXPECT_FALSE(s.each_ledger_entry([](const ObjectId&, std::span<const std::uint8_t>) { return ok(); }).ok());
}

// Covers which keys a prefix selects, how each intent is written as JSON, and what a broken entry
// does to a load.
TEST(StateIntents, KeysPrefixesAndForms) {
  StateFile f;
  State s = f.open();
  const std::uint64_t g = generation(s);
  ASSERT_TRUE(s.put_intents(std::vector<std::pair<std::string, CopyIntent>>{}).ok());
  EXPECT_EQ(generation(s), g);

  CopyIntent copy;
  copy.copy = oid(1);
  copy.conflict_of = ConflictOf{oid(2), RevisionId()};
  Arriving arriving;
  arriving.object = oid(4);
  // The keys sit around the edges of the prefix "copy/": "copy" is shorter and stays out, "copy/"
  // equals it and comes in, and "copz" below sorts just past it.
  ASSERT_TRUE(s.put_intents(std::vector<std::pair<std::string, CopyIntent>>{
                                {rec::copy_key(copy), copy}, {"copy", copy}, {"copy/", copy}})
                  .ok());
  ASSERT_TRUE(s.put_intent(rec::arriving_key(arriving), arriving).ok());
  ASSERT_TRUE(s.put_intent("copz", copy).ok());
  auto copies = s.load_intents<CopyIntent>("copy/").take();
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0].first, "copy/");
  EXPECT_EQ(copies[1].first, rec::copy_key(copy));
  EXPECT_EQ(copies[1].second, copy);
  // Written without the keys it leaves out.
  EXPECT_EQ(s.get("x").take(), std::nullopt);
  EXPECT_EQ(texts(s, "SELECT value FROM intents WHERE key = 'copy/'"),
            std::vector<std::string>{rec::to_json(copy)});
  // An unused "moves" is left out of the text, whereas a stage intent without a destination is
  // written with an explicit null, as checked further down.
  EXPECT_EQ(rec::to_json(copy).find("moves"), std::string::npos);

  // Both texts hold bytes that are not valid UTF-8. In the key the bad byte becomes the
  // replacement character, EF BF BD, while the origin must come back with its bytes intact.
  StageIntent stage{"s\xff", {name("a\xfe")}, std::nullopt};
  ASSERT_TRUE(s.put_intent(rec::stage_key(stage), stage).ok());
  auto stages = s.load_intents<StageIntent>("stage/").take();
  ASSERT_EQ(stages.size(), 1u);
  EXPECT_EQ(stages[0].first, "stage/s\xEF\xBF\xBD");
  EXPECT_EQ(stages[0].second.origin, stage.origin);
  EXPECT_NE(texts(s, "SELECT value FROM intents WHERE key GLOB 'stage/*'")[0].find("\"dest\":null"),
            std::string::npos);

  // A replaced intent, a dropped one, and a broken one.
  arriving.made = true;
  ASSERT_TRUE(s.put_intent(rec::arriving_key(arriving), arriving).ok());
  EXPECT_TRUE(s.load_intents<Arriving>("arriving/").take()[0].second.made);
  ASSERT_TRUE(s.drop_intent("copz").ok());
  // Dropping a key that is not there succeeds.
  ASSERT_TRUE(s.drop_intent("never").ok());
  exec(s, "INSERT INTO intents VALUES ('copy/zz', '{\"dev\":1}')");
  // One broken entry fails the load of its prefix even though the others are readable. The text
  // has nine characters, and the missing field is noticed at its closing brace, hence column 9.
  EXPECT_EQ(s.load_intents<CopyIntent>("copy/").error().to_string(), "missing field `copy` at line 1 column 9");
  EXPECT_EQ(s.load_intents<ModeIntent>("mode/").take().size(), 0u);

  NoteIntent n1{oid(1), "one"}, n2{oid(1), "two"};
  // Notes about one object need different keys, or the second would replace the first; equal notes
  // give the same key, so storing one again adds nothing.
  EXPECT_NE(rec::note_key(n1), rec::note_key(n2));
  EXPECT_EQ(rec::note_key(n1), rec::note_key(NoteIntent{oid(1), "one"}));
}

// The rows and the intent that explains them are stored in one transaction, so neither can remain
// without the other.
TEST(StateIntents, RowsWithIntentTogether) {
  StateFile f;
  State s = f.open();
  CopyIntent copy;
  copy.copy = oid(1);
  // Makes the intent insert fail, so that rows written by the same call would show if they were
  // not rolled back.
  exec(s, "CREATE TRIGGER fail BEFORE INSERT ON intents BEGIN SELECT RAISE(ABORT, 'injected'); END");
  ASSERT_FALSE(s.store_rows_with_intent("copy/x", copy, state::RowList{{oid(1), row_of(file_node(1))}}).ok());
  EXPECT_TRUE(s.load_rows().take().empty());
  exec(s, "DROP TRIGGER fail");
  // The same call succeeds once the trigger is gone, so the failure above came from the trigger
  // and not from the arguments.
  ASSERT_TRUE(s.store_rows_with_intent("copy/x", copy, state::RowList{{oid(1), row_of(file_node(1))}}).ok());
  EXPECT_EQ(s.load_rows().take().size(), 1u);
  EXPECT_EQ(s.load_intents<CopyIntent>("copy/").take().size(), 1u);
}

}  // namespace
}  // namespace tovik::state_test
