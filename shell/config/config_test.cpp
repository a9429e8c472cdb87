/*
 * Pins down the generated record: the identity and policy text, the updater's exact three keys in
 * order, one allow/deny pair per command, the number of grants per window and per command, and
 * grant_allows' exact matching. Each test calls generated_context afresh, so no test sees
 * another's record. kWindows lists every page window label the grant table uses, so that framework
 * commands are checked against each one.
 */
#include "shell/config/config.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "common/version/version.h"

namespace quillon::shell_config {
namespace {

const std::string kWindows[] = {"about",   "doctor",     "settings", "welcome",
                                "consent", "ask-choice", "ask-retry"};

TEST(GeneratedContext, IdentityAndPolicy) {
  const GeneratedContext c = generated_context();
  EXPECT_EQ(kVersion, "0.3.0");
  EXPECT_EQ(c.identity.product_name, "Quillon");
  EXPECT_EQ(c.identity.version, kVersion);
  EXPECT_EQ(c.identity.package_name, "quillon-shell");
  EXPECT_TRUE(c.identity.identifier.starts_with("com.norvik.quillon")) << c.identity.identifier;
  EXPECT_EQ(c.content_security_policy,
            "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; object-src 'none'; "
            "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  // The length is checked as well as the text, so a changed or added space in the policy is
  // caught.
  EXPECT_EQ(c.content_security_policy.size(), 151u);
}

TEST(GeneratedContext, UpdaterSettingsHaveExactlyThreeKeys) {
  const GeneratedContext c = generated_context();
  ASSERT_TRUE(c.plugins.IsObject());
  const json::Value* updater = c.plugins.FindExact("updater");
  ASSERT_NE(updater, nullptr);
  const json::Value* pubkey = updater->FindExact("pubkey");
  ASSERT_NE(pubkey, nullptr);
  // The updater object is compared as one encoded string, so key order and the absence of extra
  // keys both count.
  EXPECT_EQ(updater->Encode(false),
            R"({"endpoints":[],"pubkey":")" + pubkey->Str() + R"(","requireSignedVersion":true})");
  ASSERT_EQ(updater->Members().size(), 3u);
  EXPECT_EQ(updater->Members()[0].key, "endpoints");
  EXPECT_TRUE(updater->Members()[0].value.IsArray());
  EXPECT_TRUE(updater->Members()[0].value.Items().empty());
  EXPECT_EQ(updater->Members()[1].key, "pubkey");
  // Only the key's length is checked, so the test holds for any key the build supplies of that
  // length.
  EXPECT_EQ(updater->Members()[1].value.Str().size(), 152u);
  EXPECT_EQ(updater->Members()[2].key, "requireSignedVersion");
  EXPECT_EQ(updater->Members()[2].value, json::Value::Bool(true));
}

TEST(GeneratedContext, EveryCommandHasItsAllowAndDenyPermission) {
  const GeneratedContext c = generated_context();
  // Twenty-seven entries and twenty-seven distinct names mean no command appears twice.
  ASSERT_EQ(c.app_acl.size(), 27u);
  std::set<std::string> commands;
  for (const auto& p : c.app_acl) {
    commands.insert(p.command);
    std::string dashed = p.command;
    // The dashed name is rebuilt here independently of PermissionName, so the two derivations
    // check each other.
    for (char& ch : dashed) ch = ch == '_' ? '-' : ch;
    EXPECT_EQ(p.allow, "allow-" + dashed);
    EXPECT_EQ(p.deny, "deny-" + dashed);
  }
  EXPECT_EQ(commands.size(), 27u);
  EXPECT_EQ(c.app_acl.front().allow, "allow-app-info");
  EXPECT_EQ(c.app_acl.front().deny, "deny-app-info");
  for (const auto& g : c.grants) {
    // Grants only ever name allow permissions; deny permissions appear only in app_acl.
    EXPECT_TRUE(g.permission.starts_with("allow-")) << "no grant uses a deny permission: " << g.permission;
    EXPECT_TRUE(commands.contains(g.command)) << g.command;
  }
}

TEST(GeneratedContext, GrantTableCounts) {
  const GeneratedContext c = generated_context();
  // Thirty-two grants: one for each of the 27 rows, one extra for each of the three two-window
  // commands, and two extra for app_info, giving 27 + 3 + 2 = 32.
  ASSERT_EQ(c.grants.size(), 32u);
  std::map<std::string, int> by_window, by_command;
  for (const auto& g : c.grants) {
    ++by_window[g.window];
    ++by_command[g.command];
  }
  EXPECT_EQ(by_window, (std::map<std::string, int>{{"about", 2},
                                                   {"doctor", 6},
                                                   {"settings", 11},
                                                   {"welcome", 7},
                                                   {"consent", 2},
                                                   {"ask-choice", 2},
                                                   {"ask-retry", 2}}));
  for (const auto& [command, n] : by_command) {
    // app_info is the only row with three windows, and three rows have two; every other command
    // has exactly one.
    const int want =
        command == "app_info"                                                                        ? 3
        : command == "models_status" || command == "permissions_status" || command == "welcome_open" ? 2
                                                                                                     : 1;
    EXPECT_EQ(n, want) << command;
  }
}

// Each case pairs a command with one window; only a grant for exactly that pair allows the call.
TEST(GrantAllows, CallsFromWindows) {
  const GeneratedContext c = generated_context();
  struct Case {
    std::string_view command, window;
    bool allowed;
  } cases[] = {
      {"config_set", "settings", true},
      {"config_set", "doctor", false},
      {"welcome_open", "doctor", true},
      {"welcome_open", "settings", true},
      {"welcome_open", "welcome", false},
      {"app_info", "about", true},
      {"app_info", "welcome", false},
      {"ask_choice_answer", "ask-choice", true},
      {"ask_choice_answer", "ask-retry", false},
      {"open_link", "about", true},
      {"permissions_status", "welcome", true},
      {"consent_answer", "consent", true},
      // Labels and names match exactly.
      {"config_set", "Settings", false},
      {"config_set", "settings ", false},
      {"config_set", "*", false},
      {"config_set", "", false},
      {"Config_Set", "settings", false},
      {"config-set", "settings", false},
      {"allow-config-set", "settings", false},
      {"", "settings", false},
      {"app_info", "main", false},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(grant_allows(c, k.command, k.window), k.allowed) << k.command << " from " << k.window;
  }
}

// None of these framework commands appears in kGrantTable, so grant_allows refuses each of them
// from every known window.
TEST(GrantAllows, FrameworkCommandsAreRefusedEverywhere) {
  const GeneratedContext c = generated_context();
  const char* framework[] = {
      "plugin:window|close",    "plugin:window|set_title", "plugin:webview|print",
      "plugin:event|emit",      "plugin:event|listen",     "plugin:menu|new",
      "plugin:tray|set_icon",   "plugin:path|resolve",     "plugin:image|from_bytes",
      "plugin:resources|close", "plugin:app|version",      "plugin:dialog|open",
      "plugin:dialog|message",  "plugin:updater|check",    "plugin:updater|download_and_install"};
  for (const char* command : framework) {
    for (const auto& w : kWindows) EXPECT_FALSE(grant_allows(c, command, w)) << command << " from " << w;
  }
}

TEST(DevelopmentBuild, IdentifierEndsWithDotDev) {
  EXPECT_TRUE(is_development_build("com.norvik.quillon.dev"));
  // The bare suffix counts, because only the end of the identifier is checked.
  EXPECT_TRUE(is_development_build(".dev"));
  EXPECT_FALSE(is_development_build("com.norvik.quillon"));
  EXPECT_FALSE(is_development_build("com.norvik.quillondev"));
  // The suffix must be at the very end; ".dev" followed by more text, a missing dot, upper case or
  // ".devel" does not count.
  EXPECT_FALSE(is_development_build("com.norvik.quillon.dev.x"));
  EXPECT_FALSE(is_development_build("com.norvik.quillon.DEV"));
  EXPECT_FALSE(is_development_build("com.norvik.quillon.devel"));
  // An empty identifier is not a development build.
  EXPECT_FALSE(is_development_build(""));
}

}  // namespace
}  // namespace quillon::shell_config
