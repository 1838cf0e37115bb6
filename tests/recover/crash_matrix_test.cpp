// The crash matrix: each kind of step runs in a child process that is
// killed (SIGKILL) at every crash point it passes, one point per run — its
// work records, its changes on disk, the rows stored after it. Then
// recovery runs, leftover temporaries are kept or removed as the scan phase
// does, and the test checks that no user byte was lost (every file holds its
// old or its new version, never a mix or nothing), that no stage or
// temporary entry is left, and that the state holds no stage, relink or
// mode record. A run that is not killed is checked the same way.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <functional>
#include <map>

#include "engine/apply/checks.h"
#include "engine/apply/crash_point.h"
#include "engine/apply/create_remove.h"
#include "engine/apply/leftovers.h"
#include "engine/apply/move.h"
#include "engine/apply/recover.h"
#include "engine/apply/run.h"
#include "engine/apply/run_state.h"
#include "engine/apply/update.h"
#include "engine/detect/known.h"
#include "engine/detect/scan.h"
#include "protocol/stage.h"
#include "recover/recover_testutil.h"

namespace tovik::apply {
namespace {

using namespace recovertest;
using state::RowList;

constexpr std::string_view kDeviceName = "laptop";
constexpr std::string_view kDate = "2026-12-17";
constexpr std::string_view kOld = "the old version, as the user has it";
constexpr std::string_view kNew = "the new version from the server";
constexpr std::string_view kEdit = "an edit made while the sync ran";

// One root set up for one run of a case.
struct World {
  TestRoot r;
  CurNodes current;
  // Per object, its rows' content, and the folders' paths.
  std::map<ObjectId, std::string> folders{{kRootId, ""}};
  // What the round would expect to arrive (from its arrival records).
  std::vector<scan::Expected> expected;
  // Set when the test edited a file while the run was stopped.
  bool edited = false;
  // For the applier's whole run: the decided tree, the server's tree and
  // the round's rows.
  std::map<ObjectId, TNode> decided;
  Tree server;
  std::map<ObjectId, Row> rows;

