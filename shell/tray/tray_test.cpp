/*
 * Tests the tray against the desktop loop from the test utilities and a clock driven by hand.
 * HandClock keeps its sleeping timers in a map ordered by deadline and fires them when the test
 * moves time, so the worker's settle, burst and deferral deadlines can be read and advanced one
 * step at a time. The TrayTest fixture builds a Tray on the loop's desktop with a menu mode the
 * test can set, and reads back the desktop's recorded calls and the shell log's events. TearDown
 * wakes any remaining sleepers so that a worker can finish before the desktop is destroyed.
 */
#include "shell/tray/tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "tests/fixtures/tempdir.h"
#include "tests/shell/app_testutil.h"
#include "tests/shell/fake.h"

namespace quillon::tray {
namespace {

using namespace std::chrono_literals;
using app::testing::DesktopLoop;
using json::Value;
namespace entry = orchestrator::entry;

// Time that moves only when the test says so; a sleeper wakes once it has reached its deadline.
class HandClock final : public store::Clock {
 public:
  // Monotonic time starts at zero and changes only through set.
  store::Duration Monotonic() override {
    std::lock_guard lock(mu_);
    return t_;
  }
  // Wall time mirrors the monotonic reading.
  store::Time Now() override {
    return store::Time(std::chrono::duration_cast<store::Time::duration>(Monotonic()));
  }
  std::shared_ptr<store::Timer> After(store::Duration d) override {
    std::lock_guard lock(mu_);
    return at(t_ + d);
  }
  // Placed at the deadline itself: time the test moves between the tray's reading and its timer
  // does not push the deadline later.
  std::shared_ptr<store::Timer> AtMonotonic(store::Duration deadline) override {
    std::lock_guard lock(mu_);
    return at(deadline);
  }
  // Moves time to an absolute offset from zero. Timers that became due are collected under the
  // lock and fired after it is released.
  void set(std::chrono::milliseconds since_start) {
    std::vector<std::shared_ptr<store::Timer>> due;
    {
      std::lock_guard lock(mu_);
      t_ = since_start;
      // The multimap is ordered by deadline, so due timers sit at its front, and every timer
      // sharing a due deadline fires.
      while (!sleepers_.empty() && sleepers_.begin()->first <= t_) {
        due.push_back(std::move(sleepers_.begin()->second));
        sleepers_.erase(sleepers_.begin());
      }
    }
    for (auto& timer : due) timer->Fire();
  }
  // Waits for a sleeper; its deadline, from the start. None when nobody sleeps within `limit`.
  std::optional<std::chrono::milliseconds> sleeper(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    // Reports the earliest deadline without moving time.
    if (!cv_.wait_for(lock, limit, [&] { return !sleepers_.empty(); })) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(sleepers_.begin()->first);
  }
  // The same, and moves time to that deadline.
  std::optional<std::chrono::milliseconds> wake_sleeper(std::chrono::milliseconds limit = 5s) {
    auto at = sleeper(limit);
    // set fires every sleeper due by that deadline, not just the earliest one.
    if (at) set(*at);
    return at;
  }

