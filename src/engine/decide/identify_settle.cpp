// Settling arrivals: a run that wrote a server change to the disk and
// stopped before it recorded the object's row leaves the change on disk and
// the row old. Here the scan's view of such an object becomes its agreed
// row, so that the arrival is not taken for a change made on this device.
#include <algorithm>
#include <iterator>

#include "engine/decide/identify.h"
#include "engine/fs/metadata.h"
#include "protocol/tree.h"

namespace tovik::identify {
namespace {

struct Outcome {
  RevisionBody agreed;
  Metadata applied;
  bool unapplied = false;
};

// The agreed body, applied metadata and unapplied flag after an arrival;
// none when nothing is to be written.
std::optional<Outcome> outcome(const Arriving& record, const scan::Scanned& s,
                               const std::optional<RevisionBody>& base,
                               const std::optional<Metadata>& applied, bool unapplied,
                               const std::map<ObjectId, Metadata>& arrived_map) {
  const RevisionBody& r = record.body;
  const bool landed = s.content == r.content;
  const bool folder = s.content.is_dir();
  const auto arrived = [&] {
    const auto it = arrived_map.find(record.object);
    Metadata m = it != arrived_map.end() ? it->second : s.metadata;
    m.btime = s.metadata.btime;
    return m;
  };
  if (!base) {
    if (!landed) return std::nullopt;
    if (folder) return Outcome{r, s.metadata, true};
    return Outcome{r, arrived(), false};
  }
  const bool differs = !(r.content == base->content);
  if (record.made && landed && folder) return Outcome{r, s.metadata, true};
  if (differs && landed) return Outcome{r, arrived(), false};
  if (differs) return Outcome{*base, applied ? *applied : s.metadata, false};
  // Only metadata arrived.
  if (!applied) return Outcome{*base, s.metadata, true};
  if (s.incomplete) return Outcome{*base, *applied, unapplied};
  auto [agreed, now] = engine::metadata::arrived_fields(base->metadata, *applied, r.metadata,
                                                        s.metadata);
  return Outcome{RevisionBody{base->content, std::move(agreed)}, std::move(now), unapplied};
}

}  // namespace

Settled settle_arriving(const Identified& identified, const ArrivingRecords& arriving,
                        const std::map<ObjectId, Metadata>& arrived, const Tree& base, Rows& rows) {
  Settled out;
  for (const auto& [id, record] : arriving) {
    const auto node = identified.nodes.find(id);
    if (node == identified.nodes.end()) {
      // Gone from here: nothing to settle against.
      out.settled.push_back(id);
      continue;
    }
    const auto scanned = identified.scanned.find(id);
    if (scanned == identified.scanned.end() || node->second.carried) continue;
    out.settled.push_back(id);

    const scan::Scanned& s = scanned->second;
    const std::set<Link>& here = node->second.links;
    const auto row_it = rows.find(id);
    const Row* row = row_it != rows.end() ? &row_it->second : nullptr;
    const Synced* synced = row && row->synced ? &*row->synced : nullptr;
    const Node* live = base.get_live(id);
    const auto shared = identified.shared.find(id);
    const Shared* agreed = shared != identified.shared.end() ? &shared->second : nullptr;

    std::optional<RevisionBody> b;
    std::optional<Metadata> a;
    bool u = false;
    if (agreed && agreed->body) {
      b = *agreed->body;
      if (synced) {
        a = synced->applied;
        u = synced->unapplied;
      }
    } else {
      if (live) b = live->body;
      if (row) a = row->applied;
    }

    std::set<Link> candidates;
    const std::set<Link>* from = agreed && agreed->links ? &*agreed->links
                                 : live                  ? &live->links
                                                         : nullptr;
    if (from)
      for (const Link& l : *from)
        if (here.count(l) || !row || !row->held || row->held->count(l)) candidates.insert(l);

    const auto o = outcome(record, s, b, a, u, arrived);
    if (!o) continue;

    // Links: when a link the arrival added reached the disk, the arrival's
    // links decide where they and the agreed ones differ.
    std::set<Link> links = candidates;
    bool links_changed = false;
    const bool added_here = std::any_of(record.links.begin(), record.links.end(), [&](const Link& l) {
      return !candidates.count(l) && here.count(l);
    });
    if (added_here) {
      links_changed = true;
      links.clear();
      std::set_intersection(candidates.begin(), candidates.end(), record.links.begin(),
                            record.links.end(), std::inserter(links, links.end()));
      std::set<Link> either;
      std::set_symmetric_difference(candidates.begin(), candidates.end(), record.links.begin(),
                                    record.links.end(), std::inserter(either, either.end()));
      for (const Link& l : either)
        if (here.count(l)) links.insert(l);
    }

    std::optional<Timestamp> folder_time;
    bool folder_moved = false;
    if (synced && synced->folder_time) {
      folder_time = synced->folder_time;
    } else if (row && record.folder_touched && s.metadata.mtime != row->scan.mtime &&
               s.metadata.mtime != o->applied.mtime) {
      folder_time = row->scan.mtime;
      folder_moved = true;
    }

    if (b && o->agreed == *b && !links_changed && !o->unapplied && !folder_moved) continue;

    Row next;
    next.fp = s.fp;
    next.racy = s.racy != 0;
    next.incomplete = s.incomplete != 0;
    next.content = s.content;
    next.scan = s.metadata;
    if (row) next.applied = row->applied;
    if (!row) {
      next.held = here;
    } else if (row->held) {
      next.held = *row->held;
      next.held->insert(here.begin(), here.end());
    }
    next.synced = Synced{o->agreed, std::move(links), o->applied, std::nullopt, o->unapplied,
                         folder_time};
    rows.insert_or_assign(id, std::move(next));
    out.changed.push_back(id);
  }
  return out;
}

}  // namespace tovik::identify
