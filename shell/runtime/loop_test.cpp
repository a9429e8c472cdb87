#include "shell/runtime/loop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "shell/orchestrator/menu.h"
#include "tests/fixtures/tempdir.h"
#include "tests/shell/loop_testutil.h"

namespace quillon::orchestrator {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeClock;
using testing::FakeHost;
using testing::FakeSupervisor;

// One loop on its own thread over the fakes; the test holds the only sender, so dropping it ends
// the loop.
class Loop : public ::testing::Test {
 protected:
  // `queued` is in the channel before the loop's first pass. The loop thread shares the clock,
  // which outlives the test's body until TearDown.
  void start(OrchestratorState initial, std::shared_ptr<store::Clock> clock,
             std::optional<OrchestratorEvent> queued = {}) {
    ChannelPair pair = make_channel();
    sender_ = pair.sender;
    if (queued) post(std::move(*queued));
    completion_ = std::make_shared<Completion>();
    thread_ = std::thread([clock, record = std::make_shared<StartRecord>(StartRecord{
                                      std::move(initial), std::move(pair.receiver), ctx_, completion_})] {
      run_loop(std::move(*record), *clock);
    });
  }
  void post(OrchestratorEvent ev) { ASSERT_TRUE(sender_.post(std::move(ev))); }
  void finish() {
    sender_ = EventSender();
    ASSERT_TRUE(completion_->wait_for(10s));
    thread_.join();
  }
  void TearDown() override {
    if (thread_.joinable()) finish();
  }
  std::size_t renders() const { return host_->renders().size(); }