 private:
  // A deadline already reached fires at once and is never stored, so sleeper never reports it. Any
  // other deadline is stored, and callers waiting in sleeper are woken.
  std::shared_ptr<store::Timer> at(store::Duration deadline) {
    auto timer = std::make_shared<store::Timer>();
    if (deadline <= t_) {
      timer->Fire();
      return timer;
    }
    sleepers_.emplace(deadline, timer);
    cv_.notify_all();
    return timer;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  store::Duration t_{};
  std::multimap<store::Duration, std::shared_ptr<store::Timer>> sleepers_;
};

// One enabled "about" item with the given label, followed by a separator: two entries, whose first
// label the tests read back through menus.
orchestrator::MenuModel model(std::string label, std::string title = "", bool recording = false) {
  return {{entry::Item{"about", std::move(label), true, std::nullopt}, entry::Separator{}},
          std::move(title),
          recording};
}

// Polls pred every 5 ms in real time and returns false if it still fails once limit has passed.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class TrayTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Lets a worker still waiting on the hand clock finish before the desktop goes.
    while (clock_->wake_sleeper(100ms)) {
    }
    // A worker that never clears its flag shows up here as a failed expectation.
    if (tray_) {
      EXPECT_TRUE(wait_until([&] { return !tray_->worker_running(); }));
    }
  }
  // with_mode false leaves mode unset, so the tray treats the menu as closed and spawn_menu_watch
  // starts no thread.
  void make(Options options = {}, bool with_mode = true) {
    options.clock = clock_;
    if (with_mode)
      options.mode = [this]() -> std::optional<std::string> {
        std::lock_guard lock(mode_mu_);
        return mode_;
      };
    tray_ = Tray::create(*loop_.desktop, log_, std::move(options));
  }
  void set_mode(std::optional<std::string> mode) {
    std::lock_guard lock(mode_mu_);
    mode_ = std::move(mode);
  }
  // Filters the desktop's recorded calls by their "call" field.
  std::vector<Value> calls(const std::string& name) {
    std::vector<Value> out;
    for (auto& c : loop_.desktop->calls()) {
      if (c.FindExact("call")->Str() == name) out.push_back(c);
    }
    return out;
  }
  // The label of the first item of each menu set so far.
  std::vector<std::string> menus() {
    std::vector<std::string> out;
    for (auto& c : calls("set_status_menu"))
      out.push_back(c.FindExact("menu")->Items()[0].FindExact("text")->Str());
    return out;
  }
  std::vector<quillon::testing::LogEvent> events(const std::string& name) {
    std::vector<quillon::testing::LogEvent> out;
    for (auto& e : quillon::testing::read_events(dir_.path() + "/logs/shell.log")) {
      if (e.event == name) out.push_back(e);
    }
    return out;
  }
  // render must run on the main thread, so it is posted through the loop, and its outcome is read
  // once on_main has returned.
  RenderOutcome render(bool forced) {
    RenderOutcome out{};
    loop_.on_main([&] { out = tray_->render(forced); });
    return out;
  }
  // Queues entries the way request does, but starts no worker and sets no title or icon, so the
  // test can drive render by hand.
  void queue_entries(const orchestrator::MenuModel& m) {
    std::lock_guard lock(tray_->queue().mu);
    tray_->queue().pending = m.entries;
    tray_->queue().worker_running = true;
  }

