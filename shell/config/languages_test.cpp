/*
 * Checks the language table's lookups: each row is found only by its exact code, and only the four
 * notice languages count as consent languages.
 */
#include "shell/config/languages.h"

#include <gtest/gtest.h>

#include <string>

namespace quillon::shell_config {
namespace {

TEST(Languages, EachRowIsFoundByItsCodeOnly) {
  for (const Language& l : kLanguages) EXPECT_EQ(find_language(l.code), &l) << l.code;
  // Empty, unknown, upper-case, padded, prefixed and partial codes all miss, because codes compare
  // exactly.
  for (std::string_view code : {"", "de", "IT", "it ", "start:it", "au"}) {
    EXPECT_EQ(find_language(code), nullptr) << code;
  }
}

TEST(Languages, AutoIsNoConsentLanguage) {
  const std::pair<std::string_view, bool> cases[] = {
      {"it", true},    {"en", true},  {"es", true}, {"fr", true},
      {"auto", false}, {"de", false}, {"", false},  {"EN", false},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(is_consent_language(code), want) << code;
}

}  // namespace
}  // namespace quillon::shell_config
