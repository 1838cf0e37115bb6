// Random small trees with random edits on both sides: the merge always gives
// a valid tree, the same inputs give the same result, and every change made
// here survives (as the object, a conflict copy or a new entry) or has a
// report.
#include <random>

#include <gtest/gtest.h>

#include "merge_fixture.h"

namespace tovik::merge_test {
namespace {

// Gen makes a random base tree, random_inputs turns two edited copies of it into the sides of a
// merge, and the test hands the merged result to expect_valid and expect_changes_kept. One Gen
// serves a whole seed, so adding, dropping or reordering a draw changes what the later ones give.
// With pools of names and bytes this small, the two sides often meet at one name or with equal
// bytes.
const char* const kNames[] = {"a", "b", "c.txt", "d.git", "e"};
const char* const kBytes[] = {"x", "y", "z", "w"};

// Draws everything from one seeded engine and a revision counter, so a seed gives the same trees
// again with the same standard library; std::uniform_int_distribution may map the engine's numbers
// differently in another.
class Gen {
 public:
  explicit Gen(unsigned seed) : rng_(seed) {}

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return pick(100) < percent; }
  Name name() { return nm(kNames[pick(5)]); }
  RevisionId rev() {
    RevisionId r;
    r.bytes()[0] = 0x7e;
    r.bytes()[14] = static_cast<std::uint8_t>(++revs_ >> 8);
    r.bytes()[15] = static_cast<std::uint8_t>(revs_);
    return r;
  }
  RevisionBody body() {
    const int k = pick(10);
    Metadata m;
    m.mode = chance(50) ? 0644 : 0755;
    if (chance(20)) m.records[RecordKey{"macos.xattr", "tag"}] = kBytes[pick(4)];
    if (k < 4) return RevisionBody{Content::dir(), m};
    if (k < 5) return RevisionBody{Content::symlink(kBytes[pick(4)]), m};
    const std::string bytes = kBytes[pick(4)];
    return RevisionBody{file_content(bytes), m};
  }

  // A live folder of the tree (the root included).
  ObjectId folder(const Tree& t) {
    std::vector<ObjectId> folders{kRootId};
    for (const auto& [id, node] : t.nodes())
      if (id != kRootId && !node.links.empty() && node.body.content.is_dir()) folders.push_back(id);
    return folders[static_cast<std::size_t>(pick(static_cast<int>(folders.size())))];
  }
  // A live object other than the root, if any.
  std::optional<ObjectId> object(const Tree& t) {
    std::vector<ObjectId> live;
    for (const auto& [id, node] : t.nodes())
      if (id != kRootId && !node.links.empty()) live.push_back(id);
    if (live.empty()) return std::nullopt;
    return live[static_cast<std::size_t>(pick(static_cast<int>(live.size())))];
  }

  void create(Tree& t, const ObjectId& id) {
    // Braced initialisers are evaluated left to right, so the revision, body, folder and name are
    // drawn in a fixed order; as function arguments their order would be open. Nothing here checks
    // that the place is free.
    t.apply(Op::Create{id, rev(), body(), Link{folder(t), name()}, std::nullopt});
  }

  // One random change: a new object, a move, a deletion, a further name, a
  // new content or new metadata.
  void edit(Tree& t, unsigned& next_id) {
    const int what = pick(6);
    if (what == 0) return create(t, oid(next_id++));
    const auto id = object(t);
    if (!id) return;
    const Node& node = *t.find(*id);
    // A copy, because the operation changes the node's links. object() gives only live objects, so
    // there is a first name; a file with several names has just this one moved.
    const Link from = *node.links.begin();
    switch (what) {
      case 1:
        t.apply(Op::Move{*id, from, Link{folder(t), name()}});
        break;
      case 2: {
        // Everything below first, then the object.
        const std::set<ObjectId> below = t.subtree(*id);
        // The set is in id order, not by depth, so a folder can come before what it holds; later
        // passes take up names that are still there. The links are copied since Unlink changes the
        // set being walked.
        for (int pass = 0; pass < 8; ++pass)
          for (const ObjectId& o : below)
            if (const Node* n = t.find(o))
              for (const Link& l : std::set<Link>(n->links))
                t.apply(Op::Unlink{o, l, std::nullopt});
        break;
      }
      case 3:
        t.apply(Op::Link{*id, Link{folder(t), name()}});
        break;
      default: {
        RevisionBody b = node.body;
        // Draw 4 on a folder goes to the mode change, as a folder has no bytes to replace. The new
        // bytes may equal the old ones, which gives a new revision with the same content.
        if (what == 4 && !b.content.is_dir()) {
          const std::string bytes = kBytes[pick(4)];
          b.content = b.content.file() ? file_content(bytes)
                                       : Content::symlink(bytes);
        } else {
          b.metadata.mode = chance(50) ? 0600 : 0700;
        }
        t.apply(Op::Update{*id, node.rev, rev(), b, std::nullopt});
      }
    }
  }

