// The engine supervisor against a fake engine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "shell/supervisor/engine.h"
#include "tests/shell/fake.h"

namespace quillon::supervisor {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeDir;
using Kind = EngineState::Kind;

// One published state and the monotonic millisecond time the listener received it; the back-off
// test compares `at_ms` with the `mono_ms` stamp the fake engine writes when it starts.
struct Published {
  EngineState state;
  long long at_ms;
};

// Records what the supervisor publishes while the test thread polls it with `eventually`, so every
// list is guarded by the one mutex `mu_`.
class Listener : public EngineListener {
 public:
  void state_changed(const EngineState& s) override {
    std::lock_guard lock(mu_);
    states_.push_back({s, testing::mono_ms()});
  }
  void notification(const std::string& method, const json::Value& params) override {
    std::lock_guard lock(mu_);
    notifications_.push_back(method + " " + params.Encode());
  }
  // Every request the engine makes is answered with `{"served": method}`, so the first test can
  // find that exact reply, carrying the engine's own id, in the fake's input.
  ipc::RpcResult request(const std::string& method, const json::Value&) override {
    return json::Value::Object({{"served", json::Value::String(method)}});
  }
  // Returns a copy so that callers iterate without holding the lock.
  std::vector<Published> states() {
    std::lock_guard lock(mu_);
    return states_;
  }
  std::vector<std::string> notifications() {
    std::lock_guard lock(mu_);
    return notifications_;
  }
  // Matches the kind and the exact attempt, so `has(k)` with the default finds only states
  // published with attempt 0.
  bool has(Kind k, std::uint32_t attempt = 0) {
    for (const auto& p : states()) {
      if (p.state.kind == k && p.state.attempt == attempt) return true;
    }
    return false;
  }
  // Turns the states into comparable names: a Restarting state gets its attempt appended, e.g.
  // "restarting 2", and every other kind is its bare name.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& p : states()) {
      std::string n(p.state.name());
      if (p.state.kind == Kind::Restarting) n += " " + std::to_string(p.state.attempt);
      out.push_back(n);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Published> states_;
  std::vector<std::string> notifications_;
};

// Runs the supervisor against a fake program named quillon-engine whose behaviour each test sets
// with a scenario. Each test adjusts `config_` and the scenario before calling `start()`, because
// the spawn reads them.
class Supervise : public ::testing::Test {
 protected:
  Supervise() : fake_("quillon-engine") {}

  // The event log and the engine's stderr log both live in the fake's logs directory. The `Dirs`
  // values are only passed through to the hello parameters and are never created.
  void SetUp() override {
    logs_ = fake_.path() + "/logs";
    log_ = eventlog::create(logs_);
    auto stderr_log = eventlog::open_helper_log(logs_, "engine.stderr.log");
    ASSERT_TRUE(stderr_log.has_value());
    stderr_log_ = *stderr_log;
    config_.engine_path = fake_.program();
    config_.app_version = "1.2.3";
    config_.dirs = Dirs{"/home/u", "/d/data", "/d/logs", "/d/data/models", "/d/data/emergency"};
  }
  // Shuts down only if a supervisor was spawned. Tests that already shut it down reset `shared_`,
  // so this is skipped.
  void TearDown() override {
    if (shared_) handle_.shutdown();
  }
  void start() {
    shared_ = engine::spawn_engine_supervisor(config_, listener_, log_, stderr_log_);
    handle_.set(shared_);
  }
  std::string log_path() const { return logs_ + "/shell.log"; }
  // Event names in file order. The default prefix keeps only the supervisor's `engine.` events.
  std::vector<std::string> events(const std::string& prefix = "engine.") const {
    return testing::event_names(log_path(), prefix);
  }
  bool logged(const std::string& event) const {
    auto e = events("");
    return std::find(e.begin(), e.end(), event) != e.end();
  }
  // Whole events with their fields. String fields read back quoted, e.g. `"\"closed\""`, while
  // numbers and booleans read back bare.
  std::vector<testing::LogEvent> all(const std::string& event) const {
    std::vector<testing::LogEvent> out;
    for (auto& e : testing::read_events(log_path())) {
      if (e.event == event) out.push_back(e);
    }
    return out;
  }

