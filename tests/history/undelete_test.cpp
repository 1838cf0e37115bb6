// Bringing deleted items back against a scripted server whose journal takes
// the commits: the names chosen, what each item brings with it, the batches
// and the second planning after a rejection.
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/client/client.h"
#include "engine/history/deleted.h"
#include "engine/state/config.h"
#include "history_testutil.h"
#include "protocol/ops_json.h"

namespace tovik {
namespace {

using namespace history_test;

// The device id is random on each call, so no expected name may depend on it; the names these
// tests compare are built from the deletion's sequence instead.
Config device_config() {
  Config c;
  c.device = DeviceId::random();
  c.device_name = "laptop";
  return c;
}

// Each item in short: "was -> path (objects)", with "renamed" when it is.
std::vector<std::string> summaries(const deleted::UndeleteOutcome& out) {
  // Items come first, in the order undelete returns them, and objects that were not deleted follow
  // with their own prefix. One vector comparison thus checks order, paths, counts and renames
  // together.
  std::vector<std::string> s;
  for (const deleted::Undeleted& u : out.items)
    s.push_back(name::display_path(u.was) + " -> " + name::display_path(u.path) + " (" + std::to_string(u.objects) +
                ")" + (u.renamed ? " renamed" : ""));
  // An object that still exists is reported in already, not in items, so an undelete with nothing
  // to do succeeds with an empty items list.
  for (const auto& [id, path] : out.already) s.push_back("not deleted: " + name::display_path(path));
  return s;
}

// The expected name comes from the same name::conflict_name that the engine offers, with the
// sequence of the deletion, not of the commit that restores. For "a.txt" deleted at seq 2 and its
// name taken at seq 3, the call is restored("a.txt", 2).
std::string restored(std::string_view name, std::uint64_t seq, std::uint32_t counter = 0,
                     name::ConflictForm form = name::ConflictForm::Plain) {
  return name::conflict_name(Name::trusted(name), "restored", "seq " + std::to_string(seq), counter, form).bytes();
}

// Each case scripts a journal, asks for ids in a given order and compares the resulting items and
// the total of link operations. The order matters: an item is credited with the objects it is the
// first to bring back, so the counts in brackets add up to the links committed.
TEST(Undelete, PlansEachItemWithWhatItNeeds) {
  struct Case {
    const char* what;
    std::vector<Change> journal;
    std::vector<int> ids;
    std::vector<std::string> items;
    // Also decides how many sequences are expected: one when anything is linked, none when this is
    // 0.
    std::size_t links;  // link operations committed
  };
  // A folder "d" (10) whose files f (11) and g (12) went with it at seq 2.
  const std::vector<Change> folder = {
      change_of(1, {make_dir(10, 0, "d"), make_file(11, 10, "f"), make_file(12, 10, "g")}),
      change_of(2, {unlink(11, 10, "f"), unlink(12, 10, "g"), unlink(10, 0, "d")})};
  // Both files were called "a" in the same folder, deleted at seq 2 and seq 4. The first one asked
  // for gets the plain name back, and the second must step aside with "seq 4" in its name. Inside
  // p.git the conflict name takes the Tag form instead of the default Plain.
  const std::vector<Change> two_a = {change_of(1, {make_dir(5, 0, "p.git"), make_file(1, 5, "a")}),
                                     change_of(2, {unlink(1, 5, "a")}),
                                     change_of(3, {make_file(2, 5, "a")}), change_of(4, {unlink(2, 5, "a")})};
  // The two folder cases show how the counts move with the order. Asked as 10, 11, the folder
  // brings d, f and g, which is 3, and the file adds no item of its own. Asked as 11, 10, the file
  // needs its folder and brings d and f, which is 2, leaving g alone for the folder, which is 1.
  // Both ways 3 links are committed.
  const std::vector<Case> cases = {
      {"one id twice",
       {change_of(1, {make_file(1, 0, "a")}), change_of(2, {unlink(1, 0, "a")})},
       {1, 1},
       {"a -> a (1)"},
       1},
      {"a folder, then a file it took along", folder, {10, 11}, {"d -> d (3)"}, 3},
      {"a file a folder took along, then the folder", folder, {11, 10}, {"d/f -> d/f (2)", "d -> d (1)"}, 3},
      {"two items of one name in one folder, inside a .git folder",
       two_a,
       {1, 2},
       {"p.git/a -> p.git/a (1)", "p.git/a -> p.git/" + restored("a", 4, 0, name::ConflictForm::Tag) + " (1) renamed"},
       2},
      {"a name taken since",
       {change_of(1, {make_file(1, 0, "a.txt")}), change_of(2, {unlink(1, 0, "a.txt")}),
        change_of(3, {make_file(2, 0, "a.txt")})},
       {1},
       {"a.txt -> " + restored("a.txt", 2) + " (1) renamed"},
       1},
      {"a file whose folder another device deleted later",
       {change_of(1, {make_dir(10, 0, "d"), make_file(11, 10, "f")}), change_of(2, {unlink(11, 10, "f")}),
        change_of(3, {unlink(10, 0, "d")}, "desk")},
       {11},
       {"d/f -> d/f (2)"},
       2},
      {"a file of a folder renamed since",
       {change_of(1, {make_dir(10, 0, "d"), make_file(11, 10, "f")}), change_of(2, {unlink(11, 10, "f")}),
        change_of(3, {Op::Move{id(10), at(0, "d"), at(0, "e")}})},
       {11},
       {"e/f -> e/f (1)"},
       1},
      {"not deleted", {change_of(1, {make_dir(10, 0, "d"), make_file(11, 10, "f")})}, {11}, {"not deleted: d/f"}, 0},
  };
  for (const Case& c : cases) {
    Journal j(c.journal);
    // Accepted commits become part of the journal, which lets the index read them back; the check
    // on index.list below depends on it.
    j.takes_commits = true;
    auto client = j.client();
    deleted::Index index;
    std::vector<ObjectId> ids;
    for (int i : c.ids) ids.push_back(id(i));
    auto out = deleted::undelete(client, device_config(), index, ids);
    ASSERT_TRUE(out.ok()) << c.what << ": " << out.error().to_string();
    EXPECT_EQ(summaries(*out), c.items) << c.what;
    std::size_t links = 0;
    for (const auto& commit : j.committed) links += commit.size();
    EXPECT_EQ(links, c.links) << c.what;
    // All links of a case fit one batch, so there is one sequence however many items were asked
    // for.
    EXPECT_EQ(out->seqs.size(), c.links ? 1u : 0u) << c.what;
    // What came back is no longer listed; the index read the commit.
    for (const deleted::Deleted& d : index.list(0))
      for (const deleted::Undeleted& u : out->items) EXPECT_NE(d.id, u.id) << c.what;
  }
}

// A deleted file that could be restored is asked for together with the bad id. The whole request
// fails before a commit is sent, so one wrong id also keeps the good one from coming back.
TEST(Undelete, AnUnknownIdOrTheRootCommitsNothing) {
  struct Case {
    ObjectId asked;
    std::string error;
  };
  const ObjectId stranger = id(77);
  for (const Case& c : {Case{stranger, stranger.to_string() + " is not in this root's history"},
                        Case{kRootId, "the root folder cannot be deleted, nor brought back"}}) {
    Journal j({change_of(1, {make_file(1, 0, "a")}), change_of(2, {unlink(1, 0, "a")})});
    auto client = j.client();
    deleted::Index index;
    auto out = deleted::undelete(client, device_config(), index, {id(1), c.asked});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().to_string(), c.error);
    EXPECT_TRUE(j.committed.empty());
  }
}

TEST(Undelete, BatchesHoldAtMostAHundredThousandOperationsOr48MiB) {
  std::vector<Op> ops;
  // The ids repeat after 60,000, which keeps them within what id() can hold. Batches count
  // operations, not distinct objects, so the repeats do not change the sizes.
  for (int i = 0; i < 250'000; ++i) ops.push_back(Op::Link{id(i % 60000), at(0, "x")});
  std::vector<std::size_t> sizes;
  for (const auto& b : deleted::batches(std::move(ops))) sizes.push_back(b.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100'000, 100'000, 50'000}));

  // The byte limit is measured on an operation's JSON text. With room for exactly two such texts,
  // five operations split as 2, 2 and 1: reaching the limit is allowed, passing it starts a new
  // batch. The count limit of 100 plays no part here.
  const std::size_t one = ops::to_json(Op(Op::Link{id(1), at(0, "x")})).size();
  std::vector<Op> five(5, Op::Link{id(1), at(0, "x")});
  sizes.clear();
  for (const auto& b : deleted::batches(std::move(five), 100, 2 * one)) sizes.push_back(b.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1}));
  // No operations give no batch at all, rather than one empty batch that would be sent as an empty
  // commit.
  EXPECT_TRUE(deleted::batches({}).empty());
}

TEST(Undelete, ARejectionPlansOnceMore) {
  const std::vector<Change> journal = {change_of(1, {make_file(1, 0, "a")}), change_of(2, {unlink(1, 0, "a")})};
  // The refusal names operation 0 and object 1, as a server would when the wanted name is in use.
  const CommitResponse refused{Rejected{RejectReason{RejectedOp{0, OpReject{OpRejectKind::NameTaken, id(1)}}}}};

  // Another device took the name meanwhile: the second plan sees it.
  Journal j(journal);
  j.takes_commits = true;
  int rejections = 1;
  // The hook answers before the journal takes the commit. On the first call rejections is 1, so
  // another file "a" is added at seq 3 and the commit refused; on the second it is 0, and nullopt
  // lets the journal accept.
  j.on_commit = [&](const CommitRequest&) -> std::optional<CommitResponse> {
    if (rejections-- <= 0) return std::nullopt;
    j.add({make_file(2, 0, "a")});
    return refused;
  };
  auto client = j.client();
  deleted::Index index;
  auto out = deleted::undelete(client, device_config(), index, {id(1)});
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_EQ(summaries(*out), (std::vector<std::string>{"a -> " + restored("a", 2) + " (1) renamed"}));
  // Refused requests are recorded too: one refused and one accepted make 2.
  EXPECT_EQ(j.committed.size(), 2u);

  Journal again(journal);
  // Here each commit is refused. The second plan is refused like the first, and undelete then
  // gives up with an error instead of looping, which the count of 2 below proves.
  again.on_commit = [&](const CommitRequest&) -> std::optional<CommitResponse> { return refused; };
  auto client2 = again.client();
  deleted::Index fresh;
  auto failed = deleted::undelete(client2, device_config(), fresh, {id(1)});
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().to_string().starts_with(
      "the server refused it, as something there just changed; nothing came back, try again: Op { op_index: 0, "))
      << failed.error().to_string();
  EXPECT_EQ(again.committed.size(), 2u);
}

