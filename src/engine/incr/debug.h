// Debug forms of the values the incremental round's self-checks show: a type
// and its field names, an optional value as "Some(...)" or "None", strings
// quoted with their odd bytes escaped. A form depends on the value alone, so
// equal values always read alike: every container shown is one whose order
// is part of its value (a list) or fixed by its keys (an ordered map or set);
// a hashed container is never walked, since its order would differ from one
// process to the next.
//
//   LNode { links: {Link { parent: 000…01, name: "a" }}, content: Dir, ... }
//   Some(Entry { kind: File, links: [...], seen: None })
#pragma once

#include <concepts>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/decide/guard.h"
#include "engine/decide/merge.h"
#include "engine/incr/entry.h"
#include "engine/state/rows.h"
#include "protocol/ops.h"
#include "protocol/skip.h"

namespace tovik::incr {

// Each appends the debug form of its value to `out`.
void debug_to(std::string& out, const ObjectId& v);
void debug_to(std::string& out, const RevisionId& v);
void debug_to(std::string& out, const OpId& v);
void debug_to(std::string& out, const Hash& v);
void debug_to(std::string& out, bool v);
void debug_to(std::string& out, std::uint64_t v);
void debug_to(std::string& out, std::int64_t v);
void debug_to(std::string& out, std::uint32_t v);
void debug_to(std::string& out, const std::string& v);
void debug_to(std::string& out, const Name& v);
void debug_to(std::string& out, const Link& v);
void debug_to(std::string& out, const Timestamp& v);
void debug_to(std::string& out, const Owner& v);
void debug_to(std::string& out, const RecordKey& v);
void debug_to(std::string& out, const NamedStream& v);
void debug_to(std::string& out, const Metadata& v);
void debug_to(std::string& out, ObjectKind v);
void debug_to(std::string& out, const Content& v);
void debug_to(std::string& out, const RevisionBody& v);
void debug_to(std::string& out, const ConflictOf& v);
void debug_to(std::string& out, const Node& v);
void debug_to(std::string& out, const Op& v);
void debug_to(std::string& out, const Fingerprint& v);
void debug_to(std::string& out, const Synced& v);
void debug_to(std::string& out, const Row& v);
void debug_to(std::string& out, const LNode& v);
void debug_to(std::string& out, const TNode& v);
void debug_to(std::string& out, const merge::Shared& v);
void debug_to(std::string& out, const Rename& v);
void debug_to(std::string& out, const ConflictCopy& v);
void debug_to(std::string& out, const Report& v);
void debug_to(std::string& out, const Skip& v);
void debug_to(std::string& out, const guard::MassDelete& v);
void debug_to(std::string& out, const Seen& v);
void debug_to(std::string& out, const Entry& v);

// Containers: "Some(x)" or "None"; "(a, b)"; "[a, b]"; "{a, b}"; "{k: v}".
template <class T>
void debug_to(std::string& out, const std::optional<T>& v);
template <class T>
void debug_to(std::string& out, const Boxed<T>& v);
template <class C>
void debug_to(std::string& out, const Sparse<C>& v);
template <class A, class B>
void debug_to(std::string& out, const std::pair<A, B>& v);
template <class T>
void debug_to(std::string& out, const std::vector<T>& v);
template <class T, class C>
void debug_to(std::string& out, const std::set<T, C>& v);
template <class K, class V, class C>
void debug_to(std::string& out, const std::map<K, V, C>& v);

// "Some(x)" for a value, "None" for null.
template <class T>
void debug_some_to(std::string& out, const T* v) {
  if (v == nullptr) {
    out += "None";
    return;
  }
  out += "Some(";
  debug_to(out, *v);
  out += ')';
}

template <class T>
void debug_to(std::string& out, const std::optional<T>& v) {
  debug_some_to(out, v ? &*v : nullptr);
}

template <class T>
void debug_to(std::string& out, const Boxed<T>& v) {
  debug_some_to(out, v ? &*v : nullptr);
}

template <class C>
void debug_to(std::string& out, const Sparse<C>& v) {
  debug_to(out, v.get());
}

template <class A, class B>
void debug_to(std::string& out, const std::pair<A, B>& v) {
  out += '(';
  debug_to(out, v.first);
  out += ", ";
  debug_to(out, v.second);
  out += ')';
}

template <class T>
void debug_to(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    debug_to(out, v[i]);
  }
  out += ']';
}

template <class T, class C>
void debug_to(std::string& out, const std::set<T, C>& v) {
  out += '{';
  bool first = true;
  for (const T& x : v) {
    if (!first) out += ", ";
    first = false;
    debug_to(out, x);
  }
  out += '}';
}

template <class K, class V, class C>
void debug_to(std::string& out, const std::map<K, V, C>& v) {
  out += '{';
  bool first = true;
  for (const auto& [k, x] : v) {
    if (!first) out += ", ";
    first = false;
    debug_to(out, k);
    out += ": ";
    debug_to(out, x);
  }
  out += '}';
}

// The debug form as a string of its own.
template <class T>
std::string debug(const T& v) {
  std::string out;
  debug_to(out, v);
  return out;
}

}  // namespace tovik::incr
