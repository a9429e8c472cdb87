#pragma once

namespace quillon::bench {

// Starts the engine found beside this program (or --engine PATH) and measures ping round trips.
void RunPingBench(int argc, char** argv);

}  // namespace quillon::bench
