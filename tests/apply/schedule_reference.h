// The passes of the schedule written the plain way, a whole walk of the
// pending steps per pass, for the tests to compare the scheduler with.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "engine/apply/schedule.h"
#include "protocol/stage.h"

namespace tovik::reference {

// Turns the difference between two trees into steps, in the order a plain walk finds them
// possible. Each object's lost and gained links become pending steps, in id order, and each pass
// walks them all, applying a ready step at once so that later steps of the same pass see it. A
// pass without progress moves one waiting object to a stage name in the root to break the cycle.
// With nothing left to park, `stuck` is set and the steps found so far are returned.
inline std::vector<TopoOp> schedule(const schedule::Shapes& current,
                                    const schedule::Shapes& wanted, bool* stuck) {
  struct Step {
    TopoOp::Kind kind;
    ObjectId object;
    Link from, to;
    bool parked = false;
  };
  std::map<ObjectId, bool> folder;
  std::map<ObjectId, std::set<Link>> links;
  std::map<Link, ObjectId> occupant;
  std::map<ObjectId, std::size_t> children;
  const auto record = [&](const ObjectId& o, const Link& l) {
    links[o].insert(l);
    occupant[l] = o;
    ++children[l.parent];
  };
  const auto remove = [&](const ObjectId& o, const Link& l) {
    links[o].erase(l);
    occupant.erase(l);
    if (children.contains(l.parent) && children[l.parent] > 0) --children[l.parent];
  };
  const auto placed = [&](const ObjectId& o) { return links.contains(o) && !links[o].empty(); };
  // A folder also needs a climb from its new parent to the root: meeting the folder itself means
  // it would land in its own subtree. The hop limit ends the climb if the links already form a
  // loop.
  const auto placeable = [&](const ObjectId& o, const Link& l) {
    if (l.parent != kRootId && !placed(l.parent)) return false;
    if (occupant.contains(l)) return false;
    if (!folder[o]) return true;
    ObjectId at = l.parent;
    for (std::size_t n = 0;; ++n) {
      if (at == kRootId) return true;
      if (at == o || n >= links.size() || !placed(at)) return false;
      at = links[at].begin()->parent;
    }
  };

  std::set<std::string> wanted_names;
  std::vector<Step> pending;
  std::set<ObjectId> ids;
  for (const auto* m : {&current, &wanted}) {
    for (const auto& [o, s] : *m) ids.insert(o);
  }
  for (const ObjectId& o : ids) {
    if (o == kRootId) continue;
    const auto c = current.find(o);
    const auto w = wanted.find(o);
    const std::set<Link> none;
    const std::set<Link>& had = c == current.end() ? none : c->second.links;
    const std::set<Link>& wants = w == wanted.end() ? none : w->second.links;
    folder[o] = (w != wanted.end() ? w->second.kind : c->second.kind) == ObjectKind::Dir;
    for (const Link& l : had) record(o, l);
    std::vector<Link> gone, fresh;
    for (const Link& l : had) {
      if (!wants.contains(l)) gone.push_back(l);
    }
    for (const Link& l : wants) {
      if (!had.contains(l)) fresh.push_back(l);
      // A wanted link that is already held sits in `occupant` from the start, so only new names
      // need reserving against the stage.
      if (!had.contains(l) && l.parent == kRootId && stage::is_stage_name(l.name.view())) {
        wanted_names.insert(l.name.bytes());
      }
    }
    // Lost and gained links pair up in set order. Had {a, b} and wants {b, c} gives one move from
    // a to c, and b is left alone.
    const std::size_t pairs = std::min(gone.size(), fresh.size());
    for (std::size_t i = 0; i < pairs; ++i) pending.push_back({TopoOp::Kind::Move, o, gone[i], fresh[i]});
    for (std::size_t i = pairs; i < gone.size(); ++i) pending.push_back({TopoOp::Kind::Unlink, o, gone[i], {}});
    for (std::size_t i = pairs; i < fresh.size(); ++i) {
      // Without an old link there is nothing to pair, so the first new link creates the object and
      // the rest wait until it is placed.
      pending.push_back({i == pairs && had.empty() ? TopoOp::Kind::Create : TopoOp::Kind::Link, o, {},
                         fresh[i]});
    }
  }

  std::vector<TopoOp> out;
  std::uint64_t counter = 0;
  *stuck = false;
  while (!pending.empty()) {
    std::vector<Step> next;
    for (const Step& s : pending) {
      bool ready = false;
      switch (s.kind) {
        case TopoOp::Kind::Unlink:
          ready = !(folder[s.object] && children[s.object] != 0);
          if (ready) {
            remove(s.object, s.from);
            out.push_back(TopoOp::unlink(s.object, s.from));
          }
          break;
        case TopoOp::Kind::Move:
          ready = placeable(s.object, s.to);
          if (ready) {
            remove(s.object, s.from);
            record(s.object, s.to);
            out.push_back(TopoOp::move(s.object, s.from, s.to));
          }
          break;
        case TopoOp::Kind::Create:
          ready = placeable(s.object, s.to);
          if (ready) {
            record(s.object, s.to);
            out.push_back(TopoOp::create(s.object, s.to));
          }
          break;
        case TopoOp::Kind::Link:
          ready = placed(s.object) && placeable(s.object, s.to);
          if (ready) {
            record(s.object, s.to);
            out.push_back(TopoOp::link_of(s.object, s.to));
          }
          break;
      }
      if (!ready) next.push_back(s);
    }
    if (next.size() < pending.size()) {
      pending = std::move(next);
      continue;
    }
    // Only a move can be parked, since it alone holds a name it can give up and still has a place
    // to go. The first one not yet parked is taken, so each is parked at most once and the loop
    // ends.
    Step* park = nullptr;
    for (Step& s : pending) {
      if (s.kind == TopoOp::Kind::Move && !s.parked) {
        park = &s;
        break;
      }
    }
    if (!park) {
      *stuck = true;
      return out;
    }
    Link stage;
    do {
      stage = Link(kRootId, stage::name(park->object, ++counter));
    } while (occupant.contains(stage) || wanted_names.contains(stage.name.bytes()));
    remove(park->object, park->from);
    record(park->object, stage);
    out.push_back(TopoOp::move(park->object, park->from, stage));
    // The pending move now starts at the stage name, so a later pass takes the object from there
    // to its wanted link.
    park->from = stage;
    park->parked = true;
  }
  return out;
}

}  // namespace tovik::reference
