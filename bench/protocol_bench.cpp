// Measures the engine's message layer: JSON throughput against nlohmann-json, then ping round
// trips through the real engine program over pipes.
// Run: protocol_bench [--engine PATH] [--pings N]
#include "bench/json_bench.h"
#include "bench/ping_bench.h"

int main(int argc, char** argv) {
  quillon::bench::RunJsonBench();
  quillon::bench::RunPingBench(argc, argv);
  return 0;
}
