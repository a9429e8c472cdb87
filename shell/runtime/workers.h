// The orchestrator's worker threads: what each one does, and which thread carries out which
// effect. A worker does its work once, reports back only by posting an event, and ends; quit and
// reopen end the whole process instead.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/orchestrator/state.h"
#include "shell/runtime/context.h"

namespace quillon::orchestrator {

// A thread to start: its name (at most 15 bytes, the limit of Linux) and its body.
struct WorkerJob {
  std::string_view name;
  std::function<void(WorkerContext&)> run;
};

// The worker that carries out `e`, or none when this build has no worker for that effect yet (the
// effect is then dropped as if its thread could not start) or when `e` is not a worker's effect.
std::optional<WorkerJob> worker_for(Effect e);
// The fallbacks when no window could open: the doctor checks shown in a dialog, and the download
// of the missing speech models.
std::optional<WorkerJob> doctor_worker();
std::optional<WorkerJob> models_download_worker();

}  // namespace quillon::orchestrator

namespace quillon::orchestrator::actions {

// The folder from the last config.get, else "Quillon Recordings" in the home folder. Creates nothing.
std::string recordings_folder(WorkerContext& ctx);

// The road of one recording.
void start_check(WorkerContext& ctx);
void capture_start(WorkerContext& ctx, const std::string& folder, StartLanguage language);
void capture_stop(WorkerContext& ctx);
// Ends the capture program of `session_id` (empty: of a start that failed) when it is still the
// current one; a newer recording's program, or one still starting, is left alone.
void capture_drop(WorkerContext& ctx, const std::string& session_id);
// Hands the session to the engine, waiting while the engine cannot be reached.
void session_recorded(WorkerContext& ctx, const std::string& session_id);

// Requests to the engine.
void models_status(WorkerContext& ctx);
void config_get(WorkerContext& ctx);
void jobs_list(WorkerContext& ctx, std::uint64_t request);
void session_retry(WorkerContext& ctx, const std::string& session_id);
void doctor(WorkerContext& ctx);
// `from_retry`: asked for from the models item because the welcome window could not open.
void models_download(WorkerContext& ctx, bool from_retry);

// Probes both permissions and posts Permissions {granted, launch}.
void check_permissions(WorkerContext& ctx, bool launch);
// Posts OldAppChecked with whether a copy of the earlier product runs.
void old_app(WorkerContext& ctx);
// Asks whether to quit while work is in progress; posts QuitAnswer.
void confirm_quit(WorkerContext& ctx);
// Ends the capture program, then the engine, then the application; only the first caller of
// shutdown or reopen does so, a later one returns at once.
void shutdown(WorkerContext& ctx);
void reopen(WorkerContext& ctx);
// Creates the recordings folder when missing and has the system open it.
void open_recordings(WorkerContext& ctx);

}  // namespace quillon::orchestrator::actions
