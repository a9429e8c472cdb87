// Stand-ins for the orchestrator's surroundings: a host that records every call, a clock the test
// moves, an engine supervisor that only acknowledges, and a worker context over them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/store/clock.h"
#include "shell/runtime/context.h"
#include "shell/runtime/loop.h"
#include "tests/shell/fake.h"

namespace quillon::orchestrator::testing {

using quillon::testing::eventually;

inline std::string click_text(const orchestrator::NotifyClick& a) {
  namespace ca = orchestrator::click;
  if (const auto* o = std::get_if<ca::OpenPath>(&a)) return "open:" + o->path;
  if (const auto* r = std::get_if<ca::Retry>(&a)) return "retry:" + r->session_id;
  if (std::holds_alternative<ca::Update>(a)) return "update";
  if (std::holds_alternative<ca::Models>(a)) return "models";
  return "nothing";
}

class FakeHost : public orchestrator::ShellHost {
 public:
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<MenuModel> renders() const {
    std::lock_guard lock(mu_);
    return renders_;
  }
  std::size_t count(const std::string& call) const {
    const auto all = calls();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), call));
  }
  bool saw(const std::string& call) const {
    return eventually([&] { return count(call) > 0; });
  }
  // find_running_copies waits for release() while held.
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }

  std::atomic<bool> running_copies{false};
  std::atomic<bool> quit_answer{false};
  std::atomic<bool> windows_open{true};
  std::atomic<bool> consent{false};
  std::string home = "/nonexistent-home";
  std::optional<std::string> language;

  void render_menu(const MenuModel& model) override {
    std::lock_guard lock(mu_);
    renders_.push_back(model);
    calls_.push_back("render_menu " + model.title);
  }
  void show_message(const std::string& title, const std::string& text) override {
    record("show_message " + title + "|" + text);
  }
  void show_message_lines(const std::string& title, const std::vector<std::string>& lines) override {
    std::string call = "show_message_lines " + title;
    for (const auto& l : lines) call += "|" + l;
    record(std::move(call));
  }
  bool confirm_quit() override {
    record("confirm_quit");
    return quit_answer;
  }
  bool ask_consent() override { return record("ask_consent"), consent.load(); }
  json::Value ask_choice(const json::Value&) override { return record("ask_choice"), json::Value(); }
  json::Value ask_retry(const json::Value&) override { return record("ask_retry"), json::Value(); }
  bool open_doctor() override { return record("open_doctor"), windows_open.load(); }
  bool open_welcome() override { return record("open_welcome"), windows_open.load(); }
  std::optional<std::string> preferred_language() override { return record("preferred_language"), language; }
  void models_progress(const std::string&, const json::Value&) override {}
  void notify(const orchestrator::NotificationRequest& r) override {
    record("notify " + std::string(notice_kind_name(r.kind)) + " " + click_text(r.click));
  }
  void open_path(const std::string& path) override { record("open_path " + path); }
  bool open_settings() override { return record("open_settings"), true; }
  bool open_about() override { return record("open_about"), true; }
  bool find_running_copies() override {
    record("find_running_copies");
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !held_; });
    return running_copies;
  }
  std::string home_dir() override { return home; }
  // The real ones end the process; these stop the calling thread for good instead.
  [[noreturn]] void exit() override {
    record("exit");
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  [[noreturn]] void relaunch() override {
    record("relaunch");
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::vector<std::string> calls_;
  std::vector<MenuModel> renders_;
};

// Takes the supervisor's control messages and acknowledges shutdowns at once, noting when.
class FakeSupervisor {
 public:
  FakeSupervisor() {
    thread_ = std::thread([this] {
      while (auto ev = shared->control.recv()) {
        {
          std::lock_guard lock(mu_);
          got_.push_back({ev->kind, quillon::testing::mono_ms()});
        }
        if (ev->ack) ev->ack->set_value();
      }
    });
  }
  ~FakeSupervisor() {
    shared->control.close_sending();
    thread_.join();
  }
  std::vector<std::pair<supervisor::SupervisorEvent::Kind, long long>> got() const {
    std::lock_guard lock(mu_);
    return got_;
  }
  std::size_t count(supervisor::SupervisorEvent::Kind k) const {
    std::size_t n = 0;
    for (const auto& g : got()) n += g.first == k;
    return n;
  }

  std::shared_ptr<supervisor::SupervisorShared> shared = std::make_shared<supervisor::SupervisorShared>();

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<supervisor::SupervisorEvent::Kind, long long>> got_;
  std::thread thread_;
};

// A context over the fakes; `events` is left unconnected unless the test gives a sender.
inline std::shared_ptr<WorkerContext> make_context(const std::shared_ptr<FakeHost>& host, FakeSupervisor& sup,
                                                   const std::string& logs, EventSender events = {}) {
  auto ctx = std::make_shared<WorkerContext>();
  ctx->events = std::move(events);
  ctx->host = host;
  ctx->engine = std::make_shared<supervisor::EngineHandle>();
  ctx->engine->set(sup.shared);
  ctx->log = eventlog::create(logs);
  ctx->permissions = std::make_shared<permissions::FirstRunState>();
  return ctx;
}

// A monotonic clock that moves only when the test says so: the loop's wait returns a queued event
// first, then Timeout once the test has moved the clock to the deadline. Records the deadline of
// every timer, that is of every wait.
class FakeClock : public store::Clock {
 public:
  explicit FakeClock(Instant start)
      : clock_(store::Time(std::chrono::duration_cast<store::Time::duration>(start))) {}
  store::Time Now() override { return clock_.Now(); }
  store::Duration Monotonic() override { return clock_.Monotonic(); }
  std::shared_ptr<store::Timer> After(store::Duration d) override {
    const Instant deadline = clock_.Monotonic() + d;
    // Made before it is recorded: a test that moves the clock once it sees the deadline fires it.
    std::shared_ptr<store::Timer> timer = clock_.After(d);
    std::lock_guard lock(mu_);
    deadlines_.push_back(deadline);
    return timer;
  }
  std::shared_ptr<store::Timer> AtMonotonic(store::Duration deadline) override {
    std::shared_ptr<store::Timer> timer = clock_.AtMonotonic(deadline);
    std::lock_guard lock(mu_);
    deadlines_.push_back(deadline);
    return timer;
  }
  void set(Instant t) { clock_.Set(store::Time(std::chrono::duration_cast<store::Time::duration>(t))); }
  std::vector<Instant> deadlines() const {
    std::lock_guard lock(mu_);
    return deadlines_;
  }

 private:
  store::ManualClock clock_;
  mutable std::mutex mu_;
  std::vector<Instant> deadlines_;
};

}  // namespace quillon::orchestrator::testing
