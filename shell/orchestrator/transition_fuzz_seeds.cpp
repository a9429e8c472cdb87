// Seeds of shell_transition_fuzz: a recording started, stopped and handed over; a recording whose
// program dies; a job that settles while a jobs list is on its way; and a hung stop.
#include <string>

#include "tests/fixtures/fuzz_seeds.h"

int main(int argc, char** argv) {
  return quillon::fixtures::SeedsMain(argc, argv, [](quillon::fixtures::SeedWriter& w) {
    // Each step: seconds to advance, event kind, then the event's own bytes.
    const std::string engine_ready = {0, 1, 1, 0};
    const std::string models_present = {0, 8, 0, 1, 1};
    const std::string start = {0, 0, 0, 1};
    const std::string checked = {0, 5, 0};
    const std::string started = {0, 6, 0, 0};
    const std::string stop = {0, 0, 1};
    const std::string stopped = {0, 7, 0};
    const std::string exited = {0, 4, 0, 0};
    const std::string tick = {39, 30};
    w.Add(std::string(1, 0) + engine_ready + models_present + start + checked + started + tick + stop +
          stopped + exited);
    w.Add(std::string(1, 0) + engine_ready + models_present + start + checked + started + exited + start);
    w.Add(std::string(1, 0) + engine_ready + std::string{0, 2, 0, 0} + std::string{0, 2, 1, 2} +
          std::string{0, 9, 0, 0, 1} + std::string{0, 10, 0, 1, 1});
    w.Add(std::string(1, 0) + engine_ready + models_present + start + checked + started + stop + tick + tick +
          stopped);
  });
}
