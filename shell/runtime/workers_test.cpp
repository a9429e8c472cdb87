/*
 * Tests the table that maps each Effect to a named worker job, by running the jobs against a
 * WorkerContext built from a fake host, a fake supervisor, a temporary log folder and the sending
 * end of a channel. A test usually calls run(), which looks the job up with worker_for and runs it
 * on the test thread; posted() or drain() then read back what the job sent on the channel, and the
 * fakes and the shell log show what else it did. RecordingWorkers points the permission probe and
 * the capture launcher at one scripted fake capture program, and EngineWorkers starts a supervised
 * fake engine whose read requests can be inspected. Jobs that end the process run on detached
 * threads, and the tests wait on the fake host for "exit" or "relaunch".
 */
#include "shell/runtime/workers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "tests/fixtures/tempdir.h"
#include "tests/shell/loop_testutil.h"

namespace quillon::orchestrator {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeHost;
using testing::FakeSupervisor;
using SK = supervisor::SupervisorEvent::Kind;

// Members are built in declaration order, so ctx_ must stay last: it takes host_, sup_, the log
// folder under dir_ and pair_.sender, and moving it up would hand it members not yet built.
class Workers : public ::testing::Test {
 protected:
  // The event the worker posted.
  OrchestratorEvent posted() {
    // Waits up to 10 s. A timeout or any other result fails the test here, and a Tick comes back
    // in its place, so the caller's std::get for the event it expects then throws
    // bad_variant_access rather than reading a wrong alternative.
    Received r = pair_.receiver.receive_until(std::chrono::steady_clock::now() + 10s);
    EXPECT_TRUE(std::holds_alternative<OrchestratorEvent>(r));
    return std::holds_alternative<OrchestratorEvent>(r) ? std::get<OrchestratorEvent>(std::move(r))
                                                        : OrchestratorEvent{event::Tick{}};
  }
  std::vector<std::string> log_events(const std::string& prefix = "") const {
    // Reads the event names from the shell log that the context writes under dir_, keeping those
    // with the given prefix, such as "app." or "session.".
    return quillon::testing::event_names(dir_ / "logs/shell.log", prefix);
  }
  // Runs the worker that the table gives for `e` and waits until it has ended or stopped for good.
  void run(Effect e) {
    // Every Effect alternative is looked up here; an effect with no worker gives an empty optional
    // and stops the test.
    std::optional<WorkerJob> job = worker_for(std::move(e));
    // ASSERT_* returns from the enclosing function on failure, which is why run() returns void and
    // hands back no result.
    ASSERT_TRUE(job);
    // Runs synchronously on the test thread with the fixture's context, so whatever the job posts
    // is already in the channel when run() returns.
    job->run(*ctx_);
  }

