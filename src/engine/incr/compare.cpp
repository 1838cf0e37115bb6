#include "engine/incr/compare.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "engine/incr/debug.h"

namespace tovik::incr {
namespace {

// The most items a comparison keeps; later differences are dropped.
constexpr std::size_t kMostItems = 20;
// The most Unicode scalar values of a part's text an item shows.
constexpr std::size_t kCutScalars = 3000;
// A part's text is rendered and handed on in pieces about this long, so that
// a part over a million objects never stands in memory as one text.
constexpr std::size_t kPiece = std::size_t{1} << 16;

constexpr std::array<Part, kParts> kOrder = {
    Part::Identified, Part::Shared,  Part::Rows,       Part::Target,     Part::MassDelete,
    Part::Twins,      Part::Copies,  Part::Adopted,    Part::Reports,    Part::Notes,
    Part::Operations, Part::Steps,   Part::FoldersMoving, Part::OutOfView,
};

// The differences found so far, at most kMostItems of them.
class Items {
 public:
  bool full() const { return items_.size() >= kMostItems; }

  void add(std::string_view what, const ObjectId* id, std::string_view incremental, std::string_view complete) {
    if (full()) return;
    std::string item(what);
    if (id) {
      item += ' ';
      debug_to(item, *id);
    }
    item += ":\n  incremental ";
    item += incremental;
    item += "\n  full        ";
    item += complete;
    items_.push_back(std::move(item));
  }

  std::optional<std::string> text() const {
    if (items_.empty()) return std::nullopt;
    std::string out;
    for (const std::string& item : items_) {
      if (!out.empty()) out += '\n';
      out += item;
    }
    return out;
  }

 private:
  std::vector<std::string> items_;
};

// A part's text taken piece by piece: a digest of all of it, which tells two
// texts apart, and its first kCutScalars scalar values, which an item shows.
// The pieces are whole characters: each ends where a value's form ends.
class Text {
 public:
  void put(std::string_view piece) {
    hasher_.update(piece);
    if (cut_) return;
    std::size_t i = 0;
    for (; i < piece.size(); ++i) {
      const bool starts = (static_cast<unsigned char>(piece[i]) & 0xC0) != 0x80;
      if (starts && scalars_ == kCutScalars) {
        cut_ = true;
        break;
      }
      scalars_ += starts;
    }
    kept_.append(piece.substr(0, i));
  }

  Hash digest() const { return hasher_.finalize(); }
  const std::string& kept() const { return kept_; }

 private:
  Hasher hasher_;
  std::string kept_;
  std::size_t scalars_ = 0;
  bool cut_ = false;
};

// Renders into a buffer that goes on to a Text whenever it grows long.
struct Out {
  Text& text;
  std::string buf;

  void step() {
    if (buf.size() >= kPiece) flush();
  }
  void flush() {
    text.put(buf);
    buf.clear();
  }
};

// The entries of an ordered map whose key is in an ordered set, in key
// order: by looking each member up when the set is much the smaller, else
// by walking both.
template <class M>
class InSet {
 public:
  InSet(const M& map, const std::set<ObjectId>& set)
      : map_(map), set_(set), m_(map.begin()), s_(set.begin()), by_lookup_(set.size() * 16 < map.size()) {}

  const typename M::value_type* next() {
    if (by_lookup_) {
      while (s_ != set_.end()) {
        const auto it = map_.find(*s_++);
        if (it != map_.end()) return &*it;
      }
      return nullptr;
    }
    while (m_ != map_.end() && s_ != set_.end()) {
      if (m_->first < *s_) {
        ++m_;
      } else if (*s_ < m_->first) {
        ++s_;
      } else {
        ++s_;
        return &*m_++;
      }
    }
    return nullptr;
  }

 private:
  const M& map_;
  const std::set<ObjectId>& set_;
  typename M::const_iterator m_;
  std::set<ObjectId>::const_iterator s_;
  bool by_lookup_;
};

// Calls `f` (id, value) for each entry of the map whose key is not in the
// set, in key order.
template <class M, class F>
void each_outside(const M& map, const std::set<ObjectId>& set, F&& f) {
  auto s = set.begin();
  for (const auto& [id, value] : map) {
    while (s != set.end() && *s < id) ++s;
    if (s != set.end() && *s == id) continue;
    f(id, value);
  }
}

// Looks up ids of an ordered map in ascending order, walking forward.
template <class M>
class Cursor {
 public:
  explicit Cursor(const M& map) : it_(map.begin()), end_(map.end()) {}
  const typename M::mapped_type* find(const ObjectId& id) {
    while (it_ != end_ && it_->first < id) ++it_;
    return it_ != end_ && it_->first == id ? &it_->second : nullptr;
  }

