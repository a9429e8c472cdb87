// Every decision of the orchestrator: (state, event, now) → changed state and the effects in order.
// One function per event family; nothing here reads a clock, waits or does input or output.
#include <algorithm>
#include <cmath>

#include "shell/orchestrator/state.h"
#include "shell/supervisor/state.h"

namespace quillon::orchestrator::state {

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// clang 14 does not deduce aggregate bases by itself.
template <class... F>
Overload(F...) -> Overload<F...>;

bool is_idle(const OrchestratorState& s) { return std::holds_alternative<recording::Idle>(s.recording); }

// Arms the success title mark until now + kSuccessMark; on_tick clears it once the clock reaches
// that instant, and clear_mark drops it earlier.
void success_mark(OrchestratorState& s, Instant now) {
  s.title_mark = {TitleMark::Kind::Success, now + kSuccessMark};
}
void failure_mark(OrchestratorState& s, Instant now) {
  s.title_mark = {TitleMark::Kind::Failure, now + kFailureMark};
}
void clear_mark(OrchestratorState& s) { s.title_mark = {}; }

// Also disarms the old-app timer; keep_old_app_timer, run after every event, arms it again if the
// earlier product is still open.
void back_to_idle(OrchestratorState& s) {
  s.recording = recording::Idle{};
  s.old_app_check_at.reset();
}

// A dev build whose model status has not been learned yet is treated as ready, so it can record
// before any ModelsStatus answer arrives.
bool models_ready(const OrchestratorState& s) {
  return std::holds_alternative<models::Installed>(s.models) ||
         (std::holds_alternative<models::Unknown>(s.models) && s.dev_build);
}

// A start is refused during any recording phase (Starting, Recording or Stopping), while the
// earlier product is known to be open, or while an update installs.
bool start_refused(const OrchestratorState& s) {
  return !is_idle(s) || s.old_app_open || s.update.kind == UpdateState::Kind::Installing;
}

// Asks for the engine's jobs under the next request number.
void ask_jobs_list(OrchestratorState& s, Effects& out) {
  // Pre-increment: the first request is numbered 1, and jobs_lists_asked always names the newest
  // request, to be compared with jobs_list_taken.
  out.emplace_back(effect::JobsList{++s.jobs_lists_asked});
}

// A session settled: a list asked for before now must not report it active or failed again. Only
// worth remembering while such a list is unanswered.
void remember_settled(OrchestratorState& s, const std::string& id) {
  // Asked equal to taken means every list has been answered, so no answer can still be stale about
  // this session and any older entry for it is dropped.
  if (s.jobs_lists_asked == s.jobs_list_taken) {
    s.settled_jobs.erase(id);
    return;
  }
  // The value is the newest request number. For example, with lists asked up to 3 and taken up to
  // 2, a session settling now is stored as 3; list 3 may still report it active, and
  // settled_since(id, 3) then skips it.
  s.settled_jobs.insert_or_assign(id, s.jobs_lists_asked);
  // The map is bounded by kSettledMemory; past that, the entry with the smallest request number
  // goes, since it guards the oldest unanswered list.
  if (s.settled_jobs.size() <= kSettledMemory) return;
  auto oldest = std::ranges::min_element(s.settled_jobs, {}, [](const auto& e) { return e.second; });
  s.settled_jobs.erase(oldest);
}

// Whether the session settled after the list numbered `request` was asked for.
bool settled_since(const OrchestratorState& s, const std::string& id, std::uint64_t request) {
  auto it = s.settled_jobs.find(id);
  // Equal counts as "since": a session stored under request 3 settled after list 3 was asked, so
  // that list's view of it is outdated.
  return it != s.settled_jobs.end() && it->second >= request;
}

// The language is kept in state because the capture start is only emitted later, when the
// StartCheck answer arrives in on_start_checked.
void begin_start(OrchestratorState& s, StartLanguage language, Effects& out) {
  s.recording = recording::Starting{};
  s.start_language = language;
  out.emplace_back(effect::StartCheck{});
}

// --- Menu -----------------------------------------------------------------------------------------

void on_start(OrchestratorState& s, StartLanguage language, Effects& out) {
  // Without ready models the start is parked. A second click only replaces the language and does
  // not ask for status again; the ModelsStatus answer runs run_pending_start.
  if (start_refused(s)) return;
  if (models_ready(s)) return begin_start(s, language, out);
  const bool already_pending = s.pending_start.has_value();
  s.pending_start = language;
  if (!already_pending) out.emplace_back(effect::ModelsStatus{});
}

void on_models_update(OrchestratorState& s, Effects& out) {
  // Does nothing while a catalog adoption is already requested or running, or when the offer
  // yields no entries. Otherwise adopt_gate decides whether the adoption is only marked Requested,
  // with no effect now, or started at once.
  if (s.catalog_adoption != CatalogAdoption::None) return;
  if (catalog_offer_effects(s).entries.empty()) return;
  if (adopt_gate(s)) {
    s.catalog_adoption = CatalogAdoption::Requested;
    return;
  }
  start_adopt(s, out);
}

void on_reopen_or_quit(OrchestratorState& s, bool quit, Effects& out) {
  // Any recording phase blocks both reopen and quit, including Starting and Stopping.
  if (!is_idle(s)) {
    out.push_back(
        message_effect("Recording in progress", quit ? "Stop the recording before quitting."
                                                     : "Stop the recording before reopening Quillon."));
    return;
  }
  // Pending transcriptions or a running summary also block. Reopen is refused with a message. Quit
  // asks for confirmation, only once, until on_quit_answer clears quit_confirm_pending.
  if (!s.jobs.empty() || s.summary_run) {
    if (!quit) {
      out.push_back(message_effect(
          "Quillon is working", "Reopen Quillon when the transcription is done, or quit it from the menu."));
    } else if (!s.quit_confirm_pending) {
      s.quit_confirm_pending = true;
      out.emplace_back(effect::ConfirmQuit{});
    }
    return;
  }
  // quitting is set for both reopen and shutdown, before the effect is emitted.
  s.quitting = true;
  if (quit) {
    out.emplace_back(effect::Shutdown{});
  } else {
    out.emplace_back(effect::Reopen{});
  }
}

void on_menu(OrchestratorState& s, const MenuAction& a, Instant now, Effects& out) {
  std::visit(Overload{
                 [&](const action::Start& x) { on_start(s, x.language, out); },
                 [&](const action::Stop&) {
                   // Stop acts only on a running recording. Stopping carries a give-up deadline,
                   // and on_tick hands the session over if the capture has not ended by then.
                   if (auto* r = std::get_if<recording::Recording>(&s.recording)) {
                     s.recording = recording::Stopping{r->session_id, now + kStopGiveUp};
                     out.emplace_back(effect::CaptureStop{});
                   }
                 },
                 [&](const action::OpenRecordings&) { out.emplace_back(effect::OpenRecordings{}); },
                 [&](const action::Recent& x) {
                   // Out-of-range indexes and summaries without a markdown path are ignored.
                   if (x.index < s.recent_summaries.size() && s.recent_summaries[x.index].md_path) {
                     out.emplace_back(effect::OpenPath{*s.recent_summaries[x.index].md_path});
                   }
                 },
                 [&](const action::Doctor&) { out.emplace_back(effect::OpenDoctor{}); },
                 [&](const action::Settings&) { out.emplace_back(effect::OpenSettings{}); },
                 [&](const action::About&) { out.emplace_back(effect::OpenAbout{}); },
                 [&](const action::RestartEngine&) { out.emplace_back(effect::RestartEngine{}); },
                 [&](const action::RetryModels&) { out.emplace_back(effect::RetryModels{}); },
                 [&](const action::Retry& x) {
                   // A stale menu index past the failed list does nothing.
                   if (x.index < s.failed_jobs.size())
                     out.emplace_back(effect::SessionRetry{s.failed_jobs[x.index]});
                 },
                 [&](const action::RetryAll&) {
                   for (auto& e : retry_all_effects(s)) out.push_back(std::move(e));
                 },
                 [&](const action::UpdateInstall&) {
                   // Only an Available state with a stored offer starts a download. The move to
                   // Downloading is what lets on_update_downloaded accept the result. A Packaged
                   // update only repeats where to get it.
                   if (s.update.kind == UpdateState::Kind::Available && s.update_offer) {
                     s.update.kind = UpdateState::Kind::Downloading;
                     out.emplace_back(effect::UpdateDownload{*s.update_offer});
                   } else if (s.update.kind == UpdateState::Kind::Packaged) {
                     out.push_back(message_effect(
                         "Quillon " + s.update.version + " is available",
                         std::string(kPackagedUpdateWhere) + " " + std::string(kPackagedUpdateWhy)));
                   }
                 },
                 [&](const action::ModelsUpdate&) { on_models_update(s, out); },
                 [&](const action::Permissions&) { out.emplace_back(effect::OpenWelcome{}); },
                 [&](const action::Reopen&) { on_reopen_or_quit(s, false, out); },
                 [&](const action::Quit&) { on_reopen_or_quit(s, true, out); },
             },
             a);
}

// --- Engine ---------------------------------------------------------------------------------------

void on_engine_state(OrchestratorState& s, EngineState e, Instant now, Effects& out) {
  // Captured before the overwrite so that work is dropped only on the transition out of Ready, not
  // on each non-ready report.
  const bool was_ready = s.engine.kind == EngineState::Kind::Ready;
  s.engine = std::move(e);
  if (s.engine.kind != EngineState::Kind::Ready) {
    if (was_ready) {
      // Jobs, a running model download and a summary run all belong to the engine that went away.
      // The models status becomes Unknown so that the next Ready asks again.
      s.jobs.clear();
      if (std::holds_alternative<models::Downloading>(s.models)) {
        s.models = models::Unknown{};
        s.download_progress.clear();
      }
      if (s.summary_run) {
        s.summary_run.reset();
        out.push_back(message_effect("Summary interrupted", "The engine stopped. The transcript is saved."));
      }
    }
    // GaveUp shows the failure mark whether or not the engine had been ready.
    if (s.engine.kind == EngineState::Kind::GaveUp) failure_mark(s, now);
    return;
  }
  // On becoming Ready, everything the engine owns is asked for again: models, config, the job list
  // under a new request number, and recent summaries when that feature is on.
  out.emplace_back(effect::ModelsStatus{});
  out.emplace_back(effect::ConfigGet{});
  ask_jobs_list(s, out);
  if (has_feature(s, "summaries")) out.emplace_back(effect::RecentSummaries{});
}

// Yields null for non-objects, so callers can probe any JSON value without checking its type
// first.
const json::Value* member(const json::Value& v, std::string_view key) {
  return v.IsObject() ? v.FindExact(key) : nullptr;
}

// An entry for a job held back by the engine, with no known fraction.
JobEntry waiting_entry(std::string phase) {
  JobEntry e;
  e.phase = std::move(phase);
  e.indeterminate = true;
  return e;
}

// Notifications without a session id are dropped. The entry is rebuilt from scratch on each update
// and replaces the old one, so fields missing from this update revert to JobEntry defaults.
void on_job_updated(OrchestratorState& s, const json::Value& params) {
  const auto id = session_id_of(params);
  if (!id) return;
  JobEntry entry;
  entry.processing = json_text(params, "state") == "processing";
  if (const auto* progress = member(params, "progress"); progress && progress->IsObject()) {
    entry.phase = json_text(*progress, "phase");
    if (const auto* f = progress->FindExact("fraction"); f && f->IsNumber()) entry.fraction = f->Float64();
    if (const auto* ind = progress->FindExact("indeterminate"); ind && ind->IsBool())
      entry.indeterminate = ind->AsBool();
  }
  // An active job means it is no longer failed, and no longer settled for stale-list checks.
  clear_mark(s);
  forget_failed_job(s, *id);
  // Once the job moves past the queued or disk-waiting phases, a later disk shortage may notify
  // again.
  if (entry.phase != "queued" && entry.phase != "waiting_for_disk") s.disk_full_notified.erase(*id);
  s.settled_jobs.erase(*id);
  s.jobs.insert_or_assign(*id, std::move(entry));
}

void on_job_settled(OrchestratorState& s, const json::Value& params, Instant now, Effects& out) {
  const auto id = session_id_of(params);
  if (!id) return;
  const auto outcome = json_text(params, "outcome");
  const auto error_kind = json_text(params, "last_error_kind");
  // Only a complete outcome clears the failure record. When summaries are on, the transcript
  // notification is left to the summary outcome or to SummaryStartFailed.
  if (outcome == "complete") {
    s.jobs.erase(*id);
    s.disk_full_notified.erase(*id);
    remember_settled(s, *id);
    forget_failure(s, *id);
    if (has_feature(s, "summaries")) {
      out.emplace_back(effect::SummaryStart{*id});
    } else {
      out.push_back(notification_effect(NoticeKind::TranscriptReady, "Transcript ready: " + *id,
                                        click::OpenTranscript{*id}));
    }
    // The success mark appears only when nothing else is still working and no recording runs.
    if (!s.summary_run && s.jobs.empty() && is_idle(s)) success_mark(s, now);
  } else if (outcome == "failed") {
    s.jobs.erase(*id);
    s.disk_full_notified.erase(*id);
    remember_settled(s, *id);
    remember_failure(s, *id);
    // One notification per burst of failures; the menu lists each of them.
    const bool burst = s.last_failure_at && now - *s.last_failure_at < kFailureBurst;
    s.last_failure_at = now;
    if (!burst) {
      out.push_back(
          notification_effect(NoticeKind::TranscriptionFailed,
                              (error_kind == "transcript_save_error" ? "Could not save the transcript: "
                                                                     : "Transcription needs attention: ") +
                                  *id,
                              click::Retry{*id}));
    }
    s.last_problem = "Transcription failed: " + *id;
    if (is_idle(s)) failure_mark(s, now);
  } else if (outcome == "unreadable") {
    s.jobs.erase(*id);
    remember_settled(s, *id);
    s.last_problem = "Could not read session " + *id;
    if (is_idle(s)) failure_mark(s, now);
  } else if (outcome == "pending") {
    forget_failure(s, *id);
    s.settled_jobs.erase(*id);
    // These error kinds show a waiting entry. Only disk_full notifies, and only the first time per
    // session, until disk_full_notified is cleared by a later phase or settle.
    if (error_kind == "disk_full" || error_kind == "model_missing" || error_kind == "not_implemented") {
      const bool disk = error_kind == "disk_full";
      s.jobs.insert_or_assign(*id, waiting_entry(disk ? "waiting_for_disk" : "waiting_for_models"));
      if (disk && s.disk_full_notified.insert(*id).second) {
        out.push_back(notification_effect(NoticeKind::DiskFull,
                                          "Not enough disk space to transcribe the recording. Free some "
                                          "space: Quillon will continue by itself.",
                                          click::None{}));
      }
    } else if (auto it = s.jobs.find(*id); it != s.jobs.end()) {
      it->second.processing = false;
    }
  }
}

// A non-negative JSON integer.
std::optional<std::uint64_t> byte_count(const json::Value& params, std::string_view key) {
  // Any JSON number is read through Uint64; a missing or non-number member gives nullopt.
  const auto* v = member(params, key);
  if (v == nullptr || !v->IsNumber()) return std::nullopt;
  return v->Uint64();
}

void on_models_progress(OrchestratorState& s, const json::Value& params, Effects& out) {
  if (!params.IsObject()) return;
  const auto state = json_text(params, "state");
  if (!state) return;
  const std::string name = json_text(params, "name").value_or("");
  const auto total = byte_count(params, "bytes_total");
  // bytes_done is clamped to bytes_total: done 150 with total 100 gives 100. Without a total, done
  // becomes 0, and the entry is not stored below anyway.
  const std::uint64_t done = std::min(byte_count(params, "bytes_done").value_or(0), total.value_or(0));
  if (*state == "done") {
    // A finished model counts as fully downloaded in the sum. The status request decides whether
    // all models are now Installed.
    if (total) s.download_progress[name] = {*total, *total};
    out.emplace_back(effect::ModelsStatus{});
  } else if (*state == "failed") {
    s.models = models::Failed{};
    s.models_error = json_text(params, "message");
    s.download_progress.clear();
  } else if (*state == "canceled") {
    // A cancel only downgrades an active download; an Installed or Failed state stays.
    if (std::holds_alternative<models::Downloading>(s.models)) s.models = models::NotInstalled{};
    s.download_progress.clear();
    out.emplace_back(effect::ModelsStatus{});
  } else {
    // A queued report outside an active download starts a new one, so leftovers from an earlier
    // run must not count in the percentage.
    if (*state == "queued" && !std::holds_alternative<models::Downloading>(s.models))
      s.download_progress.clear();
    s.models_error.reset();
    // Progress is keyed by model name, so nameless reports share the empty-name entry. Reports
    // without a total leave the sums unchanged.
    if (total) s.download_progress[name] = {done, *total};
    // Summed in long double: byte counts of several models may not fit 64 bits together.
    long double done_sum = 0, total_sum = 0;
    for (const auto& [_, p] : s.download_progress) {
      done_sum += static_cast<long double>(p.done);
      total_sum += static_cast<long double>(p.total);
    }
    models::Downloading d;
    d.retrying = *state == "retrying";
    if (total_sum > 0) {
      // The percent is floored and capped at 100: 3 of 7 bytes gives 42.857, so 42. With no known
      // totals the percent keeps the default of a fresh Downloading.
      d.percent =
          static_cast<std::uint32_t>(std::min<long double>(100, std::floor(done_sum / total_sum * 100)));
    }
    s.models = d;
  }
}

void on_summary_outcome(OrchestratorState& s, const json::Value& params, Instant now, Effects& out) {
  // The run is over whatever the kind; unknown kinds only clear it and notify.
  s.summary_run.reset();
  const auto kind = json_text(params, "kind");
  // The failure mark waits until nothing else runs. A save error sets no mark, but refreshes the
  // recent list so the menu can show what was written.
  if (kind == "END_ERROR" || kind == "END_FATAL") {
    s.last_problem = "Summary failed";
    if (s.jobs.empty() && is_idle(s)) failure_mark(s, now);
  } else if (kind == "END_SAVE_ERROR") {
    s.last_problem = "Summary could not be saved — see the emergency copy";
    out.emplace_back(effect::RecentSummaries{});
  } else if (kind == "DONE") {
    if (is_idle(s) && s.jobs.empty()) success_mark(s, now);
    out.emplace_back(effect::RecentSummaries{});
  }
  // The state changes above happen even without a session id; only the notification needs one.
  const auto id = session_id_of(params);
  if (!id) return;
  // Only absolute paths become click targets. A DONE outcome without one gives a notification with
  // no click, and a save error falls back to opening the transcript.
  const auto absolute = [](const std::optional<std::string>& p) { return p && p->starts_with('/'); };
  NotifyClick target = click::OpenTranscript{*id};
  if (kind == "END_SAVE_ERROR") {
    if (auto p = json_text(params, "emergency_path"); absolute(p)) target = click::OpenPath{*p};
  } else if (kind == "DONE") {
    auto p = json_text(params, "md_path");
    target = absolute(p) ? NotifyClick(click::OpenPath{*p}) : NotifyClick(click::None{});
  }
  out.push_back(notification_effect(NoticeKind::SummaryOutcome, summary_text(params), std::move(target)));
}

void on_engine_notification(OrchestratorState& s, const event::EngineNotification& n, Instant now,
                            Effects& out) {
  // Dispatch on the method name; unknown methods are ignored.
  if (n.method == "job.updated") {
    on_job_updated(s, n.params);
  } else if (n.method == "job.settled") {
    on_job_settled(s, n.params, now, out);
  } else if (n.method == "models.progress") {
    on_models_progress(s, n.params, out);
  } else if (n.method == "summary.progress") {
    // Each progress report replaces the run with the reported model id and hides any title mark
    // while the summary works.
    s.summary_run = SummaryRun{json_text(n.params, "model_id")};
    clear_mark(s);
  } else if (n.method == "summary.outcome") {
    on_summary_outcome(s, n.params, now, out);
  }
}

// Takes the event by reference because its job entries are moved into the state.
void on_jobs_listed(OrchestratorState& s, event::JobsListed& e) {
  // A newer list was taken already: this one knows less.
  if (e.request < s.jobs_list_taken) return;
  // Equal request numbers are accepted, so a repeated answer is applied again.
  s.jobs_list_taken = e.request;
  // Only lists not answered yet look at what settled before them.
  std::erase_if(s.settled_jobs, [&](const auto& x) { return x.second < e.request; });
  for (auto& [id, entry] : e.jobs) {
    // A job that settled after the list was asked for stays settled.
    if (settled_since(s, id, e.request) || s.jobs.contains(id)) continue;
    // Active again: no longer a failed job.
    forget_failed_job(s, id);
    s.jobs.emplace(id, std::move(entry));
  }
}

// The failed list does not advance jobs_list_taken; it must come from a request no older than the
// last list taken.
void on_failed_jobs_listed(OrchestratorState& s, const event::FailedJobsListed& e) {
  if (e.request < s.jobs_list_taken) return;
  for (const auto& id : e.session_ids) {
    // A session that is active, or that settled after this request, is not marked failed from this
    // list.
    if (s.jobs.contains(id) || settled_since(s, id, e.request)) continue;
    remember_failure(s, id);
  }
  // The failed list is the answer's last part: what settled before it was asked for is of no more use.
  std::erase_if(s.settled_jobs, [&](const auto& x) { return x.second <= e.request; });
}

void on_models_status(OrchestratorState& s, const event::ModelsStatus& e, Effects& out) {
  // An error answer leaves the model state alone but still resolves a parked start.
  if (!e.error) {
    s.model_versions.clear();
    for (const auto& m : e.models) {
      // Versions are rebuilt on every good answer; unnamed models are left out.
      if (!m.name.empty()) s.model_versions.push_back({m.name, m.version});
    }
    const bool all_present =
        !e.models.empty() && std::ranges::all_of(e.models, [](const ModelEntry& m) { return m.present; });
    if (all_present) {
      s.models = models::Installed{};
      s.download_progress.clear();
      s.models_error.reset();
    } else if (!std::holds_alternative<models::Downloading>(s.models) &&
               !std::holds_alternative<models::Failed>(s.models)) {
      // A failed download keeps saying why until the next download starts: the status that the
      // end of the download asks for only repeats that models are missing.
      s.models = models::NotInstalled{};
    }
    // Some models present starts one download to complete the set. None present opens the welcome
    // window once. partial_download_started also keeps the welcome from appearing after that
    // download began.
    if (std::holds_alternative<models::NotInstalled>(s.models)) {
      const bool some_present = std::ranges::any_of(e.models, [](const ModelEntry& m) { return m.present; });
      if (some_present && !s.partial_download_started) {
        s.partial_download_started = true;
        out.emplace_back(effect::ModelsDownload{});
      } else if (!some_present && !s.welcome_shown && !s.partial_download_started) {
        s.welcome_shown = true;
        out.emplace_back(effect::OpenWelcome{});
      }
    }
  }
  // Always run, so a start parked in on_start is either begun or turned into a welcome window.
  run_pending_start(s, out);
}

// --- Capture --------------------------------------------------------------------------------------

void on_capture_notification(OrchestratorState& s, const event::CaptureNotification& n, Instant now,
                             Effects& out) {
  // Warnings are always notified, but become the last problem only during Recording or Stopping,
  // where on_capture_stopped clears them again by their "Recording: " prefix.
  if (n.method == "capture.warning") {
    const auto t = json_text(n.params, "text");
    if (!t) return;
    const std::string text = "Recording: " + *t;
    if (std::holds_alternative<recording::Recording>(s.recording) ||
        std::holds_alternative<recording::Stopping>(s.recording)) {
      s.last_problem = text;
    }
    out.push_back(notification_effect(NoticeKind::RecordingWarning, text, click::None{}));
    return;
  }
  // Only a running recording reacts. It moves to Stopping with a give-up deadline before the
  // reason is read, so even a user stop waits for the capture program to end.
  if (n.method != "capture.stopped") return;
  const auto* r = std::get_if<recording::Recording>(&s.recording);
  if (r == nullptr) return;
  s.recording = recording::Stopping{r->session_id, now + kStopGiveUp};
  // A missing reason is treated as an error and gets the generic text.
  const std::string reason = json_text(n.params, "reason").value_or("error");
  std::string text;
  if (reason == "user") return;
  if (reason == "system_sleep") {
    text = "The computer went to sleep. The audio recorded until now was kept.";
  } else if (reason == "permission_revoked") {
    // A revoked permission is recorded so the menu shows it as missing.
    s.permissions_granted = false;
    text = "Quillon's permissions were turned off on this computer. The audio recorded until now was kept.";
  } else if (reason == "disk_low") {
    text = "The disk is almost full. The audio recorded until now was kept.";
  } else {
    text = "Recording stopped unexpectedly; the audio recorded until now was kept.";
  }
  out.push_back(message_effect("Recording stopped", std::move(text)));
}

void hand_over(const std::string& session_id, Effects& out) {
  // The capture is dropped before the session is announced as recorded.
  out.emplace_back(effect::CaptureDrop{session_id});
  out.emplace_back(effect::SessionRecorded{session_id});
}

// An exit during Stopping ends the recording normally, with a problem noted only if the exit was
// not expected. An exit during Recording is an unplanned end that marks failure and tells the
// user. Exits in other phases do nothing.
void on_capture_exited(OrchestratorState& s, const event::CaptureExited& e, Instant now, Effects& out) {
  if (auto* st = std::get_if<recording::Stopping>(&s.recording)) {
    const std::string id = st->session_id;
    if (!e.expected) s.last_problem = "Recording stopped unexpectedly";
    back_to_idle(s);
    hand_over(id, out);
  } else if (auto* r = std::get_if<recording::Recording>(&s.recording)) {
    const std::string id = r->session_id;
    back_to_idle(s);
    s.last_problem = "Recording stopped unexpectedly";
    failure_mark(s, now);
    hand_over(id, out);
    out.push_back(message_effect("Recording stopped",
                                 "Recording stopped unexpectedly; the audio recorded until now was kept."));
  }
}

// Reports outside Stopping are stale and ignored. The audio is handed over even when the stop
// reports an error.
void on_capture_stopped(OrchestratorState& s, const event::CaptureStopped& e, Instant now, Effects& out) {
  auto* st = std::get_if<recording::Stopping>(&s.recording);
  if (st == nullptr) return;
  const std::string id = st->session_id;
  back_to_idle(s);
  // Warnings from this recording's capture no longer apply once it has stopped.
  if (s.last_problem && s.last_problem->starts_with("Recording: ")) s.last_problem.reset();
  hand_over(id, out);
  if (e.error) {
    s.last_problem = "Recording failed — see the recorder log";
    failure_mark(s, now);
    out.push_back(message_effect("Recording failed", *e.error));
  }
}

// Only a Starting recording leads to a capture start. An answer arriving when Idle still records
// the permission result.
void on_start_checked(OrchestratorState& s, const event::StartChecked& e, Effects& out) {
  // A check answers a start; once the recording runs, a late or repeated answer must not forget it
  // without handing it over.
  if (std::holds_alternative<recording::Recording>(s.recording) ||
      std::holds_alternative<recording::Stopping>(s.recording)) {
    return;
  }
  std::visit(Overload{
                 [&](const start_outcome::Ready& r) {
                   // The check found both permissions granted.
                   s.permissions_granted = true;
                   if (std::holds_alternative<recording::Starting>(s.recording)) {
                     out.emplace_back(effect::CaptureStart{r.folder, s.start_language});
                   }
                 },
                 [&](const start_outcome::OldAppOpen&) {
                   // The refusals below set Idle directly; keep_old_app_timer, run after the
                   // event, arms or disarms the old-app check to match.
                   s.recording = recording::Idle{};
                   s.old_app_open = true;
                   out.push_back(
                       message_effect("The previous Brindle is open", "Close it to record with this app."));
                 },
                 [&](const start_outcome::PermissionMissing&) {
                   s.recording = recording::Idle{};
                   s.permissions_granted = false;
                   out.emplace_back(effect::OpenWelcome{});
                 },
                 [&](const start_outcome::SoundServerDown&) {
                   s.recording = recording::Idle{};
                   out.push_back(message_effect("Could not start recording", std::string(kSoundServerDown)));
                 },
                 [&](const start_outcome::Cancelled&) { s.recording = recording::Idle{}; },
             },
             e.outcome);
}

// Takes the event by value so that the error can be filled in.
void on_capture_started(OrchestratorState& s, event::CaptureStarted e, Instant now, Effects& out) {
  // A start that names no session cannot be stopped by name or handed over: it did not start.
  if (!e.error && e.session_id.empty()) e.error = std::string(supervisor::kDidNotAnswer);
  // Once a recording runs or stops, a start failure can only be a stale report: the program of the
  // current recording must not be dropped for it.
  if (e.error && (std::holds_alternative<recording::Recording>(s.recording) ||
                  std::holds_alternative<recording::Stopping>(s.recording))) {
    return;
  }
  if (e.error) {
    // The failed start has no session, so the drop names none.
    back_to_idle(s);
    out.emplace_back(effect::CaptureDrop{""});
    out.push_back(message_effect("Could not start recording", *e.error));
    return;
  }
  // A successful start arriving when the recording is no longer Starting, for example after a
  // Cancelled check, is ignored.
  if (!std::holds_alternative<recording::Starting>(s.recording)) return;
  s.recording = recording::Recording{e.session_id, now};
  // A running recording checks for the earlier product every kOldAppCheckPeriod from its start.
  s.old_app_check_at = now + kOldAppCheckPeriod;
  clear_mark(s);
  s.last_problem.reset();
}

// Only a start in progress is abandoned; a running recording keeps going while the welcome window
// opens.
void on_capture_permission_missing(OrchestratorState& s, Effects& out) {
  s.permissions_granted = false;
  if (std::holds_alternative<recording::Starting>(s.recording)) {
    back_to_idle(s);
    out.emplace_back(effect::CaptureDrop{""});
  }
  out.emplace_back(effect::OpenWelcome{});
}

// --- Timers ---------------------------------------------------------------------------------------

void on_tick(OrchestratorState& s, Instant now, Effects& out) {
  // The title mark expires at its own deadline, checked on each tick.
  if (s.title_mark.until && now >= *s.title_mark.until) clear_mark(s);
  // The earlier product is looked for during a recording, and while it keeps a start from happening.
  const bool watch_old_app =
      std::holds_alternative<recording::Recording>(s.recording) || (is_idle(s) && s.old_app_open);
  if (watch_old_app && s.old_app_check_at && now >= *s.old_app_check_at) {
    // The next check is scheduled from this tick, not from the previous deadline, so late ticks do
    // not cause a burst of checks.
    s.old_app_check_at = now + kOldAppCheckPeriod;
    out.emplace_back(effect::OldAppCheck{});
  }
  // A capture program that has not ended after all its stop limits is dropped; what it wrote stays.
  if (auto* st = std::get_if<recording::Stopping>(&s.recording); st && now >= st->give_up_at) {
    const std::string id = st->session_id;
    back_to_idle(s);
    s.last_problem = "Recording failed — see the recorder log";
    failure_mark(s, now);
    hand_over(id, out);
    out.push_back(message_effect(
        "Recording stopped", "The recorder did not stop in time. The audio recorded until now was kept."));
  }
}

// While the earlier product is open and nothing records, the idle check stays armed; once it is gone,
// or while a recording is being started or stopped, there is no idle check.
void keep_old_app_timer(OrchestratorState& s, Instant now) {
  // Recording keeps its timer, while Starting and Stopping have none. When idle, the timer runs
  // only while the earlier product is open, and an armed deadline is left as it is.
  if (!is_idle(s)) {
    if (!std::holds_alternative<recording::Recording>(s.recording)) s.old_app_check_at.reset();
    return;
  }
  if (!s.old_app_open) {
    s.old_app_check_at.reset();
  } else if (!s.old_app_check_at) {
    s.old_app_check_at = now + kOldAppCheckPeriod;
  }
}

// --- Updates, catalog, application ----------------------------------------------------------------

// An offer the shell cannot install is only announced: nothing is downloaded for it.
void take_offer(OrchestratorState& s, UpdateOffer&& offer, bool installable) {
  // The state keeps the version for messages, and the full offer is kept for the later download.
  s.update = {installable ? UpdateState::Kind::Available : UpdateState::Kind::Packaged, offer.version};
  s.update_offer = std::move(offer);
}

void on_update_checked(OrchestratorState& s, event::UpdateChecked& e, Effects& out) {
  // Ignored when the check failed or found nothing, and when any update state other than None
  // already exists, so one offer is kept at a time.
  if (!e.result || !*e.result || s.update.kind != UpdateState::Kind::None) return;
  UpdateOffer* offer = &**e.result;
  if (e.installable) {
    out.push_back(notification_effect(NoticeKind::UpdateAvailable, update_offer_notice(offer->version),
                                      click::Update{}));
  } else {
    out.push_back(notification_effect(
        NoticeKind::UpdateAvailable,
        "Quillon " + offer->version + " is available. " + std::string(kPackagedUpdateWhere), click::None{}));
  }
  // The notification is built before the offer is moved into state, because it reads the version.
  take_offer(s, std::move(*offer), e.installable);
}

void on_update_downloaded(OrchestratorState& s, const event::UpdateDownloaded& e, Effects& out) {
  // Downloads finishing outside Downloading are ignored. Success waits for installation; failure
  // returns to Available so the menu can offer the update again.
  if (s.update.kind != UpdateState::Kind::Downloading) return;
  if (e.result) {
    s.update.kind = UpdateState::Kind::Waiting;
    return;
  }
  s.update.kind = UpdateState::Kind::Available;
  const UpdateError* error = As<UpdateError>(e.result.error());
  // The person was told as of an install that failed.
  if (error != nullptr && update::download_refused_for_install(error->Kind)) return;
  out.push_back(message_effect("Update not installed",
                               error != nullptr && error->Kind == update::KindSignature
                                   ? "The update did not pass the security check and was discarded."
                                   : "The update could not be downloaded. Try again later."));
}

void on_catalog(OrchestratorState& s, ModelCatalog&& catalog, bool fresh) {
  // Offers are frozen while an adoption is pending. A remembered catalog with the same serial as
  // the current offer is skipped, whereas a fresh one always replaces it.
  if (s.catalog_adoption != CatalogAdoption::None) return;
  if (!fresh && s.catalog_offer && s.catalog_offer->serial == catalog.serial) return;
  s.catalog_offer = std::move(catalog);
  s.catalog_offer_fresh = fresh;
}

void on_catalog_adopted(OrchestratorState& s, const event::CatalogAdopted& e, Effects& out) {
  // Adoption ends either way; only a successful one drops the offer and asks for the new model
  // status.
  s.catalog_adoption = CatalogAdoption::None;
  if (e.adopted) {
    s.catalog_offer.reset();
    s.catalog_offer_fresh = false;
    out.emplace_back(effect::ModelsStatus{});
  }
  if (e.message) out.push_back(message_effect("New speech models not installed", *e.message));
}

void on_quit_answer(OrchestratorState& s, const event::QuitAnswer& e, Effects& out) {
  s.quit_confirm_pending = false;
  if (!e.quit) return;
  // The dialog may have been open while a recording began: that recording is not ended by a quit.
  if (!is_idle(s)) {
    out.push_back(message_effect("Recording in progress", "Stop the recording before quitting."));
    return;
  }
  s.quitting = true;
  out.emplace_back(effect::Shutdown{});
}

}  // namespace

