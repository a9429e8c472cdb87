#pragma once
// What the speech-library additions ask of the GPU device: its name and which Apple GPU families
// it supports. This machine has no Metal, so the one implementation holds values given to it; the
// tuning table and the fusion registry above this interface do not know which device answers.
#include <string>

namespace quillon::speechlib::platform {

class MetalDevice {
 public:
  virtual ~MetalDevice() = default;
  // The device's marketing name, "Apple M2 Max" on such a machine.
  virtual std::string Name() const = 0;
  // Whether the device supports the Metal GPU family Apple `n`.
  virtual bool SupportsAppleFamily(int n) const = 0;
};

// A device described by its name and the highest Apple family it supports (0: none), as a machine
// without Metal stands in for one.
class FixedMetalDevice final : public MetalDevice {
 public:
  FixedMetalDevice(std::string name, int highest_family);
  std::string Name() const override;
  bool SupportsAppleFamily(int n) const override;

 private:
  std::string name_;
  int highest_family_;
};

}  // namespace quillon::speechlib::platform
