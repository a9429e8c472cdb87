/*
 * Checks the store's lexical path helpers against fixed tables: cleaning, joining, base and folder
 * names, and the quoting used in setting messages.
 */
#include "engine/store/path.h"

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
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << "in: \"" << c.in << "\"";
}

TEST(PathTest, JoinBaseDir) {
  // Joining cleans the result, so "/a/b/../c" gives "/a/c"; empty parts are skipped, and all-empty
  // parts give "", not ".".
  EXPECT_EQ(JoinPath({"/a", "b/", "../c"}), "/a/c");
  EXPECT_EQ(JoinPath({"", "", "x"}), "x");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({"/home/u", "~/x"}), "/home/u/~/x");
  EXPECT_EQ(BasePath("/a/b/"), "b");
  EXPECT_EQ(BasePath("/"), "/");
  EXPECT_EQ(BasePath(""), ".");
  EXPECT_EQ(BasePath("name"), "name");
  EXPECT_EQ(DirPath("/a/b"), "/a");
  EXPECT_EQ(DirPath("/a"), "/");
  EXPECT_EQ(DirPath("a"), ".");
  // DirPath cleans what is left after dropping the last element, so "a//b/" gives "a/b".
  EXPECT_EQ(DirPath("a//b/"), "a/b");
}

TEST(PathTest, QuoteEscapesLikeSettingMessages) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"transcription.max_attempts", "\"transcription.max_attempts\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // printable non-ASCII stays
      {"\xff"
       "a",
       "\"\\xffa\""},                           // invalid UTF-8 byte
      {"\xc2\xa0", "\"\\u00a0\""},              // no-break space is not printable
      {"\xe2\x80\xa8", "\"\\u2028\""},          // line separator
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},  // language tag (format character)
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // encoded surrogate is invalid
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

}  // namespace
}  // namespace quillon::store
