#include "engine/history/deleted.h"

#include <algorithm>
#include <utility>

#include "engine/client/client.h"
#include "engine/state/config.h"
#include "engine/sync/journal.h"
#include "protocol/clock.h"
#include "protocol/local.h"
#include "protocol/wire_api.h"

namespace tovik::deleted {
namespace {

// Past this many names a walk up the recorded places is taken for a cycle.
constexpr std::size_t kMaxNames = (std::size_t{1} << 20) + 1;

bool path_less(const Path& a, const Path& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](const Name& x, const Name& y) { return x.bytes() < y.bytes(); });
}

}  // namespace

Error journal_gap(const Change& change, const ObjectId& object) {
  return Error::other("the journal does not replay at seq " + std::to_string(change.seq) + ": object " +
                      object.to_string());
}

std::int64_t days_ago(std::uint32_t days) {
  return clock::now_seconds() - static_cast<std::int64_t>(days) * 86400;
}

Index::Index() {
  Obj root;
  root.kind = ObjectKind::Dir;
  objects_.emplace(kRootId, std::move(root));
}

Result<void> Index::apply(const Change& change) {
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
      if (!o.link) o.link = l->link;
      else o.extra.push_back(l->link);
      o.gone.reset();
    } else if (const auto* u = op.as<Op::Unlink>()) {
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
        if (it != o.extra.end() - 1) *it = std::move(o.extra.back());
        o.extra.pop_back();
      }
      if (!o.link) o.gone = Gone{u->link, change.seq, change.time, device};
    } else if (const auto* m = op.as<Op::Move>()) {
      if (o.link && *o.link == m->from) {
        o.link = m->to;
      } else {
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

Result<void> Index::update(const client::Client& client) {
  return sync::read_pages(client, head_, [&](ChangesResponse& page) -> Result<sync::NextPage> {
    for (const Change& change : page.changes) {
      TOVIK_TRY(apply(change));
      head_ = change.seq;
    }
    return sync::NextPage::More;
  });
}

bool Index::takes_along(const Obj& folder, const Gone& child) const {
  if (!folder.gone) return false;
  const Gone& g = *folder.gone;
  if (devices_[g.device] != devices_[child.device]) return false;
  if (child.seq > g.seq) return false;
  return g.time - child.time <= kTakenAlongSeconds;
}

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
    const Link* place = o.link ? &*o.link : o.gone ? &o.gone->link : nullptr;
    if (!place) return std::nullopt;
    reversed.push_back(place->name);
    at = place->parent;
  }
  return Path(std::make_move_iterator(reversed.rbegin()), std::make_move_iterator(reversed.rend()));
}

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
      if (o.kind == ObjectKind::Dir) ++d.files;
    }
    d.device_name = devices_[g.device];
    d.id = id;
    d.seq = g.seq;
    d.time = g.time;
    d.kind = o.kind;
    std::optional<Path> path = path_of(id);
    d.path = path ? std::move(*path) : Path{g.link.name};
    out.push_back(std::move(d));
  }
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