  fixtures::TempDir dir_;
  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
  FakeSupervisor sup_;
  ChannelPair pair_ = make_channel();
  std::shared_ptr<WorkerContext> ctx_ = testing::make_context(host_, sup_, dir_ / "logs", pair_.sender);
};

// 15 characters is the Linux limit for a thread name (16 bytes with the terminating NUL), and each
// job name is checked against it.
TEST_F(Workers, TableNamesFitLinux) {
  // Walks each alternative index of Effect, so a newly added effect is checked without editing the
  // test.
  for (std::size_t kind = 0; kind < std::variant_size_v<Effect>; ++kind) {
    // Every effect, default-built, by its index.
    Effect e = [&]<std::size_t... I>(std::index_sequence<I...>) {
      Effect out;
      ((kind == I ? (out = std::variant_alternative_t<I, Effect>{}, 0) : 0), ...);
      return out;
    }
    (std::make_index_sequence<std::variant_size_v<Effect>>());
    // Effects without a worker give an empty optional and are skipped.
    if (auto job = worker_for(std::move(e))) {
      EXPECT_LE(job->name.size(), 15u) << job->name;
    }
  }
  // Spot-checks a few names by value, beyond the length limit.
  EXPECT_EQ(worker_for(effect::CheckPermissions{true})->name, "perms-check");
  EXPECT_EQ(worker_for(effect::Shutdown{})->name, "shutdown");
  EXPECT_EQ(worker_for(effect::SessionRecorded{"S"})->name, "session-record");
  EXPECT_EQ(worker_for(effect::RecentSummaries{})->name, "recent-summary");
  EXPECT_EQ(worker_for(effect::SummaryStart{})->name, "summary-start");
  EXPECT_EQ(worker_for(effect::AdoptCatalog{})->name, "catalog-adopt");
}

TEST_F(Workers, AnswersOfTheHost) {
  // With other copies of the old application reported as running, the check posts running = true.
  host_->running_copies = true;
  run(effect::OldAppCheck{});
  EXPECT_TRUE(std::get<event::OldAppChecked>(posted()).running);

  host_->quit_answer = false;  // "Stay"
  // Each run asks the host once and posts its answer unchanged; false means stay, true means quit.
  run(effect::ConfirmQuit{});
  EXPECT_FALSE(std::get<event::QuitAnswer>(posted()).quit);
  host_->quit_answer = true;
  run(effect::ConfirmQuit{});
  EXPECT_TRUE(std::get<event::QuitAnswer>(posted()).quit);
}

// Both grants must read "authorized" for granted to be true; the launch flag passes through
// unchanged.
TEST_F(Workers, PermissionsCheckNeedsBothGrants) {
  quillon::testing::FakeDir fake("quillon-capture");
  // The probe runs the fake capture program, which prints the scenario's probe_output line.
  ctx_->permissions->probe.capture_path = fake.program();
  ctx_->permissions->probe.log = ctx_->log;
  struct Case {
    std::string line;
    bool launch, granted, away;
  };
  const Case cases[] = {
      {"screen_audio=authorized microphone=not_determined", true, false, false},
      {"screen_audio=missing microphone=authorized", false, false, false},
      {"screen_audio=authorized microphone=authorized", false, true, false},
      // No sound server: asked nobody, which the orchestrator must not take for a missing grant.
      {"screen_audio=missing microphone=denied identity=none sound_server=unreachable", true, false, true},
  };
  for (const auto& c : cases) {
    // Builds the scenario JSON around the case's line; the \n is JSON escaping, so the program
    // prints the line with its newline.
    fake.scenario(R"({"probe_output":[")" + c.line + R"(\n"]})");
    run(effect::CheckPermissions{c.launch});
    const auto ev = std::get<event::Permissions>(posted());
    EXPECT_EQ(ev.granted, c.granted) << c.line;
    EXPECT_EQ(ev.launch, c.launch) << c.line;
    EXPECT_EQ(ev.sound_server_away, c.away) << c.line;
  }
  // Exactly one log line for the four checks together means each check writes one event and
  // nothing else reaches the shell log.
  const auto lines = quillon::testing::read_events(dir_ / "logs/shell.log");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].event, "permissions.checked");
  // The first case had only the screen grant, so granted is false while launch stays true.
  EXPECT_EQ(lines[0].field("granted"), "false");
  EXPECT_EQ(lines[0].field("launch"), "true");
}

TEST_F(Workers, OpenRecordingsMakesTheFolder) {
  // A home under the temp folder lets the test check that the folder is created and with what
  // mode.
  host_->home = dir_ / "home";
  run(effect::OpenRecordings{});
  const std::string folder = dir_ / "home/Quillon Recordings";
  EXPECT_EQ(host_->calls().back(), "open_path " + folder);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // Masks the permission bits: the folder is created readable, writable and searchable by its
  // owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The configured folder once config.get told it; a failure to make it is not reported.
  (void)ctx_->recordings_dir.store(dir_ / "file/rec");
  // Making "file" a regular file means file/rec cannot be created; the folder is still handed to
  // open_path and no error is posted.
  dir_.Write("file", "");
  run(effect::OpenRecordings{});
  EXPECT_EQ(host_->calls().back(), "open_path " + dir_ / "file/rec");
}

// A capture program still recording is ended (its input closed, so it finishes) before the engine
// is asked to shut down, and the application ends last.
TEST_F(Workers, ShutdownEndsCaptureThenEngineThenApp) {
  quillon::testing::FakeDir fake("quillon-capture");
  supervisor::CaptureLauncher launcher;
  launcher.capture_path = fake.program();
  launcher.app_version = "1.0";
  launcher.event_log = ctx_->log;
  // The capture program's stderr goes to its own helper log beside the shell log.
  launcher.capture_stderr_log = *eventlog::open_helper_log(dir_ / "logs", "capture.stderr.log");
  // Launches a real CaptureSession on the fake program so shutdown has a live recording to end.
  auto session = launcher.launch(std::make_shared<quillon::testing::RecordedCaptureEvents>());
  ASSERT_TRUE(session.has_value()) << session.error().Text();
  (void)ctx_->current_capture.store(
      CurrentCapture{*session, std::make_shared<CaptureListener>(EventSender{}), {}});

  // Shutdown ends by asking the host to exit, so it runs on a detached thread; the copies of the
  // job and the shared context keep it valid after the test returns.
  std::thread([job = *worker_for(effect::Shutdown{}), ctx = ctx_] { job.run(*ctx); }).detach();
  ASSERT_TRUE(host_->saw("exit"));
  // Shutdown clears the stored capture.
  EXPECT_FALSE(ctx_->current_capture.copy());
  // The fake program records when instance 1 saw its input close; that time must come no later
  // than the supervisor's Shutdown, which proves the capture ended first.
  const auto eof = fake.marker(1, "eof");
  ASSERT_TRUE(eof);
  ASSERT_EQ(sup_.got().size(), 1u);
  EXPECT_EQ(sup_.got()[0].first, SK::Shutdown);
  EXPECT_LE(*eof, sup_.got()[0].second);
  // The app.quit log event is the last step, after capture and engine.
  EXPECT_EQ(log_events("app.").at(0), "app.quit");
}

