/*
 * Checks menu_model against whole expected menus. The menu helper rebuilds the fixed frame around
 * each case: About, a separator, the status lines, the recorder lines, then the fixed tail. The
 * ready helper gives a state with nothing to report, and each case changes one thing in it. The
 * tests cover the status lines for each state, the recorder and device lines, the job progress
 * line, the recording timer and marks in the title, recent summaries, and how short_title trims
 * names.
 */
#include "shell/orchestrator/menu.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quillon::orchestrator::state {
namespace {

using namespace std::chrono_literals;
using EK = EngineState::Kind;

// M0 is well above zero, so M0 − 1s is still a valid instant. That lets the recording test check a
// clock reading earlier than the start.
constexpr Instant M0 = 500s;

MenuEntry item(std::string id, std::string label, bool enabled = true, std::optional<char> key = {}) {
  return entry::Item{std::move(id), std::move(label), enabled, key};
}
MenuEntry info(std::string text) { return entry::Info{std::move(text)}; }
const MenuEntry kSep = entry::Separator{};

// The five start items take their enabled flag from the caller. They are disabled while the
// earlier product is open or while an update is installing.
std::vector<MenuEntry> starts(bool enabled) {
  return {item("start:it", "Start recording — Italiano", enabled, 'i'),
          item("start:en", "Start recording — English", enabled, 'e'),
          item("start:es", "Start recording — Español", enabled, 's'),
          item("start:fr", "Start recording — Français", enabled, 'f'),
          item("start:auto", "Start recording — Auto detect", enabled, 'a')};
}

// About and separator, then `status` (followed by a separator when not empty), then `recorder`, then
// the fixed tail.
std::vector<MenuEntry> menu(std::vector<MenuEntry> status, std::vector<MenuEntry> recorder) {
  // About and its separator open every menu, whatever the state.
  std::vector<MenuEntry> e{item("about", "About Quillon"), kSep};
  e.insert(e.end(), status.begin(), status.end());
  // A separator follows the status lines only when there are some, so a state with nothing to say
  // has no empty section.
  if (!status.empty()) e.push_back(kSep);
  e.insert(e.end(), recorder.begin(), recorder.end());
  for (const MenuEntry& x :
       {kSep, item("open_recordings", "Open recordings", true, 'o'), item("doctor", "Run doctor", true, 'd'),
        item("settings", "Settings…", true, ','), kSep, item("quit", "Quit Quillon", true, 'q')}) {
    e.push_back(x);
  }
  return e;
}

OrchestratorState ready() {
  // The ready state sets the engine to ready with no features and marks the models as installed.
  // With that, no status line appears, and each case below adds exactly one.
  OrchestratorState s = initial_state(false);
  s.engine = EngineState::ready("1", {});
  s.models = models::Installed{};
  return s;
}

TEST(Menu, InitialState) {
  const MenuModel m = menu_model(initial_state(false), M0);
  // Before the engine is ready, the only status line says it is starting, and recording can
  // already be chosen.
  EXPECT_EQ(m.entries, menu({info("Starting the engine…")}, starts(true)));
  EXPECT_EQ(m.title, "");
  EXPECT_FALSE(m.recording);
}

TEST(Menu, StatusLinesByState) {
  struct Case {
    const char* name;
    void (*prepare)(OrchestratorState&);
    std::vector<MenuEntry> status;
    bool starts_enabled = true;
  };
  const Case cases[] = {
      {"ready, nothing to say", [](OrchestratorState&) {}, {}},
      {"models missing",
       [](OrchestratorState& s) { s.models = models::NotInstalled{}; },
       {info("The speech models are not installed yet"), item("retry_models", "Download models")}},
      {"downloading",
       [](OrchestratorState& s) { s.models = models::Downloading{42}; },
       {info("Downloading models… 42%")}},
      {"downloading, no size",
       [](OrchestratorState& s) { s.models = models::Downloading{}; },
       {info("Downloading models…")}},
      {"download server unreachable, still trying",
       [](OrchestratorState& s) {
         // The second field marks the download as retrying. It adds a fixed line under the
         // progress line and leaves the percentage as it is.
         s.models = models::Downloading{0, true};
       },
       {info("Downloading models… 0%"), info("Cannot reach the download server — Quillon keeps trying")}},
      {"download failed",
       [](OrchestratorState& s) { s.models = models::Failed{}; },
       {info("Model download failed"), item("retry_models", "Try again")}},
      {"engine gave up",
       [](OrchestratorState& s) { s.engine = EngineState::of(EK::GaveUp); },
       {info("The engine keeps stopping"), item("restart_engine", "Restart")}},
      {"mismatch",
       [](OrchestratorState& s) { s.engine = EngineState::of(EK::Mismatch); },
       {info("The app and its engine do not match — reinstall Quillon")}},
      {"earlier product open",
       [](OrchestratorState& s) { s.old_app_open = true; },
       {info("The previous Brindle is open — close it to record")},
       false},
      {"permission missing",
       [](OrchestratorState& s) { s.permissions_granted = false; },
       {info("A permission is missing — Quillon cannot record yet"),
        item("permissions", "Set up permissions…")}},
      {"three failed jobs",
       [](OrchestratorState& s) {
         // With three failed jobs, only the last one gets its own retry item, with index 2. Its id
         // begins with a date and time, so it is shown as that date and time to the minute. The
         // retry-all item gives the count, 3.
         s.failed_jobs = {"meeting-notes", "x", "2026-03-05T14-07-31-2"};
       },
       {entry::Action{"retry:2", "Retry transcription — 2026-03-05 14:07"},
        item("retry_all", "Retry all failed transcriptions (3)")}},
      {"one failed job",
       [](OrchestratorState& s) { s.failed_jobs = {"meeting-notes"}; },
       {entry::Action{"retry:0", "Retry transcription — meeting-notes"}}},
      {"update available",
       [](OrchestratorState& s) {
         // An Available update and a Packaged update both use the update_install id, but with
         // different labels. An Installing update shows an info line and disables starting.
         s.update = {UpdateState::Kind::Available, "2.1"};
       },
       {item("update_install", "Update to 2.1…")}},
      {"update from the system's package manager",
       [](OrchestratorState& s) {
         s.update = {UpdateState::Kind::Packaged, "2.1"};
       },
       {item("update_install", "Quillon 2.1 is available…")}},
      {"update installing",
       [](OrchestratorState& s) {
         s.update = {UpdateState::Kind::Installing, "2.1"};
       },
       {info("Installing update 2.1…")},
       false},
      {"summarizing",
       [](OrchestratorState& s) { s.summary_run = SummaryRun{"claude"}; },
       {info("Summarizing with claude…")}},
      {"catalog requested",
       [](OrchestratorState& s) { s.catalog_adoption = CatalogAdoption::Requested; },
       {info("New speech models download when nothing is recording or being processed")}},
  };
  for (const auto& c : cases) {
    OrchestratorState s = ready();
    c.prepare(s);
    // Each case starts from a fresh ready state, so no change leaks into the next case.
    EXPECT_EQ(menu_model(s, M0).entries, menu(c.status, starts(c.starts_enabled))) << c.name;
  }
}

TEST(Menu, CatalogOfferSizeRoundedUp) {
  OrchestratorState s = ready();
  // The installed version of "a" is older than the one offered, while "b" already has the offered
  // version.
  s.model_versions = {{"a", "1"}, {"b", "3"}, {"c", "x"}};
  ModelCatalog c;
  c.entries = {{"a", 2, 1'000'001}, {"b", 3, 5}, {"c", 9, 5}};
  s.catalog_offer = c;
  // The 1,000,001 bytes of "a" alone are just over one million. Rounded up, the size shows as 2 MB
  // instead of 1 MB.
  EXPECT_EQ(menu_model(s, M0).entries,
            menu({item("models_update", "Download new speech models (2 MB)…")}, starts(true)));
}

TEST(Menu, RecordingStatesAndTitle) {
  OrchestratorState s = ready();
  // The 40-character microphone name is cut to 31 characters plus an ellipsis, which is the
  // 32-character limit of short_title. The missing output device reads "none".
  s.devices = DefaultDevices{std::string(40, 'm'), {}};
  const MenuEntry devices = info("Mic: " + std::string(31, 'm') + "… · Out: none");
  s.recording = recording::Recording{"S", M0};
  // Elapsed time shows as mm:ss until it reaches 100 minutes. From there hours appear: 6000 s
  // gives 1:40:00. A reading earlier than the start shows 00:00 instead of a negative time.
  const std::pair<Instant, const char*> times[] = {{M0 - 1s, "00:00"},
                                                   {M0 + 65s, "01:05"},
                                                   {M0 + 5999s, "99:59"},
                                                   {M0 + 6000s, "1:40:00"},
                                                   {M0 + 36005s, "10:00:05"}};
  for (const auto& [now, title] : times) {
    const MenuModel m = menu_model(s, now);
    EXPECT_EQ(m.title, title);
    EXPECT_TRUE(m.recording);
    EXPECT_EQ(m.entries, menu({}, {devices, item("stop", "Stop recording", true, 'r')}));
  }
  s.recording = recording::Stopping{"S", M0};
  // While stopping, the stop item is disabled, has no key and reads "Stopping…". The title becomes
  // an ellipsis instead of the timer.
  EXPECT_EQ(menu_model(s, M0).entries, menu({}, {devices, item("stop", "Stopping…", false)}));
  EXPECT_EQ(menu_model(s, M0).title, "…");
  s.recording = recording::Starting{};
  // While starting, the item has the bare id "start", which parse_menu_id rejects, and the
  // recording flag is still off.
  EXPECT_EQ(menu_model(s, M0).entries, menu({}, {devices, item("start", "Starting…", false)}));
  EXPECT_FALSE(menu_model(s, M0).recording);
}

// Without a sound server no device could be asked for: the line says so rather than "none".
TEST(Menu, DeviceLineSaysWhenTheSoundServerIsAway) {
  OrchestratorState s = ready();
  for (const auto& [devices, line] :
       {std::pair{DefaultDevices{{}, {}, /*server_away=*/true}, "Sound server not reachable"},
        std::pair{DefaultDevices{"Mic", {}}, "Mic: Mic · Out: none"}}) {
    s.devices = devices;
    std::vector<MenuEntry> recorder = starts(true);
    recorder.insert(recorder.begin(), info(line));
    EXPECT_EQ(menu_model(s, M0).entries, menu({}, recorder)) << line;
  }
}

TEST(Menu, JobLineAndTitle) {
  struct Case {
    JobEntry job;
    const char* line;
    const char* title;
  };
  const Case cases[] = {
      {{0.421, "transcribing_system", true, false}, "Transcribing system audio — 42%", "42%"},
      {{0.996, "merging", true, false}, "Merging timelines — 100%", "100%"},
      {{-0.5, "transcribing", true, false}, "Transcribing — 0%", "0%"},
      {{0.5, "diarizing", true, true}, "Separating speakers", "…"},
      {{0.5, "queued", false, false}, "Queued — 50%", "…"},
      {{0.5, "waiting_for_disk", false, false}, "Waiting for free disk space", "…"},
      {{0.5, "waiting_for_models", false, false}, "Waiting for speech models", "…"},
      {{{}, {}, true, false}, "Preparing transcript…", "…"},
      {{{}, "something_new", true, false}, "Processing transcript", "…"},
  };
  for (const auto& c : cases) {
    OrchestratorState s = ready();
    s.jobs["2026-03-01T10-00-00"] = c.job;
    // This job comes first in key order but is not processing. The line must still come from the
    // processing job.
    s.jobs["2026-03-01T09-00-00"] = JobEntry{};  // first in order but not processing
    // When the case's job is not processing either, the extra job is removed, so the case's job is
    // the only one left.
    if (!c.job.processing) s.jobs.erase("2026-03-01T09-00-00");
    const MenuModel m = menu_model(s, M0);
    EXPECT_EQ(m.entries, menu({info(c.line)}, starts(true))) << c.line;
    EXPECT_EQ(m.title, c.title) << c.line;
  }
}

TEST(Menu, TitleMarks) {
  OrchestratorState s = ready();
  // A mark stays in the title until its instant and is gone exactly at that instant.
  s.title_mark = {TitleMark::Kind::Success, M0 + 3s};
  EXPECT_EQ(menu_model(s, M0).title, "✓");
  EXPECT_EQ(menu_model(s, M0 + 3s).title, "");
  s.title_mark = {TitleMark::Kind::Failure, M0 + 10s};
  EXPECT_EQ(menu_model(s, M0 + 9s).title, "!");
  s.summary_run = SummaryRun{};
  // A running summary puts the ellipsis in the title even while an unexpired failure mark is still
  // set.
  EXPECT_EQ(menu_model(s, M0).title, "…");
}

TEST(Menu, RecentSummariesOnlyWithTheFeature) {
  OrchestratorState s = ready();
  s.recent_summaries = {{"r0", "S0", {}, false}, {"r1", "S1", "/e.md", true}, {"r2", "S2", "/s.md", false}};
  const auto has_id = [](const MenuModel& m, std::string_view id) {
    return std::ranges::any_of(m.entries, [&](const MenuEntry& e) {
      const auto* a = std::get_if<entry::Action>(&e);
      return a && a->id == id;
    });
  };
  // Recent-summary items appear only once the engine reports the "summaries" feature.
  EXPECT_FALSE(has_id(menu_model(s, M0), "recent:2"));
  s.engine = EngineState::ready("1", {"summaries"});
  const MenuModel m = menu_model(s, M0);
  EXPECT_EQ(m.entries[9], MenuEntry(entry::Action{"recent:2", "Open last summary"}));
  // Each summary's flag chooses its label: the emergency summary for r1 and the last summary for
  // r2.
  EXPECT_EQ(m.entries[10], MenuEntry(entry::Action{"recent:1", "Open emergency summary"}));
}

TEST(Menu, ShortTitles) {
  // A missing name reads "none".
  EXPECT_EQ(short_title({}), "none");
  EXPECT_EQ(short_title(std::string(32, 'a')), std::string(32, 'a'));
  // A name longer than 32 characters keeps 31 of them plus an ellipsis, so the result is 32
  // characters in all.
  EXPECT_EQ(short_title(std::string(33, 'a')), std::string(31, 'a') + "…");
  // 32 two-byte characters: more than 32 bytes but at most 32 characters.
  std::string accents;
  for (int i = 0; i < 32; ++i) accents += "é";
  // The limit counts characters, not bytes, so 32 two-byte characters pass through unchanged.
  EXPECT_EQ(short_title(accents), accents);
}

}  // namespace
}  // namespace quillon::orchestrator::state
