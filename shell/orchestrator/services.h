// What the orchestrator uses of the application frame: the host that shows things to the user
// (shell/host) and the updater. The engine handle, the capture launcher and the permission probe
// are the supervisor's (shell/supervisor, shell/permissions).
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json/json.h"
#include "shell/host/shell_host.h"
#include "shell/orchestrator/state.h"

namespace quillon::orchestrator {

using host::NotificationRequest;
using host::ShellHost;

struct NoUpdate {};
struct CatalogError {
  std::string text;
};

// Absent in builds without an update endpoint.
class Updater {
 public:
  virtual ~Updater() = default;
  virtual std::variant<UpdateOffer, NoUpdate, UpdateError> check() = 0;
  virtual std::variant<UpdateOffer, NoUpdate, UpdateError> restore_offer(const json::Value& manifest) = 0;
  virtual std::variant<std::string, UpdateError> download(const UpdateOffer& offer) = 0;
  virtual std::optional<UpdateError> install(const UpdateOffer& offer, const std::string& archive) = 0;
  virtual std::optional<std::string> catalog_pubkey() = 0;
  virtual std::variant<ModelCatalog, NoUpdate, CatalogError> fetch_models_catalog() = 0;
};

}  // namespace quillon::orchestrator
