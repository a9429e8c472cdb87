/*
 * Checks that zeroize_json zeroes every string at any depth, keeps keys, numbers, booleans and
 * null, leaves the value it was copied from intact, and walks a 10,000-deep array without
 * recursion.
 */
#include "common/zeroize/zeroize.h"

#include <gtest/gtest.h>

namespace quillon::zeroize {
namespace {

TEST(Zeroize, WipesEveryTextAndKeepsTheRest) {
  auto parsed = json::Parse(R"({"key":"sk-secret","n":[1,true,null,{"inner":"abc","deep":[["xy"]]}]})");
  ASSERT_TRUE(parsed.has_value());
  // Wipes a copy, so the parsed original can still be compared afterwards.
  json::Value v = *parsed;
  zeroize_json(v);
  // "sk-secret" has 9 bytes, so the wiped string is nine NULs: length kept, content gone.
  EXPECT_EQ(v.Find("key")->Str(), std::string(9, '\0'));
  const auto& items = v.Find("n")->Items();
  EXPECT_EQ(items[0].NumberText(), "1");
  EXPECT_TRUE(items[1].AsBool());
  EXPECT_TRUE(items[2].IsNull());
  EXPECT_EQ(items[3].Find("inner")->Str(), std::string(3, '\0'));
  EXPECT_EQ(items[3].Find("deep")->Items()[0].Items()[0].Str(), std::string(2, '\0'));
  EXPECT_EQ(v.Members()[0].key, "key");
  // The wiped copy no longer writes the original document's text.
  EXPECT_EQ(v.Encode().find("sk-secret"), std::string::npos);
  // The original the copy came from is untouched.
  EXPECT_EQ(parsed->Find("key")->Str(), "sk-secret");

  std::string s = "secret";
  zeroize_text(s);
  EXPECT_TRUE(s.empty());
}

TEST(Zeroize, DeepNestingDoesNotRecurse) {
  std::string text(10000, '[');
  text += "\"x\"";
  text.append(10000, ']');
  auto v = json::Parse(text);
  ASSERT_TRUE(v.has_value());
  zeroize_json(*v);
  const json::Value* cur = &*v;
  while (cur->IsArray()) cur = &cur->Items()[0];
  EXPECT_EQ(cur->Str(), std::string(1, '\0'));
}

}  // namespace
}  // namespace quillon::zeroize
