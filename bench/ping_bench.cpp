// Ping round trips through the real engine program over pipes.
#include "bench/ping_bench.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/engine/child.h"
#include "tests/fixtures/tempdir.h"

namespace quillon::bench {

// The engine defaults to quillon-engine in argv[0]'s folder. The loop stops one short of argc, so
// each flag has a value after it, and a later flag overrides an earlier one. A count that atoi
// cannot read becomes 0 rounds.
EngineBenchArgs ReadEngineBenchArgs(int argc, char** argv, const std::string& count_flag, int rounds) {
  namespace fs = std::filesystem;
  EngineBenchArgs args{(fs::path(argv[0]).parent_path() / "quillon-engine").string(), rounds};
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--engine") args.engine = argv[i + 1];
    if (argv[i] == count_flag) args.rounds = std::atoi(argv[i + 1]);
  }
  // An engine that is missing or not executable leaves engine empty; callers check for that and
  // skip their engine work.
  if (access(args.engine.c_str(), X_OK) != 0) {
    fmt::print("engine: {} not found (pass --engine PATH)\n", args.engine);
    args.engine.clear();
  }
  return args;
}

// The same folder goes unchanged into all four dirs fields.
std::string HelloLine(const std::string& d) {
  return R"({"jsonrpc":"2.0","id":1,"method":"hello","params":{"protocol":1,"app_version":"bench","dirs":{"data":")" +
         d + R"(","logs":")" + d + R"(","models":")" + d + R"(","emergency":")" + d + R"("}}})";
}

void RunPingBench(int argc, char** argv) {
  const auto [engine, rounds] = ReadEngineBenchArgs(argc, argv, "--pings", 20000);
  if (engine.empty()) return;
  fixtures::TempDir dir;
  testing::Child child(engine, {"serve"});
  child.SendLine(HelloLine(dir.path()));
  // The first reply is the hello answer. Without it, no ping is timed.
  if (!child.ReadLine()) {
    fmt::print("ping: no hello reply\n");
    return;
  }
  using Clock = std::chrono::steady_clock;
  // One request in flight at a time: the latency a caller sees.
  auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    // Ids start at 2 because the hello used id 1. Each reply is read before the next request is
    // sent.
    child.SendLine(R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 2) + R"(,"method":"ping"})");
    if (!child.ReadLine()) {
      fmt::print("ping: reply {} missing\n", i);
      return;
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  fmt::print("ping, one in flight:   {:>9.0f} round trips/s  ({:.1f} us each, {} pings)\n", rounds / secs,
             secs / rounds * 1e6, rounds);
  // Many in flight: throughput of the reading thread and the writer.
  std::string batch;
  // The whole batch is built before the clock starts, so building the strings is not timed.
  for (int i = 0; i < rounds; ++i)
    batch += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
             R"(,"method":"ping"})"
             "\n";
  t0 = Clock::now();
  // All requests go out first and the replies are only counted. The time covers the engine
  // reading, answering and writing them all.
  child.Send(batch);
  for (int i = 0; i < rounds; ++i) {
    if (!child.ReadLine()) {
      fmt::print("ping: pipelined reply {} missing\n", i);
      return;
    }
  }
  secs = std::chrono::duration<double>(Clock::now() - t0).count();
  fmt::print("ping, pipelined:       {:>9.0f} replies/s\n", rounds / secs);
  // The engine is asked to shut down, its reply is read, and the program waits for the child to
  // exit.
  child.SendLine(R"({"jsonrpc":"2.0","id":0,"method":"shutdown"})");
  child.ReadLine();
  child.Wait();
}

}  // namespace quillon::bench
