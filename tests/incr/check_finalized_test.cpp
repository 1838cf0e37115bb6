// The check after an incremental finalize, over a real state.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/incr/anchor.h"
#include "engine/incr/check_finalized.h"
#include "engine/incr/debug.h"
#include "engine/incr/ledger_write.h"
#include "incr/incr_testutil.h"
#include "state/state_testutil.h"

namespace tovik::incr {
namespace {

using test::id;
using test::kRoot;
using test::link;

// Every defect the check itself reports starts with this text. The last test uses its absence to
// recognise an error that came from the state.
constexpr std::string_view kAfter = "after an incremental finalize ";

// Folder d (1) holding files f (2) and g (3), as a full finalize leaves
// them; each case spoils one thing before the state is stored.
struct Finalize {
  // The file is declared before the state opened from it, so it is created first and destroyed
  // last.
  state_test::StateFile file;
  state::State state = file.open();
  // The server's tree after the round, and the base the state gets.
  Tree server;
  // Left empty, the server's tree is stored as the base. A case sets it to make the two differ.
  std::optional<Tree> base;
  LocalSide local;
  std::set<ObjectId> out_of_view;
  std::unordered_map<ObjectId, std::optional<Hash>, Fx> digests;
  std::map<ObjectId, Row> rows;
  std::set<Hash> manifests;
  // Changes the ledger a full finalize writes before it is stored.
  std::function<void(state::LedgerUpdate&)> spoil = [](state::LedgerUpdate&) {};

  Finalize() {
    Tree::Nodes nodes;
    for (const test::Agreed& a : test::folder_with_two_files()) {
      nodes[a.id] = a.node;
      local[a.id] = a.here;
      rows[a.id] = a.row;
      // The folder alone has a digest; the files are present with nullopt, which means read and
      // without one.
      digests[a.id] = a.id == id(1) ? std::optional(Hash::of(std::string_view("d"))) : std::nullopt;
      // file() gives null for the folder, so the set holds just the manifests that file rows refer
      // to.
      if (const auto* f = a.node.body.content.file()) manifests.insert(f->manifest);
    }
    server = Tree::from_nodes(std::move(nodes));
  }

  // The round carries the server's tree even when a case stores another base, and that is how the
  // check can notice the difference.
  Finalized round() const { return Finalized{server, local, out_of_view, digests}; }

