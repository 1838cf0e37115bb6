// The server's two stores held in memory, for tests that run many servers
// in one process and want none of their time in durable writes: the same
// interfaces as the stores on disk, and the same answers, with nothing
// kept once the store goes.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server/store.h"

namespace tovik::server::testing {

// Keeps users, folders, access, journals and chunk bytes in plain containers, with one mutex for
// each of the two stores. User and folder ids are positions: an id is the index in its vector plus
// one, and since nothing is ever removed from those vectors, an id stays valid for the life of the
// store. Chunk bytes are held once by hash for all folders, while the journal store keeps which
// folder holds which hash, so put and add_chunks are separate steps for the caller. Lookups hand
// out copies, so results stay usable after the lock is released.
class MemoryJournal final : public JournalStore {
 public:
  Result<void> add_user(const std::string& name, const Hash& token_digest) override {
    std::lock_guard lock(mu_);
    for (const User& u : users_)
      if (u.name == name) return Error(ErrorKind::Refused, "user " + name + " already exists");
    // With two users held, the new one gets id 3 and lands at index 2, which is where
    // user_by_token looks for it.
    users_.push_back(User{static_cast<std::int64_t>(users_.size()) + 1, name});
    tokens_[token_digest] = users_.back().id;
    return ok();
  }
  Result<std::optional<User>> user_by_token(const Hash& token_digest) override {
    std::lock_guard lock(mu_);
    const auto it = tokens_.find(token_digest);
    if (it == tokens_.end()) return std::optional<User>();
    return std::optional<User>(users_[static_cast<std::size_t>(it->second) - 1]);
  }
  Result<std::optional<User>> user_by_name(const std::string& name) override {
    std::lock_guard lock(mu_);
    for (const User& u : users_)
      if (u.name == name) return std::optional<User>(u);
    return std::optional<User>();
  }

  Result<void> add_folder(const std::string& ns) override {
    std::lock_guard lock(mu_);
    for (const Kept& f : folders_)
      if (f.folder.ns == ns) return Error(ErrorKind::Refused, "folder " + ns + " already exists");
    Kept k;
    k.folder = Folder{static_cast<std::int64_t>(folders_.size()) + 1, ns, std::nullopt};
    folders_.push_back(std::move(k));
    return ok();
  }
  Result<std::optional<Folder>> folder(const std::string& ns) override {
    std::lock_guard lock(mu_);
    for (const Kept& f : folders_)
      if (f.folder.ns == ns) return std::optional<Folder>(f.folder);
    return std::optional<Folder>();
  }
  // Returns the name the folder ends up with, which need not be the one offered: with if_none set
  // and "A" already there, offering "B" changes nothing and returns "A".
  Result<std::string> set_name(std::int64_t folder, const std::string& name, bool if_none) override {
    std::lock_guard lock(mu_);
    Kept* f = find(folder);
    if (!f) return Error(ErrorKind::NotFound, "the folder is gone");
    if (!if_none || !f->folder.name) f->folder.name = name;
    return *f->folder.name;
  }

  Result<std::optional<Access>> access(std::int64_t user, std::int64_t folder) override {
    std::lock_guard lock(mu_);
    // The key is folder first, then user, the reverse of the parameter order.
    const auto it = access_.find({folder, user});
    if (it == access_.end()) return std::optional<Access>();
    return std::optional<Access>(it->second);
  }
  Result<void> set_access(std::int64_t user, std::int64_t folder, std::optional<Access> access) override {
    std::lock_guard lock(mu_);
    // An empty access removes the entry, and removing one that isn't there still succeeds.
    if (access) access_[{folder, user}] = *access;
    else access_.erase({folder, user});
    return ok();
  }
  Result<std::vector<Member>> members(std::int64_t folder) override {
    std::lock_guard lock(mu_);
    std::vector<Member> out;
    for (const auto& [key, level] : access_)
      if (key.first == folder) out.push_back(Member{users_[static_cast<std::size_t>(key.second) - 1].name, level});
    // The map runs in order of user id, so the list has to be sorted to come out by name.
    std::sort(out.begin(), out.end(), [](const Member& a, const Member& b) { return a.user < b.user; });
    return out;
  }
  Result<std::vector<FolderAccess>> folders_of(std::int64_t user) override {
    std::lock_guard lock(mu_);
    std::vector<FolderAccess> out;
    for (const auto& [key, level] : access_)
      if (key.second == user) {
        const Folder& f = folders_[static_cast<std::size_t>(key.first) - 1].folder;
        out.push_back(FolderAccess{f.ns, level, f.name});
      }
    std::sort(out.begin(), out.end(), [](const FolderAccess& a, const FolderAccess& b) { return a.folder < b.folder; });
    return out;
  }

