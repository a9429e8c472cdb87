/*
 * Builds the tray menu model from orchestrator state. Rows run in a fixed order: About; a status
 * section on the engine, current job, summary, models, permissions, problems and failed
 * transcriptions; update and model-download offers; recording controls; files and tools; then
 * Quit, with separators between groups. Helpers turn job phases, elapsed time, device names and
 * session ids into short labels, and title picks the text beside the tray icon. menu_model reads
 * only the state and the given time, so calling it after any transition rebuilds the whole menu.
 */
#include "shell/orchestrator/menu.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "common/text/utf8.h"
#include "core/config/languages.h"
#include "shell/orchestrator/menu_ids.h"

namespace quillon::orchestrator::state {

namespace {

// fraction × 100, rounded half away from zero and clamped to 0..100.
int percent_of(double fraction) {
  // For example, 0.995 gives 99.5, which rounds to 100; 1.2 gives 120, clamped to 100; -0.01 gives
  // -1, clamped to 0.
  const double p = std::round(fraction * 100.0);
  if (!(p >= 0)) return 0;  // also NaN
  return p > 100 ? 100 : static_cast<int>(p);
}

// A percent is shown only when a fraction is known and progress is not marked indeterminate.
bool shows_percent(const JobEntry& j) { return j.fraction && !j.indeterminate; }

std::string job_line(const JobEntry& j) {
  if (!j.phase) return "Preparing transcript…";
  // The two waiting phases never show a percent, even when a fraction is present.
  if (*j.phase == "waiting_for_models" || *j.phase == "waiting_for_disk") return phase_label(*j.phase);
  if (shows_percent(j)) return fmt::format("{} — {}%", phase_label(*j.phase), percent_of(*j.fraction));
  return phase_label(*j.phase);
}

// Time before started counts as zero. Below 6000 seconds the text is minutes:seconds, so 99:59 is
// the longest. From 6000 seconds on it switches to hours, and 6000 gives "1:40:00".
std::string elapsed_text(Instant started, Instant now) {
  const auto secs =
      now > started ? std::chrono::duration_cast<std::chrono::seconds>(now - started).count() : 0;
  if (secs < 6000) return fmt::format("{:02}:{:02}", secs / 60, secs % 60);
  return fmt::format("{}:{:02}:{:02}", secs / 3600, secs / 60 % 60, secs % 60);
}

// Order of preference: elapsed recording time; "…" for any other non-idle recording state; the
// current job's percent only while it is processing, else "…"; "…" for a running summary; then "✓"
// or "!" until the mark's expiry. Otherwise the title is empty.
std::string title(const OrchestratorState& s, Instant now) {
  if (const auto* r = std::get_if<recording::Recording>(&s.recording)) return elapsed_text(r->started, now);
  if (!std::holds_alternative<recording::Idle>(s.recording)) return "…";
  if (const JobEntry* j = current_job(s)) {
    if (shows_percent(*j) && j->processing) return fmt::format("{}%", percent_of(*j->fraction));
    return "…";
  }
  if (s.summary_run) return "…";
  if (s.title_mark.until && now < *s.title_mark.until) {
    return s.title_mark.kind == TitleMark::Kind::Success ? "✓" : "!";
  }
  return "";
}

}  // namespace

// Returns the first processing job in the map's iteration order, else the first job at all, or
// nullptr when there are no jobs.
const JobEntry* current_job(const OrchestratorState& s) {
  for (const auto& [_, j] : s.jobs) {
    if (j.processing) return &j;
  }
  return s.jobs.empty() ? nullptr : &s.jobs.begin()->second;
}

// Linear search over the table. Several model-loading phases share one label, and any unknown
// phase gets the generic "Processing transcript".
std::string phase_label(std::string_view phase) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"queued", "Queued"},
      {"starting", "Starting"},
      {"retrying", "Retrying"},
      {"loading_model", "Loading models"},
      {"loading_models", "Loading models"},
      {"loading_diarizer", "Loading models"},
      {"transcribing", "Transcribing"},
      {"transcribing_microphone", "Transcribing microphone"},
      {"transcribing_system", "Transcribing system audio"},
      {"diarizing", "Separating speakers"},
      {"diarizing_system", "Separating speakers"},
      {"diarization_complete", "Speakers separated"},
      {"merging", "Merging timelines"},
      {"writing_outputs", "Writing transcript"},
      {"complete", "Transcript complete"},
      {"failed", "Processing failed"},
      {"waiting_for_disk", "Waiting for free disk space"},
      {"waiting_for_models", "Waiting for speech models"},
  };
  for (const auto& [name, label] : kLabels) {
    if (name == phase) return std::string(label);
  }
  return "Processing transcript";
}

