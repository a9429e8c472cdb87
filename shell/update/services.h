#pragma once
// The update services that setup hands to the orchestrator in a release build, and the ready hook
// that gives every newly started engine the speech-model catalog the user adopted.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/eventlog/eventlog.h"
#include "shell/supervisor/engine.h"
#include "shell/update/update.h"
#include "shell/update/updater.h"

namespace quillon::update {

struct UpdateServices {
  std::string data_dir;  // where update-check.json and the catalog files are kept
  std::shared_ptr<UpdaterInterface> updater;
  std::function<std::int64_t()> clock;  // wall-clock seconds since the Unix epoch
  // Whether the build names an endpoint: without one the adopted catalog still goes to every new
  // engine, but nothing is checked, downloaded or installed.
  bool has_endpoint = false;
};

// What the build says about updates (QUILLON_UPDATE_ENDPOINT, QUILLON_UPDATE_HOST).
struct BuildSettings {
  std::string endpoint_template;
  std::string host;
};
BuildSettings build_settings();

// The endpoint address from the template and the running version: none when the template holds
// "UNSET-" or the result is not an absolute address. "{{current_version}}" becomes the version
// with "+" written "%2B"; "{{target}}" and "{{arch}}" name this build's platform.
std::optional<std::string> endpoint_from_template(std::string_view endpoint_template,
                                                  std::string_view version);

// The rules of the one update host: port 443, https only.
FetchRules update_rules(std::string_view host);

std::int64_t now_epoch_seconds();

// The ready hook's state, fixed at setup.
struct CatalogHandOver {
  std::string data_dir;
  std::optional<std::string> key;  // taken once at setup; none: nothing is ever sent
  std::shared_ptr<eventlog::EventLog> log;

  // Sends the adopted catalog (models-catalog.json and its .sig in data_dir, verified again) with
  // "models.use_catalog"; logs what happened, never fails the engine's start.
  void operator()(supervisor::EngineClient& engine) const;
};

// The body of the ready hook.
void send_catalog_to_engine(const CatalogHandOver& state, supervisor::EngineClient& engine);

// The update services of a release build over the configuration's key and the build's endpoint;
// none in a development build, which never checks, downloads or installs.
std::optional<UpdateServices> update_endpoint_url(bool release, const std::string& data_folder);

// The engine supervisor's ready hook for those services.
std::function<void(supervisor::EngineClient&)> catalog_ready_hook(const UpdateServices& services,
                                                                  std::shared_ptr<eventlog::EventLog> log);

}  // namespace quillon::update
