/*
 * Holds the tree of one folder in memory. Objects are numbered from 0 and described by parallel
 * arrays, their names lie end to end in the string names_, and two open-addressed hash tables lead
 * from an id, or from a parent and name, to the number. apply gives an op to tree::Rules together
 * with the tree, whose queries and changes are made for such a caller. Between begin and commit
 * each change also leaves a Step, from which roll_back restores the former state, newest first.
 * Steps refer to names by position, so names_ is not compacted until the commit ends.
 */
#include "server/folder_tree.h"

#include <algorithm>
#include <stdexcept>

#include "protocol/keyed_hash.h"
#include "protocol/tree_rules.h"

namespace tovik::server {

using tree::reject;

namespace {

// Must be a power of two: the tables grow by doubling and use size - 1 as a mask.
constexpr std::size_t kFirstSlots = 16;

// Whether `k`, the home slot of the entry at `j`, lies cyclically in
// (i, j]: the entry may then not move to the slot i being emptied.
bool stays(std::size_t i, std::size_t j, std::size_t k) {
  // In a table of 16 with i = 14 and j = 1, the range wraps round. An entry whose home is 15
  // stays, as its probe does not pass 14; one whose home is 13 may move to 14.
  return i <= j ? (i < k && k <= j) : (i < k || k <= j);
}

// Whether a table of `slots` slots may hold `entries` entries (at most 7 in
// 10 used, so probes stay short).
bool roomy(std::size_t entries, std::size_t slots) { return entries * 10 <= slots * 7; }

}  // namespace

// link_slots_ needs its slots at once, because a lookup takes its size minus 1 as the mask;
// id_slots_ gets its first ones when the root goes in. The root is number 0 and has no link.
FolderTree::FolderTree() : link_slots_(kFirstSlots) {
  add_object(kRootId, RevisionId{}, ObjectKind::Dir);
}

std::optional<OpReject> FolderTree::apply(const Op& op) {
  auto r = tree::Rules::apply(*this, op);
  if (!in_commit_) maybe_compact();
  return r;
}

// Commits.

void FolderTree::begin() {
  in_commit_ = true;
  steps_.clear();
  // Names are only appended during a commit, so cutting names_ back to this length removes exactly
  // the new ones.
  names_mark_ = names_.size();
  garbage_mark_ = garbage_;
}

void FolderTree::commit() {
  in_commit_ = false;
  steps_.clear();
  // clear keeps the memory, so one very large commit would otherwise hold on to it.
  if (steps_.capacity() > 4096) steps_.shrink_to_fit();
  // Works only because in_commit_ is already false.
  maybe_compact();
}

void FolderTree::roll_back() {
  // Newest first, so that each step meets the state it left behind: an object's links are gone and
  // later objects dropped by the time its own Created step takes it off the end of the arrays.
  for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
    switch (it->what) {
      case Step::What::Created: drop_last_object(); break;
      case Step::What::LinkAdded: take_link(it->object, it->place); break;
      case Step::What::LinkRemoved: put_link(it->object, it->place); break;
      case Step::What::Head:
        revs_[it->object] = it->rev;
        kinds_[it->object] = it->kind;
        break;
    }
  }
  // The names stored since begin() are held by no link now, and those the
  // commit let go are held again.
  names_.resize(names_mark_);
  // take_link has added to the count while undoing; the value from begin is the right one again.
  garbage_ = garbage_mark_;
  in_commit_ = false;
  steps_.clear();
}

// Queries.

FolderTree::Index FolderTree::number(const ObjectId& object) const {
  const std::size_t mask = id_slots_.size() - 1;
  // Slots hold the number plus 1, leaving 0 for empty. The probe goes on slot by slot and wraps at
  // the end; the first empty slot proves the id is absent.
  for (std::size_t i = keyed_hash::Seeded{}(object) & mask;; i = (i + 1) & mask) {
    const Index s = id_slots_[i];
    if (s == 0) return kNone;
    if (ids_[s - 1] == object) return s - 1;
  }
}

