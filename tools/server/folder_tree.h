// A folder's tree as the server keeps it in memory: only what the checks of
// the operations read (each object's kind, head revision and links), in
// arrays indexed by a 32-bit number given to each object id in the order
// first seen. The operations are checked by the same rules as the clients'
// Tree (protocol/tree_rules.h), so the server refuses exactly what a
// client's tree refuses.
//
// Per object: its id and head, its kind, one of its links (parent number,
// name in one arena of names), how many links name it as their parent, and
// its slots in two open-addressing indexes (ids to numbers, and parent
// number and name to the object), both under the process's keyed hash.
// Further links (hard links of files) are rare and kept in a side table.
// The walks up the parents go through folders, whose one link is their
// only one.
//
// A commit's operations are applied between begin() and commit() or
// roll_back(); roll_back puts the tree back exactly as begin() found it, in
// time proportional to what the operations changed.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "protocol/ops.h"

namespace tovik::tree {
struct Rules;
}

namespace tovik::server {

class FolderTree {
 public:
  // A tree holding only the root.
  FolderTree();

  // Checks and applies one operation; on a refusal nothing changes.
  std::optional<OpReject> apply(const Op& op);

  // Starts a commit: its changes are remembered until commit() or
  // roll_back(). Between them, begin() is not called again.
  void begin();
  // Keeps the changes since begin().
  void commit();
  // Puts the tree back as begin() found it.
  void roll_back();

  // Objects known, live or not, the root included.
  std::size_t size() const { return ids_.size(); }
  // The object's kind and head, or none when unknown.
  std::optional<ObjectHead> head(const ObjectId& object) const;
  // The object's links, in link order (empty for the root and for an
  // unknown or deleted object).
  std::set<Link> links(const ObjectId& object) const;
  // The object linked under `parent` with `name`, or none.
  std::optional<ObjectId> child(const ObjectId& parent, const Name& name) const;
  // Bytes held by the tree's arrays, indexes and side tables.
  std::size_t memory() const;

 private:
  friend struct tree::Rules;
  using Index = std::uint32_t;
  static constexpr Index kNone = UINT32_MAX;

  // What the rules read of one object.
  class Ref {
   public:
    Ref(const FolderTree* tree, Index at) : tree_(tree), at_(at) {}
    explicit operator bool() const { return at_ != kNone; }
    bool is_dir() const { return tree_->kinds_[at_] == ObjectKind::Dir; }
    ObjectKind kind() const { return tree_->kinds_[at_]; }
    const RevisionId& rev() const { return tree_->revs_[at_]; }
    bool unlinked() const { return tree_->parent_[at_] == kNone; }
    const ObjectId& first_parent() const { return tree_->ids_[tree_->parent_[at_]]; }

   private:
    const FolderTree* tree_;
    Index at_;
  };

  // One link held: a parent number and a name in the arena.
  struct Place {
    Index parent = kNone;
    std::uint32_t at = 0;
    std::uint16_t len = 0;
  };

  // One change since begin(), undone by roll_back.
  struct Step {
    enum class What : std::uint8_t { Created, LinkAdded, LinkRemoved, Head };
    What what;
    ObjectKind kind = ObjectKind::File;  // Head: the kind before
    Index object = kNone;
    Place place;      // LinkAdded, LinkRemoved
    RevisionId rev;   // Head: the head before
  };

  // The store of the rules.
  Ref find(const ObjectId& object) const { return Ref(this, number(object)); }
  const ObjectId* linked(const Link& link) const;
  bool any_child(const ObjectId& object) const;
  std::optional<OpReject> remove_link(const ObjectId& object, const Link& link);
  std::optional<OpReject> insert_object(const ObjectId& object, const RevisionId& rev, const RevisionBody& body);
  std::optional<OpReject> add_link(const ObjectId& object, const Link& link);
  std::optional<OpReject> set_head(const ObjectId& object, const RevisionId& rev, const RevisionBody& body);

  // The number of an id, or kNone.
  Index number(const ObjectId& object) const;
  std::string_view name_of(const Place& p) const { return std::string_view(names_).substr(p.at, p.len); }
  // The object at a parent number and name, or kNone.
  Index at_place(Index parent, std::string_view name) const;
  bool holds(Index object, Index parent, std::string_view name) const;
  std::uint32_t place_hash(Index parent, std::string_view name) const;

  Index add_object(const ObjectId& object, const RevisionId& rev, ObjectKind kind);
  void drop_last_object();
  void put_link(Index object, const Place& p);
  void take_link(Index object, const Place& p);
  std::uint32_t store_name(std::string_view name);
  // Rewrites the arena without the names no link holds, once they are
  // the greater part of it.
  void maybe_compact();

  // The id index: slots hold a number + 1 (0 is empty).
  void id_insert(Index object);
  void id_erase(Index object);
  void id_grow();
  // The link index: slots hold an object number + 1 and its place's hash.
  struct LinkSlot {
    std::uint32_t object = 0;
    std::uint32_t hash = 0;
  };
  void link_insert(Index object, std::uint32_t hash);
  void link_erase(Index object, std::uint32_t hash);
  void link_grow();

  std::vector<ObjectId> ids_;
  std::vector<RevisionId> revs_;
  std::vector<ObjectKind> kinds_;
  // One link of the object; parent kNone when it has none.
  std::vector<Index> parent_;
  std::vector<std::uint32_t> name_at_;
  std::vector<std::uint16_t> name_len_;
  // How many links name the object as their parent.
  std::vector<std::uint32_t> children_;
  // The object's other links, by object.
  std::unordered_map<Index, std::vector<Place>> more_links_;
  std::string names_;
  std::size_t garbage_ = 0;  // bytes of names_ no link holds

  std::vector<Index> id_slots_;
  std::vector<LinkSlot> link_slots_;
  std::size_t links_ = 0;

  bool in_commit_ = false;
  std::vector<Step> steps_;
  std::size_t names_mark_ = 0, garbage_mark_ = 0;
};

}  // namespace tovik::server
