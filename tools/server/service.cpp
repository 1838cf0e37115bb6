/*
 * Answers the server's API calls: a request is routed by method and path, authorized by its bearer
 * token, and passed to the Impl method for its call. The journal store keeps users, access, the
 * numbered changes and the set of chunks each folder holds; the chunk store keeps the bytes. Each
 * folder in use has a FolderState with its head, replayed tree and verified manifests. A commit
 * tries its operations on the tree, appends them to the journal, then raises the head and wakes
 * the long polls. A long poll registers for that wake first, and handle() builds its page
 * afterwards.
 */
#include "server/service.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <set>
#include <unordered_set>

#include <sqlite3.h>

#include "protocol/hex.h"
#include "protocol/json/json.h"
#include "protocol/keyed_hash.h"
#include "protocol/manifest.h"
#include "protocol/ops_json.h"
#include "protocol/random.h"
#include "server/folder_tree.h"

namespace tovik::server {

// 32 random bytes written in hex, so 64 characters. ticket() hands these out as sign-in tickets.
std::string new_token() {
  std::uint8_t bytes[32];
  random::fill(bytes);
  return hex::encode(std::span<const std::uint8_t>(bytes, sizeof bytes));
}

// Tokens and tickets are looked up by this digest, so the tables that hold them need not contain
// the text itself.
Hash token_digest(std::string_view token) { return Hash::of(token); }

bool valid_account_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  // Names made of dots alone, such as "." and "..", are refused, though "a.b" passes.
  if (name.find_first_not_of('.') == std::string_view::npos) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-';
  });
}

namespace {

constexpr std::uint32_t kProtocol = 1;
// The pieces in which a download's frames are sent.
constexpr std::size_t kPiece = 1 << 20;

// A refusal names what it was given, but never with a raw NUL.
Response text(int status, std::string body) {
  // Each NUL becomes the two characters \0. Bodies with a status below 400 pass through unchanged.
  if (status >= 400 && body.find('\0') != std::string::npos) {
    std::string clean;
    for (char c : body) {
      if (c == '\0') clean += "\\0";
      else clean += c;
    }
    body = std::move(clean);
  }
  return Response{status, "text/plain; charset=utf-8", std::move(body), 0, {}};
}
Response json_answer(std::string body) {
  return Response{200, "application/json", std::move(body), 0, {}};
}

// A store failure: the server's own fault, or its full disk (507).
Response failure(const Error& e) {
  const bool full = e.has_code(ENOSPC) || e.has_code(EDQUOT) ||
                    std::any_of(e.frames().begin(), e.frames().end(), [](const Error::Frame& f) {
                      // SQLite's extended result codes keep the primary code in their low byte, so
                      // the mask also matches the extended forms of SQLITE_FULL.
                      return f.kind == ErrorKind::Sqlite && (f.code & 0xff) == SQLITE_FULL;
                    });
  std::fprintf(stderr, "tovik-server: %s\n", e.to_string().c_str());
  if (full) return text(507, "the server's disk is full");
  return text(500, "the server failed: " + e.to_string());
}

// A JSON string, quoted and escaped.
std::string quoted(std::string_view s) {
  // If the writer refuses the string, an empty JSON string stands in, so that the text changes()
  // builds around it still parses.
  json::Writer w;
  w.string(s);
  auto r = std::move(w).finish();
  return r ? std::move(r).take() : std::string("\"\"");
}

// Strict decimal: digits only, no sign, within 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  // UINT64_MAX has 20 digits. Longer input is refused even when the extra digits are leading
  // zeros.
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests v * 10 + d <= UINT64_MAX without overflowing. With v = 1844674407370955161, d = 5
    // gives exactly UINT64_MAX and passes; for d = 6 the bound drops to 1844674407370955160 and
    // the number is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// "/v1/me" gives "v1" and "me"; "/v1/me/" gives a third, empty part and so matches no call. A path
// without a leading slash gives no parts. The views point into the caller's path, which must
// outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The calls of the API.
enum class Call {
  Me,
  Ticket,
  Info,
  Changes,
  Commit,
  Missing,
  Upload,
  Download,
  Conflicts,
  Members,
  SetMember,
  Name,
};

// `needs` counts for folder calls alone: authorize() returns for Me and Ticket before it looks at
// it.
struct Route {
  Call call;
  std::string ns;      // per-folder calls
  std::string member;  // access/{member}
  Access needs = Access::Read;
};

// The call a method and path name, or the refusal (404 unknown, 405 method).
std::variant<Route, Response> route(const std::string& method, const std::string& path) {
  const auto parts = split_path(path);
  const auto is = [&](std::initializer_list<std::string_view> want) {
    return parts.size() == want.size() && std::equal(want.begin(), want.end(), parts.begin());
  };
  // Used once the path has matched, so a wrong method here is 405 and not 404.
  const auto only = [&](std::string_view allowed, Route r) -> std::variant<Route, Response> {
    if (method != allowed) {
      Response res = text(405, method + " is not allowed here: use " + std::string(allowed));
      return res;
    }
    return r;
  };
  if (is({"v1", "me"})) return only("GET", Route{Call::Me, {}, {}});
  if (is({"v1", "session", "ticket"})) return only("POST", Route{Call::Ticket, {}, {}});
  // Four parts are the least a folder call can have, which makes parts[3] onwards a non-empty
  // rest. The folder's name is taken as given; authorize() finds out whether it exists.
  if (parts.size() >= 4 && parts[0] == "v1" && parts[1] == "ns") {
    Route r{Call::Info, std::string(parts[2]), {}};
    const std::vector<std::string_view> rest(parts.begin() + 3, parts.end());
    const auto tail = [&](std::initializer_list<std::string_view> want) {
      return rest.size() == want.size() && std::equal(want.begin(), want.end(), rest.begin());
    };
    // Fills in the shared r and returns a copy of it, so the namespace set above goes along with
    // each call.
    const auto with = [&](Call c, Access a) {
      r.call = c;
      r.needs = a;
      return r;
    };
    if (tail({"info"})) return only("GET", with(Call::Info, Access::Read));
    if (tail({"changes"})) return only("GET", with(Call::Changes, Access::Read));
    if (tail({"commit"})) return only("POST", with(Call::Commit, Access::Write));
    if (tail({"chunks", "missing"})) return only("POST", with(Call::Missing, Access::Read));
    if (tail({"chunks", "upload"})) return only("POST", with(Call::Upload, Access::Write));
    if (tail({"chunks", "download"})) return only("POST", with(Call::Download, Access::Read));
    if (tail({"conflicts"})) return only("GET", with(Call::Conflicts, Access::Read));
    if (tail({"access"})) return only("GET", with(Call::Members, Access::Read));
    // Read is enough to get in, because a reader may ask for the name already set; name() itself
    // demands Write before it changes anything.
    if (tail({"name"})) return only("PUT", with(Call::Name, Access::Read));
    if (rest.size() == 2 && rest[0] == "access" && !rest[1].empty()) {
      r.member = std::string(rest[1]);
      // only() accepts a single method, so this call, which has two, makes its own check.
      if (method != "PUT" && method != "DELETE")
        return text(405, method + " is not allowed here: use PUT or DELETE");
      return with(Call::SetMember, Access::Manage);
    }
  }
  // Paths under /v1/ns/ that matched no call above end up here as well.
  return text(404, "no such call: " + path);
}

// What the server keeps in memory for one folder. Once made it stays in Impl::folders as long as
// the service does, so plain pointers to it remain valid. commit() takes verified_mu and head_mu
// while it holds commit_mu; code holding either of those must not then ask for commit_mu.
struct FolderState {
  // One commit at a time; guards tree and loaded.
  std::mutex commit_mu;
  bool loaded = false;
  FolderTree tree;
  // Manifests of this folder known to decode with every chunk held here
  // (a folder never loses a chunk, so this stays true), with the size
  // each describes; bounded. Clients choose these hashes, so the table
  // hashes them under this process's key.
  std::mutex verified_mu;
  std::unordered_map<Hash, std::uint64_t, keyed_hash::Seeded> verified;
  // The head, and the long polls waiting for it to grow.
  std::mutex head_mu;
  // The seq of the last entry in the journal. commit() raises it after the append, so a reader
  // never sees a head whose entry is not yet written.
  std::uint64_t head = 0;
  // Keyed by a number of its own for each watch, so that a FolderWatch can remove exactly its
  // entry.
  std::map<std::uint64_t, std::function<void()>> watchers;
  std::uint64_t next_watcher = 0;