TEST_F(Workers, OnlyTheFirstEndingWorkerEndsTheProcess) {
  // Two shutdowns and a reopen race on separate threads.
  for (Effect e : {Effect{effect::Shutdown{}}, Effect{effect::Shutdown{}}, Effect{effect::Reopen{}}}) {
    std::thread([job = *worker_for(std::move(e)), ctx = ctx_] { job.run(*ctx); }).detach();
  }
  // Waits until exactly one of them has asked the host to exit or relaunch.
  ASSERT_TRUE(eventually([&] { return host_->count("exit") + host_->count("relaunch") == 1; }));
  // The pause leaves the losing workers time to act, so a second exit, relaunch or engine shutdown
  // would be seen by the checks below.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(host_->count("exit") + host_->count("relaunch"), 1u);
  EXPECT_EQ(sup_.count(SK::Shutdown), 1u);
  EXPECT_EQ(log_events("app.").size(), 1u);
}

TEST_F(Workers, ReopenRelaunches) {
  std::thread([job = *worker_for(effect::Reopen{}), ctx = ctx_] { job.run(*ctx); }).detach();
  // Reopen asks the host to relaunch instead of exiting, still shuts the engine down once, and
  // logs only app.reopen.
  ASSERT_TRUE(host_->saw("relaunch"));
  EXPECT_EQ(host_->count("exit"), 0u);
  EXPECT_EQ(sup_.count(SK::Shutdown), 1u);
  EXPECT_EQ(log_events("app."), std::vector<std::string>{"app.reopen"});
}

// --- The road of one recording -------------------------------------------------------------------

class RecordingWorkers : public Workers {
 protected:
  RecordingWorkers() {
    // The probe and the launcher share the fake program, so StartCheck and CaptureStart both run
    // instances of it, and its instance count covers both.
    ctx_->permissions->probe.capture_path = capture_.program();
    ctx_->permissions->probe.log = ctx_->log;
    ctx_->capture_launcher.capture_path = capture_.program();
    ctx_->capture_launcher.app_version = "1.0";
    ctx_->capture_launcher.event_log = ctx_->log;
    ctx_->capture_launcher.capture_stderr_log =
        *eventlog::open_helper_log(dir_ / "logs", "capture.stderr.log");
  }
  std::optional<std::string> stored_id() {
    // Empty when nothing is stored; a failed start stays stored with an empty session id.
    auto c = ctx_->current_capture.copy();
    return c ? c->session_id : std::nullopt;
  }
  // Events posted within `wait`, in order.
  std::vector<OrchestratorEvent> drain(std::chrono::milliseconds wait) {
    std::vector<OrchestratorEvent> out;
    for (;;) {
      // The deadline is reset after every event, so draining ends only after a full quiet `wait`,
      // and can take longer than `wait` in total.
      Received r = pair_.receiver.receive_until(std::chrono::steady_clock::now() + wait);
      if (!std::holds_alternative<OrchestratorEvent>(r)) return out;
      out.push_back(std::get<OrchestratorEvent>(std::move(r)));
    }
  }

  quillon::testing::FakeDir capture_{"quillon-capture"};
};

