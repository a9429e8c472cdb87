// quillon-capture: records one session over the line protocol, or answers a permission probe.
#include "capture/platform/platform.h"
#include "capture/program.h"

int main(int argc, char** argv) {
  quillon::capture::RunProcess(argc, argv, quillon::capture::platform::NewSystem);
}
