/*
 * Tests the orchestrator's worker table and the application actions it runs, each through a
 * fixture that pairs a fake host and a fake supervisor with a real context, event channel and log
 * directory. Workers are looked up with worker_for and run on the test thread, or on a detached
 * thread for the ending workers whose host calls the test watches. Results are read back as posted
 * events, calls recorded by the fake host, supervisor requests and the shell log.
 */
#include "shell/orchestrator/workers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "shell/orchestrator/loop_testutil.h"
#include "tests/fixtures/tempdir.h"

namespace quillon::orchestrator {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeHost;
using testing::FakeSupervisor;
using SK = supervisor::SupervisorEvent::Kind;

// Each test gets a fresh temporary directory, host, supervisor and channel; the context is
// declared last because it is built from the host, the supervisor, the log directory and the
// channel's sender declared above it.
class Workers : public ::testing::Test {
 protected:
  // The event the worker posted.
  OrchestratorEvent posted() {
    // Waits up to ten seconds; on a timeout or any other result it records a failure and hands
    // back a Tick, so the caller's std::get then throws rather than reading an event that never
    // came.
    Received r = pair_.receiver.receive_until(std::chrono::steady_clock::now() + 10s);
    EXPECT_TRUE(std::holds_alternative<OrchestratorEvent>(r));
    return std::holds_alternative<OrchestratorEvent>(r) ? std::get<OrchestratorEvent>(std::move(r))
                                                        : OrchestratorEvent{event::Tick{}};
  }
  std::vector<std::string> log_events(const std::string& prefix = "") const {
    return quillon::testing::event_names(dir_ / "logs/shell.log", prefix);
  }
  // Runs the worker that the table gives for `e` and waits until it has ended or stopped for good.
  void run(Effect e) {
    // An effect that the table leaves to the loop, or whose worker is not built, gives no job and
    // fails the test here.
    std::optional<WorkerJob> job = worker_for(std::move(e));
    ASSERT_TRUE(job);
    job->run(*ctx_);
  }

  fixtures::TempDir dir_;
  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
  FakeSupervisor sup_;
  ChannelPair pair_ = make_channel();
  std::shared_ptr<WorkerContext> ctx_ = testing::make_context(host_, sup_, dir_ / "logs", pair_.sender);
};

TEST_F(Workers, TableNamesFitLinux) {
  // Effect alternatives are walked by index, so a newly added effect is checked without editing
  // the test; each alternative must be default-constructible for this to compile.
  for (std::size_t kind = 0; kind < std::variant_size_v<Effect>; ++kind) {
    // Every effect, default-built, by its index.
    Effect e = [&]<std::size_t... I>(std::index_sequence<I...>) {
      Effect out;
      ((kind == I ? (out = std::variant_alternative_t<I, Effect>{}, 0) : 0), ...);
      return out;
    }
    (std::make_index_sequence<std::variant_size_v<Effect>>());
    if (auto job = worker_for(std::move(e))) {
      // Linux keeps only 15 bytes of a thread name, so every name the table gives must fit.
      EXPECT_LE(job->name.size(), 15u) << job->name;
    }
  }
  EXPECT_EQ(worker_for(effect::CheckPermissions{true})->name, "perms-check");
  EXPECT_EQ(worker_for(effect::Shutdown{})->name, "shutdown");
  // Effects whose workers this build does not have yet are dropped.
  EXPECT_FALSE(worker_for(effect::StartCheck{}));
  EXPECT_FALSE(worker_for(effect::UpdateCheck{}));
}

TEST_F(Workers, AnswersOfTheHost) {
  // running_copies and quit_answer set what the fake host reports; each run posts exactly one
  // event carrying that answer.
  host_->running_copies = true;
  run(effect::OldAppCheck{});
  EXPECT_TRUE(std::get<event::OldAppChecked>(posted()).running);

  host_->quit_answer = false;  // "Stay"
  run(effect::ConfirmQuit{});
  EXPECT_FALSE(std::get<event::QuitAnswer>(posted()).quit);
  host_->quit_answer = true;
  run(effect::ConfirmQuit{});
  EXPECT_TRUE(std::get<event::QuitAnswer>(posted()).quit);
}

TEST_F(Workers, PermissionsCheckNeedsBothGrants) {
  // The fake capture program answers the probe with the line each case writes into its scenario;
  // only the case with both screen_audio and microphone authorized counts as granted.
  quillon::testing::FakeDir fake("quillon-capture");
  ctx_->permissions->probe.capture_path = fake.program();
  ctx_->permissions->probe.log = ctx_->log;
  struct Case {
    std::string line;
    bool launch, granted;
  };
  const Case cases[] = {
      {"screen_audio=authorized microphone=not_determined", true, false},
      {"screen_audio=missing microphone=authorized", false, false},
      {"screen_audio=authorized microphone=authorized", false, true},
  };
  for (const auto& c : cases) {
    fake.scenario(R"({"probe_output":[")" + c.line + R"(\n"]})");
    run(effect::CheckPermissions{c.launch});
    const auto ev = std::get<event::Permissions>(posted());
    EXPECT_EQ(ev.granted, c.granted) << c.line;
    EXPECT_EQ(ev.launch, c.launch) << c.line;
  }
  // One permissions.checked line per case, three in all; the first is matched against the first
  // case, launch=true and granted=false.
  const auto lines = quillon::testing::read_events(dir_ / "logs/shell.log");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].event, "permissions.checked");
  EXPECT_EQ(lines[0].field("granted"), "false");
  EXPECT_EQ(lines[0].field("launch"), "true");
}