  std::string rel(const ObjectId& parent, std::string_view name) {
    const std::string& f = folders.at(parent);
    return f.empty() ? std::string(name) : f + "/" + std::string(name);
  }
  CurNode& seen(const ObjectId& o, const ObjectId& parent, std::string_view name) {
    const fsops::Stat st = r.stat(rel(parent, name));
    CurNode& n = current[o];
    n.links.insert(Link(parent, nm(name)));
    n.fingerprint = fp_of(st);
    n.metadata.mode = st.mode;
    n.metadata.mtime = st.mtime;
    n.metadata.btime = st.btime;
    return n;
  }
  void folder(const ObjectId& o, const ObjectId& parent, std::string_view name) {
    folders[o] = rel(parent, name);
    ::mkdir((r / folders[o]).c_str(), 0755);
  }
  void file(const ObjectId& o, const ObjectId& parent, std::string_view name, std::string_view bytes) {
    write_file(r / rel(parent, name), std::string(bytes));
    current[o].content = r.content(std::string(bytes));
  }
  // The scan's view of every object made so far, and its rows in the state.
  void scanned(std::initializer_list<std::pair<ObjectId, std::vector<std::pair<ObjectId, std::string>>>> objects) {
    RowList rows;
    for (const auto& [o, links] : objects) {
      const bool dir = folders.contains(o);
      if (dir) current[o].content = Content::dir();
      for (const auto& [parent, name] : links) seen(o, parent, name);
      Row row;
      row.fp = *current[o].fingerprint;
      row.content = current[o].content;
      row.scan = current[o].metadata;
      Synced synced;
      synced.body = RevisionBody{current[o].content, current[o].metadata};
      synced.links = current[o].links;
      row.synced = std::move(synced);
      this->rows[o] = row;
      rows.emplace_back(o, std::move(row));
    }
    ASSERT_TRUE(r.db->store_rows(rows, {}).ok());
  }
  // Decides one object, also as the server's node.
  void decide(const ObjectId& o, std::set<Link> links, RevisionBody body) {
    decided[o] = TNode{links, body, std::nullopt};
    Tree::Nodes nodes = server.nodes();
    nodes[o] = Node{RevisionId::random(), std::move(body), std::move(links)};
    server = Tree::from_nodes(std::move(nodes));
  }
  // Decided as it is here, at these links.
  void keep(const ObjectId& o, std::set<Link> links) {
    decide(o, std::move(links), RevisionBody{current.at(o).content, current.at(o).metadata});
  }
  RevisionBody body(std::string_view bytes) {
    RevisionBody b;
    b.content = r.content(std::string(bytes));
    b.metadata.mode = 0644;
    return b;
  }
  std::string read(const std::string& rel_path) { return read_file(r / rel_path); }
};

struct Case {
  const char* name;
  std::function<void(World&)> setup;
  // In the child: the steps; a step's failure ends the child with a message.
  std::function<void(World&, RunState&)> run;
  // In the parent, after recovery and the leftovers; `finished` when the
  // child was not killed.
  std::function<void(World&, bool finished)> check;
  // In the parent, after the kill at the named point and before recovery.
  std::function<void(World&, const std::string& point)> meanwhile = {};
  // The applier's whole run, which stores its own rows.
  bool whole_run = false;
};

[[noreturn]] void child_fails(const std::string& what) {
  std::fprintf(stderr, "child: %s\n", what.c_str());
  std::fflush(stderr);
  ::_exit(3);
}

void must(Stepped<void>&& s, const char* what) {
  if (!s.ok()) child_fails(std::string(what) + ": " + s.error().text);
}
void must(Result<void>&& s, const char* what) {
  if (!s.ok()) child_fails(std::string(what) + ": " + s.error().to_string());
}

// Stores the rows the steps leave, as the applier's settling does.
void store_rows(World& w, RunState& a) {
  RowList rows;
  std::vector<ObjectId> dropped;
  for (const auto& [o, n] : a.current) {
    if (!a.to_record.contains(o) && !a.moved.contains(o)) continue;
    if (!n.fingerprint) continue;
    Row row;
    row.fp = *n.fingerprint;
    row.content = n.content;
    row.scan = n.metadata;
    rows.emplace_back(o, std::move(row));
  }
  for (const auto& [o, n] : w.current) {
    if (!a.current.contains(o)) dropped.push_back(o);
  }
  must(w.r.db->store_rows(rows, dropped), "store rows");
  crash::point("test: rows stored");
}

// Runs `body` in a child killed at the n-th crash point (0: not killed;
// the points passed are written to `trace_fd`). True when killed.
bool in_child(World& w, std::uint64_t n, int trace_fd, const std::function<void(World&)>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The parent's connection is set aside unused and never closed here.
    (void)new std::optional<state::State>(std::move(w.r.db));
    w.r.reopen();
    if (n == 0) {
      crash::trace();
    } else {
      crash::kill_at(n);
    }
    body(w);
    if (trace_fd >= 0) {
      std::string names;
      for (const std::string& p : crash::traced()) names += p + "\n";
      (void)!::write(trace_fd, names.data(), names.size());
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    return true;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed: status " << status;
  return false;
}

// `in_child` with the trace read back: the points passed, in order.
std::vector<std::string> traced_in_child(World& w, const std::function<void(World&)>& body) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  EXPECT_FALSE(in_child(w, 0, fds[1], body));
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t got; (got = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(got));
  ::close(fds[0]);
  std::vector<std::string> points;
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    points.push_back(text.substr(at, nl - at));
  }
  return points;
}

// The own name kept in an aside name, or "recovered".
Name own_name(const std::string& prefix, const std::string& leftover) {
  const std::size_t head = prefix.size() + std::string_view("aside-").size() + 17;
  if (leftover.size() > head && !Name::check(leftover.substr(head))) return nm(leftover.substr(head));
  return nm("recovered");
}

// What the scan phase does with leftover temporaries: an edit is kept under
// a conflict name, anything else removed.
void handle_leftovers(World& w) {
  auto rows = w.r.db->load_rows();
  ASSERT_TRUE(rows.ok());
  scan::MapKnownRows known;
  for (auto& [o, row] : *rows) known.insert(std::move(row));
  scan::Options options;
  options.temp_prefix = w.r.prefix;
  options.known = &known;
  options.expected = w.expected;
  // What the interrupted run said would arrive, as the round lists it.
  auto arriving = w.r.db->load_intents<Arriving>(engine::record::kArrivingPrefix);
  ASSERT_TRUE(arriving.ok());
  for (const auto& [key, a] : *arriving) {
    scan::Expected e{a.body.content, {}};
    for (const Link& l : a.links) e.names.push_back(l.name.bytes());
    for (const Link& l : a.names) e.names.push_back(l.name.bytes());
    options.expected.push_back(std::move(e));
  }
  for (const std::string& t : w.r.temporaries()) {
    const std::filesystem::path p(t);
    Path folder;
    for (const auto& part : p.parent_path()) folder.push_back(nm(part.string()));
    const std::string name = p.filename().string();
    auto dir = w.r.dir.open_path(std::span<const Name>(folder));
    ASSERT_TRUE(dir.ok());
    if (scan::aside_holds_edit(*dir, name, options)) {
      auto kept = keep_rescued_temp(w.r.at(), kDeviceName, folder, name, own_name(w.r.prefix, name), kDate);
      ASSERT_TRUE(kept.ok()) << kept.error().to_string();
    } else {
      ASSERT_TRUE(remove_stale_temp(w.r.at(), folder, name).ok()) << t;
    }
  }
}

// Recovery, the leftovers and the checks every case shares.
void recover_and_check(World& w, const Case& c, bool finished) {
  auto notes = recover(w.r.at());
  ASSERT_TRUE(notes.ok()) << notes.error().to_string();
  handle_leftovers(w);
  EXPECT_TRUE(w.r.staged().empty());
  EXPECT_TRUE(w.r.temporaries().empty());
  EXPECT_TRUE(w.r.keys<StageIntent>("stage/").empty());
  EXPECT_TRUE(w.r.keys<RelinkIntent>("relink/").empty());
  EXPECT_TRUE(w.r.keys<ModeIntent>("mode/").empty());
  EXPECT_EQ(w.r.keys<NoteIntent>("note/").size(), 1u) << "a note waits for the round's commit";
  // Everything found its own place: nothing had to surface under a
  // recovered name.
  for (const auto& e : std::filesystem::directory_iterator(w.r.tmp.path())) {
    const std::string n = e.path().filename().string();
    EXPECT_FALSE(n.starts_with("recovered-") || n.find("(recovered from interrupted sync") != std::string::npos) << n;
  }
  c.check(w, finished);
  // A second recovery finds nothing left to do.
  auto again = recover(w.r.at());
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());
}

