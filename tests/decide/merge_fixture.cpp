/*
 * Turns short texts such as "1 A/; 2 A/x =hello" into trees and local sides, and turns merge
 * results back into text, so that tests can compare strings. parse() reads the language; tree_of,
 * local_side and canonical wrap its objects in the node type they need. file_content records the
 * bytes behind a hash in a map shared by the whole process, and render looks them up there to
 * print the text instead of the hash.
 */
#include "merge_fixture.h"

#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

namespace tovik::merge_test {
namespace {

// The bytes of every file content the fixtures wrote, by manifest hash.
std::map<Hash, std::string>& texts() {
  // Built on first use, so content made during static initialization finds it ready.
  static std::map<Hash, std::string> known;
  return known;
}

std::string trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    // With no separator left, at is npos and the count stays huge; substr cuts it at the end of
    // the text. Empty pieces are kept, and parse skips them.
    out.push_back(trim(text.substr(start, at - start)));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// The leading space is part of a mark, so "a=b" can be a name or a value, while " =" inside a
// value would start a new attribute.
constexpr std::string_view kMarks[] = {" =", " ->", " #", " +", " !", " ~"};

// The next attribute mark at or after `from`, or npos.
std::size_t next_mark(std::string_view s, std::size_t from, std::size_t& len) {
  // npos is the greatest value, so a mark that is not found cannot win. When none is found, len
  // keeps its old value.
  std::size_t best = std::string_view::npos;
  for (std::string_view m : kMarks) {
    const std::size_t at = s.find(m, from);
    if (at < best) best = at, len = m.size();
  }
  return best;
}

}  // namespace

// The number goes into the last two bytes, high byte first: 300 becomes 1 and 44. Numbers above
// 65535 would lose their upper bits.
ObjectId oid(unsigned n) {
  ObjectId id;
  id.bytes()[14] = static_cast<std::uint8_t>(n >> 8);
  id.bytes()[15] = static_cast<std::uint8_t>(n);
  return id;
}

RevisionId base_rev(unsigned n) {
  RevisionId r;
  // The first byte keeps base and server revisions of the same number apart; server_rev replaces
  // just this byte.
  r.bytes()[0] = 0xb0;
  r.bytes()[14] = static_cast<std::uint8_t>(n >> 8);
  r.bytes()[15] = static_cast<std::uint8_t>(n);
  return r;
}

RevisionId server_rev(unsigned n) {
  RevisionId r = base_rev(n);
  r.bytes()[0] = 0x50;
  return r;
}

std::string id_text(const ObjectId& id) {
  // An id with anything in its first 14 bytes did not come from oid(), so it is printed whole
  // rather than passed off as a small number.
  for (int i = 0; i < 14; ++i)
    if (id.bytes()[i] != 0) return id.to_string();
  return std::to_string(id.bytes()[14] * 256u + id.bytes()[15]);
}

Name nm(std::string_view s) { return Name::trusted(s); }

Content file_content(const std::string& bytes) {
  const Hash h = Hash::of(bytes);
  texts()[h] = bytes;
  return Content::file(bytes.size(), h);
}

Objects parse(std::string_view text) {
  Objects objects;
  // The empty path stands for the root, so a top-level name finds its parent like any other.
  std::map<std::string, ObjectId> folders{{"", kRootId}};
  for (const std::string& entry : split(text, ';')) {
    if (entry.empty()) continue;
    const std::size_t space = entry.find(' ');
    // EXPECT records the failure but does not stop, hence the separate check that skips the entry.
    EXPECT_NE(space, std::string::npos) << "entry without a path: " << entry;
    if (space == std::string::npos) continue;
    const ObjectId id = oid(static_cast<unsigned>(std::stoul(entry.substr(0, space))));
    std::size_t len = 0;
    std::size_t mark = next_mark(entry, space, len);
    // For "2 A/x =hello" the space is at 1 and the mark at 5, so three characters, "A/x", are
    // taken.
    std::string path = entry.substr(space + 1, mark == std::string::npos ? mark : mark - space - 1);
    // A repeated number reaches the same object, so "2 a; 2 b" gives object 2 two links.
    Object& obj = objects[id];

    const bool folder = !path.empty() && path.back() == '/';
    if (folder) {
      path.pop_back();
      obj.content = Content::dir();
      // Children look their parent up here, so a folder must be written before what it holds.
      folders[path] = id;
    }
    const std::size_t slash = path.rfind('/');
    const std::string parent_path = slash == std::string::npos ? "" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    ObjectId parent;
    if (!parent_path.empty() && parent_path[0] == '@') {
      // "@7/x" names the parent by number. Nothing is looked up, so the parent may come later or
      // not exist at all.
      parent = oid(static_cast<unsigned>(std::stoul(parent_path.substr(1))));
    } else {
      const auto it = folders.find(parent_path);
      EXPECT_NE(it, folders.end()) << "no folder " << parent_path << " before " << entry;
      if (it != folders.end()) parent = it->second;
    }
    // The path "-" makes an object without a link.
    if (id != kRootId && path != "-") obj.links.emplace(parent, nm(name));

    while (mark != std::string::npos) {
      const std::size_t start = mark + len;
      // The kind must be read before the next line, which overwrites len with the length of the
      // following mark.
      const std::string_view kind = std::string_view(entry).substr(mark + 1, len - 1);
      mark = next_mark(entry, start, len);
      const std::string value =
          entry.substr(start, mark == std::string::npos ? mark : mark - start);
      if (kind == "=") {
        obj.content = file_content(value);
      } else if (kind == "->") {
        obj.content = Content::symlink(value);
      } else if (kind == "#") {
        obj.meta.mode = static_cast<std::uint32_t>(std::stoul(value, nullptr, 8));
      } else if (kind == "+") {
        const std::size_t eq = value.find('=');
        // The first "=" ends the key, so a value may contain more of them.
        obj.meta.records[RecordKey{"macos.xattr", value.substr(0, eq)}] = value.substr(eq + 1);
      } else if (kind == "!") {
        obj.carried = true;
      } else if (kind == "~") {
        obj.conflict_of = oid(static_cast<unsigned>(std::stoul(value)));
      }
    }
  }
  return objects;
}

namespace {

// The same text gives equal content and links under either rev; the revision ids alone tell the
// trees apart.
Tree tree_of(std::string_view text, RevisionId (*rev)(unsigned)) {
  Tree::Nodes nodes;
  for (auto& [id, obj] : parse(text)) {
    const unsigned n = id.bytes()[14] * 256u + id.bytes()[15];
    nodes[id] = Node{rev(n), RevisionBody{obj.content, obj.meta}, obj.links};
  }
  return Tree::from_nodes(std::move(nodes));
}

}  // namespace

Tree base_tree(std::string_view text) { return tree_of(text, base_rev); }
Tree server_tree(std::string_view text) { return tree_of(text, server_rev); }

LocalSide local_side(std::string_view text) {
  LocalSide local;
  for (auto& [id, obj] : parse(text)) {
    std::optional<ConflictOf> of;
    // The text names just the object of a conflict, so its revision stays at the default.
    if (obj.conflict_of) of = ConflictOf{*obj.conflict_of, RevisionId{}};
    local[id] = LNode{obj.links, obj.content, obj.meta, obj.meta, obj.carried, of};
  }
  return local;
}

std::string render(const std::map<ObjectId, TNode>& tree) {
  const auto path_of = [&tree](const Link& link) {
    std::string path = link.name.bytes();
    ObjectId at = link.parent;
    // The limit of 64 steps ends the climb when folders are each other's parents.
    for (int step = 0; at != kRootId && step < 64; ++step) {
      const auto it = tree.find(at);
      // A parent that is absent or has no name ends the path early, as in "?7/x".
      if (it == tree.end() || it->second.links.empty()) return "?" + id_text(at) + "/" + path;
      const Link& up = *it->second.links.begin();
      path = up.name.bytes() + "/" + path;
      at = up.parent;
    }
    return path;
  };
  std::string out;
  for (const auto& [id, node] : tree) {
    if (id == kRootId) continue;
    bool first = true;
    for (const Link& link : node.links) {
      if (!out.empty()) out += "; ";
      out += id_text(id) + " " + path_of(link);
      const Content& c = node.body.content;
      if (c.is_dir()) out += "/";
      // Content and attributes are written with the first link; further links show the number and
      // path, with the slash for a folder.
      if (!first) continue;
      first = false;
      if (const auto* f = c.file()) {
        const auto t = texts().find(f->manifest);
        out += " =" + (t == texts().end() ? f->manifest.to_string() : t->second);
      } else if (const auto* s = c.symlink()) {
        out += " ->" + s->target;
      }
      const Metadata& m = node.body.metadata;
      if (m.mode != 0) {
        // A 32-bit mode has at most 11 octal digits, so with " #" and the end byte 14 of the 16
        // bytes are used.
        char buf[16];
        std::snprintf(buf, sizeof buf, " #%o", m.mode);
        out += buf;
      }
      for (const auto& [key, value] : m.records) out += " +" + key.name + "=" + value;
      if (node.conflict_of) out += " ~" + id_text(node.conflict_of->object);
    }
    if (node.links.empty()) {
      if (!out.empty()) out += "; ";
      out += id_text(id) + " (no name)";
    }
  }
  return out;
}

// Sends expected text through parse and render, so it has the order and spelling of a rendered
// result. The "!" mark is lost on the way.
std::string canonical(std::string_view text) {
  std::map<ObjectId, TNode> tree;
  for (auto& [id, obj] : parse(text)) {
    std::optional<ConflictOf> of;
    if (obj.conflict_of) of = ConflictOf{*obj.conflict_of, RevisionId{}};
    tree[id] = TNode{obj.links, RevisionBody{obj.content, obj.meta}, of};
  }
  return render(tree);
}

std::vector<std::string> render(std::vector<Report> reports) {
  // Sorting the by-value copy makes the lines independent of the order of reporting and leaves the
  // caller's list alone.
  std::sort(reports.begin(), reports.end());
  std::vector<std::string> out;
  for (const Report& r : reports)
    out.push_back(std::string(kind_name(r.kind)) + " " + id_text(r.object) + ": " + r.detail);
  return out;
}

selection::View view_of(const Tree& base, const Tree& server, std::set<ObjectId> holding,
                        std::set<ObjectId> out) {
  return selection::View{selection::TreeRef(base), selection::TreeRef(server), {}, {},
                         std::move(holding), {}, std::move(out), {}};
}

std::function<ObjectId()> counter_ids(unsigned first) {
  // Copies of the returned function share this counter, so they do not repeat each other's ids.
  auto next = std::make_shared<unsigned>(first);
  return [next] { return oid((*next)++); };
}

}  // namespace tovik::merge_test
