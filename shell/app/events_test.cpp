/*
 * Tests the run-event handler through a DesktopLoop whose log lives in a temporary directory,
 * reading back its "tray." events and the desktop's recorded calls. It also tests device-name
 * cleaning, the closure and the once-per-process device watch, and, in separate processes, that
 * each termination signal gives exactly one QuitSignal. Posted collects posts under a mutex and
 * can act as a closed channel. The notification click time is process-wide, so the tests set it
 * explicitly before relying on it.
 */
#include "shell/app/events.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "shell/notify/notify.h"
#include "tests/fixtures/tempdir.h"
#include "tests/shell/app_testutil.h"
#include "tests/shell/fake.h"

namespace quillon::app {
namespace {

using namespace std::chrono_literals;
using orchestrator::OrchestratorEvent;
using testing::DesktopLoop;

// Collects what is posted; `open` false makes every post fail as a closed channel would.
struct Posted {
  std::mutex mu;
  std::vector<OrchestratorEvent> events;
  bool open = true;
  Post post() {
    return [this](OrchestratorEvent e) {
      // The lock lets the signal and watcher threads post while the test thread reads.
      std::lock_guard lock(mu);
      if (!open) return false;
      events.push_back(std::move(e));
      return true;
    };
  }
  std::vector<orchestrator::DefaultDevices> devices() {
    std::lock_guard lock(mu);
    std::vector<orchestrator::DefaultDevices> out;
    for (const auto& e : events) {
      if (const auto* d = std::get_if<orchestrator::event::DevicesChanged>(&e)) out.push_back(d->devices);
    }
    return out;
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return events.size();
  }
};

class RunEvents : public ::testing::Test {
 protected:
  RunEvents()
      : log_(eventlog::create(dir_.path() + "/logs")),
        loop_([this](host::Desktop& d) { return run_event_handler(d, log_); }) {}
  std::vector<std::string> events() {
    return quillon::testing::event_names(dir_.path() + "/logs/shell.log", "tray.");
  }
  std::size_t menus_opened() {
    std::size_t n = 0;
    // Counts the recorded desktop calls named exactly "open_status_menu".
    for (const auto& c : loop_.desktop->calls()) n += c.FindExact("call")->Str() == "open_status_menu";
    return n;
  }
  // A reopen, and a look once the main thread has done what it scheduled.
  void reopen() {
    // Fails the test if the desktop does not deliver the reopen.
    ASSERT_TRUE(loop_.desktop->reopen());
    loop_.on_main([] {});
  }

