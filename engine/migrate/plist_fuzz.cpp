// Property lists are read from the user's disk: any bytes must give a text or nothing, never a
// crash or a hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/plist/plist.h"
#include "engine/migrate/migrate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  (void)quillon::migrate::PlistProject(doc);
  // The same reader's top-level lookup, of both forms, as the shell reads a running bundle's.
  (void)quillon::plist::TopLevelString(doc, "CFBundleIdentifier");
  return 0;
}
