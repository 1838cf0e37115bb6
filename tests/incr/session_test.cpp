// The incremental session: the refusal ladder over a real state, the inputs
// digest and the build identity.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <variant>

#include "engine/decide/selection.h"
#include "engine/incr/build_identity.h"
#include "engine/incr/session.h"
#include "engine/state/config.h"
#include "incr/incr_testutil.h"
#include "protocol/hex.h"
#include "protocol/version.h"
#include "state/state_testutil.h"

namespace tovik::incr {
namespace {

using state::State;
using state_test::exec;
using state_test::file_node;
using state_test::StateFile;

// Only the server varies between callers. The other fields are fixed, so the ladder's changed
// configuration differs from the anchored one in the port alone.
Config config_of(std::string server = "http://127.0.0.1:9") {
  Config c;
  c.server = std::move(server);
  c.ns = "folder";
  c.token = "secret";
  c.device.bytes().fill(7);
  c.device_name = "host";
  return c;
}

// Empty rules leave a default Rules in place instead of parsing an empty text, and the inputs
// digest treats that as having no rules at all. The parse result is taken without a check, so a
// caller must pass rules that parse.
selection::Selection selection_of(std::string_view rules = {}, std::set<ObjectId> excluded = {}) {
  selection::Excluded record;
  record.objects = std::move(excluded);
  rules::Rules r;
  if (!rules.empty()) r = rules::Rules::parse(rules).take();
  return selection::Selection(std::move(record), std::move(r));
}

std::string hex_of(const Hash& h) { return hex::encode(h.span()); }

// A root's state as a clean full sync leaves it: a base, a ledger of two
// entries and the anchor under the current inputs.
struct SessionWorld {
  // The file is declared before the state because the state is opened from it. Members are built
  // in this order and destroyed in reverse, so the state goes before its file.
  StateFile file;
  State state = file.open();
  // Both the stored anchor and Session::open draw on config and selection. A case that replaces
  // one of them after clean() leaves the anchor standing for the old inputs.
  Config config = config_of();
  selection::Selection selection = selection_of("*.tmp\n");
  bool dry_run = false;

