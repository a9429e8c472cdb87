/*
 * Turns each orchestrator effect into a named thread body and holds those bodies. worker_for
 * visits the Effect variant with WorkerTable. Each entry either copies the effect's fields into a
 * closure around an actions function, or returns nullopt for effects the loop carries out itself.
 * Each action works through its WorkerContext: it calls the engine or the host and reports by
 * posting events to ctx.events. The running capture program lives in ctx.current_capture:
 * capture_start stores it, capture_stop copies it, and capture_drop and end_children take it out.
 * A CaptureListener is detached when its program is replaced or dropped, so that program's late
 * events never reach the loop.
 */
#include "shell/runtime/workers.h"

#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "core/config/languages.h"
#include "core/store/fs.h"
#include "core/store/path.h"
#include "shell/runtime/summary.h"
#include "shell/runtime/update_workers.h"

namespace quillon::orchestrator {

namespace {

using namespace std::chrono_literals;

// Always yields an engaged optional, so worker entries and the nullopt entries below share one
// return type.
std::optional<WorkerJob> job(std::string_view name, std::function<void(WorkerContext&)> run) {
  return WorkerJob{name, std::move(run)};
}

// Every effect's worker, in effect order. Linux keeps 15 bytes of a thread name: longer names are
// shortened ("permissions-check" to "perms-check", "session-recorded" to "session-record",
// "models-catalog-adopt" to "catalog-adopt", "recent-summaries" to "recent-summary"). An effect
// without an entry does not compile.
struct WorkerTable {
  using R = std::optional<WorkerJob>;
  // Recording workers.
  R operator()(effect::StartCheck&) const { return job("start-check", actions::start_check); }
  // The folder and language are copied into the closure by value. The effect is a reference into
  // worker_for's by-value parameter, which is gone when the thread later runs the body.
  R operator()(effect::CaptureStart& e) const {
    return job("capture-start", [folder = e.folder, language = e.language](WorkerContext& c) {
      actions::capture_start(c, folder, language);
    });
  }
  R operator()(effect::CaptureStop&) const { return job("capture-stop", actions::capture_stop); }
  // The session id is copied for the same reason as in capture_start's entry.
  R operator()(effect::SessionRecorded& e) const {
    return job("session-record", [id = e.session_id](WorkerContext& c) { actions::session_recorded(c, id); });
  }
  // Reached with an empty id after a failed start, since capture_start names such an entry "".
  R operator()(effect::CaptureDrop& e) const {
    return job("capture-drop", [id = e.session_id](WorkerContext& c) { actions::capture_drop(c, id); });
  }
  // Summary workers.
  R operator()(effect::SummaryStart& e) const {
    return job("summary-start", [id = e.session_id](WorkerContext& c) { actions::summary_start(c, id); });
  }
  R operator()(effect::RecentSummaries&) const { return job("recent-summary", actions::recent_summaries); }
  // Engine request workers.
  R operator()(effect::ModelsStatus&) const { return job("models-status", actions::models_status); }
  R operator()(effect::ConfigGet&) const { return job("config-get", actions::config_get); }
  // The request number is carried through so both list events can be matched to the request that
  // asked for them.
  R operator()(effect::JobsList& e) const {
    return job("jobs-list", [request = e.request](WorkerContext& c) { actions::jobs_list(c, request); });
  }
  R operator()(effect::SessionRetry& e) const {
    return job("session-retry", [id = e.session_id](WorkerContext& c) { actions::session_retry(c, id); });
  }
  R operator()(effect::ModelsDownload&) const {
    // from_retry is false here: a not_implemented answer stays silent, and any other failure shows
    // "Could not update the speech models".
    return job("models-download", [](WorkerContext& c) { actions::models_download(c, false); });
  }
  // Update and catalog workers.
  R operator()(effect::UpdateCheck&) const { return job("update-check", actions::update_check); }
  R operator()(effect::UpdateDownload& e) const {
    return job("update-download",
               [offer = e.offer](WorkerContext& c) { actions::update_download(c, offer); });
  }
  R operator()(effect::UpdateInstall& e) const {
    return job("update-install", [offer = e.offer](WorkerContext& c) { actions::update_install(c, offer); });
  }
  R operator()(effect::AdoptCatalog& e) const {
    // Both the catalog and the names are copied in, as no reference to the effect may outlive
    // worker_for.
    return job("catalog-adopt", [catalog = e.catalog, names = e.names](WorkerContext& c) {
      actions::adopt_catalog(c, catalog, names);
    });
  }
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

// std::visit needs an overload for every alternative, which is how a missing table entry becomes a
// compile error.
std::optional<WorkerJob> worker_for(Effect e) { return std::visit(WorkerTable{}, e); }

// Built directly rather than through the table, for when no window could open.
std::optional<WorkerJob> doctor_worker() { return job("doctor", actions::doctor); }
std::optional<WorkerJob> models_download_worker() {
  // from_retry is true, so even not_implemented is reported in a dialog.
  return job("models-download", [](WorkerContext& c) { actions::models_download(c, true); });
}

// Posting under mu_ means that once detach() has returned, this listener never posts again, even
// if a notification was arriving at that moment.
void CaptureListener::notification(const std::string& method, const json::Value& params) {
  std::lock_guard lock(mu_);
  if (!detached_) post(events_, event::CaptureNotification{method, params});
}

// A missing exit code is posted as has_code false with code 0, so 0 alone does not mean a clean
// exit.
void CaptureListener::exited(const supervisor::CaptureExit& exit) {
  std::lock_guard lock(mu_);
  if (!detached_)
    post(events_, event::CaptureExited{exit.code.has_value(), exit.code.value_or(0), exit.stopping});
}

// Set once and never cleared; a detached listener stays silent for the rest of its life.
void CaptureListener::detach() {
  std::lock_guard lock(mu_);
  detached_ = true;
}

}  // namespace quillon::orchestrator

namespace quillon::orchestrator::actions {

namespace {

// Ends what the process started, in order, and then the process: the capture program first (its
// recording is finished, not cut), then the engine.
void end_children(WorkerContext& ctx) {
  // take() empties the slot, so a later capture_stop or capture_drop finds no program and does not
  // touch it again.
  if (std::optional<CurrentCapture> capture = ctx.current_capture.take()) {
    capture->session->terminate(2s);
  }
  ctx.engine->shutdown();
}

// One shared empty object serves as the params of every request that takes no arguments.
const json::Value kNoParams = json::Value::Object();

// True only for a Remote error whose Kind matches; timeouts and closed connections never match any
// kind.
bool remote_kind(const ipc::RpcError& e, std::string_view kind) {
  return e.variant == ipc::RpcError::Variant::Remote && e.error.Kind == kind;
}
bool remote_kind(const Error& e, std::string_view kind) { return remote_kind(ipc::rpc_error_of(e), kind); }

// Returns null when v is null or not an object, so chained lookups such as member(member(r,
// "config"), "ui") stop quietly at the first missing level.
const json::Value* member(const json::Value* v, std::string_view key) {
  return v != nullptr && v->IsObject() ? v->FindExact(key) : nullptr;
}

// Any non-string, including a number or null, reads as the empty string.
std::string text_or_empty(const json::Value* v) { return v != nullptr && v->IsString() ? v->Str() : ""; }

// A missing member, a non-bool or false all read as false.
bool is_true(const json::Value* v) { return v != nullptr && v->IsBool() && v->AsBool(); }

// Once per installation: remembered in first-run.json beside the screen request, under the same lock.
void mark_language_default_done(WorkerContext& ctx) {
  // The file holds both flags together, so the screen flag must be known before rewriting. If it
  // is not yet loaded in memory, it is read from the file, so writing {screen, true} does not
  // reset it.
  permissions::FirstRunState& st = *ctx.permissions;
  std::lock_guard lock(st.mu);
  if (!st.screen_requested) {
    st.screen_requested = permissions::read_first_run(st.data_folder, st.build_stamp).screen_requested;
  }
  st.language_default_done = true;
  // A failed write is only logged; the in-memory flag is already true, so this process does not
  // ask again.
  if (!permissions::write_first_run(st.data_folder, st.build_stamp,
                                    permissions::FirstRunFlags{*st.screen_requested, true})) {
    ctx.log->Warn("permissions.state_not_saved");
  }
}

}  // namespace

std::string recordings_folder(WorkerContext& ctx) {
  // config_get stores only absolute paths, so a relative or missing recordings_dir falls back to
  // the home folder.
  if (std::optional<std::string> dir = ctx.recordings_dir.copy()) return *dir;
  return store::JoinPath({ctx.host->home_dir(), "Quillon Recordings"});
}

// The checks run in order and the first failure decides the outcome. For example, a stopped sound
// server with permissions also missing posts SoundServerDown. Consent is asked last, only once a
// recording could actually start.
void start_check(WorkerContext& ctx) {
  if (ctx.host->find_running_copies()) {
    post(ctx.events, event::StartChecked{start_outcome::OldAppOpen{}});
    return;
  }
  const permissions::PermissionState st = ctx.permissions->probe.probe_status();
  if (st.sound_server_down) {
    post(ctx.events, event::StartChecked{start_outcome::SoundServerDown{}});
    return;
  }
  // Any microphone state other than exactly Authorized counts as missing.
  if (!st.screen || st.microphone != permissions::MicrophoneState::Authorized) {
    post(ctx.events, event::StartChecked{start_outcome::PermissionMissing{}});
    return;
  }
  if (!ctx.host->ask_consent()) {
    post(ctx.events, event::StartChecked{start_outcome::Cancelled{}});
    return;
  }
  post(ctx.events, event::StartChecked{start_outcome::Ready{recordings_folder(ctx)}});
}

void capture_start(WorkerContext& ctx, const std::string& folder, StartLanguage language) {
  // The listener holds the event queue, so the capture program's notifications and exit become
  // loop events until it is detached.
  auto listener = std::make_shared<CaptureListener>(ctx.events);
  auto launched = ctx.capture_launcher.launch(listener);
  if (!launched) {
    // An empty session id together with error text tells the loop the start failed.
    post(ctx.events, event::CaptureStarted{"", launched.error().Text()});
    return;
  }
  std::shared_ptr<supervisor::CaptureSession> session = *launched;
  // Stored before the recording is asked for, so that stop, drop and quit reach a pending start.
  // A program still stored is released, not signalled, and is no longer listened to.
  if (std::optional<CurrentCapture> old = ctx.current_capture.store(CurrentCapture{session, listener, {}})) {
    old->listener->detach();
  }
  // The language is sent as its code under "language", and the call blocks until the program
  // answers or fails.
  auto started = session->start(
      folder, json::Value::Object({{"language", json::Value::String(std::string(language_code(language)))}}));
  // Known before the event is posted, so that the drop it leads to finds the program.
  auto name_session = [&](const std::string& id) {
    // The entry is named only if it still holds this session; a drop or a newer start may have
    // replaced it during start().
    ctx.current_capture.with([&](std::optional<CurrentCapture>& c) {
      if (c && c->session == session) c->session_id = id;
    });
  };
  if (started) {
    name_session(*started);
    post(ctx.events, event::CaptureStarted{*started, std::nullopt});
    return;
  }
  // A failed start is named "", which is how capture_drop("") finds and ends this program.
  name_session("");
  const ipc::RpcError e = ipc::rpc_error_of(started.error());
  using V = ipc::RpcError::Variant;
  // Either permission error gets its own event instead of an error text, so the loop can handle
  // missing permissions separately.
  if (remote_kind(e, "microphone_permission_required") || remote_kind(e, "screen_permission_required")) {
    ctx.log->Warn("capture.start_failed", {eventlog::text_field("why", e.error.Kind)});
    post(ctx.events, event::CapturePermissionMissing{});
    return;
  }
  // A Remote error reports its Kind, a Timeout reports "timeout", and every other variant is
  // logged as "closed".
  const std::string why = e.variant == V::Remote    ? e.error.Kind
                          : e.variant == V::Timeout ? "timeout"
                                                    : "closed";
  ctx.log->Warn("capture.start_failed", {eventlog::text_field("why", why)});
  post(ctx.events, event::CaptureStarted{"", remote_kind(e, "not_implemented")
                                                 ? "Recording is not available in this build yet."
                                                 : ipc::engine_error_text(e)});
}

void capture_stop(WorkerContext& ctx) {
  // Our own reference: a drop that takes the program out meanwhile cannot free it under us.
  std::optional<CurrentCapture> current = ctx.current_capture.copy();
  if (!current) {
    post(ctx.events, event::CaptureStopped{"The recorder is not running."});
    return;
  }
  // The stop result is kept before waiting, so the reported outcome is the program's answer, not
  // how it exited.
  auto stopped = current->session->stop();
  // The program exits by itself once it has answered; one that does not is ended.
  current->session->wait_exit(5s);
  post(ctx.events, event::CaptureStopped{stopped ? std::nullopt
                                                 : std::optional(ipc::engine_error_text(stopped.error()))});
}

void capture_drop(WorkerContext& ctx, const std::string& session_id) {
  // Checks and takes under one lock, so a drop for an older id cannot remove a newer recording
  // stored in between. The swap leaves the slot empty.
  std::optional<CurrentCapture> dropped = ctx.current_capture.with([&](std::optional<CurrentCapture>& c) {
    std::optional<CurrentCapture> out;
    if (c && c->session_id == session_id) std::swap(out, c);
    return out;
  });
  if (!dropped) return;
  // Detached first, so the exit this termination causes is not posted as if the program had died
  // by itself.
  dropped->listener->detach();
  // Closing its input lets it finish what it recorded before it is signalled.
  dropped->session->terminate(2s);
}

void session_recorded(WorkerContext& ctx, const std::string& session_id) {
  // With a hand_over_pause of 1s, 120 attempts wait about 119 seconds, since there is no pause
  // after the last try. A Remote error ends the loop at once because the engine was reached and
  // refused.
  constexpr int kAttempts = 120;
  const json::Value params = json::Value::Object({{"session_id", json::Value::String(session_id)}});
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto r = ctx.engine->request("session.recorded", params);
    if (r) return;
    const ipc::RpcError e = ipc::rpc_error_of(r.error());
    if (e.variant == ipc::RpcError::Variant::Remote) {
      ctx.log->Warn("session.recorded_refused",
                    {eventlog::session_field(session_id), eventlog::text_field("kind", e.error.Kind)});
      // no_audio gets its own notice, not_implemented is silent, and any other refusal becomes an
      // EnqueueFailed notice.
      if (e.error.Kind == "no_audio") {
        ctx.host->notify({NoticeKind::NoAudio, no_audio_text(session_id), orchestrator::click::None{}});
      } else if (e.error.Kind != "not_implemented") {
        ctx.host->notify(
            {NoticeKind::EnqueueFailed, enqueue_failed_text(session_id), orchestrator::click::None{}});
      }
      return;
    }
    // The engine cannot be reached; its scan of the recordings folder queues the session anyway.
    if (attempt == 1) ctx.log->Warn("session.recorded_waiting", {eventlog::session_field(session_id)});
    if (attempt < kAttempts) std::this_thread::sleep_for(ctx.hand_over_pause);
  }
}

void models_status(WorkerContext& ctx) {
  auto r = ctx.engine->request("models.status", kNoParams);
  // A failure posts an empty list together with the error text.
  if (!r) {
    post(ctx.events, event::ModelsStatus{{}, ipc::engine_error_text(r.error())});
    return;
  }
  std::vector<ModelEntry> list;
  // A missing or non-array "models" posts an empty list with no error. Each entry's missing fields
  // become "" or false.
  if (const json::Value* models = member(&*r, "models"); models != nullptr && models->IsArray()) {
    for (const json::Value& m : models->Items()) {
      list.push_back(ModelEntry{text_or_empty(member(&m, "name")), text_or_empty(member(&m, "version")),
                                is_true(member(&m, "present"))});
    }
  }
  post(ctx.events, event::ModelsStatus{std::move(list), std::nullopt});
}

void config_get(WorkerContext& ctx) {
  auto r = ctx.engine->request("config.get", kNoParams);
  // A failed request posts nothing, so neither the folder nor the update setting changes.
  if (!r) return;
  const json::Value* config = member(&*r, "config");
  // Only a path starting with '/' replaces the folder; the previously stored value is discarded.
  if (const json::Value* dir = member(config, "recordings_dir");
      dir != nullptr && dir->IsString() && dir->Str().starts_with('/')) {
    (void)ctx.recordings_dir.store(dir->Str());
  }
  const json::Value* ui = member(config, "ui");
  const json::Value* check = member(ui, "check_updates");
  // Updates stay on unless check_updates is exactly false; a missing value or a non-bool counts as
  // on.
  post(ctx.events, event::ConfigLoaded{!(check != nullptr && check->IsBool() && !check->AsBool())});

  // The consent language defaults to the system's once per installation.
  if (permissions::read_shared_state(*ctx.permissions).language_default_done) return;
  // A valid language already set by the user is kept, and the one-time default counts as done.
  if (const json::Value* lang = member(ui, "consent_language");
      lang != nullptr && lang->IsString() && config::IsSpokenLanguage(lang->Str())) {
    mark_language_default_done(ctx);
    return;
  }
  const std::optional<std::string> preferred = ctx.host->preferred_language();
  // With no preferred language, or one that is not spoken, there is nothing to apply, so it is
  // marked done rather than retried.
  if (!preferred || !config::IsSpokenLanguage(*preferred)) {
    mark_language_default_done(ctx);
    return;
  }
  const json::Value changes = json::Value::Object(
      {{"changes", json::Value::Object({{"ui", json::Value::Object({{"consent_language",
                                                                     json::Value::String(*preferred)}})}})}});
  // On failure the flag is not marked, so a later config_get tries again.
  if (!ctx.engine->request("config.set", changes)) {
    ctx.log->Warn("language.default_not_set");
    return;
  }
  ctx.log->Info("language.default_set", {eventlog::text_field("language", *preferred)});
  mark_language_default_done(ctx);
}

void jobs_list(WorkerContext& ctx, std::uint64_t request) {
  auto r = ctx.engine->request("jobs.list", kNoParams);
  if (!r) return;
  event::JobsListed active;
  event::FailedJobsListed failed;
  active.request = request;
  failed.request = request;
  if (const json::Value* jobs = member(&*r, "jobs"); jobs != nullptr && jobs->IsArray()) {
    for (const json::Value& j : jobs->Items()) {
      // Entries without a session id are skipped, both as active jobs and as failed ones.
      const auto id = state::session_id_of(j);
      if (!id) continue;
      const json::Value* state = member(&j, "state");
      // A missing state counts as "pending". Only an explicit "failed" string lists the session as
      // failed.
      const std::string st = state != nullptr && state->IsString() ? state->Str() : "pending";
      if (state != nullptr && state->IsString() && st == "failed") failed.session_ids.push_back(*id);
      // Only pending, retrying and processing jobs are active; for example "done" or "failed" are
      // not shown as progress.
      if (st != "pending" && st != "retrying" && st != "processing") continue;
      const json::Value* progress = member(&j, "progress");
      JobEntry e;
      e.processing = st == "processing";
      if (const json::Value* phase = member(progress, "phase"); phase != nullptr && phase->IsString()) {
        e.phase = phase->Str();
      }
      // The fraction is set only from a number; anything else leaves the JobEntry default.
      if (const json::Value* f = member(progress, "fraction"); f != nullptr && f->IsNumber()) {
        e.fraction = f->Float64();
      }
      e.indeterminate = is_true(member(progress, "indeterminate"));
      active.jobs.emplace_back(*id, std::move(e));
    }
  }
  // Both events are posted even when "jobs" is missing, so the loop always gets an answer to this
  // request.
  post(ctx.events, std::move(active));
  post(ctx.events, std::move(failed));
}

void session_retry(WorkerContext& ctx, const std::string& session_id) {
  auto r = ctx.engine->request("session.retry",
                               json::Value::Object({{"session_id", json::Value::String(session_id)}}));
  // Done unless the request failed. job_not_failed is its own outcome; every other failure is
  // logged and carries the error text.
  RetryOutcome outcome = retry_outcome::Done{};
  if (!r && remote_kind(r.error(), "job_not_failed")) {
    outcome = retry_outcome::JobNotFailed{};
  } else if (!r) {
    ctx.log->Warn("session.retry_failed", {eventlog::session_field(session_id)});
    outcome = retry_outcome::Failed{ipc::engine_error_text(r.error())};
  }
  post(ctx.events, event::RetryResult{std::move(outcome), session_id});
}

void doctor(WorkerContext& ctx) {
  auto r = ctx.engine->request("doctor.run", kNoParams);
  if (!r) {
    if (remote_kind(r.error(), "not_implemented")) {
      ctx.host->show_message("Doctor is not available yet", "This check arrives in a later version.");
    } else {
      ctx.host->show_message("Doctor did not run", ipc::engine_error_text(r.error()));
    }
    return;
  }
  const json::Value* checks = member(&*r, "checks");
  // A missing, non-array or empty "checks" gets one plain message instead of an empty list.
  if (checks == nullptr || !checks->IsArray() || checks->Items().empty()) {
    ctx.host->show_message("Doctor", "Doctor did not report any checks.");
    return;
  }
  std::vector<std::string> lines;
  for (const json::Value& c : checks->Items()) {
    const json::Value* id = member(&c, "id");
    // A check counts as passed only when its "ok" is exactly true.
    std::string line = is_true(member(&c, "ok")) ? "✓ " : "✗ ";
    line += id != nullptr && id->IsString() ? id->Str() : "check";
    if (const std::string detail = text_or_empty(member(&c, "detail")); !detail.empty())
      line += " — " + detail;
    lines.push_back(std::move(line));
  }
  // The title follows the report's overall "ok", not a count of the lines marked passed.
  ctx.host->show_message_lines(is_true(member(&*r, "ok")) ? "All checks passed" : "Quillon needs attention",
                               lines);
}

void models_download(WorkerContext& ctx, bool from_retry) {
  auto r = ctx.engine->request("models.download", kNoParams);
  // Success shows nothing; progress is not reported from here.
  if (r) return;
  // A not_implemented answer is shown only when the user asked through the retry path.
  if (remote_kind(r.error(), "not_implemented")) {
    if (from_retry)
      ctx.host->show_message("Models", "Downloading models is not available in this build yet.");
    return;
  }
  ctx.host->show_message(from_retry ? "Could not download the models" : "Could not update the speech models",
                         ipc::engine_error_text(r.error()));
}

void check_permissions(WorkerContext& ctx, bool launch) {
  const permissions::PermissionState st = ctx.permissions->probe.probe_status();
  // Both permissions are needed. The sound server state is posted separately and does not change
  // "granted".
  const bool granted = st.screen && st.microphone == permissions::MicrophoneState::Authorized;
  ctx.log->Info("permissions.checked",
                {eventlog::bool_field("granted", granted), eventlog::bool_field("launch", launch),
                 eventlog::bool_field("sound_server_away", st.sound_server_down)});
  post(ctx.events, event::Permissions{granted, launch, st.sound_server_down});
}

void old_app(WorkerContext& ctx) { post(ctx.events, event::OldAppChecked{ctx.host->find_running_copies()}); }

void confirm_quit(WorkerContext& ctx) { post(ctx.events, event::QuitAnswer{ctx.host->confirm_quit()}); }

void shutdown(WorkerContext& ctx) {
  // exchange returns the previous value, so only the first caller sees false. shutdown and reopen
  // share the flag, so a quit after a reopen does nothing.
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
