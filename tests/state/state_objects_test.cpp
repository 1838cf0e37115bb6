// The objects table: writes of nodes and rows, the dirty marks, the reads,
// the glance of every row on worker threads, and the row views.

#include "engine/state/record.h"
#include "state_testutil.h"

namespace tovik::state_test {
namespace {

using state::Glance;
using state::LedgerUpdate;
using state::RowList;
using state::Stored;

// Gives "<no record>" when the id has no record, nullopt when the column is NULL, and otherwise
// the blob in upper-case hex. `col` is joined into the SQL, since a column name cannot be bound.
std::optional<std::string> hex_blob(State& s, const std::string& col, const ObjectId& id) {
  // hex of NULL is an empty text, the same as for an empty blob, so a second column tells the two
  // apart.
  auto st = s.db().prepare("SELECT hex(" + col + "), " + col + " IS NULL FROM objects WHERE object = ?1");
  st->bind(1, id.bytes());
  if (!st->step().take()) return std::string("<no record>");
  if (st->int64(1)) return std::nullopt;
  return std::string(st->text(0));
}

std::int64_t records(State& s) { return scalar(s, "SELECT count(*) FROM objects"); }

TEST(StateObjects, StoreRowsRules) {
  StateFile f;
  State s = f.open();
  const Node n1 = file_node(1);
  const Tree::Nodes base = {{oid(1), n1}};
  // Gives id 1 a node and no row. The generation is read after this, so the steps below count from
  // here.
  ASSERT_TRUE(s.store_base_with({}, base, 5, std::nullopt, {}, {}, nullptr).ok());
  const std::uint64_t g0 = generation(s);

  // Empty lists: nothing at all.
  ASSERT_TRUE(s.store_rows({}, {}).ok());
  EXPECT_EQ(generation(s), g0);

  // A row beside a node is encoded against it: the short form.
  ASSERT_TRUE(s.store_rows(state::RowList{{oid(1), row_of(n1)}, {oid(2), row_of(n1, 78)}}, {}).ok());
  // The 8 bytes of an unchanged row: version 1, the flags 0xE0C, then dev and ino, with neither
  // content nor metadata.
  EXPECT_EQ(hex_blob(s, "row", oid(1)), "018C1C848080084D");
  EXPECT_EQ(hex_blob(s, "node", oid(2)), std::nullopt);
  // Two records written, each counted once.
  EXPECT_EQ(generation(s), g0 + 2);

  // The same rows again: no statement, no trigger.
  (void)s.dirty();
  // Cleared so that a mark made by the second write would show.
  exec(s, "DELETE FROM dirty");
  ASSERT_TRUE(s.store_rows(state::RowList{{oid(1), row_of(n1)}, {oid(2), row_of(n1, 78)}}, {}).ok());
  EXPECT_EQ(generation(s), g0 + 2);
  EXPECT_TRUE(s.dirty().take().empty());

  // Dropping: a record without a node goes, one with a node keeps it, and an
  // unknown id runs nothing. An id both set and dropped ends without a row.
  ASSERT_TRUE(s.store_rows(state::RowList{{oid(3), row_of(n1, 79)}}, {oid(2), oid(1), oid(9), oid(3)}).ok());
  EXPECT_EQ(hex_blob(s, "row", oid(2)), "<no record>");
  EXPECT_EQ(hex_blob(s, "row", oid(1)), std::nullopt);
  EXPECT_TRUE(hex_blob(s, "node", oid(1)).has_value());
  EXPECT_EQ(hex_blob(s, "row", oid(3)), "<no record>");
  EXPECT_EQ(records(s), 1);
  // From g0 + 2: the deleted record 2 and the cleared row of 1 count one each, while 9 and 3 count
  // nothing.
  EXPECT_EQ(generation(s), g0 + 4);
  EXPECT_EQ(s.dirty().take(), (std::set<ObjectId>{oid(1), oid(2)}));
}

TEST(StateObjects, NewNodeReencodesTheStoredRow) {
  StateFile f;
  State s = f.open();
  const Node n1 = file_node(1);
  const Row row = row_of(n1);
  ASSERT_TRUE(s.store_base_with({}, {{oid(1), n1}}, 1, std::nullopt, state::RowList{{oid(1), row}}, {}, nullptr).ok());
  const auto short_form = hex_blob(s, "row", oid(1));

  // A node with other content: the untouched row now writes its content.
  Node n2 = n1;
  n2.rev.bytes()[1] = 2;
  // The stored row says that its content is that of the node. Left as it was, it would now read
  // back as a folder, so a new node means writing the row anew even when the caller passes no
  // rows.
  n2.body.content = Content::dir();
  const std::uint64_t g = generation(s);
  ASSERT_TRUE(s.store_base_with({{oid(1), n1}}, {{oid(1), n2}}, 2, std::nullopt, {}, {}, nullptr).ok());
  EXPECT_NE(hex_blob(s, "row", oid(1)), short_form);
  EXPECT_EQ(generation(s), g + 2);  // the record and the cursor
  EXPECT_EQ(s.rows_of({oid(1)}).take().at(oid(1)), row);
  EXPECT_EQ(s.nodes_of({oid(1)}).take().at(oid(1)), n2);

  // The equal node again, the row untouched: nothing written.
  ASSERT_TRUE(s.store_base_with({}, {{oid(1), n2}}, 2, std::nullopt, {}, {}, nullptr).ok());
  EXPECT_EQ(generation(s), g + 2);
}

TEST(StateObjects, StoreBaseWith) {
  StateFile f;
  State s = f.open();
  const Tree::Nodes first = {{oid(1), file_node(1)}, {oid(2), file_node(2)}};
  ASSERT_TRUE(s.store_base_with({}, first, 7, OpId(), {}, {}, nullptr).ok());
  EXPECT_EQ(s.cursor().take(), 7u);
  EXPECT_EQ(s.get("cursor_op").take(), std::optional<std::string>(std::string(32, '0')));
  EXPECT_EQ(s.base_len().take(), 2u);

  // One map passed twice writes no node; a node absent from the new map
  // stays; no cursor_op leaves the stored one.
  Tree::Nodes same = {{oid(3), file_node(3)}};
  // The two maps are compared with each other and not with the store, so id 3 is not added
  // although the store lacks it.
  ASSERT_TRUE(s.store_base_with(same, same, 8, std::nullopt, {}, {}, nullptr).ok());
  EXPECT_EQ(s.base_len().take(), 2u);
  // Id 2 is missing from the second map and is still there afterwards: leaving a node out does not
  // delete it.
  ASSERT_TRUE(s.store_base_with(first, {{oid(1), file_node(1)}}, 9, std::nullopt, {}, {}, nullptr).ok());
  EXPECT_EQ(s.base_len().take(), 2u);
  EXPECT_EQ(s.cursor().take(), 9u);
  EXPECT_EQ(s.get("cursor_op").take(), std::optional<std::string>(std::string(32, '0')));

  // The ledger: anew, removed, producer then entries, clean, dirty, anchor.
  exec(s, "DELETE FROM dirty");
  LedgerUpdate first_ledger;
  first_ledger.entries = {{oid(1), {1}}, {oid(2), {2}}};
  first_ledger.dirty = {oid(5)};
  first_ledger.anchor = "{\"a\":1}";
  // The node maps are equal and the cursor is unchanged, which leaves the ledger as the only thing
  // to write.
  ASSERT_TRUE(s.store_base_with(first, first, 9, std::nullopt, {}, {}, &first_ledger).ok());
  EXPECT_EQ(s.ledger_len().take(), 2u);
  EXPECT_EQ(s.ledger_anchor().take(), std::optional<std::string>("{\"a\":1}"));

  LedgerUpdate next;
  next.removed = {oid(2)};
  // The producer passes entries to the sink one at a time, inside the same transaction as the
  // rest, as the failing one below shows.
  next.producer = [](const state::LedgerSink& sink) -> Result<void> {
    TOVIK_TRY(sink(oid(3), std::vector<std::uint8_t>{3}));
    return sink(oid(1), std::vector<std::uint8_t>{9});
  };
  // Id 1 gets 9 from the producer and then 10 from here, so 10 stands.
  next.entries = {{oid(1), {10}}};  // after the producer's
  // Takes away the mark that the first update set on id 5, while id 6 gets a new one.
  next.clean = {oid(5)};
  next.dirty = {oid(6)};
  ASSERT_TRUE(s.store_base_with(first, first, 9, std::nullopt, {}, {}, &next).ok());
  auto entries = s.ledger_entries().take();
  std::map<ObjectId, state::Blob> m(entries.begin(), entries.end());
  EXPECT_EQ(m, (std::map<ObjectId, state::Blob>{{oid(1), {10}}, {oid(3), {3}}}));
  EXPECT_EQ(s.ledger_anchor().take(), std::optional<std::string>("{\"a\":1}"));  // no anchor: untouched
  EXPECT_EQ(s.dirty().take(), std::set<ObjectId>{oid(6)});

  // A failing producer rolls back everything, the rows and cursor included.
  LedgerUpdate failing;
  // Emptying the ledger belongs to the transaction too: after the failure its 2 entries are still
  // there.
  failing.anew = true;
  failing.producer = [](const state::LedgerSink&) -> Result<void> { return Error::other("producer failed"); };
  const std::uint64_t g = generation(s);
  auto r = s.store_base_with({}, {{oid(7), file_node(7)}}, 10, std::nullopt, state::RowList{{oid(8), row_of(file_node(8))}}, {},
                             &failing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "producer failed");
  EXPECT_EQ(generation(s), g);
  EXPECT_EQ(s.cursor().take(), 9u);
  EXPECT_EQ(s.ledger_len().take(), 2u);
  EXPECT_EQ(s.base_len().take(), 2u);

  // Anew empties the ledger and the dirty set first.
  LedgerUpdate anew;
  anew.anew = true;
  anew.entries = {{oid(4), {4}}};
  ASSERT_TRUE(s.store_base_with(first, first, 9, std::nullopt, {}, {}, &anew).ok());
  // The 2 old entries are gone and only id 4 is left; the mark on id 6 is gone with them.
  EXPECT_EQ(s.ledger_len().take(), 1u);
  EXPECT_TRUE(s.dirty().take().empty());
}

TEST(StateObjects, ReadsAndDirtyMarks) {
  StateFile f;
  State s = f.open();
  Tree::Nodes nodes = {{kRootId, tree::root_node()}, {oid(1), file_node(1)}, {oid(2), file_node(2)}};
  EXPECT_FALSE(s.has_base().take());
  ASSERT_TRUE(s.store_base_with({}, {{kRootId, tree::root_node()}}, 1, std::nullopt, {}, {}, nullptr).ok());
  EXPECT_FALSE(s.has_base().take());  // only the root
  // Id 1 now has only a node, id 2 a node and a row, and id 3 only a row, so the reads below meet
  // each kind of record.
  ASSERT_TRUE(s.store_base_with({}, nodes, 1, std::nullopt, state::RowList{{oid(2), row_of(nodes[oid(2)])}, {oid(3), row_of(file_node(3))}},
                                {}, nullptr)
                  .ok());
  EXPECT_TRUE(s.has_base().take());
  // The root counts; the record that has only a row does not.
  EXPECT_EQ(s.base_len().take(), 3u);

  const auto rows = s.load_rows().take();
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows.at(oid(3)), row_of(file_node(3)));
  // Id 3, asked for twice, comes back once. Id 1 has no row and id 9 no record, and neither is an
  // error.
  EXPECT_EQ(s.rows_of({oid(3), oid(1), oid(3), oid(9)}).take().size(), 1u);
  EXPECT_EQ(s.nodes_of({oid(2), oid(3)}).take(), (std::map<ObjectId, Node>{{oid(2), nodes[oid(2)]}}));
  const Tree tree = s.load_base().take();
  EXPECT_EQ(tree.nodes(), nodes);
  EXPECT_EQ(s.nodes_for({oid(1)}).take().nodes().size(), 2u);  // with the root added

