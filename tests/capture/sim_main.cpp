// quillon-capture built with the simulated platform, for tests only.
#include "capture/platform/sim.h"
#include "capture/program.h"

int main(int argc, char** argv) {
  quillon::capture::RunProcess(argc, argv, quillon::capture::platform::NewSim);
}