// StartCheck refuses in a fixed order: old application open, missing permission, sound server
// down, consent declined; only past all of them is the outcome Ready.
TEST_F(RecordingWorkers, StartCheckRefusesInOrder) {
  const std::string granted = R"({"probe_output":["screen_audio=authorized microphone=authorized\n"]})";
  // The earlier product: neither the probe nor the user is asked.
  host_->running_copies = true;
  capture_.scenario(granted);
  run(effect::StartCheck{});
  EXPECT_TRUE(
      std::holds_alternative<start_outcome::OldAppOpen>(std::get<event::StartChecked>(posted()).outcome));
  // No program starts, so the permission probe is never run while the old application is open.
  EXPECT_EQ(capture_.starts(), 0);
  EXPECT_EQ(host_->count("ask_consent"), 0u);
  host_->running_copies = false;

  // Screen granted but microphone denied gives PermissionMissing before the user is asked.
  capture_.scenario(R"({"probe_output":["screen_audio=authorized microphone=denied\n"]})");
  run(effect::StartCheck{});
  EXPECT_TRUE(std::holds_alternative<start_outcome::PermissionMissing>(
      std::get<event::StartChecked>(posted()).outcome));
  EXPECT_EQ(host_->count("ask_consent"), 0u);

  // No sound server: that, not a missing permission, is what the start reports.
  capture_.scenario(
      R"({"probe_output":["screen_audio=missing microphone=denied identity=none sound_server=unreachable\n"]})");
  run(effect::StartCheck{});
  EXPECT_TRUE(std::holds_alternative<start_outcome::SoundServerDown>(
      std::get<event::StartChecked>(posted()).outcome));
  EXPECT_EQ(host_->count("ask_consent"), 0u);

  capture_.scenario(granted);
  // With every check passed, the host is asked for consent, and a refusal gives Cancelled.
  host_->consent = false;
  run(effect::StartCheck{});
  EXPECT_TRUE(
      std::holds_alternative<start_outcome::Cancelled>(std::get<event::StartChecked>(posted()).outcome));

  host_->consent = true;
  run(effect::StartCheck{});
  auto ready = std::get<start_outcome::Ready>(std::get<event::StartChecked>(posted()).outcome);
  // With nothing stored, the folder comes from the fake host's home.
  EXPECT_EQ(ready.folder, "/nonexistent-home/Quillon Recordings");
  (void)ctx_->recordings_dir.store("/configured");
  run(effect::StartCheck{});
  ready = std::get<start_outcome::Ready>(std::get<event::StartChecked>(posted()).outcome);
  EXPECT_EQ(ready.folder, "/configured");
}

TEST_F(RecordingWorkers, StartStopAndDrop) {
  // The scripted start reply carries the session id S1.
  capture_.scenario(R"({"start_reply":"{\"session_id\":\"S1\"}"})");
  run(effect::CaptureStart{"/rec", StartLanguage::Fr});
  const auto started = std::get<event::CaptureStarted>(posted());
  EXPECT_EQ(started.session_id, "S1");
  EXPECT_FALSE(started.error);
  EXPECT_EQ(stored_id(), "S1");
  const auto input = capture_.input(1);
  ASSERT_GE(input.size(), 2u);
  const auto request = json::Parse(input[1]);
  ASSERT_TRUE(request);
  // Language Fr is sent as "fr" inside options, next to the recordings folder.
  EXPECT_EQ(request->FindExact("params")->Encode(),
            R"({"options":{"language":"fr"},"recordings_dir":"/rec"})");

  // CaptureStop waits for the program to end; its events arrive in a varying order, so they are
  // drained and sorted before comparing.
  run(effect::CaptureStop{});
  // The program's own end of recording and its exit come through the listener (the exit may come
  // before or after the stop's answer).
  std::vector<std::string> kinds;
  bool exit_expected = false;
  for (auto& ev : drain(2s)) {
    if (auto* n = std::get_if<event::CaptureNotification>(&ev)) kinds.push_back(n->method);
    if (auto* x = std::get_if<event::CaptureExited>(&ev)) {
      kinds.push_back("exited");
      // The exit counts as expected only when it came while stopping and the program ended
      // normally.
      exit_expected = x->expected && x->exited_normally;
    }
    if (auto* st = std::get_if<event::CaptureStopped>(&ev)) {
      kinds.push_back(st->error ? "stopped " + *st->error : "stopped");
    }
  }
  std::ranges::sort(kinds);
  EXPECT_EQ(kinds, (std::vector<std::string>{"capture.stopped", "exited", "stopped"}));
  EXPECT_TRUE(exit_expected);
  // Stop leaves the program stored for the drop.
  EXPECT_EQ(stored_id(), "S1");
  run(effect::CaptureDrop{"S1"});
  EXPECT_FALSE(ctx_->current_capture.copy());

  // Nothing to stop.
  run(effect::CaptureStop{});
  // Stop with nothing stored posts this text as its error.
  EXPECT_EQ(std::get<event::CaptureStopped>(posted()).error, "The recorder is not running.");
}

// A drop that comes late, after the next recording has started, leaves that recording alone; and the
// dropped program, whatever it does later, reports nothing that could end it.
TEST_F(RecordingWorkers, LateDropNeverEndsANewerRecording) {
  // Instance 1 keeps running after a stop ("stay"); instance 2 is the second recording.
  capture_.scenario(R"({"instances":[{"start_reply":"{\"session_id\":\"S1\"}","on_stop":"stay"},
                                      {"start_reply":"{\"session_id\":\"S2\"}"}]})");
  run(effect::CaptureStart{"/rec", StartLanguage::En});
  EXPECT_EQ(std::get<event::CaptureStarted>(posted()).session_id, "S1");
  const auto first = ctx_->current_capture.copy();
  // The second start replaces the stored capture with S2.
  run(effect::CaptureStart{"/rec", StartLanguage::En});
  EXPECT_EQ(std::get<event::CaptureStarted>(posted()).session_id, "S2");

  // A drop naming S1 and a drop with an empty id both leave S2 alone: its input stays open and it
  // remains stored.
  run(effect::CaptureDrop{"S1"});
  run(effect::CaptureDrop{""});
  EXPECT_EQ(stored_id(), "S2");
  EXPECT_FALSE(capture_.marker(2, "eof"));

  // The first program ends now: no exit reaches the orchestrator.
  first->session->terminate(2s);
  EXPECT_TRUE(drain(300ms).empty());

  // Dropping the current id closes instance 2's input, clears the stored capture and posts
  // nothing.
  run(effect::CaptureDrop{"S2"});
  EXPECT_TRUE(capture_.marker(2, "eof"));
  EXPECT_FALSE(ctx_->current_capture.copy());
  EXPECT_TRUE(drain(300ms).empty());
}

