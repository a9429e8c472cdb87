// quillon-engine: one executable, its mode chosen by the first argument.
#include <fmt/format.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "common/version/version.h"
#include "engine/cli/cli.h"
#include "engine/cmd/quillon-engine/app.h"
#include "engine/migrate/migrate.h"
#include "engine/migrate/platform.h"
#include "engine/platform/platform.h"

namespace {

using quillon::engine::BuildPipeline;

int Main(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "serve") {
    return quillon::engine::Serve(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  if (!args.empty() && args[0] == "worker") {
    return quillon::engine::WorkerMain(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  if (!args.empty() && args[0] == "migrate") {
    return quillon::migrate::RunMigrate(std::vector<std::string>(args.begin() + 1, args.end()), std::cout,
                                        std::cerr, std::string(quillon::kVersion),
                                        std::make_shared<quillon::migrate::ExecLaunchctl>());
  }
  quillon::cli::Deps deps;
  deps.Version = std::string(quillon::kVersion);
  deps.Pipeline = BuildPipeline("", nullptr);
  deps.PipelineFor = [](const std::string& models) -> std::shared_ptr<quillon::jobs::Pipeline> {
    return BuildPipeline(models, nullptr);
  };
  deps.Progress = ::isatty(STDERR_FILENO) == 1;
  return quillon::cli::RunWith(std::move(deps), args, std::cout, std::cerr);
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a closed pipe must come back as an error, never end the process.
  std::signal(SIGPIPE, SIG_IGN);
  quillon::platform::RememberStart(argc > 0 ? argv[0] : "");
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = Main(args);
  std::cout.flush();
  std::fflush(nullptr);
  // Threads abandoned at shutdown (a handler that ignores cancellation, a writer blocked on a peer
  // that stopped reading) must not run into static destruction: leave at once.
  _exit(code);
}
