/*
 * Builds a unix-socket address for the per-user socket under /run/user/<uid>, only when neither
 * environment variable is set and that path exists as a socket.
 */
#include "common/soundserver/soundserver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace quillon::soundserver {

std::optional<std::string> FallbackAddress() {
  if (std::getenv("PULSE_SERVER") != nullptr || std::getenv("XDG_RUNTIME_DIR") != nullptr)
    return std::nullopt;
  const std::string path = "/run/user/" + std::to_string(::getuid()) + "/pulse/native";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  return "unix:" + path;
}

}  // namespace quillon::soundserver
