// What the updater gives the orchestrator: its results as plain values and the interface that the
// orchestrator's update workers call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/json/json.h"
#include "shell/update/catalog.h"

namespace quillon::update {

struct NoUpdate {};

struct UpdateOffer {
  std::string version;
  json::Value manifest;  // an object, exactly as received
  friend bool operator==(const UpdateOffer&, const UpdateOffer&) = default;
};

// The failure classes of the HTTPS client.
enum class FetchKind : std::uint8_t { Refused, Status, TooLarge, Timeout, Connect, Redirect, Network };

struct UpdateError {
  enum class Kind : std::uint8_t { Fetch, NoFeed, Manifest, Signature, Install, Gone };
  Kind kind = Kind::Fetch;
  FetchKind fetch = FetchKind::Network;  // Fetch only
  std::string fetch_name{};              // Fetch only: the name logged as "kind" ("refused_host", ...)
};

// Absent in builds without an update endpoint.
class UpdaterInterface {
 public:
  virtual ~UpdaterInterface() = default;
  virtual std::variant<UpdateOffer, NoUpdate, UpdateError> check() = 0;
  virtual std::variant<UpdateOffer, NoUpdate, UpdateError> restore_offer(const json::Value& manifest) = 0;
  virtual std::variant<std::string, UpdateError> download(const UpdateOffer& offer) = 0;
  virtual std::optional<UpdateError> install(const UpdateOffer& offer, const std::string& archive) = 0;
  virtual std::optional<std::string> catalog_pubkey() = 0;
  virtual std::variant<catalog::ModelCatalog, NoUpdate, catalog::CatalogError> fetch_models_catalog() = 0;
};

}  // namespace quillon::update