  // Calls every waiting long poll's wake once (they go away as they are
  // woken).
  void wake_all() {
    // The callbacks are moved out under the lock and run without it, since a wake may lead to a
    // FolderWatch being destroyed, and that takes head_mu. A callback already moved out can still
    // run after its watch has gone, so it must not depend on the watch.
    std::map<std::uint64_t, std::function<void()>> woken;
    {
      std::lock_guard lock(head_mu);
      woken.swap(watchers);
    }
    for (auto& [id, wake] : woken) wake();
  }
};

}  // namespace

struct Service::Impl {
  // Both stores are held by reference and must outlive the service.
  JournalStore& journal;
  ChunkStore& chunks;
  Options options;

  // Guards the map alone. What lies inside a FolderState has its own mutexes, and the unique_ptr
  // keeps its address fixed while the map changes.
  std::mutex folders_mu;
  std::map<std::int64_t, std::unique_ptr<FolderState>> folders;

  std::atomic<bool> stopping{false};
  // Counts the FolderWatch objects alive across all folders, for the max_waiters limit.
  std::atomic<std::size_t> waiters{0};

  static constexpr std::size_t kMaxVerified = 1 << 16;

  struct Ticket {
    // The user's name, not an id; redeem_ticket() returns it as it stands.
    std::string user;
    std::int64_t expires = 0;
  };
  std::mutex tickets_mu;
  // Keyed by the ticket's digest. The text goes out once, in the answer of ticket().
  std::map<Hash, Ticket> tickets;

  Impl(JournalStore& j, ChunkStore& c, Options o) : journal(j), chunks(c), options(std::move(o)) {
    // Without a clock in the options, time is wall-clock seconds. Journal times and ticket expiry
    // both come from it.
    if (!options.now) options.now = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
  }

  // Who is asking, where, with what access; or the refusal.
  struct Caller {
    User user;
    // Both stay empty for Me and Ticket. For the other calls authorize() hands out a Caller only
    // with both set, which is why the folder methods dereference them without a test.
    std::optional<Folder> folder;
    std::optional<Access> access;
  };

  // Checks in a fixed order: the token (401), the folder (404), then the access (403). A store
  // error on the way becomes failure(), so it is not mistaken for a refusal.
  std::variant<Caller, Response> authorize(const Route& r, const std::string& authorization) {
    constexpr std::string_view kBearer = "Bearer ";
    // A header shorter than the prefix simply compares unequal, so an empty one ends here too. The
    // match is exact, including the case of the letters.
    if (authorization.compare(0, kBearer.size(), kBearer) != 0)
      return text(401, "this call needs an access token: Authorization: Bearer <token>");
    std::string_view token = std::string_view(authorization).substr(kBearer.size());
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    auto user = journal.user_by_token(token_digest(token));
    if (!user) return failure(user.error());
    // The outer result tells whether the lookup worked, the inner optional whether a user was
    // found; both need a test.
    if (!*user) return text(401, "this access token is not known here");
    Caller c{std::move(**user), std::nullopt, std::nullopt};
    if (r.call == Call::Me || r.call == Call::Ticket) return c;
    auto folder = journal.folder(r.ns);
    if (!folder) return failure(folder.error());
    if (!*folder) return text(404, "there is no folder " + r.ns + " on this server");
    c.folder = std::move(**folder);
    auto access = journal.access(c.user.id, c.folder->id);
    if (!access) return failure(access.error());
    c.access = *access;
    if (!c.access)
      return text(403, "user " + c.user.name + " has no access to folder " + r.ns);
    // Relies on the order of the Access values: a call that needs Write is also open to Manage.
    if (*c.access < r.needs) {
      if (r.needs == Access::Write)
        return text(403, "user " + c.user.name + " may only read folder " + r.ns);
      return text(403, "user " + c.user.name + " may not change who has access to folder " +
                           r.ns + ": that needs manage access");
    }
    return c;
  }

