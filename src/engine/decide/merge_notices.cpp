/*
 * Puts outcomes of the merge into words for the user, and settles which object a scanned entry is
 * when several are recorded at its inode. The functions keep nothing between calls and take their
 * inputs as const, so the order of calls does not matter here. The twin skips go through the name
 * spelling, because two names that collide can look the same on screen.
 */
#include "engine/decide/merge_notices.h"

#include <cassert>
#include <cstdio>

#include "protocol/utf8.h"

namespace tovik::notices {

std::vector<std::string> read_only_notices(
    const std::set<ObjectId>& ids, const std::function<bool(const ObjectId&)>& gives_up,
    const std::function<std::string(const ObjectId&)>& shown_path) {
  std::vector<std::string> out;
  for (const ObjectId& id : ids)
    if (gives_up(id))
      out.push_back(shown_path(id) +
                    ": deleted here in a folder that is read-only for you, so the server's comes "
                    "back");
  return out;
}

std::string name_shown(const Name& name) {
  const std::string text = name.display();
  std::string out = "`" + text + "`";
  bool ascii = true;
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass as
  // ASCII.
  for (const char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return out;
  std::string spelled;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const auto c = utf8::next(text, pos);
    if (!c) {
      // The display text is valid UTF-8; keep any other byte as it is.
      spelled += text[at];
      // Stepping from the remembered start keeps exactly this one byte and moves the loop on,
      // wherever the failed decode left pos.
      pos = at + 1;
    } else if (*c < 0x80) {
      spelled += static_cast<char>(*c);
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(*c));
      spelled += buf;
    }
  }
  return out + " (" + spelled + ")";
}

std::vector<Skip> twin_skips(const std::vector<TwinPair>& pairs,
                             const std::map<ObjectId, Path>& folders) {
  std::vector<Skip> out;
  for (const TwinPair& pair : pairs) {
    const auto folder = folders.find(pair.server.parent);
    std::string path =
        folder == folders.end() ? pair.here.name.display() : name::display_path(folder->second);
    out.push_back(Skip{std::move(path), SkipKind::SameNameOnServer,
                       "on the server " + name_shown(pair.server.name) + ", here " +
                           name_shown(pair.here.name)});
  }
  return out;
}

std::optional<InodeChoice> choose_at_inode(const Fingerprint& fp,
                                           const std::optional<Timestamp>& btime,
                                           const Content& content,
                                           std::span<const ObjectId> candidates,
                                           const std::map<ObjectId, Row>& rows,
                                           const std::map<ObjectId, Row>& seen,
                                           const Taken& taken) {
  std::optional<InodeChoice> last, exact;
  for (const ObjectId& id : candidates) {
    const auto row = rows.find(id);
    const auto saw = seen.find(id);
    assert(row != rows.end() && saw != seen.end());
    if (row == rows.end() || saw == seen.end()) continue;
    if (row->second.content.kind() != content.kind() || row->second.fp.btime != btime ||
        taken.count(id))
      continue;
    last = InodeChoice{id, false};
    // Later candidates overwrite earlier ones. With A, B and C all passing the test above and A
    // alone matching in seen, last ends as C and exact as A, and A is returned.
    if (saw->second.fp == fp) exact = InodeChoice{id, true};
  }
  return exact ? exact : last;
}

}  // namespace tovik::notices
