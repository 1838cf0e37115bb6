/*
 * Replays a root's journal into an index of where objects are or last were, lists what was
 * deleted, and brings deleted objects back. Index::update applies the changes after head_; list
 * and Plan then work from the index alone. undelete updates the index, lets a Plan turn the wanted
 * ids into Link operations, commits those in batches and updates the index again. If the server
 * rejects the first batch it plans once more from the newer index.
 */
#include "engine/history/deleted.h"

#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>

#include "engine/client/client.h"
#include "engine/state/config.h"
#include "engine/sync/journal.h"
#include "protocol/clock.h"
#include "protocol/local.h"
#include "protocol/ops_json.h"
#include "protocol/wire_api.h"

namespace tovik::deleted {
namespace {

// Past this many names a walk up the recorded places is taken for a cycle.
constexpr std::size_t kMaxNames = (std::size_t{1} << 20) + 1;

// Compares name by name as bytes, so a folder sorts before its own contents.
bool path_less(const Path& a, const Path& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](const Name& x, const Name& y) { return x.bytes() < y.bytes(); });
}

}  // namespace

Error journal_gap(const Change& change, const ObjectId& object) {
  return Error::other("the journal does not replay at seq " + std::to_string(change.seq) + ": object " +
                      object.to_string());
}

// The cast comes before the multiplication: in 32 bits the product would wrap from 49711 days on.
// For 30 days the result is 2592000 seconds before now.
std::int64_t days_ago(std::uint32_t days) {
  return clock::now_seconds() - static_cast<std::int64_t>(days) * 86400;
}

// The root is entered up front with neither a link nor a gone record; walks up the parents stop at
// its id.
Index::Index() {
  Obj root;
  root.kind = ObjectKind::Dir;
  objects_.emplace(kRootId, std::move(root));
}

Result<void> Index::apply(const Change& change) {
  // The number offered is the size of devices_ before the push, which is the index a new name
  // gets. Gone records store this index instead of the name.
  auto [at, added] = device_at_.try_emplace(change.device_name, static_cast<std::uint32_t>(devices_.size()));
  if (added) devices_.push_back(change.device_name);
  const std::uint32_t device = at->second;

  for (const Op& op : change.ops) {
    if (const auto* c = op.as<Op::Create>()) {
      Obj o;
      o.link = c->link;
      o.kind = c->body.content.kind();
      if (const Content::File* f = c->body.content.file()) o.size = f->size;
      objects_.insert_or_assign(c->object, std::move(o));
      continue;
    }
    if (op.is<Op::Note>()) continue;
    const auto found = objects_.find(op.object());
    if (found == objects_.end()) return journal_gap(change, op.object());
    Obj& o = found->second;
    if (const auto* l = op.as<Op::Link>()) {
      // An object's first link sits in `link` and further ones in `extra`. The code keeps `extra`
      // empty whenever `link` is unset, so an unset `link` alone means that the object has no
      // place.
      if (!o.link) o.link = l->link;
      else o.extra.push_back(l->link);
      o.gone.reset();
    } else if (const auto* u = op.as<Op::Unlink>()) {
      // Removing the main link promotes the last extra one: with link A and extra [B, C],
      // unlinking A leaves link C and extra [B].
      if (o.link && *o.link == u->link) {
        if (o.extra.empty()) {
          o.link.reset();
        } else {
          o.link = std::move(o.extra.back());
          o.extra.pop_back();
        }
      } else {
        auto it = std::find(o.extra.begin(), o.extra.end(), u->link);
        if (it == o.extra.end()) return journal_gap(change, u->object);
        // Fills the hole with the last element, as order in `extra` does not matter. The test
        // avoids moving an element onto itself.
        if (it != o.extra.end() - 1) *it = std::move(o.extra.back());
        o.extra.pop_back();
      }
      // Only the loss of the last link makes an object deleted, and that link is kept as the place
      // to bring it back to.
      if (!o.link) o.gone = Gone{u->link, change.seq, change.time, device};
    } else if (const auto* m = op.as<Op::Move>()) {
      if (o.link && *o.link == m->from) {
        o.link = m->to;
      } else {
        // The new place overwrites the old one in its slot, so a moved extra link stays an extra
        // link.
        auto it = std::find(o.extra.begin(), o.extra.end(), m->from);
        if (it == o.extra.end()) return journal_gap(change, m->object);
        *it = m->to;
      }
    } else if (const auto* up = op.as<Op::Update>()) {
      const Content::File* f = up->body.content.file();
      o.size = f ? f->size : 0;
    }
  }
  return ok();
}