// A folder of 249,999 files: 250,000 small operations, committed as
// 100,000, 100,000 and 50,000 (with TOVIK_UNDELETE_SOAK set: the scripted
// server's copies of such journals take most of a minute). With 100,001
// operations, a second commit that fails or is refused tells which
// sequence stands.
TEST(Undelete, AQuarterMillionObjectsGoInThreeCommitsAndAPartialFailureSaysWhatStands) {
  // Ids past what id() holds, apart from its ids by their fourth byte.
  auto big = [](int n) {
    // Three bytes, high byte first, hold the number, since 250,000 does not fit in two. For
    // example 2 becomes 00 00 02 ff.
    ObjectId o;
    o.bytes()[0] = static_cast<std::uint8_t>(n >> 16);
    o.bytes()[1] = static_cast<std::uint8_t>(n >> 8);
    o.bytes()[2] = static_cast<std::uint8_t>(n);
    o.bytes()[3] = 0xff;
    return o;
  };
  // The count includes the folder, so 100,001 objects are the folder and 100,000 files numbered
  // from 2. The folder is created before its files and unlinked after them, so that each operation
  // finds its parent in place.
  auto folder_of = [&](int objects) {
    std::vector<Op> made{make_dir(1, 0, "d")};
    std::vector<Op> removed;
    for (int i = 2; i <= objects; ++i) {
      const Name name = Name::trusted(std::to_string(i));
      made.push_back(Op::Create{big(i), rev(1), file_body(1), Link(id(1), name), std::nullopt});
      removed.push_back(Op::Unlink{big(i), Link(id(1), name), std::nullopt});
    }
    removed.push_back(unlink(1, 0, "d"));
    return std::vector<Change>{change_of(1, std::move(made)), change_of(2, std::move(removed))};
  };
  const CommitResponse refused{Rejected{RejectReason{MissingChunk{Hash::of("x")}}}};
  struct Case {
    const char* what;
    std::size_t broken = 0;  // the commit that fails
    bool refuse_second = false;
    std::string error;  // none: all three commit
  };
  const bool soak = std::getenv("TOVIK_UNDELETE_SOAK") != nullptr;
  const std::string stands = "only part of it came back, in sequence(s) [3]";
  for (const Case& c :
       {Case{"all commit", 0, false, ""},
        Case{"the second is refused", 0, true,
             stands + ", before the server refused the rest; what is still deleted is still listed: MissingChunk { "
                      "hash: " +
                 Hash::of("x").to_string() + " }"},
        Case{"the second fails", 2, false, stands + "; what is still deleted is still listed: "}}) {
    if (c.error.empty() && !soak) continue;
    // 100,001 is the smallest size that needs a second commit, which then holds a single
    // operation.
    Journal j(folder_of(c.error.empty() ? 250'000 : 100'001));
    j.takes_commits = true;
    j.broken_commit = c.broken;
    if (c.refuse_second)
      j.on_commit = [&j, &refused](const CommitRequest&) -> std::optional<CommitResponse> {
        // The request is already recorded when the hook runs, so a size of 2 means the second
        // commit is the one being answered.
        if (j.committed.size() == 2) return refused;
        return std::nullopt;
      };
    auto client = j.client();
    deleted::Index index;
    auto out = deleted::undelete(client, device_config(), index, {id(1)});
    std::vector<std::size_t> sizes;
    for (const auto& commit : j.committed) sizes.push_back(commit.size());
    if (c.error.empty()) {
      ASSERT_TRUE(out.ok()) << out.error().to_string();
      EXPECT_EQ(sizes, (std::vector<std::size_t>{100'000, 100'000, 50'000}));
      // The scripted journal ends at seq 2, so the three commits take 3, 4 and 5.
      EXPECT_EQ(out->seqs, (std::vector<std::uint64_t>{3, 4, 5}));
      EXPECT_EQ(summaries(*out), (std::vector<std::string>{"d -> d (250000)"}));
      EXPECT_TRUE(index.list(0).empty()) << "the index read the commits";
      continue;
    }
    ASSERT_FALSE(out.ok()) << c.what;
    EXPECT_TRUE(out.error().to_string().starts_with(c.error)) << c.what << ": " << out.error().to_string();
    // No third request follows the refused one: once a part stands, a rejection ends the undelete
    // instead of planning again.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{100'000, 1})) << c.what;
    // The head stays at 2 although seq 3 was accepted.
    EXPECT_EQ(index.head(), 2u) << c.what << ": nothing read after a partial failure";
  }
}

}  // namespace
}  // namespace tovik
