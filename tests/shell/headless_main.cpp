// quillon-shell over the headless desktop: the real start-up and setup, driven by tests from
// outside the process. A test program only: the control channel can start recordings.
//
// Beside the headless desktop's own variables (record file, control socket), the test build's
// seams come from the environment (setup_seams.h), never in the installed program.
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "common/signals/signals.h"
#include "shell/app/setup.h"
#include "shell/host/headless/control.h"
#include "shell/host/headless/headless.h"
#include "tests/shell/setup_seams.h"

using namespace quillon;

int main() {
  BlockSignals({SIGTERM, SIGINT, SIGHUP});
  ::signal(SIGPIPE, SIG_IGN);

  auto desktop =
      host::headless::HeadlessDesktop::Create(testing::test_env(host::headless::kRecordEnv).value_or(""));
  if (!desktop) {
    std::fprintf(stderr, "%s\n", desktop.error().Text().c_str());
    return 1;
  }
  std::unique_ptr<host::headless::ControlServer> server;
  if (auto control = testing::test_env(host::headless::kControlEnv)) {
    auto s = host::headless::ControlServer::Start(**desktop, *control);
    if (!s) {
      std::fprintf(stderr, "%s\n", s.error().Text().c_str());
      return 1;
    }
    server = std::move(*s);
  }

  const int code = app::run(**desktop, testing::test_setup_options());
  std::_Exit(code);
}
