#pragma once
// The updater: the release manifest fetched from the one update endpoint and turned into an offer,
// the offered archive downloaded and verified against the configuration's key, and installed by
// swapping the install tree; and the signed speech-model catalog beside the manifest. Immutable
// once built, so the orchestrator's workers share it without a lock. It logs nothing: every outcome
// goes back to the caller.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/update/extract.h"
#include "shell/update/http.h"
#include "shell/update/manifest.h"
#include "shell/update/replaceable.h"
#include "shell/update/update.h"

namespace quillon::update {

using catalog::CatalogError;
using catalog::ModelCatalog;

struct UpdaterConfig {
  FetchRules rules;
  std::optional<std::string> endpoint;  // an absolute address, or none
  std::optional<std::string> pubkey;    // the configuration's key text; none counts as no key
  bool require_signed_version = true;
  std::string running_version;
  std::string install_root;                   // the tree an install replaces
  std::string package_db = kPackageDatabase;  // where the Debian package's own tree is listed
  Transport transport;                        // the shipped transport unless a test gives its own
  ExtractLimits limits;
};

inline constexpr std::size_t kDocumentCap = 65'536;
inline constexpr std::size_t kSignatureCap = 4'096;
inline constexpr std::size_t kArchiveCap = 419'430'400;
inline constexpr std::chrono::seconds kDocumentTimeout{30};
inline constexpr std::chrono::seconds kArchiveTimeout{1200};

class Updater final : public UpdaterInterface {
 public:
  explicit Updater(UpdaterConfig config) : c_(std::move(config)) {}

  Result<std::optional<UpdateOffer>> check() override;
  Result<std::optional<UpdateOffer>> restore_offer(const json::Value& manifest) override;
  Result<std::string> download(const UpdateOffer& offer) override;
  Status install(const UpdateOffer& offer, const std::string& archive) override;
  bool can_install() override;
  std::optional<std::string> catalog_pubkey() override { return c_.pubkey; }
  Result<std::optional<ModelCatalog>> fetch_models_catalog() override;

  // The offer's manifest evaluated again: the archive to fetch, or why there is none any more.
  Result<UpdateObject> update_for_offer(const UpdateOffer& offer) const;
  // Where the catalog and its signature are published, beside the manifest; none when the
  // endpoint gives no such address on its own host and scheme.
  std::optional<std::pair<std::string, std::string>> catalog_addresses() const;

  const UpdaterConfig& config() const { return c_; }

 private:
  Result<std::optional<UpdateOffer>> evaluate(const json::Value& manifest) const;
  Status verify_archive(const UpdateObject& update, std::string_view archive) const;

  UpdaterConfig c_;
};

}  // namespace quillon::update
