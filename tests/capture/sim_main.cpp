// quillon-capture built with the simulated platform, for tests only.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/capture/platform/sim.h"
#include "engine/capture/program.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  const int code = quillon::capture::Main(args, quillon::capture::platform::NewSim);
  std::fflush(nullptr);
  _exit(code);
}
