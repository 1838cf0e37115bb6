#include "engine/apply/schedule.h"

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <queue>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "protocol/keyed_hash.h"
#include "protocol/stage.h"

namespace tovik {
namespace {

void write_name(std::ostream& os, const Name& name) {
  os << '"';
  for (const char c : name.display()) {
    if (c == '"' || c == '\\') os << '\\';
    os << c;
  }
  os << '"';
}

void write_link(std::ostream& os, const Link& link) {
  os << "Link { parent: " << link.parent.short_form() << ", name: ";
  write_name(os, link.name);
  os << " }";
}

struct LinkEq {
  bool operator()(const Link* a, const Link* b) const noexcept { return *a == *b; }
};

bool before(const Link* a, const Link* b) { return *a < *b; }

// One step still to be ordered.
struct Pending {
  enum class Kind : std::uint8_t { Unlink, Move, Create, Link };
  Kind kind;
  bool parked = false;  // a Move that already went to a stage link
  bool done = false;
  ObjectId object;
  const Link* from = nullptr;  // Unlink, Move
  const Link* to = nullptr;    // Move, Create, Link
};

std::string debug_form(const Pending& p) {
  std::ostringstream os;
  switch (p.kind) {
    case Pending::Kind::Unlink: os << "Unlink("; break;
    case Pending::Kind::Move: os << "Move("; break;
    case Pending::Kind::Create: os << "Create("; break;
    case Pending::Kind::Link: os << "Link("; break;
  }
  os << p.object.short_form();
  if (p.from) {
    os << ", ";
    write_link(os, *p.from);
  }
  if (p.to) {
    os << ", ";
    write_link(os, *p.to);
  }
  os << ')';
  return os.str();
}

// What is placed of one object so far.
struct Placed {
  bool folder = false;
  std::size_t children = 0;        // placed links that have it as parent
  std::vector<const Link*> links;  // in link order; usually one
};

// The steps are ordered in passes over the pending list: a pass takes, in
// list order, every step that can be taken at that moment and keeps the
// others for the next pass; a pass that takes nothing parks the first move
// not parked yet under a stage link. Rather than walking every waiting step
// again in each pass, a step that cannot be taken waits on the one thing
// that stops it (a name being taken, an object without a place, a folder
// that is not empty) and is looked at again only once that changes, at the
// place in the passes where a walk would have found it ready. The result is
// the same list the plain passes give, in time near linear in the steps.
class Scheduler {
 public:
  Result<std::vector<TopoOp>> run(std::span<const schedule::Entry> current,
                                  std::span<const schedule::Entry> wanted);

 private:
  using Waiters = std::vector<std::uint32_t>;

  Result<void> build(std::span<const schedule::Entry> current,
                     std::span<const schedule::Entry> wanted);
  void record(const ObjectId& object, const Link* link);
  void remove(const ObjectId& object, const Link* link);
  bool has_place(const ObjectId& object) const;
  bool blocked(std::uint32_t step, const ObjectId& object, const Link* link);
  bool take(std::uint32_t step);
  const Link* stage_link(const ObjectId& object);

  void wake(std::uint32_t step);
  void fire(Waiters& waiters);
  void wait_links(const ObjectId& object, std::uint32_t step) { on_links_[object].push_back(step); }

  std::unordered_map<ObjectId, Placed, keyed_hash::Seeded> index_;
  std::unordered_map<const Link*, ObjectId, keyed_hash::Seeded, LinkEq> occupant_;
  std::unordered_set<std::string_view> wanted_stage_names_;
  std::deque<Link> stage_links_;
  std::uint64_t counter_ = 0;
  std::vector<Pending> pending_;
  std::vector<TopoOp> out_;

