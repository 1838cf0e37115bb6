#include "protocol/skip.h"

#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "protocol/name.h"

namespace tovik {
namespace {

TEST(Skip, DisplayForm) {
  EXPECT_EQ((Skip{"docs/pipe", SkipKind::Fifo, std::nullopt}).display(),
            "docs/pipe: named pipes are not synced; move it out of the sync root to stop this report");
  EXPECT_EQ((Skip{"a", SkipKind::ReadOnly, std::string("changed here, and deleted on the server")}).display(),
            "a: this folder is read-only for you, so a change made here is not uploaded "
            "(changed here, and deleted on the server); it stays here as it is; to keep it, move "
            "it out of the sync root, and the server's version comes back; or ask a manager of "
            "the folder for write access, and it goes up");
  EXPECT_EQ((Skip{"x", SkipKind::ReadError, std::string()}).display(),
            "x: could not be read (); check the disk, then sync again");

  const Path path{Name::trusted("d"), Name::trusted("bad\xff")};
  const Skip s{name::display_path(path), SkipKind::Socket, std::nullopt};
  std::ostringstream os;
  os.width(300);
  os << s;
  EXPECT_EQ(os.str(), "d/bad\\xff: sockets are not synced; move it out of the sync root to stop this report");
}

TEST(Skip, EveryKindHasItsOwnTexts) {
  const std::vector<std::pair<const char*, const char*>> table = {
      {"fifo", "named pipes are not synced"},
      {"socket", "sockets are not synced"},
      {"char_device", "character devices are not synced"},
      {"block_device", "block devices are not synced"},
      {"mount_point", "another filesystem is mounted here; sync does not cross mounts"},
      {"permission_denied", "waiting for permission"},
      {"keeps_changing", "file keeps changing"},
      {"vanished_during_scan", "vanished while being scanned"},
      {"cannot_apply", "destination cannot represent this"},
      {"cannot_hold_name", "this filesystem cannot hold this name"},
      {"excluded_in_the_way", "something this device excludes is at that name"},
      {"read_error", "could not be read"},
      {"unsupported", "this kind of entry is not synced here"},
      {"same_name_on_server",
       "the server has this name in another form, which this filesystem takes for the same name"},
      {"read_only", "this folder is read-only for you, so a change made here is not uploaded"},
  };
  ASSERT_EQ(table.size(), kSkipKinds);
  std::set<std::string_view> hints;
  for (std::size_t i = 0; i < kSkipKinds; ++i) {
    const auto k = static_cast<SkipKind>(i);
    EXPECT_EQ(skip::wire_name(k), table[i].first);
    EXPECT_EQ(skip::reason(k), table[i].second);
    hints.insert(skip::hint(k));
  }
  // Pipes, sockets, both device kinds and unsupported entries share one hint.
  EXPECT_EQ(hints.size(), kSkipKinds - 4);
  for (auto k : {SkipKind::Socket, SkipKind::CharDevice, SkipKind::BlockDevice, SkipKind::Unsupported})
    EXPECT_EQ(skip::hint(k), skip::hint(SkipKind::Fifo));
  EXPECT_EQ(skip::hint(SkipKind::CannotApply), "the server keeps the data; read it with `tovik export`");
  EXPECT_EQ(skip::hint(SkipKind::ExcludedInTheWay),
            "move what is here, and the server's comes; or bring it in, by `tovik include --merge` "
            "for a copy `tovik status` lists as left here, or by changing the rule");
}

}  // namespace
}  // namespace tovik