  // folders_mu is held while the state is made, so two first requests cannot build the same folder
  // twice. The price is that requests for other folders wait during that time.
  Result<FolderState*> state(const Folder& f) {
    std::lock_guard lock(folders_mu);
    auto& slot = folders[f.id];
    if (!slot) {
      auto made = make_state(f);
      if (!made) {
        // Takes out the empty slot, so the next request tries afresh. `slot` refers to the erased
        // entry from here on and must not be used.
        folders.erase(f.id);
        return std::move(made).error();
      }
      slot = std::move(*made);
    }
    return slot.get();
  }

  Result<std::unique_ptr<FolderState>> make_state(const Folder& f) {
    auto fs = std::make_unique<FolderState>();
    // commit() has to obtain this state before it can append, so no commit through this service
    // can move the head while it is read here.
    fs->head = TOVIK_TRY(journal.head(f.id));
    if (!TOVIK_TRY(journal.has_chunk_set(f.id))) TOVIK_TRY(record_chunk_set(f));
    return fs;
  }

  // For a folder made before folders kept their chunks: every manifest its
  // journal names, and the stored chunks of each, become the folder's.
  Result<void> record_chunk_set(const Folder& f) {
    // A set, because many revisions may name the same manifest and each needs to be read just
    // once.
    std::unordered_set<Hash, keyed_hash::Seeded> manifests;
    // Reads 1000 entries at a time, each page starting after the last seq of the one before, until
    // a page comes back empty.
    for (std::uint64_t after = 0;;) {
      auto page = TOVIK_TRY(journal.changes(f.id, after, 1000, true));
      if (page.empty()) break;
      for (const StoredChange& ch : page) {
        after = ch.seq;
        auto ops = json::read<std::vector<Op>>(ch.ops);
        // An entry that does not decode adds nothing here; load() is where it becomes an error.
        if (!ops) continue;
        for (const Op& op : *ops)
          if (const RevisionBody* b = body_of(op)) {
            if (const auto* file = b->content.file()) manifests.insert(file->manifest);
            for (const NamedStream& s : b->metadata.streams) manifests.insert(s.manifest);
          }
      }
    }
    for (const Hash& h : manifests) {
      auto text = TOVIK_TRY(chunks.get(h));
      if (!text) continue;
      // The manifest is itself stored as a chunk, so its own hash belongs in the folder's set
      // along with the chunks it names.
      std::vector<Hash> held{h};
      if (auto m = Manifest::decode(*text))
        for (const Segment& s : m->segments)
          for (const ChunkRef& c : s.chunks)
            if (TOVIK_TRY(chunks.has(c.hash))) held.push_back(c.hash);
      TOVIK_TRY(journal.add_chunks(f.id, held));
    }
    // Reached only when every manifest has been gone through. An earlier error returns without
    // this mark, and state() then keeps no FolderState, so the next request runs make_state()
    // again.
    return journal.chunks_recorded(f.id);
  }

  std::uint64_t head_of(FolderState& fs) {
    std::lock_guard lock(fs.head_mu);
    return fs.head;
  }

  // Replays the whole journal into the folder's tree (under commit_mu),
  // one entry at a time as it is read.
  Result<void> load(const Folder& f, FolderState& fs) {
    // The replay happens once. After it commit() keeps the tree in step with the journal.
    if (fs.loaded) return ok();
    // Built on the side and moved into place at the end: a replay that fails leaves fs.tree and
    // fs.loaded as they were, and the next commit tries again.
    FolderTree tree;
    std::optional<Error> failed;
    TOVIK_TRY(journal.each_change(f.id, 0, UINT64_MAX, true, UINT64_MAX, [&](StoredChange&& ch) {
      // The callback returns nothing, so it cannot stop the read. After the first failure the
      // remaining entries are passed over, and that first error is the one reported.
      if (failed) return;
      auto ops = json::read<std::vector<Op>>(ch.ops);
      if (!ops) {
        failed = std::move(ops).error().context("read the journal of folder " + f.ns + " at seq " +
                                                std::to_string(ch.seq));
        return;
      }
      for (const Op& op : *ops) {
        if (auto rej = tree.apply(op)) {
          failed = Error(ErrorKind::Decode, "the journal of folder " + f.ns + " does not replay at seq " +
                                                std::to_string(ch.seq) + ": " + rej->to_string());
          return;
        }
      }
    }));
    if (failed) return std::move(*failed);
    fs.tree = std::move(tree);
    fs.loaded = true;
    return ok();
  }