// A name under 32 bytes is returned whole. Longer names are counted in characters with DecodeRune,
// advancing at least one byte each step so a bad byte counts as one character. A 33-character name
// becomes its first 31 characters plus "…"; a name of exactly 32 characters stays whole.
std::string short_title(const std::optional<std::string>& name) {
  if (!name) return "none";
  const std::string& n = *name;
  if (n.size() < 32) return n;
  // Character boundaries of the first 31 characters, and whether there are more than 32.
  std::size_t pos = 0, cut = 0, count = 0;
  while (pos < n.size()) {
    if (count == 31) cut = pos;
    pos += std::max<std::size_t>(1, text::DecodeRune(n, pos).len);
    ++count;
  }
  if (count <= 32) return n;
  return n.substr(0, cut) + "…";
}

// An id whose start matches the pattern, where each d is a digit, becomes its first ten
// characters, a space, then characters 11–12 and 14–15 joined by a colon. The seconds and anything
// after them are dropped. Any other id is returned unchanged.
std::string session_display_name(std::string_view id) {
  static constexpr std::string_view kPattern = "dddd-dd-ddTdd-dd-dd";
  if (id.size() < kPattern.size()) return std::string(id);
  for (std::size_t i = 0; i < kPattern.size(); ++i) {
    const bool ok = kPattern[i] == 'd' ? (id[i] >= '0' && id[i] <= '9') : id[i] == kPattern[i];
    if (!ok) return std::string(id);
  }
  return fmt::format("{} {}:{}", id.substr(0, 10), id.substr(11, 2), id.substr(14, 2));
}

MenuEntry menu_entry(std::string id, std::string label, bool enabled, std::optional<char> key) {
  return entry::Item{std::move(id), std::move(label), enabled, key};
}

// Appends the download row, or an info line for the current adoption stage, and reports whether it
// added anything; menu_model uses that to decide on a separator. Size is shown in MB rounded up,
// at least 1: 3,000,001 bytes gives 4, and 0 bytes gives 1.
bool models_update_entries(const OrchestratorState& s, std::vector<MenuEntry>& entries) {
  switch (s.catalog_adoption) {
    case CatalogAdoption::None: {
      const CatalogNews news = catalog_offer_effects(s);
      if (news.entries.empty()) return false;
      const std::uint64_t mb =
          std::max<std::uint64_t>(1, news.total_size / 1'000'000 + (news.total_size % 1'000'000 != 0));
      entries.push_back(menu_entry(menu_id(action::ModelsUpdate{}),
                                   fmt::format("Download new speech models ({} MB)…", mb), true, {}));
      return true;
    }
    case CatalogAdoption::Requested:
      entries.emplace_back(
          entry::Info{"New speech models download when nothing is recording or being processed"});
      return true;
    case CatalogAdoption::Running:
      // While models are Downloading, the status section already shows download progress, so the
      // Running stage adds nothing here.
      if (std::holds_alternative<models::Downloading>(s.models)) return false;
      entries.emplace_back(entry::Info{"Preparing the new speech models…"});
      return true;
  }
  return false;
}