std::function<void(World&)> steps_of(const Case& c) {
  return [&c](World& w) {
    // The whole run is given the round's rows and the server's tree.
    ApplyInputs inputs;
    if (c.whole_run) {
      inputs.rows = &w.rows;
      inputs.server = &w.server;
    }
    RunState a(w.r.at(), w.current, std::move(inputs));
    a.is_superuser = false;  // the tests run as root: take the owner's path
    c.run(w, a);
    if (!c.whole_run) store_rows(w, a);
  };
}

void fresh(World& w, const Case& c) {
  NoteIntent note{id(99), "a note of the interrupted run"};
  ASSERT_TRUE(w.r.db->put_intent(engine::record::note_key(note), note).ok());
  c.setup(w);
}

// The crash points of the case's steps; the run that passes them all is
// checked too.
std::vector<std::string> trace_of(const Case& c) {
  World w;
  fresh(w, c);
  std::vector<std::string> points = traced_in_child(w, steps_of(c));
  SCOPED_TRACE(std::string(c.name) + ", not killed");
  recover_and_check(w, c, true);
  return points;
}

void run_matrix(const Case& c, std::size_t at_least) {
  const std::vector<std::string> points = trace_of(c);
  EXPECT_GE(points.size(), at_least) << c.name << ": fewer crash points than expected";
  for (std::size_t n = 1; n <= points.size(); ++n) {
    SCOPED_TRACE(std::string(c.name) + ", killed at point " + std::to_string(n) + ": " + points[n - 1]);
    World w;
    fresh(w, c);
    if (!in_child(w, n, -1, steps_of(c))) {
      ADD_FAILURE() << "not killed";
      continue;
    }
    if (c.meanwhile) c.meanwhile(w, points[n - 1]);
    recover_and_check(w, c, false);
    if (::testing::Test::HasFatalFailure()) return;
  }
  std::printf("%s: killed at %zu points\n", c.name, points.size());
}

