#include "shell/host/keystore.h"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <string.h>

#include <string>

#include "common/text/utf8.h"

namespace quillon::host {

KeyFailure key_failure(std::int32_t status) {
  const bool denied =
      status == kStatusUserCanceled || status == kStatusAuthFailed || status == kStatusInteractionNotAllowed;
  return KeyFailure{denied, status};
}

Error KeyFailure::AsError() const {
  return Error::With(
      *this, "key store: " + std::string(denied ? "denied, " : "") + "status " + std::to_string(status));
}

std::optional<KeyFailure> key_failure_of(const Error& error) {
  if (const KeyFailure* f = As<KeyFailure>(error)) return *f;
  return std::nullopt;
}

namespace {

const SecretSchema* schema() {
  // Items are matched by their two attributes alone, so an item written under another schema
  // name with the same service and account is still found.
  static const SecretSchema s = [] {
    SecretSchema out{};
    out.name = "com.norvik.quillon.ProviderKey";
    out.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    out.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    out.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return out;
  }();
  return &s;
}

// Takes the error: a refusal (locked store, dismissed prompt, access denied) is denied; a store
// that cannot be reached is not available; anything else carries no status of its own.
KeyFailure failure_of(GError* error) {
  std::int32_t status = 0;
  if (error != nullptr) {
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
      status = kStatusInteractionNotAllowed;
    } else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      status = kStatusUserCanceled;
    } else if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED) ||
               g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_AUTH_FAILED)) {
      status = kStatusAuthFailed;
    } else if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR ||
               error->domain == G_SPAWN_ERROR) {
      // No session bus, no Secret Service on it, or a bus that went away.
      status = kStatusNotAvailable;
    }
    g_error_free(error);
  }
  return key_failure(status);
}

class SecretServiceStore final : public KeyStore {
 public:
  explicit SecretServiceStore(std::string service) : service_(std::move(service)) {}

  Result<bool> presence(std::string_view account) override {
    const std::string acc(account);
    GError* error = nullptr;
    // Without the flag that loads secrets, a search hands back attributes only.
    GList* found = secret_password_search_sync(schema(), SECRET_SEARCH_NONE, nullptr, &error, "service",
                                               service_.c_str(), "account", acc.c_str(), nullptr);
    if (error != nullptr) {
      g_list_free_full(found, g_object_unref);
      return Fail(failure_of(error).AsError());
    }
    const bool present = found != nullptr;
    g_list_free_full(found, g_object_unref);
    return present;
  }

  Result<std::optional<std::string>> read(std::string_view account) override {
    const std::string acc(account);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_nonpageable_sync(
        schema(), nullptr, &error, "service", service_.c_str(), "account", acc.c_str(), nullptr);
    if (error != nullptr) {
      if (secret != nullptr) secret_password_free(secret);
      return Fail(failure_of(error).AsError());
    }
    if (secret == nullptr) return std::optional<std::string>{};
    const std::size_t len = strlen(secret);
    // Data that is not UTF-8 (stored by another program) is no usable key.
    std::optional<std::string> out;
    if (text::ValidUTF8(std::string_view(secret, len))) out.emplace(secret, len);
    explicit_bzero(secret, len);
    secret_password_free(secret);
    return out;
  }

  Status write(std::string_view account, std::string_view secret) override {
    const std::string acc(account);
    const std::string label = "Quillon summary key (" + acc + ")";
    std::string text(secret);
    GError* error = nullptr;
    // An item with the same attributes gets the new secret instead of a second item.
    const gboolean ok =
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), nullptr,
                                   &error, "service", service_.c_str(), "account", acc.c_str(), nullptr);
    explicit_bzero(text.data(), text.size());
    if (error != nullptr || !ok) return Fail(failure_of(error).AsError());
    return {};
  }

  Status remove(std::string_view account) override {
    const std::string acc(account);
    GError* error = nullptr;
    // False without an error means there was nothing to remove.
    (void)secret_password_clear_sync(schema(), nullptr, &error, "service", service_.c_str(), "account",
                                     acc.c_str(), nullptr);
    if (error != nullptr) return Fail(failure_of(error).AsError());
    return {};
  }

 private:
  std::string service_;
};

}  // namespace

std::shared_ptr<KeyStore> secret_service_store(std::string service) {
  return std::make_shared<SecretServiceStore>(std::move(service));
}

}  // namespace quillon::host
