#pragma once
// The shell's application configuration: one constant record compiled into quillon-shell. It says
// who the application is, how its pages are locked down, how it is updated and which page window
// may call which of the shell's commands. Two values come from the build: the identifier
// (QUILLON_SHELL_IDENTIFIER; a build tree is a development build) and the updater's public key
// (QUILLON_UPDATE_PUBKEY; the default is a placeholder, which counts as no key).
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"

namespace quillon::shell_config {

struct Identity {
  std::string product_name;  // "Quillon"
  std::string version;       // the product's version
  std::string identifier;    // names the data and logs folders; ".dev" at its end: development build
  std::string package_name;  // "quillon-shell"
};

// The two permissions of one command: "allow-<name>" and "deny-<name>", where the name is the
// command's with "_" turned into "-". Neither has a scope.
struct CommandPermissions {
  std::string command;
  std::string allow;
  std::string deny;
};

// One page window that may call one command. Grants apply to the application's own local pages
// only, name the window label exactly (no wildcard) and carry no scope.
struct Grant {
  std::string command;
  std::string permission;  // the command's allow permission
  std::string window;
};

struct GeneratedContext {
  Identity identity;
  // The one content security policy of every page.
  std::string content_security_policy;
  // The plug-in settings; "updater" holds {"endpoints", "pubkey", "requireSignedVersion"}.
  json::Value plugins;
  // The application's permission manifest ("__app-acl__"): the shell's commands, in order.
  std::vector<CommandPermissions> app_acl;
  // The resolved grants, in the record's order (by command, then window).
  std::vector<Grant> grants;
};

// Builds the whole record; every value is a constant.
GeneratedContext generated_context();

// Whether a page in the window labelled `window_label` may call `command`: only when a grant
// names exactly that window for exactly that command. Anything else, the framework's own
// commands included, is refused before any command code runs.
bool grant_allows(const GeneratedContext& context, std::string_view command, std::string_view window_label);

// A development build's identifier ends with ".dev".
bool is_development_build(std::string_view identifier);

}  // namespace quillon::shell_config
