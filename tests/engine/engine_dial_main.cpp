// quillon-engine for tests that reach the speech-model mirrors: serve and worker mode as installed,
// except that every model download connects to the "ip:port" in QUILLON_TEST_MODELS_DIAL (the
// host names and their allow-list stay those of the real mirrors). A test program only.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/cmd/quillon-engine/app.h"
#include "engine/models/models.h"
#include "engine/platform/platform.h"

using namespace quillon;

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  platform::RememberStart(argc > 0 ? argv[0] : "");
  const std::vector<std::string> args(argv + 1, argv + argc);
  int code = 2;
  if (!args.empty() && args[0] == "serve") {
    engine::ServeOptions options;
    if (const char* dial = std::getenv("QUILLON_TEST_MODELS_DIAL")) {
      netx::Policy p;
      p.AllowedHosts = models::Hosts();
      p.MaxRedirects = 5;
      p.Dial = [target = std::string(dial)](const Context&, std::string_view,
                                            std::string_view) -> Result<std::string> { return target; };
      options.models_client = models::ClientOpener(netx::NewClient(std::move(p)));
    }
    code = engine::Serve(std::vector<std::string>(args.begin() + 1, args.end()), std::move(options));
  } else if (!args.empty() && args[0] == "worker") {
    code = engine::WorkerMain(std::vector<std::string>(args.begin() + 1, args.end()));
  } else {
    std::fprintf(stderr, "usage: quillon-engine-dial serve|worker\n");
  }
  std::fflush(nullptr);
  _exit(code);
}