  // One node, id 1, and no ledger update. The single node matters later: a rebuilt session reports
  // size 1 from here, while an opened one reports 2 from the ledger. A failed ASSERT leaves only
  // this helper, and its caller runs on.
  void base() { ASSERT_TRUE(state.store_base_with({}, {{test::id(1), file_node(1)}}, 1, std::nullopt, {}, {}, nullptr).ok()); }
  void ledger() {
    state::LedgerUpdate l;
    // For n = 1 the entry is linked as "f1" and seen at inode 11, for n = 2 as "f2" at inode 12,
    // both on device 1.
    for (std::uint64_t n : {1, 2}) {
      Entry e;
      e.links = {test::link(ObjectId(), "f" + std::to_string(n))};
      e.seen = test::seen(1, 10 + n, test::file_content(1, 10));
      l.entries.emplace_back(test::id(n), e.encode());
    }
    ASSERT_TRUE(state.store_base_with({}, {}, 1, std::nullopt, {}, {}, &l).ok());
  }
  // Written by raw SQL so that a case can store text that is no valid anchor. The old row is
  // deleted first, which leaves one row under key 1. The text is pasted between single quotes and
  // so must not contain one.
  void anchor(const std::string& text) {
    exec(state, "DELETE FROM ledger_anchor");
    exec(state, "INSERT INTO ledger_anchor (k, v) VALUES (1, '" + text + "')");
  }
  // Computed from config and selection as they stand at the call, so a case that changes them can
  // anchor again under the new values. The JSON quotes are part of the result, which lets it drop
  // into the object form and the array form alike.
  std::string current() const { return "\"" + hex_of(inputs(config, selection)) + "\""; }
  // The anchor goes last: it replaces whatever the two stores leave in its table.
  void clean() {
    base();
    ledger();
    anchor(R"({"format":2,"inputs":)" + current() + R"(,"reserved":[]})");
  }
};

// Each case spoils a clean state in one respect and names the refusal expected. The flag in a
// Refusal is false for a dry run and for kept copies; for the other refusals it tells whether the
// base still holds objects.
TEST(Session, RefusalLadder) {
  const std::string another = R"({"format":2,"inputs":")" + std::string(64, '0') + R"(","reserved":[]})";
  struct Case {
    const char* what;
    std::function<void(SessionWorld&)> set;
    std::optional<Refusal> want;  // none: a session
  } cases[] = {
      {"a clean state opens", [](SessionWorld&) {}, std::nullopt},
      {"a dry run, before any state is read",
       [](SessionWorld& w) {
         // The tables are dropped as well. Reading either one would return an error, so getting
         // the refusal shows that the dry run is checked first.
         w.dry_run = true;
         exec(w.state, "DROP TABLE ledger_anchor; DROP TABLE objects");
       },
       Refusal{std::string(kDryRunRefused), false}},
      {"kept copies, before any state is read",
       [](SessionWorld& w) {
         selection::Excluded r;
         r.copies.push_back(selection::KeptCopy{1, 2, std::nullopt, {Name::trusted("a")}, std::nullopt});
         w.selection = selection::Selection(r, w.selection.rules());
         // Anchored again under the selection with the copy, so that a stale digest cannot be what
         // refuses the session.
         w.anchor(R"({"format":2,"inputs":)" + w.current() + R"(,"reserved":[]})");
         exec(w.state, "DROP TABLE ledger_anchor; DROP TABLE objects");
       },
       Refusal{std::string(kKeptCopiesRefused), false}},
      {"no anchor and no base", [](SessionWorld& w) { exec(w.state, "DELETE FROM ledger_anchor; DELETE FROM objects"); },
       Refusal{std::string(kNoAnchorRefused), false}},
      {"no anchor with a base", [](SessionWorld& w) { exec(w.state, "DELETE FROM ledger_anchor"); },
       Refusal{std::string(kNoAnchorRefused), true}},
      {"format 3",
       [](SessionWorld& w) { w.anchor(R"({"format":3,"inputs":)" + w.current() + R"(,"reserved":[]})"); },
       Refusal{std::string(kAnotherBuildRefused), true}},
      {"text after the anchor",
       [](SessionWorld& w) { w.anchor(R"({"format":2,"inputs":)" + w.current() + R"(,"reserved":[]} 2)"); },
       Refusal{std::string(kAnotherBuildRefused), true}},
      {"an anchor that is not JSON", [](SessionWorld& w) { w.anchor("{"); },
       Refusal{std::string(kAnotherBuildRefused), true}},
      {"the array form", [](SessionWorld& w) { w.anchor(" [2," + w.current() + ",[]] "); }, std::nullopt},
      {"the rules edited", [](SessionWorld& w) { w.selection = selection_of("*.tmp\n*.bak\n"); },
       Refusal{std::string(kInputsChangedRefused), true}},
      {"a folder excluded", [](SessionWorld& w) { w.selection = selection_of("*.tmp\n", {test::id(9)}); },
       Refusal{std::string(kInputsChangedRefused), true}},
      {"the configuration changed", [](SessionWorld& w) { w.config = config_of("http://127.0.0.1:10"); },
       Refusal{std::string(kInputsChangedRefused), true}},
      {"another executable identity",
       [](SessionWorld& w) {
         // The version is the running one and only the file's properties are invented, so the
         // digest differs through the executable part of the identity. The refusal is then about
         // changed inputs, not about another build's format.
         const auto other = identity_text(build_version(), ExecutableFile{1, {2, 3}, 4, 5, {6, 7}});
         w.anchor(R"({"format":2,"inputs":")" + hex_of(inputs_under(other, w.config, w.selection)) +
                  R"(","reserved":[]})");
       },
       Refusal{std::string(kInputsChangedRefused), true}},
      {"inputs of another ledger", [&](SessionWorld& w) { w.anchor(another); },
       Refusal{std::string(kInputsChangedRefused), true}},
      {"an intent", [](SessionWorld& w) { exec(w.state, "INSERT INTO intents (key, value) VALUES ('note/a', '{}')"); },
       Refusal{std::string(kPendingRefused), true}},
      {"an outbox row",
       [](SessionWorld& w) { exec(w.state, "INSERT INTO outbox (op_id, request) VALUES (x'01', '{}')"); },
       Refusal{std::string(kPendingRefused), true}},
      {"a ledger blob with a trailing byte",
       [](SessionWorld& w) { exec(w.state, "UPDATE ledger SET entry = CAST(entry || x'00' AS BLOB) WHERE object = x'" +
                                        hex::encode(test::id(2).span()) + "'"); },
       Refusal{std::string(kAnotherBuildRefused), true}},
      {"a damaged ledger without a base",
       [](SessionWorld& w) { exec(w.state, "DELETE FROM objects; UPDATE ledger SET entry = x'02'"); },
       Refusal{std::string(kAnotherBuildRefused), false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new world for each case, so dropped tables and edited rows do not reach the next one.
    SessionWorld w;
    w.clean();
    c.set(w);
    // There are three outcomes: an error, a Refusal or a Session. A refusal still counts as ok.
    auto opened = Session::open(w.config, w.state, w.selection, w.dry_run);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    if (c.want) {
      // Must hold before the std::get below, which throws on the wrong alternative.
      ASSERT_TRUE(std::holds_alternative<Refusal>(*opened));
      EXPECT_EQ(std::get<Refusal>(*opened), *c.want);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Session>(*opened)) << std::get<Refusal>(*opened).reason;
    const Session& s = std::get<Session>(*opened);
    // The count comes from the ledger's two entries, not from the base's one node.
    EXPECT_EQ(s.size, 2u);
    EXPECT_EQ(s.ledger.size(), 2u);
    EXPECT_EQ(s.anchor.inputs, inputs(w.config, w.selection));
    EXPECT_FALSE(s.rebuilding());
    EXPECT_EQ(s.rebuild(), std::nullopt);
    EXPECT_FALSE(s.dirty_in_memory);
    EXPECT_TRUE(s.journal.ops.empty() && s.unsettled.empty() && s.changed.empty() && s.loaded.empty());
  }
}

// A table that cannot be read gives an error, never a refusal. The state is clean before each
// drop, so the missing table is the only cause.
TEST(Session, StateErrorsAreReturnedNotRefusals) {
  const char* drops[] = {"DROP TABLE objects", "DROP TABLE ledger_anchor", "DROP TABLE intents", "DROP TABLE ledger"};
  for (const char* drop : drops) {
    SCOPED_TRACE(drop);
    SessionWorld w;
    w.clean();
    exec(w.state, drop);
    auto opened = Session::open(w.config, w.state, w.selection, false);
    EXPECT_FALSE(opened.ok());
  }
  SessionWorld w;
  // This world was never cleaned. Rebuilding needs no anchor or ledger, but it does read the base.
  exec(w.state, "DROP TABLE objects");
  EXPECT_FALSE(Session::rebuilding(w.config, w.state, w.selection, "why").ok());
}

TEST(Session, RebuildingAndRebuildInPlace) {
  SessionWorld w;
  w.clean();
  auto opened = Session::open(w.config, w.state, w.selection, false).take();
  // Moves the session out of the variant. This relies on the clean state having opened, since a
  // Refusal would make std::get throw.
  Session s = std::get<Session>(std::move(opened));
  // The journal and the three sets are filled with different ids so that the checks below show
  // which survive: the journal and changed do, loaded and unsettled are emptied.
  s.journal.add(Op(Op::Link{test::id(1), test::link(ObjectId(), "g")}));
  s.changed = {test::id(5)};
  s.loaded = {test::id(6)};
  s.unsettled = {test::id(7)};
  // With arguments, rebuild turns this session into a rebuilding one in place; without, it returns
  // the stored reason.
  ASSERT_TRUE(s.rebuild(w.config, w.state, w.selection, "the check found a defect").ok());
  EXPECT_TRUE(s.rebuilding());
  EXPECT_EQ(s.rebuild(), "the check found a defect");
  EXPECT_EQ(s.ledger.size(), 0u);
  EXPECT_EQ(s.size, 1u);  // the base's nodes
  EXPECT_EQ(s.journal.ops.size(), 1u);
  EXPECT_EQ(s.changed, std::set<ObjectId>{test::id(5)});
  EXPECT_TRUE(s.loaded.empty() && s.unsettled.empty());
  // The anchor is made afresh from the current inputs, with nothing reserved.
  EXPECT_EQ(s.anchor, (Anchor{kAnchorFormat, inputs(w.config, w.selection), {}}));
}

TEST(Inputs, FixedVectorAndPreimage) {
  const Config c = config_of();
  const auto sel = selection_of("*.tmp\n", {test::id(3)});
  // A fixed identity keeps the digest independent of the executable that runs the test.
  const std::string identity = "0.1.21 1 2 3 4 5 6 7";
  // Built by hand from the layout.
  auto u64 = [](Hasher& h, std::uint64_t v) {
    std::uint8_t b[8];
    // Lowest byte first whatever the host's byte order: 32 becomes the byte 32 followed by seven
    // zero bytes.
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    h.update(std::span<const std::uint8_t>(b, 8));
  };
  // The length goes before the text, so neighbours cannot run together: "ab", "c" and "a", "bc"
  // would otherwise feed the same bytes.
  auto text = [&](Hasher& h, std::string_view t) {
    u64(h, t.size());
    h.update(t);
  };
  Hasher h;
  // The label has no length before it, and the format number after it takes four bytes, not eight.
  h.update(std::string_view("tovik ledger inputs"));
  const std::uint8_t format[4] = {2, 0, 0, 0};
  h.update(std::span<const std::uint8_t>(format, 4));
  text(h, identity);
  text(h, engine::config::to_compact(c).take());
  u64(h, 32);
  h.update(sel.rules().fingerprint()->span());
  text(h, R"(["00000000000000000000000000000003"])");
  // An empty list is still hashed as its two characters with their length, so it keeps its place
  // in the layout.
  text(h, "[]");
  text(h, "[]");
  EXPECT_EQ(inputs_under(identity, c, sel), h.finalize());
  // The comparison above computes both sides from the same configuration text and fingerprint, so
  // a change in either would move both together. This constant would catch it.
  EXPECT_EQ(hex_of(inputs_under(identity, c, sel)), "0739383eeea1e2815225b3d2c4d5164bfcc60d880b3ba75102836b1c460a8f6b");
  // No rules: the fingerprint's place holds the u64 0.
  EXPECT_NE(inputs_under(identity, c, selection_of({}, {test::id(3)})), h.finalize());
}

TEST(BuildIdentity, TextOfTheExecutableOrRandom) {
  // Every field holds a different number, so a swapped or missing one would show in the text.
  EXPECT_EQ(identity_text("0.1.21", ExecutableFile{10, {11, 12}, 13, 14, {15, 16}}), "0.1.21 10 11 12 13 14 15 16");
  // Each property of the file changes the text.
  const ExecutableFile f{10, {11, 12}, 13, 14, {15, 16}};
  const std::function<void(ExecutableFile&)> changes[] = {
      [](ExecutableFile& g) { g.size++; },      [](ExecutableFile& g) { g.mtime.sec++; },
      [](ExecutableFile& g) { g.mtime.nsec++; }, [](ExecutableFile& g) { g.dev++; },
      [](ExecutableFile& g) { g.ino++; },        [](ExecutableFile& g) { g.ctime.sec++; },
      [](ExecutableFile& g) { g.ctime.nsec++; },
  };
  for (const auto& change : changes) {
    // A fresh copy each time, so that one change is tested alone and does not add to the last.
    ExecutableFile g = f;
    change(g);
    EXPECT_NE(identity_text("0.1.21", g), identity_text("0.1.21", f));
  }
  // Without a file: random, so no two processes share one.
  const std::string a = identity_text("0.1.21", std::nullopt);
  const std::string b = identity_text("0.1.21", std::nullopt);
  ASSERT_EQ(a.size(), std::string("0.1.21 unknown ").size() + 32);
  EXPECT_TRUE(a.starts_with("0.1.21 unknown "));
  EXPECT_NE(a, b);
  const Config c = config_of();
  const auto sel = selection_of();
  // The random part reaches the digest too, so a ledger anchored under one such identity does not
  // match under the other.
  EXPECT_NE(inputs_under(a, c, sel), inputs_under(b, c, sel));
}

TEST(BuildIdentity, TheRunningImageOnceAndForAll) {
  struct stat st;
  ASSERT_EQ(::stat("/proc/self/exe", &st), 0);
  // Compared below with a stat of the same running image, taken independently through /proc.
  const auto file = running_executable();
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->size, static_cast<std::uint64_t>(st.st_size));
  EXPECT_EQ(file->ino, static_cast<std::uint64_t>(st.st_ino));
  EXPECT_EQ(file->dev, static_cast<std::uint64_t>(st.st_dev));
  EXPECT_EQ(file->mtime.nsec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
  EXPECT_EQ(file->ctime.sec, st.st_ctim.tv_sec);
  const std::string& id = build_identity();
  // Equal addresses show that both calls return the same stored string and not two equal ones.
  EXPECT_EQ(&id, &build_identity());
  EXPECT_EQ(id, identity_text(build_version(), file));
  // Once computed, the provider is not asked again.
  EXPECT_FALSE(set_executable_provider([]() -> std::optional<ExecutableFile> { return std::nullopt; }));
  // The identity was computed by the first call above, which is why the provider was turned down.
  // It must stay as it was, or the anchors of one process would stop matching each other.
  EXPECT_EQ(build_identity(), id);
}

}  // namespace
}  // namespace tovik::incr
