// quillon-shell over the headless desktop: the real start-up and setup, driven by tests from
// outside the process. A test program only: the control channel can start recordings.
//
// Beside the headless desktop's own variables (record file, control socket), the test build's
// seams come from the environment (setup_seams.h), never in the installed program.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "common/process/process.h"
#include "common/signals/signals.h"
#include "common/version/version.h"
#include "core/protocol/message.h"
#include "shell/app/setup.h"
#include "shell/host/headless/control.h"
#include "shell/host/headless/headless.h"
#include "shell/update/watch.h"
#include "tests/shell/setup_seams.h"

using namespace quillon;

int main(int argc, char** argv) {
  // A test program stands for whichever release a test's install tree holds: the file "release"
  // beside it names that version, else it is this build's.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::string version(kVersion);
    if (auto exe = process::SelfExecutable()) {
      std::ifstream in(exe->substr(0, exe->rfind('/')) + "/release");
      std::stringstream text;
      text << in.rdbuf();
      if (!text.str().empty()) version = text.str();
    }
    std::printf("quillon-shell %s\nprotocol %lld\n", version.c_str(),
                static_cast<long long>(protocol::kProtocolVersion));
    return 0;
  }
  // It changes the environment: before any thread or child.
  update::take_watch();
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
