/*
 * Builds a release build's update services from the build's endpoint and host macros and the
 * generated configuration, and the ready hook that gives each new engine the catalog the user
 * adopted. update_endpoint_url assembles the UpdaterConfig: rules for the one host, an endpoint
 * filled in from the template, the configured key, and an optional requireSignedVersion setting.
 * catalog_ready_hook fixes the data folder, the catalog key and the log into a CatalogHandOver
 * once; each engine start then loads, verifies and sends the stored catalog. Without both macros
 * the file does not compile.
 */
#include "shell/update/services.h"

#include <chrono>

#include "common/version/version.h"
#include "shell/config/config.h"
#include "shell/update/catalog.h"
#include "shell/update/install.h"
#include "shell/update/pubkey.h"

#ifndef QUILLON_UPDATE_ENDPOINT
#error "QUILLON_UPDATE_ENDPOINT comes from the build"
#endif
#ifndef QUILLON_UPDATE_HOST
#error "QUILLON_UPDATE_HOST comes from the build"
#endif

namespace quillon::update {
namespace {

constexpr std::string_view kAdoptedCatalog = "models-catalog.json";

// The search goes on after the inserted text, so a replacement that contains `from` is not
// replaced again; "1.0+rc" becomes "1.0%2Brc".
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size()))
    s.replace(i, from.size(), to);
}

}  // namespace

BuildSettings build_settings() { return BuildSettings{QUILLON_UPDATE_ENDPOINT, QUILLON_UPDATE_HOST}; }

std::optional<std::string> endpoint_from_template(std::string_view endpoint_template,
                                                  std::string_view version) {
  // A template that still holds the "UNSET-" marker gives no endpoint.
  if (endpoint_template.find("UNSET-") != std::string_view::npos) return std::nullopt;
  std::string escaped(version);
  ReplaceAll(escaped, "+", "%2B");
  std::string url(endpoint_template);
  ReplaceAll(url, "{{current_version}}", escaped);
  ReplaceAll(url, "{{target}}", kTarget);
  ReplaceAll(url, "{{arch}}", kArch);
  // Absolute: a scheme, "://" and a host; the client's own check decides the rest.
  auto sep = url.find("://");
  if (sep == std::string::npos || sep == 0 || sep + 3 >= url.size() || url[sep + 3] == '/')
    return std::nullopt;
  for (std::size_t i = 0; i < sep; ++i) {
    char c = url[i];
    // A scheme starts with a letter; after it, digits, '+', '-' and '.' are allowed too.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  // Any space, tab or line break, including one brought in by the version, refuses the address.
  if (url.find_first_of(" \t\r\n") != std::string::npos) return std::nullopt;
  return url;
}

FetchRules update_rules(std::string_view host) {
  return FetchRules{http::host_list({std::string(host)}), 443, true};
}

std::int64_t now_epoch_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void send_catalog_to_engine(const CatalogHandOver& state, supervisor::EngineClient& engine) {
  // Without a key nothing is loaded, sent or logged.
  if (!state.key) return;
  auto stored = catalog::load_catalog_file(state.data_dir, kAdoptedCatalog, *state.key);
  auto warn = [&](std::string_view kind) {
    if (state.log) state.log->Warn("models_catalog.not_sent", {eventlog::field_id("kind", kind)});
  };
  // A load or verification error is logged by its kind; an absent catalog (an empty optional) is
  // not an error and is skipped silently.
  if (!stored) return warn(catalog::catalog_error_text(stored.error()));
  if (!*stored) return;
  const catalog::ModelCatalog& cat = **stored;
  auto reply = engine.request("models.use_catalog", catalog::use_catalog_params(cat));
  if (reply) {
    if (state.log)
      state.log->Info("models_catalog.sent",
                      {eventlog::int_field("serial", static_cast<std::int64_t>(cat.serial))});
    return;
  }
  // Remote errors are logged with the engine's kind; a closed connection and a too-large reply are
  // both logged as "closed".
  const ipc::RpcError e = ipc::rpc_error_of(reply.error());
  switch (e.variant) {
    case ipc::RpcError::Variant::Remote:
      return warn(e.error.Kind);
    case ipc::RpcError::Variant::Timeout:
      return warn("timeout");
    case ipc::RpcError::Variant::Closed:
    case ipc::RpcError::Variant::TooLarge:
      return warn("closed");
  }
}

void CatalogHandOver::operator()(supervisor::EngineClient& engine) const {
  send_catalog_to_engine(*this, engine);
}

// Signed versions are required unless the updater entry holds a boolean "requireSignedVersion"; a
// value of any other type leaves the default.
std::optional<UpdateServices> update_endpoint_url(bool release, const std::string& data_folder) {
  if (!release) return std::nullopt;
  const shell_config::GeneratedContext ctx = shell_config::generated_context();
  const BuildSettings build = build_settings();
  UpdaterConfig c;
  c.rules = update_rules(build.host);
  c.running_version = ctx.identity.version;
  c.endpoint = endpoint_from_template(build.endpoint_template, c.running_version);
  c.pubkey = updater_pubkey(ctx.plugins);
  c.require_signed_version = true;
  if (const json::Value* u = ctx.plugins.FindExact("updater"); u != nullptr && u->IsObject()) {
    if (const json::Value* r = u->FindExact("requireSignedVersion"); r != nullptr && r->IsBool())
      c.require_signed_version = r->AsBool();
  }
  c.install_root = running_install_root();
  // Taken before `c` is moved into the Updater.
  const bool has_endpoint = c.endpoint.has_value();
  return UpdateServices{data_folder, std::make_shared<Updater>(std::move(c)), now_epoch_seconds,
                        has_endpoint};
}

std::function<void(supervisor::EngineClient&)> catalog_ready_hook(const UpdateServices& services,
                                                                  std::shared_ptr<eventlog::EventLog> log) {
  // The key is asked once, here; without an updater the hook never sends anything.
  CatalogHandOver state{services.data_dir,
                        services.updater ? services.updater->catalog_pubkey() : std::nullopt, std::move(log)};
  return [state = std::move(state)](supervisor::EngineClient& engine) { state(engine); };
}

}  // namespace quillon::update