// The drop of a failed start, should it come late, leaves the next start's program alone.
TEST_F(RecordingWorkers, DropOfAFailedStartLeavesAStartingProgram) {
  // The start reply is delayed 500 ms, so the program is stored but not yet started for a while.
  capture_.scenario(R"({"start_reply":"{\"session_id\":\"S1\"}","start_delay_ms":500})");
  std::thread starting([&] { run(effect::CaptureStart{"/rec", StartLanguage::En}); });
  // Waits until the launch has stored the program, inside that delay.
  ASSERT_TRUE(eventually([&] { return ctx_->current_capture.copy().has_value(); }));
  // An empty-id drop in that window must not touch the program still starting.
  run(effect::CaptureDrop{""});
  starting.join();
  // The start then completes as S1, and the program stays stored with its input open.
  EXPECT_EQ(std::get<event::CaptureStarted>(posted()).session_id, "S1");
  EXPECT_EQ(stored_id(), "S1");
  EXPECT_FALSE(capture_.marker(1, "eof"));
}

TEST_F(RecordingWorkers, StartFailures) {
  struct Case {
    std::string scenario;
    std::optional<std::string> text;  // none: permission missing
    std::string why;
  };
  // Each case names the start failure the worker must report; screen_permission_required becomes a
  // permission event, other kinds give a text, and a program exiting on the start is logged as
  // "closed".
  const Case cases[] = {
      {R"({"errors":{"capture.start":{"kind":"screen_permission_required","message":"No."}}})", std::nullopt,
       "screen_permission_required"},
      {R"({"errors":{"capture.start":{"kind":"not_implemented","message":"No."}}})",
       "Recording is not available in this build yet.", "not_implemented"},
      {R"({"errors":{"capture.start":{"kind":"disk_full","message":"The disk is full."}}})",
       "The disk is full.", "disk_full"},
      {R"({"exit_on":"capture.start"})", "The recorder stopped unexpectedly.", "closed"},
  };
  for (const Case& c : cases) {
    capture_.scenario(c.scenario);
    run(effect::CaptureStart{"/rec", StartLanguage::Auto});
    // A program that ends on the start may be reported gone before its start is reported failed.
    OrchestratorEvent ev = posted();
    while (std::holds_alternative<event::CaptureExited>(ev)) ev = posted();
    if (c.text) {
      ASSERT_TRUE(std::holds_alternative<event::CaptureStarted>(ev)) << c.scenario;
      EXPECT_EQ(std::get<event::CaptureStarted>(ev).error, c.text) << c.scenario;
    } else {
      EXPECT_TRUE(std::holds_alternative<event::CapturePermissionMissing>(ev)) << c.scenario;
    }
    // The failed program stays stored, marked as failed, for the drop the transition asks for.
    ASSERT_TRUE(ctx_->current_capture.copy()) << c.scenario;
    // The failed program is stored with an empty session id, which the drop with an empty id then
    // removes.
    EXPECT_EQ(stored_id(), "") << c.scenario;
    run(effect::CaptureDrop{""});
    EXPECT_FALSE(ctx_->current_capture.copy());
    const auto lines = quillon::testing::read_events(dir_ / "logs/shell.log");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().event, "capture.start_failed");
    // The why field is logged as a JSON string, hence the quotes.
    EXPECT_EQ(lines.back().field("why"), "\"" + c.why + "\"") << c.scenario;
    // Clears events left by this case, such as a late exit, before the next one.
    drain(50ms);
  }
  // A program that cannot be started at all.
  ctx_->capture_launcher.capture_path = dir_ / "missing";
  run(effect::CaptureStart{"/rec", StartLanguage::Auto});
  EXPECT_EQ(std::get<event::CaptureStarted>(posted()).error, std::string(supervisor::kCouldNotStart));
  EXPECT_FALSE(ctx_->current_capture.copy());
}