// head_ moves only after a change has been applied, so after a failure it still names the last
// change that went in whole, and a later update reads on from it.
Result<void> Index::update(const client::Client& client) {
  return sync::read_pages(client, head_, [&](ChangesResponse& page) -> Result<sync::NextPage> {
    for (const Change& change : page.changes) {
      TOVIK_TRY(apply(change));
      head_ = change.seq;
    }
    return sync::NextPage::More;
  });
}

// Decides whether a deleted child went as part of its folder's deletion: the same device, no later
// than the folder, and at most kTakenAlongSeconds before it. Equal sequence numbers count, as one
// change can remove both. With the folder gone at seq 40, a child gone at 38 can qualify, one gone
// at 41 cannot.
bool Index::takes_along(const Obj& folder, const Gone& child) const {
  if (!folder.gone) return false;
  const Gone& g = *folder.gone;
  if (devices_[g.device] != devices_[child.device]) return false;
  if (child.seq > g.seq) return false;
  return g.time - child.time <= kTakenAlongSeconds;
}

// Maps each deleted folder to its direct children only; with_contents follows the map down to
// deeper levels.
TakenAlong Index::taken_along() const {
  TakenAlong out;
  for (const auto& [id, o] : objects_) {
    if (!o.gone) continue;
    const auto folder = objects_.find(o.gone->link.parent);
    if (folder != objects_.end() && takes_along(folder->second, *o.gone)) out[folder->first].push_back(id);
  }
  return out;
}

