// quillon-capture built with the simulated platform, for tests only.
#include "engine/capture/platform/sim.h"
#include "engine/capture/program.h"

int main(int argc, char** argv) {
  quillon::capture::RunProcess(argc, argv, quillon::capture::platform::NewSim);
}
