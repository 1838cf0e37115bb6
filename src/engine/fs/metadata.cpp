/*
 * Reads an entry's mode, owner, times and extended attributes into a Metadata value, writes such a
 * value back to disk, and combines values in memory. The account files are parsed into id and name
 * maps, which capture uses to name owners and apply_unless_full uses to find local ids. Applying
 * runs in a fixed order, because later steps repair what earlier ones disturb, and its failures
 * gather in a Sink that sets a full disk apart from the rest. The last two functions touch no
 * disk: one settles which arrived fields a fresh capture confirms, the other lays local changes
 * over a newer version.
 */
#include "engine/fs/metadata.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <iterator>
#include <optional>
#include <span>
#include <sys/statvfs.h>
#include <unistd.h>

#include "engine/fs/fsops.h"
#include "platform/xattr.h"
#include "protocol/name.h"
#include "protocol/ops.h"

namespace tovik {

ApplyPolicy ApplyPolicy::defaults() { return ApplyPolicy{}; }

// Built on the defaults, so the deny list stays in force even here.
ApplyPolicy ApplyPolicy::exact() {
  ApplyPolicy p;
  p.owners = Owners::ByNumber;
  p.mode = true;
  p.setid = true;
  p.capabilities = true;
  return p;
}

namespace engine::metadata {

namespace {

constexpr std::string_view kXattrNs = protocol::metadata::kMacosXattr;
// Used in two ways: capture compares whole names, while the default deny list treats them as
// prefixes. An attribute "com.apple.macl2" would thus be captured but not applied under the
// default lists.
constexpr std::string_view kNeverCaptured[] = {
    "com.apple.provenance", "com.apple.quarantine", "com.apple.macl",
    "com.apple.rootless",   "com.apple.lastuseddate#PS",
};

// substr cuts at the end of the name, so a name shorter than a prefix simply fails to match. An
// empty list matches nothing.
bool starts_with_any(std::string_view name, const std::vector<std::string>& prefixes) {
  for (const std::string& p : prefixes)
    if (name.substr(0, p.size()) == p) return true;
  return false;
}

// Whether the policy lets an attribute be applied or removed.
bool policy_allows(const ApplyPolicy& policy, std::string_view attr) {
  // The order of the tests matters: a denied prefix beats both the capability switch and the allow
  // list, and the capability is decided before the allow list is looked at.
  if (starts_with_any(attr, policy.xattr_deny)) return false;
  if (attr == platform::kCapabilityName) return policy.capabilities;
  return starts_with_any(attr, policy.xattr_allow);
}

// An unsigned 32-bit decimal: an optional "+", then digits only.
std::optional<std::uint32_t> parse_id(std::string_view text) {
  // from_chars accepts no leading plus, so one is removed here; a second one then fails the digit
  // test.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Catches numbers beyond 32 bits: 4294967295 is accepted, 4294967296 gives none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// A view without a copy, so the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The whole file, or none when it cannot be read.
std::optional<std::string> read_whole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      // A failure midway drops what was already read, so callers never parse a partial file as if
      // it were whole.
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

detail::VolumeRoom room_of(const fsops::Dir& dir) {
  detail::VolumeRoom room;
  struct statvfs sv;
  // On failure `known` stays false, and shows_full_disk then takes ENOSPC at its word.
  if (::fstatvfs(dir.fd(), &sv) != 0) return room;
  room.known = true;
  room.blocks_available = sv.f_bavail;
  room.files = sv.f_files;
  room.files_free = sv.f_ffree;
  return room;
}

// Collects the failures of one application: a full disk is kept (the first
// one only), everything else becomes one text per failed part.
class Sink {
 public:
  explicit Sink(const fsops::Dir& dir) : dir_(dir) {}

  void fail(std::string part, Error error) {
    bool full = error.has_code(EDQUOT);
    // ENOSPC alone proves little: ext4, for one, also returns it when an attribute does not fit
    // the room a single file has for them. The volume is therefore asked at the moment of the
    // failure. EDQUOT needs no such question.
    if (!full && error.has_code(ENOSPC)) full = detail::shows_full_disk(error, room_of(dir_));
    if (full) {
      if (!full_) full_ = std::move(error).context(std::move(part));
      return;
    }
    failures_.push_back(part + ": " + error.to_string());
  }

  // Callable only on a sink being given up, since it moves the members out. A full disk wins: the
  // texts collected beside it are dropped.
  Result<std::vector<std::string>> finish() && {
    if (full_) return std::move(*full_);
    return std::move(failures_);
  }

 private:
  // Borrowed, so the folder handle must outlive the sink.
  const fsops::Dir& dir_;
  std::vector<std::string> failures_;
  std::optional<Error> full_;
};

}  // namespace

std::vector<std::string> default_xattr_allow() { return {std::string()}; }

std::vector<std::string> default_xattr_deny() {
  return std::vector<std::string>(std::begin(kNeverCaptured), std::end(kNeverCaptured));
}

// The two files are read independently; if one is unreadable, only its own two maps stay empty.
OwnerNames owner_names() {
  IdNames users = id_names(std::string(kPasswdPath));
  IdNames groups = id_names(std::string(kGroupPath));
  OwnerNames names;
  names.users_by_id = std::move(users.by_id);
  names.users_by_name = std::move(users.by_name);
  names.groups_by_id = std::move(groups.by_id);
  names.groups_by_name = std::move(groups.by_name);
  return names;
}

IdNames id_names(const std::string& path) {
  IdNames out;
  auto read = read_whole(path);
  if (!read) return out;
  const std::string& text = *read;

  // The views below point into `text`; only the names stored in the maps are copies.
  std::string_view rest(text);
  while (!rest.empty()) {
    std::size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    // A last line without a newline is still parsed, and the loop then ends.
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);

    std::size_t c1 = line.find(':');
    if (c1 == std::string_view::npos) continue;
    std::size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    std::size_t c3 = line.find(':', c2 + 1);
    std::string_view name = line.substr(0, c1);
    // In "daemon:x:1:1:" the colons stand at 6, 8 and 10, so one character from position 9 is
    // taken: "1". With only three fields, as in "wheel:x:10", the id runs to the end of the line.
    std::string_view id_text =
        line.substr(c2 + 1, c3 == std::string_view::npos ? std::string_view::npos : c3 - c2 - 1);
    auto id = parse_id(id_text);
    if (!id) continue;
    // The maps need not mirror each other. With "root:x:0:" followed by "toor:x:0:", id 0 maps to
    // root, while both names map to 0.
    out.by_id.try_emplace(*id, name);
    out.by_name.try_emplace(std::string(name), *id);
  }
  return out;
}

namespace detail {

void record_xattr(std::string_view attr, std::string value, Metadata& into,
                  std::vector<std::string>& notes) {
  // The limit itself still fits: 1048576 bytes are recorded, 1048577 give a note.
  if (value.size() > kMaxRecordBytes) {
    notes.push_back("xattr " + name::display_bytes(attr) + ": " + std::to_string(value.size()) +
                    " bytes, too big to store yet");
    return;
  }
  into.records.insert_or_assign(RecordKey{std::string(kXattrNs), std::string(attr)}, std::move(value));
}

bool shows_full_disk(const Error& error, const VolumeRoom& room) {
  if (error.has_code(EDQUOT)) return true;
  if (!error.has_code(ENOSPC)) return false;
  if (!room.known) return true;
  // Some file systems, Btrfs among them, report zero for both file counts, so zero free slots mean
  // something only when the total is not zero. A total of 1000 with none free is full; 0 and 0
  // with blocks left is not.
  return room.blocks_available == 0 || (room.files != 0 && room.files_free == 0);
}

}  // namespace detail

Metadata capture(const fsops::Dir& dir, std::string_view name, const fsops::Stat& st,
                 const OwnerNames& names, std::uint32_t time_precision_ns,
                 std::vector<std::string>& notes) {
  Metadata m;
  auto listed = dir.list_xattrs(name);
  // Without a list the records stay empty, but mode, owner and times are still captured.
  if (!listed.ok()) {
    notes.push_back("listing xattrs: " + listed.error().to_string());
  } else {
    for (const std::string& attr : *listed) {
      bool never = false;
      for (std::string_view n : kNeverCaptured) never = never || attr == n;
      if (never) continue;
      // List and value are separate calls, so an attribute that vanishes between them ends up as a
      // note.
      auto value = dir.get_xattr(name, attr);
      if (!value.ok()) {
        notes.push_back("xattr " + name::display_bytes(attr) + ": " + value.error().to_string());
        continue;
      }
      detail::record_xattr(attr, std::move(value).take(), m, notes);
    }
  }

  // Keeps the permission, set-id and sticky bits and drops any others, such as a file type.
  m.mode = st.mode & 07777;
  Owner owner;
  owner.uid = st.uid;
  owner.gid = st.gid;
  // An id without a local name still travels as a number, with the name left unset.
  if (auto it = names.users_by_id.find(st.uid); it != names.users_by_id.end()) owner.user = it->second;
  if (auto it = names.groups_by_id.find(st.gid); it != names.groups_by_id.end()) owner.group = it->second;
  m.owner = std::move(owner);
  m.mtime = st.mtime;
  m.btime = st.btime;
  m.time_precision_ns = time_precision_ns;
  return m;
}

Result<std::vector<std::string>> apply_unless_full(const fsops::Dir& dir, std::string_view name,
                                                   ObjectKind kind, const Metadata& arriving,
                                                   const Metadata* earlier, const ApplyPolicy& policy,
                                                   const OwnerNames& names) {
  Sink sink(dir);

  // 1. Owner. A change of owner clears set-id bits and capabilities on most
  //    systems, so steps 2 and 4 apply those again after one.
  bool owner_changed = false;
  // With no `earlier`, nothing counts as already in place, so every part the policy allows is
  // written.
  if (policy.owners != Owners::None && arriving.owner &&
      !(earlier && earlier->owner == arriving.owner)) {
    const Owner& o = *arriving.owner;
    // The numbers are the fallback, and user and group are looked up separately. Arriving as 501
    // "www" and 20 "staff" where only "www" is known, as 33, the entry gets 33 and 20.
    std::uint32_t uid = o.uid;
    std::uint32_t gid = o.gid;
    if (policy.owners == Owners::ByName) {
      if (o.user)
        if (auto it = names.users_by_name.find(*o.user); it != names.users_by_name.end()) uid = it->second;
      if (o.group)
        if (auto it = names.groups_by_name.find(*o.group); it != names.groups_by_name.end())
          gid = it->second;
    }
    auto r = dir.chown(name, uid, gid);
    if (r.ok())
      owner_changed = true;
    else
      sink.fail("owner", std::move(r).error());
  }

  // 2. Attributes set.
  bool touched_xattrs = false;
  for (const auto& [key, value] : arriving.records) {
    if (key.ns != kXattrNs) continue;
    if (!policy_allows(policy, key.name)) continue;
    if (earlier) {
      auto it = earlier->records.find(key);
      bool same = it != earlier->records.end() && it->second == value;
      // An equal value is skipped, except for a capability after a successful chown, which may
      // have wiped it from the disk although `earlier` still lists it.
      if (same && !(key.name == platform::kCapabilityName && owner_changed)) continue;
    }
    // Set before the call, so even a failed attempt makes step 5 write the time again.
    touched_xattrs = true;
    auto r = dir.set_xattr(name, key.name, bytes_of(value));
    if (!r.ok()) sink.fail("xattr " + name::display_bytes(key.name), std::move(r).error());
  }

  // 3. Attributes removed: only those the entry is known to carry.
  if (earlier) {
    for (const auto& [key, value] : earlier->records) {
      if (key.ns != kXattrNs) continue;
      if (!policy_allows(policy, key.name)) continue;
      if (arriving.records.count(key)) continue;
      touched_xattrs = true;
      auto r = dir.remove_xattr(name, key.name);
      // An attribute that is already gone counts as removed.
      if (!r.ok() && !r.error().has_code(platform::no_attribute_errno()))
        sink.fail("removing xattr " + name::display_bytes(key.name), std::move(r).error());
    }
  }

  // 4. Mode.
  if (kind != ObjectKind::Symlink && policy.mode) {
    // Dir::chmod refuses links, hence the test above. The mode comes after the attributes because
    // writing user attributes needs write permission, which 0444 would take from an ordinary
    // owner. With set-id off, 04755 becomes 0755.
    std::uint32_t mask = policy.setid ? 07777u : 01777u;
    std::uint32_t mode = arriving.mode & mask;
    // Both sides are compared under the mask, so a difference in masked-out bits alone causes no
    // chmod.
    bool in_place = earlier && (earlier->mode & mask) == mode && !owner_changed;
    if (!in_place) {
      auto r = dir.chmod(name, mode);
      if (!r.ok()) sink.fail("mode", std::move(r).error());
    }
  }

  // 5. Modification time, last: setting attributes may have moved it.
  bool in_place = earlier && earlier->mtime == arriving.mtime && !touched_xattrs;
  if (!in_place) {
    if (arriving.mtime.nsec >= 1'000'000'000u) {
      // Never handed to the system, where two such values mean "now" and
      // "leave alone".
      sink.fail("mtime", Error::invalid("the nanoseconds " + std::to_string(arriving.mtime.nsec) +
                                        " are not below one second"));
    } else {
      auto r = dir.set_mtime(name, arriving.mtime);
      if (!r.ok()) sink.fail("mtime", std::move(r).error());
    }
  }

  return std::move(sink).finish();
}

std::pair<Metadata, Metadata> arrived_fields(const Metadata& earlier, const Metadata& companion,
                                             const Metadata& arrived, const Metadata& found) {
  Metadata first = earlier;
  Metadata second = companion;

  // From 0644 to an arriving 0600, both results take 0600 only if the disk shows 0600. If the
  // policy or a failure left 0644 there, each keeps its own mode and the change stays visible as
  // not applied.
  if (arrived.mode != earlier.mode && found.mode == arrived.mode) {
    first.mode = arrived.mode;
    second.mode = arrived.mode;
  }
  if (arrived.owner != earlier.owner && found.owner == arrived.owner) {
    first.owner = arrived.owner;
    second.owner = found.owner;
  }
  bool time_differs =
      arrived.mtime != earlier.mtime || arrived.time_precision_ns != earlier.time_precision_ns;
  if (time_differs && found.mtime == arrived.mtime) {
    first.mtime = arrived.mtime;
    // The time is shared but the precision is not: the first result takes the arrival's, the
    // second the one captured from this disk.
    first.time_precision_ns = arrived.time_precision_ns;
    second.mtime = arrived.mtime;
    second.time_precision_ns = found.time_precision_ns;
  }
  if (arrived.btime != earlier.btime && found.btime == arrived.btime) {
    first.btime = arrived.btime;
    second.btime = arrived.btime;
  }

  auto settle = [&](const RecordKey& key) {
    auto a = arrived.records.find(key);
    auto e = earlier.records.find(key);
    auto f = found.records.find(key);
    bool a_has = a != arrived.records.end();
    bool e_has = e != earlier.records.end();
    bool f_has = f != found.records.end();
    if (a_has) {
      // A new or changed value counts only when the disk holds exactly that value.
      if ((!e_has || e->second != a->second) && f_has && f->second == a->second) {
        first.records.insert_or_assign(key, a->second);
        second.records.insert_or_assign(key, a->second);
      }
    } else if (e_has && !f_has) {
      // A removal is confirmed by absence: the key was there earlier, did not arrive and is not on
      // the disk.
      first.records.erase(key);
      second.records.erase(key);
    }
  };
  // The two loops visit each key of either side once. They walk the inputs while settle changes
  // the copies, so no iterator is invalidated.
  for (const auto& entry : earlier.records) settle(entry.first);
  for (const auto& entry : arrived.records)
    if (!earlier.records.count(entry.first)) settle(entry.first);

  // Taken without asking `found`; the second result keeps the companion's streams.
  first.streams = arrived.streams;
  return {std::move(first), std::move(second)};
}

Metadata rebase_local_changes(const Metadata& onto, const Metadata& base, const Metadata& local) {
  Metadata out = onto;

  // Only bits changed locally are carried over. Base 0644 and local 0755 differ in 0111, so an
  // `onto` of 0600 becomes 0711.
  std::uint32_t changed_bits = (base.mode ^ local.mode) & 07777u;
  out.mode = (onto.mode & ~changed_bits) | (local.mode & changed_bits);

  using UserHalf = std::optional<std::pair<std::uint32_t, std::optional<std::string>>>;
  // Number and name are compared together, so a renamed account with the same id counts as a
  // change. A missing owner differs from any present one.
  auto user_half = [](const Metadata& m) -> UserHalf {
    if (!m.owner) return std::nullopt;
    return std::make_pair(m.owner->uid, m.owner->user);
  };
  auto group_half = [](const Metadata& m) -> UserHalf {
    if (!m.owner) return std::nullopt;
    return std::make_pair(m.owner->gid, m.owner->group);
  };
  bool user_changed = user_half(base) != user_half(local);
  bool group_changed = group_half(base) != group_half(local);
  // Base 501:20, local 501:80 and onto 502:20 give 502:80: the newer user and the local group both
  // survive.
  if (user_changed || group_changed) {
    if (!out.owner || !local.owner) {
      // Halves cannot be laid over a missing owner (nor taken from one).
      out.owner = local.owner;
    } else {
      if (user_changed) {
        out.owner->uid = local.owner->uid;
        out.owner->user = local.owner->user;
      }
      if (group_changed) {
        out.owner->gid = local.owner->gid;
        out.owner->group = local.owner->group;
      }
    }
  }

  // The precision moves only together with the time it describes; a difference in precision alone
  // is ignored.
  if (base.mtime != local.mtime) {
    out.mtime = local.mtime;
    out.time_precision_ns = local.time_precision_ns;
  }
  if (base.btime != local.btime) out.btime = local.btime;

  auto relay = [&](const RecordKey& key) {
    auto b = base.records.find(key);
    auto l = local.records.find(key);
    bool b_has = b != base.records.end();
    bool l_has = l != local.records.end();
    // Unchanged locally, so whatever `onto` did with the key stands, removal included. Otherwise
    // the local side wins, even over a newer value in `onto`, and a local removal erases it.
    if (b_has == l_has && (!b_has || b->second == l->second)) return;
    if (l_has)
      out.records.insert_or_assign(key, l->second);
    else
      out.records.erase(key);
  };
  // Covers local changes and removals first, then keys that only the local side has.
  for (const auto& entry : base.records) relay(entry.first);
  for (const auto& entry : local.records)
    if (!base.records.count(entry.first)) relay(entry.first);

  return out;
}

}  // namespace engine::metadata
}  // namespace tovik
