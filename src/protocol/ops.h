// Objects, links and the six operations that change a sync root. A device
// sends its changes as commits of operations; the server accepts a commit or
// refuses one operation of it with an OpReject; every device replays the
// accepted operations on its copy of the tree (protocol/tree.h).
#pragma once

#include <compare>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/error.h"
#include "protocol/ids.h"
#include "protocol/metadata.h"
#include "protocol/name.h"

namespace tovik {

// Note: listed File, Dir, Symlink, unlike Content's variants.
enum class ObjectKind : std::uint8_t { File, Dir, Symlink };

// "file", "dir" or "symlink".
std::string_view kind_text(ObjectKind kind);

// What one revision holds.
struct Content {
  struct Dir {
    friend bool operator==(const Dir&, const Dir&) = default;
  };
  struct Symlink {
    std::string target;  // raw bytes
    friend bool operator==(const Symlink&, const Symlink&) = default;
  };
  struct File {
    std::uint64_t size = 0;
    Hash manifest;
    friend bool operator==(const File&, const File&) = default;
  };

  std::variant<Dir, Symlink, File> value;

  Content() = default;
  Content(Dir d) : value(d) {}
  Content(Symlink s) : value(std::move(s)) {}
  Content(File f) : value(f) {}
  static Content dir() { return Content(Dir{}); }
  static Content symlink(std::string target) { return Content(Symlink{std::move(target)}); }
  static Content file(std::uint64_t size, const Hash& manifest) {
    return Content(File{size, manifest});
  }

  ObjectKind kind() const;
  bool is_dir() const { return std::holds_alternative<Dir>(value); }
  const Symlink* symlink() const { return std::get_if<Symlink>(&value); }
  const File* file() const { return std::get_if<File>(&value); }

  friend bool operator==(const Content&, const Content&) = default;
};

// Everything one revision says about an object.
struct RevisionBody {
  Content content;
  Metadata metadata;

  friend bool operator==(const RevisionBody&, const RevisionBody&) = default;
};

// One place of an object in the tree. Ordered by parent, then name; every set
// of links and every index keyed by links uses this order.
struct Link {
  ObjectId parent;
  Name name;

  Link(const ObjectId& parent, Name name) : parent(parent), name(std::move(name)) {}
  // A placeholder ("_" in the root) for readers that fill a link in place.
  Link() : name(Name::trusted("_")) {}

  friend bool operator==(const Link&, const Link&) = default;
  friend std::strong_ordering operator<=>(const Link&, const Link&) = default;
};

// Carried by the creation of a conflict copy: the object it is a copy of and
// that object's revision it competed with.
struct ConflictOf {
  ObjectId object;
  RevisionId competing_revision;

  friend bool operator==(const ConflictOf&, const ConflictOf&) = default;
};

// One object as last agreed with the server. With no links it is not live
// (deleted), but still known with its last revision.
struct Node {
  RevisionId rev;
  RevisionBody body;
  std::set<Link> links;

  friend bool operator==(const Node&, const Node&) = default;
};

struct Op {
  // A new object with its first revision and first link.
  struct Create {
    ObjectId object;
    RevisionId revision;
    RevisionBody body;
    tovik::Link link;
    std::optional<ConflictOf> conflict_of;
    friend bool operator==(const Create&, const Create&) = default;
  };
  // One more link for an existing object.
  struct Link {
    ObjectId object;
    tovik::Link link;
    friend bool operator==(const Link&, const Link&) = default;
  };
  // Removes one link; refused when `base` is given and the object moved on.
  struct Unlink {
    ObjectId object;
    tovik::Link link;
    std::optional<RevisionId> base;
    friend bool operator==(const Unlink&, const Unlink&) = default;
  };
  // Replaces one link by another: rename and move.
  struct Move {
    ObjectId object;
    tovik::Link from;
    tovik::Link to;
    friend bool operator==(const Move&, const Move&) = default;
  };
  // A new head revision on top of `base`.
  struct Update {
    ObjectId object;
    RevisionId base;
    RevisionId revision;
    RevisionBody body;
    std::optional<RevisionId> restored_from;
    friend bool operator==(const Update&, const Update&) = default;
  };
  // A message about `object` and every object of `also`; changes nothing.
  struct Note {
    ObjectId object;
    std::string text;
    std::vector<ObjectId> also;
    friend bool operator==(const Note&, const Note&) = default;
  };