  FakeDir fake_;
  std::string logs_;
  std::shared_ptr<eventlog::EventLog> log_;
  std::shared_ptr<eventlog::HelperLog> stderr_log_;
  EngineSupervisorConfig config_;
  std::shared_ptr<Listener> listener_ = std::make_shared<Listener>();
  std::shared_ptr<SupervisorShared> shared_;
  EngineHandle handle_;
};

// The feature list mixes in 7 and null, which must be dropped. The `after_hello` lines send one
// notification and one request with the string id `"e1"`.
TEST_F(Supervise, HelloBytesEnvironmentRequestsAndCooperativeShutdown) {
  fake_.scenario(R"({"features":["jobs",7,"summaries",null,"models"],
                     "after_hello":["{\"jsonrpc\":\"2.0\",\"method\":\"job.updated\",\"params\":{\"session_id\":\"s\"}}",
                                    "{\"jsonrpc\":\"2.0\",\"id\":\"e1\",\"method\":\"keys.need\",\"params\":{}}"]})");
  // A descriptor the shell holds open without close-on-exec must not reach the child.
  const int leaked = ::dup(2);
  // LANG and TMPDIR are saved so they can be restored after the spawn. Meanwhile a 64-character
  // LANG and a relative TMPDIR must be replaced by the defaults in the child's environment.
  const std::optional<std::string> lang =
      std::getenv("LANG") ? std::optional<std::string>(std::getenv("LANG")) : std::nullopt;
  const std::optional<std::string> tmp =
      std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
  ::setenv("LANG", std::string(64, 'L').c_str(), 1);
  ::setenv("TMPDIR", "relative/tmp", 1);
  // `dev` shows up as `"dev":true` in the hello parameters checked below.
  config_.dev = true;
  start();
  // The spawn has happened once Ready is published, so only now may the extra descriptor be closed
  // and the environment restored.
  ASSERT_TRUE(eventually([&] { return listener_->has(Kind::Ready); }));
  ::close(leaked);
  // Restores each variable, or unsets it if it was absent before the test.
  lang ? (void)::setenv("LANG", lang->c_str(), 1) : (void)::unsetenv("LANG");
  tmp ? (void)::setenv("TMPDIR", tmp->c_str(), 1) : (void)::unsetenv("TMPDIR");

  // What the first instance recorded at start. `fds [0,1,2]` shows the duplicated descriptor did
  // not reach it.
  json::Value rec = fake_.start(1);
  EXPECT_EQ(rec.FindExact("argv")->Encode(), R"(["serve"])");
  EXPECT_EQ(rec.FindExact("env")->Encode(),
            R"(["PATH=/usr/bin:/bin:/usr/sbin:/sbin","TMPDIR=/tmp","LANG=en_US.UTF-8"])");
  EXPECT_EQ(rec.FindExact("fds")->Encode(), "[0,1,2]");
  // The first line the engine reads is hello, with id 1. Its keys come out in alphabetical order,
  // not in the order the `Dirs` values were given.
  EXPECT_EQ(
      fake_.input(1).at(0),
      R"({"id":1,"jsonrpc":"2.0","method":"hello","params":{"app_version":"1.2.3","dev":true,"dirs":{"data":"/d/data",)"
      R"("emergency":"/d/data/emergency","home":"/home/u","logs":"/d/logs","models":"/d/data/models"},"protocol":1}})");

  // Only the string entries survive, in their original order.
  auto features = handle_.features();
  ASSERT_TRUE(features.has_value());
  EXPECT_EQ(*features, (std::vector<std::string>{"jobs", "summaries", "models"}));
  EXPECT_EQ(all("engine.ready").at(0).field("summaries"), "true");
  // The first spawn is generation 1; a restart spawns generation 2.
  EXPECT_EQ(all("engine.spawned").at(0).field("generation"), "1");
  // Notifications and the engine's own requests reach the listener.
  ASSERT_TRUE(eventually([&] { return !listener_->notifications().empty(); }));
  EXPECT_EQ(listener_->notifications()[0], R"(job.updated {"session_id":"s"})");
  // The engine's request is answered through the listener with its string id echoed back.
  ASSERT_TRUE(eventually([&] {
    auto in = fake_.input(1);
    return std::find(in.begin(), in.end(),
                     R"({"id":"e1","jsonrpc":"2.0","result":{"served":"keys.need"}})") != in.end();
  }));