// A refused stop still waits for the program, and ends it when it does not leave by itself.
TEST_F(RecordingWorkers, FailedStopStillEndsTheProgram) {
  // capture.stop fails with an empty message, which the worker reports as the generic text below.
  capture_.scenario(R"({"errors":{"capture.stop":{"kind":"internal_error","message":""}}})");
  run(effect::CaptureStart{"/rec", StartLanguage::En});
  ASSERT_FALSE(std::get<event::CaptureStarted>(posted()).error);
  const auto pid = ctx_->current_capture.copy()->session->pid();
  ASSERT_TRUE(pid);
  const long long t0 = quillon::testing::mono_ms();
  run(effect::CaptureStop{});
  const long long took = quillon::testing::mono_ms() - t0;
  for (auto& ev : drain(500ms)) {
    if (auto* st = std::get_if<event::CaptureStopped>(&ev)) {
      EXPECT_EQ(st->error, "Something went wrong.");
    }
  }
  // About 5 s passes before the stop returns, showing the worker waited for the program to leave
  // on its own before ending it.
  EXPECT_GE(took, 4900);
  // The program is gone once the stop returns.
  EXPECT_FALSE(quillon::testing::pid_alive(*pid));
}

// --- Requests to the engine ----------------------------------------------------------------------

class EngineWorkers : public Workers {
 protected:
  void start_engine(const std::string& scenario) {
    engine_.scenario(scenario);
    supervisor::EngineSupervisorConfig config;
    config.engine_path = engine_.program();
    config.app_version = "1.0";
    // Fixed folders for the hello; the fake engine is not expected to touch them.
    config.dirs = supervisor::Dirs{"/home/u", "/d/data", "/d/logs", "/d/data/models", "/d/data/emergency"};
    shared_ = supervisor::engine::spawn_engine_supervisor(
        config, std::make_shared<NullListener>(), ctx_->log,
        *eventlog::open_helper_log(dir_ / "logs", "engine.stderr.log"));
    // A fresh handle per test points the workers at this engine's shared supervisor state.
    ctx_->engine = std::make_shared<supervisor::EngineHandle>();
    ctx_->engine->set(shared_);
  }
  ~EngineWorkers() override {
    // Only an engine that was started is shut down, so tests that never call start_engine leave
    // ctx_->engine as it was.
    if (shared_) ctx_->engine->shutdown();
  }
  // The requests the engine read, without hello.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& line : engine_.input(1)) {
      auto v = json::Parse(line);
      if (!v || !v->IsObject() || v->FindExact("method") == nullptr) continue;
      const std::string m = v->FindExact("method")->Str();
      if (m == "hello" || m == "ping") continue;
      const json::Value* p = v->FindExact("params");
      out.push_back(m + " " + (p != nullptr ? p->Encode() : ""));
    }
    return out;
  }

  struct NullListener : supervisor::EngineListener {
    void state_changed(const supervisor::EngineState&) override {}
    void notification(const std::string&, const json::Value&) override {}
    // Engine requests are answered with an empty object; state changes and notifications are
    // ignored.
    ipc::RpcResult request(const std::string&, const json::Value&) override { return json::Value::Object(); }
  };

  quillon::testing::FakeDir engine_{"quillon-engine"};
  std::shared_ptr<supervisor::SupervisorShared> shared_;
};

// Malformed entries are read leniently rather than failing the whole answer.
TEST_F(EngineWorkers, ReadsAnswersLeniently) {
  start_engine(R"({"replies":{
      "models.status":{"models":[{"name":"whisper","present":true},7,{"name":"vad","version":"3","present":"yes"}]},
      "jobs.list":{"jobs":[{"session_id":"A","state":"processing","progress":{"phase":"transcribing","fraction":1,"indeterminate":true}},
                           {"session_id":"B","state":"complete"},{"session_id":"C"},{"session_id":"D","state":"failed"},
                           {"state":"failed"},{"session_id":"E","state":7,"progress":{"fraction":"half"}}]}},
    "errors":{"session.retry":{"kind":"job_not_failed","message":"Not failed."}}})");
  run(effect::ModelsStatus{});
  const auto models = std::get<event::ModelsStatus>(posted());
  // The non-object entry 7 still counts as a model with an empty name, and present "yes" is not a
  // boolean, so it reads as false.
  ASSERT_EQ(models.models.size(), 3u);
  EXPECT_EQ(models.models[0].name, "whisper");
  EXPECT_EQ(models.models[0].version, "");
  EXPECT_TRUE(models.models[0].present);
  EXPECT_EQ(models.models[1].name, "");
  EXPECT_FALSE(models.models[1].present);
  EXPECT_EQ(models.models[2].version, "3");
  EXPECT_FALSE(models.models[2].present);
  EXPECT_FALSE(models.error);

  // The request number 7 comes back on both events posted for this list.
  run(effect::JobsList{7});
  const auto jobs = std::get<event::JobsListed>(posted());
  // Both answers name the request they answer.
  EXPECT_EQ(jobs.request, 7u);
  // Of the six jobs, B (complete), D (failed) and the one without a session id are left out; C
  // without a state and E with a non-string state are kept.
  ASSERT_EQ(jobs.jobs.size(), 3u);
  EXPECT_EQ(jobs.jobs[0].first, "A");
  EXPECT_EQ(jobs.jobs[0].second, (JobEntry{1.0, "transcribing", true, true}));
  EXPECT_EQ(jobs.jobs[1].first, "C");
  EXPECT_EQ(jobs.jobs[1].second, JobEntry{});
  EXPECT_EQ(jobs.jobs[2].first, "E");
  // Failed jobs are posted separately, by session id.
  const auto failed = std::get<event::FailedJobsListed>(posted());
  EXPECT_EQ(failed.session_ids, std::vector<std::string>{"D"});
  EXPECT_EQ(failed.request, 7u);

  run(effect::SessionRetry{"D"});
  const auto retry = std::get<event::RetryResult>(posted());
  // job_not_failed maps to its own outcome and writes no session event to the log.
  EXPECT_TRUE(std::holds_alternative<retry_outcome::JobNotFailed>(retry.outcome));
  EXPECT_EQ(retry.session_id, "D");
  EXPECT_TRUE(log_events("session.").empty());
}

