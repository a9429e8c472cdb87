#pragma once
// A simulated platform for tests of the whole program, driven through a folder that the test
// names in QUILLON_CAPTURE_SIM:
//   platform.json  {"time_scale": n} shortens every wait of the recorder n times; {"watch_fails":
//                  true} and {"guards_fail": true} make the sleep registration or the sleep
//                  guards fail;
//   free_bytes     the free space every volume reports (a decimal number; anything else is a
//                  failed reading); without it the real free space;
//   sleep          created by the test: the system is about to sleep (consumed when delivered);
//   power.log      written by the platform: one line per guard, registration and sleep step.
// Only test programs are built with it.
#include <memory>

#include "capture/platform/platform.h"

namespace quillon::capture::platform {

std::shared_ptr<Platform> NewSim(std::shared_ptr<logx::Logger> log);

}  // namespace quillon::capture::platform
