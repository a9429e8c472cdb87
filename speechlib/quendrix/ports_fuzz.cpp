// ports.txt comes from a folder the user names: any bytes must parse or be refused.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "speechlib/quendrix/ports.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto ports =
      quillon::quendrix::ParsePorts(std::string_view(reinterpret_cast<const char*>(data), size));
  if (ports && (ports->mel.name.empty() || ports->mel.name.size() > 255 || ports->out.count > SIZE_MAX / 2)) {
    __builtin_trap();
  }
  return 0;
}