  // Why a manifest cannot serve in folder f, or none when it can: it and
  // every chunk it names must be held by the folder.
  // `described` is set to the size the manifest describes.
  Result<std::optional<RejectReason>> check_manifest(const Folder& f, FolderState& fs,
                                                     const Hash& h, std::uint64_t& described) {
    using Why = std::optional<RejectReason>;
    {
      std::lock_guard lock(fs.verified_mu);
      if (auto it = fs.verified.find(h); it != fs.verified.end()) {
        described = it->second;
        // An empty reason means the manifest can serve. A store failure travels as the Result's
        // error instead, so callers test two levels.
        return Why();
      }
    }
    const Hash self[1] = {h};
    // The folder's own set is asked before the store. A manifest stored only for another folder is
    // therefore answered as missing, just like one that is stored nowhere.
    if (!TOVIK_TRY(journal.holds_chunks(f.id, self))[0]) return Why(RejectReason{MissingChunk{h}});
    auto text = TOVIK_TRY(chunks.get(h));
    if (!text) return Why(RejectReason{MissingChunk{h}});
    auto m = Manifest::decode(*text);
    if (!m) return Why(RejectReason{BadManifest{h, m.error().message()}});
    // Nothing is at hand here, so each chunk is looked up in the folder's set and in the store.
    if (auto why = TOVIK_TRY(check_chunks_of(f, h, *m, {}))) return why;
    described = m->size;
    // Remembered only after all checks have passed, because a later hit in the table skips every
    // one of them.
    remember_verified(fs, h, m->size);
    return Why();
  }

  // Why the chunks of manifest m (named h) cannot serve in folder f, or
  // none: each must be held by the folder, with the length the manifest
  // gives it (so that the lengths the clients read the file by add up).
  // The chunks in `at_hand` (with their lengths) are known to be held.
  Result<std::optional<RejectReason>> check_chunks_of(
      const Folder& f, const Hash& h, const Manifest& m,
      const std::unordered_map<Hash, std::uint64_t, keyed_hash::Seeded>& at_hand) {
    using Why = std::optional<RejectReason>;
    // others and named grow together: index i is the same chunk in both. The pointers lead into m,
    // which outlives this call.
    std::vector<const ChunkRef*> others;
    std::vector<Hash> named;
    const auto wrong_length = [&](const ChunkRef& c, std::uint64_t stored) {
      return Why(RejectReason{BadManifest{
          h, "chunk " + c.hash.to_string() + " has " + std::to_string(stored) +
                 " bytes, not the " + std::to_string(c.len) + " the manifest gives"}});
    };
    for (const Segment& s : m.segments)
      for (const ChunkRef& c : s.chunks) {
        // For a chunk that came in the same upload the length is compared in memory, with no query
        // to the journal or the store.
        if (auto it = at_hand.find(c.hash); it != at_hand.end()) {
          if (it->second != c.len) return wrong_length(c, it->second);
          continue;
        }
        others.push_back(&c);
        named.push_back(c.hash);
      }
    // One query covers all remaining chunks. Presence is settled for the whole list before any
    // stored size is read, so among these a missing chunk is reported ahead of a wrong length.
    const std::vector<bool> held = TOVIK_TRY(journal.holds_chunks(f.id, named));
    for (std::size_t i = 0; i < named.size(); ++i)
      if (!held[i]) return Why(RejectReason{MissingChunk{named[i]}});
    for (const ChunkRef* c : others) {
      const auto stored = TOVIK_TRY(chunks.size(c->hash));
      if (!stored) return Why(RejectReason{MissingChunk{c->hash}});
      if (*stored != c->len) return wrong_length(*c, *stored);
    }
    return Why();
  }

  static void remember_verified(FolderState& fs, const Hash& h, std::uint64_t size) {
    std::lock_guard lock(fs.verified_mu);
    // At 65536 entries the whole table is dropped. That costs only time: a forgotten manifest is
    // checked in full when it is next named.
    if (fs.verified.size() >= kMaxVerified) fs.verified.clear();
    fs.verified.emplace(h, size);
  }

  // The manifests among an upload's chunks (just stored and made the
  // folder's) are checked while their text and the lengths of the chunks
  // beside them are at hand, so that the commits naming them need not read
  // them again. A manifest that does not pass yet (its chunks still to
  // come) is checked in full by its commit.
  void check_uploaded_manifests(const Folder& f, FolderState& fs,
                                const std::vector<wire::Frame>& frames) {
    // A cheap test that spares most file data a decode. Text that starts this way but does not
    // decode is taken as ordinary data.
    constexpr std::string_view kManifestStart = "{\"v\":";
    std::unordered_map<Hash, std::uint64_t, keyed_hash::Seeded> at_hand;
    // All lengths are gathered before any manifest is checked, so a manifest may come ahead of its
    // chunks in the upload.
    for (const wire::Frame& fr : frames) at_hand.emplace(fr.hash, fr.body.size());
    for (const wire::Frame& fr : frames) {
      const std::string_view text(reinterpret_cast<const char*>(fr.body.data()), fr.body.size());
      if (!text.starts_with(kManifestStart)) continue;
      auto m = Manifest::decode(text);
      if (!m) continue;
      auto why = check_chunks_of(f, fr.hash, *m, at_hand);
      // Remembered only if the check ran and found no reason against it. Errors and reasons are
      // dropped here, as the upload has already succeeded and the commit checks again.
      if (why && !*why) remember_verified(fs, fr.hash, m->size);
    }
  }

  // A file's manifest must also describe as many bytes as the file has.
  Result<std::optional<RejectReason>> check_body(const Folder& f, FolderState& fs,
                                                 const RevisionBody& body) {
    // Set by check_manifest() on success. It is compared for the file's content alone; for the
    // streams it is filled and left unused.
    std::uint64_t described = 0;
    if (const auto* file = body.content.file()) {
      if (auto r = TOVIK_TRY(check_manifest(f, fs, file->manifest, described))) return r;
      if (described != file->size)
        return std::optional<RejectReason>(RejectReason{BadManifest{
            file->manifest, "the manifest describes " + std::to_string(described) +
                                " bytes, not the " + std::to_string(file->size) +
                                " of the file"}});
    }
    for (const NamedStream& s : body.metadata.streams)
      if (auto r = TOVIK_TRY(check_manifest(f, fs, s.manifest, described))) return r;
    return std::optional<RejectReason>();
  }

  // The body of an operation that carries one, or null for the other kinds. The pointer leads into
  // op and lives no longer than it.
  static const RevisionBody* body_of(const Op& op) {
    if (const auto* c = op.as<Op::Create>()) return &c->body;
    if (const auto* u = op.as<Op::Update>()) return &u->body;
    return nullptr;
  }