 private:
  typename M::const_iterator it_, end_;
};

template <class M>
bool same_in(const M& a, const M& b, const std::set<ObjectId>& set) {
  InSet<M> x(a, set), y(b, set);
  for (;;) {
    const auto* p = x.next();
    const auto* q = y.next();
    if (!p || !q) return !p && !q;
    if (!(p->first == q->first) || !(p->second == q->second)) return false;
  }
}

// Equal but for the revision ids of creations and updates, which each pass
// draws anew.
bool same_op(const Op& a, const Op& b) {
  const auto* ca = a.as<Op::Create>();
  const auto* cb = b.as<Op::Create>();
  if (ca && cb)
    return ca->object == cb->object && ca->body == cb->body && ca->link == cb->link &&
           ca->conflict_of == cb->conflict_of;
  const auto* ua = a.as<Op::Update>();
  const auto* ub = b.as<Op::Update>();
  if (ua && ub)
    return ua->object == ub->object && ua->base == ub->base && ua->body == ub->body &&
           ua->restored_from == ub->restored_from;
  return a == b;
}

void normalised_to(std::string& out, const Op& op) {
  if (op.is<Op::Create>()) {
    Op copy = op;
    std::get<Op::Create>(copy.value).revision = RevisionId{};
    debug_to(out, copy);
  } else if (op.is<Op::Update>()) {
    Op copy = op;
    std::get<Op::Update>(copy.value).revision = RevisionId{};
    debug_to(out, copy);
  } else {
    debug_to(out, op);
  }
}

std::vector<Report> sorted(const std::vector<Report>& reports) {
  std::vector<Report> out = reports;
  std::sort(out.begin(), out.end());
  return out;
}

// The forms of debug.h, element by element.
template <class T, class F>
void list_to(Out& o, const std::vector<T>& list, F&& each) {
  o.buf += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) o.buf += ", ";
    each(o.buf, list[i]);
    o.step();
  }
  o.buf += ']';
}

template <class T>
void list_to(Out& o, const std::vector<T>& list) {
  list_to(o, list, [](std::string& out, const T& v) { debug_to(out, v); });
}

template <class M>
void map_to(Out& o, const M& map) {
  o.buf += '{';
  bool first = true;
  for (const auto& [k, v] : map) {
    if (!first) o.buf += ", ";
    first = false;
    debug_to(o.buf, k);
    o.buf += ": ";
    debug_to(o.buf, v);
    o.step();
  }
  o.buf += '}';
}

template <class M>
void map_in_to(Out& o, const M& map, const std::set<ObjectId>& set) {
  o.buf += '{';
  InSet<M> in(map, set);
  bool first = true;
  while (const auto* e = in.next()) {
    if (!first) o.buf += ", ";
    first = false;
    debug_to(o.buf, e->first);
    o.buf += ": ";
    debug_to(o.buf, e->second);
    o.step();
  }
  o.buf += '}';
}

void set_to(Out& o, const std::set<ObjectId>& set) {
  o.buf += '{';
  bool first = true;
  for (const ObjectId& id : set) {
    if (!first) o.buf += ", ";
    first = false;
    debug_to(o.buf, id);
    o.step();
  }
  o.buf += '}';
}

// The part's debug form: restricted to the set for the parts about objects,
// the reports sorted, the operations with their revision ids zeroed.
Text render(const Decisions& d, Part part, const std::set<ObjectId>& set) {
  Text text;
  Out o{text, {}};
  switch (part) {
    case Part::Identified: map_in_to(o, d.identified, set); break;
    case Part::Shared: map_in_to(o, d.shared, set); break;
    case Part::Rows: map_in_to(o, d.rows, set); break;
    case Part::Target: map_in_to(o, d.target, set); break;
    case Part::MassDelete: debug_to(o.buf, d.mass_delete); break;
    case Part::Twins: list_to(o, d.twins); break;
    case Part::Copies: list_to(o, d.copies); break;
    case Part::Adopted: map_to(o, d.adopted); break;
    case Part::Reports: list_to(o, sorted(d.reports)); break;
    case Part::Notes: list_to(o, d.notes); break;
    case Part::Operations: list_to(o, d.operations, normalised_to); break;
    case Part::Steps: o.buf += d.steps; break;
    case Part::FoldersMoving: map_to(o, d.folders_moving); break;
    case Part::OutOfView: set_to(o, d.out_of_view); break;
  }
  o.flush();
  return text;
}