  // The fake answers each request with the method it was asked, so this result came from the
  // engine itself.
  auto r = handle_.request("jobs.list", json::Value::Object());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Encode(), R"({"method":"jobs.list"})");

  // Restart while Ready is ignored.
  handle_.restart();
  // Gives a wrongly honoured restart time to spawn a second instance.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fake_.starts(), 1);

  // Publishes "stopping" then "stopped". Because the fake replied to the shutdown request,
  // `answered` is logged as true.
  handle_.shutdown();
  EXPECT_EQ(listener_->names(), (std::vector<std::string>{"ready", "stopping", "stopped"}));
  EXPECT_EQ(events(), (std::vector<std::string>{"engine.spawned", "engine.ready", "engine.shutdown"}));
  EXPECT_EQ(all("engine.shutdown").at(0).field("answered"), "true");
  EXPECT_FALSE(handle_.features().has_value());
  r = handle_.request("jobs.list", json::Value::Object());
  EXPECT_EQ(ipc::rpc_error_of(r.error()).name(), "closed");
  // A second shutdown finds the supervisor gone and returns at once.
  const auto t0 = std::chrono::steady_clock::now();
  // The supervisor is gone, so a second shutdown must not wait for anything.
  handle_.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  // Keeps TearDown from shutting down a third time.
  shared_.reset();
}

// Every instance exits with code 7 right after hello, so each one publishes Ready before its
// crash. With the default limit, the fifth crash gives up.
TEST_F(Supervise, CrashBackoffGivesUpAfterFiveAndRestartsOnRequest) {
  fake_.scenario(R"({"exit_after_hello_code":7})");
  start();
  ASSERT_TRUE(eventually([&] { return listener_->has(Kind::GaveUp); }, 20s));
  // Leaves time for a sixth start that must not happen.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fake_.starts(), 5);
  EXPECT_EQ(listener_->names(),
            (std::vector<std::string>{"ready", "restarting 1", "ready", "restarting 2", "ready",
                                      "restarting 3", "ready", "restarting 4", "ready", "gave_up"}));
  // Each start waited out its back-off after the restart was published.
  const long long waits[] = {250, 500, 1000, 2000};
  auto states = listener_->states();
  // For attempt n, the gap is measured from the Restarting n publication to instance n+1's start.
  // For example, attempt 3 must wait 1000 ms, the base of 250 ms doubled twice. The bounds allow 1
  // ms of rounding below and 1500 ms of scheduling above.
  for (int n = 1; n <= 4; ++n) {
    long long published = 0;
    for (const auto& p : states) {
      if (p.state.kind == Kind::Restarting && p.state.attempt == static_cast<std::uint32_t>(n))
        published = p.at_ms;
    }
    const long long started = *fake_.start(n + 1).FindExact("mono_ms")->Int64();
    EXPECT_GE(started - published, waits[n - 1] - 1) << n;
    EXPECT_LT(started - published, waits[n - 1] + 1500) << n;
  }
  auto restarting = all("engine.restarting");
  ASSERT_EQ(restarting.size(), 4u);
  for (int n = 0; n < 4; ++n) {
    EXPECT_EQ(restarting[n].field("attempt"), std::to_string(n + 1));
    EXPECT_EQ(restarting[n].field("wait_ms"), std::to_string(waits[n]));
  }
  EXPECT_EQ(all("engine.gave_up").at(0).field("crashes"), "5");
  // A normal exit logs its code and `signaled` false; compare the killed engine in the ping test.
  for (const auto& e : all("engine.exited")) {
    EXPECT_EQ(e.field("code"), "7");
    EXPECT_EQ(e.field("signaled"), "false");
  }
  // Each crash reads: connection closed (the engine's output ended) and/or exited, then restarting.
  auto seq = events();
  // Whether `connection_closed` or `exited` comes first varies, so only the counts and the final
  // event are checked.
  EXPECT_EQ(std::count(seq.begin(), seq.end(), "engine.exited"), 5);
  EXPECT_EQ(seq.back(), "engine.gave_up");

  // Nothing to wait for now: requests fail at once.
  const auto t0 = std::chrono::steady_clock::now();
  // In GaveUp there is no engine to wait for, so the error must come back well under 100 ms.
  EXPECT_EQ(ipc::rpc_error_of(handle_.request("config.get", json::Value::Object()).error()).name(), "closed");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);

  // Restart empties the crash list: the next engine runs, and its crash is attempt 1 again.
  fake_.scenario(
      R"({"instances":[{},{},{},{},{},{"exit_after_hello_code":0,"exit_after_hello_delay_ms":300},{}]})");
  handle_.restart();
  ASSERT_TRUE(eventually([&] { return fake_.starts() == 7 && listener_->names().back() == "ready"; }));
  auto names = listener_->names();
  // The crash list was emptied by the restart, so the sixth instance's exit is attempt 1 rather
  // than 6.
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{"ready", "restarting 1", "ready"}));
}