  // The commit's text is taken and freed once read, and each operation is
  // freed once written into the journal's text: a commit of tens of MiB is
  // not held three or four times over at once.
  Response commit(const Caller& who, std::string body) {
    auto req = wire::read_commit_request(body);
    if (!req) return text(400, "the commit does not read: " + req.error().to_string());
    // Kept for the reserve further down, since the body is gone by then.
    const std::size_t body_size = body.size();
    // Swapping with a temporary gives the memory back at once, where clear() may keep the
    // capacity.
    std::string().swap(body);
    const Folder& f = *who.folder;
    auto fsr = state(f);
    if (!fsr) return failure(fsr.error());
    FolderState& fs = **fsr;
    // Held to the end, over the duplicate check, the tree, the choice of seq and the append, so
    // that commits to one folder cannot interleave.
    std::lock_guard commit_lock(fs.commit_mu);

    // A commit whose op_id is already in the journal is answered with the seq it got then, and
    // nothing is applied twice. Asked under commit_mu, so two copies arriving together cannot both
    // find it absent.
    if (auto seq = journal.seq_of(f.id, req->op_id); !seq) {
      return failure(seq.error());
    } else if (*seq) {
      return json_answer(wire::to_json(CommitResponse{Committed{**seq}}));
    }
    if (auto r = load(f, fs); !r) return failure(r.error());

    // Until the entry is in the journal, every way out puts the tree back.
    fs.tree.begin();
    // Declared after commit_lock and therefore destroyed before it: the roll back runs while
    // commit_mu is still held.
    struct Pending {
      FolderTree& tree;
      bool kept = false;
      ~Pending() {
        if (!kept) tree.roll_back();
      }
    } pending{fs.tree};
    const auto reject = [&](RejectReason why) {
      // A rejected commit is a normal 200 answer with the reason in its JSON; error statuses are
      // left for requests that do not read and for store failures.
      return json_answer(wire::to_json(CommitResponse{Rejected{std::move(why)}}));
    };
    for (std::size_t i = 0; i < req->ops.size(); ++i) {
      const Op& op = req->ops[i];
      // Operations are applied in order, each one seeing the effect of those before it. The index
      // i tells the client which one was refused.
      if (auto rej = fs.tree.apply(op)) return reject(RejectReason{RejectedOp{i, *rej}});
      if (const RevisionBody* b = body_of(op)) {
        auto why = check_body(f, fs, *b);
        // An error here is the store's and gives 500 or 507; a reason, tested next, is about the
        // client's commit and gives a rejection.
        if (!why) return failure(why.error());
        if (*why) return reject(std::move(**why));
      }
    }

    StoredChange ch;
    // Only commit() moves the head, and commit_mu is held, so seqs run without gaps or repeats:
    // with the head at 41 this entry is 42.
    ch.seq = head_of(fs) + 1;
    ch.op_id = req->op_id;
    ch.device = req->device;
    ch.device_name = req->device_name;
    ch.time = options.now();
    ch.user = who.user.name;
    // Collected before the loop below moves the operations away.
    std::vector<ConflictEntry> conflicts;
    for (const Op& op : req->ops)
      if (const auto* c = op.as<Op::Create>(); c && c->conflict_of)
        conflicts.push_back(ConflictEntry{ch.seq, c->object, c->conflict_of->object,
                                          c->conflict_of->competing_revision, ch.device_name,
                                          ch.time});
    // The same text as the whole list written at once.
    std::string room;
    room.reserve(body_size);
    json::Writer w(json::Writer::Style::Compact, json::Writer::Text::Strict, std::move(room));
    w.begin_array();
    for (Op& op : req->ops) {
      json_write(w, op);
      // Moves the operation into a local that dies at the end of the turn, which frees it.
      // req->ops must not be read after this loop.
      [[maybe_unused]] const Op written = std::move(op);
    }
    w.end_array();
    auto ops_text = std::move(w).finish();
    if (!ops_text) return failure(ops_text.error());
    ch.ops = std::move(*ops_text);
    // The turning point: if the append fails, pending puts the tree back and the head stays where
    // it was.
    if (auto r = journal.append(f.id, ch, conflicts); !r) return failure(r.error());
    // Set as soon as the entry is in the journal, since from here on a roll back would leave the
    // tree behind it.
    pending.kept = true;
    fs.tree.commit();
    {
      // The head goes up before the watchers are woken, so that a woken poll finds the new entry
      // when it reads.
      std::lock_guard lock(fs.head_mu);
      fs.head = ch.seq;
    }
    fs.wake_all();
    return json_answer(wire::to_json(CommitResponse{Committed{ch.seq}}));
  }