  using Variant = std::variant<Create, Link, Unlink, Move, Update, Note>;
  Variant value;

  // A placeholder for readers that fill an operation in place.
  Op() = default;
  Op(Create v) : value(std::move(v)) {}
  Op(Link v) : value(std::move(v)) {}
  Op(Unlink v) : value(std::move(v)) {}
  Op(Move v) : value(std::move(v)) {}
  Op(Update v) : value(std::move(v)) {}
  Op(Note v) : value(std::move(v)) {}

  // The object the operation acts on.
  const ObjectId& object() const;
  template <class T>
  const T* as() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }

  friend bool operator==(const Op&, const Op&) = default;
};

// Why an operation is refused; in declaration (wire) order.
enum class OpRejectKind : std::uint8_t {
  ObjectExists,
  NoSuchObject,
  Deleted,
  StaleBase,
  KindChange,
  BadParent,
  NameTaken,
  NoSuchEntry,
  NotEmpty,
  DirMultiLink,
  Cycle,
  RootEntry,
  ReservedName,
};
inline constexpr std::size_t kOpRejectKinds = 13;

// A refusal: its kind and the object it is about (the operation's object, or
// for a note the first id that is unknown).
struct OpReject {
  OpRejectKind kind;
  ObjectId object;

  // The display text, e.g. "object <32 hex digits> already exists".
  std::string to_string() const;
  // The same text as a Refused error.
  Error to_error() const;

  friend bool operator==(const OpReject&, const OpReject&) = default;
};
std::ostream& operator<<(std::ostream& os, const OpReject& r);

// The wire spelling of a kind: "object_exists", "no_such_object", ...
std::string_view wire_name(OpRejectKind kind);

// The kind and head revision of an object in a store.
struct ObjectHead {
  ObjectKind kind;
  RevisionId rev;
  friend bool operator==(const ObjectHead&, const ObjectHead&) = default;
};

// A value, or the OpReject of a store that refuses.
template <class T>
using Refusable = std::variant<T, OpReject>;

// The store under which operations are applied. Mutators answer none on
// success. The tree (protocol/tree.h) is the implementation.
class TreeStore {
 public:
  virtual ~TreeStore() = default;
  // Removes the link from the object's links and from every index of links.
  virtual std::optional<OpReject> remove_link(const ObjectId& object, const tovik::Link& link) = 0;
  // Whether any link names the object as its parent.
  virtual Refusable<bool> has_children(const ObjectId& object) const = 0;
  // Stores a new object with that head and no links, replacing any other.
  virtual std::optional<OpReject> insert_object(const ObjectId& object, const RevisionId& rev,
                                                RevisionBody body) = 0;
  // The object's kind and head, or none when the store does not know it.
  virtual Refusable<std::optional<ObjectHead>> object(const ObjectId& object) const = 0;
  // Adds the link to the object's links and to the index of links.
  virtual std::optional<OpReject> add_link(const ObjectId& object, const tovik::Link& link) = 0;
  // Replaces the object's head revision and body, keeping its links.
  virtual std::optional<OpReject> set_head(const ObjectId& object, const RevisionId& rev,
                                           RevisionBody body) = 0;
};

namespace ops {

// Merges the notes of a commit that share a text: each distinct text appears
// once, at the place of its last note, with the object of its first note
// leading and every other mention (repeats kept) in `also`. Every other
// operation is kept in order.
std::vector<Op> group_notes(const std::vector<Op>& ops);

}  // namespace ops
}  // namespace tovik
