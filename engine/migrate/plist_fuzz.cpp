// The LaunchAgent property list is read from the user's disk: any bytes must give a text or
// nothing, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/migrate/migrate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)quillon::migrate::PlistProject(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