// Hashes the parent's number together with the name, so equal names in different folders spread
// out. The number's bytes are taken in the machine's own order, which suits a table that lives in
// memory.
std::uint32_t FolderTree::place_hash(Index parent, std::string_view name) const {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&parent);
  return static_cast<std::uint32_t>(keyed_hash::siphash(
      std::span<const std::uint8_t>(p, sizeof parent),
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()),
      keyed_hash::process_key()));
}

bool FolderTree::holds(Index object, Index parent, std::string_view name) const {
  // The first link is kept in the arrays and further ones in more_links_, which has entries only
  // for objects whose first link is set. So no first link means no links.
  if (parent_[object] == kNone) return false;
  if (parent_[object] == parent && name_of(Place{parent, name_at_[object], name_len_[object]}) == name)
    return true;
  if (auto it = more_links_.find(object); it != more_links_.end())
    for (const Place& p : it->second)
      if (p.parent == parent && name_of(p) == name) return true;
  return false;
}

FolderTree::Index FolderTree::at_place(Index parent, std::string_view name) const {
  const std::uint32_t h = place_hash(parent, name);
  const std::size_t mask = link_slots_.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    const LinkSlot& s = link_slots_[i];
    if (s.object == 0) return kNone;
    // The stored hash rules out most slots cheaply. Different places can share a hash, so holds
    // has the last word.
    if (s.hash == h && holds(s.object - 1, parent, name)) return s.object - 1;
  }
}

// The pointer leads into ids_ and is good only until an object is added or dropped.
const ObjectId* FolderTree::linked(const Link& link) const {
  const Index parent = number(link.parent);
  if (parent == kNone) return nullptr;
  const Index at = at_place(parent, link.name.view());
  return at == kNone ? nullptr : &ids_[at];
}

bool FolderTree::any_child(const ObjectId& object) const {
  const Index at = number(object);
  // children_ counts the links under each object, which spares a search.
  return at != kNone && children_[at] > 0;
}

std::optional<ObjectHead> FolderTree::head(const ObjectId& object) const {
  const Index at = number(object);
  if (at == kNone) return std::nullopt;
  return ObjectHead{kinds_[at], revs_[at]};
}

std::set<Link> FolderTree::links(const ObjectId& object) const {
  std::set<Link> out;
  const Index at = number(object);
  if (at == kNone || parent_[at] == kNone) return out;
  const auto add = [&](const Place& p) { out.emplace(ids_[p.parent], Name::trusted(name_of(p))); };
  add(Place{parent_[at], name_at_[at], name_len_[at]});
  if (auto it = more_links_.find(at); it != more_links_.end())
    for (const Place& p : it->second) add(p);
  return out;
}

std::optional<ObjectId> FolderTree::child(const ObjectId& parent, const Name& name) const {
  if (const ObjectId* id = linked(Link(parent, name))) return *id;
  return std::nullopt;
}

std::size_t FolderTree::memory() const {
  std::size_t bytes = ids_.capacity() * sizeof(ObjectId) + revs_.capacity() * sizeof(RevisionId) +
                      kinds_.capacity() + parent_.capacity() * sizeof(Index) +
                      name_at_.capacity() * sizeof(std::uint32_t) + name_len_.capacity() * sizeof(std::uint16_t) +
                      children_.capacity() * sizeof(std::uint32_t) + names_.capacity() +
                      id_slots_.capacity() * sizeof(Index) + link_slots_.capacity() * sizeof(LinkSlot) +
                      steps_.capacity() * sizeof(Step);
  for (const auto& [object, places] : more_links_) bytes += 32 + places.capacity() * sizeof(Place);
  return bytes;
}

// The store's changes.

