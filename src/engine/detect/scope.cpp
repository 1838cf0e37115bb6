/*
 * Keeps, for each changed folder, the time of its latest mark, and hands a reader the marks made
 * at or after its own instant. Marks are stored under the joined path text and split back into
 * names when taken. Sources register their instants in the shared Marks, and the earliest one
 * decides which marks may be dropped. One mutex guards all of this, and the methods ending in
 * _locked expect it to be held.
 */
#include "engine/detect/scope.h"

namespace tovik::scope {

// A source whose instant is not later than this construction is told to scan everything.
Marks::Marks(Clock clock) : clock_(clock), all_since_(clock()) {}

std::string join_names(const Path& path) {
  std::string out;
  for (const Name& n : path) {
    if (!out.empty()) out += '/';
    out += n.view();
  }
  return out;
}

Result<Path> split_names(std::string_view text) {
  Path out;
  // Without this return the loop would hand an empty piece to Name::make instead of yielding the
  // root.
  if (text.empty()) return out;
  std::size_t at = 0;
  while (true) {
    const std::size_t end = text.find('/', at);
    const std::string_view piece = text.substr(at, end == std::string_view::npos ? text.npos : end - at);
    auto name = Name::make(piece);
    if (!name) return Error::other("joined from names");
    out.push_back(std::move(name).take());
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return out;
}

void Marks::mark_locked(const Path& path, bool whole, Instant now) {
  Entry& e = paths_[join_names(path)];
  e.at = now;
  // The whole flag sticks: a later plain mark renews the time but does not clear it.
  e.whole = e.whole || whole;
}

void Marks::mark(const Path& path, bool whole) {
  std::lock_guard lock(mu_);
  mark_locked(path, whole, clock_());
  forget_locked();
}

void Marks::mark_event(const std::optional<Path>& path, std::uint32_t flags) {
  std::lock_guard lock(mu_);
  const Instant now = clock_();
  // No single folder can be named, so the instant alone is moved and take turns away sources up to
  // it.
  if (!path || (flags & kScanEverything) != 0) {
    all_since_ = now;
    return;
  }
  if (path->empty()) {
    mark_locked(*path, false, now);
  } else if (flags & kItemIsDir) {
    const Path parent(path->begin(), path->end() - 1);
    mark_locked(parent, false, now);
    // A folder moved in brings contents that raise no events of their own, hence the whole mark.
    // The plain mark after it leaves that flag set.
    if (flags & (kItemCreated | kItemRenamed)) mark_locked(*path, true, now);
    mark_locked(*path, false, now);
  } else {
    mark_locked(Path(path->begin(), path->end() - 1), false, now);
  }
  forget_locked();
}

// A mark made before every live source's `since` can never be taken again:
// drop it, so that a long-running daemon does not keep every path it ever
// saw. A source that starts later from an earlier instant is told to scan
// everything instead (Source::take).
void Marks::forget_locked() {
  if (sources_.empty()) return;
  const Instant floor = *sources_.begin();
  // Marks are swept only when the earliest instant has risen, not on each event.
  if (floor <= forgotten_before_) return;
  std::erase_if(paths_, [&](const auto& kv) { return kv.second.at < floor; });
  forgotten_before_ = floor;
}

std::optional<Marks::Entry> Marks::entry(const std::string& path_text) const {
  std::lock_guard lock(mu_);
  auto it = paths_.find(path_text);
  if (it == paths_.end()) return std::nullopt;
  return it->second;
}

std::size_t Marks::size() const {
  std::lock_guard lock(mu_);
  return paths_.size();
}

Instant Marks::all_since() const {
  std::lock_guard lock(mu_);
  return all_since_;
}

Source::Source(std::shared_ptr<Marks> marks, Instant since) : marks_(std::move(marks)), since_(since) {
  std::lock_guard lock(marks_->mu_);
  marks_->sources_.insert(since_);
}

Source::~Source() {
  std::lock_guard lock(marks_->mu_);
  // Erases through an iterator to remove one instance; erasing by value would also drop other
  // sources with the same instant.
  marks_->sources_.erase(marks_->sources_.find(since_));
}

void Source::set_since(Instant since) {
  std::lock_guard lock(marks_->mu_);
  // The old instant must leave the set before since_ is overwritten, or it could no longer be
  // found.
  marks_->sources_.erase(marks_->sources_.find(since_));
  since_ = since;
  marks_->sources_.insert(since_);
}

std::optional<std::map<Path, bool>> Source::take() const {
  std::lock_guard lock(marks_->mu_);
  // Equality counts as lost: with since at 5, a loss at 5 means scanning everything, while a mark
  // at 5 is still handed out below.
  if (!(marks_->all_since_ < since_)) return std::nullopt;
  if (since_ < marks_->forgotten_before_) return std::nullopt;
  std::map<Path, bool> out;
  for (const auto& [text, e] : marks_->paths_) {
    if (e.at < since_) continue;
    auto path = split_names(text);
    if (!path) std::abort();  // every text was joined from valid names
    out.emplace(std::move(path).take(), e.whole);
  }
  return out;
}

}  // namespace tovik::scope