  Response changes(const Caller& who, const Request& req) {
    // Returns the number, the fallback when the key is absent, or the 400 to send when the value
    // does not parse.
    const auto number = [&](const char* key,
                            std::uint64_t fallback) -> std::variant<std::uint64_t, Response> {
      auto it = req.query.find(key);
      if (it == req.query.end()) return fallback;
      auto v = parse_u64(it->second);
      if (!v) return text(400, std::string(key) + " must be a whole number, not " + it->second);
      return *v;
    };
    auto after_v = number("after", 0);
    if (auto* r = std::get_if<Response>(&after_v)) return std::move(*r);
    auto limit_v = number("limit", options.max_page);
    if (auto* r = std::get_if<Response>(&limit_v)) return std::move(*r);
    auto wait_v = number("wait", 0);
    if (auto* r = std::get_if<Response>(&wait_v)) return std::move(*r);
    bool with_ops = true;
    if (auto it = req.query.find("ops"); it != req.query.end()) {
      if (it->second == "false") with_ops = false;
      else if (it->second != "true") return text(400, "ops must be true or false, not " + it->second);
    }
    const std::uint64_t after = std::get<std::uint64_t>(after_v);
    // Larger values are cut down, not refused: a limit above max_page yields a page of max_page
    // entries at most.
    const std::uint64_t limit = std::min(std::get<std::uint64_t>(limit_v), options.max_page);
    const std::uint64_t wait = std::min(std::get<std::uint64_t>(wait_v), options.max_wait_seconds);

    (void)wait;
    auto fsr = state(*who.folder);
    if (!fsr) return failure(fsr.error());
    FolderState& fs = **fsr;
    // A long poll has waited already (long_poll), and handle() checked its
    // access again when it woke.
    // Written out entry by entry as they are read; the store reads no entry
    // past the page's bytes.
    std::uint64_t head = head_of(fs);
    std::string out = "{\"changes\":[";
    bool first = true;
    auto read = journal.each_change(who.folder->id, after, limit, with_ops, options.max_page_bytes,
                                    [&](StoredChange&& ch) {
      if (!first) out += ',';
      first = false;
      out += "{\"seq\":" + std::to_string(ch.seq) + ",\"op_id\":\"" + ch.op_id.to_string() +
             "\",\"device\":\"" + ch.device.to_string() + "\",\"device_name\":" +
             quoted(ch.device_name) + ",\"time\":" + std::to_string(ch.time) + ",\"ops\":";
      // The ops are already JSON text, as commit() wrote them, so they go in unquoted.
      out += with_ops ? ch.ops : std::string("[]");
      out += ",\"user\":";
      out += ch.user ? quoted(*ch.user) : std::string("null");
      out += '}';
      // The head was read before the page, and a commit may land in between. If it was 7 and the
      // page ends with entry 8, the answer says 8, so it never names a head below an entry it
      // lists.
      head = std::max(head, ch.seq);
    });
    // Nothing has been sent yet, so the half-written page can be dropped for an error answer.
    if (!read) return failure(read.error());
    out += "],\"head\":" + std::to_string(head) + "}";
    return json_answer(std::move(out));
  }

  // On failure the answer to send is left in `refusal`; callers return that and ignore the error
  // itself.
  Result<HashList> read_hashes(const std::string& body, Response& refusal) {
    auto list = wire::read_hash_list(body);
    if (!list) {
      refusal = text(400, "the list of hashes does not read: " + list.error().to_string());
      return std::move(list).error();
    }
    return list;
  }

  // Which of `hashes` the caller's folder holds (its set built first).
  Result<std::vector<bool>> held(const Caller& who, std::span<const Hash> hashes) {
    // Called for its side effect: making the state records the folder's chunk set if there is none
    // yet, and the query below depends on that set.
    TOVIK_TRY(state(*who.folder));
    return journal.holds_chunks(who.folder->id, hashes);
  }

  // The chunks the folder does not hold, stored for another folder or not.
  Response missing(const Caller& who, const std::string& body) {
    Response refusal;
    auto list = read_hashes(body, refusal);
    if (!list) return refusal;
    auto have = held(who, list->hashes);
    if (!have) return failure(have.error());
    HashList out;
    // holds_chunks() answers by position, so the two lists are walked together and the result
    // keeps the order asked.
    for (std::size_t i = 0; i < list->hashes.size(); ++i)
      if (!(*have)[i]) out.hashes.push_back(list->hashes[i]);
    return json_answer(wire::to_json(out));
  }

  // Every chunk is checked against its hash, stored (once on disk for all
  // folders) and then becomes the folder's.
  Response upload(const Caller& who, const std::string& body) {
    auto frames = wire::read_frames(std::string_view(body));
    if (!frames) return text(400, "the chunks do not read: " + frames.error().to_string());
    auto fsr = state(*who.folder);
    if (!fsr) return failure(fsr.error());
    // Stored first and added to the folder second, so the folder's set does not name a chunk that
    // failed to be stored. If the second step fails, the client can upload again.
    if (auto r = chunks.put(*frames); !r) return failure(r.error());
    std::vector<Hash> hashes;
    hashes.reserve(frames->size());
    for (const wire::Frame& fr : *frames) hashes.push_back(fr.hash);
    if (auto r = journal.add_chunks(who.folder->id, hashes); !r) return failure(r.error());
    // Comes after add_chunks() because the check treats the chunks of this upload as already held
    // by the folder.
    check_uploaded_manifests(*who.folder, **fsr, *frames);
    return text(200, "");
  }

