// Whether a file system takes two entry names for one. The usual Linux file
// systems compare names byte for byte; the FAT family, exFAT and folders
// marked case-folding (ext4, f2fs, tmpfs) take names that differ in letter
// case, or in the Unicode form of the same characters, for the same entry.
// The system's own lookup answers for the disk; a rule handed in answers in
// its place, so that a test can play a folding file system on any disk.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/stat.h"

namespace tovik::platform {

// The key under which a file system files a name: two names are one entry
// to it when their keys are equal.
using FoldRule = std::function<std::string(std::string_view name)>;

// Whether the file system of the open folder may take differently spelled
// names for one entry: the FAT family and exFAT, or a folder carrying the
// case-folding flag. False where the system cannot say.
bool folds_names(int dirfd);

// Whether `a` and `b` are the same name: equal bytes, or, with a rule, equal
// keys.
bool same_name(std::string_view a, std::string_view b, const FoldRule* rule = nullptr);

// The status of the entry of the folder that the file system takes for
// `name`, without following a symbolic link at it. Without a rule the
// system looks the name up itself (folding where its file system folds).
// With a rule the entry is the name itself when it exists, else the first
// listed entry, in bytewise order, that the rule takes for it. 0 on
// success, -1 with errno set (ENOENT when no entry answers to the name).
int stat_same_name(int dirfd, std::string_view name, Stat& out, const FoldRule* rule = nullptr);

// A rule that folds ASCII letters to lower case and leaves every other byte
// as it is (what the FAT family does to the names it can fold).
std::string fold_ascii_case(std::string_view name);

}  // namespace tovik::platform
