// The engine's requests to the shell (a provider key for a summary run, and the two summary
// questions) and the table of summary runs that may ask for a key. A key goes out only for a run
// the shell registered, at most once per run, and only for the provider of the run's model.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "shell/ipc/line.h"
#include "shell/keys/keys.h"
#include "shell/orchestrator/services.h"

namespace quillon::keys::runs {

// How long a key request waits for a registration in flight.
inline constexpr std::chrono::seconds kRegistrationWait{5};

// Run ids: 1 to 64 of A-Z a-z 0-9 _ . : -
bool valid_run_id(std::string_view id);

void begin_registration(KeysState& keys);
void register_run(KeysState& keys, const std::string& run_id, const std::string& session_id,
                  std::vector<Provider> providers);
void end_registration(KeysState& keys);
void forget_all(KeysState& keys);
void forget_run(KeysState& keys, const std::string& run_id);
void set_choice(KeysState& keys, const std::string& run_id, std::optional<std::string> model_id);

// The summary block of the engine's settings file, read directly (at most 1 MiB).
struct SummarySettings {
  bool automatic = false;
  std::optional<std::string> default_model;
};
std::optional<SummarySettings> read_summary_settings(const std::string& path);

// Serves one request of the engine; an unknown method is not_implemented with its name.
ipc::RpcResult handle_engine_request(KeysState& keys, orchestrator::ShellHost& host,
                                     const std::string& method, const json::Value& params);

}  // namespace quillon::keys::runs
