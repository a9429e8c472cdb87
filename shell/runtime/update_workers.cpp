#include "shell/runtime/update_workers.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/store/files.h"
#include "core/store/fs.h"
#include "shell/runtime/workers.h"
#include "shell/update/catalog.h"

namespace quillon::orchestrator::actions {

namespace {

using namespace std::chrono_literals;
using eventlog::field_id;

// The name logged as "kind": a failed request is "fetch_" and the client's failure class.
std::string update_error_text(const Error& e) {
  const UpdateError* u = As<UpdateError>(e);
  const std::string_view name = update::error_name(e);
  if (u != nullptr && u->Kind == update::KindFetch) return "fetch_" + std::string(name);
  return std::string(name);
}

// The catalog names a failed request by the client's failure class alone; the log says "fetch_" first.
std::string catalog_failure_kind(const Error& e) {
  std::string text(update::catalog::catalog_error_text(e));
  const CatalogError* c = As<CatalogError>(e);
  if (c == nullptr || c->Kind != update::catalog::KindFetch) return text;
  return "fetch_" + text;
}

// Objects with their members sorted by name, at every depth; everything else as it was.
json::Value sorted(const json::Value& v) {
  if (v.IsObject()) {
    std::vector<json::Member> members;
    members.reserve(v.Members().size());
    for (const json::Member& m : v.Members()) members.push_back({m.key, sorted(m.value)});
    std::stable_sort(members.begin(), members.end(),
                     [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
    return json::Value::Object(std::move(members));
  }
  if (v.IsArray()) {
    std::vector<json::Value> items;
    items.reserve(v.Items().size());
    for (const json::Value& i : v.Items()) items.push_back(sorted(i));
    return json::Value::Array(std::move(items));
  }
  return v;
}

std::uint64_t now_seconds(const UpdateGroup& u) {
  const std::int64_t now = u.clock ? u.clock() : 0;
  return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

// The catalog step after a check that ran: fetch, compare with the adopted catalog, offer.
void catalog_step(WorkerContext& ctx) {
  UpdateGroup& u = *ctx.update;
  const std::optional<std::string> key = u.updater->catalog_pubkey();
  if (!key) return;
  const std::optional<std::uint64_t> adopted = update::catalog::adopted_serial(u.data_dir, *key);
  auto fetched = u.updater->fetch_models_catalog();
  if (!fetched) {
    const std::string kind = catalog_failure_kind(fetched.error());
    ctx.log->Warn("models_catalog.check_failed", {field_id("kind", kind)});
    if (kind != "no_key") catalog_check(ctx);
    return;
  }
  ModelCatalog* catalog = fetched->has_value() ? &**fetched : nullptr;
  if (catalog == nullptr || (adopted && catalog->serial <= *adopted)) {
    ctx.log->Info("models_catalog.none", {eventlog::bool_field("adopted_already", catalog != nullptr)});
    update::catalog::remove_catalog_file(u.data_dir, update::catalog::kOfferFile);
    return;
  }
  ctx.log->Info("models_catalog.found",
                {eventlog::int_field("serial", static_cast<std::int64_t>(catalog->serial)),
                 eventlog::int_field("entries", static_cast<std::int64_t>(catalog->entries.size()))});
  if (!update::catalog::save_catalog_file(u.data_dir, update::catalog::kOfferFile, *catalog)) {
    ctx.log->Warn("models_catalog.not_saved");
  }
  post(ctx.events, event::CatalogOffered{std::move(*catalog)});
}

// The log line and the notice of an update that could not be installed.
void tell_install_failed(WorkerContext& ctx, const std::string& kind) {
  ctx.log->Error("update.install_failed", {field_id("kind", kind)});
  const std::string_view text =
      kind == update::KindSharedFolder ? kUpdateSharedFolderText : kUpdateFailedText;
  ctx.host->notify({NoticeKind::UpdateFailed, std::string(text), orchestrator::click::None{}});
}

}  // namespace

UpdateCheckState read_state_file(const std::string& data_dir) {
  auto bytes = update::catalog::read_capped(data_dir + "/" + kUpdateStateFile, kUpdateStateCap);
  if (!bytes || !*bytes) return {};
  auto parsed = json::Parse(std::move(**bytes));
  if (!parsed || !parsed->IsObject()) return {};
  UpdateCheckState st;
  if (const json::Value* last = parsed->FindExact("last_check"); last != nullptr && last->IsNumber()) {
    st.last_check = last->Uint64();
  }
  if (const json::Value* offer = parsed->FindExact("offer"); offer != nullptr && offer->IsObject()) {
    st.offer = *offer;
  }
  return st;
}

Status write_state_file(const std::string& data_dir, std::uint64_t last_check, const json::Value* manifest) {
  std::vector<json::Member> members{{"last_check", json::Value::Uint(last_check)}};
  if (manifest != nullptr) members.push_back({"offer", sorted(*manifest)});
  std::string text = json::Value::Object(std::move(members)).Encode();
  if (text.empty()) return Fail("the update state cannot be written as JSON");
  text += "\n";
  store::OSFS fs;
  return store::WriteFile(fs, data_dir + "/" + kUpdateStateFile, text);
}

bool check_due(std::optional<std::uint64_t> last_check, std::uint64_t now) {
  if (!last_check) return true;
  // A stamp more than a day ahead is not believed.
  if (*last_check > now && *last_check - now > kCheckInterval) return true;
  const std::uint64_t since = *last_check > now ? 0 : now - *last_check;
  return since >= kCheckInterval;
}

void update_check(WorkerContext& ctx) {
  if (!ctx.update) return;
  UpdateGroup& u = *ctx.update;
  const std::uint64_t now = now_seconds(u);
  const UpdateCheckState st = read_state_file(u.data_dir);
  std::optional<UpdateOffer> remembered;
  if (st.offer) {
    auto restored = u.updater->restore_offer(*st.offer);
    if (restored && *restored) remembered = std::move(**restored);
  }

  // Asked again at every pass: a tree that changed hands since the offer was found (the package
  // installed over a copy of the user's, or the other way round) gets the offer that fits it now.
  auto installable = [&u] { return u.updater->can_install(); };

  if (!check_due(st.last_check, now)) {
    ctx.log->Info("update.check_skipped", {field_id("why", "not_due")});
    catalog_check(ctx);
    if (remembered) {
      const bool here = installable();
      ctx.log->Info("update.remembered",
                    {field_id("version", remembered->version), eventlog::bool_field("installable", here)});
      post(ctx.events, event::UpdateRemembered{std::move(*remembered), here});
      return;
    }
    // An offer the updater can no longer rebuild (this version already has it) is forgotten.
    if (st.offer) (void)write_state_file(u.data_dir, *st.last_check, nullptr);
    return;
  }

  // Stamped before the network, so that a slow or interrupted check is not repeated within the day.
  if (!write_state_file(u.data_dir, now, remembered ? &remembered->manifest : nullptr)) {
    ctx.log->Warn("update.state_not_saved");
  }
  auto result = u.updater->check();
  std::optional<UpdateOffer> kept;
  OrchestratorEvent ev = event::UpdateChecked{std::nullopt};
  if (!result) {
    ctx.log->Warn("update.check_failed", {field_id("kind", update_error_text(result.error()))});
    kept = remembered;
    if (remembered) {
      ev = event::UpdateRemembered{*remembered, installable()};
    } else {
      ev = event::UpdateChecked{Fail(result.error())};
    }
  } else if (!*result) {
    ctx.log->Info("update.none");
  } else {
    UpdateOffer& offer = **result;
    const bool here = installable();
    ctx.log->Info("update.offered",
                  {field_id("version", offer.version), eventlog::bool_field("installable", here)});
    kept = offer;
    if (remembered && remembered->version == offer.version) {
      ev = event::UpdateRemembered{std::move(offer), here};
    } else {
      ev = event::UpdateChecked{std::move(offer), here};
    }
  }
  if (!write_state_file(u.data_dir, now, kept ? &kept->manifest : nullptr)) {
    ctx.log->Warn("update.state_not_saved");
  }
  post(ctx.events, std::move(ev));
  catalog_step(ctx);
}

void update_download(WorkerContext& ctx, const UpdateOffer& offer) {
  if (!ctx.update) return;
  auto result = ctx.update->updater->download(offer);
  if (!result) {
    const std::string kind = update_error_text(result.error());
    if (update::download_refused_for_install(kind)) {
      tell_install_failed(ctx, kind);
    } else {
      ctx.log->Warn("update.download_failed", {field_id("kind", kind)});
    }
    post(ctx.events, event::UpdateDownloaded{Fail(result.error())});
    return;
  }
  (void)ctx.downloaded_update.store(std::move(*result));
  ctx.log->Info("update.downloaded", {field_id("version", offer.version)});
  post(ctx.events, event::UpdateDownloaded{});
}

void update_install(WorkerContext& ctx, const UpdateOffer& offer) {
  if (!ctx.update) return;
  // Whoever ends the process first ends it; an install that finds a quit under way leaves it be.
  if (ctx.ending.exchange(true)) return;
  ctx.log->Info("update.installing", {field_id("version", offer.version)});
  if (std::optional<CurrentCapture> capture = ctx.current_capture.take()) {
    capture->listener->detach();
    capture->session->terminate(2s);
  }
  ctx.engine->shutdown();
  const std::optional<std::string> archive = ctx.downloaded_update.take();
  const Status installed =
      archive ? ctx.update->updater->install(offer, *archive) : Status(Fail(UpdateError{update::KindGone}));
  if (installed) {
    ctx.log->Info("update.installed", {field_id("version", offer.version)});
  } else {
    tell_install_failed(ctx, update_error_text(installed.error()));
  }
  // The engine and any recording are stopped either way: start again, at whichever version is in place.
  ctx.host->relaunch();
}

void catalog_check(WorkerContext& ctx) {
  if (!ctx.update) return;
  UpdateGroup& u = *ctx.update;
  const std::optional<std::string> key = u.updater->catalog_pubkey();
  if (!key) return;
  auto loaded = update::catalog::load_catalog_file(u.data_dir, update::catalog::kOfferFile, *key);
  if (!loaded) {
    ctx.log->Warn("models_catalog.kept_refused",
                  {field_id("kind", update::catalog::catalog_error_text(loaded.error()))});
    update::catalog::remove_catalog_file(u.data_dir, update::catalog::kOfferFile);
    return;
  }
  if (!*loaded) return;
  const std::optional<std::uint64_t> adopted = update::catalog::adopted_serial(u.data_dir, *key);
  if (adopted && (*loaded)->serial <= *adopted) {
    update::catalog::remove_catalog_file(u.data_dir, update::catalog::kOfferFile);
    return;
  }
  post(ctx.events, event::CatalogRemembered{std::move(**loaded)});
}

void adopt_catalog(WorkerContext& ctx, const ModelCatalog& catalog, const std::vector<std::string>& names) {
  if (!ctx.update) {
    post(ctx.events, event::CatalogAdopted{false, std::nullopt});
    return;
  }
  const std::string& dir = ctx.update->data_dir;
  auto used = ctx.engine->request("models.use_catalog", update::catalog::use_catalog_params(catalog));
  if (!used) {
    const ipc::RpcError e = ipc::rpc_error_of(used.error());
    const bool remote = e.variant == ipc::RpcError::Variant::Remote;
    std::string why = "engine";
    std::string message;
    if (remote && e.error.Kind == "invalid_value") {
      why = "busy";
      message = "The speech models are being downloaded. Try again when the download ends.";
    } else if (remote && e.error.Kind == "invalid_params") {
      why = "refused";
      message = "The new speech models did not pass the security check and were not installed.";
    } else {
      message = ipc::engine_error_text(e);
    }
    ctx.log->Warn("models_catalog.adopt_failed", {field_id("why", why)});
    post(ctx.events, event::CatalogAdopted{false, std::move(message)});
    return;
  }
  if (!update::catalog::save_catalog_file(dir, update::catalog::kAdoptedFile, catalog)) {
    // The engine must not keep a list that the next start would not give it again.
    (void)ctx.engine->request("models.use_catalog", json::Value::Object({{"models", json::Value::Array()}}));
    update::catalog::remove_catalog_file(dir, update::catalog::kAdoptedFile);
    ctx.log->Warn("models_catalog.adopt_failed", {field_id("why", "disk")});
    post(ctx.events,
         event::CatalogAdopted{false,
                               "Quillon could not save the list of the new speech models. Try again later."});
    return;
  }
  update::catalog::remove_catalog_file(dir, update::catalog::kOfferFile);
  ctx.log->Info("models_catalog.adopted",
                {eventlog::int_field("serial", static_cast<std::int64_t>(catalog.serial)),
                 eventlog::int_field("models", static_cast<std::int64_t>(names.size()))});
  std::vector<json::Value> list;
  for (const std::string& n : names) list.push_back(json::Value::String(n));
  auto started = ctx.engine->request("models.download",
                                     json::Value::Object({{"names", json::Value::Array(std::move(list))}}));
  if (!started) {
    ctx.log->Warn("models_catalog.download_not_started");
    post(ctx.events, event::CatalogAdopted{true, ipc::engine_error_text(started.error())});
    return;
  }
  post(ctx.events, event::CatalogAdopted{true, std::nullopt});
}

}  // namespace quillon::orchestrator::actions
