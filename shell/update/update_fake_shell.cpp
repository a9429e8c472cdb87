// A stand-in for quillon-shell in the update archives of the tests: a program for this machine
// that answers "--version" with the version in the file "release" beside it, and otherwise, as a
// shell that cannot start, says so on its standard error and ends at once with status 1.
//
// With a file "gate" beside it, it is the first step of a shell that does start: it writes its pid
// and its parent's into "gate-parent" beside it, waits (at most a minute) for a file "go" there,
// then runs "quillon-shell-headless" beside it in its place, so that a test can act while the
// program that started it waits for the shell to come up.
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

int main(int argc, char** argv) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  std::string dir(self, static_cast<std::size_t>(n));
  dir.erase(dir.rfind('/'));
  if (argc == 1 && std::filesystem::exists(dir + "/gate")) {
    { std::ofstream(dir + "/gate-parent.tmp") << getpid() << " " << getppid() << "\n"; }
    std::filesystem::rename(dir + "/gate-parent.tmp", dir + "/gate-parent");
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!std::filesystem::exists(dir + "/go") && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string shell = dir + "/quillon-shell-headless";
    execv(shell.c_str(), argv);
    return 1;
  }
  if (argc != 2 || std::string_view(argv[1]) != "--version") {
    std::fprintf(stderr, "update_fake_shell: this shell cannot start\n");
    return 1;
  }
  std::ifstream in(dir + "/release");
  std::stringstream version;
  version << in.rdbuf();
  std::printf("quillon-shell %s\nprotocol 1\n", version.str().c_str());
  return 0;
}