// Each instance lives 200 ms after hello, longer than the 150 ms window, so the previous crash has
// always left the window. The 10 ms base keeps six restarts quick.
TEST_F(Supervise, CrashesOutsideTheWindowNeverGiveUp) {
  // Crashes further apart than the window each count alone (a minute in the shell, shortened here).
  config_.crash_window = 150ms;
  config_.backoff_base = 10ms;
  fake_.scenario(R"({"exit_after_hello_code":1,"exit_after_hello_delay_ms":200})");
  start();
  ASSERT_TRUE(eventually([&] { return all("engine.restarting").size() >= 6; }));
  for (const auto& e : all("engine.restarting")) EXPECT_EQ(e.field("attempt"), "1");
  EXPECT_FALSE(listener_->has(Kind::GaveUp));
}

// The first engine exits 100 ms after hello. A request made during the back-off blocks until the
// second engine is ready and is served by it, instead of failing as "closed".
TEST_F(Supervise, RequestDuringRestartWaitsForTheNextEngine) {
  fake_.scenario(R"({"instances":[{"exit_after_hello_code":1,"exit_after_hello_delay_ms":100},{}]})");
  start();
  ASSERT_TRUE(eventually([&] { return listener_->has(Kind::Restarting, 1); }));
  auto r = handle_.request("jobs.list", json::Value::Object());
  ASSERT_TRUE(r.has_value()) << ipc::rpc_error_of(r.error()).name();
  EXPECT_EQ(fake_.starts(), 2);
  EXPECT_EQ(all("engine.spawned").at(1).field("generation"), "2");
}

// A protocol mismatch publishes Mismatch with no Ready before it, and no restart follows. The log
// therefore holds neither `exited` nor `restarting`, and requests fail at once.
TEST_F(Supervise, ProtocolMismatchWaitsForRestartAndIsNoCrash) {
  fake_.scenario(R"({"instances":[{"hello":"mismatch","stay_after_mismatch":true},{}]})");
  start();
  ASSERT_TRUE(eventually([&] { return listener_->has(Kind::Mismatch); }));
  const int pid = static_cast<int>(*fake_.start(1).FindExact("pid")->Int64());
  // Killed 2 s after the refusal when it does not leave by itself.
  EXPECT_TRUE(eventually([&] { return !testing::pid_alive(pid); }, 5s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fake_.starts(), 1);
  EXPECT_EQ(ipc::rpc_error_of(handle_.request("config.get", json::Value::Object()).error()).name(), "closed");
  EXPECT_EQ(events(), (std::vector<std::string>{"engine.spawned", "engine.protocol_mismatch"}));

  // Only an explicit restart spawns the second instance.
  handle_.restart();
  ASSERT_TRUE(eventually([&] { return listener_->has(Kind::Ready); }));
  EXPECT_EQ(listener_->names(), (std::vector<std::string>{"mismatch", "ready"}));
}

// Five bad instances precede a good one. The limit is raised to 10 so they never reach GaveUp, and
// the 10 ms base keeps the test short.
TEST_F(Supervise, BadHelloRepliesAndSpawnFailuresAreCrashes) {
  config_.backoff_base = 10ms;
  config_.max_crashes = 10;
  fake_.scenario(
      R"({"instances":[{"hello":"float"},{"hello":"no_proc"},{"proc":"capture"},{"hello":"no_version"},
                                  {"hello":"exit"},{}]})");
  start();
  ASSERT_TRUE(eventually([&] { return listener_->has(Kind::Ready); }));
  auto failed = all("engine.hello_failed");
  ASSERT_EQ(failed.size(), 5u);
  // A float, a missing proc, the wrong proc, or a missing version are all `bad_reply`. An engine
  // that exits before replying is `closed`.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(failed[i].field("why"), R"("bad_reply")") << i;
  EXPECT_EQ(failed[4].field("why"), R"("closed")");
  EXPECT_EQ(all("engine.restarting").size(), 5u);
}