TEST_F(Workers, OpenRecordingsMakesTheFolder) {
  host_->home = dir_ / "home";
  run(effect::OpenRecordings{});
  const std::string folder = dir_ / "home/Quillon Recordings";
  EXPECT_EQ(host_->calls().back(), "open_path " + folder);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask drops the file-type bits, leaving only the permission bits the worker asked for.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The configured folder once config.get told it; a failure to make it is not reported.
  (void)ctx_->recordings_dir.store(dir_ / "file/rec");
  // A plain file at "file" makes "file/rec" impossible to create, yet the worker still asks the
  // host to open it.
  dir_.Write("file", "");
  run(effect::OpenRecordings{});
  EXPECT_EQ(host_->calls().back(), "open_path " + dir_ / "file/rec");
}

// A capture program still recording is ended (its input closed, so it finishes) before the engine
// is asked to shut down, and the application ends last.
TEST_F(Workers, ShutdownEndsCaptureThenEngineThenApp) {
  quillon::testing::FakeDir fake("quillon-capture");
  // A real capture session started from the fake program, so terminate has a live child to end.
  supervisor::CaptureLauncher launcher;
  launcher.capture_path = fake.program();
  launcher.app_version = "1.0";
  launcher.event_log = ctx_->log;
  launcher.capture_stderr_log = *eventlog::open_helper_log(dir_ / "logs", "capture.stderr.log");
  auto session = launcher.launch(std::make_shared<quillon::testing::RecordedCaptureEvents>());
  ASSERT_TRUE(session.has_value()) << session.error();
  (void)ctx_->current_capture.store(*session);

  // Shutdown finishes with the host's exit, so it runs on a detached thread while the test waits
  // on the fake host's record of that call.
  std::thread([job = *worker_for(effect::Shutdown{}), ctx = ctx_] { job.run(*ctx); }).detach();
  ASSERT_TRUE(host_->saw("exit"));
  EXPECT_FALSE(ctx_->current_capture.copy());
  // The eof marker the fake program leaves gives the moment its input ended; it must not come
  // after the supervisor's Shutdown, whose time is the second member of the recorded pair.
  const auto eof = fake.marker(1, "eof");
  ASSERT_TRUE(eof);
  ASSERT_EQ(sup_.got().size(), 1u);
  EXPECT_EQ(sup_.got()[0].first, SK::Shutdown);
  EXPECT_LE(*eof, sup_.got()[0].second);
  EXPECT_EQ(log_events("app.").at(0), "app.quit");
}

TEST_F(Workers, OnlyTheFirstEndingWorkerEndsTheProcess) {
  // Two shutdowns and a reopen race on detached threads; the context's ending flag lets only the
  // first one to set it log, end the children and end the process.
  for (Effect e : {Effect{effect::Shutdown{}}, Effect{effect::Shutdown{}}, Effect{effect::Reopen{}}}) {
    std::thread([job = *worker_for(std::move(e)), ctx = ctx_] { job.run(*ctx); }).detach();
  }
  ASSERT_TRUE(eventually([&] { return host_->count("exit") + host_->count("relaunch") == 1; }));
  // The pause gives the losing workers time to act, so a second exit, relaunch or engine shutdown
  // would show in the counts below.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(host_->count("exit") + host_->count("relaunch"), 1u);
  EXPECT_EQ(sup_.count(SK::Shutdown), 1u);
  EXPECT_EQ(log_events("app.").size(), 1u);
}

TEST_F(Workers, ReopenRelaunches) {
  // Reopen ends the children as shutdown does, but relaunches instead of exiting.
  std::thread([job = *worker_for(effect::Reopen{}), ctx = ctx_] { job.run(*ctx); }).detach();
  ASSERT_TRUE(host_->saw("relaunch"));
  EXPECT_EQ(host_->count("exit"), 0u);
  EXPECT_EQ(sup_.count(SK::Shutdown), 1u);
  EXPECT_EQ(log_events("app."), std::vector<std::string>{"app.reopen"});
}

}  // namespace
}  // namespace quillon::orchestrator
