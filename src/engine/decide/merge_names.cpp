// The names the merge gives: conflict names (with the form a git folder
// needs), recovered names, and the texts of its reports.
#include <cassert>
#include <cstring>
#include <limits>

#include "engine/decide/merge_internal.h"
#include "protocol/tree.h"

namespace tovik {

// The views point at string literals, so they stay valid for the whole run.
std::string_view kind_name(ReportKind kind) {
  switch (kind) {
    case ReportKind::ConflictCopy: return "ConflictCopy";
    case ReportKind::EditSurvivedDelete: return "EditSurvivedDelete";
    case ReportKind::SameNameKeptBoth: return "SameNameKeptBoth";
    case ReportKind::MetadataConflict: return "MetadataConflict";
    case ReportKind::MoveConflict: return "MoveConflict";
    case ReportKind::CycleRefused: return "CycleRefused";
    case ReportKind::KeptForChild: return "KeptForChild";
    case ReportKind::Linked: return "Linked";
  }
  // Reached only by a value outside the enumerators. The switch has no default label, so a
  // compiler can warn when a new kind lacks its case.
  return "?";
}

// Gives equal only when kind, object and detail all match, which keeps it in step with the
// defaulted ==.
std::strong_ordering operator<=>(const Report& a, const Report& b) {
  if (a.kind != b.kind) return a.kind <=> b.kind;
  if (const auto c = a.object <=> b.object; c != 0) return c;
  // std::string compares its bytes as unsigned values.
  const int c = a.detail.compare(b.detail);
  return c < 0 ? std::strong_ordering::less
               : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

namespace report_text {

std::string same_name_kept_both(const Name& old_name) {
  return "the name " + old_name.display() + " was taken on another device; both kept";
}

std::string linked(const Name& copy_name) {
  return "`" + copy_name.display() +
         "` here was a separate copy with the same bytes, and the server holds both names as one "
         "file: now it is a link of it here too";
}

}  // namespace report_text

namespace merge {
namespace {

// Bounds the climb in inside_git: folders whose links form a loop would otherwise never lead to
// the root.
constexpr std::size_t kGitSteps = 4096;

// Texts longer than this are cut before they go into a conflict name, so
// that the counter always shows in the name and every search ends.
constexpr std::size_t kMaxNameText = 256;

// The bytes are compared exactly, so "app.git" and a bare ".git" match, while ".GIT" does not.
bool ends_in_git(const Name& name) {
  const std::string_view v = name.view();
  return v.size() >= 4 && v.substr(v.size() - 4) == ".git";
}

}  // namespace

// The test starts with the folder's own name and climbs through the first link in set order; an
// object's further links are not followed.
bool inside_git(const ObjectId& folder, const LocalSide& local, const Tree& tree) {
  ObjectId current = folder;
  for (std::size_t step = 0; step < kGitSteps; ++step) {
    if (current == kRootId) return false;
    const std::set<Link>* links = nullptr;
    // An entry without links here names no parent, so the tree is asked instead of ending the
    // climb.
    if (const auto it = local.find(current); it != local.end() && !it->second.links.empty())
      links = &it->second.links;
    else if (const Node* node = tree.find(current); node && !node->links.empty())
      links = &node->links;
    if (!links) return false;
    const Link& first = *links->begin();
    if (ends_in_git(first.name)) return true;
    current = first.parent;
  }
  return false;
}

Name recovered_name(const ObjectId& id) { return Name::trusted("recovered-" + id.to_string()); }

namespace detail {

std::vector<Rename> free_names(const std::set<Link>& links, const LocalSide& local,
                               const Tree& tree, std::string_view device, std::string_view time,
                               const std::function<bool(const Link&)>& taken) {
  // Both are views, so the cut copies nothing, and a shorter text stays whole.
  device = device.substr(0, kMaxNameText);
  time = time.substr(0, kMaxNameText);
  std::vector<Rename> out;
  out.reserve(links.size());
  for (const Link& link : links) {
    // Chosen per link, since the links of one object can lie in different folders, one inside a
    // git folder and another not.
    const auto form =
        inside_git(link.parent, local, tree) ? name::ConflictForm::Tag : name::ConflictForm::Plain;
    // Distinct counters give distinct names, so this ends after at most as
    // many tries as there are names taken.
    for (std::uint32_t k = 0;; ++k) {
      // The parent stays and only the name changes. If counter 0 is taken and the tree holds the
      // name for counter 1, the link gets counter 2.
      Link candidate{link.parent, name::conflict_name(link.name, device, time, k, form)};
      bool free = !taken(candidate) && !tree.child(candidate.parent, candidate.name);
      // Names given earlier in this call are in neither `taken` nor `tree`, so they are compared
      // here; otherwise two links could get the same new place.
      for (const Rename& given : out)
        if (given.to == candidate) free = false;
      if (free) {
        out.push_back(Rename{link, std::move(candidate)});
        break;
      }
      // After the largest counter, k would wrap to 0 and repeat names already tried.
      assert(k != std::numeric_limits<std::uint32_t>::max());
    }
  }
  return out;
}

// Both lists grow in step, in the order of the texts; an empty list adds nothing.
void add_notes(const ObjectId& object, std::vector<std::string> texts,
               std::vector<Report>& reports,
               std::vector<std::pair<ObjectId, std::string>>& notes) {
  for (std::string& text : texts) {
    // The report copies the text first, because the next line moves it into the note.
    reports.push_back(Report{ReportKind::MetadataConflict, object, text});
    notes.emplace_back(object, std::move(text));
  }
}

}  // namespace detail

std::vector<Rename> free_conflict_names(const std::set<Link>& links, const LocalSide& local,
                                        const Tree& tree, std::string_view device,
                                        std::string_view time, const std::set<Link>& taken) {
  // The set is captured by reference and must outlive the call; it is only read, so names found
  // here do not enter it.
  return detail::free_names(links, local, tree, device, time,
                            [&taken](const Link& l) { return taken.count(l) != 0; });
}

}  // namespace merge
}  // namespace tovik
