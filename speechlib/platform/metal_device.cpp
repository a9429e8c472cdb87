#include "speechlib/platform/metal_device.h"

#include <utility>

namespace quillon::speechlib::platform {

FixedMetalDevice::FixedMetalDevice(std::string name, int highest_family)
    : name_(std::move(name)), highest_family_(highest_family) {}

std::string FixedMetalDevice::Name() const { return name_; }

// Apple GPU families are cumulative: a device of family N supports every family below it.
bool FixedMetalDevice::SupportsAppleFamily(int n) const { return n >= 1 && n <= highest_family_; }

}  // namespace quillon::speechlib::platform
