// A stand-in for quillon-shell in the update archives of the tests: a program for this machine
// that answers "--version" with the version in the file "release" beside it, and otherwise ends at
// once with status 1, as a shell that cannot start.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]) != "--version") return 1;
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  std::string dir(self, static_cast<std::size_t>(n));
  dir.erase(dir.rfind('/'));
  std::ifstream in(dir + "/release");
  std::stringstream version;
  version << in.rdbuf();
  std::printf("quillon-shell %s\nprotocol 1\n", version.str().c_str());
  return 0;
}
