/*
 * Passes knowledge between the ledger and a round of syncing, in both directions. After the round,
 * verdict compares an object's base node, row, local side and digest, and grants an entry when
 * they all agree; a doubt costs no more than another look next round. Before that, fill_unread and
 * again complete scan records with the metadata in the rows, since the ledger keeps none, after
 * checking them against what was last seen. Ids::of_scanned names the new objects of a scan.
 */
#include "engine/incr/agreement.h"

#include <unordered_map>

#include "engine/incr/before.h"
#include "engine/incr/digest.h"
#include "engine/incr/digest_writer.h"
#include "engine/incr/ledger.h"

namespace tovik::incr {
namespace {

std::vector<Link> list_of(const std::set<Link>& links) { return std::vector<Link>(links.begin(), links.end()); }

// The same inode and change stamp: device, inode, size, the modification and
// change times, and birth times both absent or equal.
bool same_stamp(const Fingerprint& a, const Fingerprint& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime == b.mtime && a.ctime == b.ctime &&
         a.btime == b.btime;
}

}  // namespace

Verdict Agreement::verdict(const ObjectId& id) const {
  // The default id is the root's, and the root gets no entry.
  if (id == ObjectId{}) return Gone{};
  const auto row = rows.find(id);
  const Node* node = base.get_live(id);
  if (!node) {
    // The tree has dropped the object but a row remains, so the two sides have not finished
    // agreeing.
    if (row != rows.end()) return Unsettled{};
    return Gone{};
  }
  const ObjectKind kind = node->body.content.kind();
  const auto here = local.find(id);
  const auto digest = digests.find(id);
  // Without a row there is nothing seen to vouch for. That is right just for an object kept out of
  // view and absent locally: its entry has links and no Seen.
  if (row == rows.end()) {
    if (here != local.end()) return Unsettled{};
    if (out_of_view.contains(id)) return Entry{kind, list_of(node->links), std::nullopt};
    return Unsettled{};
  }
  const Row& r = row->second;
  if (here == local.end() || digest == digests.end()) return Unsettled{};
  if (r.racy || r.incomplete) return Unsettled{};
  // The metadata last applied must be what the scan found, with nothing left in `synced`.
  if (r.synced || !r.applied || !(*r.applied == r.scan)) return Unsettled{};
  // `held` may be unset; if set, it has to name exactly the links of the base node.
  if (r.held && *r.held != node->links) return Unsettled{};
  if (here->second.carried || here->second.links != node->links) return Unsettled{};
  if (r.content.kind() != kind) return Unsettled{};
  // A file must come without a digest and a folder or link with one; either mismatch leaves the
  // object unsettled.
  if ((r.content.file() != nullptr) != !digest->second) return Unsettled{};
  Seen seen;
  seen.fp = r.fp;
  seen.content = r.content;
  seen.digest = digest->second;
  return Entry{kind, list_of(node->links), std::move(seen)};
}

// With a seed the id is the front of a hash over the seed, the inode and the names of the first
// path. The order of the writes is part of the result: changing it changes the ids.
ObjectId Ids::of_scanned(const scan::Scanned& node) const {
  if (!seed) return ObjectId::random();
  DigestWriter w("tovik new object");
  w.fixed(*seed);
  w.u64(node.fp.dev);
  w.u64(node.fp.ino);
  if (!node.paths.empty())
    for (const Name& n : node.paths.front()) w.text(n.view());
  const Hash h = w.finish();
  ObjectId id;
  std::copy_n(h.bytes().begin(), ObjectId::size, id.bytes().begin());
  return id;
}

Result<void> fill_unread(const Before& before, std::vector<scan::Scanned>& records,
                         const std::map<ObjectId, Row>& rows) {
  // The greatest id among the rows at each inode, purged ones left out;
  // built once rather than searched per record.
  std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, ObjectId, keyed_hash::Seeded> row_at;
  // The rows come in ascending id order and later ones overwrite, so ids 3 and 7 at one inode
  // leave 7.
  for (const auto& [id, row] : before.rows)
    if (!before.purged.contains(id)) row_at.insert_or_assign({row.fp.dev, row.fp.ino}, id);

  for (scan::Scanned& record : records) {
    if (!record.content.file()) continue;
    const std::uint64_t dev = record.fp.dev, ino = record.fp.ino;
    const auto ledger_best = before.ledger.greatest_at_inode_except(dev, ino, before.dirty);
    const auto it = row_at.find({dev, ino});
    const std::optional<ObjectId> row_best = it == row_at.end() ? std::nullopt : std::optional(it->second);
    std::optional<ObjectId> object;
    // The greater id wins, but a row counts just while rebuilding. With ledger 5 and row 7, a
    // rebuild takes 7 and a normal round takes neither; with ledger 7 and row 5 both take 7.
    if (ledger_best && (!row_best || !(*ledger_best < *row_best))) {
      object = ledger_best;
    } else if (row_best && before.rebuilding) {
      object = row_best;
    }
    if (!object) continue;

    // A dirty object is checked against its row and a clean one against the ledger's Seen. A
    // record that fails the check is left as it was.
    if (before.dirty.contains(*object)) {
      const auto known = before.rows.find(*object);
      if (known == before.rows.end()) continue;
      const Row& r = known->second;
      if (!same_stamp(r.fp, record.fp) || r.racy || r.incomplete || !r.content.file()) continue;
    } else {
      const auto slot = before.ledger.slot_of(*object);
      if (!slot) continue;
      const auto seen = before.ledger.seen_at(*slot);
      if (!seen || !same_stamp(seen->fp, record.fp) || !seen->content.file()) continue;
    }
    const auto stored = rows.find(*object);
    // `rows` is the caller's full map, unlike `before.rows`, which covers the dirty objects.
    if (stored == rows.end())
      return Error::other("the row of " + object->to_string() + ", which the scan stood for, is not in the state");
    record.metadata = stored->second.scan;
  }
  return ok();
}

std::variant<scan::Scanned, std::string> again(const Ledger& ledger, const scan::ScanResult& scan,
                                               const scan::Quiet& quiet, const Row& row) {
  std::optional<Seen> seen;
  if (const auto slot = ledger.slot_of(quiet.id)) seen = ledger.seen_at(*slot);
  const auto links = ledger.links_of(quiet.id);
  if (!seen || !links || links->empty())
    return quiet.id.to_string() + ", which the scan found as the ledger has it, has no entry in it";
  // A quiet record names one folder, so the path can be rebuilt for an object with a single link
  // and no other.
  if (links->size() != 1) return quiet.id.to_string() + ", which the scan found at one name, has several in the ledger";
  Path path = scan.folder_path(quiet.folder);
  path.push_back(links->front().name);

  scan::Scanned out;
  out.fp = seen->fp;
  out.content = seen->content;
  out.metadata = row.scan;
  out.paths = {std::move(path)};
  // A file's Seen carries no digest: the sieve proved it by its fingerprint
  // and content against this very Seen, and a file holds no excluded entries.
  if (out.content.file()) return out;
  if (seen->digest) {
    // The two flags are not kept in the Seen, so the possible pairs are tried until the digest
    // matches, and the matching pair stays in the record. Flag pair 0, 1 is left out: a folder
    // cannot hold nothing but excluded entries while holding none.
    for (const auto [holds, only] : {std::pair<std::uint8_t, std::uint8_t>{0, 0}, {1, 0}, {1, 1}}) {
      out.holds_excluded = holds;
      out.only_excluded = only;
      if (digest(out) == *seen->digest) return out;
    }
  }
  return scan::display_path(out.paths.front()) + " was found as the ledger has it, which its record does not say";
}

}  // namespace tovik::incr
