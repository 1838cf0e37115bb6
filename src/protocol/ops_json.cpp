/*
 * Describes the JSON form of each type as a constant, which the json_read and json_write functions
 * below then apply. The constants build on one another, as kContent does on kSymlink and kFile, so
 * they must stay defined before their users. Two types need a detour: a Link passes through
 * LinkWire, because a Name cannot start out empty, and an OpReject is read into a variant whose
 * index becomes its kind.
 */
#include "protocol/ops_json.h"

#include <utility>

#include "protocol/json/json.h"
#include "protocol/metadata_json.h"

namespace tovik {
namespace {

using ContentVariant = decltype(Content::value);

// The target is raw bytes and need not be UTF-8, which a JSON string could not carry unchanged;
// base64 can.
const json::Record<Content::Symlink> kSymlink =
    json::Record<Content::Symlink>("Symlink").required("target", &Content::Symlink::target, json::base64);

// Manifest comes before size, against the order of the struct. This is the text that goes into
// digests, so the members must not be rearranged.
const json::Record<Content::File> kFile = json::Record<Content::File>("File")
                                              .required("manifest", &Content::File::manifest)
                                              .required("size", &Content::File::size);

// Dir has no members, so its object holds the type key alone.
const json::Tagged<ContentVariant> kContent = json::Tagged<ContentVariant>("Content", "type")
                                                  .unit<Content::Dir>("dir")
                                                  .variant<Content::Symlink>("symlink", kSymlink)
                                                  .variant<Content::File>("file", kFile);

const json::Record<RevisionBody> kRevisionBody = json::Record<RevisionBody>("RevisionBody")
                                                     .required("content", &RevisionBody::content)
                                                     .required("metadata", &RevisionBody::metadata);

// A link as read: a Name has no empty value to start from, so the name
// arrives into a slot of its own.
struct LinkWire {
  ObjectId parent;
  // Empty until NameSlot::read fills it.
  std::optional<Name> name;
};
struct NameSlot : json::FormTag {
  // Reads over a valid placeholder and moves it into the slot only on success, so a failed read
  // leaves the slot as it was.
  static Result<void> read(json::Reader& r, std::optional<Name>& v) {
    Name name = Name::trusted("_");
    TOVIK_TRY(json::json_read(r, name));
    v = std::move(name);
    return ok();
  }
  // Needs a filled slot; the json_write of Link, which builds the LinkWire from a real Name,
  // provides one.
  static void write(json::Writer& w, const std::optional<Name>& v) { json::json_write(w, *v); }
};

const json::Record<LinkWire> kLink = json::Record<LinkWire>("Link")
                                         .required("parent", &LinkWire::parent)
                                         .required("name", &LinkWire::name, NameSlot{});

const json::Record<ConflictOf> kConflictOf = json::Record<ConflictOf>("ConflictOf")
                                                 .required("object", &ConflictOf::object)
                                                 .required("competing_revision", &ConflictOf::competing_revision);

// These spellings repeat those of kind_text and have to change together with them.
const json::Enum<ObjectKind> kObjectKind({
    {ObjectKind::File, "file"},
    {ObjectKind::Dir, "dir"},
    {ObjectKind::Symlink, "symlink"},
});

const json::Record<Op::Create> kCreate = json::Record<Op::Create>("Create")
                                             .required("object", &Op::Create::object)
                                             .required("revision", &Op::Create::revision)
                                             .required("body", &Op::Create::body)
                                             .required("link", &Op::Create::link)
                                             .optional("conflict_of", &Op::Create::conflict_of)
                                             .skip_if_empty();

// The operation, not the place: its "link" member holds a whole object of the kLink form.
const json::Record<Op::Link> kOpLink = json::Record<Op::Link>("Link")
                                           .required("object", &Op::Link::object)
                                           .required("link", &Op::Link::link);

const json::Record<Op::Unlink> kUnlink = json::Record<Op::Unlink>("Unlink")
                                             .required("object", &Op::Unlink::object)
                                             .required("link", &Op::Unlink::link)
                                             .optional("base", &Op::Unlink::base)
                                             .skip_if_empty();

const json::Record<Op::Move> kMove = json::Record<Op::Move>("Move")
                                         .required("object", &Op::Move::object)
                                         .required("from", &Op::Move::from)
                                         .required("to", &Op::Move::to);

const json::Record<Op::Update> kUpdate = json::Record<Op::Update>("Update")
                                             .required("object", &Op::Update::object)
                                             .required("base", &Op::Update::base)
                                             .required("revision", &Op::Update::revision)
                                             .required("body", &Op::Update::body)
                                             .optional("restored_from", &Op::Update::restored_from)
                                             .skip_if_empty();

// A text without "also" reads as a note about one object, and an empty list is left out again when
// written.
const json::Record<Op::Note> kNote = json::Record<Op::Note>("Note")
                                         .required("object", &Op::Note::object)
                                         .required("text", &Op::Note::text)
                                         .defaulted("also", &Op::Note::also)
                                         .skip_if_empty();

// The tag sits among the operation's own members, as "type" does in a Content, so none of these
// records may have a member called "op".
const json::Tagged<Op::Variant> kOp = json::Tagged<Op::Variant>("Op", "op")
                                          .variant<Op::Create>("create", kCreate)
                                          .variant<Op::Link>("link", kOpLink)
                                          .variant<Op::Unlink>("unlink", kUnlink)
                                          .variant<Op::Move>("move", kMove)
                                          .variant<Op::Update>("update", kUpdate)
                                          .variant<Op::Note>("note", kNote);

// OpReject is adjacently tagged, its content the bare id: one payload type
// per kind, so that the union's variants stay apart.
template <std::size_t K>
struct RejectOf {
  // The kind is carried by the type's K alone; the id is all the data there is.
  ObjectId object;
};
template <std::size_t K>
Result<void> json_read(json::Reader& r, RejectOf<K>& v) {
  return json::json_read(r, v.object);
}
template <std::size_t K>
void json_write(json::Writer& w, const RejectOf<K>& v) {
  json::json_write(w, v.object);
}

// Declared but never defined: it is used only inside decltype, to spell out a variant of
// RejectOf<0> to RejectOf<12>.
template <std::size_t... K>
auto reject_variant(std::index_sequence<K...>) -> std::variant<RejectOf<K>...>;
using RejectVariant = decltype(reject_variant(std::make_index_sequence<kOpRejectKinds>()));

// Registers one payload type per step, then calls itself for the next: K = 3 adds RejectOf<3>
// under "stale_base". The if constexpr is what ends the recursion, as a plain if would still
// instantiate the branch for K = 13 and beyond.
template <std::size_t K>
json::Adjacent<RejectVariant> with_rejects(json::Adjacent<RejectVariant>&& form) {
  if constexpr (K == kOpRejectKinds) {
    return std::move(form);
  } else {
    return with_rejects<K + 1>(
        std::move(form).template newtype<RejectOf<K>>(wire_name(static_cast<OpRejectKind>(K))));
  }
}

// Built at start-up from wire_name, whose table lives in another source file. That table is
// constexpr and so in place before any dynamic initialization, whichever file comes first.
const json::Adjacent<RejectVariant> kOpReject =
    with_rejects<0>(json::Adjacent<RejectVariant>("OpReject", "reject", "object"));

}  // namespace

// Content and Op only wrap a variant, so the tagged forms work on it directly and no "value" key
// appears in the text.
Result<void> json_read(json::Reader& r, Content& v) { return kContent.read(r, v.value); }
void json_write(json::Writer& w, const Content& v) { kContent.write(w, v.value); }
Result<void> json_read(json::Reader& r, RevisionBody& v) { return kRevisionBody.read(r, v); }
void json_write(json::Writer& w, const RevisionBody& v) { kRevisionBody.write(w, v); }
// The name is a required member, so it is present once the read has succeeded. The link is
// assigned only then.
Result<void> json_read(json::Reader& r, Link& v) {
  LinkWire wire;
  TOVIK_TRY(kLink.read(r, wire));
  v = Link(wire.parent, std::move(*wire.name));
  return ok();
}
void json_write(json::Writer& w, const Link& v) { kLink.write(w, LinkWire{v.parent, v.name}); }
Result<void> json_read(json::Reader& r, ConflictOf& v) { return kConflictOf.read(r, v); }
void json_write(json::Writer& w, const ConflictOf& v) { kConflictOf.write(w, v); }
Result<void> json_read(json::Reader& r, ObjectKind& v) { return kObjectKind.read(r, v); }
void json_write(json::Writer& w, ObjectKind v) { kObjectKind.write(w, v); }
Result<void> json_read(json::Reader& r, Op& v) { return kOp.read(r, v.value); }
void json_write(json::Writer& w, const Op& v) { kOp.write(w, v.value); }

// The variant's alternatives stand in the order of OpRejectKind, so the index is the kind: "cycle"
// selects RejectOf<10>, and 10 is Cycle. Both fields stay untouched when the read fails.
Result<void> json_read(json::Reader& r, OpReject& v) {
  RejectVariant u;
  TOVIK_TRY(kOpReject.read(r, u));
  v.kind = static_cast<OpRejectKind>(u.index());
  v.object = std::visit([](const auto& p) { return p.object; }, u);
  return ok();
}

namespace ops {

// The lossy writing can only matter for operations: a Content holds no free text, its target being
// base64 and its manifest hex.
std::string to_json(const Op& op) { return json::to_compact_lossy(op); }
std::string to_json(const Content& content) { return json::to_compact_lossy(content); }
Result<Op> op_from_json(std::string_view text) { return json::read<Op>(text); }
Result<Content> content_from_json(std::string_view text) { return json::read<Content>(text); }
Result<OpReject> reject_from_json(std::string_view text) { return json::read<OpReject>(text); }

}  // namespace ops
}  // namespace tovik
