#include "common/text/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace quillon::text {
namespace {

TEST(Quote, EscapesLikeUserMessages) {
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
      {"\xc3\xa9t\xc3", "\"\xc3\xa9t\\xc3\""},  // cut sequence at the end
      {"\xc2\x85", "\"\\u0085\""},              // next line: a control character
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

}  // namespace
}  // namespace quillon::text
