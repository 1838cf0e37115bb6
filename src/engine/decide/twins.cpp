/*
 * Finds new local objects that the disk reaches under a server name spelled differently, and takes
 * them out of the round. The search pairs local folders holding unknown objects with the server
 * folders standing in their place, then asks the disk about server names missing here. The objects
 * found seed a held set, widened to what lies only inside it before the node and scan maps are
 * rewritten. The search refers to both maps, so it finishes before that.
 */
#include "engine/decide/twins.h"

#include <cstdio>
#include <unordered_map>
#include <utility>

#include "engine/fs/fsops.h"
#include "platform/stat.h"
#include "protocol/keyed_hash.h"
#include "protocol/tree.h"
#include "protocol/utf8.h"

namespace tovik::twins {
namespace {

bool is_server_folder(const Tree& server, const ObjectId& id) {
  const Node* node = server.find(id);
  return node != nullptr && node->body.content.is_dir();
}

// The folder of the server's tree that stands where a local object stands,
// memoised per search.
class Counterparts {
 public:
  Counterparts(const LocalSide& nodes, const KnownTest& known, const Tree& server)
      : nodes_(nodes), known_(known), server_(server) {}

  // Climbs by first links to a folder the server holds live, then retraces the names downward in
  // the server's tree. A new local folder `a` inside a shared folder can thus map to the server's
  // own `a` there, though their ids differ. Answers are memoised for each folder passed, so the
  // maps must not change during the search.
  std::optional<ObjectId> of(const ObjectId& id) {
    // Up the first links until an answer is at hand, then back down.
    std::vector<const LNode*> chain;
    std::vector<ObjectId> chain_ids;
    std::optional<ObjectId> result;
    ObjectId cur = id;
    for (;;) {
      if (auto it = memo_.find(cur); it != memo_.end()) {
        result = it->second;
        break;
      }
      // A cycle of parents meets this entry and ends with none.
      memo_.emplace(cur, std::nullopt);
      const Node* live = server_.get_live(cur);
      if (live != nullptr && live->body.content.is_dir()) {
        result = cur;
        memo_[cur] = cur;
        break;
      }
      // A known id that is no live folder on the server has no counterpart, and neither do the new
      // folders below it.
      if (known_(cur)) break;
      auto node = nodes_.find(cur);
      if (node == nodes_.end() || node->second.links.empty()) break;
      chain.push_back(&node->second);
      chain_ids.push_back(cur);
      cur = node->second.links.begin()->parent;
    }
    for (std::size_t i = chain.size(); i-- > 0;) {
      if (result) {
        std::optional<ObjectId> child = server_.child(*result, chain[i]->links.begin()->name);
        // The server's child must be a folder whose id has no local object, since otherwise that
        // object is already its local side. Once one step fails, the folders further down the
        // chain get none too.
        if (child && is_server_folder(server_, *child) && !nodes_.contains(*child)) {
          result = child;
        } else {
          result.reset();
        }
      }
      memo_[chain_ids[i]] = result;
    }
    return memo_[id];
  }

 private:
  const LocalSide& nodes_;
  const KnownTest& known_;
  const Tree& server_;
  std::unordered_map<ObjectId, std::optional<ObjectId>, keyed_hash::Seeded> memo_;
};

// The look at the disk: folders opened once each, names stat'ed in them.
class DiskTest {
 public:
  DiskTest(const fsops::Dir& root, const ScannedMap& scanned, const platform::FoldRule* rule)
      : root_(root), scanned_(scanned), rule_(rule) {}

  // Lets the file system resolve the server's spelling, then identifies what it reached by device
  // and inode among the scanned children. A failed open, a failed stat or an inode none of them
  // has gives none.
  std::optional<ObjectId> operator()(const ObjectId& folder, const Name& server_name,
                                     const std::map<Name, ObjectId>& children) {
    const fsops::Dir* dir = open(folder);
    if (dir == nullptr) return std::nullopt;
    platform::Stat st;
    if (platform::stat_same_name(dir->fd(), server_name.view(), st, rule_) != 0) return std::nullopt;
    for (const auto& [name, child] : children) {
      auto entry = scanned_.find(child);
      if (entry != scanned_.end() && entry->second.fp.dev == st.dev && entry->second.fp.ino == st.ino) {
        return child;
      }
    }
    return std::nullopt;
  }

 private:
  const fsops::Dir* open(const ObjectId& folder) {
    auto it = cache_.find(folder);
    if (it == cache_.end()) {
      std::optional<fsops::Dir> dir;
      if (folder == ObjectId{}) {
        if (auto d = root_.open_path(std::span<const Name>{}); d) dir = std::move(*d);
      } else if (auto entry = scanned_.find(folder);
                 entry != scanned_.end() && !entry->second.paths.empty()) {
        if (auto d = root_.open_path(entry->second.paths.front()); d) dir = std::move(*d);
      }
      // A failed open is stored as well, so each folder is tried once. The pointer returned below
      // stays valid because later insertions into an unordered_map do not move its elements.
      it = cache_.emplace(folder, std::move(dir)).first;
    }
    return it->second ? &*it->second : nullptr;
  }