TEST_F(EngineWorkers, FailuresReachTheUser) {
  start_engine(R"({"errors":{
      "models.status":{"kind":"internal_error","message":"The models are not ready yet."},
      "session.retry":{"kind":"disk_full","message":""},
      "doctor.run":{"kind":"not_implemented","message":"x"},
      "models.download":{"kind":"network_error","message":"No network."},
      "jobs.list":{"kind":"internal_error","message":"x"}}})");
  run(effect::ModelsStatus{});
  // The engine's message reaches the user as it is.
  EXPECT_EQ(std::get<event::ModelsStatus>(posted()).error, "The models are not ready yet.");
  run(effect::SessionRetry{"S"});
  // disk_full with an empty message becomes the generic text and logs session.retry_failed.
  EXPECT_EQ(std::get<retry_outcome::Failed>(std::get<event::RetryResult>(posted()).outcome).text,
            "Something went wrong.");
  EXPECT_EQ(log_events("session."), std::vector<std::string>{"session.retry_failed"});

  // Doctor and the two model-download paths report through host messages; each title is fixed and
  // the engine's message is the body, except not_implemented, which gets a fixed text.
  doctor_worker()->run(*ctx_);
  run(effect::ModelsDownload{});
  models_download_worker()->run(*ctx_);
  const auto calls = host_->calls();
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "show_message Doctor is not available yet|This check arrives in a later version.",
                       "show_message Could not update the speech models|No network.",
                       "show_message Could not download the models|No network.",
                   }));
  // A failed jobs list posts nothing: the orchestrator keeps what it had.
  run(effect::JobsList{});
  // A failed jobs list posts nothing, so a 300 ms wait times out.
  EXPECT_TRUE(std::holds_alternative<received::Timeout>(
      pair_.receiver.receive_until(std::chrono::steady_clock::now() + 300ms)));
}

TEST_F(EngineWorkers, DoctorLines) {
  start_engine(R"({"replies":{"doctor.run":{"ok":false,"checks":[{"id":"engine","ok":true},
      {"id":"recorder","ok":false,"detail":"not found"},{"ok":true,"detail":""},3]}}})");
  doctor_worker()->run(*ctx_);
  // Each check becomes ✓ or ✗ with its id, plus " — detail" when the detail is not empty; a check
  // without an id, or a non-object entry like 3, shows as "check", and a non-object counts as
  // failed.
  EXPECT_EQ(
      host_->calls(),
      std::vector<std::string>{
          "show_message_lines Quillon needs attention|✓ engine|✗ recorder — not found|✓ check|✗ check"});
}

