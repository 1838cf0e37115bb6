// Random operations on a tree of at most 250 objects, mostly ones the tree
// accepts: creations, links, unlinks and moves among a few names under the
// live folders, updates on or off the head, notes.
#pragma once

#include <cstdint>
#include <iterator>
#include <random>
#include <vector>

#include "protocol/tree.h"

namespace tovik::testutil {

// Draws one operation at a time against the tree as it stands: next() gathers the live folders,
// picks a target object and rolls a kind, and the helpers fill in links, revisions and bodies from
// the same generator. Choices lean towards what the tree holds, with a small share of unrelated
// links, revisions and parents. Since each draw advances rng_, adding or reordering one changes
// the sequence a seed gives. The tree must have a live folder, because new_link() indexes dirs_ up
// to size() - 1.
class RandomOps {
 public:
  explicit RandomOps(std::uint32_t seed) : rng_(seed) {}

  Op next(const Tree& t) {
    dirs_.clear();
    for (const auto& [id, n] : t.nodes())
      if (n.body.content.is_dir() && t.get_live(id)) dirs_.push_back(id);
    const ObjectId object = pick_object();
    const Node* n = t.find(object);
    auto some_link = [&]() -> Link {
      if (n && !n->links.empty() && chance(9, 10)) {
        auto it = n->links.begin();
        std::advance(it, std::uniform_int_distribution<std::size_t>(0, n->links.size() - 1)(rng_));
        return *it;
      }
      return new_link();
    };
    auto base = [&]() -> RevisionId { return n && chance(9, 10) ? n->rev : revision(); };
    // Of ten equal values, three give a creation, two each an unlink and a move, and one each a
    // link, an update and a note.
    switch (std::uniform_int_distribution<int>(0, 9)(rng_)) {
      case 0:
      case 1:
      case 2: {
        const ObjectId fresh = chance(4, 5) ? fresh_object() : object;
        return Op::Create{fresh, revision(), random_body(), new_link(), std::nullopt};
      }
      case 3: return Op::Link{object, new_link()};
      case 4:
      case 5: return Op::Unlink{object, some_link(), chance(1, 2) ? std::optional(base()) : std::nullopt};
      case 6:
      case 7: return Op::Move{object, some_link(), new_link()};
      case 8: {
        RevisionBody b = random_body();
        if (n && chance(4, 5)) b.content = n->body.content;
        return Op::Update{object, base(), revision(), b, std::nullopt};
      }
      default: return Op::Note{object, "t", {pick_object()}};
    }
  }

 private:
  bool chance(int num, int den) { return std::uniform_int_distribution<int>(1, den)(rng_) <= num; }
  static ObjectId oid(std::uint8_t n) {
    ObjectId id;
    id.bytes()[15] = n;
    return id;
  }
  ObjectId pick_object() {
    if (next_ == 1 || chance(1, 20)) return kRootId;
    // The range includes next_ itself, which fresh_object() has not handed out yet, so an
    // operation can also name an absent object.
    return oid(static_cast<std::uint8_t>(std::uniform_int_distribution<int>(1, next_)(rng_)));
  }
  // Ids 1 to 249 are handed out in turn; after that pick_object() supplies them, so the number
  // stays within the one byte oid() fills.
  ObjectId fresh_object() { return next_ < 250 ? oid(static_cast<std::uint8_t>(next_++)) : pick_object(); }
  // Mostly under a live folder, sometimes anywhere.
  Link new_link() {
    static const char* names[] = {"a", "b", "c", "d", "e", "f", "g", ".tovik"};
    ObjectId parent =
        chance(7, 8) ? dirs_[std::uniform_int_distribution<std::size_t>(0, dirs_.size() - 1)(rng_)]
                     : pick_object();
    return Link{parent, Name::trusted(names[std::uniform_int_distribution<int>(0, 7)(rng_)])};
  }
  RevisionId revision() {
    RevisionId r;
    for (auto& b : r.bytes()) b = static_cast<std::uint8_t>(rng_());
    return r;
  }
  RevisionBody random_body() {
    switch (std::uniform_int_distribution<int>(0, 2)(rng_)) {
      case 0: return RevisionBody{Content::dir(), Metadata{}};
      case 1: return RevisionBody{Content::symlink("t"), Metadata{}};
      default: return RevisionBody{Content::file(rng_() % 100, Hash::of("x")), Metadata{}};
    }
  }

  std::mt19937 rng_;
  int next_ = 1;
  std::vector<ObjectId> dirs_;
};

}  // namespace tovik::testutil
