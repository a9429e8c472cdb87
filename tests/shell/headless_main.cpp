// quillon-shell over the headless desktop: the real start-up and setup, driven by tests from
// outside the process. A test program only: the control channel can start recordings.
//
// Beside the headless desktop's own variables (record file, control socket), the test build's
// seams come from the environment, never in the installed program:
//   QUILLON_TEST_IDENTIFIER        the application identifier (default: the build's)
//   QUILLON_TEST_UPDATE_PUBKEY     the updater key text
//   QUILLON_TEST_UPDATE_ENDPOINT   the update endpoint template (none: no endpoint)
//   QUILLON_TEST_UPDATE_HOST       the one host the updater may reach
//   QUILLON_TEST_UPDATE_CA         a PEM file of trust anchors
//   QUILLON_TEST_UPDATE_DIAL       "ip:port" every update connection goes to
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/signals/signals.h"
#include "shell/app/setup.h"
#include "shell/host/headless/control.h"
#include "shell/host/headless/headless.h"
#include "shell/update/install.h"
#include "shell/update/pubkey.h"
#include "shell/update/updater.h"

using namespace quillon;

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<update::UpdateServices> test_update_services(bool release, const std::string& data,
                                                           const app::GeneratedContext& config) {
  if (!release) return std::nullopt;
  update::UpdaterConfig c;
  c.rules = update::update_rules(env("QUILLON_TEST_UPDATE_HOST").value_or(""));
  c.running_version = config.identity.version;
  if (auto endpoint = env("QUILLON_TEST_UPDATE_ENDPOINT"))
    c.endpoint = update::endpoint_from_template(*endpoint, c.running_version);
  c.pubkey = update::updater_pubkey(config.plugins);
  c.install_root = update::running_install_root();
  if (auto ca = env("QUILLON_TEST_UPDATE_CA")) {
    std::ifstream in(*ca);
    std::stringstream pem;
    pem << in.rdbuf();
    c.transport.root_cas = pem.str();
  }
  if (auto dial = env("QUILLON_TEST_UPDATE_DIAL")) {
    c.transport.dial = [target = *dial](const Context&, std::string_view,
                                        std::string_view) -> Result<std::string> { return target; };
  }
  const bool has_endpoint = c.endpoint.has_value();
  return update::UpdateServices{data, std::make_shared<update::Updater>(std::move(c)),
                                update::now_epoch_seconds, has_endpoint};
}

}  // namespace

int main() {
  BlockSignals({SIGTERM, SIGINT, SIGHUP});
  ::signal(SIGPIPE, SIG_IGN);

  auto desktop = host::headless::HeadlessDesktop::Create(env(host::headless::kRecordEnv).value_or(""));
  if (!desktop) {
    std::fprintf(stderr, "%s\n", desktop.error().Text().c_str());
    return 1;
  }
  std::unique_ptr<host::headless::ControlServer> server;
  if (auto control = env(host::headless::kControlEnv)) {
    auto s = host::headless::ControlServer::Start(**desktop, *control);
    if (!s) {
      std::fprintf(stderr, "%s\n", s.error().Text().c_str());
      return 1;
    }
    server = std::move(*s);
  }

  app::SetupOptions options;
  options.config = app::generated_context();
  if (auto id = env("QUILLON_TEST_IDENTIFIER")) options.config.identity.identifier = *id;
  if (auto key = env("QUILLON_TEST_UPDATE_PUBKEY")) {
    json::Value updater = json::Value::Object({{"endpoints", json::Value::Array({})},
                                               {"pubkey", json::Value::String(*key)},
                                               {"requireSignedVersion", json::Value::Bool(true)}});
    options.config.plugins = json::Value::Object({{"updater", updater}});
  }
  options.update_services = [config = options.config](bool release, const std::string& data) {
    return test_update_services(release, data, config);
  };
  const int code = app::run(**desktop, std::move(options));
  std::_Exit(code);
}
