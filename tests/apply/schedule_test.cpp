// The schedule against a model of the disk: every step must be one a file
// system could take at that moment, and the last one must leave exactly the
// wanted tree.
#include "engine/apply/schedule.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/stage.h"
#include "schedule_reference.h"

namespace tovik {
namespace {

using schedule::Shape;
using schedule::Shapes;

// Ids ordered by their first byte.
ObjectId id(int n) {
  // The number is cut to one byte, so ids are distinct and in number order only for 0 to 255; 257
  // would give the same id as 1.
  ObjectId o;
  o.bytes()[0] = static_cast<std::uint8_t>(n);
  o.bytes()[15] = 0x5a;
  return o;
}
Link at(int parent, std::string_view name) {
  // Parent 0 stands for the root, so the objects of a test are numbered from 1.
  return Link(parent == 0 ? kRootId : id(parent), Name::trusted(name));
}

struct Obj {
  int n;
  ObjectKind kind;
  std::vector<Link> links;
};
Shapes tree(std::initializer_list<Obj> objs) {
  Shapes out;
  for (const Obj& o : objs) {
    // Listing an object twice merges its links and keeps the last kind.
    Shape& s = out[id(o.n)];
    s.kind = o.kind;
    s.links.insert(o.links.begin(), o.links.end());
  }
  return out;
}
constexpr ObjectKind F = ObjectKind::File;
constexpr ObjectKind D = ObjectKind::Dir;

// A disk: objects and the names they hold. Each step is checked the way a
// file system would refuse it.
class Disk {
 public:
  Disk(const Shapes& current, const Shapes& wanted) {
    // Kinds come from both trees, because a created object is known only to the wanted one. Where
    // both name an object the wanted kind wins, as it does in the plain passes.
    for (const auto* m : {&current, &wanted}) {
      for (const auto& [o, s] : *m) kind_[o] = s.kind;
    }
    for (const auto& [o, s] : current) {
      for (const Link& l : s.links) add(o, l);
    }
  }

  // An empty text when the step can be taken, else why not.
  std::string take(const TopoOp& op) {
    std::ostringstream why;
    switch (op.kind) {
      case TopoOp::Kind::Create:
        // The checks come before any change, so a refused step leaves the placement as it was.
        // Looking up an unknown object adds an empty link set for it, which counts as having no
        // place.
        if (!links_[op.object].empty()) return "create of an object that has a place";
        if (auto e = free_place(op.object, op.link); !e.empty()) return e;
        add(op.object, op.link);
        return "";
      case TopoOp::Kind::Link:
        if (links_[op.object].empty()) return "link of an object without a place";
        if (kind_[op.object] == D) return "second link of a folder";
        if (auto e = free_place(op.object, op.link); !e.empty()) return e;
        add(op.object, op.link);
        return "";
      case TopoOp::Kind::Unlink:
        if (!links_[op.object].contains(op.link)) return "unlink of a missing link";
        if (kind_[op.object] == D && children(op.object) != 0) return "unlink of a full folder";
        drop(op.object, op.link);
        return "";
      case TopoOp::Kind::Move:
        if (!links_[op.object].contains(op.link)) return "move from a missing link";
        // The target is checked while the object still holds its old name. A folder moved below
        // itself is therefore still found on the way up, and a move onto the object's own name is
        // refused as taken.
        if (auto e = free_place(op.object, op.to); !e.empty()) return e;
        drop(op.object, op.link);
        add(op.object, op.to);
        return "";
    }
    return "unknown step";
  }

  bool holds(const Shapes& wanted, std::string* diff) const {
    // This direction finds links that should be gone: an object the wanted tree does not list must
    // have none. An empty set left by a removed object compares equal to that.
    for (const auto& [o, ls] : links_) {
      const auto it = wanted.find(o);
      const std::set<Link> none;
      const std::set<Link>& w = it == wanted.end() ? none : it->second.links;
      if (ls != w) {
        *diff = "object " + o.to_string() + " has " + std::to_string(ls.size()) +
                " links, wants " + std::to_string(w.size());
        return false;
      }
    }
    // The other direction finds wanted objects that never got an entry in `links_`, which the
    // first loop cannot see.
    for (const auto& [o, s] : wanted) {
      if (o == kRootId) continue;
      const auto it = links_.find(o);
      if (!s.links.empty() && (it == links_.end() || it->second != s.links)) {
        *diff = "object " + o.to_string() + " misses its wanted links";
        return false;
      }
    }
    return true;
  }

