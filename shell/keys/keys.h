// The summary providers' API keys: which providers there are, the shared record of the keys module,
// and the checks that keep a key out of logs, pages and engine messages. A key lives in the key
// store and, briefly, in buffers that are wiped before they are given back.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json/json.h"
#include "shell/eventlog/eventlog.h"
#include "shell/host/keystore.h"
#include "shell/supervisor/engine.h"

namespace quillon::keys {

// The providers, always in this order.
enum class Provider : std::uint8_t { Anthropic, OpenAI, Oci };
inline constexpr std::array<Provider, 3> kProviders = {Provider::Anthropic, Provider::OpenAI, Provider::Oci};

// The wire name, which is also the store's account name.
std::string_view provider_name(Provider p);
std::optional<Provider> provider_from_name(std::string_view name);
// The provider of a summary model id; none for a model outside the table.
std::optional<Provider> provider_of_model(std::string_view model_id);

// "denied", or "status_" and the absolute status in decimal.
std::string status_kind(const host::KeyFailure& f);
// The same for a key store call's error ("status_0" when it is not the store's own).
std::string status_kind(const Error& error);

// The key text of raw bytes: valid UTF-8 trimmed of white space (anything else is the empty text).
// The bytes are wiped and released.
std::string secret_text(std::string& bytes);

namespace keychain {
// Whether any min(8, key length) consecutive bytes of the key occur in `text`.
bool has_key_piece(std::string_view text, std::string_view key);
}  // namespace keychain

// `message` when it is 1 to 300 bytes of printable characters that quote no piece of the key,
// else `fallback`.
std::string clean_engine_message(const json::Value* message, std::string_view fallback, std::string_view key);

// The summary block of a config.get result.
struct SummaryConfig {
  std::optional<std::string> default_model;
  json::Value oci_region = json::Value::Null();
  bool automatic = false;
};
SummaryConfig summary_config(const json::Value& result);

// A summary run's choice of model.
struct RunChoice {
  enum class Kind : std::uint8_t { NotChosen, Declined, Chosen };
  Kind kind = Kind::NotChosen;
  std::string model_id;  // Chosen
};

// A summary run that may ask for one key.
struct KeyRun {
  std::string session_id;
  std::vector<Provider> providers;
  RunChoice choice;
  bool served = false;
};

struct RunTable {
  std::unordered_map<std::string, KeyRun> runs;
  std::uint32_t pending = 0;
};

// The one record of the keys module, shared by the key commands, the engine's requests and the
// summary-start worker.
struct KeysState {
  // The engine's settings file, read for a run's default model.
  std::string settings_path;
  std::shared_ptr<host::KeyStore> store;
  std::shared_ptr<supervisor::EngineHandle> engine;
  std::shared_ptr<eventlog::EventLog> log;
  std::condition_variable runs_changed;
  std::mutex runs_mu;
  RunTable runs;
  // Held for a whole save or removal, so that they happen one at a time.
  std::mutex operation;
};

// The store's service name for the build.
std::string_view service_name(bool dev_build);

// Which providers have a key (a failed check counts as none, is logged, and sets `failed`).
struct Presence {
  std::array<bool, 3> has{};
  bool failed = false;
};
Presence presence_all(KeysState& keys);

}  // namespace quillon::keys