MenuModel menu_model(const OrchestratorState& s, Instant now) {
  MenuModel m;
  auto& e = m.entries;
  // Room for every row the menu can hold at once (31), so that adding rows never moves the entries.
  e.reserve(32);
  const auto info = [&](std::string text) { e.emplace_back(entry::Info{std::move(text)}); };
  e.push_back(menu_entry(menu_id(action::About{}), "About Quillon", true, {}));
  e.emplace_back(entry::Separator{});

  // The status section: whatever is worth saying about the engine, jobs, models and problems.
  const std::size_t status_begin = e.size();
  using EK = EngineState::Kind;
  // All other engine states add nothing to the status section.
  switch (s.engine.kind) {
    case EK::Starting:
    case EK::Restarting:
      info("Starting the engine…");
      break;
    case EK::GaveUp:
      info("The engine keeps stopping");
      e.push_back(menu_entry(menu_id(action::RestartEngine{}), "Restart", true, {}));
      break;
    case EK::Mismatch:
      info("The app and its engine do not match — reinstall Quillon");
      break;
    default:
      break;
  }
  if (const JobEntry* j = current_job(s)) info(job_line(*j));
  if (s.summary_run) {
    info(s.summary_run->model_id ? fmt::format("Summarizing with {}…", *s.summary_run->model_id)
                                 : "Summarizing…");
  }
  if (std::holds_alternative<models::NotInstalled>(s.models)) {
    info("The speech models are not installed yet");
    e.push_back(menu_entry(menu_id(action::RetryModels{}), "Download models", true, {}));
  } else if (const auto* d = std::get_if<models::Downloading>(&s.models)) {
    info(d->percent ? fmt::format("Downloading models… {}%", *d->percent) : "Downloading models…");
    if (d->retrying) info(std::string(kModelsRetrying));
  } else if (std::holds_alternative<models::Failed>(s.models)) {
    info(s.models_error.value_or("Model download failed"));
    e.push_back(menu_entry(menu_id(action::RetryModels{}), "Try again", true, {}));
  }
  if (s.permissions_granted == false) {
    info("A permission is missing — Quillon cannot record yet");
    e.push_back(menu_entry(menu_id(action::Permissions{}), "Set up permissions…", true, {}));
  }
  if (s.old_app_open) info("The previous Brindle is open — close it to record");
  if (s.last_problem) info(*s.last_problem);
  // Only the newest failed job gets its own retry row, with index n - 1. When there are two or
  // more, a retry-all row shows the count.
  if (const std::size_t n = s.failed_jobs.size(); n >= 1) {
    e.emplace_back(
        entry::Action{menu_id(action::Retry{n - 1}),
                      fmt::format("Retry transcription — {}", session_display_name(s.failed_jobs.back()))});
    if (n >= 2)
      e.push_back(menu_entry(menu_id(action::RetryAll{}),
                             fmt::format("Retry all failed transcriptions ({})", n), true, {}));
  }
  // Whether the status section added any row. Together with the update state and the model offer,
  // it decides the separator below.
  const bool status_shown = e.size() > status_begin;
  const std::string& v = s.update.version;
  switch (s.update.kind) {
    case UpdateState::Kind::None:
      break;
    case UpdateState::Kind::Available:
      e.push_back(menu_entry(menu_id(action::UpdateInstall{}), fmt::format("Update to {}…", v), true, {}));
      break;
    case UpdateState::Kind::Downloading:
      info(fmt::format("Downloading update {}…", v));
      break;
    case UpdateState::Kind::Waiting:
      info(fmt::format("Update {} installs when nothing is recording or being processed", v));
      break;
    case UpdateState::Kind::Installing:
      info(fmt::format("Installing update {}…", v));
      break;
    case UpdateState::Kind::Packaged:
      // Clicked, it says where the update comes from; nothing is downloaded.
      e.push_back(
          menu_entry(menu_id(action::UpdateInstall{}), fmt::format("Quillon {} is available…", v), true, {}));
      break;
  }
  const bool models_update_shown = models_update_entries(s, e);
  // A single separator closes the status and offer groups when any of them showed something;
  // otherwise the recording rows follow the About separator directly.
  if (s.update.kind != UpdateState::Kind::None || status_shown || models_update_shown) {
    e.emplace_back(entry::Separator{});
  }

  // Recording.
  if (s.devices && s.devices->server_away) {
    // "none" would say there is no device; nothing could be asked.
    info("Sound server not reachable");
  } else if (s.devices) {
    // Each device name goes through short_title, so a missing device reads "none".
    info(fmt::format("Mic: {} · Out: {}", short_title(s.devices->input), short_title(s.devices->output)));
  }
  if (std::holds_alternative<recording::Idle>(s.recording)) {
    // Start rows stay in the menu but are disabled while the old app is open or an update is
    // installing. There is one row per language, and its position becomes the StartLanguage.
    const bool can_start = !s.old_app_open && s.update.kind != UpdateState::Kind::Installing;
    for (std::size_t row = 0; row < config::kLanguages.size(); ++row) {
      const config::Language& l = config::kLanguages[row];
      e.push_back(menu_entry(menu_id(action::Start{static_cast<StartLanguage>(row)}),
                             fmt::format("Start recording — {}", l.name), can_start, l.menu_key));
    }
  } else if (std::holds_alternative<recording::Starting>(s.recording)) {
    // The Starting placeholder is disabled and uses the plain id "start".
    e.push_back(menu_entry("start", "Starting…", false, {}));
  } else if (std::holds_alternative<recording::Recording>(s.recording)) {
    e.push_back(menu_entry(menu_id(action::Stop{}), "Stop recording", true, 'r'));
  } else {
    // Any other recording state gets a disabled Stop row.
    e.push_back(menu_entry(menu_id(action::Stop{}), "Stopping…", false, {}));
  }
  e.emplace_back(entry::Separator{});

  // Files and tools.
  e.push_back(menu_entry(menu_id(action::OpenRecordings{}), "Open recordings", true, 'o'));
  if (has_feature(s, "summaries")) {
    // Finds the first recent summary of the requested kind that has a markdown path. Its index
    // into recent_summaries becomes the Recent action's argument.
    const auto find = [&](bool emergency) -> std::optional<std::size_t> {
      for (std::size_t i = 0; i < s.recent_summaries.size(); ++i) {
        if (s.recent_summaries[i].emergency == emergency && s.recent_summaries[i].md_path) return i;
      }
      return std::nullopt;
    };
    if (auto i = find(false)) e.emplace_back(entry::Action{menu_id(action::Recent{*i}), "Open last summary"});
    if (auto j = find(true))
      e.emplace_back(entry::Action{menu_id(action::Recent{*j}), "Open emergency summary"});
  }
  e.push_back(menu_entry(menu_id(action::Doctor{}), "Run doctor", true, 'd'));
  e.push_back(menu_entry(menu_id(action::Settings{}), "Settings…", true, ','));
  e.emplace_back(entry::Separator{});
  e.push_back(menu_entry(menu_id(action::Quit{}), "Quit Quillon", true, 'q'));

  // The title and the recording flag come from the same state and time as the rows.
  m.title = title(s, now);
  m.recording = std::holds_alternative<recording::Recording>(s.recording);
  return m;
}

}  // namespace quillon::orchestrator::state
