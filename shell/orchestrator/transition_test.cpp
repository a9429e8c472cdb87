/*
 * Unit tests of the orchestrator's transition step. Each test builds an OrchestratorState, mostly
 * through ready_state or recording_state, feeds events to apply_event at fixed instants around T0,
 * and compares the returned Effects with the fields the event changed. No effect is carried out
 * here, so an answer the real loop would get back (StartChecked, CaptureStarted, JobsListed and so
 * on) is fed in by hand as the next event, often late or out of order on purpose. Comparing whole
 * Effects lists pins the set of effects, their order and the exact user texts.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "shell/orchestrator/services.h"
#include "shell/orchestrator/state.h"

namespace quillon::orchestrator::state {
namespace {

using namespace std::chrono_literals;
using EK = EngineState::Kind;

// The fixed instant every test starts from. Deadlines are checked as offsets from it, such as T0 +
// 30s for the next earlier-app check or T0 + 10s for the end of a failure mark.
constexpr Instant T0 = 1000s;

// Dereferences the parse result directly, so every text given must be valid JSON. The tests pass
// only literals or strings built to be valid.
json::Value J(std::string_view text) { return *json::Parse(text); }

// Engine and capture notifications are built the same way from a method name and JSON params; only
// the event type differs, so a capture method such as capture.stopped must be sent through
// capture_note.
event::EngineNotification engine_note(std::string method, std::string_view params) {
  return {std::move(method), J(params)};
}
event::CaptureNotification capture_note(std::string method, std::string_view params) {
  return {std::move(method), J(params)};
}

// Every model gets version "1". The Start tests check that ModelsStatus copies these name and
// version pairs into model_versions.
ModelEntry model(std::string name, bool present) { return {std::move(name), "1", present}; }

// A state whose engine is Ready with all models installed.
OrchestratorState ready_state() {
  OrchestratorState s = initial_state(false);
  // An empty feature list. Without "summaries", a settled job notifies instead of starting a
  // summary, and Ready asks for no recent summaries.
  s.engine = EngineState::ready("1.0", {});
  s.models = models::Installed{};
  return s;
}

// Matches what a CaptureStarted at T0 leaves behind (see CaptureStartedAndItsFailures): a
// Recording since T0, with the next earlier-app check 30 s later.
OrchestratorState recording_state(std::string id = "S1") {
  OrchestratorState s = ready_state();
  s.recording = recording::Recording{std::move(id), T0};
  s.old_app_check_at = T0 + 30s;
  return s;
}

// Builds the ShowMessage effect with the title first and then the body, so the expected lists read
// like the dialog.
Effect msg(std::string title, std::string text) {
  return effect::ShowMessage{std::move(title), std::move(text)};
}

// The fresh state: nothing recording, engine still starting, models unknown, no update, no title
// mark, no pending start, and permissions not yet known.
TEST(OrchestratorState, InitialState) {
  const OrchestratorState s = initial_state(false);
  EXPECT_TRUE(std::holds_alternative<recording::Idle>(s.recording));
  EXPECT_EQ(s.engine.kind, EK::Starting);
  EXPECT_TRUE(std::holds_alternative<models::Unknown>(s.models));
  EXPECT_EQ(s.update.kind, UpdateState::Kind::None);
  EXPECT_FALSE(s.title_mark.until);
  EXPECT_FALSE(s.pending_start);
  EXPECT_FALSE(s.permissions_granted);
}

// has_feature reads the feature list only while the engine kind is Ready. It matches whole names,
// so "summary" does not count as "summaries".
TEST(OrchestratorState, HasFeatureOnlyWhileReady) {
  OrchestratorState s = initial_state(false);
  s.engine = EngineState::ready("1", {"summaries"});
  EXPECT_TRUE(has_feature(s, "summaries"));
  EXPECT_FALSE(has_feature(s, "summary"));
  s.engine.kind = EK::Restarting;  // the feature list of the last Ready is still there
  EXPECT_FALSE(has_feature(s, "summaries"));
}

// Keeps at most five ids and drops the oldest, so s1..s6 leave s2..s6. A repeated id keeps its
// place instead of moving to the end, so adding s3 again changes nothing.
TEST(OrchestratorState, FailedJobsKeepTheLastFiveInOrder) {
  OrchestratorState s = ready_state();
  for (int i = 1; i <= 6; ++i) remember_failure(s, "s" + std::to_string(i));
  remember_failure(s, "s3");
  EXPECT_EQ(s.failed_jobs, (std::vector<std::string>{"s2", "s3", "s4", "s5", "s6"}));
}

// --- Starting a recording -----------------------------------------------------------------------

TEST(Start, WithModelsInstalledChecksAtOnce) {
  // With the engine Ready and models Installed, Start goes straight to Starting. It stores the
  // chosen language for the later CaptureStart and asks for the start check as its only effect.
  OrchestratorState s = ready_state();
  EXPECT_EQ(apply_event(s, event::Menu{action::Start{StartLanguage::Fr}}, T0), Effects{effect::StartCheck{}});
  EXPECT_TRUE(std::holds_alternative<recording::Starting>(s.recording));
  EXPECT_EQ(s.start_language, StartLanguage::Fr);
}

// initial_state(true) lets Start go ahead while the engine is still starting and models are
// Unknown. The tests below start from initial_state(false), where such a Start is held pending
// instead.
TEST(Start, DevBuildMayStartWithModelsUnknown) {
  OrchestratorState s = initial_state(true);
  EXPECT_EQ(apply_event(s, event::Menu{action::Start{StartLanguage::It}}, T0), Effects{effect::StartCheck{}});
}

// Each case is a state in which a start must not begin: the earlier app is open, a stop or a start
// is under way, or an update is installing. The Start is dropped with no effect and is not kept as
// pending either.
TEST(Start, RefusedSilently) {
  struct Case {
    const char* name;
    void (*prepare)(OrchestratorState&);
  };
  const Case cases[] = {
      {"old app open", [](OrchestratorState& s) { s.old_app_open = true; }},
      {"stopping",
       [](OrchestratorState& s) {
         s.recording = recording::Stopping{"S", T0};
       }},
      {"starting", [](OrchestratorState& s) { s.recording = recording::Starting{}; }},
      {"update installing",
       [](OrchestratorState& s) {
         s.update = {UpdateState::Kind::Installing, "2"};
       }},
  };
  for (const auto& c : cases) {
    OrchestratorState s = ready_state();
    c.prepare(s);
    EXPECT_TRUE(apply_event(s, event::Menu{action::Start{StartLanguage::En}}, T0).empty()) << c.name;
    EXPECT_FALSE(s.pending_start) << c.name;
  }
}

// With models Unknown, the first Start asks for the models status and stays Idle. A second Start
// while one is pending emits nothing but replaces the language, so the status answer starts with
// Es, the last choice, not It.
TEST(Start, PendingUntilModelsStatusKeepsLastLanguage) {
  OrchestratorState s = initial_state(false);
  s.engine = EngineState::ready("1", {});
  EXPECT_EQ(apply_event(s, event::Menu{action::Start{StartLanguage::It}}, T0),
            Effects{effect::ModelsStatus{}});
  EXPECT_TRUE(std::holds_alternative<recording::Idle>(s.recording));
  EXPECT_TRUE(apply_event(s, event::Menu{action::Start{StartLanguage::Es}}, T0).empty());
  EXPECT_EQ(s.pending_start, StartLanguage::Es);

  // All models are present, so the pending start is answered by StartCheck exactly as an immediate
  // start would be, and pending_start is cleared.
  const Effects fx = apply_event(s, event::ModelsStatus{{model("a", true), model("b", true)}, {}}, T0);
  EXPECT_EQ(fx, Effects{effect::StartCheck{}});
  EXPECT_TRUE(std::holds_alternative<recording::Starting>(s.recording));
  EXPECT_EQ(s.start_language, StartLanguage::Es);
  EXPECT_FALSE(s.pending_start);
}

// Here the engine is still Starting, yet the Start is kept pending and the status answers it. Each
// pending start met by missing models opens the welcome window instead of starting. The second
// round shows that welcome_shown does not block a later one.
TEST(Start, PendingWithNoModelsOpensWelcomeOnce) {
  OrchestratorState s = initial_state(false);
  apply_event(s, event::Menu{action::Start{StartLanguage::En}}, T0);
  EXPECT_EQ(apply_event(s, event::ModelsStatus{{model("a", false)}, {}}, T0), Effects{effect::OpenWelcome{}});
  EXPECT_FALSE(s.pending_start);
  EXPECT_TRUE(s.welcome_shown);
  // A failed status request still answers the pending start.
  apply_event(s, event::Menu{action::Start{StartLanguage::En}}, T0);
  EXPECT_EQ(apply_event(s, event::ModelsStatus{{}, "no answer"}, T0), Effects{effect::OpenWelcome{}});
}

// With one model missing, a single download starts and models become NotInstalled. The entry with
// an empty name is left out of model_versions. The same status again starts no second download.
TEST(Start, PartialModelsStartOneDownload) {
  OrchestratorState s = initial_state(false);
  EXPECT_EQ(
      apply_event(s, event::ModelsStatus{{model("a", true), model("b", false), model("", true)}, {}}, T0),
      Effects{effect::ModelsDownload{}});
  EXPECT_TRUE(std::holds_alternative<models::NotInstalled>(s.models));
  EXPECT_EQ(s.model_versions, (std::vector<ModelVersion>{{"a", "1"}, {"b", "1"}}));
  EXPECT_TRUE(apply_event(s, event::ModelsStatus{{model("a", true), model("b", false)}, {}}, T0).empty());
}

// StartChecked acts only from Starting. From Idle or Recording it is a late answer and does
// nothing.
TEST(Start, CheckOutcomes) {
  {
    OrchestratorState s = ready_state();
    apply_event(s, event::Menu{action::Start{StartLanguage::Fr}}, T0);
    // Ready carries the recording directory. CaptureStart pairs it with the language stored when
    // Start was chosen, here Fr.
    EXPECT_EQ(apply_event(s, event::StartChecked{start_outcome::Ready{"/rec"}}, T0),
              Effects{(effect::CaptureStart{"/rec", StartLanguage::Fr})});
  }
  {
    OrchestratorState s = ready_state();  // Idle: a late answer
    EXPECT_TRUE(apply_event(s, event::StartChecked{start_outcome::Ready{"/rec"}}, T0).empty());
  }
  {
    OrchestratorState s = ready_state();
    s.recording = recording::Starting{};
    // OldAppOpen both tells the user and sets old_app_open. That flag blocks the next Start (see
    // RefusedSilently) until an idle recheck finds the app closed.
    EXPECT_EQ(apply_event(s, event::StartChecked{start_outcome::OldAppOpen{}}, T0),
              Effects{msg("The previous Brindle is open", "Close it to record with this app.")});
    EXPECT_TRUE(s.old_app_open);
    EXPECT_TRUE(std::holds_alternative<recording::Idle>(s.recording));
  }
  {
    OrchestratorState s = ready_state();
    s.recording = recording::Starting{};
    // A missing permission opens the welcome window and records the permissions as not granted.
    EXPECT_EQ(apply_event(s, event::StartChecked{start_outcome::PermissionMissing{}}, T0),
              Effects{effect::OpenWelcome{}});
    EXPECT_EQ(s.permissions_granted, false);
  }
  {
    // A start check that passed found both permissions: a missing one said before is there now.
    OrchestratorState s = ready_state();
    s.permissions_granted = false;
    s.recording = recording::Starting{};
    apply_event(s, event::StartChecked{start_outcome::Ready{"/rec"}}, T0);
    EXPECT_EQ(s.permissions_granted, true);
  }
  {
    // No sound server: the start says so, and no permission counts as missing for it.
    OrchestratorState s = ready_state();
    s.recording = recording::Starting{};
    EXPECT_EQ(apply_event(s, event::StartChecked{start_outcome::SoundServerDown{}}, T0),
              Effects{msg("Could not start recording",
                          "The sound server (PipeWire or PulseAudio) is not running, so nothing can be "
                          "recorded. Start it or log in again, then try again.")});
    // EXPECT_NE against false accepts either an unknown grant or true.
    EXPECT_NE(s.permissions_granted, std::optional<bool>(false));
    EXPECT_TRUE(std::holds_alternative<recording::Idle>(s.recording));
  }
  {
    // A late refusal does not forget a recording that runs.
    OrchestratorState s = recording_state();
    EXPECT_TRUE(apply_event(s, event::StartChecked{start_outcome::OldAppOpen{}}, T0).empty());
    EXPECT_TRUE(std::holds_alternative<recording::Recording>(s.recording));
  }
  {
    OrchestratorState s = ready_state();
    s.recording = recording::Starting{};
    // Cancelled returns to Idle without any effect.
    EXPECT_TRUE(apply_event(s, event::StartChecked{start_outcome::Cancelled{}}, T0).empty());
    EXPECT_TRUE(std::holds_alternative<recording::Idle>(s.recording));
  }
}

// Starting plus a named id moves to Recording since T0 and schedules the first earlier-app check
// 30 s on. A fresh recording also clears the old problem text and the failure mark.
TEST(Start, CaptureStartedAndItsFailures) {
  OrchestratorState s = ready_state();
  s.recording = recording::Starting{};
  s.last_problem = "old";
  s.title_mark = {TitleMark::Kind::Failure, T0 + 5s};
  EXPECT_TRUE(apply_event(s, event::CaptureStarted{"S1", {}}, T0).empty());
  EXPECT_EQ(s.recording, RecordingState(recording::Recording{"S1", T0}));
  EXPECT_EQ(s.old_app_check_at, T0 + 30s);
  EXPECT_FALSE(s.last_problem);
  EXPECT_FALSE(s.title_mark.until);
  // A second id for a recording that already runs is dropped.
  EXPECT_TRUE(apply_event(s, event::CaptureStarted{"S2", {}}, T0).empty());
  EXPECT_EQ(std::get<recording::Recording>(s.recording).session_id, "S1");

  OrchestratorState f = ready_state();
  f.recording = recording::Starting{};
  // A failed start drops the capture program with an empty id, since none was ever named, then
  // shows the error text the event carried.
  EXPECT_EQ(apply_event(f, event::CaptureStarted{"", "The recorder did not answer in time."}, T0),
            (Effects{effect::CaptureDrop{""},
                     msg("Could not start recording", "The recorder did not answer in time.")}));
  EXPECT_TRUE(std::holds_alternative<recording::Idle>(f.recording));

  // A start that names no session is a failed start: nothing could stop it by name or hand it over.
  OrchestratorState e = ready_state();
  e.recording = recording::Starting{};
  // With no error text, the message falls back to a generic one.
  EXPECT_EQ(apply_event(e, event::CaptureStarted{"", {}}, T0),
            (Effects{effect::CaptureDrop{""},
                     msg("Could not start recording", "Quillon's recording component did not answer.")}));
  EXPECT_TRUE(std::holds_alternative<recording::Idle>(e.recording));

  // A stale start failure does not drop the recording that runs now.
  for (RecordingState r :
       {RecordingState(recording::Recording{"S1", T0}), RecordingState(recording::Stopping{"S1", T0})}) {
    OrchestratorState l = ready_state();
    l.recording = r;
    // A start failure ends only a Starting state; Recording and Stopping keep their session
    // untouched.
    EXPECT_TRUE(apply_event(l, event::CaptureStarted{"", "late"}, T0).empty());
    EXPECT_EQ(l.recording, r);
  }

  OrchestratorState p = ready_state();
  p.recording = recording::Starting{};
  // From Starting, the missing permission drops the capture and opens the welcome window. Once
  // Idle, a repeat only opens the welcome window, since there is nothing left to drop.
  EXPECT_EQ(apply_event(p, event::CapturePermissionMissing{}, T0),
            (Effects{effect::CaptureDrop{""}, effect::OpenWelcome{}}));
  EXPECT_EQ(apply_event(p, event::CapturePermissionMissing{}, T0), Effects{effect::OpenWelcome{}});
}

// --- Stopping and the end of a recording --------------------------------------------------------

TEST(Stop, StopAnswerHandsOverOnce) {
  // Stop asks the capture program to stop and waits in Stopping. The stop answer ends the
  // recording: the program is dropped and the session handed over, in that order, and the
  // earlier-app check is cancelled.
  OrchestratorState s = recording_state();
  EXPECT_EQ(apply_event(s, event::Menu{action::Stop{}}, T0 + 5s), Effects{effect::CaptureStop{}});
  ASSERT_TRUE(std::holds_alternative<recording::Stopping>(s.recording));
  EXPECT_EQ(apply_event(s, event::CaptureStopped{}, T0 + 6s),
            (Effects{effect::CaptureDrop{"S1"}, effect::SessionRecorded{"S1"}}));
  EXPECT_TRUE(std::holds_alternative<recording::Idle>(s.recording));
  EXPECT_FALSE(s.old_app_check_at);
  // The exit that follows a completed stop is stale and ignored, so the session is never handed
  // over twice.
  EXPECT_TRUE(apply_event(s, event::CaptureExited{true, 0, true}, T0 + 7s).empty());
}

// A stop answer that carries an error still hands the session over before the message. The failure
// replaces any earlier problem text and marks the title as failed for 10 s (T0 + 10s).
TEST(Stop, FailedStopStillHandsOver) {
  OrchestratorState s = recording_state();
  s.last_problem = "Recording: mic muted";
  apply_event(s, event::Menu{action::Stop{}}, T0);
  EXPECT_EQ(apply_event(s, event::CaptureStopped{"The recorder stopped unexpectedly."}, T0),
            (Effects{effect::CaptureDrop{"S1"}, effect::SessionRecorded{"S1"},
                     msg("Recording failed", "The recorder stopped unexpectedly.")}));
  EXPECT_EQ(s.last_problem, "Recording failed — see the recorder log");
  EXPECT_EQ(s.title_mark, (TitleMark{TitleMark::Kind::Failure, T0 + 10s}));
}

// The program exiting on its own while recording ends the recording at once: drop, hand-over, then
// a message saying the audio so far was kept.
TEST(Stop, CaptureExitedWhileRecording) {
  OrchestratorState s = recording_state();
  EXPECT_EQ(apply_event(s, event::CaptureExited{false, 1, false}, T0 + 1s),
            (Effects{effect::CaptureDrop{"S1"}, effect::SessionRecorded{"S1"},
                     msg("Recording stopped",
                         "Recording stopped unexpectedly; the audio recorded until now was kept.")}));
  EXPECT_EQ(s.last_problem, "Recording stopped unexpectedly");
  EXPECT_EQ(s.title_mark.kind, TitleMark::Kind::Failure);
  // Stop answer after the exit: nothing.
  EXPECT_TRUE(apply_event(s, event::CaptureStopped{}, T0 + 2s).empty());
}

// An exit during Stopping ends the stop the same way and shows no message, but it still records
// the problem text.
TEST(Stop, UnexpectedExitWhileStopping) {
  OrchestratorState s = recording_state();
  apply_event(s, event::Menu{action::Stop{}}, T0);
  EXPECT_EQ(apply_event(s, event::CaptureExited{false, 9, false}, T0),
            (Effects{effect::CaptureDrop{"S1"}, effect::SessionRecorded{"S1"}}));
  EXPECT_EQ(s.last_problem, "Recording stopped unexpectedly");
}

// A capture.stopped notification sent by the program itself moves Recording to Stopping and
// explains the stop by its reason. A missing or unknown reason falls back to the generic text.
TEST(Stop, CaptureStoppedByItselfByReason) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"reason":"system_sleep"})", "The computer went to sleep. The audio recorded until now was kept."},
      {R"({"reason":"permission_revoked"})",
       "Quillon's permissions were turned off on this computer. The audio recorded until now was kept."},
      {R"({"reason":"disk_low"})", "The disk is almost full. The audio recorded until now was kept."},
      {R"({})", "Recording stopped unexpectedly; the audio recorded until now was kept."},
      {R"({"reason":"other"})", "Recording stopped unexpectedly; the audio recorded until now was kept."},
  };
  for (const auto& [params, text] : cases) {
    OrchestratorState s = recording_state();
    EXPECT_EQ(apply_event(s, capture_note("capture.stopped", params), T0),
              Effects{msg("Recording stopped", text)})
        << params;
    EXPECT_TRUE(std::holds_alternative<recording::Stopping>(s.recording));
  }
  OrchestratorState s = recording_state();
  // A stop the user asked for needs no explanation, so it shows nothing but still moves to
  // Stopping.
  EXPECT_TRUE(apply_event(s, capture_note("capture.stopped", R"({"reason":"user"})"), T0).empty());
  EXPECT_TRUE(std::holds_alternative<recording::Stopping>(s.recording));
  OrchestratorState p = recording_state();
  // A revoked permission also marks the permissions as not granted.
  apply_event(p, capture_note("capture.stopped", R"({"reason":"permission_revoked"})"), T0);
  EXPECT_EQ(p.permissions_granted, false);
}

// Stopping has a 20 s limit, counted from the Stop at T0. A Tick at 19 s does nothing; one at 20 s
// drops the program and hands the session over as if it had stopped.
TEST(Stop, HungCaptureProgramIsDroppedAfterItsLimits) {
  OrchestratorState s = recording_state();
  apply_event(s, event::Menu{action::Stop{}}, T0);
  EXPECT_TRUE(apply_event(s, event::Tick{}, T0 + 19s).empty());
  EXPECT_EQ(apply_event(s, event::Tick{}, T0 + 20s),
            (Effects{effect::CaptureDrop{"S1"}, effect::SessionRecorded{"S1"},
                     msg("Recording stopped",
                         "The recorder did not stop in time. The audio recorded until now was kept.")}));
  EXPECT_TRUE(std::holds_alternative<recording::Idle>(s.recording));
  EXPECT_EQ(s.last_problem, "Recording failed — see the recorder log");
  // The late stop answer and exit of the dropped program change nothing.
  EXPECT_TRUE(apply_event(s, event::CaptureStopped{"late"}, T0 + 30s).empty());
  EXPECT_TRUE(apply_event(s, event::CaptureExited{true, 0, true}, T0 + 31s).empty());
}

// A warning is notified both while recording and while idle, but it becomes the menu's problem
// text only while recording. A text that is not a string is ignored.
TEST(Capture, Warnings) {
  OrchestratorState s = recording_state();
  const Effect warn = effect::Notify{NoticeKind::RecordingWarning, "Recording: mic muted", click::None{}};
  EXPECT_EQ(apply_event(s, capture_note("capture.warning", R"({"text":"mic muted"})"), T0), Effects{warn});
  EXPECT_EQ(s.last_problem, "Recording: mic muted");
  OrchestratorState idle = ready_state();
  EXPECT_EQ(apply_event(idle, capture_note("capture.warning", R"({"text":"mic muted"})"), T0), Effects{warn});
  EXPECT_FALSE(idle.last_problem);
  EXPECT_TRUE(apply_event(idle, capture_note("capture.warning", R"({"text":3})"), T0).empty());
}

// --- The earlier product ------------------------------------------------------------------------

TEST(OldApp, CheckedEvery30sWhileRecording) {
  OrchestratorState s = recording_state();
  EXPECT_TRUE(apply_event(s, event::Tick{}, T0 + 29s).empty());
  EXPECT_EQ(apply_event(s, event::Tick{}, T0 + 30s), Effects{effect::OldAppCheck{}});
  EXPECT_EQ(s.old_app_check_at, T0 + 60s);
  // Only the first open answer of a recording warns. The later one at 61 s adds nothing, and the
  // recording goes on.
  EXPECT_EQ(apply_event(s, event::OldAppChecked{true}, T0 + 31s),
            Effects{msg(
                "The previous Brindle is open",
                "Two recorders would compete for the microphone. Your recording goes on; close the other app "
                "when you can.")});
  EXPECT_TRUE(apply_event(s, event::OldAppChecked{true}, T0 + 61s).empty());
  EXPECT_TRUE(std::holds_alternative<recording::Recording>(s.recording));
}

// A start refused because the earlier app is open schedules rechecks every 30 s while idle. Open
// answers while idle show nothing. A closed answer clears both the flag and the deadline, so later
// Ticks do nothing and Start works again.
TEST(OldApp, RecheckedWhileIdleUntilClosed) {
  OrchestratorState s = ready_state();
  s.recording = recording::Starting{};
  apply_event(s, event::StartChecked{start_outcome::OldAppOpen{}}, T0);
  EXPECT_EQ(s.old_app_check_at, T0 + 30s);
  EXPECT_TRUE(apply_event(s, event::Tick{}, T0 + 10s).empty());
  EXPECT_EQ(apply_event(s, event::Tick{}, T0 + 30s), Effects{effect::OldAppCheck{}});
  EXPECT_TRUE(apply_event(s, event::OldAppChecked{true}, T0 + 31s).empty());  // no message while idle
  EXPECT_EQ(apply_event(s, event::Tick{}, T0 + 60s), Effects{effect::OldAppCheck{}});
  apply_event(s, event::OldAppChecked{false}, T0 + 61s);
  EXPECT_FALSE(s.old_app_open);
  EXPECT_FALSE(s.old_app_check_at);
  EXPECT_TRUE(apply_event(s, event::Tick{}, T0 + 200s).empty());
  EXPECT_EQ(apply_event(s, event::Menu{action::Start{StartLanguage::En}}, T0 + 201s),
            Effects{effect::StartCheck{}});
}

// When a recording ends with the earlier app open, the check continues on the idle schedule, 30 s
// after the exit: T0 + 5s + 30s.
TEST(OldApp, RecordingEndingWithOtherAppOpenKeepsIdleCheck) {
  OrchestratorState s = recording_state();
  apply_event(s, event::OldAppChecked{true}, T0 + 1s);
  apply_event(s, event::CaptureExited{false, 1, false}, T0 + 5s);
  EXPECT_EQ(s.old_app_check_at, T0 + 35s);
}

// --- Quit and reopen ----------------------------------------------------------------------------

TEST(Quit, ByState) {
  {
    OrchestratorState s = recording_state();
    EXPECT_EQ(apply_event(s, event::Menu{action::Quit{}}, T0),
              Effects{msg("Recording in progress", "Stop the recording before quitting.")});
    EXPECT_EQ(apply_event(s, event::Menu{action::Reopen{}}, T0),
              Effects{msg("Recording in progress", "Stop the recording before reopening Quillon.")});
    EXPECT_FALSE(s.quitting);
  }
  {
    // With a job known, Reopen is refused and Quit asks first. A second Quit while the question is
    // open adds nothing. A no answer closes the question, a new Quit asks again, and a yes shuts
    // down.
    OrchestratorState s = ready_state();
    s.jobs["S1"] = {};
    EXPECT_EQ(apply_event(s, event::Menu{action::Reopen{}}, T0),
              Effects{msg("Quillon is working",
                          "Reopen Quillon when the transcription is done, or quit it from the menu.")});
    EXPECT_EQ(apply_event(s, event::Menu{action::Quit{}}, T0), Effects{effect::ConfirmQuit{}});
    EXPECT_TRUE(apply_event(s, event::Menu{action::Quit{}}, T0).empty());
    EXPECT_TRUE(apply_event(s, event::QuitAnswer{false}, T0).empty());
    EXPECT_EQ(apply_event(s, event::Menu{action::Quit{}}, T0), Effects{effect::ConfirmQuit{}});
    EXPECT_EQ(apply_event(s, event::QuitAnswer{true}, T0), Effects{effect::Shutdown{}});
    EXPECT_TRUE(s.quitting);
  }
  {
    // Idle with no jobs: Reopen goes ahead at once and counts as quitting.
    OrchestratorState s = ready_state();
    EXPECT_EQ(apply_event(s, event::Menu{action::Reopen{}}, T0), Effects{effect::Reopen{}});
    EXPECT_TRUE(s.quitting);
  }
  {
    // A quit signal shuts down even in the middle of a recording, without asking.
    OrchestratorState s = recording_state();
    EXPECT_EQ(apply_event(s, event::QuitSignal{}, T0), Effects{effect::Shutdown{}});
  }
}

// The confirmation was asked while a job ran. By the time yes arrives, a Start has moved the state
// to Starting, so the answer is refused with the recording message and the pending confirmation is
// cleared.
TEST(Quit, ConfirmedAfterARecordingStartedIsRefused) {
  OrchestratorState s = ready_state();
  s.jobs["S0"] = {};
  apply_event(s, event::Menu{action::Quit{}}, T0);
  s.jobs.clear();
  apply_event(s, event::Menu{action::Start{StartLanguage::En}}, T0);
  EXPECT_EQ(apply_event(s, event::QuitAnswer{true}, T0),
            Effects{msg("Recording in progress", "Stop the recording before quitting.")});
  EXPECT_FALSE(s.quitting);
  EXPECT_FALSE(s.quit_confirm_pending);
}

// --- Engine -------------------------------------------------------------------------------------

TEST(Engine, ReadyAsksForModelsConfigJobs) {
  OrchestratorState s = initial_state(false);
  EXPECT_EQ(apply_event(s, event::EngineState{EngineState::ready("1", {})}, T0),
            (Effects{effect::ModelsStatus{}, effect::ConfigGet{}, effect::JobsList{1}}));
  EXPECT_EQ(
      apply_event(s, event::EngineState{EngineState::ready("1", {"summaries"})}, T0),
      (Effects{effect::ModelsStatus{}, effect::ConfigGet{}, effect::JobsList{2}, effect::RecentSummaries{}}));
}

// Leaving Ready forgets what the engine held: the jobs, the download state and its progress, and a
// running summary, which is announced as interrupted. The failed ids and the recording are kept.
TEST(Engine, LeavingReadyDropsJobsDownloadAndSummary) {
  OrchestratorState s = recording_state();
  s.jobs["S0"] = {};
  s.failed_jobs = {"F"};
  s.models = models::Downloading{40};
  s.download_progress["a"] = {1, 2};
  s.summary_run = SummaryRun{};
  EXPECT_EQ(apply_event(s, event::EngineState{EngineState::restarting(1)}, T0),
            Effects{msg("Summary interrupted", "The engine stopped. The transcript is saved.")});
  EXPECT_TRUE(s.jobs.empty());
  EXPECT_TRUE(std::holds_alternative<models::Unknown>(s.models));
  EXPECT_TRUE(s.download_progress.empty());
  EXPECT_EQ(s.failed_jobs, std::vector<std::string>{"F"});
  EXPECT_TRUE(std::holds_alternative<recording::Recording>(s.recording));

  // GaveUp shows nothing by itself but marks the title as failed for 10 s.
  EXPECT_TRUE(apply_event(s, event::EngineState{EngineState::of(EK::GaveUp)}, T0).empty());
  EXPECT_EQ(s.title_mark, (TitleMark{TitleMark::Kind::Failure, T0 + 10s}));
  // Mismatch from the fresh state is stored without any effect.
  OrchestratorState m = initial_state(false);
  EXPECT_TRUE(apply_event(m, event::EngineState{EngineState::of(EK::Mismatch)}, T0).empty());
  EXPECT_EQ(m.engine.kind, EK::Mismatch);
}

// --- Jobs ---------------------------------------------------------------------------------------

TEST(Jobs, UpdatedFillsTheTable) {
  OrchestratorState s = ready_state();
  s.failed_jobs = {"S1"};
  s.title_mark = {TitleMark::Kind::Success, T0 + 3s};
  apply_event(
      s,
      engine_note(
          "job.updated",
          R"({"session_id":"S1","state":"processing","progress":{"phase":"transcribing","fraction":1,"indeterminate":false}})"),
      T0);
  EXPECT_EQ(s.jobs.at("S1"), (JobEntry{1.0, "transcribing", true, false}));
  EXPECT_TRUE(s.failed_jobs.empty());
  EXPECT_FALSE(s.title_mark.until);
  apply_event(s, engine_note("job.updated", R"({"session_id":"S2","state":"pending"})"), T0);
  EXPECT_EQ(s.jobs.at("S2"), JobEntry{});
  EXPECT_TRUE(apply_event(s, engine_note("job.updated", R"({"session_id":7})"), T0).empty());
  EXPECT_EQ(s.jobs.size(), 2u);
}

// A completed job notifies with a click that opens its transcript, leaves the failed list and
// clears a problem text that named it. The title gets a success mark for 3 s.
TEST(Jobs, SettledComplete) {
  OrchestratorState s = ready_state();
  s.jobs["S1"] = {};
  s.failed_jobs = {"S1", "S2"};
  s.last_problem = "Transcription failed: S1";
  EXPECT_EQ(apply_event(s, engine_note("job.settled", R"({"session_id":"S1","outcome":"complete"})"), T0),
            Effects{(effect::Notify{NoticeKind::TranscriptReady, "Transcript ready: S1",
                                    click::OpenTranscript{"S1"}})});
  EXPECT_EQ(s.failed_jobs, std::vector<std::string>{"S2"});
  EXPECT_FALSE(s.last_problem);
  EXPECT_EQ(s.title_mark, (TitleMark{TitleMark::Kind::Success, T0 + 3s}));

  // While recording: notified, no mark. Another session's problem stays.
  OrchestratorState r = recording_state();
  r.last_problem = "Transcription failed: S9";
  r.failed_jobs = {"S2"};
  apply_event(r, engine_note("job.settled", R"({"session_id":"S2","outcome":"complete"})"), T0);
  EXPECT_FALSE(r.title_mark.until);
  EXPECT_EQ(r.last_problem, "Transcription failed: S9");

  // With the summaries feature, completion starts a summary instead of notifying.
  OrchestratorState f = ready_state();
  f.engine = EngineState::ready("1", {"summaries"});
  EXPECT_EQ(apply_event(f, engine_note("job.settled", R"({"session_id":"S1","outcome":"complete"})"), T0),
            Effects{effect::SummaryStart{"S1"}});
}

// A failure notifies with a retry click, joins the failed list, and sets the problem text and a
// failure mark. A second failure exactly kFailureBurst later counts as a new burst and is
// notified; its error kind picks a different text.
TEST(Jobs, SettledFailedAndUnreadable) {
  OrchestratorState s = ready_state();
  s.jobs["S1"] = {};
  EXPECT_EQ(apply_event(s, engine_note("job.settled", R"({"session_id":"S1","outcome":"failed"})"), T0),
            Effects{(effect::Notify{NoticeKind::TranscriptionFailed, "Transcription needs attention: S1",
                                    click::Retry{"S1"}})});
  EXPECT_EQ(s.failed_jobs, std::vector<std::string>{"S1"});
  EXPECT_EQ(s.last_problem, "Transcription failed: S1");
  EXPECT_EQ(s.title_mark.kind, TitleMark::Kind::Failure);
  EXPECT_EQ(
      apply_event(
          s,
          engine_note("job.settled",
                      R"({"session_id":"S2","outcome":"failed","last_error_kind":"transcript_save_error"})"),
          T0 + kFailureBurst),
      Effects{(effect::Notify{NoticeKind::TranscriptionFailed, "Could not save the transcript: S2",
                              click::Retry{"S2"}})});

  // unreadable removes the job and sets a problem text but notifies nothing, and while recording
  // no title mark is set. An unknown outcome does nothing.
  OrchestratorState u = recording_state();
  u.jobs["S3"] = {};
  EXPECT_TRUE(apply_event(u, engine_note("job.settled", R"({"session_id":"S3","outcome":"unreadable"})"), T0)
                  .empty());
  EXPECT_EQ(u.last_problem, "Could not read session S3");
  EXPECT_FALSE(u.title_mark.until);  // recording: no mark
  EXPECT_TRUE(u.jobs.empty());
  EXPECT_TRUE(
      apply_event(u, engine_note("job.settled", R"({"session_id":"S3","outcome":"odd"})"), T0).empty());
}

// A session id that breaks the store's rule (markup, a climbing name, too long, empty) from a garbled
// engine changes nothing and reaches no text.
TEST(Jobs, IdsOutsideTheStoresRuleAreRefused) {
  // 65 characters, one past the longest id accepted (the ok id below has 64).
  const std::string long_id(65, 'a');
  for (const std::string& id : std::vector<std::string>{R"(<b>S</b><a href=\"https://x.test/\">y</a>)", "..",
                                                        "a/b", ".hidden", "", long_id}) {
    const std::string quoted = "\"" + id + "\"";
    OrchestratorState s = ready_state();
    // Every method that takes a session id must refuse a bad one, including a summary outcome.
    for (const auto& [method, rest] : std::vector<std::pair<std::string, std::string>>{
             {"job.updated", R"(,"state":"processing")"},
             {"job.settled", R"(,"outcome":"failed")"},
             {"job.settled", R"(,"outcome":"complete")"},
             {"summary.outcome", R"(,"kind":"END_ERROR","message":"x")"}}) {
      const Effects out = apply_event(s, engine_note(method, R"({"session_id":)" + quoted + rest + "}"), T0);
      EXPECT_TRUE(out.empty()) << method << " " << id;
    }
    EXPECT_TRUE(s.jobs.empty()) << id;
    EXPECT_TRUE(s.settled_jobs.empty()) << id;
    EXPECT_TRUE(s.failed_jobs.empty()) << id;
    EXPECT_FALSE(s.last_problem.value_or("").starts_with("Transcription failed")) << id;
  }
  // The longest and oddest id the rule allows still goes through.
  OrchestratorState s = ready_state();
  // 21 characters plus 43 makes exactly 64. The id mixes digits, letters of both cases, '-', '_',
  // '.' and ':'.
  const std::string ok = "2026-03-05_14.07:a-Z_" + std::string(43, 'x');
  EXPECT_EQ(
      apply_event(s, engine_note("job.settled", R"({"session_id":")" + ok + R"(","outcome":"failed"})"), T0),
      Effects{(effect::Notify{NoticeKind::TranscriptionFailed, "Transcription needs attention: " + ok,
                              click::Retry{ok}})});
}

// disk_full notifies once and puts the job in waiting_for_disk with its last JobEntry flag set;
// repeats are silent. A queued update keeps it silent, while a transcribing_system update re-arms
// it, so the next disk_full notifies again.
TEST(Jobs, DiskFullNotifiedOncePerWait) {
  OrchestratorState s = ready_state();
  const auto disk_full =
      engine_note("job.settled", R"({"session_id":"S1","outcome":"pending","last_error_kind":"disk_full"})");
  const Effect note = effect::Notify{
      NoticeKind::DiskFull,
      "Not enough disk space to transcribe the recording. Free some space: Quillon will continue by itself.",
      click::None{}};
  EXPECT_EQ(apply_event(s, disk_full, T0), Effects{note});
  EXPECT_EQ(s.jobs.at("S1"), (JobEntry{{}, "waiting_for_disk", false, true}));
  EXPECT_TRUE(apply_event(s, disk_full, T0).empty());
  apply_event(s, engine_note("job.updated", R"({"session_id":"S1","progress":{"phase":"queued"}})"), T0);
  EXPECT_TRUE(apply_event(s, disk_full, T0).empty());
  apply_event(
      s, engine_note("job.updated", R"({"session_id":"S1","progress":{"phase":"transcribing_system"}})"), T0);
  EXPECT_EQ(apply_event(s, disk_full, T0), Effects{note});

  // model_missing only sets waiting_for_models, with no notice. A pending outcome with no error
  // kind just stops the job from counting as processing.
  EXPECT_TRUE(
      apply_event(s,
                  engine_note("job.settled",
                              R"({"session_id":"S2","outcome":"pending","last_error_kind":"model_missing"})"),
                  T0)
          .empty());
  EXPECT_EQ(s.jobs.at("S2").phase, "waiting_for_models");
  s.jobs["S3"].processing = true;
  apply_event(s, engine_note("job.settled", R"({"session_id":"S3","outcome":"pending"})"), T0);
  EXPECT_FALSE(s.jobs.at("S3").processing);
}

// A list answer adds only jobs not already known, so A keeps its merging phase. A failed list
// leaves out ids that are active jobs, so A is skipped, and a later active listing of F1 removes
// F1 from the failed list.
TEST(Jobs, ListsAddOnlyWhatIsNotKnown) {
  OrchestratorState s = ready_state();
  s.jobs["A"] = JobEntry{0.5, "merging", true, false};
  apply_event(s, event::JobsListed{{{"A", JobEntry{}}, {"B", JobEntry{{}, "queued", false, false}}}}, T0);
  EXPECT_EQ(s.jobs.at("A").phase, "merging");
  EXPECT_EQ(s.jobs.at("B").phase, "queued");
  apply_event(s, event::FailedJobsListed{{"A", "F1", "F2"}}, T0);
  EXPECT_EQ(s.failed_jobs, (std::vector<std::string>{"F1", "F2"}));
  // A failed job that the engine lists as active again leaves the failed list.
  apply_event(s, event::JobsListed{{{"F1", JobEntry{}}}}, T0);
  EXPECT_EQ(s.failed_jobs, (std::vector<std::string>{"F2"}));
}

// Ready sends list request 1, and A, B and F settle before its answers arrive. The answers skip
// whatever settled since the request: A is not added though it is listed, B is not re-added as
// failed, while C and the newly failed F stay.
TEST(Jobs, ListAnswerSkipsOnlyJobsSettledSinceItWasAsked) {
  OrchestratorState s = ready_state();
  EXPECT_EQ(apply_event(s, event::EngineState{EngineState::ready("1", {})}, T0).back(),
            Effect{effect::JobsList{1}});
  apply_event(s, engine_note("job.updated", R"({"session_id":"A","state":"processing"})"), T0);
  apply_event(s, engine_note("job.settled", R"({"session_id":"A","outcome":"complete"})"), T0);
  apply_event(s, engine_note("job.settled", R"({"session_id":"B","outcome":"complete"})"), T0);
  apply_event(s, engine_note("job.settled", R"({"session_id":"F","outcome":"failed"})"), T0);
  // The answer was built before they settled.
  apply_event(s, event::JobsListed{{{"A", JobEntry{}}, {"C", JobEntry{}}}, 1}, T0);
  apply_event(s, event::FailedJobsListed{{"B"}, 1}, T0);
  EXPECT_EQ(s.jobs.size(), 1u);
  EXPECT_TRUE(s.jobs.contains("C"));
  EXPECT_EQ(s.failed_jobs, std::vector<std::string>{"F"});
  // Once answered, nothing more needs remembering.
  EXPECT_TRUE(s.settled_jobs.empty());

  // The engine restarts and puts A and the failed F back in its queue: the list asked for at its
  // Ready shows both active, and quitting now asks first.
  apply_event(s, event::EngineState{EngineState::of(EngineState::Kind::Restarting)}, T0);
  EXPECT_EQ(apply_event(s, event::EngineState{EngineState::ready("1", {})}, T0).back(),
            Effect{effect::JobsList{2}});
  apply_event(s, event::JobsListed{{{"A", JobEntry{}}, {"F", JobEntry{}}}, 2}, T0);
  apply_event(s, event::FailedJobsListed{{}, 2}, T0);
  EXPECT_TRUE(s.jobs.contains("A"));
  EXPECT_TRUE(s.jobs.contains("F"));
  EXPECT_TRUE(s.failed_jobs.empty());
  EXPECT_EQ(apply_event(s, event::Menu{action::Quit{}}, T0), Effects{effect::ConfirmQuit{}});

  // Two lists under way: A settles between them. The older answer skips A; once the newer one is
  // taken, a late answer of the older one changes nothing.
  s = ready_state();
  // jobs_lists_asked counts the requests sent and jobs_list_taken the newest one answered; setting
  // both to 5 makes the next request number 6. A JobNotFailed retry answer sends a fresh request.
  s.jobs_lists_asked = s.jobs_list_taken = 5;
  EXPECT_EQ(apply_event(s, event::RetryResult{retry_outcome::JobNotFailed{}, "X"}, T0),
            Effects{effect::JobsList{6}});
  apply_event(s, engine_note("job.settled", R"({"session_id":"A","outcome":"complete"})"), T0);
  EXPECT_EQ(apply_event(s, event::RetryResult{retry_outcome::JobNotFailed{}, "Y"}, T0),
            Effects{effect::JobsList{7}});
  apply_event(s, event::JobsListed{{{"A", JobEntry{}}}, 7}, T0);
  EXPECT_TRUE(s.jobs.contains("A"));
  s.jobs.clear();
  apply_event(s, event::JobsListed{{{"A", JobEntry{}}}, 6}, T0);
  apply_event(s, event::FailedJobsListed{{"A"}, 6}, T0);
  EXPECT_TRUE(s.jobs.empty());
  EXPECT_TRUE(s.failed_jobs.empty());
}

// Ready sends request 1, and 1000 completions arrive while it is unanswered. The remembered
// settled ids stop growing at kSettledMemory.
TEST(Jobs, SettledMemoryIsBounded) {
  OrchestratorState s = ready_state();
  apply_event(s, event::EngineState{EngineState::ready("1", {})}, T0);
  // The list is never answered (the engine stopped) while many jobs settle.
  for (int i = 0; i < 1000; ++i) {
    apply_event(
        s,
        engine_note("job.settled", R"({"session_id":"S)" + std::to_string(i) + R"(","outcome":"complete"})"),
        T0);
  }
  EXPECT_EQ(s.settled_jobs.size(), kSettledMemory);
  // Nothing unanswered: nothing remembered.
  apply_event(s, event::JobsListed{{}, 1}, T0);
  apply_event(s, event::FailedJobsListed{{}, 1}, T0);
  EXPECT_TRUE(s.settled_jobs.empty());
  // With no request outstanding, a settled job is not remembered.
  apply_event(s, engine_note("job.settled", R"({"session_id":"Z","outcome":"complete"})"), T0);
  EXPECT_TRUE(s.settled_jobs.empty());
}

TEST(Jobs, OneFailureNotificationPerBurst) {
  OrchestratorState s = ready_state();
  // Each call settles a new id F<i> as failed at the given instant.
  const auto fail = [&](int i, Instant at) {
    return apply_event(
        s, engine_note("job.settled", R"({"session_id":"F)" + std::to_string(i) + R"(","outcome":"failed"})"),
        at);
  };
  // Counts the Notify effects that one failure produces.
  const auto notices = [](const Effects& out) {
    return std::ranges::count_if(out,
                                 [](const Effect& e) { return std::holds_alternative<effect::Notify>(e); });
  };
  EXPECT_EQ(notices(fail(0, T0)), 1);
  // Hundreds of failures in a row, each a few seconds after the last: no further notice, but the
  // menu still lists the latest and offers to retry them.
  std::ptrdiff_t more = 0;
  for (int i = 1; i < 300; ++i) more += notices(fail(i, T0 + i * 5s));
  EXPECT_EQ(more, 0);
  EXPECT_EQ(s.last_problem, "Transcription failed: F299");
  // The failed list keeps only the latest five ids.
  EXPECT_EQ(s.failed_jobs.size(), 5u);
  // A failure after a quiet minute is a new burst.
  EXPECT_EQ(notices(fail(300, T0 + 299 * 5s + kFailureBurst)), 1);
}

// Retry{n} retries the nth failed id, F2 at index 1, and an index past the end does nothing.
// RetryAll retries each failed id in list order.
TEST(Jobs, Retries) {
  OrchestratorState s = ready_state();
  s.failed_jobs = {"F1", "F2"};
  EXPECT_EQ(apply_event(s, event::Menu{action::Retry{1}}, T0), Effects{effect::SessionRetry{"F2"}});
  EXPECT_TRUE(apply_event(s, event::Menu{action::Retry{2}}, T0).empty());
  EXPECT_EQ(apply_event(s, event::Menu{action::RetryAll{}}, T0),
            (Effects{effect::SessionRetry{"F1"}, effect::SessionRetry{"F2"}}));
  // A refused retry shows the reason and keeps the list, and JobNotFailed asks for a fresh jobs
  // list. After JobNotFailed for F1 and Done for F2 the failed list is empty, so RetryAll then
  // does nothing.
  EXPECT_EQ(apply_event(s, event::RetryResult{retry_outcome::Failed{"No."}, "F1"}, T0),
            Effects{msg("Could not retry the transcription", "No.")});
  EXPECT_EQ(s.failed_jobs.size(), 2u);
  EXPECT_EQ(apply_event(s, event::RetryResult{retry_outcome::JobNotFailed{}, "F1"}, T0),
            Effects{effect::JobsList{1}});
  EXPECT_TRUE(apply_event(s, event::RetryResult{retry_outcome::Done{}, "F2"}, T0).empty());
  EXPECT_TRUE(s.failed_jobs.empty());
  EXPECT_TRUE(apply_event(s, event::Menu{action::RetryAll{}}, T0).empty());
  // A retry from a notification uses the id the notification carries, even one that is not on the
  // failed list.
  EXPECT_EQ(apply_event(s, event::RetryFromNotification{"X"}, T0), Effects{effect::SessionRetry{"X"}});
}

// --- Models ---------------------------------------------------------------------------------------

TEST(Models, ProgressPercentOverAllModels) {
  OrchestratorState s = ready_state();
  apply_event(
      s, engine_note("models.progress", R"({"name":"a","state":"queued","bytes_done":50,"bytes_total":100})"),
      T0);
  apply_event(s,
              engine_note("models.progress",
                          R"({"name":"b","state":"downloading","bytes_done":30,"bytes_total":300})"),
              T0);
  EXPECT_EQ(s.models, ModelsState(models::Downloading{20}));
  // bytes_done above bytes_total counts as the total: (50 + 300) / 400 = 87.5%, cut down to 87.
  apply_event(s,
              engine_note("models.progress",
                          R"({"name":"b","state":"downloading","bytes_done":900,"bytes_total":300})"),
              T0);
  EXPECT_EQ(s.models, ModelsState(models::Downloading{87}));  // 350 / 400
  OrchestratorState n = ready_state();
  // A state with no byte counts gives a download with no percent, and a message with no state
  // changes nothing.
  apply_event(n, engine_note("models.progress", R"({"name":"a","state":"extracting"})"), T0);
  EXPECT_EQ(n.models, ModelsState(models::Downloading{}));
  EXPECT_TRUE(apply_event(n, engine_note("models.progress", R"({"name":"a"})"), T0).empty());
}

// done fills the model's progress up to its total and asks for the status. canceled also asks for
// the status and leaves models NotInstalled. failed keeps the message as models_error.
TEST(Models, ProgressEnds) {
  OrchestratorState s = ready_state();
  apply_event(
      s,
      engine_note("models.progress", R"({"name":"a","state":"downloading","bytes_done":1,"bytes_total":2})"),
      T0);
  EXPECT_EQ(
      apply_event(s, engine_note("models.progress", R"({"name":"a","state":"done","bytes_total":2})"), T0),
      Effects{effect::ModelsStatus{}});
  EXPECT_EQ(s.download_progress.at("a"), (DownloadProgress{2, 2}));
  EXPECT_EQ(apply_event(s, engine_note("models.progress", R"({"name":"a","state":"canceled"})"), T0),
            Effects{effect::ModelsStatus{}});
  EXPECT_TRUE(std::holds_alternative<models::NotInstalled>(s.models));
  apply_event(s, engine_note("models.progress", R"({"name":"a","state":"failed","message":"Network down"})"),
              T0);
  EXPECT_TRUE(std::holds_alternative<models::Failed>(s.models));
  EXPECT_EQ(s.models_error, "Network down");
  // The later models of the job are canceled and the status asked for says they are missing: the
  // failure stays until a new download starts.
  EXPECT_EQ(apply_event(s, engine_note("models.progress", R"({"name":"b","state":"canceled"})"), T0),
            Effects{effect::ModelsStatus{}});
  apply_event(s, event::ModelsStatus{{model("a", false), model("b", true)}, {}}, T0);
  EXPECT_TRUE(std::holds_alternative<models::Failed>(s.models));
  EXPECT_EQ(s.models_error, "Network down");
  apply_event(s, engine_note("models.progress", R"({"name":"a","state":"queued","bytes_total":2})"), T0);
  EXPECT_EQ(s.models, ModelsState(models::Downloading{0}));
  EXPECT_FALSE(s.models_error);
  // The server cannot be reached and the engine tries again; data arriving again ends that.
  apply_event(
      s,
      engine_note(
          "models.progress",
          R"({"name":"a","state":"retrying","bytes_done":1,"bytes_total":2,"error_kind":"network_error"})"),
      T0);
  // retrying with a network error keeps the percent (1 of 2 is 50) and sets the retry flag; data
  // arriving again clears the flag.
  EXPECT_EQ(s.models, ModelsState(models::Downloading{50, true}));
  apply_event(
      s,
      engine_note("models.progress", R"({"name":"a","state":"downloading","bytes_done":1,"bytes_total":2})"),
      T0);
  EXPECT_EQ(s.models, ModelsState(models::Downloading{50, false}));
  // A status that still misses a model does not end a download.
  s.models = models::Downloading{5};
  apply_event(s, event::ModelsStatus{{model("a", false)}, {}}, T0);
  EXPECT_EQ(s.models, ModelsState(models::Downloading{5}));
}

// --- Summaries ----------------------------------------------------------------------------------

TEST(Summaries, Outcomes) {
  OrchestratorState s = ready_state();
  apply_event(s, engine_note("summary.progress", R"({"model_id":"m1"})"), T0);
  EXPECT_EQ(s.summary_run, (SummaryRun{"m1"}));
  EXPECT_EQ(
      apply_event(
          s,
          engine_note("summary.outcome",
                      R"({"kind":"DONE","session_id":"S","md_path":"/x.md","message":"  All\n done  "})"),
          T0),
      (Effects{effect::RecentSummaries{},
               effect::Notify{NoticeKind::SummaryOutcome, "All done", click::OpenPath{"/x.md"}}}));
  EXPECT_FALSE(s.summary_run);
  EXPECT_EQ(s.title_mark.kind, TitleMark::Kind::Success);
  // A save error notifies a fixed text with a click that opens the transcript, and keeps a problem
  // text. END_FATAL sets only the problem text.
  EXPECT_EQ(apply_event(s,
                        engine_note("summary.outcome",
                                    R"({"kind":"END_SAVE_ERROR","session_id":"S","emergency_path":"rel"})"),
                        T0),
            (Effects{effect::RecentSummaries{},
                     effect::Notify{NoticeKind::SummaryOutcome, "Summary failed: internal error",
                                    click::OpenTranscript{"S"}}}));
  EXPECT_EQ(s.last_problem, "Summary could not be saved — see the emergency copy");
  EXPECT_TRUE(apply_event(s, engine_note("summary.outcome", R"({"kind":"END_FATAL"})"), T0).empty());
  EXPECT_EQ(s.last_problem, "Summary failed");
  // summary_text keeps at most 200 characters, so 250 x's become 200.
  EXPECT_EQ(summary_text(J(std::string(R"({"message":")") + std::string(250, 'x') + "\"}")),
            std::string(200, 'x'));
  // A summary start that failed its check notifies with a click that opens the transcript.
  EXPECT_EQ(apply_event(s, event::SummaryStartFailed{true, "S"}, T0),
            Effects{(effect::Notify{NoticeKind::SummaryUnavailable,
                                    "Summary unavailable: startup check failed. Run doctor",
                                    click::OpenTranscript{"S"}})});
}

// --- Settings, updates, catalog -------------------------------------------------------------------

TEST(Updates, ChecksScheduledFromConfig) {
  OrchestratorState s = ready_state();
  EXPECT_EQ(apply_event(s, event::ConfigLoaded{true}, T0), Effects{effect::UpdateCheck{}});
  EXPECT_EQ(s.update_check_at, T0 + 3600s);
  EXPECT_TRUE(apply_event(s, event::ConfigLoaded{true}, T0).empty());
  EXPECT_TRUE(apply_event(s, event::ConfigLoaded{false}, T0).empty());
  EXPECT_FALSE(s.update_check_at);
  EXPECT_EQ(apply_event(s, event::ConfigLoaded{true}, T0 + 1s), Effects{effect::UpdateCheck{}});
  EXPECT_EQ(apply_event(s, event::ConfigChanged{}, T0), Effects{effect::ConfigGet{}});
}

// An installable offer is announced and stored as Available. UpdateInstall downloads exactly that
// offer, and a newer offer that arrives meanwhile is ignored.
TEST(Updates, OfferDownloadAndFailures) {
  OrchestratorState s = ready_state();
  const UpdateOffer offer{"2.0", J(R"({"version":"2.0"})")};
  EXPECT_EQ(apply_event(s, event::UpdateChecked{offer}, T0),
            Effects{(effect::Notify{
                NoticeKind::UpdateAvailable,
                "Quillon 2.0 is available. Choose «Update to 2.0…» in the Quillon menu.", click::Update{},
                "Quillon 2.0 is available. Choose «Update» in this notification, or «Update "
                "to 2.0…» in the Quillon menu."})});
  EXPECT_EQ(s.update, (UpdateState{UpdateState::Kind::Available, "2.0"}));
  EXPECT_EQ(apply_event(s, event::Menu{action::UpdateInstall{}}, T0), Effects{effect::UpdateDownload{offer}});
  EXPECT_TRUE(apply_event(s, event::UpdateChecked{UpdateOffer{"3.0", J("{}")}}, T0).empty());
  // A signature or fetch failure explains itself and returns to Available, so the user can choose
  // the update again.
  EXPECT_EQ(
      apply_event(s, event::UpdateDownloaded{Fail(UpdateError{update::KindSignature})}, T0),
      Effects{msg("Update not installed", "The update did not pass the security check and was discarded.")});
  EXPECT_EQ(s.update.kind, UpdateState::Kind::Available);
  apply_event(s, event::Menu{action::UpdateInstall{}}, T0);
  EXPECT_EQ(apply_event(s, event::UpdateDownloaded{Fail(UpdateError{update::KindFetch})}, T0),
            Effects{msg("Update not installed", "The update could not be downloaded. Try again later.")});
  // Refused before the download because no install could follow: the notice was the install's.
  for (std::string_view kind : {update::KindSharedFolder, update::KindInstall}) {
    apply_event(s, event::Menu{action::UpdateInstall{}}, T0);
    EXPECT_TRUE(apply_event(s, event::UpdateDownloaded{Fail(UpdateError{kind})}, T0).empty()) << kind;
    EXPECT_EQ(s.update.kind, UpdateState::Kind::Available) << kind;
  }
  apply_event(s, event::Menu{action::UpdateInstall{}}, T0);
  // A successful download waits with its version, and a duplicate answer changes nothing.
  EXPECT_TRUE(apply_event(s, event::UpdateDownloaded{}, T0).empty());
  EXPECT_EQ(s.update, (UpdateState{UpdateState::Kind::Waiting, "2.0"}));
  EXPECT_TRUE(apply_event(s, event::UpdateDownloaded{}, T0).empty());  // late duplicate

  // A remembered offer becomes Available without a notice.
  OrchestratorState r = ready_state();
  EXPECT_TRUE(apply_event(r, event::UpdateRemembered{offer}, T0).empty());
  EXPECT_EQ(r.update.kind, UpdateState::Kind::Available);
}

// Where this user cannot replace the install tree, an offer is announced with where it comes from,
// whether found now or remembered, and choosing it only says so again: nothing is downloaded.
TEST(Updates, AnOfferThisUserCannotInstallIsOnlyAnnounced) {
  const UpdateOffer offer{"2.0", J(R"({"version":"2.0"})")};
  const Effect advice = msg("Quillon 2.0 is available",
                            "Install it with the system's package manager or software centre. This copy of "
                            "Quillon cannot update itself, because its files belong to the system.");
  OrchestratorState s = ready_state();
  EXPECT_EQ(apply_event(s, event::UpdateChecked{offer, false}, T0),
            Effects{(effect::Notify{
                NoticeKind::UpdateAvailable,
                "Quillon 2.0 is available. Install it with the system's package manager or software centre.",
                click::None{}})});
  // Packaged: each choice of the update only repeats the advice and never downloads.
  EXPECT_EQ(s.update, (UpdateState{UpdateState::Kind::Packaged, "2.0"}));
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(apply_event(s, event::Menu{action::UpdateInstall{}}, T0), Effects{advice});
  EXPECT_EQ(s.update.kind, UpdateState::Kind::Packaged);
  // Whatever arrives later leaves it as it is.
  EXPECT_TRUE(apply_event(s, event::UpdateChecked{UpdateOffer{"3.0", J("{}")}, true}, T0).empty());
  EXPECT_TRUE(apply_event(s, event::UpdateRemembered{offer, true}, T0).empty());
  EXPECT_TRUE(apply_event(s, event::UpdateDownloaded{}, T0).empty());
  EXPECT_EQ(s.update, (UpdateState{UpdateState::Kind::Packaged, "2.0"}));

  OrchestratorState r = ready_state();
  // A remembered offer this user cannot install also becomes Packaged, again without a notice.
  EXPECT_TRUE(apply_event(r, event::UpdateRemembered{offer, false}, T0).empty());
  EXPECT_EQ(r.update.kind, UpdateState::Kind::Packaged);
  EXPECT_EQ(apply_event(r, event::Menu{action::UpdateInstall{}}, T0), Effects{advice});
}

// Two entries under the given serial: a at version 2 and b at version 1.
ModelCatalog catalog(std::uint64_t serial) {
  ModelCatalog c;
  c.serial = serial;
  c.entries = {{"a", 2, 1'500'000}, {"b", 1, 10}};
  return c;
}

TEST(Catalog, OfferAndAdoption) {
  OrchestratorState s = ready_state();
  s.model_versions = {{"a", "1"}, {"b", "1"}};
  apply_event(s, event::CatalogOffered{catalog(7)}, T0);
  // A new offer is marked fresh. A remembered catalog with the serial already held leaves it as it
  // was.
  EXPECT_TRUE(s.catalog_offer_fresh);
  apply_event(s, event::CatalogRemembered{catalog(7)}, T0);
  EXPECT_TRUE(s.catalog_offer_fresh);  // same serial: kept as it was

  s.jobs["S"].processing = true;  // the gate is closed
  // With a job processing, ModelsUpdate only records the request. While the request waits, a newer
  // offer does not replace serial 7.
  EXPECT_TRUE(apply_event(s, event::Menu{action::ModelsUpdate{}}, T0).empty());
  EXPECT_EQ(s.catalog_adoption, CatalogAdoption::Requested);
  apply_event(s, event::CatalogOffered{catalog(8)}, T0);
  EXPECT_EQ(s.catalog_offer->serial, 7u);

  s.catalog_adoption = CatalogAdoption::None;
  s.jobs.clear();
  // With the gate open, adoption names the models whose catalog version differs from the installed
  // one. a is 2 against 1 and b is 1 against 1, so only a is named.
  EXPECT_EQ(apply_event(s, event::Menu{action::ModelsUpdate{}}, T0),
            Effects{(effect::AdoptCatalog{catalog(7), {"a"}})});
  EXPECT_EQ(s.catalog_adoption, CatalogAdoption::Running);
  // A finished adoption asks for the models status, shows its message, drops the offer and returns
  // to None.
  EXPECT_EQ(apply_event(s, event::CatalogAdopted{true, "Partly."}, T0),
            (Effects{effect::ModelsStatus{}, msg("New speech models not installed", "Partly.")}));
  EXPECT_FALSE(s.catalog_offer);
  EXPECT_EQ(s.catalog_adoption, CatalogAdoption::None);
}

// Launch asks for a permission check. A result with its second flag set opens the welcome window
// once, and the repeat is silent.
TEST(App, LaunchPermissionsDevicesAndMenuActions) {
  OrchestratorState s = initial_state(false);
  EXPECT_EQ(apply_event(s, event::Launched{}, T0), Effects{effect::CheckPermissions{true}});
  EXPECT_TRUE(apply_event(s, event::Permissions{false, false}, T0).empty());
  EXPECT_EQ(apply_event(s, event::Permissions{false, true}, T0), Effects{effect::OpenWelcome{}});
  EXPECT_TRUE(apply_event(s, event::Permissions{false, true}, T0).empty());
  {
    // No sound server at the launch: the welcome window opens to say so, but no permission counts
    // as missing (the menu would say so); the grants are known again once the server answers.
    OrchestratorState s = initial_state(false);
    // With the third flag set, the grant stays unknown, even over a stored false. A later result
    // without that flag stores true.
    EXPECT_EQ(apply_event(s, event::Permissions{false, true, true}, T0), Effects{effect::OpenWelcome{}});
    EXPECT_EQ(s.permissions_granted, std::nullopt);
    s.permissions_granted = false;
    EXPECT_TRUE(apply_event(s, event::Permissions{false, false, true}, T0).empty());
    EXPECT_EQ(s.permissions_granted, std::nullopt);
    EXPECT_TRUE(apply_event(s, event::Permissions{true, false, false}, T0).empty());
    EXPECT_EQ(s.permissions_granted, true);
  }
  // The device names are stored as given.
  apply_event(s, event::DevicesChanged{{"Mic", {}}}, T0);
  EXPECT_EQ(s.devices, (DefaultDevices{"Mic", {}}));

  // Menu actions that each map onto exactly this one effect.
  const std::pair<MenuAction, Effect> direct[] = {
      {action::OpenRecordings{}, effect::OpenRecordings{}}, {action::Doctor{}, effect::OpenDoctor{}},
      {action::Settings{}, effect::OpenSettings{}},         {action::About{}, effect::OpenAbout{}},
      {action::RestartEngine{}, effect::RestartEngine{}},   {action::RetryModels{}, effect::RetryModels{}},
      {action::Permissions{}, effect::OpenWelcome{}},
  };
  for (const auto& [a, fx] : direct) EXPECT_EQ(apply_event(s, event::Menu{a}, T0), Effects{fx}) << a.index();
  // Recent opens an entry's path by index. An entry without a path and an index past the end both
  // do nothing.
  s.recent_summaries = {{"r", "S", {}, false}, {"r2", "S2", "/s.md", false}};
  EXPECT_TRUE(apply_event(s, event::Menu{action::Recent{0}}, T0).empty());
  EXPECT_EQ(apply_event(s, event::Menu{action::Recent{1}}, T0), Effects{effect::OpenPath{"/s.md"}});
  EXPECT_TRUE(apply_event(s, event::Menu{action::Recent{9}}, T0).empty());
}

}  // namespace
}  // namespace quillon::orchestrator::state