  fixtures::TempDir dir_;
  std::shared_ptr<eventlog::EventLog> log_;
  DesktopLoop loop_;
};

TEST_F(RunEvents, OnlyAnExitRequestWithACodeEndsTheLoop) {
  // An exit request without a code is refused, and the loop keeps running main-thread tasks. Only
  // request_exit(0) ends it, and end returns that code.
  auto allowed = loop_.desktop->exit_request();
  ASSERT_TRUE(allowed);
  EXPECT_FALSE(*allowed);
  EXPECT_TRUE(loop_.desktop->run_on_main([] {}));
  ASSERT_TRUE(loop_.desktop->request_exit(0));
  EXPECT_EQ(loop_.end(), 0);
}

TEST_F(RunEvents, ReopenOpensTheMenuUnlessANotificationWasJustClicked) {
  // The first reopen of the process, before any click.
  reopen();
  EXPECT_EQ(menus_opened(), 1u);

  // 1.5 s truncates to 1 s, which is under 2 s, so the menu is skipped and the count stays at 1.
  notify::note_click(std::chrono::steady_clock::now() - 1500ms);
  reopen();
  EXPECT_EQ(menus_opened(), 1u);

  // 2.5 s truncates to 2 s, which is not under 2 s, so the menu opens.
  notify::note_click(std::chrono::steady_clock::now() - 2500ms);
  reopen();
  EXPECT_EQ(menus_opened(), 2u);
  EXPECT_EQ(events(),
            (std::vector<std::string>{"tray.reopen", "tray.reopen", "tray.menu_skipped", "tray.reopen"}));
  // Index 2 is the "tray.menu_skipped" event; its why field is stored as a JSON string.
  auto skipped = quillon::testing::read_events(dir_.path() + "/logs/shell.log")[2];
  EXPECT_EQ(skipped.field("why"), R"("notification")");
}

TEST_F(RunEvents, AfterDelayRunsTheOpenerWithItsAttempt) {
  std::atomic<std::uint32_t> got{0};
  std::atomic<bool> main{false};
  // 30,000,000 ns is a 30 ms delay. The attempt number 4 must reach the opener unchanged, on the
  // main thread.
  after_delay_on_main(*loop_.desktop, log_, 30'000'000, 4,
                      [&](host::Desktop& d, eventlog::EventLog&, std::uint32_t a) {
                        main = d.on_main_thread();
                        got = a;
                      });
  EXPECT_TRUE(quillon::testing::eventually([&] { return got.load() == 4; }, 5s));
  EXPECT_TRUE(main.load());
}

TEST(RunEventsBeforeSetup, ReopenWorksBeforeTheLogExists) {
  // The lookup captures log by reference and it stays null, so the handler runs on the log that
  // writes nowhere.
  std::shared_ptr<eventlog::EventLog> log;  // setup has not made it yet
  DesktopLoop loop([&](host::Desktop& d) { return run_event_handler(d, LogLookup([&] { return log; })); });
  // A click 10 s old cannot suppress the menu, whatever earlier tests recorded.
  notify::note_click(std::chrono::steady_clock::now() - 10s);
  ASSERT_TRUE(loop.desktop->reopen());
  EXPECT_TRUE(loop.desktop->wait_call("open_status_menu", 5s));
}

TEST(DeviceNames, BlankNamesAreAbsentOthersKeptAsTheyAre) {
  struct Case {
    std::optional<std::string> raw, want;
  };
  // " Mic " keeps its spaces, while "\xC2\xA0", a non-breaking space, counts as blank.
  const Case cases[] = {{std::nullopt, std::nullopt},   {"", std::nullopt},        {"   ", std::nullopt},
                        {"\t\n", std::nullopt},         {" Mic ", " Mic "},        {"USB Mic", "USB Mic"},
                        {"Mic\xff", "Mic\xEF\xBF\xBD"}, {"\xC2\xA0", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(audio_device_name(c.raw), c.want) << c.raw.value_or("(none)");
}

TEST(DeviceWatch, EveryChangePostsBothNamesOnce) {
  host::headless::SimDevices devices;
  Posted posted;
  DevicesClosure closure(devices, posted.post());
  devices.change({std::nullopt, "Speakers"});
  closure();
  EXPECT_EQ(posted.devices(), (std::vector<orchestrator::DefaultDevices>{{std::nullopt, "Speakers"}}));
  // From here on post returns false, and the closure ignores it without failing.
  posted.open = false;
  closure();  // dropped without a word

  // Installed once per process: the watcher posts for each changed default.
  Posted watched;
  // The first call in this test process installs the watch; the second returns false and its post
  // is never used.
  ASSERT_TRUE(watch_default_devices(devices, watched.post()));
  Posted second;
  EXPECT_FALSE(watch_default_devices(devices, second.post()));
  devices.change({"Headset", "Headset"});
  devices.settle();
  // The single change moves both defaults, and the watcher posts once for each, so two identical
  // entries arrive.
  EXPECT_EQ(watched.devices(),
            (std::vector<orchestrator::DefaultDevices>{{"Headset", "Headset"}, {"Headset", "Headset"}}));
  EXPECT_EQ(second.size(), 0u);
}

TEST(SignalsDeathTest, EachSignalGivesAQuitEvent) {
  // The threadsafe style re-runs the test binary for each death test, so each body starts in a
  // process with no other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a process of its own: the signals must be blocked before any thread starts.
  auto body = [](int sig) {
    // Without this block, the default action of the signal would end the process before anything
    // is posted.
    BlockSignals({SIGTERM, SIGINT, SIGHUP});
    Posted posted;
    auto listener = start_signal_thread(posted.post());
    const auto sent = std::chrono::steady_clock::now();
    ::kill(::getpid(), sig);
    while (posted.size() == 0 && std::chrono::steady_clock::now() - sent < 5s)
      std::this_thread::sleep_for(1ms);
    // The signal counts as quick if it arrives under 100 ms; the 200 ms pause then gives a second,
    // unwanted post time to show up.
    const bool quick = std::chrono::steady_clock::now() - sent < 100ms;
    std::this_thread::sleep_for(200ms);
    std::lock_guard lock(posted.mu);
    const bool one = posted.events.size() == 1 &&
                     std::holds_alternative<orchestrator::event::QuitSignal>(posted.events.front());
    // The exit code carries the verdict to EXPECT_EXIT: 0 only for exactly one QuitSignal that
    // arrived quickly.
    std::_Exit(one && quick ? 0 : 1);
  };
  EXPECT_EXIT(body(SIGHUP), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(body(SIGTERM), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(body(SIGINT), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quillon::app
