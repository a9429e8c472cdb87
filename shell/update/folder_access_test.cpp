#include "shell/update/folder_access.h"

#include <gtest/gtest.h>

#include <string>

namespace quillon::update {
namespace {

TEST(FolderAccessTest, OthersCanRenameWhereTheyMayWriteWithoutTheStickyBitOrOwnTheFolder) {
  constexpr uid_t kUser = 1000, kOther = 1001;
  struct Case {
    std::string name;
    FolderAccess folder;
    bool open;
  } cases[] = {
      {"the user's own, 0755", {kUser, 0755}, false},
      {"root's, 0755 (/opt)", {0, 0755}, false},
      {"root's, everyone writes, sticky (/tmp)", {0, 01777}, false},
      {"the user's own, everyone writes, sticky", {kUser, 01777}, false},
      {"the user's own, everyone writes", {kUser, 0777}, true},
      {"root's, everyone writes", {0, 0777}, true},
      {"another user's, 0755", {kOther, 0755}, true},
      {"another user's, sticky", {kOther, 01777}, true},
      {"the user's private group writes", {kUser, 0775, false, true}, false},
      {"a group of several writes", {kUser, 0775, false, false}, true},
      {"an access list behind the group bits", {kUser, 0775, true, true}, true},
      {"a group that may not write, with an access list", {kUser, 0755, true, false}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(others_can_rename_in(c.folder, kUser), c.open) << c.name;
}

}  // namespace
}  // namespace quillon::update