  // Steps waiting for a change of an object's links, for a name to be freed,
  // for a folder to be emptied.
  std::unordered_map<ObjectId, Waiters, keyed_hash::Seeded> on_links_;
  std::unordered_map<const Link*, Waiters, keyed_hash::Seeded, LinkEq> on_slot_;
  std::unordered_map<ObjectId, Waiters, keyed_hash::Seeded> on_children_;

  // The steps to look at, by (pass, position in the list); `queued_` holds
  // each step's earliest entry so that later ones are passed over.
  using Key = std::pair<std::uint64_t, std::uint32_t>;
  std::priority_queue<Key, std::vector<Key>, std::greater<Key>> queue_;
  std::vector<std::uint64_t> queued_;
  std::uint64_t pass_ = 0;
  std::int64_t position_ = -1;  // of the step being taken in this pass
  std::vector<ObjectId> walked_;
};

constexpr std::uint64_t kNotQueued = ~std::uint64_t{0};

void Scheduler::wake(std::uint32_t step) {
  if (pending_[step].done) return;
  // A step after the current one is still ahead in this pass; one before it
  // was already passed and is looked at again in the next.
  const std::uint64_t pass = static_cast<std::int64_t>(step) > position_ ? pass_ : pass_ + 1;
  if (pass >= queued_[step]) return;
  queued_[step] = pass;
  queue_.push({pass, step});
}

void Scheduler::fire(Waiters& waiters) {
  Waiters list;
  list.swap(waiters);
  for (const std::uint32_t w : list) wake(w);
}

void Scheduler::record(const ObjectId& object, const Link* link) {
  auto& links = index_[object].links;
  links.insert(std::upper_bound(links.begin(), links.end(), link, before), link);
  occupant_[link] = object;
  ++index_[link->parent].children;
  if (const auto it = on_links_.find(object); it != on_links_.end()) fire(it->second);
}

void Scheduler::remove(const ObjectId& object, const Link* link) {
  auto& links = index_[object].links;
  const auto it = std::find_if(links.begin(), links.end(),
                               [&](const Link* l) { return *l == *link; });
  if (it != links.end()) links.erase(it);
  occupant_.erase(link);
  const auto parent = index_.find(link->parent);
  if (parent != index_.end() && parent->second.children > 0) {
    if (--parent->second.children == 0) {
      if (const auto w = on_children_.find(link->parent); w != on_children_.end()) fire(w->second);
    }
  }
  if (const auto w = on_slot_.find(link); w != on_slot_.end()) fire(w->second);
  if (const auto w = on_links_.find(object); w != on_links_.end()) fire(w->second);
}

bool Scheduler::has_place(const ObjectId& object) const {
  const auto it = index_.find(object);
  return it != index_.end() && !it->second.links.empty();
}

// Whether `link` cannot take `object` now; when it cannot, the step waits
// on what stops it.
bool Scheduler::blocked(std::uint32_t step, const ObjectId& object, const Link* link) {
  if (link->parent != kRootId && !has_place(link->parent)) {
    wait_links(link->parent, step);
    return true;
  }
  if (occupant_.contains(link)) {
    on_slot_[link].push_back(step);
    return true;
  }
  const auto self = index_.find(object);
  if (self == index_.end() || !self->second.folder) return false;
  // A folder must not end up below itself. The walk's answer changes only
  // when a folder on its way gets another place.
  walked_.clear();
  ObjectId at = link->parent;
  for (std::size_t steps = 0;; ++steps) {
    if (at == kRootId) return false;
    const auto it = index_.find(at);
    if (at == object || steps >= index_.size() || it == index_.end() || it->second.links.empty()) {
      if (at != object) wait_links(at, step);
      for (const ObjectId& w : walked_) wait_links(w, step);
      return true;
    }
    walked_.push_back(at);
    at = it->second.links.front()->parent;
  }
}

bool Scheduler::take(std::uint32_t step) {
  const Pending& p = pending_[step];
  switch (p.kind) {
    case Pending::Kind::Unlink: {
      const auto it = index_.find(p.object);
      if (it != index_.end() && it->second.folder && it->second.children != 0) {
        on_children_[p.object].push_back(step);
        return false;
      }
      out_.push_back(TopoOp::unlink(p.object, *p.from));
      remove(p.object, p.from);
      return true;
    }
    case Pending::Kind::Move:
      if (blocked(step, p.object, p.to)) return false;
      out_.push_back(TopoOp::move(p.object, *p.from, *p.to));
      remove(p.object, p.from);
      record(p.object, p.to);
      return true;
    case Pending::Kind::Create:
      if (blocked(step, p.object, p.to)) return false;
      out_.push_back(TopoOp::create(p.object, *p.to));
      record(p.object, p.to);
      return true;
    case Pending::Kind::Link:
      if (!has_place(p.object)) {
        wait_links(p.object, step);
        return false;
      }
      if (blocked(step, p.object, p.to)) return false;
      out_.push_back(TopoOp::link_of(p.object, *p.to));
      record(p.object, p.to);
      return true;
  }
  return false;
}

// The next stage link for `object`: the counter goes up by one for each
// name formed, and a name that is taken now or wanted later is passed over.
const Link* Scheduler::stage_link(const ObjectId& object) {
  for (;;) {
    Link candidate(kRootId, stage::name(object, ++counter_));
    if (occupant_.contains(&candidate) || wanted_stage_names_.contains(candidate.name.view())) {
      continue;
    }
    stage_links_.push_back(std::move(candidate));
    return &stage_links_.back();
  }
}

Result<void> Scheduler::build(std::span<const schedule::Entry> current,
                              std::span<const schedule::Entry> wanted) {
  for (const auto* list : {&current, &wanted}) {
    for (std::size_t i = 1; i < list->size(); ++i) {
      if (!((*list)[i - 1].id < (*list)[i].id)) {
        return Error::invalid("cannot order the change: the objects are not in id order");
      }
    }
  }
  static const std::set<Link> kNone;
  index_.reserve(current.size() + wanted.size());
  occupant_.reserve(current.size() + wanted.size());
  std::vector<const Link*> gone;
  std::vector<const Link*> fresh;
  std::size_t ci = 0;
  std::size_t wi = 0;
  while (ci < current.size() || wi < wanted.size()) {
    const schedule::Entry* cur = nullptr;
    const schedule::Entry* want = nullptr;
    if (wi == wanted.size() || (ci < current.size() && current[ci].id < wanted[wi].id)) {
      cur = &current[ci++];
    } else if (ci == current.size() || wanted[wi].id < current[ci].id) {
      want = &wanted[wi++];
    } else {
      cur = &current[ci++];
      want = &wanted[wi++];
    }
    const ObjectId& id = cur ? cur->id : want->id;
    if (id == kRootId) continue;
    const std::set<Link>& had = cur && cur->links ? *cur->links : kNone;
    const std::set<Link>& wants = want && want->links ? *want->links : kNone;

    index_[id].folder = (want ? want->kind : cur->kind) == ObjectKind::Dir;
    for (const Link& l : had) record(id, &l);

    gone.clear();
    fresh.clear();
    auto a = had.begin();
    auto b = wants.begin();
    while (a != had.end() || b != wants.end()) {
      if (b == wants.end() || (a != had.end() && *a < *b)) {
        gone.push_back(&*a++);
      } else if (a == had.end() || *b < *a) {
        fresh.push_back(&*b++);
      } else {
        ++a;
        ++b;
      }
    }
    using K = Pending::Kind;
    const std::size_t pairs = std::min(gone.size(), fresh.size());
    for (std::size_t i = 0; i < pairs; ++i) {
      pending_.push_back({K::Move, false, false, id, gone[i], fresh[i]});
    }
    for (std::size_t i = pairs; i < gone.size(); ++i) {
      pending_.push_back({K::Unlink, false, false, id, gone[i], nullptr});
    }
    for (std::size_t i = pairs; i < fresh.size(); ++i) {
      const bool first = i == pairs && had.empty();
      pending_.push_back({first ? K::Create : K::Link, false, false, id, nullptr, fresh[i]});
    }
    for (const Link* l : fresh) {
      if (l->parent == kRootId && stage::is_stage_name(l->name.view())) {
        wanted_stage_names_.insert(l->name.view());
      }
    }
  }
  if (pending_.size() > std::numeric_limits<std::uint32_t>::max()) {
    return Error::invalid("cannot order the change: too many steps");
  }
  return {};
}

Result<std::vector<TopoOp>> Scheduler::run(std::span<const schedule::Entry> current,
                                           std::span<const schedule::Entry> wanted) {
  TOVIK_TRY(build(current, wanted));
  out_.reserve(pending_.size());
  queued_.assign(pending_.size(), 0);
  for (std::uint32_t i = 0; i < pending_.size(); ++i) queue_.push({0, i});
  std::size_t left = pending_.size();
  std::size_t first_unparked = 0;  // no move before it can still be parked
  while (left > 0) {
    while (!queue_.empty()) {
      const auto [pass, step] = queue_.top();
      queue_.pop();
      if (queued_[step] != pass || pending_[step].done) continue;
      queued_[step] = kNotQueued;
      pass_ = pass;
      position_ = step;
      if (take(step)) {
        pending_[step].done = true;
        --left;
      }
    }
    if (left == 0) break;
    // A pass took nothing: park the first move, in list order, that has not
    // been parked, and begin a new pass.
    while (first_unparked < pending_.size() &&
           (pending_[first_unparked].done || pending_[first_unparked].parked ||
            pending_[first_unparked].kind != Pending::Kind::Move)) {
      ++first_unparked;
    }
    if (first_unparked == pending_.size()) {
      std::size_t first = 0;
      while (pending_[first].done) ++first;
      return Error::other("cannot order the change: " + std::to_string(left) +
                          " step(s) stuck: Some(" + debug_form(pending_[first]) + ")");
    }
    Pending& p = pending_[first_unparked];
    pass_ += 2;
    position_ = -1;
    const Link* stage = stage_link(p.object);
    out_.push_back(TopoOp::move(p.object, *p.from, *stage));
    const Link* from = p.from;
    p.from = stage;
    p.parked = true;
    remove(p.object, from);
    record(p.object, stage);
    wake(first_unparked);
  }
  return std::move(out_);
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const TopoOp& op) {
  switch (op.kind) {
    case TopoOp::Kind::Create: os << "Create("; break;
    case TopoOp::Kind::Link: os << "Link("; break;
    case TopoOp::Kind::Unlink: os << "Unlink("; break;
    case TopoOp::Kind::Move: os << "Move("; break;
  }
  os << op.object.short_form() << ", ";
  write_link(os, op.link);
  if (op.kind == TopoOp::Kind::Move) {
    os << ", ";
    write_link(os, op.to);
  }
  return os << ')';
}

namespace schedule {

Result<std::vector<TopoOp>> schedule(std::span<const Entry> current,
                                     std::span<const Entry> wanted) {
  Scheduler s;
  return s.run(current, wanted);
}

std::vector<Entry> entries(const Shapes& shapes) {
  std::vector<Entry> out;
  out.reserve(shapes.size());
  for (const auto& [id, shape] : shapes) out.push_back({id, shape.kind, &shape.links});
  return out;
}

Result<std::vector<TopoOp>> schedule(const Shapes& current, const Shapes& wanted) {
  const std::vector<Entry> c = entries(current);
  const std::vector<Entry> w = entries(wanted);
  return schedule(c, w);
}

bool is_stage(const Link& link) {
  return link.parent == kRootId && stage::is_stage_name(link.name.view());
}

}  // namespace schedule
}  // namespace tovik