 private:
  std::string free_place(const ObjectId& object, const Link& link) {
    if (slots_.contains(link)) return "name taken: " + link.name.bytes();
    if (link.parent != kRootId) {
      if (links_[link.parent].empty()) return "parent not in place";
      if (kind_[link.parent] != D) return "parent is not a folder";
    }
    if (kind_[object] == D) {
      // The climb follows the first link of each folder up to the root. With folder 1 at the root
      // and folder 2 inside it, moving 1 into 2 climbs from 2 to 1, meets the object and is
      // refused. Each folder on the way must have a place; given a valid starting tree this holds,
      // because a folder with children cannot be unlinked. The limit ends a climb through a loop
      // that does not contain the object.
      ObjectId up = link.parent;
      for (int i = 0; up != kRootId; ++i) {
        if (up == object || i > 10000) return "folder under itself";
        up = links_[up].begin()->parent;
      }
    }
    return "";
  }
  std::size_t children(const ObjectId& o) const {
    std::size_t n = 0;
    // The children of a folder are one run of neighbours in the map, which needs links to sort by
    // parent before name. The search starts at a name that sorts before the ordinary ones and
    // stops at the first link with another parent.
    for (auto it = slots_.lower_bound(Link(o, Name::trusted("\x01")));
         it != slots_.end() && it->first.parent == o; ++it) {
      ++n;
    }
    return n;
  }
  void add(const ObjectId& o, const Link& l) {
    links_[o].insert(l);
    slots_[l] = o;
  }
  void drop(const ObjectId& o, const Link& l) {
    // The object keeps its entry in `links_` even when the last link goes, so an empty set and a
    // missing entry both mean it has no place.
    links_[o].erase(l);
    slots_.erase(l);
  }