  fixtures::TempDir dir_;
  std::shared_ptr<eventlog::EventLog> log_ = eventlog::create(dir_.path() + "/logs");
  DesktopLoop loop_;
  std::shared_ptr<HandClock> clock_ = std::make_shared<HandClock>();
  std::mutex mode_mu_;
  std::optional<std::string> mode_;
  std::shared_ptr<Tray> tray_;
};

// Covers each mapping: ',' becomes Comma, lower case becomes upper, other keys pass through as
// given, no key gives an empty accelerator, Info becomes a disabled item without an id, and Action
// becomes an enabled item without an accelerator.
TEST(MenuItems, FollowTheEntries) {
  const Entries entries = {entry::Item{"settings", "Settings…", true, ','},
                           entry::Item{"quit", "Quit", true, 'q'},
                           entry::Item{"start", "Starting…", false, '?'},
                           entry::Item{"doctor", "Run doctor", true, std::nullopt},
                           entry::Info{"Models: ready"},
                           entry::Separator{},
                           entry::Action{"retry:0", "Retry talk"}};
  const std::vector<host::MenuItem> want = {
      host::MenuItem::action("settings", "Settings…", true, "CmdOrCtrl+Comma"),
      host::MenuItem::action("quit", "Quit", true, "CmdOrCtrl+Q"),
      host::MenuItem::action("start", "Starting…", false, "CmdOrCtrl+?"),
      host::MenuItem::action("doctor", "Run doctor", true, ""),
      host::MenuItem::action("", "Models: ready", false),
      host::MenuItem::separator(),
      host::MenuItem::action("retry:0", "Retry talk", true, "")};
  EXPECT_EQ(menu_items(entries), want);
}

// Each changed copy differs from base in one field or in its length, and each must compare
// unequal.
TEST(MenuModelEq, ComparesEveryFieldOfEachKind) {
  const Entries base = {entry::Item{"a", "A", true, 'a'}, entry::Action{"retry:1", "R"}, entry::Info{"i"},
                        entry::Separator{}};
  EXPECT_TRUE(menu_model_eq(base, base));
  std::vector<Entries> changed(6, base);
  changed[0][0] = entry::Item{"a", "A", false, 'a'};
  changed[1][0] = entry::Item{"a", "A", true, std::nullopt};
  changed[2][1] = entry::Action{"retry:2", "R"};
  changed[3][2] = entry::Info{"j"};
  changed[4][3] = entry::Info{""};
  changed[5].pop_back();
  for (const Entries& c : changed) EXPECT_FALSE(menu_model_eq(base, c));
}

// Drives render directly through five cases: an empty queue, unchanged entries, an open menu that
// defers, a closed default mode that renders, and a forced render over an open menu.
TEST_F(TrayTest, RenderSkipsAnUnchangedMenuAndWaitsWhileItIsOpen) {
  make();
  EXPECT_EQ(render(false), RenderOutcome::Nothing);  // nothing waiting

  queue_entries(model("one"));
  EXPECT_EQ(render(false), RenderOutcome::Rendered);
  queue_entries(model("one"));
  // The same entries as the ones already rendered give Nothing and clear both pending and the
  // worker flag.
  EXPECT_EQ(render(false), RenderOutcome::Nothing);
  EXPECT_FALSE(tray_->worker_running());
  EXPECT_FALSE(tray_->queue().pending);

  set_mode("menu");
  queue_entries(model("two"));
  // Any mode other than kDefaultMode means a menu is open, so an unforced render defers and keeps
  // pending.
  EXPECT_EQ(render(false), RenderOutcome::Deferred);
  EXPECT_TRUE(tray_->queue().pending);
  set_mode(kDefaultMode);
  // The entries deferred before are still pending and now render.
  EXPECT_EQ(render(false), RenderOutcome::Rendered);
  set_mode("menu");
  queue_entries(model("three"));
  EXPECT_EQ(render(true), RenderOutcome::Rendered);

  EXPECT_EQ(render(false), RenderOutcome::Nothing);
  EXPECT_FALSE(tray_->worker_running());
  EXPECT_EQ(menus(), (std::vector<std::string>{"one", "two", "three"}));
  auto set = events("tray.menu_set");
  ASSERT_EQ(set.size(), 3u);
  // The first render ran before any mode was set, so it logs "none".
  EXPECT_EQ(set[0].field("mode"), "\"none\"");
  EXPECT_EQ(set[0].field("entries"), "2");
  EXPECT_EQ(set[1].field("mode"), "\"default\"");
  EXPECT_EQ(set[1].field("forced"), "false");
  // forced is logged true here because the menu was open when the render was forced.
  EXPECT_EQ(set[2].field("forced"), "true");
}

// Ten requests 100 ms apart, from 0 to 900: each request pushes the settle deadline later, but the
// burst bound min(900 + 250, 0 + 1000) caps it at 1000 ms.
TEST_F(TrayTest, ABurstRendersOnceAtItsOneSecondBoundWithTheLastModel) {
  make();
  for (int i = 0; i < 10; ++i) {
    clock_->set(std::chrono::milliseconds(100 * i));
    tray_->request(model("m" + std::to_string(i)));
  }
  clock_->set(999ms);
  // A short real pause while the hand clock is still before the bound; a render that came too
  // early would show up in menus here.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(menus().empty());
  clock_->set(1000ms);
  ASSERT_TRUE(loop_.desktop->wait_call("set_status_menu", 5s));
  ASSERT_TRUE(wait_until([&] { return !tray_->worker_running(); }));
  EXPECT_EQ(menus(), std::vector<std::string>{"m9"});

  // A later request starts a new worker and renders 250 ms after it.
  clock_->set(5000ms);
  tray_->request(model("later"));
  // A fresh burst starts with its first and last request both at 5000, so the deadline is 5000 +
  // 250.
  EXPECT_EQ(clock_->wake_sleeper(), 5250ms);
  ASSERT_TRUE(wait_until([&] { return menus().size() == 2; }));
  EXPECT_EQ(menus().back(), "later");
}

TEST_F(TrayTest, AnOpenMenuDefersRendersUntilItClosesOrTheWaitRunsOut) {
  Options options;
  options.force_after = 1000ms;
  make(options);
  set_mode("menu");
  tray_->request(model("while open"));
  // The settle period ends at 250 ms, and render then finds the menu open and defers.
  EXPECT_EQ(clock_->wake_sleeper(), 250ms);  // settle
  // The deferral sleep lasts one settle period beyond 250.
  EXPECT_EQ(clock_->sleeper(), 500ms);       // deferred, retried 250 ms later
  EXPECT_TRUE(menus().empty());
  // An unset mode counts as closed, so the next attempt renders.
  set_mode(std::nullopt);
  clock_->wake_sleeper();
  ASSERT_TRUE(wait_until([&] { return menus().size() == 1; }));

  // Requested at 500 ms; deferred at 750, 1000, 1250 and 1500; forced once 1 s of waiting passed.
  set_mode("menu");
  tray_->request(model("forced"));
  std::chrono::milliseconds at{};
  while (auto t = clock_->wake_sleeper(300ms)) at = *t;
  ASSERT_TRUE(wait_until([&] { return menus().size() == 2; }));
  EXPECT_EQ(at, 1750ms);
  auto set = events("tray.menu_set");
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set[1].field("forced"), "true");
}

