// The settings window's three key commands, as bodies that run on a blocking thread once the
// window and the arguments were checked.
#pragma once

#include <optional>
#include <string>

#include "common/json/json.h"
#include "shell/keys/keys.h"

namespace quillon::keys {

struct KeyWarning {
  std::string reason, message;
};

// The answer of a save or a removal.
struct KeyOutcome {
  bool ok = false;
  std::optional<std::string> reason, message;
  std::optional<KeyWarning> warning;

  static KeyOutcome success() { return KeyOutcome{true, std::nullopt, std::nullopt, std::nullopt}; }
  static KeyOutcome failure(std::string reason, std::string message) {
    return KeyOutcome{false, std::move(reason), std::move(message), std::nullopt};
  }
  // {"ok", "reason"?, "message"?, "warning"?}, absent members left out.
  json::Value to_json() const;
};

// {"anthropic", "openai", "oci", "keychain_unreadable"}.
json::Value keys_status(KeysState& keys);
// Wipes `key` (and `region`) whatever happens.
KeyOutcome keys_save(KeysState& keys, Provider provider, std::string& key, std::optional<std::string> region);
KeyOutcome keys_remove(KeysState& keys, Provider provider);

// What each command answers when its body ended without a result.
json::Value keys_status_fallback();
KeyOutcome keys_save_fallback();
KeyOutcome keys_remove_fallback();

}  // namespace quillon::keys