std::optional<OpReject> FolderTree::remove_link(const ObjectId& object, const Link& link) {
  const Index at = number(object);
  if (at == kNone) return reject(OpRejectKind::NoSuchObject, object);
  const Index parent = number(link.parent);
  // Removing a link the object does not have is accepted and changes nothing.
  if (parent == kNone || !holds(at, parent, link.name.view())) return std::nullopt;
  // The place as held, whose name stays in the arena until the commit ends.
  Place held{parent_[at], name_at_[at], name_len_[at]};
  if (held.parent != parent || name_of(held) != link.name.view()) {
    // The link is not the first one, and holds has found it, so the object must have an entry
    // here.
    for (const Place& p : more_links_.at(at))
      if (p.parent == parent && name_of(p) == link.name.view()) held = p;
  }
  take_link(at, held);
  // roll_back does not look at the kind in a link step; File merely fills the field.
  if (in_commit_) steps_.push_back(Step{Step::What::LinkRemoved, ObjectKind::File, at, held, {}});
  return std::nullopt;
}

std::optional<OpReject> FolderTree::insert_object(const ObjectId& object, const RevisionId& rev,
                                                  const RevisionBody& body) {
  const ObjectKind kind = body.content.kind();
  if (const Index at = number(object); at != kNone) {
    // Replaces the object's node with one of no links.
    while (parent_[at] != kNone) {
      const Place p{parent_[at], name_at_[at], name_len_[at]};
      take_link(at, p);
      if (in_commit_) steps_.push_back(Step{Step::What::LinkRemoved, ObjectKind::File, at, p, {}});
    }
    if (in_commit_) steps_.push_back(Step{Step::What::Head, kinds_[at], at, {}, revs_[at]});
    revs_[at] = rev;
    kinds_[at] = kind;
    return std::nullopt;
  }
  const Index at = add_object(object, rev, kind);
  if (in_commit_) steps_.push_back(Step{Step::What::Created, kind, at, {}, {}});
  return std::nullopt;
}

std::optional<OpReject> FolderTree::add_link(const ObjectId& object, const Link& link) {
  const Index at = number(object);
  if (at == kNone) return reject(OpRejectKind::NoSuchObject, object);
  const Index parent = number(link.parent);
  if (parent == kNone) return reject(OpRejectKind::BadParent, object);
  if (holds(at, parent, link.name.view())) return std::nullopt;
  const std::string_view name = link.name.view();
  // The name must be in names_ before put_link, which reads it back from there to hash it. The
  // view belongs to the caller's link, so it stays good even if store_name compacts or grows
  // names_.
  const Place p{parent, store_name(name), static_cast<std::uint16_t>(name.size())};
  put_link(at, p);
  if (in_commit_) steps_.push_back(Step{Step::What::LinkAdded, ObjectKind::File, at, p, {}});
  return std::nullopt;
}

std::optional<OpReject> FolderTree::set_head(const ObjectId& object, const RevisionId& rev,
                                             const RevisionBody& body) {
  const Index at = number(object);
  if (at == kNone) return reject(OpRejectKind::NoSuchObject, object);
  // Recorded before the change, as the step must carry the old revision and kind.
  if (in_commit_) steps_.push_back(Step{Step::What::Head, kinds_[at], at, {}, revs_[at]});
  revs_[at] = rev;
  kinds_[at] = body.content.kind();
  return std::nullopt;
}

// Objects and links.

FolderTree::Index FolderTree::add_object(const ObjectId& object, const RevisionId& rev, ObjectKind kind) {
  // kNone must not become a real number, and number plus 1 must still fit in a slot.
  if (ids_.size() >= kNone - 1) throw std::length_error("a folder holds at most 2^32 - 2 objects");
  const Index at = static_cast<Index>(ids_.size());
  ids_.push_back(object);
  revs_.push_back(rev);
  kinds_.push_back(kind);
  parent_.push_back(kNone);
  name_at_.push_back(0);
  name_len_.push_back(0);
  children_.push_back(0);
  // Comes after the arrays have grown: id_insert hashes ids_[at] and counts the new object in the
  // size.
  id_insert(at);
  return at;
}