  Result<std::uint64_t> head(std::int64_t folder) override {
    std::lock_guard lock(mu_);
    const Kept* f = find(folder);
    // The last entry is the highest because append only accepts rising numbers. An empty journal
    // and an unknown folder both give 0.
    return f && !f->journal.empty() ? f->journal.back().seq : std::uint64_t{0};
  }
  Result<std::optional<std::uint64_t>> seq_of(std::int64_t folder, const OpId& op_id) override {
    std::lock_guard lock(mu_);
    if (const Kept* f = find(folder))
      for (const StoredChange& ch : f->journal)
        if (ch.op_id == op_id) return std::optional<std::uint64_t>(ch.seq);
    return std::optional<std::uint64_t>();
  }
  Result<void> append(std::int64_t folder, const StoredChange& change,
                      const std::vector<ConflictEntry>& conflicts) override {
    std::lock_guard lock(mu_);
    Kept* f = find(folder);
    if (!f) return Error(ErrorKind::NotFound, "the folder is gone");
    // Numbers must rise strictly but may skip: after 5, both 4 and 5 are refused and 7 is
    // accepted. The check comes before either list is touched, so a refused append leaves no
    // conflicts behind.
    if (!f->journal.empty() && f->journal.back().seq >= change.seq)
      return Error(ErrorKind::Refused, "the journal already holds that sequence number");
    f->journal.push_back(change);
    f->conflicts.insert(f->conflicts.end(), conflicts.begin(), conflicts.end());
    return ok();
  }
  // Copies the wanted changes under the lock and visits them after releasing it, so visit may call
  // back into this journal; the mutex is not recursive, and holding it would make that a deadlock.
  Result<void> each_change(std::int64_t folder, std::uint64_t after, std::uint64_t limit, bool with_ops,
                           std::uint64_t max_bytes, const std::function<void(StoredChange&&)>& visit) override {
    std::vector<StoredChange> picked;
    {
      std::lock_guard lock(mu_);
      const Kept* f = find(folder);
      if (!f) return ok();
      std::uint64_t bytes = 0;
      for (const StoredChange& ch : f->journal) {
        // The budget is tested before a change is taken, so the last one may overshoot it. With
        // max_bytes 10 and ops of size 8, the first change brings the count to 9, the second is
        // still taken and makes 18, and the third is not. Skipped changes count towards neither
        // bound.
        if (picked.size() >= limit || bytes >= max_bytes) break;
        if (ch.seq <= after) continue;
        StoredChange copy = ch;
        if (!with_ops) copy.ops.clear();
        // The extra 1 makes a change count even when its ops were cleared.
        bytes += copy.ops.size() + 1;
        picked.push_back(std::move(copy));
      }
    }
    for (StoredChange& ch : picked) visit(std::move(ch));
    return ok();
  }
  Result<std::vector<ConflictEntry>> conflicts(std::int64_t folder) override {
    std::lock_guard lock(mu_);
    const Kept* f = find(folder);
    return f ? f->conflicts : std::vector<ConflictEntry>{};
  }

  Result<void> add_chunks(std::int64_t folder, std::span<const Hash> hashes) override {
    std::lock_guard lock(mu_);
    if (Kept* f = find(folder)) f->chunks.insert(hashes.begin(), hashes.end());
    return ok();
  }
  // Gives one answer per hash in the order asked, repeats included; for an unknown folder they are
  // all false.
  Result<std::vector<bool>> holds_chunks(std::int64_t folder, std::span<const Hash> hashes) override {
    std::lock_guard lock(mu_);
    const Kept* f = find(folder);
    std::vector<bool> out;
    for (const Hash& h : hashes) out.push_back(f && f->chunks.contains(h));
    return out;
  }
  // A folder has its chunk set from the moment it is added, so there is nothing to build up or
  // mark as finished.
  Result<bool> has_chunk_set(std::int64_t) override { return true; }
  Result<void> chunks_recorded(std::int64_t) override { return ok(); }

 private:
  struct Kept {
    Folder folder;
    std::vector<StoredChange> journal;
    std::vector<ConflictEntry> conflicts;
    std::set<Hash> chunks;
  };
  // Call with mu_ held, and drop the pointer before releasing it, since add_folder may move the
  // vector's elements. Ids run from 1 to the number of folders; 0 has to be caught here, as it
  // would pass the size test and index before the start.
  Kept* find(std::int64_t id) {
    if (id < 1 || static_cast<std::size_t>(id) > folders_.size()) return nullptr;
    return &folders_[static_cast<std::size_t>(id) - 1];
  }

  std::mutex mu_;
  std::vector<User> users_;
  std::map<Hash, std::int64_t> tokens_;
  std::vector<Kept> folders_;
  // (folder, user) -> access.
  std::map<std::pair<std::int64_t, std::int64_t>, Access> access_;
};

class MemoryChunks final : public ChunkStore {
 public:
  Result<bool> has(const Hash& hash) override {
    std::lock_guard lock(mu_);
    return chunks_.contains(hash);
  }
  Result<std::optional<std::uint64_t>> size(const Hash& hash) override {
    std::lock_guard lock(mu_);
    const auto it = chunks_.find(hash);
    if (it == chunks_.end()) return std::optional<std::uint64_t>();
    return std::optional<std::uint64_t>(it->second.size());
  }
  Result<bool> read(const Hash& hash, std::string& out, std::size_t at) override {
    std::lock_guard lock(mu_);
    const auto it = chunks_.find(hash);
    if (it == chunks_.end()) return false;
    // Keeps the first at bytes of out and replaces the rest: "abcdef" with at 2 and chunk "xyz"
    // becomes "abxyz". A shorter out is padded with zero bytes up to at. When the chunk is absent,
    // out is left untouched.
    out.resize(at);
    out.append(it->second);
    return true;
  }
  Result<std::optional<std::string>> get(const Hash& hash) override {
    std::lock_guard lock(mu_);
    const auto it = chunks_.find(hash);
    if (it == chunks_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Result<void> put(std::span<const wire::Frame> chunks) override {
    std::lock_guard lock(mu_);
    // A hash already held keeps its first bytes. The whole batch goes in under one lock, so
    // readers see none of it or all of it.
    for (const wire::Frame& f : chunks)
      chunks_.try_emplace(f.hash, reinterpret_cast<const char*>(f.body.data()), f.body.size());
    return ok();
  }

 private:
  std::mutex mu_;
  std::map<Hash, std::string> chunks_;
};

}  // namespace tovik::server::testing
