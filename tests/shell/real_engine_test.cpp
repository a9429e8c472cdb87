// The engine supervisor with the real quillon-engine.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "shell/supervisor/engine.h"
#include "tests/fixtures/signal.h"
#include "tests/shell/fake.h"

namespace quillon::supervisor {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Records each state's name, with the attempt number appended for Restarting. Access goes through
// mu_ so names() can copy the list while the supervisor reports.
class States : public EngineListener {
 public:
  void state_changed(const EngineState& s) override {
    std::lock_guard lock(mu_);
    names_.push_back(std::string(s.name()) +
                     (s.kind == EngineState::Kind::Restarting ? " " + std::to_string(s.attempt) : ""));
  }
  void notification(const std::string&, const json::Value&) override {}
  ipc::RpcResult request(const std::string&, const json::Value&) override { return json::Value::Object(); }
  std::vector<std::string> names() {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> names_;
};

// Covers one engine's whole lifetime. It sends a request while the engine starts, checks a stub
// method's error, lets pings pass, SIGKILLs the engine and waits for the restart, then checks the
// shutdown and the full list of states.
TEST(RealEngine, HelloPingRequestCrashRestartAndShutdown) {
  testing::TempDir dir;
  const std::string d = dir.path();
  const std::string logs = d + "/logs";
  auto log = eventlog::create(logs);
  auto helper = eventlog::open_helper_log(logs, "engine.stderr.log");
  ASSERT_TRUE(helper.has_value());
  EngineSupervisorConfig config;
  config.engine_path = testing::BinDir() + "/quillon-engine";
  config.app_version = "1.0.0";
  config.dirs = Dirs{d, d + "/data", logs, d + "/data/models", d + "/data/emergency"};
  // With pings every 100 ms, the 500 ms sleep below spans several of them.
  config.ping_interval = 100ms;
  auto listener = std::make_shared<States>();
  EngineHandle engine;
  engine.set(engine::spawn_engine_supervisor(config, listener, log, *helper));
  auto events = [&](const std::string& name) {
    std::vector<testing::LogEvent> out;
    for (auto& e : testing::read_events(logs + "/shell.log")) {
      if (e.event == name) out.push_back(e);
    }
    return out;
  };

  // A request made while the engine starts waits for it.
  auto pong = engine.request("ping", json::Value::Object());
  ASSERT_TRUE(pong.has_value()) << ipc::rpc_error_of(pong.error()).name();
  EXPECT_NE(pong->FindExact("uptime_ms"), nullptr);
  EXPECT_EQ(engine.features(), std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  EXPECT_EQ(events("engine.ready").at(0).field("summaries"), "false");
  // The engine wrote its own log where hello told it to.
  EXPECT_TRUE(std::filesystem::exists(logs + "/engine.log"));
  auto stub = engine.request("summary.start", json::Value::Object());
  ASSERT_FALSE(stub.has_value());
  // summary.start is answered with kind not_implemented and code 1001.
  EXPECT_EQ(ipc::rpc_error_of(stub.error()).error.Kind, "not_implemented");
  EXPECT_EQ(ipc::rpc_error_of(stub.error()).error.Code, 1001);
  // A few pings go by without a timeout.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(events("engine.ping_timeout").empty());

  const int pid = static_cast<int>(*json::Parse(events("engine.spawned").at(0).field("pid"))->Int64());
  ASSERT_EQ(fixtures::Signal(pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return events("engine.ready").size() == 2; }));
  auto exited = events("engine.exited");
  ASSERT_EQ(exited.size(), 1u);
  // A SIGKILL is logged as code -1 with signaled true. The first restart waits 250 ms and spawns
  // generation 2.
  EXPECT_EQ(exited[0].field("code"), "-1");
  EXPECT_EQ(exited[0].field("signaled"), "true");
  EXPECT_EQ(events("engine.restarting").at(0).field("wait_ms"), "250");
  EXPECT_EQ(events("engine.spawned").at(1).field("generation"), "2");
  EXPECT_TRUE(engine.request("ping", json::Value::Object()).has_value());

  const int second = static_cast<int>(*json::Parse(events("engine.spawned").at(1).field("pid"))->Int64());
  engine.shutdown();
  // The engine answered the shutdown request, so it was never terminated, and the second pid is
  // gone.
  EXPECT_EQ(events("engine.shutdown").at(0).field("answered"), "true");
  EXPECT_TRUE(events("engine.terminated").empty());
  EXPECT_FALSE(testing::pid_alive(second));
  // One restart shows as "restarting 1" between two "ready" states, followed by stopping and
  // stopped.
  EXPECT_EQ(listener->names(),
            (std::vector<std::string>{"ready", "restarting 1", "ready", "stopping", "stopped"}));
}

}  // namespace
}  // namespace quillon::supervisor
