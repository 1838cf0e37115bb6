/*
 * Writes values as text by appending to the caller's string. A struct's form puts down its type
 * name and an opening brace, hands its members to field in a fixed order and ends with close;
 * field calls debug_to again, so control descends through nested structs and the header's
 * container templates until it reaches an id, a number, a bool, a string or a kind. compare passes
 * over two unequal parts when their rendered texts have the same digest, so a member left out of a
 * form here, or two values printed alike, would hide a difference there.
 */
#include "engine/incr/debug.h"

#include <charconv>

#include "protocol/json/text.h"

namespace tovik::incr {
namespace {

// Takes any type whose bytes() can be walked, which lets the id types and Hash share it. There is
// no prefix or separator, so n bytes give exactly 2n digits.
template <class B>
void hex_to(std::string& out, const B& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const std::uint8_t b : bytes.bytes()) {
    // The high half goes first: the byte 0xA3 adds 'a', then '3'.
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
}

template <class T>
void number_to(std::string& out, T v) {
  // The longest 64-bit values, 18446744073709551615 and -9223372036854775808, take 20 characters
  // each, so to_chars cannot run out of room and its error code is not looked at.
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  // to_chars writes no terminating null, so the end it returns has to bound the append.
  out.append(buf, end);
}

void quoted_to(std::string& out, std::string_view bytes) { out += json::debug_string(bytes); }

// One "name: value" field after the opening brace or an earlier field.
template <class T>
void field(std::string& out, std::string_view name, const T& v, bool first = false) {
  // Callers leave the text at "{" with no space after it, so the first field adds one and later
  // fields add a comma. A Timestamp of 5 and 0 becomes "Timestamp {", then " sec: 5", then ",
  // nsec: 0", then " }" from close.
  out += first ? " " : ", ";
  out += name;
  out += ": ";
  // Overload resolution picks the form from the member's static type. A string literal passed as
  // the value would convert to bool and print true, so literal words are appended to the string
  // directly.
  debug_to(out, v);
}

void close(std::string& out) { out += " }"; }

// The views returned point at string literals, so they stay valid for the whole run. With no
// default case, a compiler that warns about unhandled enumerators can point out a kind added
// without a name.
std::string_view skip_kind_name(SkipKind kind) {
  switch (kind) {
    case SkipKind::Fifo: return "Fifo";
    case SkipKind::Socket: return "Socket";
    case SkipKind::CharDevice: return "CharDevice";
    case SkipKind::BlockDevice: return "BlockDevice";
    case SkipKind::MountPoint: return "MountPoint";
    case SkipKind::PermissionDenied: return "PermissionDenied";
    case SkipKind::KeepsChanging: return "KeepsChanging";
    case SkipKind::VanishedDuringScan: return "VanishedDuringScan";
    case SkipKind::CannotApply: return "CannotApply";
    case SkipKind::CannotHoldName: return "CannotHoldName";
    case SkipKind::ExcludedInTheWay: return "ExcludedInTheWay";
    case SkipKind::ReadError: return "ReadError";
    case SkipKind::Unsupported: return "Unsupported";
    case SkipKind::SameNameOnServer: return "SameNameOnServer";
    case SkipKind::ReadOnly: return "ReadOnly";
  }
  return "?";
}

}  // namespace

void debug_to(std::string& out, const ObjectId& v) { hex_to(out, v); }
void debug_to(std::string& out, const RevisionId& v) { hex_to(out, v); }
void debug_to(std::string& out, const OpId& v) { hex_to(out, v); }
void debug_to(std::string& out, const Hash& v) { hex_to(out, v); }
void debug_to(std::string& out, bool v) { out += v ? "true" : "false"; }
// Only these three integer types have an overload. Another one, such as a 16-bit integer, converts
// equally well to each of them and to bool, and the call fails to compile as ambiguous.
void debug_to(std::string& out, std::uint64_t v) { number_to(out, v); }
void debug_to(std::string& out, std::int64_t v) { number_to(out, v); }
void debug_to(std::string& out, std::uint32_t v) { number_to(out, v); }
void debug_to(std::string& out, const std::string& v) { quoted_to(out, v); }
// A Name goes through the same quoting as a string, so equal bytes read alike whichever type holds
// them.
void debug_to(std::string& out, const Name& v) { quoted_to(out, v.view()); }

void debug_to(std::string& out, const Link& v) {
  out += "Link {";
  field(out, "parent", v.parent, true);
  field(out, "name", v.name);
  close(out);
}

void debug_to(std::string& out, const Timestamp& v) {
  out += "Timestamp {";
  field(out, "sec", v.sec, true);
  field(out, "nsec", v.nsec);
  close(out);
}

void debug_to(std::string& out, const Owner& v) {
  out += "Owner {";
  field(out, "uid", v.uid, true);
  field(out, "gid", v.gid);
  field(out, "user", v.user);
  field(out, "group", v.group);
  close(out);
}

void debug_to(std::string& out, const RecordKey& v) {
  out += "RecordKey {";
  field(out, "ns", v.ns, true);
  field(out, "name", v.name);
  close(out);
}

void debug_to(std::string& out, const NamedStream& v) {
  out += "NamedStream {";
  field(out, "ns", v.ns, true);
  field(out, "name", v.name);
  field(out, "manifest", v.manifest);
  close(out);
}

void debug_to(std::string& out, const Metadata& v) {
  out += "Metadata {";
  field(out, "mode", v.mode, true);
  field(out, "owner", v.owner);
  field(out, "mtime", v.mtime);
  field(out, "btime", v.btime);
  field(out, "time_precision_ns", v.time_precision_ns);
  field(out, "records", v.records);
  field(out, "streams", v.streams);
  field(out, "unknown", v.unknown);
  close(out);
}

// Kinds print as bare words without quotes, which keeps them distinct from string values.
void debug_to(std::string& out, ObjectKind v) {
  switch (v) {
    case ObjectKind::File: out += "File"; return;
    case ObjectKind::Dir: out += "Dir"; return;
    case ObjectKind::Symlink: out += "Symlink"; return;
  }
  out += "?";
}

void debug_to(std::string& out, const Content& v) {
  if (const auto* f = v.file()) {
    out += "File {";
    field(out, "size", f->size, true);
    field(out, "manifest", f->manifest);
    close(out);
  } else if (const auto* l = v.symlink()) {
    out += "Symlink {";
    field(out, "target", l->target, true);
    close(out);
  } else {
    // This branch takes whatever is neither a file nor a symlink. It opens no brace, so close is
    // called inside the other two branches and not after the chain.
    out += "Dir";
  }
}

void debug_to(std::string& out, const RevisionBody& v) {
  out += "RevisionBody {";
  field(out, "content", v.content, true);
  field(out, "metadata", v.metadata);
  close(out);
}

void debug_to(std::string& out, const ConflictOf& v) {
  out += "ConflictOf {";
  field(out, "object", v.object, true);
  field(out, "competing_revision", v.competing_revision);
  close(out);
}

void debug_to(std::string& out, const Node& v) {
  out += "Node {";
  field(out, "rev", v.rev, true);
  field(out, "body", v.body);
  field(out, "links", v.links);
  close(out);
}

void debug_to(std::string& out, const Op& v) {
  if (const auto* o = v.as<Op::Create>()) {
    out += "Create {";
    field(out, "object", o->object, true);
    // normalised_to in the comparison blanks this id in a copy of the operation beforehand, as it
    // does for an update's; the form itself shows whatever id it is given.
    field(out, "revision", o->revision);
    field(out, "body", o->body);
    field(out, "link", o->link);
    field(out, "conflict_of", o->conflict_of);
  } else if (const auto* o = v.as<Op::Link>()) {
    // The same word opens the form of a plain Link value; the fields tell them apart, as in "Link
    // { object: ..., link: Link { parent: ..., name: ... } }".
    out += "Link {";
    field(out, "object", o->object, true);
    field(out, "link", o->link);
  } else if (const auto* o = v.as<Op::Unlink>()) {
    out += "Unlink {";
    field(out, "object", o->object, true);
    field(out, "link", o->link);
    field(out, "base", o->base);
  } else if (const auto* o = v.as<Op::Move>()) {
    out += "Move {";
    field(out, "object", o->object, true);
    field(out, "from", o->from);
    field(out, "to", o->to);
  } else if (const auto* o = v.as<Op::Update>()) {
    out += "Update {";
    field(out, "object", o->object, true);
    field(out, "base", o->base);
    field(out, "revision", o->revision);
    field(out, "body", o->body);
    field(out, "restored_from", o->restored_from);
  } else {
    // Note is taken to be the one alternative left, and std::get throws if the variant holds
    // another. A new kind of operation needs its own branch above this one.
    const auto& n = std::get<Op::Note>(v.value);
    out += "Note {";
    field(out, "object", n.object, true);
    field(out, "text", n.text);
    field(out, "also", n.also);
  }
  // Each branch has opened one brace, and this closes it for all of them.
  close(out);
}

void debug_to(std::string& out, const Fingerprint& v) {
  out += "Fingerprint {";
  field(out, "dev", v.dev, true);
  field(out, "ino", v.ino);
  field(out, "size", v.size);
  field(out, "mtime", v.mtime);
  field(out, "ctime", v.ctime);
  field(out, "btime", v.btime);
  close(out);
}

void debug_to(std::string& out, const Synced& v) {
  out += "Synced {";
  field(out, "body", v.body, true);
  field(out, "links", v.links);
  field(out, "applied", v.applied);
  field(out, "commit", v.commit);
  field(out, "unapplied", v.unapplied);
  field(out, "folder_time", v.folder_time);
  close(out);
}

// When a row outside the set changes, compare puts this form into its item whole, without the cut
// it applies to a part's text.
void debug_to(std::string& out, const Row& v) {
  out += "Row {";
  field(out, "fp", v.fp, true);
  field(out, "racy", v.racy);
  field(out, "content", v.content);
  field(out, "scan", v.scan);
  field(out, "applied", v.applied);
  field(out, "synced", v.synced);
  field(out, "incomplete", v.incomplete);
  field(out, "held", v.held);
  close(out);
}

void debug_to(std::string& out, const LNode& v) {
  out += "LNode {";
  field(out, "links", v.links, true);
  field(out, "content", v.content);
  field(out, "stored", v.stored);
  field(out, "apply_from", v.apply_from);
  field(out, "carried", v.carried);
  field(out, "conflict_of", v.conflict_of);
  close(out);
}

void debug_to(std::string& out, const TNode& v) {
  out += "TNode {";
  field(out, "links", v.links, true);
  field(out, "body", v.body);
  field(out, "conflict_of", v.conflict_of);
  close(out);
}

void debug_to(std::string& out, const merge::Shared& v) {
  out += "Shared {";
  field(out, "links", v.links, true);
  field(out, "body", v.body);
  close(out);
}

void debug_to(std::string& out, const Rename& v) {
  out += "Rename {";
  field(out, "from", v.from, true);
  field(out, "to", v.to);
  close(out);
}

void debug_to(std::string& out, const ConflictCopy& v) {
  out += "ConflictCopy {";
  field(out, "object", v.object, true);
  field(out, "copy", v.copy);
  field(out, "moves", v.moves);
  field(out, "competing_revision", v.competing_revision);
  close(out);
}

void debug_to(std::string& out, const Report& v) {
  out += "Report { kind: ";
  out += kind_name(v.kind);
  // The kind was already written as the first field, so this one takes the comma.
  field(out, "object", v.object);
  field(out, "detail", v.detail);
  close(out);
}

void debug_to(std::string& out, const Skip& v) {
  out += "Skip {";
  field(out, "path", v.path, true);
  // SkipKind has no debug_to overload, so this field is written by hand, with its own comma,
  // between two ordinary ones.
  out += ", kind: ";
  out += skip_kind_name(v.kind);
  field(out, "detail", v.detail);
  close(out);
}

void debug_to(std::string& out, const guard::MassDelete& v) {
  out += "MassDelete { kind: ";
  // Every kind other than Unreadable reads as "Vanished", so a third kind would need its own word
  // here.
  out += v.kind == guard::MassDelete::Unreadable ? "Unreadable" : "Vanished";
  field(out, "message", v.message);
  close(out);
}

void debug_to(std::string& out, const Seen& v) {
  out += "Seen {";
  field(out, "fp", v.fp, true);
  field(out, "content", v.content);
  field(out, "digest", v.digest);
  close(out);
}

void debug_to(std::string& out, const Entry& v) {
  out += "Entry {";
  // ObjectKind has a debug_to overload, so this kind can go through field, unlike those of Report,
  // Skip and MassDelete.
  field(out, "kind", v.kind, true);
  field(out, "links", v.links);
  field(out, "seen", v.seen);
  close(out);
}

}  // namespace tovik::incr
