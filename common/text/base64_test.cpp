#include "common/text/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quillon::text {
namespace {

TEST(Base64, DecodesOnlyTheStandardPaddedForm) {
  const struct {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      // RFC 4648's vectors: every length of the last group.
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xfb\xff\xbf"},
      {"AAAA", std::string(3, '\0')},
      {"", std::nullopt},
      {"Zm9", std::nullopt},  // not whole groups
      {"Zm9vY", std::nullopt},
      {"Zg=", std::nullopt},
      {"Z===", std::nullopt},  // a group needs two characters for its first byte
      {"====", std::nullopt},
      {"=Zm9", std::nullopt},
      {"Zm=v", std::nullopt},
      {"Zg==Zm9v", std::nullopt},  // padding only in the last group
      {"Zm9v====", std::nullopt},
      {" Zm9v", std::nullopt},  // nothing around it or inside it
      {"Zm9v\n", std::nullopt},
      {"Zm\r\n9v", std::nullopt},
      {std::string("Zm9\0", 4), std::nullopt},
      {"Zm9-", std::nullopt},  // the URL alphabet is another one
      {"Zm9_", std::nullopt},
      {"Zm9\xc3", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeBase64(c.in, Base64Tail::Zero), c.out) << "input \"" << c.in << "\"";
    EXPECT_EQ(DecodeBase64(c.in, Base64Tail::Unchecked), c.out) << "input \"" << c.in << "\"";
  }
}

TEST(Base64, UnusedBitsOfTheLastGroupAreRefusedOnlyWhenChecked) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"Zh==", "f"}, {"Zv==", "f"}, {"Zm9=", "fo"}, {"//9=", "\xff\xff"}};
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeBase64(c.in, Base64Tail::Unchecked), c.out) << c.in;
    EXPECT_EQ(DecodeBase64(c.in, Base64Tail::Zero), std::nullopt) << c.in;
  }
}

}  // namespace
}  // namespace quillon::text