// Consumes the parked start. If a start is still impossible, the welcome window opens, unless an
// earlier step of this event already queued one, so it never appears twice from one event.
void run_pending_start(OrchestratorState& s, Effects& out) {
  if (!s.pending_start) return;
  const StartLanguage language = *s.pending_start;
  s.pending_start.reset();
  if (models_ready(s) && !start_refused(s)) return begin_start(s, language, out);
  const bool has_welcome = std::ranges::any_of(
      out, [](const Effect& e) { return std::holds_alternative<effect::OpenWelcome>(e); });
  if (!has_welcome) out.emplace_back(effect::OpenWelcome{});
}

Effects apply_event(OrchestratorState& s, OrchestratorEvent ev, Instant now) {
  // Effects are returned in the order the handlers emitted them.
  Effects out;
  std::visit(
      Overload{
          [&](event::Menu& e) { on_menu(s, e.action, now, out); },
          [&](event::EngineState& e) { on_engine_state(s, std::move(e.state), now, out); },
          [&](event::EngineNotification& e) { on_engine_notification(s, e, now, out); },
          [&](event::CaptureNotification& e) { on_capture_notification(s, e, now, out); },
          [&](event::CaptureExited& e) { on_capture_exited(s, e, now, out); },
          [&](event::Tick&) { on_tick(s, now, out); },
          [&](event::StartChecked& e) { on_start_checked(s, e, out); },
          [&](event::CaptureStarted& e) { on_capture_started(s, std::move(e), now, out); },
          [&](event::CaptureStopped& e) { on_capture_stopped(s, e, now, out); },
          [&](event::ModelsStatus& e) { on_models_status(s, e, out); },
          [&](event::JobsListed& e) { on_jobs_listed(s, e); },
          [&](event::FailedJobsListed& e) { on_failed_jobs_listed(s, e); },
          [&](event::RetryResult& e) {
            std::visit(Overload{
                           [&](const retry_outcome::Done&) { forget_failure(s, e.session_id); },
                           [&](const retry_outcome::JobNotFailed&) {
                             forget_failure(s, e.session_id);
                             // The engine says the job is not failed, so a new job list is asked
                             // for to learn its real state.
                             ask_jobs_list(s, out);
                           },
                           [&](const retry_outcome::Failed& f) {
                             out.push_back(message_effect("Could not retry the transcription", f.text));
                           },
                       },
                       e.outcome);
          },
          [&](event::RetryFromNotification& e) { out.emplace_back(effect::SessionRetry{e.session_id}); },
          [&](event::ConfigLoaded& e) {
            // Turning checks off drops the schedule. Turning them on checks at once only when no
            // check is scheduled yet; later loads change nothing.
            if (!e.check_updates) {
              s.update_check_at.reset();
            } else if (!s.update_check_at) {
              s.update_check_at = now + kUpdateCheckPeriod;
              out.emplace_back(effect::UpdateCheck{});
            }
          },
          [&](event::UpdateChecked& e) { on_update_checked(s, e, out); },
          [&](event::UpdateRemembered& e) {
            // A remembered offer is taken silently, with no notification, and only when no update
            // state exists yet.
            if (s.update.kind == UpdateState::Kind::None) take_offer(s, std::move(e.offer), e.installable);
          },
          [&](event::UpdateDownloaded& e) { on_update_downloaded(s, e, out); },
          [&](event::CatalogOffered& e) { on_catalog(s, std::move(e.catalog), true); },
          [&](event::CatalogRemembered& e) { on_catalog(s, std::move(e.catalog), false); },
          [&](event::CatalogAdopted& e) { on_catalog_adopted(s, e, out); },
          [&](event::SummaryStartFailed& e) {
            // Both branches announce the transcript, since on_job_settled left that to the
            // summary. A failed startup check points to the doctor.
            if (e.startup_check_failed) {
              out.push_back(notification_effect(NoticeKind::SummaryUnavailable,
                                                "Summary unavailable: startup check failed. Run doctor",
                                                click::OpenTranscript{e.session_id}));
            } else {
              out.push_back(notification_effect(NoticeKind::TranscriptReady,
                                                "Transcript ready: " + e.session_id,
                                                click::OpenTranscript{e.session_id}));
            }
          },
          [&](event::RecentSummaries& e) {
            // The menu keeps at most the first five summaries in the order received.
            if (e.entries.size() > 5) e.entries.resize(5);
            s.recent_summaries = std::move(e.entries);
          },
          [&](event::OldAppChecked& e) {
            const bool was_open = s.old_app_open;
            s.old_app_open = e.running;
            // The warning appears only when the earlier product newly appears during a running
            // recording, and not on each repeated check.
            if (e.running && !was_open && std::holds_alternative<recording::Recording>(s.recording)) {
              out.push_back(
                  message_effect("The previous Brindle is open",
                                 "Two recorders would compete for the microphone. Your recording goes "
                                 "on; close the other app when you can."));
            }
          },
          [&](event::QuitAnswer& e) { on_quit_answer(s, e, out); },
          [&](event::QuitSignal&) {
            // An outside quit signal shuts down without the recording and job checks that the
            // menu's Quit applies.
            s.quitting = true;
            out.emplace_back(effect::Shutdown{});
          },
          [&](event::ConfigChanged&) { out.emplace_back(effect::ConfigGet{}); },
          [&](event::DevicesChanged& e) { s.devices = std::move(e.devices); },
          [&](event::Launched&) { out.emplace_back(effect::CheckPermissions{true}); },
          [&](event::Permissions& e) {
            // Without a sound server the grants are not known: the menu must not say one is missing.
            if (e.sound_server_away) {
              s.permissions_granted.reset();
            } else {
              s.permissions_granted = e.granted;
            }
            // A missing grant at launch opens the welcome window once, even when the grants are
            // unknown because the sound server is away.
            if (!e.granted && e.launch && !s.welcome_shown) {
              s.welcome_shown = true;
              out.emplace_back(effect::OpenWelcome{});
            }
          },
          [&](event::CapturePermissionMissing&) { on_capture_permission_missing(s, out); },
      },
      ev);
  // Run after every event, so each handler may change the recording phase without managing the
  // old-app timer itself.
  keep_old_app_timer(s, now);
  return out;
}

}  // namespace quillon::orchestrator::state
