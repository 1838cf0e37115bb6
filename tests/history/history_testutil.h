// Helpers of the history's tests: small ids, links and bodies, and a
// scripted server that answers journal pages from a list of changes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/client_testutil.h"
#include "protocol/json/json.h"
#include "protocol/tree.h"
#include "protocol/wire.h"
#include "protocol/wire_api.h"

namespace tovik::history_test {

inline ObjectId id(int n) {
  ObjectId o;
  o.bytes()[0] = static_cast<std::uint8_t>(n >> 8);
  o.bytes()[1] = static_cast<std::uint8_t>(n);
  return o;
}
inline RevisionId rev(int n) {
  RevisionId r;
  r.bytes()[0] = static_cast<std::uint8_t>(n >> 8);
  r.bytes()[1] = static_cast<std::uint8_t>(n);
  return r;
}
// A link under object `parent` (0 is the root).
inline Link at(int parent, std::string_view name) {
  return Link(parent == 0 ? kRootId : id(parent), Name::trusted(name));
}
inline RevisionBody file_body(std::uint64_t size, std::uint32_t mode = 0644) {
  RevisionBody b{Content::file(size, Hash::of(std::to_string(size))), {}};
  b.metadata.mode = mode;
  return b;
}
inline RevisionBody dir_body(std::uint32_t mode = 0755) {
  RevisionBody b{Content::dir(), {}};
  b.metadata.mode = mode;
  return b;
}
inline Op make_file(int object, int parent, std::string_view name, std::uint64_t size = 1, int revision = 0) {
  return Op::Create{id(object), rev(revision ? revision : object), file_body(size), at(parent, name), std::nullopt};
}
inline Op make_dir(int object, int parent, std::string_view name) {
  return Op::Create{id(object), rev(object), dir_body(), at(parent, name), std::nullopt};
}
inline Op unlink(int object, int parent, std::string_view name) {
  return Op::Unlink{id(object), at(parent, name), std::nullopt};
}
inline Path path(std::initializer_list<std::string_view> names) {
  Path p;
  for (std::string_view n : names) p.push_back(Name::trusted(n));
  return p;
}
inline Change change_of(std::uint64_t seq, std::vector<Op> ops, std::string device = "laptop") {
  Change c;
  c.seq = seq;
  c.op_id = OpId::random();
  c.device = DeviceId::random();
  c.device_name = std::move(device);
  c.time = 1700000000 + static_cast<std::int64_t>(seq);
  c.ops = std::move(ops);
  return c;
}

// A server whose journal is `changes` with `head` (default: the last
// sequence), answering pages of at most 1000 after the asked sequence.
class Journal {
 public:
  explicit Journal(std::vector<Change> changes, std::optional<std::uint64_t> head = std::nullopt)
      : changes_(std::move(changes)) {
    head_ = head ? *head : changes_.empty() ? 0 : changes_.back().seq;
    server_.handle([this](const testing::Recorded& r, std::size_t) { return answer(r); });
  }

  client::Client client() {
    auto c = client::Client::configure(testing::settings_for(server_), client::RetryMode::Never);
    EXPECT_TRUE(c.ok()) << c.error().to_string();
    return std::move(c).take();
  }
  // The sequences the journal was read after, in order.
  std::vector<std::uint64_t> asked_after() const {
    std::vector<std::uint64_t> out;
    for (const testing::Recorded& r : server_.requests())
      if (r.path.ends_with("/changes")) out.push_back(std::stoull(r.query.substr(6)));
    return out;
  }
  std::size_t requests() const { return server_.request_count(); }
  // The server's conflict entries (none by default).
  std::vector<ConflictEntry> conflicts;
  // The answer to a commit, unless the journal takes commits.
  CommitResponse commit_answer{Committed{1}};
  std::size_t commits() const {
    std::size_t n = 0;
    for (const testing::Recorded& r : server_.requests()) n += r.path.ends_with("/commit");
    return n;
  }
  // With this, each commit goes into the journal as the next sequence,
  // unless on_commit answers it otherwise.
  bool takes_commits = false;
  std::function<std::optional<CommitResponse>(const CommitRequest&)> on_commit;
  // The commit of this number (1 for the first) fails with a 500.
  std::size_t broken_commit = 0;
  // Puts a change at the journal's end as the next sequence, as another
  // device's commit.
  void add(std::vector<Op> ops, std::string device = "desk") {
    changes_.push_back(change_of(++head_, std::move(ops), std::move(device)));
  }
  // The operations of every commit asked for, in order.
  std::vector<std::vector<Op>> committed;

 private:
  testing::Reply answer(const testing::Recorded& r) {
    if (r.path.ends_with("/conflicts")) return testing::Reply::ok(wire::to_json(conflicts));
    if (r.path.ends_with("/commit")) return commit(r.body);
    if (!r.path.ends_with("/changes")) return testing::Reply::status_of(404, "no");
    const std::uint64_t after = std::stoull(r.query.substr(6));
    ChangesResponse page;
    page.head = head_;
    for (const Change& c : changes_)
      if (c.seq > after && page.changes.size() < 1000) page.changes.push_back(c);
    return testing::Reply::ok(wire::to_json(page));
  }

  testing::Reply commit(const std::string& body) {
    auto request = json::read<CommitRequest>(body);
    if (!request.ok()) return testing::Reply::status_of(400, "bad commit");
    committed.push_back(request->ops);
    if (committed.size() == broken_commit) return testing::Reply::status_of(500, "broken");
    if (on_commit)
      if (std::optional<CommitResponse> answer = on_commit(*request)) return testing::Reply::ok(wire::to_json(*answer));
    if (!takes_commits) return testing::Reply::ok(wire::to_json(commit_answer));
    Change c;
    c.seq = ++head_;
    c.op_id = request->op_id;
    c.device = request->device;
    c.device_name = request->device_name;
    c.time = 1700000000 + static_cast<std::int64_t>(c.seq);
    c.ops = std::move(request->ops);
    changes_.push_back(std::move(c));
    return testing::Reply::ok(wire::to_json(CommitResponse{Committed{head_}}));
  }

  std::vector<Change> changes_;
  std::uint64_t head_ = 0;
  testing::ScriptServer server_;
};

}  // namespace tovik::history_test
