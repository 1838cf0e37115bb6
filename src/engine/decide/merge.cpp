// The merge's driver and its per-object rules.
#include "engine/decide/merge.h"

#include <algorithm>
#include <cassert>
#include <iterator>

#include "engine/decide/merge_internal.h"
#include "engine/decide/selection.h"
#include "protocol/tree.h"

namespace tovik::merge {

namespace detail {

BaseOf base_of(const MergeInput& in, const ObjectId& id) {
  if (const Node* n = in.base.find(id)) return BaseOf{&n->links, &n->body};
  if (const auto it = in.shared.find(id); it != in.shared.end())
    return BaseOf{&it->second.links, &it->second.body};
  return {};
}

}  // namespace detail

namespace {

using detail::BaseOf;

std::set<Link> minus(const std::set<Link>& a, const std::set<Link>& b) {
  std::set<Link> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

bool meet(const std::set<Link>& a, const std::set<Link>& b) {
  auto i = a.begin(), j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (*i < *j)
      ++i;
    else if (*j < *i)
      ++j;
    else
      return true;
  }
  return false;
}

// The per-object pass: every object of either side or the base, decided
// once, in ascending id order.
class Pass {
 public:
  Pass(const MergeInput& in, Merged& out) : in_(in), out_(out) {}

  void decide(const ObjectId& id, const LNode* l, const Node* s, BaseOf b);

 private:
  void put(const ObjectId& id, std::set<Link> links, RevisionBody body,
           std::optional<ConflictOf> conflict_of) {
    // Objects come in ascending order, so the end is nearly always the place.
    out_.tree.emplace_hint(out_.tree.end(), id,
                           TNode{std::move(links), std::move(body), conflict_of});
  }
  void put_server(const ObjectId& id, const Node& s) { put(id, s.links, s.body, std::nullopt); }
  void put_local(const ObjectId& id, const LNode& l) {
    put(id, l.links, RevisionBody{l.content, l.stored}, l.conflict_of);
  }
  void report(ReportKind kind, const ObjectId& id, std::string_view detail) {
    out_.reports.push_back(Report{kind, id, std::string(detail)});
  }
  void decide_both(const ObjectId& id, const LNode& l, const Node& s, BaseOf b);
  void conflict_copy(const ObjectId& id, const LNode& l, const Node& s);
  bool taken_for_copy(const Link& link);