// Recovery and the leftovers, as the next sync runs them.
void cleanup(World& w) {
  auto notes = recover(w.r.at());
  if (!notes.ok()) child_fails("recover: " + notes.error().to_string());
  handle_leftovers(w);
}

// The case killed at its point named `at`, then the recovery after it
// killed at each of its own points in turn: an interrupted recovery is
// itself recovered by the next one.
void run_nested(const Case& c, const std::string& at) {
  const std::vector<std::string> points = trace_of(c);
  const auto it = std::find(points.begin(), points.end(), at);
  ASSERT_NE(it, points.end()) << at;
  const std::uint64_t n = static_cast<std::uint64_t>(it - points.begin()) + 1;
  std::vector<std::string> inner;
  {
    World w;
    fresh(w, c);
    ASSERT_TRUE(in_child(w, n, -1, steps_of(c)));
    if (c.meanwhile) c.meanwhile(w, at);
    inner = traced_in_child(w, cleanup);
  }
  EXPECT_GE(inner.size(), 2u) << "recovery has work to do after " << at;
  for (std::size_t m = 1; m <= inner.size(); ++m) {
    SCOPED_TRACE(std::string(c.name) + ", killed at " + at + ", recovery killed at " + inner[m - 1]);
    World w;
    fresh(w, c);
    ASSERT_TRUE(in_child(w, n, -1, steps_of(c)));
    if (c.meanwhile) c.meanwhile(w, at);
    EXPECT_TRUE(in_child(w, m, -1, cleanup));
    recover_and_check(w, c, false);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The name a file of `bytes` holds: old, new, or absent.
void old_or_new(World& w, const std::string& rel_path, bool finished, bool may_be_absent = false) {
  if (!exists(w.r / rel_path)) {
    EXPECT_TRUE(may_be_absent && !finished) << rel_path << " is gone";
    return;
  }
  const std::string got = w.read(rel_path);
  EXPECT_TRUE(got == kOld || got == kNew) << rel_path << " holds \"" << got << "\"";
  if (finished) {
    EXPECT_EQ(got, kNew) << rel_path;
  }
}

// -- The cases

const ObjectId kDocs = id(1);
const ObjectId kSub = id(2);

Case create_file() {
  return {"create a file",
          [](World& w) {
            w.folder(kDocs, kRootId, "docs");
            w.scanned({{kDocs, {{kRootId, "docs"}}}});
            w.expected.push_back({w.body(kNew).content, {"new.txt"}});
          },
          [](World& w, RunState& a) {
            must(create_object(a, id(10), Link(kDocs, nm("new.txt")), w.body(kNew)), "create");
          },
          [](World& w, bool finished) {
            if (exists(w.r / "docs/new.txt") || finished) {
              EXPECT_EQ(w.read("docs/new.txt"), kNew);
            }
          }};
}

Case create_folder() {
  return {"create a folder", [](World&) {},
          [](World&, RunState& a) {
            RevisionBody dir;
            dir.content = Content::dir();
            dir.metadata.mode = 0755;
            must(create_object(a, id(10), Link(kRootId, nm("made")), dir), "create");
          },
          [](World& w, bool finished) {
            if (finished) {
              EXPECT_TRUE(std::filesystem::is_directory(w.r / "made"));
            }
            if (exists(w.r / "made")) {
              EXPECT_TRUE(std::filesystem::is_empty(w.r / "made"));
            }
          }};
}

Case replace_file() {
  return {"update a file",
          [](World& w) {
            w.file(id(10), kRootId, "a.txt", kOld);
            w.scanned({{id(10), {{kRootId, "a.txt"}}}});
            w.expected.push_back({w.body(kNew).content, {"a.txt"}});
          },
          [](World& w, RunState& a) {
            std::map<ObjectId, TNode> targets;
            targets[id(10)].body = w.body(kNew);
            targets[id(10)].body.metadata = a.current.at(id(10)).metadata;
            must(place_objects(a, targets), "update");
            if (!a.changed.empty() || !a.not_applied.empty()) child_fails("the update was skipped");
          },
          [](World& w, bool finished) { old_or_new(w, "a.txt", finished); }};
}

Case replace_hard_links() {
  return {"update a file with three hard links",
          [](World& w) {
            w.folder(kSub, kRootId, "sub");
            w.file(id(10), kRootId, "a", kOld);
            ::link((w.r / "a").c_str(), (w.r / "b").c_str());
            ::link((w.r / "a").c_str(), (w.r / "sub/c").c_str());
            w.scanned({{kSub, {{kRootId, "sub"}}}, {id(10), {{kRootId, "a"}, {kRootId, "b"}, {kSub, "c"}}}});
            w.expected.push_back({w.body(kNew).content, {"a", "b", "c"}});
          },
          [](World& w, RunState& a) {
            std::map<ObjectId, TNode> targets;
            targets[id(10)].body = w.body(kNew);
            targets[id(10)].body.metadata = a.current.at(id(10)).metadata;
            must(place_objects(a, targets), "update");
            if (!a.changed.empty() || !a.not_applied.empty()) child_fails("the update was skipped");
          },
          [](World& w, bool finished) {
            for (const char* n : {"a", "b", "sub/c"}) old_or_new(w, n, finished);
            // The links end on one file, whichever it is.
            EXPECT_EQ(ino_of(w.r / "a"), ino_of(w.r / "b"));
            EXPECT_EQ(ino_of(w.r / "a"), ino_of(w.r / "sub/c"));
          }};
}

Case move_file() {
  return {"move a file into a folder",
          [](World& w) {
            w.folder(kSub, kRootId, "sub");
            w.file(id(10), kRootId, "a", kOld);
            w.scanned({{kSub, {{kRootId, "sub"}}}, {id(10), {{kRootId, "a"}}}});
          },
          [](World&, RunState& a) {
            std::map<ObjectId, TNode> decided;
            decided[id(10)].links = {Link(kSub, nm("a2"))};
            must(move_step(a, decided, id(10), Link(kRootId, nm("a")), Link(kSub, nm("a2"))), "move");
          },
          [](World& w, bool finished) {
            EXPECT_NE(exists(w.r / "a"), exists(w.r / "sub/a2"));
            const std::string at = exists(w.r / "a") ? "a" : "sub/a2";
            EXPECT_EQ(w.read(at), kOld);
            if (finished) {
              EXPECT_EQ(at, "sub/a2");
            }
          }};
}

Case swap_files() {
  return {"swap two files through the stage",
          [](World& w) {
            write_file(w.r / "a", "A");
            write_file(w.r / "b", "B");
            w.current[id(10)].content = w.r.content("A");
            w.current[id(11)].content = w.r.content("B");
            w.scanned({{id(10), {{kRootId, "a"}}}, {id(11), {{kRootId, "b"}}}});
          },
          [](World&, RunState& a) {
            std::map<ObjectId, TNode> decided;
            decided[id(10)].links = {Link(kRootId, nm("b"))};
            decided[id(11)].links = {Link(kRootId, nm("a"))};
            const Link parked(kRootId, stage::name(id(10), 1));
            must(move_step(a, decided, id(10), Link(kRootId, nm("a")), parked), "park");
            must(move_step(a, decided, id(11), Link(kRootId, nm("b")), Link(kRootId, nm("a"))), "move");
            must(move_step(a, decided, id(10), parked, Link(kRootId, nm("b"))), "unpark");
          },
          [](World& w, bool finished) {
            const std::string a = w.read("a");
            const std::string b = w.read("b");
            EXPECT_TRUE((a == "A" && b == "B") || (a == "B" && b == "A")) << a << " " << b;
            if (finished) {
              EXPECT_EQ(a, "B");
            }
          }};
}

Case remove_file() {
  return {"remove a file",
          [](World& w) {
            w.file(id(10), kRootId, "gone.txt", kOld);
            w.scanned({{id(10), {{kRootId, "gone.txt"}}}});
          },
          [](World&, RunState& a) { must(unlink_object(a, id(10), Link(kRootId, nm("gone.txt"))), "unlink"); },
          [](World& w, bool finished) {
            if (finished) {
              EXPECT_FALSE(exists(w.r / "gone.txt"));
            }
            if (exists(w.r / "gone.txt")) {
              EXPECT_EQ(w.read("gone.txt"), kOld);
            }
          }};
}

// In a read-only folder, so that both the step and the keeping of the edit
// widen the folder for a moment.
Case remove_edited_file() {
  return {"remove a file edited while set aside",
          [](World& w) {
            w.folder(kDocs, kRootId, "ro");
            w.file(id(10), kDocs, "gone.txt", kOld);
            ::chmod((w.r / "ro").c_str(), 0555);
            w.scanned({{kDocs, {{kRootId, "ro"}}}, {id(10), {{kDocs, "gone.txt"}}}});
          },
          [](World&, RunState& a) { must(unlink_object(a, id(10), Link(kDocs, nm("gone.txt"))), "unlink"); },
          [](World& w, bool finished) {
            EXPECT_EQ(mode_of(w.r / "ro"), 0555u);
            if (finished) {
              EXPECT_FALSE(exists(w.r / "ro/gone.txt"));
            }
            if (exists(w.r / "ro/gone.txt")) {
              EXPECT_EQ(w.read("ro/gone.txt"), kOld);
            }
            const std::string kept = "ro/gone (conflict laptop 2026-12-17).txt";
            EXPECT_EQ(exists(w.r / kept), w.edited);
            if (w.edited) {
              EXPECT_EQ(w.read(kept), kEdit);
            }
          },
          // The user writes to the file under its aside name before the sync
          // removes it: the edit is its only copy and must be kept.
          [](World& w, const std::string& point) {
            if (point != "unlink: set aside") return;
            const std::vector<std::string> asides = w.r.temporaries();
            ASSERT_EQ(asides.size(), 1u);
            ::chmod((w.r / "ro").c_str(), 0755);
            write_file(w.r / asides[0], std::string(kEdit));
            w.edited = true;
            ::chmod((w.r / "ro").c_str(), 0555);
          }};
}

Case remove_folder_through_stage() {
  return {"remove a folder through the stage",
          [](World& w) {
            w.folder(kSub, kRootId, "old");
            w.file(id(10), kSub, "x", kOld);
            w.scanned({{kSub, {{kRootId, "old"}}}, {id(10), {{kSub, "x"}}}});
          },
          [](World&, RunState& a) {
            must(unlink_object(a, id(10), Link(kSub, nm("x"))), "unlink the file");
            const Link parked(kRootId, stage::name(kSub, 1));
            must(move_step(a, {}, kSub, Link(kRootId, nm("old")), parked), "park the folder");
            must(unlink_object(a, kSub, parked), "remove the folder");
          },
          [](World& w, bool finished) {
            if (finished) {
              EXPECT_FALSE(exists(w.r / "old"));
            }
            if (exists(w.r / "old/x")) {
              EXPECT_EQ(w.read("old/x"), kOld);
            }
            if (exists(w.r / "old")) {
              EXPECT_TRUE(std::filesystem::is_directory(w.r / "old"));
            }
          }};
}

Case create_in_read_only_folder() {
  return {"create a file in a read-only folder",
          [](World& w) {
            w.folder(kDocs, kRootId, "ro");
            w.file(id(11), kDocs, "old", kOld);
            ::chmod((w.r / "ro").c_str(), 0555);
            w.scanned({{kDocs, {{kRootId, "ro"}}}, {id(11), {{kDocs, "old"}}}});
            w.expected.push_back({w.body(kNew).content, {"new"}});
          },
          [](World& w, RunState& a) {
            must(create_object(a, id(10), Link(kDocs, nm("new")), w.body(kNew)), "create");
            std::map<ObjectId, TNode> targets;
            targets[id(11)].body = w.body(kNew);
            targets[id(11)].body.metadata = a.current.at(id(11)).metadata;
            must(place_objects(a, targets), "update");
          },
          [](World& w, bool finished) {
            EXPECT_EQ(mode_of(w.r / "ro"), 0555u);
            old_or_new(w, "ro/old", finished);
            if (exists(w.r / "ro/new") || finished) {
              EXPECT_EQ(w.read("ro/new"), kNew);
            }
          }};
}

// The applier's whole run over a root with several kinds of difference
// (each step's own points are the cases above; the run adds its records,
// its batches and its folder pass): new content, two files trading names
// through the stage, a new file in a read-only folder and another in a new
// folder.
Case whole_run() {
  Case c{"the applier's whole run",
         [](World& w) {
           w.folder(kDocs, kRootId, "dir");
           w.folder(id(4), kRootId, "ro");
           w.file(id(12), kRootId, "changed.txt", kOld);
           w.file(id(13), kRootId, "x", "X");
           w.file(id(14), kRootId, "y", "Y");
           ::chmod((w.r / "ro").c_str(), 0555);
           w.scanned({{kDocs, {{kRootId, "dir"}}},
                      {id(4), {{kRootId, "ro"}}},
                      {id(12), {{kRootId, "changed.txt"}}},
                      {id(13), {{kRootId, "x"}}},
                      {id(14), {{kRootId, "y"}}}});
           w.keep(kDocs, {Link(kRootId, nm("dir"))});
           w.keep(id(4), {Link(kRootId, nm("ro"))});
           w.decide(id(12), {Link(kRootId, nm("changed.txt"))},
                    RevisionBody{w.body(kNew).content, w.current.at(id(12)).metadata});
           w.keep(id(13), {Link(kRootId, nm("y"))});
           w.keep(id(14), {Link(kRootId, nm("x"))});
           w.decide(id(20), {Link(id(4), nm("in.txt"))}, w.body(kNew));
           RevisionBody folder;
           folder.content = Content::dir();
           folder.metadata.mode = 0755;
           w.decide(id(21), {Link(kRootId, nm("newdir"))}, folder);
           w.decide(id(22), {Link(id(21), nm("n.txt"))}, w.body(kNew));
         },
         [](World& w, RunState& a) {
           Decisions d;
           d.tree = &w.decided;
           auto applied = run_steps(std::move(a), d);
           if (!applied.ok()) child_fails("run: " + applied.error().to_string());
           if (!applied->changed.empty() || !applied->not_applied.empty()) child_fails("a step was skipped");
         },
         [](World& w, bool finished) {
           old_or_new(w, "changed.txt", finished);
           const std::string x = w.read("x"), y = w.read("y");
           EXPECT_TRUE((x == "X" && y == "Y") || (x == "Y" && y == "X")) << x << " " << y;
           EXPECT_EQ(mode_of(w.r / "ro"), 0555u);
           for (const char* n : {"ro/in.txt", "newdir/n.txt"}) {
             if (exists(w.r / n) || finished) {
               EXPECT_EQ(w.read(n), kNew) << n;
             }
           }
           if (finished) {
             EXPECT_EQ(x, "Y");
           }
         }};
  c.whole_run = true;
  return c;
}

TEST(CrashMatrix, CreateAFile) { run_matrix(create_file(), 3); }
TEST(CrashMatrix, CreateAFolder) { run_matrix(create_folder(), 2); }
TEST(CrashMatrix, UpdateAFile) { run_matrix(replace_file(), 5); }
TEST(CrashMatrix, UpdateAFileWithHardLinks) { run_matrix(replace_hard_links(), 12); }
TEST(CrashMatrix, MoveAFile) { run_matrix(move_file(), 2); }
TEST(CrashMatrix, SwapTwoFilesThroughTheStage) { run_matrix(swap_files(), 6); }
TEST(CrashMatrix, RemoveAFile) { run_matrix(remove_file(), 3); }
TEST(CrashMatrix, RemoveAFileEditedWhileSetAside) { run_matrix(remove_edited_file(), 5); }
TEST(CrashMatrix, RemoveAFolderThroughTheStage) { run_matrix(remove_folder_through_stage(), 6); }
TEST(CrashMatrix, ChangeInAReadOnlyFolder) { run_matrix(create_in_read_only_folder(), 6); }

TEST(CrashMatrix, TheApplierSWholeRun) { run_matrix(whole_run(), 20); }

TEST(CrashMatrix, InterruptedRecoveryOfHardLinks) {
  run_nested(replace_hard_links(), "replace: exchanged");
}
TEST(CrashMatrix, InterruptedRecoveryOfAParkedFile) {
  run_nested(swap_files(), "move: renamed");
}
TEST(CrashMatrix, InterruptedRecoveryOfAnEdit) { run_nested(remove_edited_file(), "unlink: set aside"); }

}  // namespace
}  // namespace tovik::apply
