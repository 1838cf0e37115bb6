// Small hand-built trees and rows for the tests of the selection.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "engine/decide/selection.h"

namespace tovik::selection::testing {

// Object n: never the root.
inline ObjectId id(int n) {
  ObjectId o;
  o.bytes()[0] = 1;
  o.bytes()[15] = static_cast<std::uint8_t>(n);
  return o;
}

inline Link link(const ObjectId& parent, std::string_view name) { return Link(parent, Name::trusted(name)); }
inline Link top(std::string_view name) { return link(kRootId, name); }

inline Path path(std::initializer_list<std::string_view> names) {
  Path p;
  for (std::string_view n : names) p.push_back(Name::trusted(n));
  return p;
}

inline Node folder(std::set<Link> links) {
  Node n;
  n.body.content = Content::dir();
  n.links = std::move(links);
  return n;
}
inline Node file(std::set<Link> links) {
  Node n;
  n.body.content = Content::file(1, Hash::of("x"));
  n.links = std::move(links);
  return n;
}

inline Tree tree(std::initializer_list<std::pair<const ObjectId, Node>> nodes) {
  return Tree::from_nodes(Tree::Nodes(nodes));
}

inline Row row_at(std::uint64_t dev, std::uint64_t ino) {
  Row r;
  r.fp.dev = dev;
  r.fp.ino = ino;
  return r;
}

inline Selection with_rules(std::string_view rules_text, Excluded record = {}) {
  auto rules = rules::Rules::parse(rules_text);
  EXPECT_TRUE(rules.ok());
  return Selection(std::move(record), rules.ok() ? std::move(rules).take() : rules::Rules());
}

// The live links of an object in a tree (empty when it is not live).
inline std::set<Link> links_of(const Tree& t, const ObjectId& o) {
  const Node* node = t.get_live(o);
  return node ? node->links : std::set<Link>();
}

}  // namespace tovik::selection::testing