  const MergeInput& in_;
  Merged& out_;
  // The local side's links, sorted, which conflict copies avoid besides the
  // server's names; gathered when the first copy is made.
  detail::LinkIndex local_links_;
  bool local_links_ready_ = false;
  std::set<Link> given_;
};

void Pass::decide(const ObjectId& id, const LNode* l, const Node* s, BaseOf b) {
  if (!l) {
    // The root is never deleted; without a local entry it stays the server's.
    if (!s) return;
    // A base without a place here (an object this device never held, or
    // holds nowhere) is not deleted here: the server's object just arrives.
    if (id == kRootId || !b || b.links->empty()) {
      put_server(id, *s);
      return;
    }
    const bool untouched = s->body == *b.body && s->links == *b.links;
    if (untouched) {
      if (in_.view.holding.count(id)) {
        put_server(id, *s);
        report(ReportKind::KeptForChild, id, report_text::kServerHoldsInside);
      }
      return;
    }
    put_server(id, *s);
    report(ReportKind::EditSurvivedDelete, id, report_text::kDeletedHereChangedThere);
    return;
  }
  if (l->carried) {
    if (s) put_server(id, *s);
    return;
  }
  if (!s) {
    if (!b) {
      put_local(id, *l);
      return;
    }
    if (l->content == b.body->content && l->links == *b.links && l->stored == b.body->metadata)
      return;
    put_local(id, *l);
    report(ReportKind::EditSurvivedDelete, id, report_text::kChangedHereDeletedThere);
    return;
  }
  decide_both(id, *l, *s, b);
}

void Pass::decide_both(const ObjectId& id, const LNode& l, const Node& s, BaseOf b) {
  const RevisionBody& sb = s.body;
  // Content, three-way; null when both changed it differently.
  const Content* content = nullptr;
  if (l.content == sb.content || (b && l.content == b.body->content))
    content = &sb.content;
  else if (b && sb.content == b.body->content)
    content = &l.content;
  const Content& kept = content ? *content : sb.content;

  std::set<Link> links;
  if (id != kRootId) {
    static const std::set<Link> kNone;
    const std::set<Link>& bl = b ? *b.links : kNone;
    bool move_conflict = false;
    if (l.links == bl || l.links == s.links) {
      links = s.links;  // only the server changed them, or both alike
    } else if (s.links == bl) {
      links = l.links;  // only this device changed them
    } else {
      const std::set<Link> local_added = minus(l.links, bl), local_removed = minus(bl, l.links);
      const std::set<Link> server_added = minus(s.links, bl), server_removed = minus(bl, s.links);
      for (const Link& link : bl)
        if (!local_removed.count(link) && !server_removed.count(link)) links.insert(link);
      links.insert(local_added.begin(), local_added.end());
      links.insert(server_added.begin(), server_added.end());
      move_conflict = !local_added.empty() && !server_added.empty() &&
                      local_added != server_added && meet(local_removed, server_removed);
    }

    if (move_conflict) {
      links = s.links;
      report(ReportKind::MoveConflict, id, report_text::kMoveConflict);
    } else if (kept.is_dir() && links.size() >= 2) {
      links = s.links;
    }
    if (links.empty()) {
      const bool agree = b && l.content == sb.content && sb.content == b.body->content &&
                         l.stored == sb.metadata && sb.metadata == b.body->metadata;
      if (agree) return;
      links = s.links;
      report(ReportKind::EditSurvivedDelete, id, report_text::kEveryNameRemoved);
    }
  }

  if (!content) {
    put(id, std::move(links), sb, std::nullopt);
    conflict_copy(id, l, s);
    return;
  }
  Joined meta = merge_metadata(b ? b.body->metadata : sb.metadata, l.stored, sb.metadata);
  detail::add_notes(id, std::move(meta.notes), out_.reports, out_.notes);
  put(id, std::move(links), RevisionBody{*content, std::move(meta.metadata)}, std::nullopt);
}

bool Pass::taken_for_copy(const Link& link) {
  if (!local_links_ready_) {
    for (const auto& [id, node] : out_.local)
      for (const Link& l : node.links) local_links_.emplace(&l, id);
    local_links_ready_ = true;
  }
  return local_links_.count(&link) != 0 || given_.count(link) != 0;
}

void Pass::conflict_copy(const ObjectId& id, const LNode& l, const Node& s) {
  assert(!l.links.empty());
  const ObjectId copy = in_.new_id();
  std::vector<Rename> moves =
      detail::free_names(l.links, out_.local, in_.server, in_.device, in_.time,
                         [this](const Link& link) { return taken_for_copy(link); });
  std::set<Link> links;
  for (const Rename& r : moves) {
    given_.insert(r.to);
    links.insert(r.to);
  }
  put(copy, std::move(links), RevisionBody{l.content, l.stored}, ConflictOf{id, s.rev});
  out_.copies.push_back(ConflictCopy{id, copy, std::move(moves), s.rev});
  report(ReportKind::ConflictCopy, copy, report_text::kConflictCopy);
}

}  // namespace

Merged merge(const MergeInput& in) {
  // The view's sets speak of the cut server tree: what holds a place out of
  // view is in it, what went out of view is not.
  for ([[maybe_unused]] const ObjectId& id : in.view.holding) assert(in.server.get_live(id));
  for ([[maybe_unused]] const ObjectId& id : in.view.out)
    assert(id != kRootId && !in.server.get_live(id));
  Merged out;
  Adopted adopted = in.take_local != nullptr ? adopt(in.base, std::move(*in.take_local), in.server, in.shared)
                                             : adopt(in.base, in.local, in.server, in.shared);
  out.local = std::move(adopted.local);
  out.adopted = std::move(adopted.adopted);
  out.reports = std::move(adopted.reports);
  out.notes = std::move(adopted.notes);

  // Walk the ids of the local side, the server's tree, the base tree and
  // the base nodes outside it together, in ascending order.
  Pass pass(in, out);
  auto li = out.local.begin();
  const auto le = out.local.end();
  auto si = in.server.nodes().begin();
  const auto se = in.server.nodes().end();
  auto bi = in.base.nodes().begin();
  const auto be = in.base.nodes().end();
  auto hi = in.shared.begin();
  const auto he = in.shared.end();
  for (;;) {
    const ObjectId* next = nullptr;
    const auto consider = [&next](const auto& it, const auto& end) {
      if (it != end && (!next || it->first < *next)) next = &it->first;
    };
    consider(li, le);
    consider(si, se);
    consider(bi, be);
    consider(hi, he);
    if (!next) break;
    const ObjectId id = *next;
    const auto take = [&id](auto& it, const auto& end) -> decltype(&it->second) {
      if (it == end || it->first != id) return nullptr;
      return &(it++)->second;
    };
    const LNode* l = take(li, le);
    const Node* s = take(si, se);
    const Node* b = take(bi, be);
    const merge::Shared* h = take(hi, he);
    if (s && id != kRootId && s->links.empty()) s = nullptr;
    // Leaving this device: nothing of it is the tree's (the repairs keep
    // out what was made inside it too).
    if (in.view.leaving.count(id) != 0) continue;
    BaseOf base;
    if (b)
      base = BaseOf{&b->links, &b->body};
    else if (h)
      base = BaseOf{&h->links, &h->body};
    pass.decide(id, l, s, base);
  }

  detail::repair(in, out);
  return out;
}

}  // namespace tovik::merge
