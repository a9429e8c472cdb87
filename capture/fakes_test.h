#pragma once
// Stand-ins for the capture library and the platform's power service, and collectors for the
// recorder's notifications and log lines, shared by the capture package's tests.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "capture/recorder.h"
#include "core/store/store.h"
#include "core/store/test_util.h"

namespace quillon::capture::testing {

using namespace std::chrono_literals;

// Waits (really) until `pred` holds, at most 10 s.
inline bool Eventually(const std::function<bool()>& pred) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A gate a fake's call can be held at until the test opens it.
class Gate {
 public:
  void Close() {
    std::lock_guard l(mu_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard l(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Counts the callers that arrived, then waits for the gate.
  void Pass() {
    std::unique_lock l(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(l, [this] { return open_; });
  }
  int Arrived() {
    std::lock_guard l(mu_);
    return arrived_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int arrived_ = 0;
};

// The capture library as the recorder sees it. Start writes meta.json as the library does (state
// "recording"), Stop makes it "recorded"; warnings are kept in a list. `lib` stands for the
// library-wide lock that start, stop and add_warning share with a system-audio restart.
class FakeSource : public Source {
 public:
  std::mutex mu;
  Perms perms{true, "authorized"};
  std::optional<Error> ready_err;
  std::optional<Error> start_err;
  std::optional<Error> stop_err;
  bool write_meta = true;
  double duration = 60;  // durationSeconds written by Stop
  std::vector<std::string> warnings;
  std::vector<std::string> calls;
  std::string dir;
  LogFunc log;
  Gate start_gate;  // Start waits here before it returns
  Gate lib;         // held closed: a restart that hangs inside the library
  int permission_calls = 0;

  void AddWarning(const std::string& text) override {
    lib.Pass();
    std::lock_guard l(mu);
    calls.push_back("warn");
    warnings.push_back(text);
  }
  Perms Permissions() override {
    std::lock_guard l(mu);
    ++permission_calls;
    return perms;
  }
  Status Ready() override {
    std::lock_guard l(mu);
    if (ready_err) return Fail(*ready_err);
    return {};
  }
  Status Start(const std::string& d, LogFunc f) override {
    {
      std::lock_guard l(mu);
      calls.push_back("start");
      dir = d;
      log = std::move(f);
    }
    start_gate.Pass();
    std::lock_guard l(mu);
    if (start_err) return Fail(*start_err);
    if (write_meta) WriteMeta("recording", std::nullopt);
    return {};
  }
  Status Stop() override {
    lib.Pass();
    std::lock_guard l(mu);
    calls.push_back("stop");
    log = nullptr;
    if (stop_err) return Fail(*stop_err);
    if (write_meta) WriteMeta("recorded", duration);
    return {};
  }

  // A library line, as from one of its threads.
  void Log(const std::string& line) {
    LogFunc f;
    {
      std::lock_guard l(mu);
      f = log;
    }
    ASSERT_TRUE(f) << "no recording";
    f(line);
  }
  std::vector<std::string> Warnings() {
    std::lock_guard l(mu);
    return warnings;
  }
  std::vector<std::string> Calls() {
    std::lock_guard l(mu);
    return calls;
  }
  std::string MetaPath() const { return dir + "/.brindle/recording/meta.json"; }

 private:
  void WriteMeta(const std::string& state, std::optional<double> duration_s) {
    std::string extra;
    if (duration_s)
      extra = ",\"endedAt\":\"2026-03-05T10:01:00Z\",\"durationSeconds\":" + std::to_string(*duration_s);
    store::testing::WriteText(MetaPath(),
                              "{\"schemaVersion\":1,\"state\":\"" + state +
                                  "\",\"startedAt\":\"2026-03-05T10:00:00Z\",\"trackStartOffsets\":{},"
                                  "\"tracks\":{\"mic\":\"audio/mic.caf\",\"system\":\"audio/system.caf\"},"
                                  "\"warnings\":[]" +
                                  extra + "}");
  }
};

// Records the guard and sleep-watch calls; Sleep() plays the system's will-sleep notice.
class FakePower : public Power {
 public:
  std::mutex mu;
  std::vector<std::string> calls;
  std::function<void()> handler;

  std::function<void()> PreventIdleSleep() override {
    Add("prevent");
    return [this] { Add("release"); };
  }
  std::function<void()> WatchSleep(std::function<void()> h) override {
    Add("watch");
    {
      std::lock_guard l(mu);
      handler = std::move(h);
    }
    return [this] { Add("unwatch"); };
  }
  void Sleep() {
    std::function<void()> h;
    {
      std::lock_guard l(mu);
      h = handler;
    }
    ASSERT_TRUE(h);
    h();
  }
  std::vector<std::string> Calls() {
    std::lock_guard l(mu);
    return calls;
  }

 private:
  void Add(std::string c) {
    std::lock_guard l(mu);
    calls.push_back(std::move(c));
  }
};

// The recorder's notifications as method + compact params.
class Notes {
 public:
  void Add(std::string_view method, const json::Value& params) {
    {
      std::lock_guard l(mu_);
      list_.push_back(std::string(method) + " " + params.Encode());
    }
    cv_.notify_all();
  }
  std::vector<std::string> List() {
    std::lock_guard l(mu_);
    return list_;
  }
  bool WaitFor(const std::string& prefix) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [&] {
      for (const auto& n : list_)
        if (n.starts_with(prefix)) return true;
      return false;
    });
  }
  int Count(const std::string& prefix) {
    std::lock_guard l(mu_);
    int n = 0;
    for (const auto& s : list_) n += s.starts_with(prefix);
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> list_;
};

// The structured log, line by line.
class LogLines {
 public:
  std::shared_ptr<logx::Logger> Logger() {
    return logx::New("capture", logx::WithWriter([this](std::string_view line) {
                       std::lock_guard l(mu_);
                       lines_.emplace_back(line);
                     }));
  }
  // Lines whose event is `event`.
  std::vector<std::string> Events(const std::string& event) {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& line : lines_)
      if (line.find("\"event\":\"" + event + "\"") != std::string::npos) out.push_back(line);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace quillon::capture::testing