TEST_F(TrayTest, ABlockedMainThreadEndsTheWorkerAndTheNextRequestStartsAnother) {
  Options options;
  options.reply_limit = 200ms;
  make(options);
  std::promise<void> release;
  auto gate = release.get_future().share();
  // A task that blocks the main thread keeps the render's reply from arriving within the 200 ms
  // reply_limit.
  loop_.desktop->run_on_main([gate] { gate.wait(); });
  tray_->request(model("blocked"));
  clock_->wake_sleeper();
  // The worker gave up and cleared its flag while its render task is still queued behind the
  // blocking task.
  ASSERT_TRUE(wait_until([&] { return !tray_->worker_running(); }));
  release.set_value();
  // The late render still runs and shows the waiting model.
  ASSERT_TRUE(wait_until([&] { return menus().size() == 1; }));
  tray_->request(model("next"));
  // With the flag cleared, this request starts a new worker at once.
  EXPECT_TRUE(tray_->worker_running());
  clock_->wake_sleeper();
  ASSERT_TRUE(wait_until([&] { return menus().size() == 2; }));
}

// Three requests with the same entries: the title applies each time, and the icon applies only on
// the first request, when the flag is unknown, and on the third, when it changes from false to
// true.
TEST_F(TrayTest, TitleAndIconApplyAtOnceAndTheIconOnlyOnChange) {
  make();
  tray_->request(model("a", "", false));
  tray_->request(model("a", "12:03", false));
  tray_->request(model("a", "00:01", true));
  ASSERT_TRUE(wait_until([&] { return calls("set_status_title").size() == 3; }));
  std::vector<std::string> seen;
  for (auto& c : loop_.desktop->calls()) {
    const std::string call = c.FindExact("call")->Str();
    if (call == "set_status_icon") seen.push_back("icon " + c.FindExact("icon")->Str());
    if (call == "set_status_title") seen.push_back("title " + c.FindExact("title")->Str());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"icon idle", "title ", "title 12:03", "icon recording",
                                            "title 00:01"}));
}

// Without a mode no watch thread starts, and the desktop has no status item yet, so
// open_status_menu reports failure and open_menu retries.
TEST_F(TrayTest, OpeningRetriesTwiceWithoutAStatusItemAndSkipsWhileAWindowShows) {
  std::atomic<bool> window{false};
  Options options;
  options.window_visible = [&] { return window.load(); };
  make(options, false);
  loop_.on_main([&] { tray_->open_menu(0); });
  // Attempts 0 and 1 each log a retry, and attempt 2 does not.
  ASSERT_TRUE(wait_until([&] { return events("tray.menu_retry").size() == 2; }));
  // A real wait longer than the 300 ms retry delay shows that no fourth open call follows.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(calls("open_status_menu").size(), 3u);

  loop_.on_main([&] { ASSERT_TRUE(loop_.desktop->create_status_item({"brindle", kIdleIcon, ""})); });
  loop_.on_main([&] { tray_->open_menu(0); });
  // With a status item the first open succeeds and no retry follows.
  EXPECT_EQ(calls("open_status_menu").size(), 4u);
  EXPECT_EQ(events("tray.menu_retry").size(), 2u);

  window = true;
  loop_.on_main([&] { tray_->open_menu(0); });
  // A visible window skips the open before any desktop call is made.
  EXPECT_EQ(calls("open_status_menu").size(), 4u);
  auto skipped = events("tray.menu_skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].field("why"), "\"window\"");
}

}  // namespace
}  // namespace quillon::tray
