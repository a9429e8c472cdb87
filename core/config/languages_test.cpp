/*
 * Checks that each table row is found by its own code and that only auto is not spoken. Empty,
 * unknown, upper-case, padded, prefixed or truncated codes match no row.
 */
#include "core/config/languages.h"

#include <gtest/gtest.h>

namespace quillon::config {
namespace {

TEST(LanguagesTest, EachRowIsFoundByItsCodeOnlyAndAllButAutoAreSpoken) {
  for (const Language& l : kLanguages) {
    EXPECT_EQ(FindLanguage(l.code), &l) << l.code;
    EXPECT_EQ(IsSpokenLanguage(l.code), l.code != "auto") << l.code;
  }
  for (std::string_view code : {"", "xx", "IT", "EN", "it ", "start:it", "au"}) {
    EXPECT_EQ(FindLanguage(code), nullptr) << code;
    EXPECT_FALSE(IsSpokenLanguage(code)) << code;
  }
}

}  // namespace
}  // namespace quillon::config
