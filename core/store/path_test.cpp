/*
 * Table-driven checks of the lexical path helpers: CleanPath against pairs of input and expected
 * output, then JoinPath, BasePath and DirPath on edge cases such as empty elements, a bare root
 * and repeated separators.
 */
#include "core/store/path.h"

#include <gtest/gtest.h>

namespace quillon::store {
namespace {

TEST(PathTest, CleanFollowsLexicalRules) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc/", "abc"},
      {"a//b", "a/b"},
      {"a/./b/.", "a/b"},
      {"./", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/..", "/"},
      {"/../abc", "/abc"},
      {"abc/def/..", "abc"},
      {"abc/../..", ".."},
      {"abc/../../..", "../.."},
      {"a/../b/../c", "c"},
      {"/abc/def/../../..", "/"},
      {"abc/./../def", "def"},
      {"./abc/def/", "abc/def"},
      {"x/../../y", "../y"},
      {"~/Quillon Recordings/", "~/Quillon Recordings"},
      {"/home/u/..rec/.x", "/home/u/..rec/.x"},
  };
  // The rows are unnamed, so each failure message carries its input to show which row failed.
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << "in: \"" << c.in << "\"";
}

TEST(PathTest, JoinBaseDir) {
  EXPECT_EQ(JoinPath({"/a", "b/", "../c"}), "/a/c");
  EXPECT_EQ(JoinPath({"", "", "x"}), "x");
  EXPECT_EQ(JoinPath({"", ""}), "");
  // A "~" is an ordinary element here and nothing expands it, so a second element beginning with
  // "~" is appended literally after the first.
  EXPECT_EQ(JoinPath({"/home/u", "~/x"}), "/home/u/~/x");
  EXPECT_EQ(BasePath("/a/b/"), "b");
  EXPECT_EQ(BasePath("/"), "/");
  EXPECT_EQ(BasePath(""), ".");
  EXPECT_EQ(BasePath("name"), "name");
  EXPECT_EQ(DirPath("/a/b"), "/a");
  EXPECT_EQ(DirPath("/a"), "/");
  EXPECT_EQ(DirPath("a"), ".");
  EXPECT_EQ(DirPath("a//b/"), "a/b");
}

}  // namespace
}  // namespace quillon::store