 private:
  std::mt19937 rng_;
  unsigned revs_ = 0;
};

struct Inputs {
  Tree base, server;
  LocalSide local;
  std::set<ObjectId> holding, out;
};

Inputs random_inputs(Gen& g) {
  Inputs in;
  unsigned next = 1;
  // Ids are kept apart by range: the base takes 1 to 11 at most, the server's new objects start at
  // 200 and this device's at 300, and the merge mints from 1000. An id therefore stands for one
  // object on all sides.
  for (int i = 0, n = 2 + g.pick(10); i < n; ++i) g.create(in.base, oid(next++));
  Tree here = in.base;
  in.server = in.base;
  // The same thing made on both sides, which adoption pairs.
  if (g.chance(40)) {
    const RevisionBody b = g.body();
    const Link at{kRootId, g.name()};
    here.apply(Op::Create{oid(300), g.rev(), b, at, std::nullopt});
    in.server.apply(Op::Create{oid(200), g.rev(), b, at, std::nullopt});
  }
  // Separate local copies of a server file with two names.
  if (g.chance(15)) {
    const RevisionBody b{file_content("same"), Metadata{}};
    in.server.apply(Op::Create{oid(201), g.rev(), b, Link{kRootId, nm("l1")}, std::nullopt});
    in.server.apply(Op::Link{oid(201), Link{kRootId, nm("l2")}});
    here.apply(Op::Create{oid(301), g.rev(), b, Link{kRootId, nm("l1")}, std::nullopt});
    here.apply(Op::Create{oid(302), g.rev(), b, Link{kRootId, nm("l2")}, std::nullopt});
  }
  // Both sides edit one file's bytes.
  if (g.chance(30))
    if (const auto f = g.object(in.base); f && in.base.find(*f)->body.content.file()) {
      // Only creations and added links have been applied so far, so the object is still in both
      // trees and find can be dereferenced. The bytes are drawn for each side apart and can come
      // out equal.
      for (Tree* t : {&here, &in.server}) {
        const Node& n = *t->find(*f);
        RevisionBody b = n.body;
        b.content = file_content(kBytes[g.pick(4)]);
        t->apply(Op::Update{*f, n.rev, g.rev(), b, std::nullopt});
      }
    }
  // Crossed moves of two folders.
  if (g.chance(30)) {
    const ObjectId x = g.folder(in.base), y = g.folder(in.base);
    if (x != kRootId && y != kRootId && x != y) {
      // If x is A and y is B, this device makes B/A and the server A/B, which together form a
      // cycle.
      here.apply(Op::Move{x, *here.find(x)->links.begin(), Link{y, g.name()}});
      in.server.apply(Op::Move{y, *in.server.find(y)->links.begin(), Link{x, g.name()}});
    }
  }
  unsigned local_ids = 310, server_ids = 210;
  for (int i = 0, n = g.pick(5); i < n; ++i) g.edit(here, local_ids);
  for (int i = 0, n = g.pick(5); i < n; ++i) g.edit(in.server, server_ids);

  for (const auto& [id, node] : here.nodes()) {
    // An object without a name is left out, so a deletion here shows as an id that the local side
    // lacks.
    if (id != kRootId && node.links.empty()) continue;
    const Node* b = in.base.find(id);
    // Only an object equal to the base's may be marked carried; expect_changes_kept skips carried
    // ones, so an edit marked so would go unchecked.
    const bool unchanged = b && b->body == node.body && b->links == node.links;
    in.local[id] = LNode{node.links, node.body.content, node.body.metadata, node.body.metadata,
                         unchanged && g.chance(50), std::nullopt};
  }

  // Sometimes the server moved something where this device does not sync:
  // its names leave the cut tree, and so does everything only below it.
  if (g.chance(25)) {
    if (const auto x = g.object(in.server)) {
      Tree::Nodes nodes = in.server.nodes();
      std::set<ObjectId> gone{*x};
      for (const Link& l : nodes.at(*x).links)
        if (l.parent != kRootId) in.holding.insert(l.parent);
      nodes.at(*x).links.clear();
      // Runs until a pass finds nothing more. If folder 5 is gone, holds folder 3 and that holds
      // file 2, the first pass visits 2 too early and drops 3, the second drops 2 and the third
      // ends it. An object with another name elsewhere stays.
      for (bool more = true; more;) {
        more = false;
        for (auto& [id, node] : nodes)
          for (auto it = node.links.begin(); it != node.links.end();)
            if (gone.count(it->parent)) {
              it = node.links.erase(it);
              if (node.links.empty()) gone.insert(id), more = true;
            } else {
              ++it;
            }
      }
      // Asks the server's tree before it is replaced below, since the cut tree no longer has these
      // objects live.
      for (const ObjectId& id : gone)
        if (in.server.get_live(id)) in.out.insert(id);
      in.server = Tree::from_nodes(std::move(nodes));
    }
  }
  return in;
}

std::string show(const Tree& t) {
  std::map<ObjectId, TNode> nodes;
  for (const auto& [id, node] : t.nodes())
    if (id == kRootId || !node.links.empty()) nodes[id] = TNode{node.links, node.body, std::nullopt};
  return render(nodes);
}

std::string show(const Inputs& in) {
  std::map<ObjectId, TNode> local;
  for (const auto& [id, l] : in.local)
    local[id] = TNode{l.links, RevisionBody{l.content, l.stored}, std::nullopt};
  std::string out = "base: " + show(in.base) + "\nlocal: " + render(local) +
                    "\nserver: " + show(in.server) + "\nout:";
  for (const ObjectId& id : in.out) out += " " + id_text(id);
  out += "\nholding:";
  for (const ObjectId& id : in.holding) out += " " + id_text(id);
  return out;
}

// Every name leads up to the root through folders, no place holds two
// objects, folders have one name, and the root has none.
void expect_valid(const std::map<ObjectId, TNode>& tree) {
  ASSERT_TRUE(tree.count(kRootId));
  EXPECT_TRUE(tree.at(kRootId).links.empty());
  std::set<Link> places;
  for (const auto& [id, node] : tree) {
    if (id == kRootId) continue;
    EXPECT_FALSE(node.links.empty()) << id_text(id) << " has no name";
    if (node.body.content.is_dir()) {
      EXPECT_EQ(node.links.size(), 1u) << id_text(id);
    }
    for (const Link& l : node.links) {
      EXPECT_TRUE(places.insert(l).second) << "two objects at one place: " << render(tree);
      ObjectId at = l.parent;
      std::size_t steps = 0;
      // The step limit ends the walk when folders form a loop: with 3 objects steps ends at 5,
      // above the limit tested below. A folder's first name is enough, as it may have only one.
      while (at != kRootId && steps++ <= tree.size()) {
        const auto it = tree.find(at);
        if (it == tree.end() || !it->second.body.content.is_dir() || it->second.links.empty()) {
          ADD_FAILURE() << "a name of " << id_text(id) << " does not reach the root: "
                        << render(tree);
          break;
        }
        at = it->second.links.begin()->parent;
      }
      EXPECT_LE(steps, tree.size()) << "cycle: " << render(tree);
    }
  }
}

// Each change made here survives, or a report names the object.
void expect_changes_kept(const Inputs& in, const Merged& m) {
  std::set<ObjectId> reported;
  for (const Report& r : m.reports) reported.insert(r.object);
  for (const auto& [id, l] : in.local) {
    if (l.carried || id == kRootId) continue;
    const Node* b = in.base.find(id);
    // Follows an id of this device to the one it has after the merge, adoption first, as the id it
    // leads to may itself be renumbered.
    const auto now = [&m](ObjectId o) {
      if (const auto a = m.adopted.find(o); a != m.adopted.end()) o = a->second;
      if (const auto r = m.renumbered.find(o); r != m.renumbered.end()) o = r->second;
      return o;
    };
    const ObjectId t = now(id);
    std::vector<const TNode*> copies;
    for (const ConflictCopy& c : m.copies)
      if (c.object == t) copies.push_back(&m.tree.at(c.copy));
    const auto it = m.tree.find(t);
    const TNode* here = it == m.tree.end() ? nullptr : &it->second;
    const std::string where =
        "object " + id_text(id) + "\n" + show(in) + "\nmerged: " + render(m.tree);

    // Content is held to a stricter rule than names and metadata: a report does not excuse its
    // loss, the bytes must be in the object or a copy.
    if (!b || l.content != b->body.content) {
      bool kept = here && here->body.content == l.content;
      for (const TNode* c : copies) kept = kept || c->body.content == l.content;
      EXPECT_TRUE(kept) << "content lost: " << where;
    }
    // A missing object is accepted only if it is in the base and has neither new content nor new
    // metadata here; lost names alone do not matter.
    if (!here) {
      EXPECT_TRUE(b && l.content == b->body.content && l.stored == b->body.metadata) << where;
      continue;
    }
    if (!copies.empty()) continue;  // the copy holds this device's version whole
    const bool noted = reported.count(t) != 0;
    if (b) {
      for (const Link& added : l.links) {
        if (!b->links.count(added) && !here->links.count(Link{now(added.parent), added.name})) {
          EXPECT_TRUE(noted) << "name dropped: " << where;
        }
      }
      for (const Link& removed : b->links) {
        if (!l.links.count(removed) && here->links.count(removed)) {
          EXPECT_TRUE(noted) << "removed name back: " << where;
        }
      }
      if (l.stored.mode != b->body.metadata.mode && here->body.metadata.mode != l.stored.mode) {
        EXPECT_TRUE(noted) << "mode lost: " << where;
      }
      if (l.stored.records != b->body.metadata.records &&
          here->body.metadata.records != l.stored.records) {
        EXPECT_TRUE(noted) << "records lost: " << where;
      }
    }
  }
}

TEST(MergeProperty, RandomTreesAndEdits) {
  std::map<ReportKind, int> seen;
  for (unsigned seed = 1; seed <= 700; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Gen g(seed);
    const Inputs in = random_inputs(g);
    const std::map<ObjectId, merge::Shared> shared;
    unsigned minted = 0;
    auto ids = counter_ids(1000);
    const auto counted = [&minted, &ids] {
      ++minted;
      return ids();
    };
    const selection::View view = view_of(in.base, in.server, in.holding, in.out);
    const MergeInput input{in.base, in.local, in.server, shared, view, "dev", "T", counted};
    const Merged m = merge::merge(input);
    for (const Report& r : m.reports) ++seen[r.kind];
    expect_valid(m.tree);
    expect_changes_kept(in, m);
    EXPECT_EQ(minted, m.copies.size() + m.renumbered.size());
    for (const ConflictCopy& c : m.copies) {
      std::set<Link> names;
      for (const Rename& r : c.moves) names.insert(r.to);
      EXPECT_EQ(m.tree.at(c.copy).links, names);
    }
    // The second run needs a fresh counter from the same start, or its new ids would differ
    // wherever one is minted and the results could not be equal.
    const Merged again = merge::merge(
        MergeInput{in.base, in.local, in.server, shared, view, "dev", "T", counter_ids(1000)});
    EXPECT_EQ(again, m);
    if (::testing::Test::HasFailure()) break;
  }
  // The cases reach every kind of outcome.
  EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
}  // namespace tovik::merge_test