  fixtures::TempDir dir_;
  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
  FakeSupervisor sup_;
  std::shared_ptr<WorkerContext> ctx_ = testing::make_context(host_, sup_, dir_ / "logs");
  EventSender sender_;
  std::shared_ptr<Completion> completion_;
  std::thread thread_;
};

TEST_F(Loop, RendersFirstThenOnlyOnChange) {
  start(state::initial_state(false), std::make_shared<store::RealClock>());
  ASSERT_TRUE(eventually([&] { return renders() == 1; }));
  // Events that leave the menu as it was render nothing.
  post(event::Menu{action::About{}});
  post(event::Menu{action::Settings{}});
  ASSERT_TRUE(host_->saw("open_settings"));
  EXPECT_EQ(host_->calls(), (std::vector<std::string>{"render_menu ", "open_about", "open_settings"}));
  post(event::DevicesChanged{{"Mic", "Speakers"}});
  ASSERT_TRUE(eventually([&] { return renders() == 2; }));
  finish();
  EXPECT_EQ(renders(), 2u);
}

TEST_F(Loop, TicksAtEachShownSecondOfARecording) {
  OrchestratorState s = state::initial_state(false);
  s.recording = recording::Recording{"S1", 10300ms};
  s.old_app_check_at = 40300ms;
  auto clock_ptr = std::make_shared<FakeClock>(12s);
  FakeClock& clock = *clock_ptr;
  start(std::move(s), clock_ptr);
  ASSERT_TRUE(eventually([&] { return clock.deadlines().size() == 1; }));
  EXPECT_EQ(clock.deadlines()[0], 12300ms);
  EXPECT_EQ(host_->renders().back().title, "00:01");

  clock.set(12300ms);
  ASSERT_TRUE(eventually([&] { return clock.deadlines().size() == 2; }));
  EXPECT_EQ(clock.deadlines()[1], 13300ms);
  EXPECT_EQ(host_->renders().back().title, "00:02");
  EXPECT_EQ(renders(), 2u);
}

TEST_F(Loop, TitleMarkEndsWithATick) {
  OrchestratorState s = state::initial_state(false);
  s.title_mark = {TitleMark::Kind::Success, 103s};
  auto clock_ptr = std::make_shared<FakeClock>(100s);
  FakeClock& clock = *clock_ptr;
  start(std::move(s), clock_ptr);
  ASSERT_TRUE(eventually([&] { return clock.deadlines().size() == 1; }));
  EXPECT_EQ(clock.deadlines()[0], 103s);
  EXPECT_EQ(host_->renders().back().title, "✓");

  clock.set(103s);
  ASSERT_TRUE(eventually([&] { return clock.deadlines().size() == 2; }));
  EXPECT_EQ(host_->renders().back().title, "");
  // With nothing due, the loop sleeps an hour.
  EXPECT_EQ(clock.deadlines()[1], 103s + 3600s);
}

TEST_F(Loop, AWaitingEventComesBeforeAPassedDeadline) {
  // The real clock: a stop gave up a second ago, and an event is already queued.
  auto clock = std::make_shared<store::RealClock>();
  OrchestratorState s = state::initial_state(false);
  s.recording = recording::Stopping{"S1", clock->Monotonic() - 1s};
  start(std::move(s), clock, event::Menu{action::About{}});
  ASSERT_TRUE(eventually([&] { return host_->calls().size() >= 4; }));
  const auto calls = host_->calls();
  EXPECT_EQ(calls[0], "render_menu …");
  EXPECT_EQ(calls[1], "open_about");
  EXPECT_EQ(calls[2],
            "show_message Recording stopped|The recorder did not stop in time. The audio recorded until now "
            "was kept.");
  EXPECT_EQ(calls[3], "render_menu !");
}

TEST_F(Loop, QuitSignalsShutDownOnce) {
  start(state::initial_state(false), std::make_shared<store::RealClock>());
  post(event::QuitSignal{});
  post(event::QuitSignal{});
  ASSERT_TRUE(host_->saw("exit"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(host_->count("exit"), 1u);
  EXPECT_EQ(sup_.count(supervisor::SupervisorEvent::Kind::Shutdown), 1u);
  const auto quits = quillon::testing::event_names(dir_ / "logs/shell.log", "app.");
  EXPECT_EQ(quits, std::vector<std::string>{"app.quit"});
}

TEST_F(Loop, RestartEngineLogsAndAsksTheSupervisor) {
  OrchestratorState s = state::initial_state(false);
  s.engine = supervisor::EngineState::of(supervisor::EngineState::Kind::GaveUp);
  start(std::move(s), std::make_shared<store::RealClock>());
  post(event::Menu{action::RestartEngine{}});
  ASSERT_TRUE(eventually([&] { return sup_.count(supervisor::SupervisorEvent::Kind::Restart) == 1; }));
  finish();
  EXPECT_EQ(quillon::testing::event_names(dir_ / "logs/shell.log"),
            std::vector<std::string>{"engine.restart_requested"});
}

TEST(LoopEnd, ClosedChannelEndsTheThreadAndSignals) {
  fixtures::TempDir dir;
  auto host = std::make_shared<FakeHost>();
  FakeSupervisor sup;
  ChannelPair pair = make_channel();
  // The context's own sender keeps the channel open, as in the application.
  auto ctx = testing::make_context(host, sup, dir / "logs", pair.sender);
  auto done = spawn(state::initial_state(false), std::move(pair.receiver), ctx);
  ASSERT_TRUE(done.has_value());
  ASSERT_TRUE(eventually([&] { return host->renders().size() == 1; }));
  EventSender kept = ctx->events;
  pair.sender = EventSender();
  ctx->events = EventSender();
  EXPECT_FALSE((*done)->wait_for(100ms));
  EXPECT_TRUE(post(kept, event::Menu{action::About{}}));
  EXPECT_TRUE(host->saw("open_about"));
  kept = EventSender();
  EXPECT_TRUE((*done)->wait_for(10s));
}

TEST(Channel, SendersReceiverAndEnd) {
  ChannelPair pair = make_channel();
  EventSender a = pair.sender, b = pair.sender;
  ASSERT_TRUE(post(a, event::Tick{}));
  ASSERT_TRUE(post(b, event::Launched{}));
  pair.sender = EventSender();
  a = EventSender();
  const auto far = std::chrono::steady_clock::now() + 10s;
  EXPECT_TRUE(
      std::holds_alternative<event::Tick>(std::get<OrchestratorEvent>(pair.receiver.receive_until(far))));
  EXPECT_TRUE(
      std::holds_alternative<event::Launched>(std::get<OrchestratorEvent>(pair.receiver.try_receive())));
  EXPECT_TRUE(std::holds_alternative<received::Timeout>(pair.receiver.try_receive()));
  b = EventSender();
  EXPECT_TRUE(std::holds_alternative<received::Closed>(pair.receiver.receive_until(far)));
  EXPECT_FALSE(post(EventSender(), event::Tick{}));

  ChannelPair other = make_channel();
  { EventReceiver gone = std::move(other.receiver); }
  EXPECT_FALSE(post(other.sender, event::Tick{}));
}

// Effects of one pass: a host call has returned before the next effect starts; a worker is only
// started.
TEST(Dispatch, EffectsRunInListOrder) {
  fixtures::TempDir dir;
  auto host = std::make_shared<FakeHost>();
  FakeSupervisor sup;
  auto ctx = testing::make_context(host, sup, dir / "logs");
  host->hold();
  const Effects effects = {state::message_effect("A", ""), effect::OldAppCheck{},
                           state::notification_effect(NoticeKind::DiskFull, "t", click::None{}),
                           effect::OpenPath{"/x"}};
  for (const Effect& e : effects) dispatch(ctx, e);
  ASSERT_TRUE(host->saw("find_running_copies"));
  auto calls = host->calls();
  std::erase(calls, "find_running_copies");
  EXPECT_EQ(calls, (std::vector<std::string>{"show_message A|", "notify disk_full nothing", "open_path /x"}));
  host->release();
}

TEST(Dispatch, WindowFallbacks) {
  fixtures::TempDir dir;
  auto host = std::make_shared<FakeHost>();
  FakeSupervisor sup;
  {
    // Requests fail at once, so the fallback workers report quickly.
    std::lock_guard lock(sup.shared->state_mu);
    sup.shared->state = supervisor::EngineState::of(supervisor::EngineState::Kind::GaveUp);
  }
  auto ctx = testing::make_context(host, sup, dir / "logs");
  host->windows_open = false;
  for (Effect e : {Effect{effect::OpenWelcome{}}, Effect{effect::OpenDoctor{}}, Effect{effect::RetryModels{}},
                   Effect{effect::UpdateInstall{}}}) {
    dispatch(ctx, std::move(e));
  }
  ASSERT_TRUE(eventually([&] { return host->calls().size() >= 6; }));
  std::vector<std::string> calls = host->calls();
  // The workers of the doctor and of the download report from their own threads, in any order.
  std::sort(calls.begin() + 2, calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "open_welcome",
                       "show_message Quillon needs permission|Open the desktop's sound settings and "
                       "check that the microphone and the sound output work, then open Quillon again.",
                       "open_doctor",
                       "open_welcome",
                       "show_message Could not download the models|The recorder stopped unexpectedly.",
                       "show_message Doctor did not run|The recorder stopped unexpectedly.",
                   }));
}

class Transcript : public ::testing::Test {
 protected:
  std::string rec() const { return dir_ / "rec"; }
  void file(const std::string& rel) const { dir_.Write("rec/" + rel, "# t\n"); }
  fixtures::TempDir dir_;
};

TEST_F(Transcript, PathPerLayout) {
  file("old1/transcripts/transcript.md");
  file("old2/transcript.md");
  file("cur/.brindle/transcripts/transcript.md");
  file("cur-only-top/.brindle/session.json");
  file("cur-only-top/transcript.md");
  file("elsewhere.md");
  std::filesystem::create_directories(rec() + "/cur-link/.brindle/transcripts");
  std::filesystem::create_symlink(rec() + "/elsewhere.md",
                                  rec() + "/cur-link/.brindle/transcripts/transcript.md");
  struct Case {
    std::string id, want;
  };
  const Case cases[] = {
      {"old1", "/old1/transcripts/transcript.md"},
      {"old2", "/old2/transcript.md"},
      {"missing", "/missing/transcript.md"},
      // The current layout's transcript.md lies beside the audio; none inside .brindle counts.
      {"cur", "/cur/transcript.md"},
      {"cur-only-top", "/cur-only-top/transcript.md"},
      {"cur-link", "/cur-link/transcript.md"},  // a link is not followed
  };
  for (const auto& c : cases) EXPECT_EQ(transcript_path(rec(), c.id), rec() + c.want) << c.id;
  for (const std::string& bad :
       std::vector<std::string>{"", "../x", ".hidden", ".", "..", "a/b", "a\\b", std::string("a\0b", 3)}) {
    EXPECT_EQ(transcript_path(rec(), bad), std::nullopt) << bad;
  }
}

TEST_F(Transcript, NotificationClickActions) {
  auto host = std::make_shared<FakeHost>();
  host->home = dir_.path();
  FakeSupervisor sup;
  auto ctx = testing::make_context(host, sup, dir_ / "logs");
  file("S1/transcripts/transcript.md");
  const auto posted = [&](NotifyClick c) {
    dispatch(ctx, state::notification_effect(NoticeKind::TranscriptReady, "t", std::move(c)));
    return host->calls().back();
  };
  // Before any config.get the folder is "Quillon Recordings" in the home folder.
  EXPECT_EQ(posted(click::OpenTranscript{"S1"}),
            "notify transcript_ready open:" + dir_.path() + "/Quillon Recordings/S1/transcript.md");
  (void)ctx->recordings_dir.store(rec());
  EXPECT_EQ(posted(click::OpenTranscript{"S1"}),
            "notify transcript_ready open:" + rec() + "/S1/transcripts/transcript.md");
  EXPECT_EQ(posted(click::OpenTranscript{"../x"}), "notify transcript_ready nothing");
  EXPECT_EQ(posted(click::OpenTranscript{".hidden"}), "notify transcript_ready nothing");
  EXPECT_EQ(posted(click::OpenPath{"/p"}), "notify transcript_ready open:/p");
  EXPECT_EQ(posted(click::Retry{"S2"}), "notify transcript_ready retry:S2");
  EXPECT_EQ(posted(click::Update{}), "notify transcript_ready update");
  EXPECT_EQ(posted(click::Models{}), "notify transcript_ready models");
  EXPECT_EQ(posted(click::None{}), "notify transcript_ready nothing");
}

}  // namespace
}  // namespace quillon::orchestrator