void FolderTree::drop_last_object() {
  const Index at = static_cast<Index>(ids_.size() - 1);
  // Must run while the id is still in ids_, where id_erase reads it. The object must have no links
  // left.
  id_erase(at);
  ids_.pop_back();
  revs_.pop_back();
  kinds_.pop_back();
  parent_.pop_back();
  name_at_.pop_back();
  name_len_.pop_back();
  children_.pop_back();
}

void FolderTree::put_link(Index object, const Place& p) {
  link_insert(object, place_hash(p.parent, name_of(p)));
  ++children_[p.parent];
  if (parent_[object] == kNone) {
    parent_[object] = p.parent;
    name_at_[object] = p.at;
    name_len_[object] = p.len;
  } else {
    more_links_[object].push_back(p);
  }
}

// The object must hold p. The name's bytes stay in names_ and are counted as garbage, so the Place
// in a Step can still bring the link back.
void FolderTree::take_link(Index object, const Place& p) {
  const std::string_view name = name_of(p);
  link_erase(object, place_hash(p.parent, name));
  --children_[p.parent];
  garbage_ += p.len;
  auto more = more_links_.find(object);
  // Compared by the name's text and not its position, since p may refer to another copy of the
  // same name.
  const bool first = parent_[object] == p.parent &&
                     name_of(Place{parent_[object], name_at_[object], name_len_[object]}) == name;
  if (!first) {
    auto& v = more->second;
    v.erase(std::find_if(v.begin(), v.end(),
                         [&](const Place& q) { return q.parent == p.parent && name_of(q) == name; }));
    if (v.empty()) more_links_.erase(more);
    return;
  }
  if (more == more_links_.end()) {
    parent_[object] = kNone;
    name_at_[object] = 0;
    name_len_[object] = 0;
    return;
  }
  // Another link takes the first's place.
  auto& v = more->second;
  // The last of the others moves up, which shifts nothing; the order of an object's links carries
  // no meaning.
  parent_[object] = v.back().parent;
  name_at_[object] = v.back().at;
  name_len_[object] = v.back().len;
  v.pop_back();
  if (v.empty()) more_links_.erase(more);
}

std::uint32_t FolderTree::store_name(std::string_view name) {
  // Positions in names_ are kept in 32 bits. At the limit a compaction may make room, but during a
  // commit it does nothing, and the second check then throws.
  if (names_.size() + name.size() > UINT32_MAX) {
    maybe_compact();
    if (names_.size() + name.size() > UINT32_MAX)
      throw std::length_error("the names of one folder exceed 4 GiB");
  }
  const auto at = static_cast<std::uint32_t>(names_.size());
  names_.append(name);
  return at;
}

void FolderTree::maybe_compact() {
  // Waits for at least 65536 bytes of garbage that also make up half of names_. With 200000 bytes
  // stored, 90000 are not enough and 100000 are. Each copy thus drops at least as much as it
  // keeps.
  if (in_commit_ || garbage_ < (std::size_t{1} << 16) || garbage_ * 2 < names_.size()) return;
  std::string kept;
  kept.reserve(names_.size() - garbage_);
  // Copies one name and points its owner at the new position. The two loops below must reach every
  // link of every object, or a position would still refer to the old string.
  const auto move = [&](std::uint32_t& at, std::uint16_t len) {
    const auto now = static_cast<std::uint32_t>(kept.size());
    kept.append(names_, at, len);
    at = now;
  };
  for (std::size_t i = 0; i < ids_.size(); ++i)
    if (parent_[i] != kNone) move(name_at_[i], name_len_[i]);
  for (auto& [object, places] : more_links_)
    for (Place& p : places) move(p.at, p.len);
  names_ = std::move(kept);
  garbage_ = 0;
}

// The id index.