  std::map<ObjectId, ObjectKind> kind_;
  // `links_` and `slots_` hold the same placement, by object and by name. Change them only through
  // `add` and `drop`, or the checks for taken names and full folders disagree with the final
  // comparison.
  std::map<ObjectId, std::set<Link>> links_;
  std::map<Link, ObjectId> slots_;
};

// Runs the schedule and checks it on the disk model; returns the steps.
std::vector<TopoOp> checked(const Shapes& current, const Shapes& wanted) {
  // Entries of the inputs that merely look like stage links are not checked
  // as stage links.
  std::set<Link> given;
  for (const auto* m : {&current, &wanted}) {
    for (const auto& [o, s] : *m) given.insert(s.links.begin(), s.links.end());
  }
  const auto staged = [&](const Link& l) { return schedule::is_stage(l) && !given.contains(l); };
  auto steps = schedule::schedule(current, wanted);
  bool stuck = false;
  // The plain passes must finish too, so a caller may only give a wanted tree that can be reached.
  // The steps must match in order, not just in effect.
  const std::vector<TopoOp> plain = reference::schedule(current, wanted, &stuck);
  EXPECT_FALSE(stuck);
  if (steps.ok()) {
    EXPECT_EQ(*steps, plain) << "not the order of the plain passes";
  }
  EXPECT_TRUE(steps.ok()) << (steps.ok() ? "" : steps.error().to_string());
  if (!steps.ok()) return {};
  Disk disk(current, wanted);
  // Counts the uses of each stage link: entering it must find 0 and leaving it must find 1. A
  // count of 2 at the end then means the object went in once and came out once; 1 would mean it is
  // still parked.
  std::map<Link, int> stage_uses;
  for (std::size_t i = 0; i < steps->size(); ++i) {
    const TopoOp& op = (*steps)[i];
    const std::string why = disk.take(op);
    EXPECT_EQ(why, "") << "step " << i << ": " << op;
    // After a refused step the model no longer follows the schedule, so checking further would
    // only report errors that stem from this one.
    if (!why.empty()) return *steps;
    if (op.kind == TopoOp::Kind::Move && staged(op.to)) {
      EXPECT_EQ(stage_uses[op.to]++, 0) << "stage link used twice: " << op;
    }
    if (op.kind == TopoOp::Kind::Move && staged(op.link)) {
      EXPECT_EQ(stage_uses[op.link]++, 1) << "stage link left before it was entered: " << op;
    }
    // For these kinds `link` is the only link of the step. Nothing may be created, linked or
    // unlinked at a stage name the scheduler made up.
    if (op.kind != TopoOp::Kind::Move) {
      EXPECT_FALSE(staged(op.link)) << op;
    }
  }
  for (const auto& [l, n] : stage_uses) EXPECT_EQ(n, 2) << "stage link left behind";
  std::string diff;
  EXPECT_TRUE(disk.holds(wanted, &diff)) << diff;
  return *steps;
}

std::size_t stage_moves(const std::vector<TopoOp>& steps) {
  std::size_t n = 0;
  // Counts moves into a stage name and not the moves out, so one parked object counts once
  // although it costs two moves. A stage-shaped name from the inputs would count as well.
  for (const TopoOp& op : steps) n += op.kind == TopoOp::Kind::Move && schedule::is_stage(op.to);
  return n;
}

TEST(Schedule, NothingToDo) {
  EXPECT_TRUE(checked({}, {}).empty());
  const Shapes t = tree({{1, D, {at(0, "a")}}, {2, F, {at(1, "x"), at(1, "y")}}});
  EXPECT_TRUE(checked(t, t).empty());
  // The root never yields a step, whatever it is given.
  Shapes with_root = t;
  with_root[kRootId] = Shape{D, {}};
  EXPECT_TRUE(checked(with_root, t).empty());
}

// The cases of the table each reach the wanted tree on the model; the number
// of steps and of stage links is what each case needs.
TEST(Schedule, TableOfCases) {
  struct Case {
    const char* what;
    Shapes current, wanted;
    // `steps` includes the moves in and out of the stage: a swap takes 3, one to park, one into
    // the freed name and one out of the stage.
    std::size_t steps, stages;
  };
  const std::vector<Case> cases = {
      {"swap of two names", tree({{1, F, {at(0, "x")}}, {2, F, {at(0, "y")}}}),
       tree({{1, F, {at(0, "y")}}, {2, F, {at(0, "x")}}}), 3, 1},
      {"rotation of three", tree({{1, F, {at(0, "a")}}, {2, F, {at(0, "b")}}, {3, F, {at(0, "c")}}}),
       tree({{1, F, {at(0, "b")}}, {2, F, {at(0, "c")}}, {3, F, {at(0, "a")}}}), 4, 1},
      {"move into a folder that is itself moving",
       tree({{1, F, {at(0, "x")}}, {2, D, {at(0, "f")}}}),
       tree({{1, F, {at(2, "x")}}, {2, D, {at(0, "g")}}}), 2, 0},
      {"move into a moving folder that takes the mover's name",
       tree({{1, F, {at(0, "g")}}, {2, D, {at(0, "f")}}}),
       tree({{1, F, {at(2, "g")}}, {2, D, {at(0, "g")}}}), 2, 0},
      {"folder replaced by a new file of the same name",
       tree({{2, D, {at(0, "d")}}, {3, F, {at(2, "c")}}}),
       tree({{1, F, {at(0, "d")}}}), 3, 0},
      {"folder replaced by a file that was inside it",
       tree({{2, D, {at(0, "d")}}, {1, F, {at(2, "d")}}}),
       tree({{1, F, {at(0, "d")}}}), 3, 1},
      {"cycle that needs the stage", tree({{1, D, {at(0, "a")}}, {2, D, {at(1, "b")}}}),
       tree({{1, D, {at(2, "b")}}, {2, D, {at(0, "a")}}}), 3, 1},
      {"folder into its former child, no stage", tree({{1, D, {at(0, "a")}}, {2, D, {at(1, "b")}}}),
       tree({{1, D, {at(2, "a")}}, {2, D, {at(0, "b")}}}), 2, 0},
      {"swap of two folders with contents",
       tree({{1, D, {at(0, "p")}}, {2, D, {at(0, "q")}}, {3, F, {at(1, "x")}}, {4, F, {at(2, "x")}}}),
       tree({{1, D, {at(0, "q")}}, {2, D, {at(0, "p")}}, {3, F, {at(1, "x")}}, {4, F, {at(2, "x")}}}),
       3, 1},
      {"hard links traded with another file",
       tree({{1, F, {at(0, "a"), at(0, "b")}}, {2, F, {at(0, "c")}}}),
       tree({{1, F, {at(0, "c"), at(0, "b")}}, {2, F, {at(0, "a")}}}), 3, 1},
      {"deep new tree whose ids run backwards",
       tree({}),
       tree({{9, D, {at(0, "a")}}, {8, D, {at(9, "b")}}, {7, D, {at(8, "c")}}, {6, F, {at(7, "f")}}}),
       4, 0},
  };
  // As an example, take the folder replaced by a file that was inside it. The folder cannot go
  // while it has a child, and the file cannot take the name while the folder holds it. Parking the
  // file frees both: the folder is unlinked and the file moves from the stage to the name, giving
  // 3 steps and 1 stage link.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto steps = checked(c.current, c.wanted);
    EXPECT_EQ(steps.size(), c.steps);
    EXPECT_EQ(stage_moves(steps), c.stages);
  }
}

TEST(Schedule, SwapParksTheSmallerIdAndCountsStageNames) {
  const auto steps = checked(tree({{1, F, {at(0, "x")}}, {2, F, {at(0, "y")}}}),
                             tree({{1, F, {at(0, "y")}}, {2, F, {at(0, "x")}}}));
  // Neither move can go first, so object 1, the first waiting move, is parked. In the next pass 1
  // still finds y taken, but 2 can move to x; the pass after that takes 1 from the stage to y.
  const Link stage1(kRootId, stage::name(id(1), 1));
  const std::vector<TopoOp> want = {TopoOp::move(id(1), at(0, "x"), stage1),
                                    TopoOp::move(id(2), at(0, "y"), at(0, "x")),
                                    TopoOp::move(id(1), stage1, at(0, "y"))};
  EXPECT_EQ(steps, want);
  EXPECT_TRUE(stage1.name.bytes().ends_with("-1"));

  // Two independent swaps: the stage names end in -1 and -2, in the order
  // they were formed.
  const auto two = checked(
      tree({{1, F, {at(0, "a")}}, {2, F, {at(0, "b")}}, {3, F, {at(0, "c")}}, {4, F, {at(0, "d")}}}),
      tree({{1, F, {at(0, "b")}}, {2, F, {at(0, "a")}}, {3, F, {at(0, "d")}}, {4, F, {at(0, "c")}}}));
  // The number in the name counts over the whole schedule and not per object. The second swap is
  // parked only after the first is finished, so object 3 gets 2.
  std::vector<std::string> names;
  for (const TopoOp& op : two) {
    if (op.kind == TopoOp::Kind::Move && schedule::is_stage(op.to)) names.push_back(op.to.name.bytes());
  }
  EXPECT_EQ(names, (std::vector<std::string>{stage::name(id(1), 1).bytes(),
                                             stage::name(id(3), 2).bytes()}));
}

TEST(Schedule, CreateThenLinksOfANewObject) {
  const auto steps = checked({}, tree({{1, F, {at(0, "c"), at(0, "a"), at(0, "b")}}}));
  // The links are kept in a sorted set, so the order they are listed in does not matter: a creates
  // the object, then b and c are linked to it.
  const std::vector<TopoOp> want = {TopoOp::create(id(1), at(0, "a")),
                                    TopoOp::link_of(id(1), at(0, "b")),
                                    TopoOp::link_of(id(1), at(0, "c"))};
  EXPECT_EQ(steps, want);
}

TEST(Schedule, ChildrenLeaveBeforeTheirFolder) {
  // The folder's id sorts first, its children's after.
  const auto steps = checked(tree({{1, D, {at(0, "d")}}, {2, D, {at(1, "e")}}, {3, F, {at(2, "f")}},
                                   {4, F, {at(1, "g")}}}),
                             {});
  // Folder 1 is tried first in each pass but has to wait for two of them. The first pass removes
  // files 3 and 4, the second the emptied folder 2, and the third folder 1. The size is asserted
  // because `back()` needs a step to look at.
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps.back(), TopoOp::unlink(id(1), at(0, "d")));
}

