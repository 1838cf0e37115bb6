// What the other decision steps say and choose with the merge's help: the
// notices of local deletions given up in read-only folders, the skips of
// two names that collide on this file system, and which of several objects
// recorded at one inode a scanned entry is.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/state/rows.h"
#include "protocol/keyed_hash.h"
#include "protocol/ops.h"
#include "protocol/skip.h"

namespace tovik::notices {

// "{path}: deleted here in a folder that is read-only for you, so the
// server's comes back" for each id, in ascending order, that `gives_up`
// accepts; `shown_path` gives the path as the user sees it.
std::vector<std::string> read_only_notices(
    const std::set<ObjectId>& ids, const std::function<bool(const ObjectId&)>& gives_up,
    const std::function<std::string(const ObjectId&)>& shown_path);

// A name between backquotes; text that is not all ASCII is followed by the
// same text with each non-ASCII character written \u{hex}, in parentheses,
// so that two spellings that look alike are told apart.
std::string name_shown(const Name& name);

// One pair of twins: the link here and the link on the server.
struct TwinPair {
  Link here;
  Link server;
};

// One same_name_on_server skip per pair, in order: the path of the folder
// holding the pair (looked up by the server link's parent among `folders`,
// else the name here alone) and "on the server {}, here {}".
std::vector<Skip> twin_skips(const std::vector<TwinPair>& pairs,
                             const std::map<ObjectId, Path>& folders);

// The candidate chosen among objects recorded at one inode.
struct InodeChoice {
  ObjectId object;
  // The candidate's row in `seen` has the entry's fingerprint exactly.
  bool exact = false;

  friend bool operator==(const InodeChoice&, const InodeChoice&) = default;
};

// Among the candidates whose row in `rows` holds content of the entry's
// kind and the entry's birth time and that are not `taken`: the last whose
// row in `seen` has the entry's fingerprint exactly, else the last one.
// None when no candidate qualifies. Every candidate has a row in both maps.
// Objects already tied to an entry, looked up by the keyed hash.
using Taken = std::unordered_set<ObjectId, keyed_hash::Seeded>;

std::optional<InodeChoice> choose_at_inode(const Fingerprint& fp,
                                           const std::optional<Timestamp>& btime,
                                           const Content& content,
                                           std::span<const ObjectId> candidates,
                                           const std::map<ObjectId, Row>& rows,
                                           const std::map<ObjectId, Row>& seen,
                                           const Taken& taken);

}  // namespace tovik::notices
