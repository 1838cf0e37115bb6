// `tovik log`, `history`, `restore` and `conflicts` as a user runs them,
// on roots of one tovik-server folder whose history was made by syncs (and
// one commit of a note sent by hand): the lines they print, what a restore
// commits and what the sync after it brings to the disk.
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "e2e_testutil.h"
#include "engine/client/client.h"
#include "protocol/wire_api.h"

namespace tovik::e2e {
namespace {

namespace fs = std::filesystem;

// Fixture for the tests below. It adds to TovikTest a second user with her own token file, and two
// ways to reach the server without the command line: op_counts reads the journal and commit writes
// to it, both with the first user's token.
class History : public TovikTest {
 protected:
  // A second user, "ann", who may write to "home", and her token file.
  std::string ann_token() {
    // The token file doubles as the mark that ann exists: the user is added and granted access
    // only when it is missing, so a test may call this as often as it likes.
    const std::string file = place_.path() + "/ann-token";
    if (!fs::exists(file)) {
      std::ofstream(file) << server_.add_user("ann") << "\n";
      server_.grant("ann", "home", "write");
    }
    return file;
  }
  // ASSERT_EQ returns only from this helper, so after a failed init the calling test is marked
  // failed but still runs on.
  void init_as(const std::string& root, const std::string& device, const std::string& token_file) {
    Ran r = tovik({"init", root, "--server", server_.url(), "--token-file", token_file, "--device-name", device});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  // The number of operations of each change of the journal.
  std::map<std::uint64_t, std::size_t> op_counts() {
    // Keyed by sequence, so a test can look up the count of one commit. Reading starts at 0 to
    // take in the journal from its beginning, and RetryMode::Never makes a server that is down
    // fail the test at once.
    std::map<std::uint64_t, std::size_t> out;
    auto c = client::Client::create(client::Settings{server_.url(), "home", server_.token(), false},
                                    client::RetryMode::Never);
    EXPECT_TRUE(c.ok());
    auto page = c->changes(0);
    EXPECT_TRUE(page.ok());
    for (const Change& ch : page->changes) out[ch.seq] = ch.ops.size();
    return out;
  }
  // Sends one commit of these operations as the device "by hand" of "me".
  std::uint64_t commit(std::vector<Op> ops) {
    auto c = client::Client::create(client::Settings{server_.url(), "home", server_.token(), false},
                                    client::RetryMode::Never);
    EXPECT_TRUE(c.ok()) << c.error().to_string();
    if (!c.ok()) return 0;
    // The operation and device IDs are fresh on each call, so two calls are never the same commit.
    // A call can succeed and still not hold Committed, hence the check of the variant below; on
    // either failure the result is 0.
    auto answer = c->commit(CommitRequest{OpId::random(), DeviceId::random(), "by hand", std::move(ops)});
    EXPECT_TRUE(answer.ok() && std::holds_alternative<Committed>(answer->value));
    return answer.ok() && std::holds_alternative<Committed>(answer->value) ? std::get<Committed>(answer->value).seq
                                                                            : 0;
  }
};

// The lines of an output, each with its time ("YYYY-MM-DD hh:mm:ssZ" after
// the sequence column) replaced by "T" and every 32-digit identifier by "R",
// once checked to be of that form.
std::vector<std::string> shapes(const std::string& out) {
  // The eight characters and two spaces in front are the sequence column. A line of another form,
  // such as the note line under a change, does not match and passes through as it is, so a
  // malformed time shows up as a mismatch in the comparison.
  static const std::regex time(R"(^(.{8}  )\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ(  .*)$)");
  static const std::regex ident("[0-9a-f]{32}");
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    line = std::regex_replace(line, time, "$1T$2");
    lines.push_back(std::regex_replace(line, ident, "R"));
  }
  return lines;
}

// Right-aligns a sequence in the 8 columns the commands print: 12 becomes six spaces and "12". The
// number may have at most 8 digits, since the subtraction is unsigned and would wrap.
std::string seq8(std::uint64_t seq) {
  std::string s = std::to_string(seq);
  return std::string(8 - s.size(), ' ') + s;
}

// Makes six commits in a known order, keeping the sequence of each, then compares whole outputs
// with lines built from those sequences. Root b uses ann's token, so that the log has two users to
// tell apart.
TEST_F(History, LogAndHistoryOfChangesMadeBySyncs) {
  const auto roots = root_folders({"a", "b"});
  const std::string &a = roots[0], &b = roots[1];
  init(a, "one");
  init_as(b, "two", ann_token());

  write(a + "/notes.txt", "first\n");
  const std::uint64_t created = synced(a);
  write(a + "/notes.txt", "second, longer\n");
  // The mode changes before the sync, so new text and new mode travel together and history shows
  // one revision for both. The leading 4 is the setuid bit, which has to survive as well: the
  // lines below expect 4755.
  ASSERT_EQ(::chmod((a + "/notes.txt").c_str(), 04755), 0);
  const std::uint64_t edited = synced(a);
  fs::create_directory(a + "/docs");
  const std::uint64_t folder = synced(a);
  fs::rename(a + "/notes.txt", a + "/renamed.txt");
  const std::uint64_t renamed = synced(a);
  const ObjectId n1 = ObjectId::random(), n2 = ObjectId::random();
  RevisionBody dir{Content::dir(), {}};
  dir.metadata.mode = 0755;
  // One commit of three operations. The note hangs on n1 and also names n2 and the root, which is
  // why the log speaks of 3 files and folders.
  const std::uint64_t noted = commit({Op::Create{n1, RevisionId::random(), dir, Link(kRootId, Name::trusted("n1")), {}},
                                      Op::Create{n2, RevisionId::random(), dir, Link(kRootId, Name::trusted("n2")), {}},
                                      Op::Note{n1, "looked over by hand", {n2, kRootId}}});
  // Root b has to catch up before it edits: renamed.txt reaches its disk only with this sync.
  // Having nothing of its own to send, it ends at the sequence of the commit made by hand.
  ASSERT_EQ(synced(b), noted);
  write(b + "/renamed.txt", "third\n");
  const std::uint64_t by_ann = synced(b);

  // A sync may also send the root folder's own metadata: the counts are
  // the journal's.
  auto ops = op_counts();
  // One entry for each commit above: created, edited, folder, renamed, noted and by_ann. The
  // lookups in count rely on it, because operator[] would quietly give 0 for a sequence that is
  // not there.
  ASSERT_EQ(ops.size(), 6u);
  auto count = [&](std::uint64_t seq) { return std::to_string(ops[seq]) + " op(s)"; };
  // Oldest first. Device and user share a column of 17 characters with its padding, so "one (me)"
  // is followed by 9 spaces and "by hand (me)" by 5.
  const std::vector<std::string> all = {
      seq8(created) + "  T  one (me)         " + count(created),
      seq8(edited) + "  T  one (me)         " + count(edited),
      seq8(folder) + "  T  one (me)         " + count(folder),
      seq8(renamed) + "  T  one (me)         " + count(renamed),
      seq8(noted) + "  T  by hand (me)     3 op(s)",
      "          note: looked over by hand (3 files and folders)",
      seq8(by_ann) + "  T  two (ann)        " + count(by_ann),
  };
  Ran r = at_root(a, {"log"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(shapes(r.out), all) << r.out;
  EXPECT_EQ(r.err, "");
  r = at_root(a, {"log", "-n", "0"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  // The limit counts changes and not lines: the last two changes take three lines, because the
  // commit by hand has its note under it. They still come oldest first.
  r = at_root(a, {"log", "--limit", "2"});
  EXPECT_EQ(shapes(r.out), std::vector<std::string>(all.end() - 3, all.end())) << r.out;
  r = at_root(a, {"log", "-n", "50"});
  EXPECT_EQ(shapes(r.out), all) << r.out;

  // Three revisions, though the file went through four syncs with a change to it: the rename gave
  // it another name but no new revision. The sizes are those of the texts written, 6, 15 and 6
  // bytes.
  r = at_root(a, {"history", "renamed.txt"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(shapes(r.out), (std::vector<std::string>{
                               seq8(created) + "  T  one              R  0644  6 bytes",
                               seq8(edited) + "  T  one              R  4755  15 bytes",
                               seq8(by_ann) + "  T  two              R  4755  6 bytes",
                           }))
      << r.out;
  // As of before the rename, the old name finds the same object.
  Ran old = at_root(a, {"history", "notes.txt", "--at", std::to_string(folder)});
  ASSERT_EQ(old.code, 0) << old.err;
  // The option chooses which object the path means and does not cut the list: the output is the
  // same to the byte, with ann's later revision in it.
  EXPECT_EQ(old.out, r.out);
  r = at_root(a, {"history", "docs"});
  // A folder has no size, so a dash stands in that column.
  EXPECT_EQ(shapes(r.out), std::vector<std::string>{seq8(folder) + "  T  one              R  0755  -"}) << r.out;

  r = at_root(a, {"history", "notes.txt"});
  EXPECT_EQ(r.code, 1);
  // Without --at the path is looked up at the newest sequence, where the old name is no longer
  // taken.
  EXPECT_EQ(r.err, "tovik: nothing at notes.txt as of sequence " + std::to_string(by_ann) + "\n");
  r = at_root(a, {"history", "renamed.txt", "--at", "5000"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "tovik: sequence 5000 is in the future: the server is at " + std::to_string(by_ann) + "\n");
}

// Notes a sequence, changes the tree in two syncs, then restores four paths to that sequence one
// after another on the same root. Each restore must add to the history and leave what is there now
// in place.
TEST_F(History, RestoreBringsBackAsNewHistory) {
  const auto roots = root_folders({"a", "b"});
  const std::string &a = roots[0], &b = roots[1];
  init(a, "one");
  init(b, "two");

  write(a + "/notes.txt", "old notes\n");
  write(a + "/gone.txt", "soon gone\n");
  write(a + "/docs/a.txt", "a\n");
  write(a + "/proj/.git/HEAD", "ref: main\n");
  const std::uint64_t then = synced(a);

  fs::remove(a + "/gone.txt");
  fs::remove(a + "/notes.txt");
  write(a + "/docs/new.txt", "new\n");
  write(a + "/docs/linked.txt", "linked\n");
  // Two names for one file, one inside docs and one outside, so that restoring docs has to drop
  // the first name without touching the second.
  fs::create_hard_link(a + "/docs/linked.txt", a + "/hard.txt");
  fs::remove(a + "/proj/.git/HEAD");
  // This sync sends the deletions before the same names are written again. Thus notes.txt and HEAD
  // become new objects, and the old ones are deleted objects whose names are taken when they are
  // restored.
  synced(a);
  write(a + "/notes.txt", "new notes\n");
  write(a + "/proj/.git/HEAD", "ref: other\n");
  synced(a);

  const std::string seq = std::to_string(then);
  // Each case is a path to restore and the files, with their bytes, that must be on disk
  // afterwards. A vector keeps the order, which counts because the cases share one root.
  const std::vector<std::pair<std::string, std::map<std::string, std::string>>> cases = {
      // A file deleted since comes back.
      {"gone.txt", {{"gone.txt", "soon gone\n"}}},
      // Its name is taken now: it comes back beside the new one.
      {"notes.txt",
       {{"notes.txt", "new notes\n"}, {"notes (conflict restored seq " + seq + ").txt", "old notes\n"}}},
      // What arrived in the folder leaves it; the hard link elsewhere stays.
      {"docs", {{"docs/a.txt", "a\n"}, {"hard.txt", "linked\n"}}},
      // Inside a .git folder the restored name takes the tag form.
      {"proj/.git/HEAD",
       {{"proj/.git/HEAD", "ref: other\n"},
        {"proj/.git/" +
             name::conflict_name(Name::trusted("HEAD"), "restored", "seq " + seq, 0, name::ConflictForm::Tag).bytes(),
         "ref: main\n"}}},
  };
  for (const auto& [path, files] : cases) {
    Ran r = at_root(a, {"restore", path, "--at", seq});
    ASSERT_EQ(r.code, 0) << path << ":\n" << r.out << r.err;
    EXPECT_TRUE(r.out.starts_with("restored " + path + " as sequence ")) << r.out;
    // The last line comes from the sync that follows the commit. It is what puts the restored
    // files on the disk, so the contents can be read right after the command.
    EXPECT_TRUE(last_line(r.out).starts_with("synced at sequence ")) << r.out;
    for (const auto& [file, bytes] : files) EXPECT_EQ(slurp(a + "/" + file), bytes) << file;
  }
  EXPECT_FALSE(fs::exists(a + "/docs/new.txt"));
  EXPECT_FALSE(fs::exists(a + "/docs/linked.txt"));
  struct stat st {};
  ASSERT_EQ(::stat((a + "/hard.txt").c_str(), &st), 0);
  // The link made above gave the file a count of 2. With docs/linked.txt gone from the disk,
  // hard.txt is the one name left.
  EXPECT_EQ(st.st_nlink, 1u);

  // Nothing to do: said so, nothing committed, and the sync still follows.
  const std::string journal = at_root(a, {"log"}).out;
  Ran r = at_root(a, {"restore", "docs", "--at", seq});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string head = last_line(r.out);
  EXPECT_TRUE(r.out.starts_with("docs is already in that state\n")) << r.out;
  EXPECT_TRUE(head.starts_with("synced at sequence ")) << r.out;
  // With --no-sync the message is the whole output, with no line of a sync after it. The log
  // compared next shows that neither of the two calls added a change.
  r = at_root(a, {"restore", "docs", "--at", seq, "--no-sync"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "docs is already in that state\n");
  EXPECT_EQ(at_root(a, {"log"}).out, journal);

  // The other root takes all of it.
  sync_until_quiet({a, b});
  EXPECT_EQ(tree_of(a), tree_of(b));
}

// Restores by revision ID instead of by sequence: first the refusals, then an older revision, then
// the current one.
TEST_F(History, RestoreARevision) {
  const std::string a = folder("a");
  init(a, "one");
  write(a + "/doc.txt", "version one\n");
  write(a + "/other.txt", "other\n");
  synced(a);
  write(a + "/doc.txt", "version two, longer\n");
  synced(a);

  Ran h = at_root(a, {"history", "doc.txt"});
  ASSERT_EQ(h.code, 0) << h.err;
  // Cuts the ID out of the line: the device column is 17 characters wide with its padding, and the
  // ID has 32 digits. Searching for "one" is unambiguous, since hexadecimal digits contain no "o"
  // or "n"; find gives the first line and rfind the last.
  const std::string first = h.out.substr(h.out.find("one") + 17, 32);
  const std::string second = h.out.substr(h.out.rfind("one") + 17, 32);
  // The offset is found in the history of doc.txt but fits this output too, because the sequence
  // and time columns before the device have a fixed width.
  const std::string other = at_root(a, {"history", "other.txt"}).out.substr(h.out.find("one") + 17, 32);

  struct Refusal {
    std::vector<std::string> args;
    std::string err;
  };
  // A revision of another file is refused even though it exists, so the ID has to belong to the
  // object at the path. The last case has a real ID but a path where nothing is: a revision alone
  // does not bring back a deleted file.
  for (const Refusal& k : std::vector<Refusal>{
           {{"restore", "doc.txt", "--revision", other}, "tovik: doc.txt has no revision " + other + "\n"},
           {{"restore", "doc.txt"}, "tovik: say which state: --at SEQ or --revision ID\n"},
           {{"restore", "doc.txt", "--revision", "zz"}, "tovik: zz is not a revision ID\n"},
           {{"restore", "gone.txt", "--revision", first},
            "tovik: nothing at gone.txt now; to bring back something deleted, use --at SEQ\n"},
       }) {
    Ran r = at_root(a, k.args);
    EXPECT_EQ(r.code, 1) << k.args[1];
    EXPECT_EQ(r.err, k.err);
    EXPECT_EQ(r.out, "");
  }
  // Nothing was sent.
  EXPECT_EQ(shapes(at_root(a, {"log"}).out).size(), 2u);

  Ran r = at_root(a, {"restore", "doc.txt", "--revision", first});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("restored doc.txt as sequence 3 (1 op(s))\n")) << r.out;
  EXPECT_EQ(slurp(a + "/doc.txt"), "version one\n");
  // The current revision still makes one update.
  h = at_root(a, {"history", "doc.txt"});
  // This is the revision that the restore just made, and now the current one. Restoring it changes
  // no byte, yet it is committed as sequence 4, unlike a restore by --at to a state that already
  // holds.
  const std::string third = h.out.substr(h.out.rfind("one") + 17, 32);
  r = at_root(a, {"restore", "doc.txt", "--revision", third, "--no-sync"});
  EXPECT_EQ(r.out, "restored doc.txt as sequence 4 (1 op(s))\n");
  h = at_root(a, {"history", "doc.txt"});
  EXPECT_EQ(shapes(h.out), (std::vector<std::string>{
                               "       1  T  one              R  0644  12 bytes",
                               "       2  T  one              R  0644  20 bytes",
                               "       3  T  one              R  0644  12 bytes  restored from R",
                               "       4  T  one              R  0644  12 bytes  restored from R",
                           }))
      << h.out;
  // The shapes above turn every ID into "R", so the raw output is searched to see that each
  // restored line names the revision it came from.
  EXPECT_NE(h.out.find("restored from " + first), std::string::npos);
  EXPECT_NE(h.out.find("restored from " + third), std::string::npos);
  (void)second;
}

// Follows two conflict copies from the moment they appear until both are dealt with, one by a
// rename and one by deletion, and checks the plain list and --all at each stage.
TEST_F(History, TheConflictInbox) {
  const auto roots = root_folders({"a", "b"});
  const std::string &a = roots[0], &b = roots[1];
  init(a, "one");
  init(b, "two");
  Ran r = at_root(a, {"conflicts"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "no conflict waits for a person\n");

  write(a + "/x.txt", "x\n");
  write(a + "/sub/y.txt", "y\n");
  // Both roots need the same starting version of the two files, so that the edits that follow
  // compete with each other.
  sync_until_quiet({a, b});
  write(a + "/x.txt", "x on one\n");
  write(a + "/sub/y.txt", "y on one\n");
  write(b + "/x.txt", "x on two\n");
  write(b + "/sub/y.txt", "y on two\n");
  // The order decides who keeps the name: root a sends first, so the versions from root b, device
  // "two", become the conflict copies. The later syncs bring these to root a, where they are
  // looked for.
  synced(a);
  synced(b);
  sync_until_quiet({a, b});

  std::string x_copy, y_copy;
  // The test knows only how the name of a copy begins, so it finds the rest on the disk. The
  // iterator does not go into subfolders, hence a second loop for sub.
  for (const auto& e : fs::directory_iterator(a))
    if (e.path().filename().string().starts_with("x (conflict two ")) x_copy = e.path().filename().string();
  for (const auto& e : fs::directory_iterator(a + "/sub"))
    if (e.path().filename().string().starts_with("y (conflict two ")) y_copy = e.path().filename().string();
  ASSERT_FALSE(x_copy.empty());
  ASSERT_FALSE(y_copy.empty());

  r = at_root(a, {"conflicts"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto lines = shapes(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  // Sorted, as the test does not rely on the order of the two conflicts; for the same reason the
  // check accepts the line in either place.
  std::sort(lines.begin(), lines.end());
  EXPECT_TRUE(lines[0].ends_with("  T  two              sub/" + y_copy + ": the competing version of sub/y.txt") ||
              lines[1].ends_with("  T  two              sub/" + y_copy + ": the competing version of sub/y.txt"))
      << r.out;

  // The folder renamed keeps its copy in place; the other copy, renamed, is
  // dealt with.
  fs::rename(a + "/sub", a + "/moved");
  fs::rename(a + "/" + x_copy, a + "/x kept.txt");
  synced(a);
  r = at_root(a, {"conflicts"});
  lines = shapes(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  // The copy is still listed under sub, the folder's name when the conflict arose, while the file
  // it competes with is given at its present path under moved.
  EXPECT_TRUE(lines[0].ends_with("  T  two              sub/" + y_copy + ": the competing version of moved/y.txt"))
      << r.out;
  EXPECT_EQ(lines[1], "1 more dealt with, the copy deleted, renamed or moved: --all lists them");
  r = at_root(a, {"conflicts", "--all"});
  lines = shapes(r.out);
  // One conflict waits and one is dealt with. With --all the second gets its own line in place of
  // the summary that counted it.
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.ends_with("  T  two              dealt with: " + x_copy + ", now x kept.txt");
  })) << r.out;

  // Both dealt with (one deleted): none waits.
  fs::remove(a + "/moved/" + y_copy);
  synced(a);
  r = at_root(a, {"conflicts"});
  EXPECT_EQ(r.out, "no conflict waits for a person\n2 more dealt with, the copy deleted, renamed or moved: --all lists them\n");
  r = at_root(a, {"conflicts", "--all"});
  lines = shapes(r.out);
  // Two conflicts dealt with and, after them, the line saying that none waits.
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.ends_with("dealt with: sub/" + y_copy + ", deleted");
  })) << r.out;
  EXPECT_EQ(lines[2], "no conflict waits for a person");
}

// Deleted on another device, listed here: B deletes a file and a folder
// holding a 2,048-byte file in one sync; A deleted a folder whose file B
// had deleted before.
TEST_F(History, DeletedListsWhatOtherDevicesDeleted) {
  const auto roots = root_folders({"a", "b"});
  const std::string &a = roots[0], &b = roots[1];
  init(a, "one");
  init(b, "two");
  write(a + "/gone.txt", "bye\n");
  fs::create_directories(a + "/box");
  write(a + "/box/big.bin", std::string(2048, 'x'));
  fs::create_directories(a + "/old");
  write(a + "/old/x.txt", "x\n");
  for (const char* kept : {"/k1", "/k2", "/k3", "/k4"}) write(a + kept, "kept\n");
  synced(a);
  synced(b);
  // Deleted in a sync of its own, before the rest, so that this file gets an earlier sequence than
  // box and gone.txt, which share one.
  fs::remove(b + "/old/x.txt");
  const std::uint64_t file_gone = synced(b);
  fs::remove(b + "/gone.txt");
  fs::remove_all(b + "/box");
  const std::uint64_t by_two = synced(b);
  // Root a takes the deletion of x.txt here, so old is already empty when it is deleted below and
  // is listed with 0 files.
  synced(a);
  fs::remove_all(a + "/old");
  const std::uint64_t by_one = synced(a);

  Ran r = at_root(a, {"deleted"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The size column, right-aligned in 22.
  auto size = [](std::string text) { return std::string(22 - text.size(), ' ') + text; };
  // The padding fits device names of three letters, which fill the 17 characters of the column
  // together with 14 spaces.
  auto lead = [](std::uint64_t seq, std::string device) { return seq8(seq) + "  T  " + device + "              "; };
  // Newest first. A folder deleted with its contents is one item: big.bin has no line and shows
  // only in the count and size of box. The file deleted before its folder keeps its own line, with
  // a remark that the folder went too.
  EXPECT_EQ(shapes(r.out), (std::vector<std::string>{
                               lead(by_one, "one") + size("0 files, 0 bytes") + "  old/  R",
                               lead(by_two, "two") + size("1 file, 2.0 KiB") + "  box/  R",
                               lead(by_two, "two") + size("4 bytes") + "  gone.txt  R",
                               lead(file_gone, "two") + size("2 bytes") + "  old/x.txt  (its folder too)  R",
                           }))
      << r.out;

  Ran json = at_root(a, {"deleted", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  std::vector<std::string> items;
  std::istringstream in(json.out);
  for (std::string line; std::getline(in, line);) items.push_back(line);
  ASSERT_EQ(items.size(), 4u) << json.out;
  // One object on each line, in the order of the plain list, so box is the second. The size is the
  // exact 2048 where the list rounds to 2.0 KiB; the two groups take the sequence and the time.
  static const std::regex box(R"(^\{"id":"[0-9a-f]{32}","seq":(\d+),"time":(\d+),"device_name":"two","path":"box","kind":"dir","bytes":2048,"files":1,"folder_gone":false\}$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(items[1], m, box)) << items[1];
  EXPECT_EQ(m[1].str(), std::to_string(by_two));

  // Nothing was deleted at or after a second later than the last deletion.
  static const std::regex time_of(R"("time":(\d+),)");
  ASSERT_TRUE(std::regex_search(items[0], m, time_of)) << items[0];
  // Times are whole seconds and --days 0 reaches back no further than now. The loop waits until
  // the clock has passed this second, or the last deletion could still be listed.
  const std::int64_t last = std::stoll(m[1].str());
  while (static_cast<std::int64_t>(::time(nullptr)) <= last) ::usleep(100'000);
  Ran none = at_root(a, {"deleted", "--days", "0"});
  ASSERT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.out, "nothing was deleted in the last 0 days that is still deleted\n");
  Ran none_json = at_root(a, {"deleted", "--days", "0", "--json"});
  // With --json an empty result prints nothing at all, so a reader of the lines never meets the
  // sentence meant for people.
  EXPECT_EQ(none_json.out, "");
}

// A file deleted on B whose name A took since comes back beside it on A.
TEST_F(History, UndeleteBringsBackBesideWhatTookTheName) {
  const auto roots = root_folders({"a", "b"});
  const std::string &a = roots[0], &b = roots[1];
  // Run before init: the form of the ID is refused first, even though the folder is not a sync
  // root yet.
  Ran bad = tovik({"--root", a, "undelete", "nothex"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("nothex is not an ID that `tovik deleted` gives"), std::string::npos) << bad.err;
  init(a, "one");
  init(b, "two");
  write(a + "/notes.txt", "old\n");
  for (const char* kept : {"/k1", "/k2", "/k3", "/k4"}) write(a + kept, "kept\n");
  synced(a);
  synced(b);
  fs::remove(b + "/notes.txt");
  const std::uint64_t gone = synced(b);
  // Root a has to take the deletion before it writes the name again, so that the new notes.txt is
  // another object and not an edit of the deleted one.
  synced(a);
  write(a + "/notes.txt", "new\n");
  synced(a);

  Ran listed = at_root(a, {"deleted"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  // The ID ends the line, so it is the 32 characters before the final newline. This holds because
  // the list has a single item.
  const std::string id = listed.out.substr(listed.out.size() - 33, 32);
  Ran r = at_root(a, {"undelete", id});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // The sequence in the name is that of the deletion, not that of the commit bringing the file
  // back.
  const std::string as = "notes (conflict restored seq " + std::to_string(gone) + ").txt";
  EXPECT_TRUE(r.out.starts_with("brought back notes.txt as " + as + ", as its name is taken now (1 object(s))\nas sequence "))
      << r.out;
  EXPECT_EQ(slurp(a + "/" + as), "old\n");
  EXPECT_EQ(slurp(a + "/notes.txt"), "new\n");

  // Not deleted any more: told so, nothing committed or synced.
  Ran again = at_root(a, {"undelete", " " + id + " "});
  ASSERT_EQ(again.code, 0) << again.err;
  // The object is named as it is called now, by its conflict name. The ID was given with a space
  // on either side, which is accepted.
  EXPECT_EQ(again.out, as + " is not deleted\n");
  // Thirty-two times "e" has the form of an ID, so it passes the first check and fails when looked
  // up. One such ID makes the command fail even beside a known one.
  Ran unknown = at_root(a, {"undelete", id, std::string(32, 'e')});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_NE(unknown.err.find(std::string(32, 'e') + " is not in this root's history"), std::string::npos) << unknown.err;
}

// A folder deleted on B, with a folder and files in it, comes back whole on
// A as one item, in one commit, and the sync after it puts it on disk.
TEST_F(History, UndeleteBringsBackAFolderWithWhatWentWithIt) {
  const auto roots = root_folders({"a", "b"});
  const std::string &a = roots[0], &b = roots[1];
  init(a, "one");
  init(b, "two");
  fs::create_directories(a + "/box/inner");
  write(a + "/box/one.txt", "one\n");
  write(a + "/box/inner/two.bin", std::string(2048, 'z'));
  for (const char* kept : {"/k1", "/k2", "/k3", "/k4"}) write(a + kept, "kept\n");
  synced(a);
  synced(b);
  fs::remove_all(b + "/box");
  synced(b);
  synced(a);
  ASSERT_FALSE(fs::exists(a + "/box"));

  Ran listed = at_root(a, {"deleted"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  // The folder, the folder in it and both files make a single item. Its size is 2048 + 4 = 2052
  // bytes, shown as 2.0 KiB.
  ASSERT_EQ(shapes(listed.out).size(), 1u) << listed.out;
  EXPECT_NE(listed.out.find(std::string(22 - 17, ' ') + "2 files, 2.0 KiB  box/  "), std::string::npos) << listed.out;
  const std::string id = listed.out.substr(listed.out.size() - 33, 32);
  Ran r = at_root(a, {"undelete", id});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // Four objects for one ID: box, inner, one.txt and two.bin.
  EXPECT_TRUE(r.out.starts_with("brought back box (4 object(s))\nas sequence ")) << r.out;
  EXPECT_EQ(slurp(a + "/box/one.txt"), "one\n");
  EXPECT_EQ(slurp(a + "/box/inner/two.bin"), std::string(2048, 'z'));
  // The root that deleted the folder gets it back as well, since the undelete is a change like any
  // other to it.
  synced(b);
  EXPECT_EQ(slurp(b + "/box/inner/two.bin"), std::string(2048, 'z'));
  Ran none = at_root(a, {"deleted"});
  // Once brought back, the item leaves the list. The message also shows the default range of 30
  // days.
  EXPECT_EQ(none.out, "nothing was deleted in the last 30 days that is still deleted\n");
}

}  // namespace
}  // namespace tovik::e2e