  exec(s, "DELETE FROM dirty");
  ASSERT_TRUE(s.mark_dirty({}).ok());
  // A mark needs no record: 4 and 9 are not in the table. The repeated 9 is marked once.
  ASSERT_TRUE(s.mark_dirty({oid(9), oid(4), oid(9)}).ok());
  EXPECT_EQ(s.dirty().take(), (std::set<ObjectId>{oid(4), oid(9)}));
}

TEST(StateObjects, StoredIdsMustBe16Bytes) {
  // One byte too short and one too long, as the length must be exact.
  for (int len : {15, 17}) {
    StateFile f;
    State s = f.open();
    ASSERT_TRUE(s.store_rows(state::RowList{{oid(1), row_of(file_node(1))}}, {}).ok());
    // Written with raw SQL. The node and row bytes are no good either, but it is the id that gets
    // reported, so it is checked before they are decoded. The insert also marks the id as dirty,
    // which is why dirty() fails too.
    exec(s, "INSERT INTO objects VALUES (zeroblob(" + std::to_string(len) + "), x'00', x'00')");
    const std::string want = "a stored ID is not 16 bytes";
    EXPECT_EQ(s.load_rows().error().to_string(), want);
    EXPECT_EQ(s.load_base().error().to_string(), want);
    EXPECT_EQ(s.dirty().error().to_string(), want);
    EXPECT_EQ(s.glance_rows(2).error().to_string(), want);
    // The callback accepts everything, so the error can only come from the walk itself.
    auto walk = s.each_in_batches(true, 10, [](auto&&) { return ok(); });
    EXPECT_EQ(walk.error().to_string(), want);
  }
}

TEST(StateObjects, InjectedFailureLeavesTheStateUnchanged) {
  StateFile f;
  State s = f.open();
  ASSERT_TRUE(s.put_intent("stage/a", StageIntent{"a", {}, std::nullopt}).ok());
  // Makes the removal of the intent fail, so that the row stored by the same call has to be undone
  // with it.
  exec(s, "CREATE TRIGGER fail BEFORE DELETE ON intents BEGIN SELECT RAISE(ABORT, 'injected'); END");
  const std::uint64_t g = generation(s);
  auto r = s.store_rows_dropping(state::RowList{{oid(1), row_of(file_node(1))}}, {"stage/a"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "injected");
  EXPECT_EQ(records(s), 0);
  EXPECT_EQ(generation(s), g);
  EXPECT_TRUE(s.db().autocommit());
  exec(s, "DROP TRIGGER fail");
  // Dropping a key that does not exist is no error.
  ASSERT_TRUE(s.store_rows_dropping(state::RowList{{oid(1), row_of(file_node(1))}}, {"stage/a", "stage/none"}).ok());
  EXPECT_EQ(records(s), 1);
  EXPECT_FALSE(s.pending().take());
}

// Rows in several batches, decoded on 1, 4 and 16 workers.
TEST(StateGlance, InIdOrderOnAnyNumberOfWorkers) {
  StateFile f;
  State s = f.open();
  EXPECT_TRUE(s.glance_rows(4).take().empty());
  const Node node = file_node(1);
  RowList rows;
  // 8293 rows, enough for more than one batch.
  for (std::uint32_t i = 0; i < 8193 + 100; ++i) {
    ObjectId id;
    // The high byte comes first, so the ids rise with `i` and `rows` is already in the order that
    // the read must return.
    id.bytes()[0] = static_cast<std::uint8_t>(i >> 8);
    id.bytes()[1] = static_cast<std::uint8_t>(i);
    Row r = row_of(node, i);
    // The inode number and this flag vary from row to row, so results in the wrong place would
    // show.
    r.racy = i % 3 == 0;
    rows.emplace_back(id, r);
  }
  // Only row 5 gets a node, so the workers meet a row that leans on its node as well as rows
  // written in full.
  ASSERT_TRUE(s.store_base_with({}, {{rows[5].first, node}}, 1, std::nullopt, rows, {}, nullptr).ok());
  for (unsigned workers : {1u, 4u, 16u}) {
    auto got = s.glance_rows(workers);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    ASSERT_EQ(got->size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      ASSERT_EQ((*got)[i].first, rows[i].first);
      // The Glance is made from a copy, which leaves `rows` intact for the next number of workers.
      ASSERT_EQ((*got)[i].second, Glance(Row(rows[i].second)));
    }
    // The batches hold the same glances in the same order.
    auto batches = s.glance_batches(workers);
    ASSERT_TRUE(batches.ok()) << batches.error().to_string();
    EXPECT_GT(batches->size(), 1u);
    // Joined in batch order without sorting, so the comparison also proves that the batches follow
    // each other by id.
    state::Glances joined;
    for (auto& b : *batches)
      for (auto& g : b) joined.push_back(std::move(g));
    EXPECT_EQ(joined, *got);
  }
  // An unknown or zero count gives one worker, and 8 is the most that is chosen here, though a
  // caller may pass 16 itself as above.
  EXPECT_EQ(State::glance_workers(std::nullopt), 1u);
  EXPECT_EQ(State::glance_workers(0), 1u);
  EXPECT_EQ(State::glance_workers(4), 4u);
  EXPECT_EQ(State::glance_workers(16), 8u);
  // The read shrinks the page cache for its pass only.
  const std::int64_t cache = s.db().pragma_int("cache_size").take();
  EXPECT_EQ(s.glance_rows().take().size(), rows.size());
  EXPECT_EQ(s.db().pragma_int("cache_size").take(), cache);

  // A row that does not decode in the second batch fails the whole read.
  exec(s, "UPDATE objects SET row = x'0105' WHERE object = (SELECT object FROM objects ORDER BY object LIMIT 1 "
          "OFFSET 8200)");
  // One bad row gives the same error however the work is shared out, and no partial list comes
  // back.
  for (unsigned workers : {1u, 4u, 16u}) {
    auto bad = s.glance_rows(workers);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().to_string(), "a row in the state does not parse");
    EXPECT_FALSE(s.glance_batches(workers).ok());
  }
}

TEST(StateViews, StoredRowAndKnown) {
  const Node node = file_node(1);
  Stored only_node{state::Blob{0xFF}, std::nullopt};
  EXPECT_EQ(only_node.row().take(), std::nullopt);  // the bad node is not decoded
  Stored no_node{std::nullopt, engine::record::encode_row(row_of(node), nullptr)};
  EXPECT_EQ(no_node.row().take(), row_of(node));
  // This row was encoded against its node and leaves out what equals it, so here the node has to
  // be decoded and its error comes out.
  Stored bad_node{state::Blob{0xFF}, engine::record::encode_row(row_of(node), &node)};
  EXPECT_EQ(bad_node.row().error().to_string(), "a base node in the state does not parse");

  const Row row = row_of(node);
  const Fingerprint fp = row.fp;
  EXPECT_TRUE(row.known().vouches_for(fp));
  const Glance g{Row(row)};
  EXPECT_TRUE(g.known().vouches_for(fp));
  // A Glance carries no scanned metadata, so the pointer is null. A Row points to its own, which
  // is good only as long as that row lives.
  EXPECT_EQ(g.known().scan, nullptr);
  EXPECT_EQ(row.known().scan, &row.scan);

  struct Case {
    const char* what;
    // Either change may be null, which leaves that side as it is.
    std::function<void(Row&)> row_change;
    std::function<void(Fingerprint&)> fp_change;
  };
  // A folder or a link is refused although its fingerprint is unchanged, and a birth time on one
  // side only is a mismatch whichever side has it.
  const std::vector<Case> cases = {
      {"a folder", [](Row& r) { r.content = Content::dir(); }, nullptr},
      {"a link", [](Row& r) { r.content = Content::symlink("t"); }, nullptr},
      {"racy", [](Row& r) { r.racy = true; }, nullptr},
      {"incomplete", [](Row& r) { r.incomplete = true; }, nullptr},
      {"a birth time seen now", nullptr, [](Fingerprint& f) { f.btime = Timestamp{1, 0}; }},
      {"a birth time known", [](Row& r) { r.fp.btime = Timestamp{1, 0}; }, nullptr},
      {"ctime nanoseconds", nullptr, [](Fingerprint& f) { f.ctime.nsec += 1; }},
      {"another inode", nullptr, [](Fingerprint& f) { f.ino += 1; }},
      {"another size", nullptr, [](Fingerprint& f) { f.size += 1; }},
  };
  // Each case alters one side of a pair that matched above, so a single difference must be enough
  // to refuse. The Row and the Glance made from it have to agree.
  for (const Case& c : cases) {
    Row r = row;
    Fingerprint now = fp;
    if (c.row_change) c.row_change(r);
    if (c.fp_change) c.fp_change(now);
    EXPECT_FALSE(r.known().vouches_for(now)) << c.what;
    const Glance gl{Row(r)};
    EXPECT_FALSE(gl.known().vouches_for(now)) << c.what;
  }
  // The scanned metadata is not compared.
  Row other = row;
  other.scan.mode = 0777;
  EXPECT_TRUE(other.known().vouches_for(fp));
}

}  // namespace
}  // namespace tovik::state_test