TEST(Schedule, FolderMovedIntoItsFormerChildNeedsNoStage) {
  const auto steps = checked(tree({{1, D, {at(0, "a")}}, {2, D, {at(1, "b")}}}),
                             tree({{1, D, {at(2, "a")}}, {2, D, {at(0, "b")}}}));
  // Object 1 comes first but cannot go below its own child. The same pass then moves 2 to the
  // root, and the next pass finds the way clear for 1, so no pass is without progress and nothing
  // is parked.
  const std::vector<TopoOp> want = {TopoOp::move(id(2), at(1, "b"), at(0, "b")),
                                    TopoOp::move(id(1), at(0, "a"), at(2, "a"))};
  EXPECT_EQ(steps, want);
}

TEST(Schedule, MoveWaitsForTheFolderALaterStepCreates) {
  const auto steps = checked(tree({{1, F, {at(0, "x")}}}),
                             tree({{1, F, {at(2, "x")}}, {2, D, {at(0, "new")}}}));
  // In the first pass the target folder has no place yet, so the move is kept while the create
  // goes ahead; the second pass makes the move.
  const std::vector<TopoOp> want = {TopoOp::create(id(2), at(0, "new")),
                                    TopoOp::move(id(1), at(0, "x"), at(2, "x"))};
  EXPECT_EQ(steps, want);
}

