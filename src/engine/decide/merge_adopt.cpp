// Adoption: objects that this device and the server each created at the same
// place become one object under the server's id, so that two devices that
// made the same folder or the same file do not end with conflict copies.
#include <algorithm>
#include <deque>
#include <tuple>

#include "engine/decide/merge_internal.h"
#include "protocol/tree.h"

namespace tovik::merge {
namespace {

struct Child {
  const Name* name;
  ObjectId id;
};

bool same_bytes(const Content& a, const Content& b) {
  if (const auto* fa = a.file()) {
    const auto* fb = b.file();
    return fb && fa->size == fb->size && fa->manifest == fb->manifest;
  }
  if (const auto* sa = a.symlink()) {
    const auto* sb = b.symlink();
    return sb && sa->target == sb->target;
  }
  return false;
}

bool known(const ObjectId& id, const Tree& base, const Tree& server,
           const std::map<ObjectId, Shared>& shared) {
  return base.find(id) || shared.count(id) || server.find(id);
}

// Each record of the copy is on the server's object with the same value.
bool records_on(const Metadata& copy, const Metadata& server) {
  for (const auto& [key, value] : copy.records) {
    const auto it = server.records.find(key);
    if (it == server.records.end() || it->second != value) return false;
  }
  return true;
}

}  // namespace

Adopted adopt(const Tree& base, LocalSide local, const Tree& server,
              const std::map<ObjectId, Shared>& shared) {
  Adopted out;
  // Only objects new to both sides take part: without a new local object
  // there is nothing to pair.
  const bool any_new = std::any_of(local.begin(), local.end(), [&](const auto& e) {
    return e.first != kRootId && !known(e.first, base, server, shared);
  });
  if (!any_new) {
    out.local = std::move(local);
    return out;
  }

  // Local children of each folder, by name then id.
  std::map<ObjectId, std::vector<Child>> children;
  for (const auto& [id, node] : local)
    for (const Link& link : node.links) children[link.parent].push_back(Child{&link.name, id});
  for (auto& [parent, list] : children)
    std::sort(list.begin(), list.end(), [](const Child& a, const Child& b) {
      return std::tie(*a.name, a.id) < std::tie(*b.name, b.id);
    });

  std::set<ObjectId> taken;
  std::map<ObjectId, std::vector<Child>> candidates;
  std::set<ObjectId> walked;
  std::deque<std::pair<ObjectId, ObjectId>> work{{kRootId, kRootId}};
  while (!work.empty()) {
    const auto [here, there] = work.front();
    work.pop_front();
    if (!walked.insert(here).second) continue;
    const auto list = children.find(here);
    if (list == children.end()) continue;
    for (const Child& child : list->second) {
      const LNode& node = local.at(child.id);
      if (known(child.id, base, server, shared)) {
        const Node* s = server.find(child.id);
        if (node.content.is_dir() && s && s->body.content.is_dir()) work.emplace_back(child.id, child.id);
        continue;
      }
      if (out.adopted.count(child.id)) continue;
      // A server object that the base holds at no place here (one that
      // never arrived, or was held nowhere while its folder was out of
      // view) is as new to this device as one the base lacks.
      const auto x = server.child(there, *child.name);
      if (!x || local.count(*x) || base.get_live(*x) || shared.count(*x)) continue;
      const Content& theirs = server.find(*x)->body.content;
      if (node.content.is_dir() && theirs.is_dir()) {
        if (!taken.insert(*x).second) continue;
        out.adopted.emplace(child.id, *x);
        work.emplace_back(child.id, *x);
      } else if (same_bytes(node.content, theirs)) {
        candidates[*x].push_back(child);
      }
    }
  }

  // For each server object, the candidate with the fewest records, then the
  // smallest name, then the smallest id adopts it; a further candidate with
  // one name whose records the server object holds becomes one of its links.
  std::set<ObjectId> linked;
  for (auto& [x, list] : candidates) {
    std::stable_sort(list.begin(), list.end(), [&local](const Child& a, const Child& b) {
      const std::size_t ra = local.at(a.id).stored.records.size();
      const std::size_t rb = local.at(b.id).stored.records.size();
      return std::tie(ra, *a.name, a.id) < std::tie(rb, *b.name, b.id);
    });
    const Metadata& theirs = server.find(x)->body.metadata;
    bool first = true;
    for (const Child& c : list) {
      if (out.adopted.count(c.id)) continue;
      if (first) {
        first = false;
        out.adopted.emplace(c.id, x);
        continue;
      }
      const LNode& copy = local.at(c.id);
      if (copy.links.size() != 1 || !records_on(copy.stored, theirs)) continue;
      out.adopted.emplace(c.id, x);
      linked.insert(c.id);
      const Name& name = copy.links.begin()->name;
      Joined joined = join_metadata(theirs, copy.stored, false,
                                    "this device's copy at " + name::display_bytes(name.view()));
      detail::add_notes(x, std::move(joined.notes), out.reports, out.notes);
      out.reports.push_back(Report{ReportKind::Linked, x, report_text::linked(name)});
    }
  }

  // The local side under the adopted ids; a linked copy only adds its name.
  const auto renamed = [&out](const ObjectId& id) {
    const auto it = out.adopted.find(id);
    return it == out.adopted.end() ? id : it->second;
  };
  const auto moved_links = [&renamed](const std::set<Link>& links) {
    std::set<Link> result;
    for (const Link& l : links) result.emplace(renamed(l.parent), l.name);
    return result;
  };
  for (auto& [id, node] : local) {
    if (linked.count(id)) continue;
    const ObjectId nid = renamed(id);
    LNode entry = std::move(node);
    entry.links = moved_links(entry.links);
    if (nid != id) {
      const Node* s = server.find(nid);
      const bool exact = !entry.content.file();
      Joined joined = join_metadata(s->body.metadata, entry.stored, exact, "this device");
      entry.stored = std::move(joined.metadata);
      detail::add_notes(nid, std::move(joined.notes), out.reports, out.notes);
    }
    out.local.emplace(nid, std::move(entry));
  }
  for (const ObjectId& id : linked)
    for (const Link& l : moved_links(local.at(id).links))
      out.local.at(renamed(id)).links.insert(l);
  return out;
}

}  // namespace tovik::merge