// The spawn itself fails with NotFound and is counted as a crash like any other.
TEST_F(Supervise, AProgramThatCannotStartIsACrash) {
  config_.engine_path = fake_.path() + "/missing-engine";
  start();
  // Waiting for Restarting 2 means the second spawn has failed and its back-off, 500 ms with the
  // default base, is running.
  ASSERT_TRUE(eventually([&] { return listener_->has(Kind::Restarting, 2); }));
  // Shutdown during the back-off: stopped at once, nothing asked of an engine.
  const auto t0 = std::chrono::steady_clock::now();
  // Shutdown cuts the back-off short: it returns under 400 ms and publishes Stopped.
  handle_.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 400ms);
  EXPECT_EQ(listener_->states().back().state.kind, Kind::Stopped);
  auto failed = all("engine.spawn_failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].field("err_kind"), R"("NotFound")");
  shared_.reset();
}

// The first engine answers no ping and ignores the end of its input. After the 200 ms timeout it
// is killed, so it exits with code -1 and `signaled` true.
TEST_F(Supervise, PingTimeoutKillsAndRestartsPingErrorsDoNot) {
  config_.ping_interval = 50ms;
  config_.ping_timeout = 200ms;
  // A hung engine: it answers nothing and does not leave when its input ends.
  fake_.scenario(R"({"instances":[{"ping":"silent","on_eof":"ignore"},{"ping":"error"}]})");
  start();
  ASSERT_TRUE(eventually([&] { return listener_->has(Kind::Restarting, 1); }));
  auto seq = events();
  ASSERT_GE(seq.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(seq.begin(), seq.begin() + 5),
            (std::vector<std::string>{"engine.spawned", "engine.ready", "engine.ping_timeout",
                                      "engine.exited", "engine.restarting"}));
  EXPECT_EQ(all("engine.exited").at(0).field("code"), "-1");
  EXPECT_EQ(all("engine.exited").at(0).field("signaled"), "true");
  // The second engine answers its pings with errors and keeps running.
  ASSERT_TRUE(eventually([&] {
    auto in = fake_.input(2);
    return std::count_if(in.begin(), in.end(),
                         [](const std::string& l) { return l.find("\"ping\"") != std::string::npos; }) >= 4;
  }));
  EXPECT_EQ(fake_.starts(), 2);
  EXPECT_EQ(listener_->states().back().state.kind, Kind::Ready);
}

