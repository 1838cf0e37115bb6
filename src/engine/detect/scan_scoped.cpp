// The scoped half of the scan: a walk that enters only the folders its
// scope names, takes the folders a vouch answers for whole without listing
// them, and is widened when the vouch says what it took may have moved.
// The whole-tree walk it shares its machinery with is in scan.cpp.
#include "engine/detect/scan.h"
#include "engine/detect/walk.h"
#include "protocol/once.h"

namespace tovik::scan {
namespace detail {

// Turns the flat scope map into a tree keyed by name, so that the walk can step down one name at a
// time. The returned cursor points into scope_tree_, which must therefore outlive its use. A scope
// of only a/b gives a node for a with scan and deep both false, meaning pass through, and below it
// b with scan set.
Cursor Walk::scoped_cursor() {
  listed_.emplace();
  scope_tree_.emplace();
  for (const auto& [path, deep] : opt_.scope->folders) {
    ScopeNode* node = &*scope_tree_;
    for (const Name& n : path) node = &node->children[n];
    node->scan = true;
    node->deep = node->deep || deep;
  }
  Cursor cursor;
  cursor.children = &scope_tree_->children;
  cursor.id = kRootId;
  // A root scoped with everything below it is walked whole.
  cursor.deep = scope_tree_->deep;
  return cursor;
}

void Walk::scoped_folder(const fsops::Dir& dir, const Name& name, const fsops::Stat& s0, const Cursor& cursor,
                         std::uint32_t row) {
  Vouch* vouch = opt_.scope ? opt_.scope->vouch : nullptr;
  std::optional<ObjectId> id;
  // Identities chain downwards: a folder whose parent has no id gets none either, and quiet_folder
  // then refuses it, so it is listed.
  if (cursor.id && vouch) id = vouch->object_at(*cursor.id, name, s0);

  const ScopeNode* node = nullptr;
  if (cursor.children)
    if (auto it = cursor.children->find(name); it != cursor.children->end()) node = &it->second;

  if (node && (node->scan || node->deep)) {
    descend(dir, name, s0, Cursor{&node->children, id, node->deep}, row);
    return;
  }
  if (!node) {
    auto record = quiet_folder(dir, name, s0, id, {});
    if (!record) {
      descend(dir, name, s0, Cursor{nullptr, id, false}, row);
      return;
    }
    const std::uint32_t child = add_row(name, row);
    std::optional<ObjectId> identity;
    if (opt_.sieve) identity = opt_.sieve->folder(*record);
    // A record implies an id, because quiet_folder returns nothing without one.
    register_vouched(std::move(*record), child, {}, *id, identity);
    return;
  }

  // A folder the walk only passes through on its way to scoped folders
  // below: visit the names on the way when the vouch takes the rest.
  const Cursor full{&node->children, id, node->deep};
  std::set<Name> taken;
  for (const auto& [n, _] : node->children) taken.insert(n);
  auto record = quiet_folder(dir, name, s0, id, taken);
  if (!record) return descend(dir, name, s0, full, row);
  // The vouch must know each name on the way, and the disk must still show a folder there. All
  // these checks come before add_row and open_batch, so falling back to descend leaves no row or
  // batch half made.
  for (const Name& n : taken)
    if (!vouch->has_child(*id, n)) return descend(dir, name, s0, full, row);
  auto sub = dir.open_dir(name.view());
  if (!sub) return descend(dir, name, s0, full, row);
  for (const Name& n : taken) {
    auto st = sub->stat(n.view());
    if (!st || st->kind != fsops::EntryKind::Dir) return descend(dir, name, s0, full, row);
  }
  const std::uint32_t child = add_row(name, row);
  open_batch(child);
  const Cursor inner{&node->children, id, false};
  for (const Name& n : taken) {
    if (stopped_) break;
    // quiet_folder stores path_ as the record's own path, so the name must be on it before
    // dispatch.
    path_.push_back(n);
    dispatch(*sub, n, s0.dev, inner, child);
    path_.pop_back();
  }
  std::optional<ObjectId> identity;
  // Asked while the record is still intact, since register_vouched takes it by move.
  if (opt_.sieve) identity = opt_.sieve->folder(*record);
  close_batch(identity);
  // Registered after the dispatches, because a folder's slot follows those of what it holds.
  register_vouched(std::move(*record), child, std::move(taken), *id, identity);
}

// Builds a folder's record from its stat and metadata alone, or returns none to make the caller
// list it. Any capture note counts as a refusal. The vouch is asked last because it may set
// holds_excluded and only_excluded on the finished record, which register_vouched then counts.
std::optional<Scanned> Walk::quiet_folder(const fsops::Dir& dir, const Name& name, const fsops::Stat& s0,
                                          const std::optional<ObjectId>& id, const std::set<Name>& taken) {
  Vouch* vouch = opt_.scope ? opt_.scope->vouch : nullptr;
  if (!vouch || !id) return std::nullopt;
  if (!vouch->takes_all_but(*id, taken)) return std::nullopt;
  std::vector<std::string> notes;
  Metadata md = engine::metadata::capture(dir, name.view(), s0, names_, precision_, notes);
  if (!notes.empty()) return std::nullopt;
  Scanned record{fingerprint_of(s0), std::move(md), Content::dir(), {path_}, 0, 0, 0, 0};
  if (!vouch->quiet(*id, record)) return std::nullopt;
  return record;
}

void Walk::register_vouched(Scanned record, std::uint32_t row, std::set<Name> taken, const ObjectId& vouch_id,
                            std::optional<ObjectId> identity) {
  if (record.holds_excluded) ++vouched_excluded_;
  if (!record.only_excluded) ++counted_;
  finish(std::move(record), row, false);
  vouched_.push_back(VouchedFolder{vouch_id, std::move(taken), row, std::move(identity)});
}

// Adds what lies inside the folders taken unlisted, going by the vouch's children instead of the
// disk. Each child takes the next slot and becomes quiet, a full entry or, when neither is
// available, a slot without a record.
void Walk::expand_vouched() {
  Vouch* vouch = opt_.scope ? opt_.scope->vouch : nullptr;
  if (!vouch) return;
  Sieve* sieve = opt_.sieve;
  // A sieve that wants witnesses is not asked here, so no child becomes quiet and the vouch is
  // asked for the records instead.
  const bool ask_sieve = sieve && !sieve->wants_witness();
  struct Frame {
    ObjectId vouch_id;
    std::uint32_t row;
    std::optional<ObjectId> id;
    bool registered;
  };
  for (const VouchedFolder& vf : vouched_) {
    std::vector<Frame> stack{Frame{vf.vouch_id, vf.row, vf.id, true}};
    while (!stack.empty()) {
      // Moved out before the pop, since pushing child frames below may reallocate the stack.
      Frame f = std::move(stack.back());
      stack.pop_back();
      if (!folders_[f.row].id) folders_[f.row].id = f.id;
      const auto first = static_cast<std::uint32_t>(quiet_.size());
      for (const Child& c : vouch->children(f.vouch_id)) {
        const auto valid = Name::check(c.name) ? std::nullopt : std::optional<Name>(Name::trusted(c.name));
        // The walk has already visited the taken names. They apply only to the registered folder
        // itself: with b taken under a, a/b is skipped but a/c/b is not.
        if (f.registered && valid && vf.taken.contains(*valid)) continue;
        const InodeKey key{c.dev, c.ino};
        // An inode already met, such as a further hard link or an entry now elsewhere, takes no
        // second slot.
        if (seen_.contains(key)) continue;
        const bool quiet = ask_sieve && sieve->quiet_vouched(f.id, c);
        std::optional<Scanned> record;
        if ((!quiet || whole_) && valid) {
          Path path = path_of_row(folders_, f.row);
          path.push_back(*valid);
          record = vouch->node(c.id, path);
        }
        next_slot_++;
        const std::uint32_t slot = next_slot_ - 1;
        seen_.insert(key);
        // Pushed even when empty, so that a record's index in whole_ stays equal to its slot.
        if (whole_) whole_->push_back(record);
        Slot node;
        if (quiet) {
          node = Slot::quiet(static_cast<std::uint32_t>(quiet_.size()));
          quiet_.push_back(Quiet{c.id, slot, f.row});
        } else if (record) {
          node = Slot::entry(static_cast<std::uint32_t>(entries_.size()));
          entries_.push_back(*record);
          entry_slots_.push_back(slot);
        }
        if (c.is_folder) {
          std::optional<ObjectId> identity;
          if (quiet)
            identity = c.id;
          else if (record && sieve)
            identity = sieve->folder(*record);
          folders_.push_back(Folder{valid, node, {0, 0}, {0, 0}, f.row, std::nullopt});
          // Subfolders wait on the stack until this folder's children are done, which keeps its
          // quiet records side by side. If quiet_ held 5 records and this folder adds 2, its range
          // is 5 to 7, end excluded.
          stack.push_back(Frame{c.id, static_cast<std::uint32_t>(folders_.size() - 1), identity, false});
        }
      }
      folders_[f.row].vouched_range = {first, static_cast<std::uint32_t>(quiet_.size())};
    }
  }
}

}  // namespace detail

// Scans, asks the vouch which further folders matter given the result, and scans again from the
// start with those added. It stops early when nothing new is named; a third result is returned
// without asking again.
Result<ScanResult> scan_scoped(const fsops::Dir& root, const Options& options) {
  if (!options.scope) return scan(root, options);
  Options widened = options;
  auto result = TOVIK_TRY(scan(root, widened));
  for (int widening = 0; widening < 2; ++widening) {
    if (!result.listed || !widened.scope->vouch) return result;
    std::vector<Path> kept;
    for (Path& p : widened.scope->vouch->agreed_elsewhere(result)) {
      // Folders already listed or in scope would add nothing, and without this test they could
      // force a needless rescan.
      if (result.listed->contains(p) || widened.scope->folders.contains(p)) continue;
      add_once(kept, std::move(p));
    }
    if (kept.empty()) return result;
    for (Path& p : kept) widened.scope->folders.emplace(std::move(p), false);
    result = TOVIK_TRY(scan(root, widened));
  }
  return result;
}

}  // namespace tovik::scan
