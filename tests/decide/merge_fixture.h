// A small language for the merge's three trees and its expected result, so
// that each case of the merge is one line of a table.
//
// A tree is a list of entries separated by ';'. An entry is an object number
// (0 is the root) and a path, then its content and attributes:
//   "1 A/"              folder A in the root (a path ending in '/' is a folder)
//   "2 A/x.txt =hello"  a file whose bytes are "hello"
//   "3 l ->A/x.txt"     a symbolic link
//   "2 A/y.txt"         a further name (hard link) of an object given before
//   "4 @9/f =x"         a name in folder 9, whichever path that has
//   "9 -/"              a folder without a name (known, but not live)
// Attributes after the content: " #755" mode (octal), " +name=value" an
// extended-attribute record, " !c" carried (local side only), " ~N" a
// conflict copy of object N. A parent is found by its path among the
// entries written before it.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/decide/merge.h"
#include "engine/decide/selection.h"
#include "protocol/tree.h"

namespace tovik::merge_test {

ObjectId oid(unsigned n);
// Revisions: the base's and the server's differ for one object.
RevisionId base_rev(unsigned n);
RevisionId server_rev(unsigned n);
// The object number of a small id, else its hex digits.
std::string id_text(const ObjectId& id);
Name nm(std::string_view s);

struct Object {
  std::set<Link> links;
  Content content;
  Metadata meta;
  bool carried = false;
  std::optional<ObjectId> conflict_of;
};
using Objects = std::map<ObjectId, Object>;

// A file holding these bytes, which render shows as they are.
Content file_content(const std::string& bytes);

// Parses a tree; a malformed entry fails the running test.
Objects parse(std::string_view text);
Tree base_tree(std::string_view text);
Tree server_tree(std::string_view text);
LocalSide local_side(std::string_view text);

// One line per object and name, in id order, in the fixture language; the
// attributes go with an object's first name.
std::string render(const std::map<ObjectId, TNode>& tree);
// The expected tree written the same way.
std::string canonical(std::string_view text);
// "Kind N: detail", sorted by the reports' order.
std::vector<std::string> render(std::vector<Report> reports);

// A view over the two trees with these sets.
selection::View view_of(const Tree& base, const Tree& server, std::set<ObjectId> holding = {},
                        std::set<ObjectId> out = {});

// Ids 100, 101, ... in the order asked.
std::function<ObjectId()> counter_ids(unsigned first = 100);

}  // namespace tovik::merge_test
