// The Secret Service store against a real gnome-keyring-daemon on a private session bus, with its
// own home and data folders; the user's own keyring and bus are never touched.
#include "shell/host/keystore.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "tests/shell/keyring.h"

namespace quillon::host {
namespace {

using namespace std::chrono_literals;

// Stores data that is not text, as another program could.
bool store_binary(const std::string& service, const std::string& account) {
  SecretSchema schema{};
  schema.name = "org.example.Other";
  schema.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
  schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
  SecretValue* value = secret_value_new("\xff\xfe\x01", 3, "application/octet-stream");
  GError* error = nullptr;
  const gboolean ok =
      secret_password_store_binary_sync(&schema, SECRET_COLLECTION_DEFAULT, "binary", value, nullptr, &error,
                                        "service", service.c_str(), "account", account.c_str(), nullptr);
  secret_value_unref(value);
  if (error != nullptr) g_error_free(error);
  return ok;
}

// The secret read, "none" or "failed".
std::string read(KeyStore& store, std::string_view account) {
  auto r = store.read(account);
  return !r ? "failed" : *r ? **r : "none";
}

TEST(SecretServiceStore, KeepsOneItemPerProviderInTheSessionKeyring) {
  quillon::testing::PrivateKeyring ring;
  ASSERT_TRUE(ring.bus_up());
  ring.use_in_this_process();
  auto store = secret_service_store("com.norvik.quillon.keys");
  auto dev = secret_service_store("com.norvik.quillon.dev.keys");

  // Nothing answers for secrets yet: the store is out of reach, which is no refusal.
  auto absent = store->presence("anthropic");
  ASSERT_FALSE(absent);
  EXPECT_EQ(key_failure_of(absent.error()), (KeyFailure{false, kStatusNotAvailable}));
  ASSERT_FALSE(store->write("anthropic", "sk-ant-0123456789"));

  ASSERT_TRUE(ring.start_keyring());
  bool up = false;
  for (int i = 0; i < 500 && !up; ++i) {
    up = static_cast<bool>(store->presence("anthropic"));
    if (!up) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(up) << "the keyring did not come up";

  EXPECT_EQ(store->presence("anthropic"), false);
  EXPECT_EQ(read(*store, "anthropic"), "none");
  ASSERT_TRUE(store->write("anthropic", "sk-ant-0123456789"));
  ASSERT_TRUE(store->write("anthropic", "sk-ant-replaced"));
  EXPECT_EQ(store->presence("anthropic"), true);
  EXPECT_EQ(read(*store, "anthropic"), "sk-ant-replaced");
  EXPECT_EQ(store->presence("openai"), false);
  // A development build keeps its keys apart.
  EXPECT_EQ(dev->presence("anthropic"), false);
  ASSERT_TRUE(dev->write("anthropic", "sk-dev-0123456789"));
  EXPECT_EQ(read(*store, "anthropic"), "sk-ant-replaced");

  ASSERT_TRUE(store_binary("com.norvik.quillon.keys", "oci"));
  EXPECT_EQ(store->presence("oci"), true);
  EXPECT_EQ(read(*store, "oci"), "none");

  ASSERT_TRUE(store->remove("anthropic"));
  EXPECT_EQ(store->presence("anthropic"), false);
  EXPECT_TRUE(store->remove("anthropic"));
  EXPECT_EQ(read(*dev, "anthropic"), "sk-dev-0123456789");
}

}  // namespace
}  // namespace quillon::host