  // Frames of the chunks asked, in the order asked. Every chunk's presence
  // and size are known before the answer starts, so a missing chunk (404)
  // or too large an answer (413) is refused before any byte goes out; the
  // frames are then read one at a time into one buffer as they are sent.
  // Only chunks the folder holds are sent: another folder's are not stored
  // here as far as this one can tell.
  Response download(const Caller& who, const std::string& body) {
    Response refusal;
    auto list = read_hashes(body, refusal);
    if (!list) return refusal;
    auto have = held(who, list->hashes);
    if (!have) return failure(have.error());
    std::vector<std::uint64_t> sizes;
    sizes.reserve(list->hashes.size());
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < list->hashes.size(); ++i) {
      const Hash& h = list->hashes[i];
      if (!(*have)[i]) return text(404, "chunk " + h.to_string() + " is not stored here");
      auto size = chunks.size(h);
      if (!size) return failure(size.error());
      if (!*size) return text(404, "chunk " + h.to_string() + " is not stored here");
      // Counts each frame as it will be sent, header included, and stops at the first chunk that
      // goes over the limit.
      total += wire::kFrameHeader + **size;
      if (total > options.max_download_bytes)
        return text(413, "the chunks asked for exceed " +
                             std::to_string(options.max_download_bytes) +
                             " bytes: ask for fewer at once");
      sizes.push_back(**size);
    }
    Response out{200, "application/octet-stream", {}, 0, {}};
    // An empty list gets an empty 200 with no stream.
    if (total == 0) return out;
    out.stream_length = total;
    // Each call fills `piece` with the next frames and returns true, or returns false when none
    // are left; `next` keeps the place between calls. The function holds `this`, so the service
    // must outlive the answer.
    out.stream = [this, hashes = std::move(list->hashes), sizes = std::move(sizes),
                  next = std::size_t{0}](std::string& piece) mutable {
      // Small frames are gathered into pieces of about kPiece bytes.
      piece.clear();
      if (next >= hashes.size()) return false;
      // The size is tested before a frame is added, so a piece can exceed kPiece by up to one
      // frame.
      while (next < hashes.size() && piece.size() < kPiece) {
        const Hash& h = hashes[next];
        const std::uint64_t n = sizes[next];
        ++next;
        const std::size_t at = piece.size();
        piece.append(h.view());
        // The length goes out as four bytes, highest first: 300 is sent as 00 00 01 2C.
        const char len[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                             static_cast<char>(n >> 8), static_cast<char>(n)};
        piece.append(len, 4);
        auto read = chunks.read(h, piece, piece.size());
        if (!read || !*read || piece.size() != at + wire::kFrameHeader + n) {
          // Chunks are never changed or removed: a store that fails here
          // has failed the server, and the answer's length is already told.
          std::fprintf(stderr, "tovik-server: %s\n",
                       !read ? read.error().to_string().c_str()
                             : ("chunk " + h.to_string() + " changed while it was sent").c_str());
          return false;
        }
      }
      return true;
    };
    return out;
  }

  Response info(const Caller& who) {
    auto fsr = state(*who.folder);
    if (!fsr) return failure(fsr.error());
    Info i;
    i.protocol = kProtocol;
    i.server_version = options.version;
    i.head = head_of(**fsr);
    i.max_batch_bytes = 64ull << 20;
    i.access = who.access;
    i.note_groups = true;
    i.folder = who.folder->ns;
    return json_answer(wire::to_json(i));
  }

  Response me(const Caller& who) {
    auto folders = journal.folders_of(who.user.id);
    if (!folders) return failure(folders.error());
    return json_answer(wire::to_json(Me{who.user.name, std::move(*folders)}));
  }

  Response ticket(const Caller& who) {
    const std::string t = new_token();
    // Read once, so that the sweep and the new expiry go by the same moment.
    const std::int64_t now = options.now();
    {
      std::lock_guard lock(tickets_mu);
      // Tickets nobody redeemed are cleared out here, whenever a new one is issued.
      std::erase_if(tickets, [&](const auto& kv) { return kv.second.expires <= now; });
      tickets[token_digest(t)] =
          Ticket{who.user.name, now + static_cast<std::int64_t>(options.ticket_seconds)};
    }
    return json_answer(wire::to_json(SignInTicket{t, options.ticket_seconds}));
  }

  Response members(const Caller& who) {
    auto m = journal.members(who.folder->id);
    if (!m) return failure(m.error());
    return json_answer(wire::to_json(*m));
  }

  Response set_member(const Caller& who, const Route& r, const Request& req) {
    // Stays empty for DELETE, and set_access() is then given no access for the user.
    std::optional<Access> access;
    if (req.method == "PUT") {
      json::Reader rd(req.body);
      Access a = Access::Read;
      bool seen = false;
      // Unknown keys are skipped, but `access` must appear exactly once; a second one is refused
      // instead of overriding the first.
      auto res = rd.read_map([&](json::Reader& in, std::string&& key) -> Result<void> {
        if (key != "access") return in.skip();
        if (seen) return in.error("duplicate field `access`");
        seen = true;
        return json_read(in, a);
      });
      if (res && !seen) res = rd.error("missing field `access`");
      // Also refuses a body with something left over after the object.
      if (res) res = rd.finish();
      if (!res) return text(400, "the access body does not read: " + res.error().to_string());
      access = a;
    }
    auto user = journal.user_by_name(r.member);
    if (!user) return failure(user.error());
    if (!*user) return text(404, "there is no user " + r.member + " on this server");
    if (auto res = journal.set_access((*user)->id, who.folder->id, access); !res)
      return failure(res.error());
    return text(200, "");
  }

  Response name(const Caller& who, const std::string& body) {
    auto offer = wire::read_folder_name(body);
    if (!offer) return text(400, "the name does not read: " + offer.error().to_string());
    if (!wire::valid_folder_name(offer->name))
      return text(400, "a folder's name has 1 to 64 characters, no control characters and no "
                       "white space at either end");
    // With if_none and a name already set, nothing is written: the caller just learns the name.
    // This stands before the Write check so that readers can use it.
    if (offer->if_none && who.folder->name)
      return json_answer(wire::to_json(FolderName{*who.folder->name, false}));
    if (*who.access < Access::Write)
      return text(403, "user " + who.user.name + " may only read folder " + who.folder->ns);
    // The folder was read back in authorize(), and another request may have named it since. So
    // if_none is passed on, and the answer carries the name the journal returns, not the one
    // offered.
    auto held = journal.set_name(who.folder->id, offer->name, offer->if_none);
    if (!held) return failure(held.error());
    return json_answer(wire::to_json(FolderName{std::move(*held), false}));
  }

  Response conflicts(const Caller& who) {
    auto list = journal.conflicts(who.folder->id);
    if (!list) return failure(list.error());
    return json_answer(wire::to_json(*list));
  }
};

Service::Service(JournalStore& journal, ChunkStore& chunks, Options options)
    : impl_(std::make_unique<Impl>(journal, chunks, std::move(options))) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to destroy it.
Service::~Service() = default;

// Uploads and lists of missing chunks have limits of their own; everything else, commits and
// unknown paths included, goes by max_json_bytes.
std::uint64_t Service::body_limit(const Request& head) const {
  auto r = route(head.method, head.path);
  if (const Route* rt = std::get_if<Route>(&r); rt && rt->call == Call::Upload)
    return impl_->options.max_upload_bytes;
  else if (rt && rt->call == Call::Missing)
    return impl_->options.max_missing_bytes;
  return impl_->options.max_json_bytes;
}

