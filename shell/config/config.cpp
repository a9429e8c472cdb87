/*
 * Builds the shell's constant configuration record from fixed text and two values the build must
 * define; compilation stops if either is missing. kGrantTable is the single source of command
 * permissions. generated_context walks it in order, giving each command one allow and one deny
 * permission and one grant for each window named on its row. grant_allows later answers each call
 * by an exact match against those grants, so a command or window that is not in the table is
 * refused. The content security policy and the updater settings are copied into the record
 * unchanged.
 */
#include "shell/config/config.h"

#include <algorithm>

#include "common/version/version.h"

#ifndef QUILLON_SHELL_IDENTIFIER
#error "the build sets QUILLON_SHELL_IDENTIFIER"
#endif
#ifndef QUILLON_UPDATE_PUBKEY
#error "the build sets QUILLON_UPDATE_PUBKEY"
#endif

namespace quillon::shell_config {

namespace {

// Pages load scripts, styles and images from the application's own origin only, and no page may
// hold an inline script.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; object-src 'none'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Each row names at most three windows; unused places stay as empty string_views, which are
// skipped when grants are built.
struct CommandWindows {
  std::string_view command;
  std::string_view windows[3];  // empty places are unused
};

// The shell's commands and the page windows that may call each, in the record's order.
constexpr CommandWindows kGrantTable[] = {
    {"app_info", {"about", "doctor", "settings"}},
    {"app_reopen", {"welcome"}},
    {"ask_choice_answer", {"ask-choice"}},
    {"ask_choice_current", {"ask-choice"}},
    {"ask_retry_answer", {"ask-retry"}},
    {"ask_retry_current", {"ask-retry"}},
    {"autostart_set", {"settings"}},
    {"autostart_status", {"settings"}},
    {"config_get", {"settings"}},
    {"config_set", {"settings"}},
    {"consent_answer", {"consent"}},
    {"consent_current", {"consent"}},
    {"copy_text", {"doctor"}},
    {"doctor_run", {"doctor"}},
    {"keys_remove", {"settings"}},
    {"keys_save", {"settings"}},
    {"keys_status", {"settings"}},
    {"models_cancel", {"welcome"}},
    {"models_download", {"welcome"}},
    {"models_status", {"settings", "welcome"}},
    {"open_link", {"about"}},
    {"open_logs", {"doctor"}},
    {"permissions_open_settings", {"welcome"}},
    {"permissions_request", {"welcome"}},
    {"permissions_status", {"doctor", "welcome"}},
    {"recordings_choose", {"settings"}},
    {"welcome_open", {"doctor", "settings"}},
};

// The permission name is the command with every '_' turned into '-', so "keys_save" becomes
// "keys-save".
std::string PermissionName(std::string_view command) {
  std::string name(command);
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

}  // namespace

GeneratedContext generated_context() {
  GeneratedContext c;
  c.identity = Identity{"Quillon", std::string(kVersion), QUILLON_SHELL_IDENTIFIER, "quillon-shell"};
  c.content_security_policy = std::string(kContentSecurityPolicy);
  // No update address here: it is supplied at run time, and a development build has none.
  c.plugins = json::Value::Object({{"updater", json::Value::Object({
                                                   {"endpoints", json::Value::Array()},
                                                   {"pubkey", json::Value::String(QUILLON_UPDATE_PUBKEY)},
                                                   {"requireSignedVersion", json::Value::Bool(true)},
                                               })}});
  // The table's order becomes the order of app_acl and of grants, with one permission pair per row
  // whether or not the row names any window.
  for (const auto& [command, windows] : kGrantTable) {
    const std::string name = PermissionName(command);
    c.app_acl.push_back(CommandPermissions{std::string(command), "allow-" + name, "deny-" + name});
    for (std::string_view window : windows) {
      // An empty place is an unused slot, not a window, so it never becomes a grant with an empty
      // label.
      if (window.empty()) continue;
      c.grants.push_back(Grant{std::string(command), "allow-" + name, std::string(window)});
    }
  }
  return c;
}

// A linear scan over the grants. Both strings must match exactly, including case and spaces, with
// no wildcard, so an empty command or window matches nothing.
bool grant_allows(const GeneratedContext& context, std::string_view command, std::string_view window_label) {
  return std::any_of(context.grants.begin(), context.grants.end(),
                     [&](const Grant& g) { return g.command == command && g.window == window_label; });
}

// The suffix match is case-sensitive, and the bare ".dev" counts too.
bool is_development_build(std::string_view identifier) { return identifier.ends_with(".dev"); }

}  // namespace quillon::shell_config