TEST_F(EngineWorkers, ConfigGetAndTheConsentLanguageDefault) {
  // The first-run file is kept in the temp folder, so the default language is set from scratch.
  ctx_->permissions->data_folder = dir_.path();
  start_engine(
      R"({"replies":{"config.get":{"config":{"recordings_dir":"/r","ui":{"check_updates":0,"consent_language":"de"}}},
                              "config.set":{"config":{}}}})");
  host_->language = "fr";
  (void)ctx_->recordings_dir.store("/before");
  run(effect::ConfigGet{});
  // check_updates 0 is not a boolean, and the loaded flag stays true.
  EXPECT_TRUE(std::get<event::ConfigLoaded>(posted()).check_updates);
  // An absolute recordings_dir replaces the stored one.
  EXPECT_EQ(ctx_->recordings_dir.copy(), "/r");
  const auto lines = quillon::testing::read_events(dir_ / "logs/shell.log");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().event, "language.default_set");
  // The host's language fr is used over the engine's de, written once through config.set and
  // logged.
  EXPECT_EQ(lines.back().field("language"), "\"fr\"");
  EXPECT_TRUE(permissions::read_first_run(dir_.path(), "").language_default_done);
  // Done once: a later config.get asks nothing more.
  run(effect::ConfigGet{});
  (void)posted();
  std::vector<std::string> sets;
  for (const auto& r : requests()) {
    if (r.starts_with("config.set")) sets.push_back(r);
  }
  EXPECT_EQ(sets, std::vector<std::string>{R"(config.set {"changes":{"ui":{"consent_language":"fr"}}})"});
  // The host's preferred language is asked only on the first config.get.
  EXPECT_EQ(host_->count("preferred_language"), 1u);
}

TEST_F(EngineWorkers, ConfigGetKeepsWhatItCannotUse) {
  ctx_->permissions->data_folder = dir_.path();
  start_engine(
      R"({"instances":[{"replies":{"config.get":{"config":{"recordings_dir":"relative","ui":{"check_updates":false}}}}}]})");
  host_->language = "de";  // not one of the four: marked done without asking the engine
  (void)ctx_->recordings_dir.store("/before");
  run(effect::ConfigGet{});
  EXPECT_FALSE(std::get<event::ConfigLoaded>(posted()).check_updates);
  // The stored folder is kept when the engine's one is unusable.
  EXPECT_EQ(ctx_->recordings_dir.copy(), "/before");
  // The first-run flag is marked done even though nothing is sent to the engine.
  EXPECT_TRUE(permissions::read_first_run(dir_.path(), "").language_default_done);
  for (const auto& r : requests()) {
    EXPECT_FALSE(r.starts_with("config.set")) << r;
  }
}

// --- Handing a recorded session over --------------------------------------------------------------

TEST_F(EngineWorkers, HandOverRefusals) {
  start_engine(R"({"instances":[{"errors":{"session.recorded":{"kind":"no_audio","message":"x"}}}]})");
  run(effect::SessionRecorded{"S1"});
  // A no_audio refusal is shown to the user as a notification.
  EXPECT_EQ(host_->calls(), std::vector<std::string>{"notify no_audio nothing"});
  // 70 characters is taken as an id the log will not carry as it is.
  const std::string long_id(70, 'x');
  run(effect::SessionRecorded{long_id});
  const auto lines = quillon::testing::read_events(dir_ / "logs/shell.log");
  std::vector<std::string> sessions;
  for (const auto& l : lines) {
    if (l.event == "session.recorded_refused") sessions.push_back(l.field("session"));
  }
  // The log replaces such an id with "[invalid]".
  EXPECT_EQ(sessions, (std::vector<std::string>{"\"S1\"", "\"[invalid]\""}));
  // The request carries the whole id.
  EXPECT_EQ(requests().back(), R"(session.recorded {"session_id":")" + long_id + R"("})");
}

TEST_F(EngineWorkers, HandOverKinds) {
  start_engine(R"({"errors":{"session.recorded":{"kind":"not_implemented","message":"x"}}})");
  run(effect::SessionRecorded{"S1"});
  // A not_implemented refusal is only logged; the user is not told.
  EXPECT_TRUE(host_->calls().empty());
  EXPECT_EQ(log_events("session."), std::vector<std::string>{"session.recorded_refused"});
}

// An engine that gave up fails every request at once: the worker keeps trying at its pace, says so
// once, and ends quietly.
TEST_F(Workers, HandOverGivesUpQuietly) {
  {
    // The supervisor's shared state is written under its own mutex, as the engine reading it
    // would.
    std::lock_guard lock(sup_.shared->state_mu);
    sup_.shared->state = supervisor::EngineState::of(supervisor::EngineState::Kind::GaveUp);
  }
  // A 5 ms pause keeps the retry loop short enough for a test.
  ctx_->hand_over_pause = 5ms;
  const long long t0 = quillon::testing::mono_ms();
  run(effect::SessionRecorded{"S1"});
  // At least 119 pauses of 5 ms (595 ms) pass, so the worker keeps its pace even though each
  // request fails at once.
  EXPECT_GE(quillon::testing::mono_ms() - t0, 119 * 5);
  // The waiting event is logged once, however many attempts fail; the user sees nothing and
  // nothing is posted.
  EXPECT_EQ(log_events("session."), std::vector<std::string>{"session.recorded_waiting"});
  EXPECT_TRUE(host_->calls().empty());
  EXPECT_TRUE(std::holds_alternative<received::Timeout>(pair_.receiver.try_receive()));
}

}  // namespace
}  // namespace quillon::orchestrator