TEST(Schedule, StuckWhenAFolderLosesItsLinkButKeepsAChild) {
  // The file stays in folder 1 and has no step of its own, so the folder's unlink waits for a
  // child that never leaves. An unlink cannot be parked, so the schedule must fail.
  const auto r = schedule::schedule(tree({{1, D, {at(0, "d")}}, {2, F, {at(1, "f")}}}),
                                    tree({{2, F, {at(1, "f")}}}));
  ASSERT_FALSE(r.ok());
  // The whole text is compared, so a change to how steps, links or ids are printed also breaks
  // this test.
  EXPECT_EQ(r.error().message(),
            "cannot order the change: 1 step(s) stuck: Some(Unlink(01000000, Link { parent: "
            "00000000, name: \"d\" }))");
}

TEST(Schedule, RefusesEntriesOutOfOrder) {
  // The entries only point to their link set, so it has to outlive the calls.
  const std::set<Link> a = {at(0, "a")};
  // Ids must rise strictly. Falling ids are tried on the current side and a repeated id on the
  // wanted side, so that both lists are covered.
  const std::vector<schedule::Entry> backwards = {{id(2), F, &a}, {id(1), F, &a}};
  EXPECT_FALSE(schedule::schedule(backwards, {}).ok());
  const std::vector<schedule::Entry> twice = {{id(1), F, &a}, {id(1), F, &a}};
  EXPECT_FALSE(schedule::schedule({}, twice).ok());
}

// A name of the stage form that is taken (an entry here, or a name the
// wanted tree gives) is passed over: the stage never lands on an existing
// name.
TEST(Schedule, StageNamesPassOverTakenNames) {
  const Name taken = stage::name(id(1), 1);
  const Name wanted_later = stage::name(id(1), 2);
  Shapes current = tree({{1, F, {at(0, "x")}}, {2, F, {at(0, "y")}}, {3, F, {at(0, std::string(taken.bytes()))}}});
  Shapes wanted = tree({{1, F, {at(0, "y")}}, {2, F, {at(0, "x")}}, {3, F, {at(0, std::string(taken.bytes()))}},
                        {4, F, {at(0, std::string(wanted_later.bytes()))}}});
  // Object 3 holds the name ending in -1. Object 4 is created at the one ending in -2 during the
  // first pass, while the swap still waits. Parking object 1 therefore passes over both and takes
  // -3.
  const auto steps = checked(current, wanted);
  std::vector<Name> stages;
  for (const TopoOp& op : steps) {
    if (op.kind == TopoOp::Kind::Move && schedule::is_stage(op.to)) stages.push_back(op.to.name);
  }
  EXPECT_EQ(stages, std::vector<Name>{stage::name(id(1), 3)});
}

