// quillon-capture: records one session over the line protocol, or answers a permission probe.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/capture/platform/platform.h"
#include "engine/capture/program.h"

int main(int argc, char** argv) {
  // A write to a closed pipe must come back as an error, never end the process.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  const int code = quillon::capture::Main(args, quillon::capture::platform::NewSystem);
  std::fflush(nullptr);
  // Tasks left behind (a permission request still waiting for the user) must not run into static
  // destruction: leave at once.
  _exit(code);
}
