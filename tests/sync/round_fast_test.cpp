// The steady record and the fast path on a real root against a tovik-server
// on loopback: what keeps a record valid, what makes it stale, and the one
// request and one walk of a match.
#include "engine/sync/fast_path.h"

#include <sys/stat.h>

#include "engine/decide/rules.h"
#include "engine/decide/selection.h"
#include "engine/detect/known.h"
#include "engine/detect/scan.h"
#include "engine/state/state.h"
#include "server/server_testutil.h"
#include "sync/two_roots.h"

namespace tovik::sync_test {
namespace {

using sync::Fast;
using sync::FastInputs;

// Drives try_fast on a real root whose stored record is built by hand instead of by a sync. A test
// first stores rows for what is on disk, then builds a record from the state, the inputs digest
// and a digest of the walk, stores it, and asks for the fast path. A value back means the record
// still held and the sync may end there; an empty optional means a round is needed. The rows must
// come before the record, which is digested with them as known and carries the state's generation
// at that moment.
class FastPath : public TwoRoots {
 public:
  void SetUp() override {
    TwoRoots::SetUp();
    make_a();
    write(a, "notes.txt", "hello");
    write(a, "pics/one.jpg", std::string(3000, 'x'));
  }

  // Rows for every entry as a reading walk sees it now, once the files are
  // old enough to be trusted by their times.
  void record_rows(root::Root& r) {
    ::usleep(120'000);
    // Each call gives the entries fresh random ids, and the loop over cases calls this repeatedly
    // on one root, so the ids already stored are handed to store_rows together with the new rows.
    std::vector<ObjectId> old;
    const auto stored = r.state().load_rows();
    for (const auto& [id, row] : *stored) old.push_back(id);
    scan::Options o;
    o.temp_prefix = r.temp_prefix();
    auto s = scan::scan(r.dir(), o);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    state::RowList rows;
    for (const auto& e : s->entries) {
      if (!e) continue;
      Row row;
      row.fp = e->fp;
      row.racy = e->racy;
      row.content = e->content;
      row.scan = e->metadata;
      rows.emplace_back(ObjectId::random(), row);
    }
    ASSERT_TRUE(r.state().store_rows(rows, old).ok());
  }

  // The digest a walk of the root gives now, with the stored rows known.
  Hash digest_now(root::Root& r) {
    auto glances = r.state().glance_rows();
    EXPECT_TRUE(glances.ok());
    scan::MapKnownRows known;
    for (const auto& [id, g] : *glances) known.insert(g.known());
    scan::Options o;
    o.temp_prefix = r.temp_prefix();
    o.known = &known;
    o.digest = true;
    auto s = scan::scan(r.dir(), o);
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    return *s->digest;
  }

  // A record that matches the root as it is now.
  Steady record_now(root::Root& r, const rules::Rules& rules, bool allow = false) {
    // The generation is copied as it stands now, so a later write to the state leaves this record
    // behind. A generation or cursor not yet set counts as 0.
    Steady s;
    s.generation = r.state().generation()->value_or(0);
    s.inputs = sync::steady_inputs(r.config(), rules, allow);
    s.cursor = r.state().cursor()->value_or(0);
    s.cursor_op = *sync::cursor_op(r.state());
    s.scan = digest_now(r);
    // Values other than the defaults, so that comparing whole records also shows the report
    // survives being stored and loaded.
    s.report.events = {"an event"};
    s.report.partial = true;
    return s;
  }

  Result<std::optional<Fast>> fast(root::Root& r, const selection::Selection& sel, bool allow = false) {
    const engine::metadata::OwnerNames names;
    FastInputs in;
    in.names = &names;
    in.selection = &sel;
    in.allow_mass_delete = allow;
    // Read at the time of the call, not taken from the record, so a write made since the record
    // was built shows up as a difference.
    in.generation = *r.state().generation();
    client::Client c = client_of(r);
    return sync::try_fast(r, c, in);
  }
};

TEST_F(FastPath, AMatchingRecordEndsTheSyncAndEmptiesTheSpool) {
  root::Root r = open(a);
  record_rows(r);
  const selection::Selection sel;
  const Steady rec = record_now(r, sel.rules());
  ASSERT_TRUE(sync::store_steady(r.state(), rec).ok());
  const auto before = *r.state().generation();
  // Planted after the record was built: the match below must still hold with this file in the
  // spool, and must remove it.
  write(a, ".tovik/chunks/" + std::string(64, 'a'), "chunk");

  auto got = fast(r, sel);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->record, rec);
  EXPECT_FALSE(exists(a, ".tovik/chunks/" + std::string(64, 'a')));
  // Storing the record moved nothing.
  EXPECT_EQ(*r.state().generation(), before);
  ASSERT_TRUE(sync::load_steady(r.state()).has_value());
  EXPECT_EQ(*sync::load_steady(r.state()), rec);
}

TEST_F(FastPath, AnythingThatMovedSendsTheSyncToARound) {
  struct Case {
    const char* what;
    std::function<void(FastPath&, root::Root&, Steady&)> change;
    // Passed only to the second call. The record is always built with false, so the mass-delete
    // case needs no change to disk or state: its inputs digest alone differs.
    bool allow = false;
  };
  const std::vector<Case> cases = {
      {"no record", [](FastPath&, root::Root& r, Steady&) { (void)r.state().set_steady(std::nullopt); }},
      {"another format",
       [](FastPath&, root::Root& r, Steady&) {
         auto text = *r.state().get("steady");
         // The pattern is exactly the 10 characters replaced. If it were missing from the stored
         // text, replace would throw at npos, so the case cannot pass without having edited the
         // format.
         const auto at = text->find("\"format\":3");
         text->replace(at, 10, "\"format\":2");
         (void)r.state().set_steady(*text);
       }},
      {"trailing text",
       [](FastPath&, root::Root& r, Steady&) { (void)r.state().set_steady(*(*r.state().get("steady")) + "x"); }},
      {"a write to the state", [](FastPath&, root::Root& r, Steady&) { (void)r.state().set("some key", "1"); }},
      {"an intent left behind",
       [](FastPath&, root::Root& r, Steady&) {
         (void)r.state().put_intent("note/x", NoteIntent{ObjectId::random(), "text"});
       }},
      {"the mass-delete option", [](FastPath&, root::Root&, Steady&) {}, true},
      {"another cursor op",
       [](FastPath&, root::Root& r, Steady&) {
         auto text = *r.state().get("steady");
         const auto at = text->find("\"cursor_op\":null");
         text->replace(at, 16, "\"cursor_op\":\"" + std::string(32, '1') + "\"");
         (void)r.state().set_steady(*text);
       }},
      {"a new file", [](FastPath& t, root::Root&, Steady&) { t.write(t.a, "pics/two.jpg", "new"); }},
      {"a changed file",
       [](FastPath& t, root::Root&, Steady&) {
         // Same length as "hello", five bytes, so the size alone cannot give the change away.
         t.write(t.a, "notes.txt", "HELLO");
       }},
      {"a removed file", [](FastPath& t, root::Root&, Steady&) { fs::remove(t.a + "/notes.txt"); }},
      {"a server change after the cursor",
       [](FastPath& t, root::Root& r, Steady&) {
         client::Client c = client_of(r);
         // Nothing below undoes this commit, and the stored cursor stays behind it, so this case
         // has to remain last: the match required before a later case's change would fail.
         auto done = c.commit(server::testing::commit_of({server::testing::create(ObjectId::random(), kRootId, "new")}));
         ASSERT_TRUE(done.ok()) << done.error().to_string();
         (void)t;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    root::Root r = open(a);
    record_rows(r);
    const selection::Selection sel;
    Steady rec = record_now(r, sel.rules());
    ASSERT_TRUE(sync::store_steady(r.state(), rec).ok());
    // Each case must match before its change; otherwise the empty result afterwards could come
    // from a leftover of the case before.
    auto before = fast(r, sel);
    ASSERT_TRUE(before.ok()) << before.error().to_string();
    ASSERT_TRUE(before->has_value());
    c.change(*this, r, rec);
    auto got = fast(r, sel, c.allow);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_FALSE(got->has_value());
    // Put the root back for the next case.
    const auto notes = r.state().load_intents<NoteIntent>("note/");
    for (const auto& [key, intent] : *notes) (void)r.state().drop_intent(key);
    write(a, "notes.txt", "hello");
    fs::remove(a + "/pics/two.jpg");
  }
}

TEST_F(FastPath, InputsDigestFollowsEachInput) {
  root::Root r = open(a);
  const rules::Rules none;
  const Hash base = sync::steady_inputs(r.config(), none, false);
  EXPECT_EQ(sync::steady_inputs(r.config(), none, false), base);
  EXPECT_NE(sync::steady_inputs(r.config(), none, true), base);
  EXPECT_NE(sync::steady_inputs(r.config(), *rules::Rules::parse("*.tmp\n"), false), base);
  // Rules parsed from an empty text are a different input from default-built ones, although
  // neither holds a pattern.
  EXPECT_NE(sync::steady_inputs(r.config(), *rules::Rules::parse(""), false), base);
  Config other = r.config();
  other.device_name = "elsewhere";
  EXPECT_NE(sync::steady_inputs(other, none, false), base);
}

}  // namespace
}  // namespace tovik::sync_test