  const fsops::Dir& root_;
  const ScannedMap& scanned_;
  const platform::FoldRule* rule_;
  std::unordered_map<ObjectId, std::optional<fsops::Dir>, keyed_hash::Seeded> cache_;
};

}  // namespace

std::vector<Twin> find(const LocalSide& nodes, const KnownTest& known, const Tree& server,
                       const OnDiskTest& on_disk) {
  std::unordered_map<ObjectId, std::map<Name, ObjectId>, keyed_hash::Seeded> children;
  for (const auto& [id, node] : nodes) {
    for (const Link& link : node.links) children[link.parent].insert_or_assign(link.name, id);
  }
  Counterparts counterparts(nodes, known, server);
  // Only folders that directly hold an unknown object and have a counterpart are searched, which
  // spares disk lookups elsewhere.
  std::map<ObjectId, ObjectId> folders;
  for (const auto& [id, node] : nodes) {
    if (id == ObjectId{} || known(id)) continue;
    for (const Link& link : node.links) {
      if (auto cp = counterparts.of(link.parent)) folders.insert_or_assign(link.parent, *cp);
    }
  }

  static const std::map<Name, ObjectId> kNone;
  std::vector<Twin> twins;
  std::set<ObjectId> recorded;
  for (const auto& [local, there] : folders) {
    auto found = children.find(local);
    const std::map<Name, ObjectId>& here = found == children.end() ? kNone : found->second;
    const Tree::Children& index = server.children();
    for (auto it = index.lower_bound(there); it != index.end() && it->first.parent == there; ++it) {
      const Name& server_name = it->first.name;
      if (here.contains(server_name)) continue;
      std::optional<ObjectId> x = on_disk(local, server_name, here);
      if (!x || *x == ObjectId{} || known(*x) || recorded.contains(*x)) continue;
      auto node = nodes.find(*x);
      if (node == nodes.end() || node->second.links.empty()) continue;
      for (const Link& link : node->second.links) {
        if (link.parent != local || link.name == server_name) continue;
        // With `readme` here and `README` on the server, the disk leads `README` to the local
        // object and the server has no `readme` in that folder, so the pair is recorded. If the
        // server held both spellings, the local name would have its exact match there and nothing
        // would be recorded.
        if (!server.child(there, link.name)) {
          twins.push_back(Twin{link.name, local, server_name, *x, there});
          recorded.insert(*x);
        }
        break;
      }
    }
  }
  return twins;
}

void hold_back_objects(LocalSide& nodes, ScannedMap& scanned, std::set<ObjectId>& held,
                       const Tree& server, Dropped* dropped) {
  // Repeats until a pass adds nothing, since nested folders join level by level: with D held, D/E
  // joins first and D/E/f in the next pass. An object that also has a link in a folder not held
  // stays in the round.
  for (;;) {
    std::vector<ObjectId> inside;
    for (const auto& [id, node] : nodes) {
      if (held.contains(id) || node.carried || node.links.empty()) continue;
      bool all_held = true;
      for (const Link& link : node.links) {
        if (!held.contains(link.parent)) {
          all_held = false;
          break;
        }
      }
      if (all_held) inside.push_back(id);
    }
    if (inside.empty()) break;
    held.insert(inside.begin(), inside.end());
  }
  for (const ObjectId& id : held) {
    auto it = nodes.find(id);
    if (it == nodes.end()) continue;
    const Node* live = server.get_live(id);
    if (live == nullptr && dropped != nullptr) {
      dropped->nodes.emplace(id, std::move(it->second));
      if (auto entry = scanned.find(id); entry != scanned.end()) {
        dropped->scanned.emplace(id, std::move(entry->second));
      }
    }
    // Taken out before the erase destroys it; it is the one part of the local node that the
    // server's carried node keeps.
    std::optional<ConflictOf> conflict_of = std::move(it->second.conflict_of);
    nodes.erase(it);
    scanned.erase(id);
    if (live != nullptr) {
      nodes.emplace(id, LNode{live->links, live->body.content, live->body.metadata,
                              live->body.metadata, true, std::move(conflict_of)});
    }
  }
}

std::vector<Skip> hold_back_twins(const fsops::Dir& root, LocalSide& nodes, ScannedMap& scanned,
                                  const KnownTest& known, const Tree& server,
                                  const platform::FoldRule* rule, std::set<Link>* server_places) {
  bool all_known = true;
  for (const auto& [id, node] : nodes) {
    if (!known(id)) {
      all_known = false;
      break;
    }
  }
  if (all_known) return {};

  std::vector<Twin> twins;
  {
    // The disk test and its open folders end with this block, before the scan entries it refers to
    // are erased.
    DiskTest disk(root, scanned, rule);
    twins = find(nodes, known, server,
                 [&disk](const ObjectId& folder, const Name& name, const std::map<Name, ObjectId>& here) {
                   return disk(folder, name, here);
                 });
  }
  std::vector<Skip> skips;
  std::set<ObjectId> held;
  for (const Twin& twin : twins) {
    auto entry = scanned.find(twin.object);
    // The path must be read now, as holding back erases the scan entry. Without a scanned path the
    // bare name is shown.
    std::string path = entry != scanned.end() && !entry->second.paths.empty()
                           ? scan::display_path(entry->second.paths.front())
                           : twin.name.display();
    skips.push_back(Skip{std::move(path), SkipKind::SameNameOnServer,
                         "on the server " + shown_name(twin.server_name) + ", here " +
                             shown_name(twin.name)});
    held.insert(twin.object);
    if (server_places != nullptr) server_places->insert(Link{twin.server_parent, twin.server_name});
  }
  if (!held.empty()) hold_back_objects(nodes, scanned, held, server);
  return skips;
}

std::string shown_name(const Name& name) {
  std::string text = name.display();
  std::string escaped;
  bool ascii = true;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t start = pos;
    std::optional<char32_t> c = utf8::next(text, pos);
    if (!c) {
      // The display text is valid UTF-8; keep a stray byte as it is.
      escaped += text[start];
      pos = start + 1;
      continue;
    }
    if (*c < 0x80) {
      escaped += static_cast<char>(*c);
    } else {
      ascii = false;
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(*c));
      escaped += buf;
    }
  }
  if (ascii) return "`" + text + "`";
  return "`" + text + "` (" + escaped + ")";
}

}  // namespace tovik::twins
