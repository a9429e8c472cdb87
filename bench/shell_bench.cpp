// The shell's side of the line protocol: building a request line (sorted keys, minimal escaping,
// wiped buffers), then requests through the engine supervisor's handle to the real engine.
// Run: shell_bench [--engine PATH] [--requests N]
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/ping_bench.h"
#include "shell/ipc/envelope.h"
#include "shell/supervisor/engine.h"
#include "tests/engine/child.h"

namespace {

using namespace quillon;
using Clock = std::chrono::steady_clock;

class Quiet : public supervisor::EngineListener {
 public:
  void state_changed(const supervisor::EngineState&) override {}
  void notification(const std::string&, const json::Value&) override {}
  ipc::RpcResult request(const std::string&, const json::Value&) override { return json::Value::Object(); }
};

void line_bench() {
  std::vector<json::Member> members;
  for (int i = 0; i < 20; ++i) {
    members.push_back({fmt::format("key_{:02}", 19 - i), json::Value::String(std::string(40, 'a' + i % 26))});
  }
  const json::Value params = json::Value::Object(std::move(members));
  const int rounds = 200000;
  std::size_t bytes = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i)
    bytes += ipc::envelope::request_line(i + 1, "config.set", params).bytes().size();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  fmt::print("request line ({} bytes): {:>9.0f} lines/s  ({:.2f} us each)\n", bytes / rounds, rounds / secs,
             secs / rounds * 1e6);
}

void engine_bench(const std::string& engine, int rounds) {
  testing::TempDir dir;
  const std::string& d = dir.path();
  supervisor::EngineSupervisorConfig config;
  config.engine_path = engine;
  config.app_version = "bench";
  config.dirs = supervisor::Dirs{d, d + "/data", d + "/logs", d + "/data/models", d + "/data/emergency"};
  auto log = eventlog::create(d + "/logs");
  auto helper = eventlog::open_helper_log(d + "/logs", "engine.stderr.log");
  if (!helper) return;
  supervisor::EngineHandle handle;
  handle.set(supervisor::engine::spawn_engine_supervisor(config, std::make_shared<Quiet>(), log, *helper));
  const json::Value empty = json::Value::Object();
  if (!handle.request("ping", empty)) {
    fmt::print("engine: no answer\n");
    handle.shutdown();
    return;
  }
  auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    if (!handle.request("ping", empty)) return handle.shutdown();
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  fmt::print("engine ping, one caller:   {:>9.0f} requests/s  ({:.1f} us each)\n", rounds / secs,
             secs / rounds * 1e6);
  constexpr int kCallers = 8;
  std::atomic<int> failed{0};
  t0 = Clock::now();
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      for (int i = 0; i < rounds / kCallers; ++i) {
        if (!handle.request("ping", empty)) ++failed;
      }
    });
  }
  for (auto& t : callers) t.join();
  secs = std::chrono::duration<double>(Clock::now() - t0).count();
  fmt::print("engine ping, {} callers:    {:>9.0f} requests/s  ({} failed)\n", kCallers, rounds / secs,
             failed.load());
  t0 = Clock::now();
  handle.shutdown();
  fmt::print("engine shutdown:           {:>9.1f} ms\n",
             std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = bench::ReadEngineBenchArgs(argc, argv, "--requests", 20000);
  line_bench();
  if (!args.engine.empty()) engine_bench(args.engine, args.rounds);
  return 0;
}
