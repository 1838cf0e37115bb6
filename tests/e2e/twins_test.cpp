// Twins end to end: root `a` on an ordinary disk, root `b` on a disk that
// takes `A.txt` and `a.txt` for one entry (the test build's folding FUSE
// file system). Each case is a list of changes and syncs; after every sync
// the server's journal holds no deletion of a file someone wrote, and every
// content written lives in one of the two trees, and in `a` once it synced.
#include <sqlite3.h>
#include <sys/stat.h>

#include <functional>
#include <set>
#include <regex>

#include "e2e_testutil.h"
#include "testutil/folding_mount.h"

namespace tovik::e2e {
namespace {

namespace fs = std::filesystem;

std::string from_base64(const std::string& text) {
  static const std::string kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0, value = 0;
  for (char c : text) {
    const std::size_t d = kDigits.find(c);
    if (d == std::string::npos) break;
    value = (value << 6) | static_cast<unsigned>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xff);
    }
  }
  return out;
}

// The server's journal of a folder, one line per operation: its
// kind and the name it acts on ("create a.txt", "unlink A.txt").
std::vector<std::string> journal(const std::string& data, const std::string& folder) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((data + "/server.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    ADD_FAILURE() << "cannot open the server's journal";
    return out;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT ops FROM journal JOIN folders ON folders.id = journal.folder "
                     "WHERE folders.name = ?1 OR folders.ns = ?1 ORDER BY seq",
                     -1, &st, nullptr);
  sqlite3_bind_text(st, 1, folder.c_str(), -1, SQLITE_TRANSIENT);
  static const std::regex op(R"re("op":"([a-z]+)")re");
  static const std::regex name(R"re("name":"([^"]*)")re");
  while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
    const std::string ops(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    for (auto it = std::sregex_iterator(ops.begin(), ops.end(), op); it != std::sregex_iterator(); ++it) {
      const std::size_t from = static_cast<std::size_t>(it->position(0));
      const std::size_t next = ops.find("\"op\":\"", from + 1);
      const std::string one = ops.substr(from, next == std::string::npos ? std::string::npos : next - from);
      std::smatch n;
      std::string line = (*it)[1];
      if (std::regex_search(one, n, name)) line += " " + from_base64(n[1].str());
      out.push_back(line);
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// Every file's content in a tree, by path.
std::map<std::string, std::string> files_of(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& [path, d] : tree_of(root)) {
    if (!fs::is_regular_file(fs::symlink_status(root + "/" + path))) continue;
    out[path] = slurp(root + "/" + path);
  }
  return out;
}

// The names in a folder as the disk keeps them, but `.tovik`.
std::set<std::string> names_in(const std::string& folder) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename() != ".tovik") out.insert(entry.path().filename().string());
  return out;
}

bool holds(const std::map<std::string, std::string>& files, const std::string& bytes) {
  return std::any_of(files.begin(), files.end(), [&](const auto& f) { return f.second == bytes; });
}

// Each case of the table below is a test of its own (ctest runs them side
// by side); the parameter is its place in the table.
class Twins : public TovikTest, public ::testing::WithParamInterface<std::size_t> {
 protected:
  void SetUp() override {
    TovikTest::SetUp();
    if (!mount_.mounted()) GTEST_SKIP() << "no file system that folds names can be mounted: " << mount_.reason();
  }

  // A server folder of its own, with root `a` here and root `b` on the
  // folding disk.
  void fresh(const std::string& name) {
    server_.add_folder(name);
    server_.grant("me", name, "manage");
    a_ = folder("a-" + name);
    b_ = mount_ / ("b-" + name);
    fs::create_directories(b_);
    for (const auto& [root, device] : {std::pair{a_, "one"}, std::pair{b_, "two"}}) {
      Ran r = tovik({"init", root, "--server", server_.url(), "--token-file", token_file_, "--device-name", device,
                     "--folder", name});
      ASSERT_EQ(r.code, 0) << r.err;
    }
  }

  testutil::FoldingMount mount_;
  std::string a_, b_;
};

// One step of a case: a change on a root, or a sync of it with what its
// output must and must not say.
struct Step {
  char root = 'a';
  std::function<void(const std::string& root)> change;  // none: a sync
  int code = 0;
  std::vector<std::string> says, never;
};

Step change(char root, std::function<void(const std::string&)> f) { return Step{root, std::move(f), 0, {}, {}}; }
Step sync_of(char root, int code = 0, std::vector<std::string> says = {}, std::vector<std::string> never = {}) {
  return Step{root, nullptr, code, std::move(says), std::move(never)};
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct TwinCase {
  std::string name;
  std::vector<std::string> written;  // every content someone wrote
  std::vector<std::string> on_a;     // what `a` holds in the end
  std::vector<Step> steps;
};

std::vector<TwinCase> make_twin_cases() {
  static const std::string big(4 << 20, 'R');
  using Case = TwinCase;
  const std::string twin_skip = "the server has this name in another form";
  const std::string unholdable = "this filesystem cannot hold this name";
  const std::vector<Case> cases = {
      // The server's twins reach a disk that holds only one of them: the
      // other is a skip, told once a sync, and the sync ends at once, not
      // fully synced while something of the server's is not here.
      {"server twins",
       {"small readme", big, "new"},
       {"small readme", big, "new"},
       {change('a',
               [](const std::string& r) {
                 write(r + "/Readme.txt", "small readme");
                 write(r + "/README.txt", big);
               }),
        sync_of('a'),
        change('b', [](const std::string& r) { write(r + "/new.txt", "new"); }),
        sync_of('b', 3, {unholdable}, {"kept changing"}),
        sync_of('b', 3, {unholdable}, {"kept changing"}),
        sync_of('a')}},
      // A new name here that the server has in another form is held back
      // and told once, as the server's form; the server's entry stays, also
      // when the same sync sends something else up.
      {"reverse twins",
       {"from one", "from two", "other"},
       {"from one", "other"},
       {change('a', [](const std::string& r) { write(r + "/A.txt", "from one"); }),
        sync_of('a'),
        change('b',
               [](const std::string& r) {
                 write(r + "/a.txt", "from two");
                 write(r + "/other.txt", "other");
               }),
        sync_of('b', 3, {twin_skip}, {unholdable}),
        sync_of('b', 3, {twin_skip}, {unholdable}),
        sync_of('a')}},
      // Renamed here to the server's form, with other bytes: both kept, as
      // when both devices made the same name.
      {"renamed to the server's form",
       {"from one", "from two", "deep one", "deep two"},
       {"from one", "from two", "deep one", "deep two"},
       {change('a',
               [](const std::string& r) {
                 write(r + "/A.txt", "from one");
                 write(r + "/Proj/same.txt", "deep one");
               }),
        sync_of('a'),
        change('b',
               [](const std::string& r) {
                 write(r + "/a.txt", "from two");
                 write(r + "/Proj/SAME.txt", "deep two");
               }),
        sync_of('b', 3, {"(on the server `A.txt`, here `a.txt`)", "(on the server `same.txt`, here `SAME.txt`)"}),
        change('b',
               [](const std::string& r) {
                 fs::rename(r + "/a.txt", r + "/moving");
                 fs::rename(r + "/moving", r + "/A.txt");
                 fs::rename(r + "/Proj/SAME.txt", r + "/Proj/moving");
                 fs::rename(r + "/Proj/moving", r + "/Proj/same.txt");
               }),
        sync_of('b', 0, {"the name A.txt was taken on another device; both kept",
                         "the name same.txt was taken on another device; both kept"}),
        sync_of('a'),
        sync_of('b')}},
      // A file of two names, one of which the disk holds for another entry:
      // it comes here at the other name, and the name it cannot have is a
      // skip, not a step that fails in every pass.
      {"hard link at a twin's name",
       {"twin", "linked"},
       {"twin", "linked"},
       {change('a', [](const std::string& r) { write(r + "/F0", "twin"); }),
        sync_of('a'),
        sync_of('b'),
        change('a',
               [](const std::string& r) {
                 write(r + "/f0", "linked");
                 fs::create_hard_link(r + "/f0", r + "/g");
               }),
        sync_of('a'),
        sync_of('b', 3, {unholdable}, {"keeps changing", "kept changing"}),
        sync_of('b', 3, {unholdable}, {"keeps changing", "kept changing"}),
        sync_of('a')}},
      // The server gives a file another spelling of its name: the disk
      // that folds names takes it through a name of its own rather than
      // failing the rename in every pass.
      {"respelled on the server",
       {"one", "two"},
       {"one", "two"},
       {change('a',
               [](const std::string& r) {
                 write(r + "/F0", "one");
                 write(r + "/G0", "two");
               }),
        sync_of('a'),
        sync_of('b'),
        change('a', [](const std::string& r) { fs::rename(r + "/F0", r + "/f0"); }),
        sync_of('a'),
        sync_of('b', 0, {}, {"keeps changing", "kept changing"}),
        change('b', [](const std::string& r) { EXPECT_EQ(names_in(r), (std::set<std::string>{"G0", "f0"})); }),
        sync_of('b')}},
      // Two twins swap their spellings on the server: the one held here
      // takes its new spelling, the other stays a skip.
      {"twins swapped on the server",
       {"upper", "lower"},
       {"upper", "lower"},
       {change('a', [](const std::string& r) { write(r + "/F0", "upper"); }),
        sync_of('a'),
        sync_of('b'),
        change('a', [](const std::string& r) { write(r + "/f0", "lower"); }),
        sync_of('a'),
        sync_of('b', 3, {unholdable}),
        change('a',
               [](const std::string& r) {
                 fs::rename(r + "/F0", r + "/x");
                 fs::rename(r + "/f0", r + "/F0");
                 fs::rename(r + "/x", r + "/f0");
               }),
        sync_of('a'),
        sync_of('b', 3, {unholdable}, {"keeps changing", "kept changing"}),
        change('b',
               [](const std::string& r) {
                 EXPECT_EQ(names_in(r), std::set<std::string>{"f0"});
                 EXPECT_EQ(slurp(r + "/f0"), "upper");
               }),
        sync_of('b', 3, {unholdable}, {"keeps changing", "kept changing"}),
        sync_of('a')}},
  };
  return cases;
}

// The table, made once per process.
const std::vector<TwinCase>& twin_cases() {
  static const std::vector<TwinCase> table = make_twin_cases();
  return table;
}

TEST_P(Twins, NothingWrittenIsLostAndEverySyncEnds) {
  const std::vector<TwinCase>& cases = twin_cases();
  ASSERT_LT(GetParam(), cases.size());
  const TwinCase& c = cases[GetParam()];
  SCOPED_TRACE(c.name);
  const std::string folder_name = "case" + std::to_string(GetParam() + 1);
  fresh(folder_name);
  std::size_t step_no = 0;
  std::set<std::string> seen;  // written and found in a tree: never to vanish again
  for (const Step& s : c.steps) {
    ++step_no;
    const std::string& root = s.root == 'a' ? a_ : b_;
    if (s.change) {
      s.change(root);
    } else {
      Ran r = sync(root);
      const std::string trace =
          "step " + std::to_string(step_no) + ", sync of " + s.root + ":\n" + r.out + r.err;
      EXPECT_EQ(r.code, s.code) << trace;
      for (const std::string& w : s.says) EXPECT_EQ(count_of(r.out, w), 1u) << w << "\n" << trace;
      for (const std::string& w : s.never) EXPECT_EQ(r.out.find(w), std::string::npos) << w << "\n" << trace;
      for (const std::string& line : journal(server_.data(), folder_name))
        EXPECT_FALSE(line.starts_with("unlink")) << line << "\n" << trace;
      const auto fa = files_of(a_), fb = files_of(b_);
      for (const std::string& w : seen)
        EXPECT_TRUE(holds(fa, w) || holds(fb, w)) << "lost: " << w.substr(0, 20) << "\n" << trace;
    }
    const auto fa = files_of(a_), fb = files_of(b_);
    for (const std::string& w : c.written)
      if (holds(fa, w) || holds(fb, w)) seen.insert(w);
  }
  EXPECT_EQ(seen.size(), c.written.size());
  const auto fa = files_of(a_);
  for (const std::string& w : c.on_a) EXPECT_TRUE(holds(fa, w)) << "not on a: " << w.substr(0, 20);
}

INSTANTIATE_TEST_SUITE_P(Cases, Twins, ::testing::Range<std::size_t>(0, twin_cases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return test_case_name(twin_cases()[info.param].name);
                         });

}  // namespace
}  // namespace tovik::e2e