TEST_F(Supervise, UnusableLinesCloseTheConnectionAndStderrIsCapped) {
  // Twenty JSON strings, not objects; the first is "not json 0", ten characters long, which is the
  // logged len.
  std::string garbage;
  for (int i = 0; i < 20; ++i)
    garbage += std::string(i ? "," : "") + "\"not json " + std::to_string(i) + "\"";
  // The first engine stays when its input ends, so that the closed connection is what the
  // supervisor notices first.
  fake_.scenario(R"({"instances":[{"on_eof":"ignore","after_hello":[)" + garbage + R"(],
                     "stderr":[{"text":"started\n"},{"text":")" +
                 std::string(9000, 'x') + R"(\n"},
                               {"text":")" +
                 std::string(1000, 'y') + R"(\n","repeat":300}]},{}]})");
  // The twentieth consecutive unusable line closes the connection with reason `too_many_unusable`,
  // which then counts as a crash.
  start();
  ASSERT_TRUE(eventually([&] { return listener_->has(Kind::Restarting, 1); }));
  auto discarded = all("engine.line_discarded");
  ASSERT_EQ(discarded.size(), 20u);
  EXPECT_EQ(discarded[19].field("consecutive"), "20");
  EXPECT_EQ(discarded[0].field("len"), "10");
  EXPECT_EQ(all("engine.connection_closed").at(0).field("reason"), R"("too_many_unusable")");

  // Stderr carries a 9000-character line, then 300 lines of 1000 characters. That is more than the
  // cap, so some output is dropped.
  ASSERT_TRUE(eventually([&] {
    // `dropped` is shared with the supervisor's stderr reader, so it is read under the helper
    // log's own mutex.
    std::lock_guard lock(stderr_log_->mu);
    return stderr_log_->dropped > 0;
  }));
  const std::string path = logs_ + "/engine.stderr.log";
  EXPECT_LE(std::filesystem::file_size(path), eventlog::kHelperLogCap);
  std::ifstream f(path);
  std::string first, second;
  std::getline(f, first);
  std::getline(f, second);
  EXPECT_EQ(first, "started");
  // The overlong line is written as a marker instead of its text.
  EXPECT_EQ(second, "[long line cut]");
}

// The fake ignores the shutdown request, the end of its input and SIGTERM.
TEST_F(Supervise, StubbornEngineIsTerminatedThenKilled) {
  config_.shutdown_request_timeout = 300ms;
  config_.exit_wait = 300ms;
  fake_.scenario(R"({"shutdown":"ignore","on_eof":"ignore","ignore_term":true})");
  start();
  ASSERT_TRUE(eventually([&] { return listener_->has(Kind::Ready); }));
  const auto t0 = std::chrono::steady_clock::now();
  handle_.shutdown();
  const auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound is the sum of the 300 ms request wait, the 300 ms exit wait and the second
  // between SIGTERM and SIGKILL.
  EXPECT_GE(took, 1600ms);
  EXPECT_LT(took, 4s);
  EXPECT_EQ(events(), (std::vector<std::string>{"engine.spawned", "engine.ready", "engine.shutdown",
                                                "engine.terminated"}));
  EXPECT_EQ(all("engine.shutdown").at(0).field("answered"), "false");
  // SIGTERM came and was ignored; SIGKILL a second later ended it.
  auto term = fake_.marker(1, "term");
  ASSERT_TRUE(term.has_value());
  EXPECT_FALSE(testing::pid_alive(static_cast<int>(*fake_.start(1).FindExact("pid")->Int64())));
  EXPECT_EQ(listener_->names(), (std::vector<std::string>{"ready", "stopping", "stopped"}));
  shared_.reset();
}

// PATH is always fixed. TMPDIR passes through only when it is acceptable, otherwise it becomes
// /tmp; so does LANG, falling back to en_US.UTF-8. A null value for either gives its default.
TEST(ChildEnvironment, ShellValuesPassOnlyWhenSound) {
  using engine::child_environment;
  EXPECT_EQ(child_environment("/var/tmp/me", "it_IT.UTF-8"),
            (std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "TMPDIR=/var/tmp/me",
                                      "LANG=it_IT.UTF-8"}));
  EXPECT_EQ(child_environment(nullptr, nullptr)[1], "TMPDIR=/tmp");
  EXPECT_EQ(child_environment("tmp", std::string(63, 'l').c_str())[2], "LANG=" + std::string(63, 'l'));
  // A TMPDIR ending in a 0xFF byte is dropped, just like the relative one in the first test.
  EXPECT_EQ(
      child_environment("/t\xFF", std::string(64, 'l').c_str()),
      (std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "TMPDIR=/tmp", "LANG=en_US.UTF-8"}));
  // An empty LANG counts as unset.
  EXPECT_EQ(child_environment("/t", "")[2], "LANG=en_US.UTF-8");
}

}  // namespace
}  // namespace quillon::supervisor
