#pragma once
// The one trust anchor of updates and of the speech-model catalog: the updater's public key in the
// application configuration.
#include <optional>
#include <string>

#include "common/json/json.h"

namespace quillon::update {

// "pubkey" of the "updater" entry of `plugins`; none when the entry is missing or not an object,
// the value is missing or not a string, or it contains "PLACEHOLDER" (a build without a key).
std::optional<std::string> updater_pubkey(const json::Value& plugins);
// The same, of the application's own configuration.
std::optional<std::string> updater_pubkey();

// The key the speech-model catalog is verified with: the updater's.
std::optional<std::string> catalog_pubkey();

}  // namespace quillon::update
