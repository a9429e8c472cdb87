/*
 * Checks updater_pubkey over hand-built plug-in settings of every shape, and that a build whose
 * configuration still carries the placeholder gets no key from either accessor.
 */
#include "shell/update/pubkey.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shell/config/config.h"

namespace quillon::update {
namespace {

TEST(UpdaterPubkey, PlaceholderAndShapes) {
  const std::string key(152, 'R');
  // plugins wraps a value as the "updater" entry; with_key also puts an "endpoints" array beside
  // "pubkey", so the key is found among other entries.
  auto plugins = [](json::Value updater) { return json::Value::Object({{"updater", std::move(updater)}}); };
  auto with_key = [&](json::Value v) {
    return plugins(json::Value::Object({{"endpoints", json::Value::Array()}, {"pubkey", std::move(v)}}));
  };
  struct Case {
    const char* name;
    json::Value plugins;
    std::optional<std::string> want;
  } cases[] = {
      {"a key", with_key(json::Value::String(key)), key},
      {"PLACEHOLDER at the start", with_key(json::Value::String("PLACEHOLDER" + key)), std::nullopt},
      {"PLACEHOLDER inside", with_key(json::Value::String("abcPLACEHOLDERdef")), std::nullopt},
      {"PLACEHOLDER at the end", with_key(json::Value::String(key + "PLACEHOLDER")), std::nullopt},
      {"lower-case placeholder is a text like any other", with_key(json::Value::String("placeholder")),
       "placeholder"},
      {"not a string", with_key(json::Value::Int(5)), std::nullopt},
      {"null", with_key(json::Value::Null()), std::nullopt},
      {"no pubkey", plugins(json::Value::Object({{"endpoints", json::Value::Array()}})), std::nullopt},
      {"updater not an object", plugins(json::Value::String(key)), std::nullopt},
      {"no updater", json::Value::Object({{"other", json::Value::Object()}}), std::nullopt},
      {"no plug-in settings", json::Value::Null(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(updater_pubkey(c.plugins), c.want) << c.name;
}

TEST(UpdaterPubkey, TheDefaultBuildHasNoKey) {
  // Reads the configured text directly, so the test knows whether this build holds the
  // placeholder.
  const auto configured =
      shell_config::generated_context().plugins.FindExact("updater")->FindExact("pubkey")->Str();
  // With a real key configured there is nothing to check here: the test is skipped rather than
  // failed.
  if (configured.find("PLACEHOLDER") == std::string::npos) GTEST_SKIP() << "this build carries a real key";
  EXPECT_EQ(updater_pubkey(), std::nullopt);
  EXPECT_EQ(catalog_pubkey(), std::nullopt);
}

}  // namespace
}  // namespace quillon::update