std::vector<ObjectId> Index::with_contents(const ObjectId& id, const TakenAlong& along) {
  std::vector<ObjectId> out{id};
  // The result is also the queue: each object's children are appended behind it until none are
  // left. Parents thus come before their contents, an order that the planned operations rely on.
  // The loop uses an index because the insert can reallocate the vector.
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto it = along.find(out[i]);
    if (it != along.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

std::optional<Path> Index::path_of(const ObjectId& id) const {
  Path reversed;
  ObjectId at = id;
  while (at != kRootId) {
    if (reversed.size() >= kMaxNames) return std::nullopt;
    const auto found = objects_.find(at);
    if (found == objects_.end()) return std::nullopt;
    const Obj& o = found->second;
    // A live link wins over the recorded last place. A deleted object below a folder that has
    // since moved therefore gets a path with the folder's present name.
    const Link* place = o.link ? &*o.link : o.gone ? &o.gone->link : nullptr;
    if (!place) return std::nullopt;
    reversed.push_back(place->name);
    at = place->parent;
  }
  // The names were gathered from the object upwards and are turned round here; the root itself
  // gives an empty path.
  return Path(std::make_move_iterator(reversed.rbegin()), std::make_move_iterator(reversed.rend()));
}

// Gives one row for each deletion at or after `since`. What a folder took along gets no row of its
// own and is summed into the folder's: a folder deleted with files of 10 and 30 bytes is one row
// with 40 bytes and two files.
std::vector<Deleted> Index::list(std::int64_t since) const {
  const TakenAlong along = taken_along();
  std::vector<Deleted> out;
  for (const auto& [id, o] : objects_) {
    if (!o.gone || o.gone->time < since) continue;
    const Gone& g = *o.gone;
    Deleted d;
    if (const auto folder = objects_.find(g.link.parent); folder != objects_.end()) {
      if (takes_along(folder->second, g)) continue;
      d.folder_gone = folder->first != kRootId && !folder->second.link;
    }
    for (const ObjectId& part : with_contents(id, along)) {
      const auto it = objects_.find(part);
      if (it == objects_.end() || it->second.kind != ObjectKind::File) continue;
      d.bytes += it->second.size;
      // The file count is kept for folders only; a single file adds just its bytes.
      if (o.kind == ObjectKind::Dir) ++d.files;
    }
    d.device_name = devices_[g.device];
    d.id = id;
    d.seq = g.seq;
    d.time = g.time;
    d.kind = o.kind;
    std::optional<Path> path = path_of(id);
    // When the walk up fails, the object's own last name stands in for its path.
    d.path = path ? std::move(*path) : Path{g.link.name};
    out.push_back(std::move(d));
  }
  // Newest first; the path orders objects deleted by the same change.
  std::sort(out.begin(), out.end(), [](const Deleted& a, const Deleted& b) {
    if (a.seq != b.seq) return a.seq > b.seq;
    return path_less(a.path, b.path);
  });
  return out;
}

local::DeletedItem Deleted::item() const {
  local::DeletedItem out;
  out.id = id.to_string();
  out.seq = seq;
  out.time = time;
  out.device_name = device_name;
  out.path = name::display_path(path);
  out.kind = kind;
  out.bytes = bytes;
  out.files = files;
  out.folder_gone = folder_gone;
  return out;
}

local::UndeletedItem Undeleted::item() const {
  local::UndeletedItem out;
  out.id = id.to_string();
  out.path = name::display_path(path);
  out.was = name::display_path(was);
  out.renamed = renamed;
  out.objects = objects;
  return out;
}

Result<Index> index(const Config& config) {
  const client::Client client = TOVIK_TRY(client::Client::create(config, client::RetryMode::Short));
  Index out;
  TOVIK_TRY(out.update(client));
  return out;
}

}  // namespace tovik::deleted

namespace tovik::deleted {
namespace {

// Bounds the walks from a deleted object up to its folders, so recorded places that form a cycle
// cannot loop forever.
constexpr std::size_t kMaxChain = std::size_t{1} << 20;

// A rejection's reason in its diagnostic form: "Op { op_index: 3, reason:
// ... }", "MissingChunk { hash: ... }", "BadManifest { hash: ..., message:
// ... }".
std::string reason_text(const RejectReason& why) {
  if (const auto* op = std::get_if<RejectedOp>(&why.value))
    return "Op { op_index: " + std::to_string(op->op_index) + ", reason: " + op->reason.to_string() + " }";
  if (const auto* chunk = std::get_if<MissingChunk>(&why.value)) return "MissingChunk { hash: " + chunk->hash.to_string() + " }";
  // std::get throws if the variant holds anything else, so a new kind of rejection needs its own
  // branch above.
  const auto& bad = std::get<BadManifest>(why.value);
  return "BadManifest { hash: " + bad.hash.to_string() + ", message: " + bad.message + " }";
}

// One planning pass over the index.
class Plan {
 public:
  // Holds the index by reference and works out along_ just once, so a plan is out of date after
  // the next Index::update; undelete builds a new one for each pass.
  explicit Plan(const Index& index) : index_(index), along_(index.taken_along()) {}

  // Handles the ids in the order given and appends to ops as it goes, with folders ahead of what
  // goes into them. An unknown id or the root fails the whole plan, while an object that is still
  // live is only reported in out.already.
  Result<void> run(const std::vector<ObjectId>& ids) {
    find_anchors(ids);
    std::unordered_set<ObjectId> seen;
    for (const ObjectId& id : ids) {
      if (!seen.insert(id).second) continue;
      const auto found = index_.objects().find(id);
      if (found == index_.objects().end()) return Error::invalid(id.to_string() + " is not in this root's history");
      if (id == kRootId) return Error::invalid("the root folder cannot be deleted, nor brought back");
      const Obj& obj = found->second;
      if (obj.link) {
        out.already.emplace_back(id, index_.path_of(id).value_or(Path{}));
        continue;
      }
      const bool was_holder = holders_.contains(id);
      // Planned as part of another item's contents, so it needs no item of its own. A holder is
      // different: it was planned only to carry something below it, and being asked for by id now
      // brings back its contents too.
      if (planned.contains(id) && !was_holder) continue;

      std::vector<ObjectId> chain;
      // Climbs from the object's old folder through deleted folders until it meets a live one, the
      // root, or one this plan already brings back.
      for (ObjectId f = obj.gone ? obj.gone->link.parent : kRootId; f != kRootId && !planned.contains(f);) {
        const auto folder = index_.objects().find(f);
        if (folder == index_.objects().end())
          return Error::invalid("folder " + f.to_string() + " is not in this root's history");
        if (folder->second.link || !folder->second.gone) break;
        if (chain.size() == kMaxChain) return Error::invalid("the folders above " + id.to_string() + " do not end");
        chain.push_back(f);
        f = folder->second.gone->link.parent;
      }
      std::uint64_t count = 0;
      // The chain was gathered from the bottom up and is placed from the top down, so each folder
      // is linked before anything inside it.
      for (auto f = chain.rbegin(); f != chain.rend(); ++f)
        if (place(*f)) {
          holders_.insert(*f);
          ++count;
        }
      const std::vector<ObjectId> contents = Index::with_contents(id, along_);
      holders_.erase(id);
      // contents[0] is the object itself, already placed if it was a holder. Take the ids F and D,
      // where F and G were taken along with folder D: F counts 2 (D and F), then D counts 1 (G),
      // as place refuses what is already planned.
      for (std::size_t i = was_holder ? 1 : 0; i < contents.size(); ++i) count += place(contents[i]);
      Undeleted item;
      item.id = id;
      item.was = index_.path_of(id).value_or(Path{});
      item.objects = count;
      out.items.push_back(std::move(item));
    }
    // Done once everything is placed, when the names of all folders brought back are settled.
    for (Undeleted& item : out.items) {
      const auto at = planned.find(item.id);
      if (at == planned.end()) continue;
      item.path = planned_path(index_, at->second.parent, planned);
      item.path.push_back(at->second.name);
      for (ObjectId cur = item.id;;) {
        const auto p = planned.find(cur);
        if (p == planned.end()) break;
        const Obj& o = index_.objects().at(cur);
        // An item counts as renamed if its own name or that of any folder brought back above it
        // differs from the old one. The walk ends at the first folder that is not part of the
        // plan.
        if (!o.gone || o.gone->link.name.bytes() != p->second.name.bytes()) {
          item.renamed = true;
          break;
        }
        cur = p->second.parent;
      }
    }
    return ok();
  }

  UndeleteOutcome out;
  std::vector<Op> ops;
  std::unordered_map<ObjectId, Link> planned;

 private:
  // Finds the live folders under which the wanted ids will land, then gathers the names in use
  // there in a single pass over the index. Names in other folders are not needed: the rest is
  // placed in folders that the plan itself brings back.
  void find_anchors(const std::vector<ObjectId>& ids) {
    for (const ObjectId& id : ids) {
      ObjectId cur = id;
      for (std::size_t steps = 0; steps < kMaxChain; ++steps) {
        const auto found = index_.objects().find(cur);
        if (found == index_.objects().end()) break;
        if (found->second.link || cur == kRootId) {
          anchors_.insert(cur);
          break;
        }
        if (!found->second.gone) break;
        cur = found->second.gone->link.parent;
      }
    }
    for (const auto& [id, o] : index_.objects()) {
      if (o.link && anchors_.contains(o.link->parent)) anchor_names_[o.link->parent].insert(o.link->name);
      // Extra links take up names just as main links do.
      for (const Link& l : o.extra)
        if (anchors_.contains(l.parent)) anchor_names_[l.parent].insert(l.name);
    }
  }

  // Plans the object's old place again, under a free name; false when it
  // needs none (planned already, or not deleted).
  bool place(const ObjectId& id) {
    if (planned.contains(id)) return false;
    const Obj& o = index_.objects().at(id);
    if (o.link || !o.gone) return false;
    const Gone& g = *o.gone;
    const ObjectId& target = g.link.parent;
    // The first placement in a folder starts its set of used names: those found by find_anchors
    // for a live folder, none for a folder brought back by this plan. This is why a folder must be
    // planned before its contents.
    auto [names, first] = in_use_.try_emplace(target);
    if (first && !planned.contains(target))
      if (const auto a = anchor_names_.find(target); a != anchor_names_.end()) names->second = a->second;
    Name chosen = g.link.name;
    if (names->second.contains(chosen)) {
      bool in_git = false;
      for (const Name& n : planned_path(index_, target, planned)) in_git = in_git || n.bytes().ends_with(".git");
      const std::string when = "seq " + std::to_string(g.seq);
      // Tries counter 0, 1 and so on until the name is free. If "a.txt" was deleted twice from one
      // folder, the first to be placed keeps the name, if it is still free, and the second gets a
      // conflict name built from its own seq.
      for (std::uint32_t counter = 0;; ++counter) {
        chosen = name::conflict_name(g.link.name, "restored", when, counter,
                                     in_git ? name::ConflictForm::Tag : name::ConflictForm::Plain);
        if (!names->second.contains(chosen)) break;
      }
    }
    // Recorded before `chosen` is moved from, so that later placements see the name as taken.
    names->second.insert(chosen);
    const Link link(target, std::move(chosen));
    planned.insert_or_assign(id, link);
    ops.push_back(Op::Link{id, link});
    return true;
  }

  const Index& index_;
  const TakenAlong along_;
  std::unordered_set<ObjectId> anchors_;
  std::unordered_map<ObjectId, std::set<Name>> anchor_names_;
  std::unordered_map<ObjectId, std::set<Name>> in_use_;
  std::unordered_set<ObjectId> holders_;
};

}  // namespace

// {4, 7} gives "[4, 7]" and an empty list "[]".
std::string seq_list(const std::vector<std::uint64_t>& seqs) {
  std::string out = "[";
  for (std::size_t i = 0; i < seqs.size(); ++i) out += (i ? ", " : "") + std::to_string(seqs[i]);
  return out + "]";
}

// Follows planned and live places only, never the place an object was deleted from, unlike
// Index::path_of. If a step has neither, the names found so far are returned as a partial path.
Path planned_path(const Index& index, const ObjectId& id, const std::unordered_map<ObjectId, Link>& planned) {
  Path reversed;
  for (ObjectId cur = id; cur != kRootId && reversed.size() < kMaxNames;) {
    const Link* place = nullptr;
    if (const auto p = planned.find(cur); p != planned.end()) {
      place = &p->second;
    } else if (const auto o = index.objects().find(cur); o != index.objects().end() && o->second.link) {
      place = &*o->second.link;
    }
    if (!place) break;
    reversed.push_back(place->name);
    cur = place->parent;
  }
  return Path(std::make_move_iterator(reversed.rbegin()), std::make_move_iterator(reversed.rend()));
}

std::vector<std::vector<Op>> batches(std::vector<Op> ops, std::size_t max_ops, std::size_t max_bytes) {
  std::vector<std::vector<Op>> out;
  std::size_t bytes = 0;
  for (Op& op : ops) {
    const std::size_t size = ops::to_json(op).size();
    // Fills batches greedily and keeps the order, so a folder's link never lands in a later batch
    // than its contents. With a limit of 100 bytes, sizes 60, 50 and 40 give [60] and [50, 40]. An
    // operation above the limit still goes out, alone in its batch.
    if (out.empty() || out.back().size() >= max_ops || bytes + size > max_bytes) {
      out.emplace_back();
      bytes = 0;
    }
    bytes += size;
    out.back().push_back(std::move(op));
  }
  return out;
}

Result<UndeleteOutcome> undelete(const client::Client& client, const Config& config, Index& index,
                                 const std::vector<ObjectId>& ids) {
  TOVIK_TRY(index.update(client));
  // Runs at most twice, since a rejection in the second pass returns an error.
  for (int pass = 0;; ++pass) {
    Plan plan(index);
    TOVIK_TRY(plan.run(ids));
    if (plan.ops.empty()) return std::move(plan.out);
    bool replan = false;
    for (std::vector<Op>& batch : batches(std::move(plan.ops))) {
      // A reference, so it already includes the sequences of batches committed earlier in this
      // loop; being empty means that nothing has come back yet.
      const std::vector<std::uint64_t>& seqs = plan.out.seqs;
      CommitRequest request{OpId::random(), config.device, config.device_name, std::move(batch)};
      Result<CommitResponse> answer = client.commit(request);
      if (!answer) {
        if (seqs.empty()) return std::move(answer).error();
        return std::move(answer).error().context("only part of it came back, in sequence(s) " + seq_list(seqs) +
                                                 "; what is still deleted is still listed");
      }
      if (const auto* done = std::get_if<Committed>(&answer->value)) {
        plan.out.seqs.push_back(done->seq);
        continue;
      }
      const std::string why = reason_text(std::get<Rejected>(answer->value).reject);
      // Once a batch is in, a later rejection is reported rather than replanned, and the error
      // names the sequences that did go through.
      if (!seqs.empty())
        return Error(ErrorKind::Refused, "only part of it came back, in sequence(s) " + seq_list(seqs) +
                                             ", before the server refused the rest; what is still deleted is still "
                                             "listed: " +
                                             why);
      if (pass > 0)
        return Error(ErrorKind::Refused,
                     "the server refused it, as something there just changed; nothing came back, try again: " + why);
      // Nothing was committed, so the index can be brought up to date and the plan made afresh
      // against what changed on the server.
      replan = true;
      break;
    }
    // Reached after success and before a replan alike, so on success the caller's index already
    // holds the restored objects. The error returns above skip it, and the update at the start of
    // the next call catches up.
    TOVIK_TRY(index.update(client));
    if (!replan) return std::move(plan.out);
  }
}

Result<UndeleteOutcome> undelete(const Config& config, Index& index, const std::vector<ObjectId>& ids) {
  const client::Client client = TOVIK_TRY(client::Client::create(config, client::RetryMode::Short));
  return undelete(client, config, index, ids);
}

}  // namespace tovik::deleted