// Whether the two parts are equal values, which always show alike; parts
// that differ are shown to tell whether their forms differ too.
bool same(const Decisions& a, const Decisions& b, Part part, const std::set<ObjectId>& set) {
  switch (part) {
    case Part::Identified: return same_in(a.identified, b.identified, set);
    case Part::Shared: return same_in(a.shared, b.shared, set);
    case Part::Rows: return same_in(a.rows, b.rows, set);
    case Part::Target: return same_in(a.target, b.target, set);
    case Part::MassDelete: return a.mass_delete == b.mass_delete;
    case Part::Twins: return a.twins == b.twins;
    case Part::Copies: return a.copies == b.copies;
    case Part::Adopted: return a.adopted == b.adopted;
    case Part::Reports: return a.reports.size() == b.reports.size() && sorted(a.reports) == sorted(b.reports);
    case Part::Notes: return a.notes == b.notes;
    case Part::Operations:
      return std::equal(a.operations.begin(), a.operations.end(), b.operations.begin(), b.operations.end(),
                        same_op);
    case Part::Steps: return a.steps == b.steps;
    case Part::FoldersMoving: return a.folders_moving == b.folders_moving;
    case Part::OutOfView: return a.out_of_view == b.out_of_view;
  }
  return false;
}

// The server's live node: the root, or an object with a link.
const Node* live(const Node* node, const ObjectId& id) {
  return node && (id == ObjectId{} || !node->links.empty()) ? node : nullptr;
}

template <class T>
std::string optional_text(const T* v) {
  if (!v) return "None";
  std::string out = "Some(";
  debug_to(out, *v);
  out += ')';
  return out;
}

// A target outside the set stands only when it is what the server has and
// what is here, unchanged.
bool agreed(const TNode& target, const Node* server, const LNode* here) {
  if (!server || server->links != target.links || !(server->body.content == target.body.content) ||
      !(server->body.metadata == target.body.metadata))
    return false;
  return here && here->links == target.links && here->content == target.body.content &&
         here->apply_from == target.body.metadata && !here->carried;
}

}  // namespace

std::optional<std::string> compare(const Decisions& incremental, const Decisions& full,
                                   const std::set<ObjectId>& set, const std::map<ObjectId, Row>& stored,
                                   const Tree& server) {
  Items items;

  for (const Part part : kOrder) {
    if (items.full()) return items.text();
    if (same(incremental, full, part, set)) continue;
    const Text a = render(incremental, part, set);
    const Text b = render(full, part, set);
    if (a.digest() == b.digest()) continue;
    items.add(part_name(part), nullptr, a.kept(), b.kept());
  }

  // Outside the set an incremental finalize keeps the stored rows: the full
  // pass must leave each of them as it is, and add none.
  {
    Cursor<std::map<ObjectId, Row>> kept(stored);
    each_outside(full.rows, set, [&](const ObjectId& id, const Row& row) {
      if (items.full()) return;
      const Row* was = kept.find(id);
      if (!was) {
        items.add("a row outside the set changes", &id, "None", debug(row));
      } else if (!(*was == row)) {
        items.add("a row outside the set changes", &id, debug(*was), debug(row));
      }
    });
  }
  {
    Cursor<std::map<ObjectId, Row>> rows(full.rows);
    each_outside(stored, set, [&](const ObjectId& id, const Row&) {
      if (items.full()) return;
      if (!rows.find(id)) items.add("a row outside the set goes", &id, "", "");
    });
  }

  // Outside the set the full pass may decide only what the server and the
  // disk already agree on, with nothing of this device's to carry.
  {
    Cursor<Tree::Nodes> nodes(server.nodes());
    Cursor<LocalSide> here(full.identified);
    each_outside(full.target, set, [&](const ObjectId& id, const TNode& target) {
      if (items.full()) return;
      const Node* on_server = live(nodes.find(id), id);
      const LNode* local = here.find(id);
      if (agreed(target, on_server, local)) return;
      std::string text = "target " + debug(target);
      text += ", server " + optional_text(on_server);
      text += ", here " + optional_text(local);
      items.add("decided about outside the set", &id, "", text);
    });
  }
  {
    Cursor<MergedTree> target(full.target);
    each_outside(full.identified, set, [&](const ObjectId& id, const LNode& local) {
      if (items.full()) return;
      if (!target.find(id)) items.add("here, outside the set, and not kept", &id, "", debug(local));
    });
  }
  {
    // Only live objects: a deleted node the tree still remembers is in no
    // target.
    Cursor<MergedTree> target(full.target);
    each_outside(server.nodes(), set, [&](const ObjectId& id, const Node& node) {
      if (items.full()) return;
      if (id == ObjectId{} || !live(&node, id)) return;
      if (!target.find(id)) items.add("on the server, outside the set, and not kept", &id, "", "");
    });
  }
  return items.text();
}

}  // namespace tovik::incr
