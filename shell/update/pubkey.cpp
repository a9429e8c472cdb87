/*
 * Reads the updater's public key from the plug-in settings, treating any value that contains
 * "PLACEHOLDER" as no key at all; the catalog uses the same key.
 */
#include "shell/update/pubkey.h"

#include "shell/config/config.h"

namespace quillon::update {

std::optional<std::string> updater_pubkey(const json::Value& plugins) {
  if (!plugins.IsObject()) return std::nullopt;
  const json::Value* updater = plugins.FindExact("updater");
  if (updater == nullptr || !updater->IsObject()) return std::nullopt;
  const json::Value* key = updater->FindExact("pubkey");
  if (key == nullptr || !key->IsString()) return std::nullopt;
  // Case-sensitive and anywhere in the text: a lower-case "placeholder" is returned as a key.
  if (key->Str().find("PLACEHOLDER") != std::string::npos) return std::nullopt;
  return key->Str();
}

std::optional<std::string> updater_pubkey() {
  return updater_pubkey(shell_config::generated_context().plugins);
}

std::optional<std::string> catalog_pubkey() { return updater_pubkey(); }

}  // namespace quillon::update