TEST(StageName, OnlyTheExactFormIsAStageName) {
  const ObjectId o = ObjectId::parse("00112233445566778899aabbccddeeff").value();
  EXPECT_EQ(stage::name(o, 1).bytes(), ".tovik-stage-00112233445566778899aabbccddeeff-1");
  EXPECT_EQ(stage::name(o, 18446744073709551615ULL).bytes(),
            ".tovik-stage-00112233445566778899aabbccddeeff-18446744073709551615");
  const std::string hex = "00112233445566778899aabbccddeeff";
  struct Row {
    std::string name;
    bool stage;
  };
  // The form is the prefix, exactly 32 lowercase hex digits, a dash, and a decimal number from 1
  // to the largest 64-bit value without sign, leading zero or trailing text. The rows break one of
  // these rules at a time, for instance with 31 or 33 digits.
  const std::vector<Row> rows = {
      {".tovik-stage-" + hex + "-1", true},
      {".tovik-stage-" + hex + "-42", true},
      {".tovik-stage-" + hex + "-18446744073709551615", true},
      {".tovik-stage-" + hex + "-18446744073709551616", false},  // past 64 bits
      {".tovik-stage-" + hex + "-0", false},
      {".tovik-stage-" + hex + "-01", false},
      {".tovik-stage-" + hex + "-", false},
      {".tovik-stage-" + hex, false},
      {".tovik-stage-" + hex + "-1x", false},
      {".tovik-stage-" + hex + "-+1", false},
      {".tovik-stage-" + hex + "--1", false},
      {".tovik-stage-" + hex + "-1 ", false},
      {".tovik-stage-00112233445566778899AABBCCDDEEFF-1", false},
      {".tovik-stage-" + hex.substr(1) + "-1", false},
      {".tovik-stage-" + hex + "0-1", false},
      {".tovik-stage-g0112233445566778899aabbccddeeff-1", false},
      {".tovik-stage-my notes.txt", false},
      {".tovik-stage-", false},
      {".tovik-stag-" + hex + "-1", false},
      {"x.tovik-stage-" + hex + "-1", false},
  };
  for (const Row& r : rows) EXPECT_EQ(stage::is_stage_name(r.name), r.stage) << r.name;

  // For a link the form of the name is not enough: it must also lie directly in the root.
  EXPECT_TRUE(schedule::is_stage(Link(kRootId, stage::name(o, 7))));
  EXPECT_FALSE(schedule::is_stage(Link(o, stage::name(o, 7))));
  EXPECT_FALSE(schedule::is_stage(Link(kRootId, Name::trusted(".tovik-stage-notes"))));
}

// Random pairs of valid trees over the same objects: the steps always reach
// the wanted tree on the model.
class RandomTrees {
 public:
  explicit RandomTrees(std::uint32_t seed) : rng_(seed) {}

