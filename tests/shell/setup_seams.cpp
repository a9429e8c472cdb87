/*
 * Builds the setup options that the shell's test programs use. It starts from the build's
 * generated config and lets QUILLON_TEST_* variables override the identifier and the updater key.
 * It also installs an update-services factory that makes an Updater only for release builds,
 * wiring its host rule, endpoint, package database, trust anchors and dial target from further
 * variables.
 */
#include "tests/shell/setup_seams.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "shell/update/install.h"
#include "shell/update/pubkey.h"
#include "shell/update/updater.h"

namespace quillon::testing {

// An unset variable gives nullopt. A variable that is set but empty gives an empty string, so
// callers that test only has_value treat it as present.
std::optional<std::string> test_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

namespace {

// Non-release builds get no update services at all. Without QUILLON_TEST_UPDATE_HOST the rules are
// built from an empty host string.
std::optional<update::UpdateServices> test_update_services(bool release, const std::string& data,
                                                           const shell_config::GeneratedContext& config) {
  if (!release) return std::nullopt;
  update::UpdaterConfig c;
  c.rules = update::update_rules(test_env("QUILLON_TEST_UPDATE_HOST").value_or(""));
  c.running_version = config.identity.version;
  if (auto endpoint = test_env("QUILLON_TEST_UPDATE_ENDPOINT"))
    c.endpoint = update::endpoint_from_template(*endpoint, c.running_version);
  c.pubkey = update::updater_pubkey(config.plugins);
  c.install_root = update::running_install_root();
  if (auto db = test_env("QUILLON_TEST_PACKAGE_DB")) c.package_db = *db;
  if (auto ca = test_env("QUILLON_TEST_UPDATE_CA")) {
    std::ifstream in(*ca);
    std::stringstream pem;
    pem << in.rdbuf();
    c.transport.root_cas = pem.str();
  }
  // Each connection the transport dials goes to this one fixed target, whatever host and port are
  // asked for.
  if (auto dial = test_env("QUILLON_TEST_UPDATE_DIAL")) {
    c.transport.dial = [target = *dial](const Context&, std::string_view,
                                        std::string_view) -> Result<std::string> { return target; };
  }
  // This is read before c is moved into the Updater, after which its fields can no longer be
  // relied on.
  const bool has_endpoint = c.endpoint.has_value();
  return update::UpdateServices{data, std::make_shared<update::Updater>(std::move(c)),
                                update::now_epoch_seconds, has_endpoint};
}

}  // namespace

app::SetupOptions test_setup_options() {
  app::SetupOptions options;
  options.config = shell_config::generated_context();
  if (auto id = test_env("QUILLON_TEST_IDENTIFIER")) options.config.identity.identifier = *id;
  // A test key replaces the whole plugins object with a single updater entry that has no
  // endpoints, a signed version required and this key.
  if (auto key = test_env("QUILLON_TEST_UPDATE_PUBKEY")) {
    json::Value updater = json::Value::Object({{"endpoints", json::Value::Array({})},
                                               {"pubkey", json::Value::String(*key)},
                                               {"requireSignedVersion", json::Value::Bool(true)}});
    options.config.plugins = json::Value::Object({{"updater", updater}});
  }
  // The lambda captures a copy of the config taken after the overrides above, so updater_pubkey
  // later sees the test key.
  options.update_services = [config = options.config](bool release, const std::string& data) {
    return test_update_services(release, data, config);
  };
  return options;
}

}  // namespace quillon::testing
