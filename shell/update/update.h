// What the updater gives the orchestrator: its results as plain values, its failures as errors with
// typed details, and the interface that the orchestrator's update workers call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error/error.h"
#include "common/json/json.h"
#include "shell/update/catalog.h"

namespace quillon::update {

struct UpdateOffer {
  std::string version;
  json::Value manifest;  // an object, exactly as received
  friend bool operator==(const UpdateOffer&, const UpdateOffer&) = default;
};

// The failure classes of the HTTPS client.
enum class FetchKind : std::uint8_t { Refused, Status, TooLarge, Timeout, Connect, Redirect, Network };

enum class Refusal : std::uint8_t { Scheme, Host, Port, Credentials };

// A fetch's failure, carried as the typed detail of the Error of a failed fetch (fetch_error_of).
struct FetchError {
  FetchKind kind = FetchKind::Network;
  Refusal refusal = Refusal::Scheme;  // Refused only
  std::uint16_t status = 0;           // Status only
  std::string message;                // Redirect: "too many redirects" or "redirect refused"

  FetchError() = default;
  explicit FetchError(FetchKind k) : kind(k) {}
  static FetchError refused(Refusal r);
  static FetchError http_status(std::uint16_t code);
  static FetchError redirect(std::string why);

  static constexpr std::string_view kTypeName = "update.FetchError";

  // "refused_host", "status", "too_large", "timeout", ...: what callers log as "kind".
  std::string_view name() const;
  // As an error value ("fetch: <name>", a status followed by its code, a redirect by its message),
  // found again with fetch_error_of.
  quillon::Error AsError() const;
  operator quillon::Error() const { return AsError(); }  // NOLINT: a fetch's failure is an error
  friend bool operator==(const FetchError&, const FetchError&) = default;
};

// The fetch's failure along the error's chain; Network for an error that is not one.
FetchError fetch_error_of(const quillon::Error& error);

// The failure of an updater operation. A Fetch failure carries the fetch's own error as its cause,
// so that fetch_error_of finds what failed.
struct UpdateErrorTag {
  static constexpr std::string_view kTypeName = "update.UpdateError";
  static constexpr std::string_view kPrefix = "update";
};
using UpdateError = PackageError<UpdateErrorTag>;

inline constexpr std::string_view KindFetch = "fetch";
inline constexpr std::string_view KindNoFeed = "no_feed";
inline constexpr std::string_view KindManifest = "manifest";
inline constexpr std::string_view KindSignature = "signature";
inline constexpr std::string_view KindInstall = "install";
inline constexpr std::string_view KindGone = "gone";
// The install tree's folder lets other users rename or remove what is in it: nothing is installed.
inline constexpr std::string_view KindSharedFolder = "shared_folder";

// Of a download that failed: it was refused before anything was fetched because no install could
// follow it (the tree's folder is shared, or the tree is not this user's to replace), and is told
// as an install that failed.
inline bool download_refused_for_install(std::string_view kind) {
  return kind == KindSharedFolder || kind == KindInstall;
}

// "no_feed", "manifest", "signature", "install", "gone", "shared_folder", or the fetch failure's own
// name; "manifest" for an error the updater did not make.
std::string_view error_name(const quillon::Error& error);

// Absent in builds without an update endpoint. An offer, or none when there is nothing newer; a
// catalog, or none when the server has none.
class UpdaterInterface {
 public:
  virtual ~UpdaterInterface() = default;
  virtual Result<std::optional<UpdateOffer>> check() = 0;
  virtual Result<std::optional<UpdateOffer>> restore_offer(const json::Value& manifest) = 0;
  virtual Result<std::string> download(const UpdateOffer& offer) = 0;
  virtual Status install(const UpdateOffer& offer, const std::string& archive) = 0;
  // Whether this user may replace the install tree that install swaps; where not (a tree of the
  // system's), an offer is for the system's package manager to install.
  virtual bool can_install() = 0;
  virtual std::optional<std::string> catalog_pubkey() = 0;
  virtual Result<std::optional<catalog::ModelCatalog>> fetch_models_catalog() = 0;
};

}  // namespace quillon::update
