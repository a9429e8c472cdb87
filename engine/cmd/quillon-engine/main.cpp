// quillon-engine: one executable, its mode chosen by the first argument.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/asr/parakeet.h"
#include "engine/cmd/quillon-engine/app.h"
#include "engine/migrate/migrate.h"
#include "engine/migrate/platform.h"

namespace {

int Main(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "serve") {
    return quillon::engine::Serve(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  if (!args.empty() && args[0] == "worker") {
    return quillon::engine::WorkerMain(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  if (!args.empty() && args[0] == "migrate") {
    return quillon::migrate::RunMigrate(std::vector<std::string>(args.begin() + 1, args.end()), std::cout,
                                        std::cerr, quillon::engine::kVersion,
                                        std::make_shared<quillon::migrate::ExecLaunchctl>());
  }
  if (args.size() == 1 && (args[0] == "--version" || args[0] == "-version" || args[0] == "version")) {
    const std::string text = std::string("quillon-engine ") + quillon::engine::kVersion + "\nprotocol 1\n" +
                             quillon::asr::NativeVersion() + "\n";
    std::fputs(text.c_str(), stdout);
    return 0;
  }
  // The command-line tools are not part of this build yet.
  std::fputs("usage: quillon-engine serve | worker | migrate | --version\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a closed pipe must come back as an error, never end the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = Main(args);
  std::fflush(nullptr);
  // Threads abandoned at shutdown (a handler that ignores cancellation, a writer blocked on a peer
  // that stopped reading) must not run into static destruction: leave at once.
  _exit(code);
}