  // Stores the base, the rows, the manifests and the ledger a full finalize
  // of this round writes (spoilt), then checks.
  Result<void> run() {
    // The agreement is built on the base that gets stored, so the ledger fits that base and a
    // wrong base is the case's own defect.
    const Tree& stored = base ? *base : server;
    const Agreement agreement{stored, out_of_view, rows, local, digests};
    Anchor anchor;
    auto plan = ledger_write(agreement, nullptr, {}, {}, anchor);
    EXPECT_TRUE(plan.ok());
    state::LedgerUpdate update = std::move(plan).take();
    spoil(update);
    const state::RowList row_list(rows.begin(), rows.end());
    EXPECT_TRUE(state.store_base_with({}, stored.nodes(), 1, std::nullopt, row_list, {}, &update).ok());
    std::vector<std::pair<Hash, std::string>> items;
    // A placeholder text is enough, as the cases turn on whether a manifest's hash is present.
    for (const Hash& h : manifests) items.emplace_back(h, "{}");
    EXPECT_TRUE(state.put_manifests(items).ok());
    return check_finalized(state, round());
  }
};

// Gives the entry a full finalize would write, worked out from the server's tree. It holds only
// for settled objects: std::get throws when the verdict is Gone or Unsettled.
Entry entry_of(const Finalize& f, std::uint64_t n) {
  const Agreement agreement{f.server, f.out_of_view, f.rows, f.local, f.digests};
  return std::get<Entry>(agreement.verdict(id(n)));
}

// The old entry is removed first, so an object has one entry after the call. The dirty list is
// left alone: an object already listed there stays dirty despite its new entry.
void put_entry(state::LedgerUpdate& u, const ObjectId& object, const state::Blob& blob) {
  std::erase_if(u.entries, [&](const auto& e) { return e.first == object; });
  u.entries.emplace_back(object, blob);
}

// Each case departs from the plain state in a way the check must tolerate. Several have a near
// twin in the Defects test, and the pair marks where the limit runs.
TEST(CheckFinalized, Accepts) {
  struct Case {
    const char* name;
    std::function<void(Finalize&)> change;
  };
  const std::vector<Case> cases = {
      {"what a full finalize leaves", [](Finalize&) {}},
      {"a carried object's row holding what the applier wrote",
       [](Finalize& f) {
         // A carried object may keep synced and lack held links. The Defects test refuses each of
         // these on an object that is not carried.
         f.local[id(2)].carried = true;
         f.rows[id(2)].synced = Synced{};
         f.rows[id(2)].held.reset();
       }},
      {"an incomplete row without agreed metadata",
       [](Finalize& f) {
         // Being incomplete is what excuses the missing applied metadata; without that flag the
         // same row is a defect.
         f.rows[id(3)].incomplete = true;
         f.rows[id(3)].applied.reset();
       }},
      {"a dirty object's wrong entry",
       [](Finalize& f) {
         f.spoil = [](state::LedgerUpdate& u) {
           // The entry has the wrong kind and no links, but a dirty object is looked at again
           // anyway, so its entry is not compared.
           put_entry(u, id(2), test::entry(ObjectKind::Dir, {}).encode());
           u.dirty.push_back(id(2));
         };
       }},
      {"an entry in other bytes that read as the one a full finalize writes",
       [](Finalize& f) {
         f.spoil = [](state::LedgerUpdate& u) {
           for (auto& [object, blob] : u.entries) {
             if (object != id(2)) continue;
             // The link count 1 as a two-byte number.
             ASSERT_EQ(blob.at(2), 1);
             // In this number form the high bit says that another byte follows, so 0x81 0x00 reads
             // as 1, like the single byte 1. Entries are therefore compared decoded, not byte by
             // byte.
             blob[2] = 0x81;
             blob.insert(blob.begin() + 3, 0);
           }
         };
       }},
      {"the root keeping its entry",
       [](Finalize& f) {
         // The agreement answers Gone for the root, yet its entry may stay, unlike that of any
         // other object that has gone.
         f.spoil = [](state::LedgerUpdate& u) { put_entry(u, kRoot, test::entry(ObjectKind::Dir, {}).encode()); };
       }},
      {"an undecodable entry of an object that has gone",
       [](Finalize& f) {
         // These two bytes do not decode, so the ledger counts as having nothing for object 9. A
         // readable entry for the same object is refused in the Defects test.
         f.spoil = [](state::LedgerUpdate& u) { put_entry(u, id(9), {2, 7}); };
       }},
      {"an object out of view with an entry and no row",
       [](Finalize& f) {
         // With neither row nor local node, being out of view is what still gives the object an
         // entry.
         f.rows.erase(id(3));
         f.local.erase(id(3));
         f.out_of_view.insert(id(3));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Finalize f;
    c.change(f);
    const auto r = f.run();
    EXPECT_TRUE(r.ok()) << r.error().to_string();
  }
}

TEST(CheckFinalized, Defects) {
  struct Case {
    const char* name;
    std::function<void(Finalize&)> change;
    // Called after the run with the same Finalize, so the expected text can quote the rows, base
    // and entries as the case left them.
    std::function<std::string(const Finalize&)> message;
  };
  const auto row_defect = [](std::uint64_t n) {
    return [n](const Finalize& f) {
      // Prints the row as the case changed it, because that is the one stored and reported.
      return std::string(kAfter) + "the row of " + id(n).to_string() +
             " is not what a full finalize leaves: " + debug(f.rows.at(id(n)));
    };
  };
  const std::vector<Case> cases = {
      {"a base that lacks an object of the server's tree",
       [](Finalize& f) {
         auto nodes = f.server.nodes();
         nodes.erase(id(3));
         f.base = Tree::from_nodes(std::move(nodes));
         // The row goes along with the node, so the stored rows do not name an object that the
         // stored base lacks.
         f.rows.erase(id(3));
       },
       [](const Finalize& f) {
         return std::string(kAfter) + "the base is not the server's tree, first at Some(" + id(3).to_string() +
                "): None against Some(" + debug(f.server.nodes().at(id(3))) + ")";
       }},
      {"a base node that differs, after a smaller id only the server has",
       [](Finalize& f) {
         auto nodes = f.server.nodes();
         nodes.erase(id(2));
         // Two differences at once: object 2 is missing from the base and object 3 has another
         // mode. The report names 3 although 2 is smaller, so nodes that the base holds are
         // compared before those that only the server has.
         nodes[id(3)].body.metadata.mode = 0600;
         f.base = Tree::from_nodes(std::move(nodes));
         f.rows.erase(id(2));
       },
       [](const Finalize& f) {
         return std::string(kAfter) + "the base is not the server's tree, first at Some(" + id(3).to_string() +
                "): Some(" + debug(f.base->nodes().at(id(3))) + ") against Some(" +
                debug(f.server.nodes().at(id(3))) + ")";
       }},
      {"a row whose object the local side does not hold", [](Finalize& f) { f.local.erase(id(2)); }, row_defect(2)},
      {"a row held at other links",
       [](Finalize& f) { f.rows[id(2)].held = std::set<Link>{link(kRoot, "f")}; }, row_defect(2)},
      {"a row without held links", [](Finalize& f) { f.rows[id(2)].held.reset(); }, row_defect(2)},
      {"a row whose metadata was never agreed", [](Finalize& f) { f.rows[id(3)].applied.reset(); }, row_defect(3)},
      {"a row that still holds what the applier wrote",
       [](Finalize& f) { f.rows[id(3)].synced = Synced{}; }, row_defect(3)},
      {"a wrong entry",
       [](Finalize& f) {
         f.spoil = [](state::LedgerUpdate& u) {
           // The entry decodes well but has a link in the root and no Seen. Object 2 is not dirty,
           // so it must equal the full entry.
           put_entry(u, id(2), test::entry(ObjectKind::File, {link(kRoot, "x")}).encode());
         };
       },
       [](const Finalize& f) {
         return std::string(kAfter) + "the ledger's entry for " + id(2).to_string() + " is Some(" +
                debug(test::entry(ObjectKind::File, {link(kRoot, "x")})) + "), where a full one writes " +
                debug(entry_of(f, 2));
       }},
      {"two wrong entries: the first is named",
       [](Finalize& f) {
         f.spoil = [](state::LedgerUpdate& u) {
           // Object 3 is spoilt first and stands earlier in the list, yet the report names 2: the
           // order of ids decides, not that of the update.
           put_entry(u, id(3), test::entry(ObjectKind::File, {}).encode());
           put_entry(u, id(2), test::entry(ObjectKind::File, {link(kRoot, "x")}).encode());
         };
       },
       [](const Finalize& f) {
         return std::string(kAfter) + "the ledger's entry for " + id(2).to_string() + " is Some(" +
                debug(test::entry(ObjectKind::File, {link(kRoot, "x")})) + "), where a full one writes " +
                debug(entry_of(f, 2));
       }},
      {"a missing entry",
       [](Finalize& f) {
         f.spoil = [](state::LedgerUpdate& u) {
           // The entry is dropped without marking the object dirty, so nothing says that the
           // folder must be looked at again.
           std::erase_if(u.entries, [](const auto& e) { return e.first == id(1); });
         };
       },
       [](const Finalize& f) {
         return std::string(kAfter) + "the ledger's entry for " + id(1).to_string() +
                " is None, where a full one writes " + debug(entry_of(f, 1));
       }},
      {"an entry that does not decode",
       [](Finalize& f) { f.spoil = [](state::LedgerUpdate& u) { put_entry(u, id(3), {2, 0, 0, 0, 9}); }; },
       [](const Finalize& f) {
         // Unreadable bytes are reported as None, exactly like a missing entry.
         return std::string(kAfter) + "the ledger's entry for " + id(3).to_string() +
                " is None, where a full one writes " + debug(entry_of(f, 3));
       }},
      {"an entry of an object that has gone",
       [](Finalize& f) {
         // An empty folder entry decodes, which is what separates this from the accepted
         // undecodable one.
         f.spoil = [](state::LedgerUpdate& u) { put_entry(u, id(9), test::entry(ObjectKind::Dir, {}).encode()); };
       },
       [](const Finalize&) {
         return std::string(kAfter) + "the ledger still has " + id(9).to_string() + ", which has gone";
       }},
      {"an object to look at again left out of the dirty set",
       [](Finalize& f) {
         // A racy row makes the object Unsettled, so the planned ledger lists it as dirty. Taking
         // it off that list and giving it a plausible entry makes the ledger vouch for something
         // that nobody settled.
         f.rows[id(3)].racy = true;
         f.spoil = [](state::LedgerUpdate& u) {
           std::erase(u.dirty, id(3));
           put_entry(u, id(3), test::entry(ObjectKind::File, {link(id(1), "g")}).encode());
         };
       },
       [](const Finalize&) {
         return std::string(kAfter) + "the ledger vouches for " + id(3).to_string() +
                ", which a full one would leave to be looked at again: Some(" +
                debug(test::entry(ObjectKind::File, {link(id(1), "g")})) + ")";
       }},
      {"a file row whose manifest has gone",
       [](Finalize& f) { f.manifests.erase(f.rows.at(id(3)).content.file()->manifest); },
       [](const Finalize&) { return std::string(kAfter) + "the manifest of " + id(3).to_string() + "'s row has gone"; }},
      {"no manifest at all, the later row's hash the smaller",
       [](Finalize& f) {
         // Row 3 now has the smaller hash, and both manifests are missing. Naming object 2 shows
         // that the first row by id is reported, not the smallest hash.
         f.rows[id(3)].content = test::file_content(1, 10);
         f.manifests.clear();
       },
       [](const Finalize&) { return std::string(kAfter) + "the manifest of " + id(2).to_string() + "'s row has gone"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Finalize f;
    c.change(f);
    const auto r = f.run();
    ASSERT_FALSE(r.ok());
    // The whole text is compared, so a case that ran into a different defect first would fail
    // here.
    EXPECT_EQ(r.error().to_string(), c.message(f));
  }
}

TEST(CheckFinalized, PassesStateErrorsUp) {
  Finalize f;
  // The state passes before it is damaged, so the later failure can only come from the dropped
  // table.
  ASSERT_TRUE(f.run().ok());
  ASSERT_TRUE(f.state.db().exec("DROP TABLE dirty").ok());
  // The check is called directly, since run() would first store everything again. An error in
  // reading the state must come back as itself and not be dressed up as a defect of the finalize.
  const auto r = check_finalized(f.state, f.round());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string().find(kAfter), std::string::npos) << r.error().to_string();
}

}  // namespace
}  // namespace tovik::incr
