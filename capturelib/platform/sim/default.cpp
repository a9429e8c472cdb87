// The default platform of the test build of the library (libbrindle_capture_sim.so): the simulated
// one, playing the scenario named by QUILLON_CAPTURE_SIM_SCENARIO (a JSON file, see scenario.h), or
// the default scenario when the variable is unset. Only this build reads the variable; the library
// users install does not contain the simulation at all.
#include <cstdio>
#include <cstdlib>

#include "capturelib/platform/sim/sim.h"

namespace quillon::capturelib::platform {

std::shared_ptr<Platform> MakeDefault() {
  sim::Scenario scenario;
  if (const char* path = std::getenv("QUILLON_CAPTURE_SIM_SCENARIO"); path != nullptr && *path != '\0') {
    auto loaded = sim::LoadScenario(path);
    if (loaded) {
      scenario = std::move(*loaded);
    } else {
      // Every start then fails with this text in meta.json, so a broken scenario cannot pass for a
      // recording.
      std::fprintf(stderr, "libbrindle_capture_sim: %s\n", loaded.error().Text().c_str());
      scenario.displaysError = "simulated platform: " + loaded.error().Text();
    }
  }
  auto p = sim::SimPlatform::create(scenario);
  if (scenario.virtualClock) p->runFreelyFromFirstStart(scenario.duration);
  return p;
}

}  // namespace quillon::capturelib::platform
