// A root on a temporary folder with a real state file, a decided tree built
// node by node, and the current nodes taken from what is on disk: what the
// applier's run tests share.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "engine/apply/run.h"
#include "engine/fs/metadata.h"
#include "engine/state/sqlite.h"
#include "engine/state/state.h"
#include "apply/apply_testutil.h"
#include "protocol/tree.h"

namespace tovik::apply::testing {

using applytest::id;
using applytest::nm;
using testutil::read_file;
using testutil::write_file;

inline Link at(const ObjectId& parent, std::string_view name) { return Link(parent, nm(name)); }

// The applier's fixture with the round's rows, a decided tree and the
// server's tree beside it.
struct RunRoot : applytest::ApplyFixture {
  std::map<ObjectId, Row> rows;
  std::map<ObjectId, TNode> decided;
  Tree server;

  std::string path(const std::string& rel) const { return tmp / rel; }

  Applier runner(CurNodes current = {}) {
    return runner_with(nullptr, std::move(current));
  }
  Applier runner_with(const client::Client* client, CurNodes current = {}) {
    return Applier(ApplyRoot{&root, &state_dir, prefix, &db}, std::move(current), inputs(client));
  }
  // The working state of a run over the same, for its steps one at a time.
  RunState run_state(CurNodes current = {}) {
    return RunState(ApplyRoot{&root, &state_dir, prefix, &db}, std::move(current), inputs(nullptr));
  }
  ApplyInputs inputs(const client::Client* client) { return ApplyInputs{client, {}, {}, &rows, nullptr, &server}; }

  // A file body whose bytes wait in the chunk spool, its manifest stored.
  RevisionBody file(const std::string& bytes, std::uint32_t mode = 0100644, std::int64_t mtime = 1'600'000'000) {
    RevisionBody b;
    b.content = content_of(bytes, true);
    b.metadata.mode = mode;
    b.metadata.mtime = Timestamp{mtime, 0};
    return b;
  }
  // A file's content with its manifest stored; its chunk spooled or not.
  Content content_of(const std::string& bytes, bool spooled) {
    if (spooled) return spooled_file(bytes);
    if (bytes.empty()) return manifest(0, {});
    return manifest(bytes.size(), {Segment{0, {applytest::chunk_ref(bytes)}}});
  }
  static RevisionBody folder(std::uint32_t mode = 040755, std::int64_t mtime = 1'500'000'000) {
    RevisionBody b;
    b.content = Content::dir();
    b.metadata.mode = mode;
    b.metadata.mtime = Timestamp{mtime, 0};
    return b;
  }
  static RevisionBody symlink(const std::string& target) {
    RevisionBody b;
    b.content = Content::symlink(target);
    b.metadata.mode = 0120777;
    return b;
  }

  // Decides one object, also as the server's node.
  void decide(const ObjectId& o, std::set<Link> links, RevisionBody body) {
    decided[o] = TNode{links, body, std::nullopt};
    Tree::Nodes nodes = server.nodes();
    nodes[o] = Node{RevisionId::random(), std::move(body), std::move(links)};
    server = Tree::from_nodes(std::move(nodes));
  }
  void forget(const ObjectId& o) {
    decided.erase(o);
    Tree::Nodes nodes = server.nodes();
    nodes.erase(o);
    server = Tree::from_nodes(std::move(nodes));
  }

  // The object as this round's scan saw it on disk at `rel`.
  void scanned(CurNodes& current, const ObjectId& o, const std::string& rel, std::set<Link> links,
               std::optional<Content> content = std::nullopt) {
    const std::filesystem::path p(rel);
    auto parent = p.has_parent_path() ? root.open_dir(p.parent_path().string()).take() : root.open_path(std::span<const Name>{}).take();
    auto st = parent.stat(p.filename().string()).take();
    CurNode& n = current[o];
    n.content = content ? *content
                        : (st.kind == fsops::EntryKind::Dir ? Content::dir()
                                                            : Content::symlink(parent.read_link(p.filename().string()).take()));
    n.links = std::move(links);
    n.fingerprint = Fingerprint{st.dev, st.ino, st.size, st.mtime, st.ctime, st.btime};
    std::vector<std::string> notes;
    n.metadata = engine::metadata::capture(parent, p.filename().string(), st, {}, 1, notes);
  }

  Decisions decisions() const {
    Decisions d;
    d.tree = &decided;
    return d;
  }

  std::vector<std::string> intents(std::string_view prefix = "") {
    std::vector<std::string> keys;
    auto db_rows = db.db().prepare("SELECT key FROM intents ORDER BY key").take();
    while (db_rows.step().take()) {
      std::string k(db_rows.text(0));
      if (k.rfind(prefix, 0) == 0) keys.push_back(k);
    }
    return keys;
  }
};

inline std::uint32_t mode_of(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}
inline std::int64_t mtime_of(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mtim.tv_sec;
}

}  // namespace tovik::apply::testing
