// The settings window's three key commands, as bodies that run on a blocking thread once the
// window and the arguments were checked.
#pragma once

#include <optional>
#include <string>

#include "common/json/json.h"
#include "shell/keys/keys.h"
#include "shell/pages/services.h"

namespace quillon::keys {

// The answer of a save or a removal.
using KeyOutcome = pages::KeyOutcome;
using KeyWarning = pages::KeyOutcome::Warning;
inline KeyOutcome key_saved() { return KeyOutcome{true, std::nullopt, std::nullopt, std::nullopt}; }
inline KeyOutcome key_refused(std::string reason, std::string message) {
  return KeyOutcome{false, std::move(reason), std::move(message), std::nullopt};
}

// {"anthropic", "openai", "oci", "keychain_unreadable"}.
json::Value keys_status(KeysState& keys);
// Wipes `key` (and `region`) whatever happens.
KeyOutcome keys_save(KeysState& keys, Provider provider, std::string& key, std::optional<std::string> region);
KeyOutcome keys_remove(KeysState& keys, Provider provider);

// What each command answers when its body ended without a result.
json::Value keys_status_fallback();
KeyOutcome keys_save_fallback();
KeyOutcome keys_remove_fallback();

// The key commands' service over the keys' record.
std::shared_ptr<pages::KeysService> key_commands(std::shared_ptr<KeysState> keys);

}  // namespace quillon::keys
