#include "shell/orchestrator/workers.h"

#include <chrono>
#include <memory>
#include <utility>

#include "core/store/fs.h"
#include "core/store/path.h"

namespace quillon::orchestrator {

namespace {

using namespace std::chrono_literals;

std::optional<WorkerJob> job(std::string_view name, std::function<void(WorkerContext&)> run) {
  return WorkerJob{name, std::move(run)};
}

// A worker that a later part of the shell brings; named here with the thread name it will get.
std::optional<WorkerJob> not_built(std::string_view /*thread name*/) { return std::nullopt; }

// Every effect's worker, in effect order. Linux keeps 15 bytes of a thread name: longer names are
// shortened ("permissions-check" to "perms-check", "session-recorded" to "session-record",
// "models-catalog-adopt" to "catalog-adopt", "recent-summaries" to "recent-summary"). An effect
// without an entry does not compile.
struct WorkerTable {
  using R = std::optional<WorkerJob>;
  // Recording workers.
  R operator()(effect::StartCheck&) const { return not_built("start-check"); }
  R operator()(effect::CaptureStart&) const { return not_built("capture-start"); }
  R operator()(effect::CaptureStop&) const { return not_built("capture-stop"); }
  R operator()(effect::SessionRecorded&) const { return not_built("session-record"); }
  R operator()(effect::CaptureDrop&) const { return not_built("capture-drop"); }
  // Summary workers.
  R operator()(effect::SummaryStart&) const { return not_built("summary-start"); }
  R operator()(effect::RecentSummaries&) const { return not_built("recent-summary"); }
  // Engine request workers.
  R operator()(effect::ModelsStatus&) const { return not_built("models-status"); }
  R operator()(effect::ConfigGet&) const { return not_built("config-get"); }
  R operator()(effect::JobsList&) const { return not_built("jobs-list"); }
  R operator()(effect::SessionRetry&) const { return not_built("session-retry"); }
  R operator()(effect::ModelsDownload&) const { return models_download_worker(); }
  // Update and catalog workers.
  R operator()(effect::UpdateCheck&) const { return not_built("update-check"); }
  R operator()(effect::UpdateDownload&) const { return not_built("update-download"); }
  R operator()(effect::UpdateInstall&) const { return not_built("update-install"); }
  R operator()(effect::AdoptCatalog&) const { return not_built("catalog-adopt"); }
  // Application workers.
  R operator()(effect::OldAppCheck&) const { return job("old-app", actions::old_app); }
  R operator()(effect::ConfirmQuit&) const { return job("quit-confirm", actions::confirm_quit); }
  R operator()(effect::Shutdown&) const { return job("shutdown", actions::shutdown); }
  R operator()(effect::Reopen&) const { return job("reopen", actions::reopen); }
  R operator()(effect::OpenRecordings&) const { return job("open-recordings", actions::open_recordings); }
  R operator()(effect::CheckPermissions& e) const {
    return job("perms-check",
               [launch = e.launch](WorkerContext& c) { actions::check_permissions(c, launch); });
  }
  // The loop carries these out itself.
  R operator()(effect::Notify&) const { return std::nullopt; }
  R operator()(effect::ShowMessage&) const { return std::nullopt; }
  R operator()(effect::OpenPath&) const { return std::nullopt; }
  R operator()(effect::OpenSettings&) const { return std::nullopt; }
  R operator()(effect::OpenAbout&) const { return std::nullopt; }
  R operator()(effect::OpenDoctor&) const { return std::nullopt; }
  R operator()(effect::RestartEngine&) const { return std::nullopt; }
  R operator()(effect::RetryModels&) const { return std::nullopt; }
  R operator()(effect::OpenWelcome&) const { return std::nullopt; }
};

}  // namespace

std::optional<WorkerJob> worker_for(Effect e) { return std::visit(WorkerTable{}, e); }

std::optional<WorkerJob> doctor_worker() { return not_built("doctor"); }
std::optional<WorkerJob> models_download_worker() { return not_built("models-download"); }

}  // namespace quillon::orchestrator

namespace quillon::orchestrator::actions {

namespace {

// Ends what the process started, in order, and then the process: the capture program first (its
// recording is finished, not cut), then the engine.
void end_children(WorkerContext& ctx) {
  if (std::shared_ptr<supervisor::CaptureSession> capture = ctx.current_capture.take()) {
    capture->terminate(2s);
  }
  ctx.engine->shutdown();
}

}  // namespace

std::string recordings_folder(WorkerContext& ctx) {
  if (std::optional<std::string> dir = ctx.recordings_dir.copy()) return *dir;
  return store::JoinPath({ctx.host->home_dir(), "Quillon Recordings"});
}

void check_permissions(WorkerContext& ctx, bool launch) {
  const permissions::PermissionState st = ctx.permissions->probe.probe_status();
  const bool granted = st.screen && st.microphone == permissions::MicrophoneState::Authorized;
  ctx.log->Info("permissions.checked",
                {eventlog::bool_field("granted", granted), eventlog::bool_field("launch", launch)});
  post(ctx.events, event::Permissions{granted, launch});
}

void old_app(WorkerContext& ctx) { post(ctx.events, event::OldAppChecked{ctx.host->find_running_copies()}); }

void confirm_quit(WorkerContext& ctx) { post(ctx.events, event::QuitAnswer{ctx.host->confirm_quit()}); }

void shutdown(WorkerContext& ctx) {
  if (ctx.ending.exchange(true)) return;
  ctx.log->Info("app.quit");
  end_children(ctx);
  ctx.host->exit();
}

void reopen(WorkerContext& ctx) {
  if (ctx.ending.exchange(true)) return;
  ctx.log->Info("app.reopen");
  end_children(ctx);
  ctx.host->relaunch();
}

void open_recordings(WorkerContext& ctx) {
  const std::string folder = recordings_folder(ctx);
  // Private like every folder the recorder makes; a failure shows when the system opens it.
  (void)store::OSFS().MkdirAll(folder, 0700);
  ctx.host->open_path(folder);
}

}  // namespace quillon::orchestrator::actions
