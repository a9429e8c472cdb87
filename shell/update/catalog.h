#pragma once
// The signed speech-model catalog: "models.json" with its minisign signature, published beside the
// update manifest, kept in the data folder once offered or adopted, and handed to the engine with
// "models.use_catalog". A catalog becomes a ModelCatalog only by passing verify_catalog, and a
// stored one is verified again every time it is read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "common/json/json.h"

namespace quillon::update::catalog {

inline constexpr std::size_t kCatalogCap = 65'536;
inline constexpr std::size_t kSignatureCap = 4'096;
inline constexpr std::size_t kMaxEntries = 32;

// A verified catalog: its entries, its bytes and signature as published, and its models member.
struct ModelCatalogEntry {
  std::string name;
  std::uint64_t version = 0;
  std::uint64_t size = 0;
  friend bool operator==(const ModelCatalogEntry&, const ModelCatalogEntry&) = default;
};

struct ModelCatalog {
  std::vector<ModelCatalogEntry> entries;
  std::string bytes;
  std::string signature;
  json::Value models;
  std::uint64_t serial = 0;
  friend bool operator==(const ModelCatalog&, const ModelCatalog&) = default;
};

// The failure of a catalog operation: one of the kinds below and what exactly failed, for people
// (never logged as the kind). A Fetch failure carries the fetch's own error as its cause.
struct CatalogErrorTag {
  static constexpr std::string_view kTypeName = "catalog.CatalogError";
  static constexpr std::string_view kPrefix = "catalog";
};
using CatalogError = PackageError<CatalogErrorTag>;

// The request for the catalog or its signature failed.
inline constexpr std::string_view KindFetch = "fetch";
// Signature missing, unreadable, not matching, or not made for "models.json".
inline constexpr std::string_view KindSignature = "signature";
// The catalog's content breaks its rules.
inline constexpr std::string_view KindFormat = "format";
// No usable public key.
inline constexpr std::string_view KindNoKey = "no_key";
// A stored catalog file could not be read.
inline constexpr std::string_view KindDisk = "disk";

// The failure's name for logs: the fetch failure's own name, else "signature", "format", "no_key"
// or "disk"; "format" for an error that is not a catalog's.
std::string_view catalog_error_text(const quillon::Error& error);

// (key text, catalog bytes, signature text): the key and signature texts are Base64 of minisign
// files; the signature's trusted comment must carry the field "file:models.json", so that another
// file signed with the same key (an update archive) cannot pass as a catalog.
Result<ModelCatalog> verify_catalog(std::string_view key_text, std::string_view bytes,
                                    std::string_view signature_text);

// <folder>/<name> and <folder>/<name>.sig, read without following a link at either name and
// verified with `key_text`. Nothing when the catalog file does not exist; "signature" when the
// signature file is missing or not UTF-8; "disk" when either is not a regular file, is larger than
// its cap or cannot be read.
Result<std::optional<ModelCatalog>> load_catalog_file(const std::string& folder, std::string_view name,
                                                      std::string_view key_text);

// The whole file at `path` when it is a regular file of at most `cap` bytes, read without following
// a link at `path` itself; none when it does not exist; "disk" for anything else.
Result<std::optional<std::string>> read_capped(const std::string& path, std::size_t cap);

// Saves the pair as <folder>/<name> and <folder>/<name>.sig (the signature text and "\n"), each
// replaced atomically, 0600. The signature goes first and a failure there leaves the catalog file
// untouched, so a reader meets either the old pair, a pair that fails verification, or the new pair.
Status save_catalog_file(const std::string& folder, std::string_view name, const ModelCatalog& catalog);
// Removes <folder>/<name>, then its .sig; a missing file is no error and nothing is reported.
void remove_catalog_file(const std::string& folder, std::string_view name);
// The serial of the adopted catalog ("models-catalog.json") when it loads and verifies; none when
// it is missing or refused.
std::optional<std::uint64_t> adopted_serial(const std::string& folder, std::string_view key_text);

inline constexpr std::string_view kOfferFile = "models-catalog-offer.json";
inline constexpr std::string_view kAdoptedFile = "models-catalog.json";

// The params of "models.use_catalog": {"serial", "models"}, the models array as it was signed.
json::Value use_catalog_params(const ModelCatalog& catalog);

// A model version: 1 to 9 ASCII digits, the first not "0".
std::optional<std::uint64_t> parse_model_version(std::string_view text);

}  // namespace quillon::update::catalog