  // `loose` lets any object be a parent, placed or not, files too, so that
  // some wanted trees cannot be reached.
  Shapes make(const std::vector<ObjectKind>& kinds, bool loose = false) {
    static const char* const kNames[] = {"a", "b", "c", "d"};
    Shapes out;
    std::vector<int> order(kinds.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    std::shuffle(order.begin(), order.end(), rng_);
    std::vector<int> folders;  // placed folders, each only under earlier ones
    std::set<Link> slots;
    // The shuffled order lets a folder with a high id hold one with a low id, so the schedule
    // cannot profit from parents sorting before their children.
    for (const int i : order) {
      if (pick(4) == 0) continue;  // not in this tree
      const ObjectKind kind = kinds[i];
      // A folder gets exactly one link. Other objects get up to three, the second with a chance of
      // one in five and a further one of one in nine.
      const int links = kind == D ? 1 : 1 + (pick(5) == 0) + (pick(9) == 0);
      Shape s{kind, {}};
      for (int k = 0; k < links; ++k) {
        // A draw may hit a taken name, so each link gets six tries. If all fail the object has
        // fewer links, and with none at all it is left out of the tree.
        for (int tries = 0; tries < 6; ++tries) {
          const std::size_t choices = loose ? kinds.size() : folders.size();
          const std::size_t p = pick(choices + 1);
          // The draw runs from 0 to `choices`, and the last value means the root. With no folder
          // placed yet it can only be 0, so the first object goes to the root. The lists hold
          // indexes from 0, hence the 1 added for the id.
          const ObjectId parent = p == choices ? kRootId : id((loose ? int(p) : folders[p]) + 1);
          Link l(parent, Name::trusted(kNames[pick(4)]));
          if (slots.insert(l).second) {
            s.links.insert(std::move(l));
            break;
          }
        }
      }
      if (s.links.empty()) continue;
      // The folder is offered as a parent only after its own link is chosen. This keeps the strict
      // trees free of loops.
      if (kind == D) folders.push_back(i);
      out[id(i + 1)] = std::move(s);
    }
    return out;
  }

  // `n` must be at least 1: the bounds are inclusive, and 0 would wrap the upper one round to the
  // largest value.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  std::mt19937& rng() { return rng_; }

 private:
  // Kinds and both trees are drawn from this one generator, so the seed in the trace is enough to
  // repeat a case. Adding or reordering a draw changes all the cases after it.
  std::mt19937 rng_;
};

TEST(Schedule, RandomTreesAlwaysReachTheWantedTree) {
  for (std::uint32_t seed = 1; seed <= 2000; ++seed) {
    RandomTrees gen(seed);
    // Gives 2 to 12 objects. The kinds are drawn once and shared by both trees, so an object never
    // changes its kind between them.
    std::vector<ObjectKind> kinds(2 + gen.pick(11));
    for (auto& k : kinds) k = gen.pick(5) < 2 ? D : (gen.pick(6) == 0 ? ObjectKind::Symlink : F);
    const Shapes current = gen.make(kinds);
    const Shapes wanted = gen.make(kinds);
    SCOPED_TRACE("seed " + std::to_string(seed));
    checked(current, wanted);
    // The expectations do not end the test themselves; stopping here keeps the first failing seed
    // from being buried under later ones.
    if (::testing::Test::HasFailure()) break;
  }
}

// Where the wanted tree cannot be reached the scheduler fails just where
// the plain passes get stuck, with the first stuck step; elsewhere it gives
// the same steps.
TEST(Schedule, LooseRandomTreesFailWhereThePlainPassesGetStuck) {
  std::size_t failures = 0;
  for (std::uint32_t seed = 1; seed <= 2000; ++seed) {
    RandomTrees gen(seed);
    std::vector<ObjectKind> kinds(2 + gen.pick(9));
    for (auto& k : kinds) k = gen.pick(5) < 2 ? D : F;
    // Only the wanted tree is loose. The current one has to be a valid tree, since it stands for
    // what is already in place.
    const Shapes current = gen.make(kinds);
    const Shapes wanted = gen.make(kinds, true);
    SCOPED_TRACE("seed " + std::to_string(seed));
    bool stuck = false;
    const auto plain = reference::schedule(current, wanted, &stuck);
    const auto steps = schedule::schedule(current, wanted);
    // This has to be an assertion that ends the test, because the branches below read the error or
    // the steps according to `stuck`.
    ASSERT_EQ(steps.ok(), !stuck);
    if (stuck) {
      ++failures;
      EXPECT_TRUE(steps.error().message().starts_with("cannot order the change: "));
      EXPECT_NE(steps.error().message().find(" step(s) stuck: Some("), std::string::npos);
    } else {
      EXPECT_EQ(*steps, plain);
    }
  }
  // Without a single unreachable tree among the seeds the failure branch would go untested while
  // the test still passed.
  EXPECT_GT(failures, 0u);
}

}  // namespace
}  // namespace tovik
