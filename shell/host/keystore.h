// Where the summary providers' API keys are kept: one secret per provider in the desktop's secret
// store. The interface names a provider by its account name; what a failure was (the user or the
// system refused, or the store is out of reach) is kept as a status so that logs can tell them apart.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error/error.h"

namespace quillon::host {

// Status numbers of a failed store call. The refusals keep the numbers the keys' earlier home gave
// them, so that a log reads the same on every platform.
inline constexpr std::int32_t kStatusUserCanceled = -128;
inline constexpr std::int32_t kStatusAuthFailed = -25293;
inline constexpr std::int32_t kStatusInteractionNotAllowed = -25308;
inline constexpr std::int32_t kStatusNotAvailable = -25291;
inline constexpr std::int32_t kStatusItemNotFound = -25300;

// One failed call: refused (by the user, or because the store is locked), or anything else.
struct KeyFailure {
  bool denied = false;
  std::int32_t status = 0;
  static constexpr std::string_view kTypeName = "host.KeyFailure";
  // As an error value ("key store: status <n>"), found again with As<KeyFailure>.
  Error AsError() const;
  friend bool operator==(const KeyFailure&, const KeyFailure&) = default;
};
// The class of a status: the three refusals are denied, anything else is a plain status.
KeyFailure key_failure(std::int32_t status);
// The store's failure along the error's chain; none for an error that is not the store's.
std::optional<KeyFailure> key_failure_of(const Error& error);

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // Whether an item exists; never reads the secret itself.
  virtual Result<bool> presence(std::string_view account) = 0;
  // The secret; none when there is no usable item (also when its data is not UTF-8). The caller
  // owns the returned text and wipes it.
  virtual Result<std::optional<std::string>> read(std::string_view account) = 0;
  // Adds the item, or replaces the secret of the existing one.
  virtual Status write(std::string_view account, std::string_view secret) = 0;
  // A missing item counts as removed.
  virtual Status remove(std::string_view account) = 0;
};

// The Secret Service of the user's session (GNOME Keyring, KWallet and the like), through libsecret:
// one item per account in the default collection, found by the attributes "service" and "account".
std::shared_ptr<KeyStore> secret_service_store(std::string service);

}  // namespace quillon::host
