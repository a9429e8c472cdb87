#pragma once

#include <string>

namespace quillon::bench {

struct EngineBenchArgs {
  std::string engine;  // empty when no runnable engine was found
  int rounds = 0;
};

// The engine beside this program (or --engine PATH) and the number of rounds (count_flag N).
// Prints a line naming the missing engine and leaves `engine` empty when it cannot be run.
EngineBenchArgs ReadEngineBenchArgs(int argc, char** argv, const std::string& count_flag, int rounds);

// The hello request that opens a session, with every folder set to `dir`.
std::string HelloLine(const std::string& dir);

// Starts the engine found beside this program (or --engine PATH) and measures ping round trips.
void RunPingBench(int argc, char** argv);

}  // namespace quillon::bench