void FolderTree::id_insert(Index object) {
  // The size already includes the new object. On the first insert the table has no slots, and this
  // makes them.
  if (!roomy(ids_.size(), id_slots_.size())) id_grow();
  const std::size_t mask = id_slots_.size() - 1;
  std::size_t i = keyed_hash::Seeded{}(ids_[object]) & mask;
  while (id_slots_[i] != 0) i = (i + 1) & mask;
  id_slots_[i] = object + 1;
}

void FolderTree::id_grow() {
  std::vector<Index> old = std::move(id_slots_);
  id_slots_.assign(std::max(kFirstSlots, old.size() * 2), 0);
  const std::size_t mask = id_slots_.size() - 1;
  for (const Index s : old) {
    if (s == 0) continue;
    // The mask has changed, so each id is hashed again to find its new home. The object being
    // inserted is not in the old table yet.
    std::size_t i = keyed_hash::Seeded{}(ids_[s - 1]) & mask;
    while (id_slots_[i] != 0) i = (i + 1) & mask;
    id_slots_[i] = s;
  }
}

// Closes the gap instead of leaving a hole, since a search stops at the first empty slot and would
// miss entries behind it. The object must be in the table: the search for its slot has no other
// end.
void FolderTree::id_erase(Index object) {
  const std::size_t mask = id_slots_.size() - 1;
  std::size_t i = keyed_hash::Seeded{}(ids_[object]) & mask;
  while (id_slots_[i] != object + 1) i = (i + 1) & mask;
  for (std::size_t j = i;;) {
    j = (j + 1) & mask;
    if (id_slots_[j] == 0) break;
    if (stays(i, j, keyed_hash::Seeded{}(ids_[id_slots_[j] - 1]) & mask)) continue;
    // Say slots 3, 4 and 5 hold entries with homes 3, 3 and 4, and slot 3 is emptied. The second
    // moves to 3, the third to 4, and slot 5 is cleared at the end.
    id_slots_[i] = id_slots_[j];
    i = j;
  }
  id_slots_[i] = 0;
}

// The link index.

void FolderTree::link_insert(Index object, std::uint32_t hash) {
  // links_ is raised at the end, so the new link is added in here.
  if (!roomy(links_ + 1, link_slots_.size())) link_grow();
  const std::size_t mask = link_slots_.size() - 1;
  std::size_t i = hash & mask;
  while (link_slots_[i].object != 0) i = (i + 1) & mask;
  link_slots_[i] = LinkSlot{object + 1, hash};
  ++links_;
}

void FolderTree::link_grow() {
  std::vector<LinkSlot> old = std::move(link_slots_);
  link_slots_.assign(std::max(kFirstSlots, old.size() * 2), LinkSlot{});
  const std::size_t mask = link_slots_.size() - 1;
  for (const LinkSlot& s : old) {
    if (s.object == 0) continue;
    // Each slot carries its hash, so growing the table needs neither names nor parents.
    std::size_t i = s.hash & mask;
    while (link_slots_[i].object != 0) i = (i + 1) & mask;
    link_slots_[i] = s;
  }
}

// Two links of one object whose places share a hash leave two equal
// slots; either may go, since a lookup checks the object's links.
void FolderTree::link_erase(Index object, std::uint32_t hash) {
  const std::size_t mask = link_slots_.size() - 1;
  std::size_t i = hash & mask;
  while (link_slots_[i].object != object + 1 || link_slots_[i].hash != hash) i = (i + 1) & mask;
  for (std::size_t j = i;;) {
    j = (j + 1) & mask;
    if (link_slots_[j].object == 0) break;
    // The gap is closed as in id_erase, with the home slot taken from the stored hash.
    if (stays(i, j, link_slots_[j].hash & mask)) continue;
    link_slots_[i] = link_slots_[j];
    i = j;
  }
  link_slots_[i] = LinkSlot{};
  --links_;
}

}  // namespace tovik::server