// Judges a request by its head alone, so that a refusal can be sent before the body is read.
// nullopt means go on. A body of undeclared length passes here and is measured in handle().
std::optional<Response> Service::precheck(const Request& head,
                                          std::optional<std::uint64_t> content_length) {
  auto r = route(head.method, head.path);
  if (auto* res = std::get_if<Response>(&r)) return std::move(*res);
  auto who = impl_->authorize(std::get<Route>(r), head.authorization);
  if (auto* res = std::get_if<Response>(&who)) return std::move(*res);
  if (content_length && *content_length > body_limit(head))
    return text(413, "the body exceeds " + std::to_string(body_limit(head)) + " bytes");
  return std::nullopt;
}

Response Service::handle(Request& req) {
  auto r = route(req.method, req.path);
  if (auto* res = std::get_if<Response>(&r)) return std::move(*res);
  const Route& rt = std::get<Route>(r);
  // Authorized anew even after precheck(), since the token or the access may have changed while
  // the body came in or a long poll waited.
  auto w = impl_->authorize(rt, req.authorization);
  if (auto* res = std::get_if<Response>(&w)) return std::move(*res);
  const Impl::Caller& who = std::get<Impl::Caller>(w);
  if (req.body.size() > body_limit(req))
    return text(413, "the body exceeds " + std::to_string(body_limit(req)) + " bytes");
  switch (rt.call) {
    case Call::Me: return impl_->me(who);
    case Call::Ticket: return impl_->ticket(who);
    case Call::Info: return impl_->info(who);
    case Call::Changes: return impl_->changes(who, req);
    // commit() takes the body over so that it can free it early; req.body must not be used
    // afterwards.
    case Call::Commit: return impl_->commit(who, std::move(req.body));
    case Call::Missing: return impl_->missing(who, req.body);
    case Call::Upload: return impl_->upload(who, req.body);
    case Call::Download: return impl_->download(who, req.body);
    case Call::Conflicts: return impl_->conflicts(who);
    case Call::Members: return impl_->members(who);
    case Call::SetMember: return impl_->set_member(who, rt, req);
    case Call::Name: return impl_->name(who, req.body);
  }
  return text(404, "no such call");
}

void Service::shutdown() {
  // Set before the watchers are woken. long_poll() reads the flag under head_mu, and wake_all()
  // takes that mutex, so a poll either sees the flag or is already in the table that gets woken.
  impl_->stopping = true;
  std::lock_guard lock(impl_->folders_mu);
  for (auto& [id, fs] : impl_->folders) fs->wake_all();
}

namespace {
// Holds a long poll's place: destroying it removes the callback and gives the waiter's slot back.
// It points into the service, which must outlive it.
struct FolderWatch final : Service::Watch {
  FolderState* fs = nullptr;
  std::atomic<std::size_t>* waiters = nullptr;
  std::uint64_t id = 0;
  ~FolderWatch() override {
    {
      std::lock_guard lock(fs->head_mu);
      // Does nothing if wake_all() has already taken the entry out.
      fs->watchers.erase(id);
    }
    --*waiters;
  }
};
}  // namespace

std::unique_ptr<Service::Watch> Service::long_poll(const Request& head,
                                                   std::function<void()> wake) {
  auto r = route(head.method, head.path);
  const Route* rt = std::get_if<Route>(&r);
  // Null means do not wait but answer now. Bad numbers and refused callers also take this way, and
  // handle() then words the refusal.
  if (!rt || rt->call != Call::Changes) return nullptr;
  const auto number = [&](const char* key) -> std::optional<std::uint64_t> {
    auto it = head.query.find(key);
    // An absent key counts as 0, so a request without `wait` is no long poll; a malformed one
    // gives nullopt.
    return it == head.query.end() ? std::optional<std::uint64_t>(0) : parse_u64(it->second);
  };
  const auto after = number("after"), wait = number("wait");
  if (!after || !wait || *wait == 0) return nullptr;
  auto who = impl_->authorize(*rt, head.authorization);
  const Impl::Caller* caller = std::get_if<Impl::Caller>(&who);
  if (!caller) return nullptr;
  auto fsr = impl_->state(*caller->folder);
  if (!fsr) return nullptr;
  FolderState& fs = **fsr;
  // Held from the test of the head until the callback is in the table. commit() raises the head
  // under the same mutex, so it cannot slip in between and leave this poll asleep over a change
  // already made.
  std::lock_guard lock(fs.head_mu);
  if (fs.head > *after || impl_->stopping || impl_->waiters >= impl_->options.max_waiters)
    return nullptr;
  ++impl_->waiters;
  auto w = std::make_unique<FolderWatch>();
  w->fs = &fs;
  w->waiters = &impl_->waiters;
  w->id = fs.next_watcher++;
  // The longest wait, capped by the options. Nothing here runs a timer: whoever holds the watch
  // has to keep the time.
  w->wait = std::chrono::seconds(std::min(*wait, impl_->options.max_wait_seconds));
  fs.watchers.emplace(w->id, std::move(wake));
  return w;
}

std::optional<std::string> Service::redeem_ticket(const std::string& ticket) {
  std::lock_guard lock(impl_->tickets_mu);
  auto it = impl_->tickets.find(token_digest(ticket));
  if (it == impl_->tickets.end()) return std::nullopt;
  Impl::Ticket t = std::move(it->second);
  // Removed before its expiry is looked at, so a ticket works once at most and an expired one goes
  // too. Finding and erasing under one lock keeps two requests from redeeming the same ticket.
  impl_->tickets.erase(it);
  // The moment of expiry itself is already too late: a ticket issued at 1000 for 60 seconds works
  // at 1059 and fails at 1060.
  if (t.expires <= impl_->options.now()) return std::nullopt;
  return t.user;
}

}  // namespace tovik::server
