/*
 * Keeps the process-wide platform in a mutex-guarded slot: the first request creates this build's
 * default, and Install swaps in another.
 */
#include "capturelib/platform/platform.h"

#include <mutex>

namespace quillon::capturelib::platform {
namespace {

// Never destroyed: library threads may still run while the process exits.
struct Slot {
  std::mutex mu;
  std::shared_ptr<Platform> platform;
};
Slot& TheSlot() {
  static Slot* slot = new Slot;
  return *slot;
}

}  // namespace

std::shared_ptr<Platform> CurrentShared() {
  Slot& s = TheSlot();
  std::lock_guard lk(s.mu);
  // Created under the lock, so concurrent first callers share one instance.
  if (!s.platform) s.platform = MakeDefault();
  return s.platform;
}

Platform& Current() { return *CurrentShared(); }

void Install(std::shared_ptr<Platform> platform) {
  Slot& s = TheSlot();
  std::shared_ptr<Platform> old;
  {
    std::lock_guard lk(s.mu);
    // The previous platform is released only when old goes out of scope, after the lock is
    // dropped.
    old = std::move(s.platform);
    s.platform = std::move(platform);
  }
}

}  // namespace quillon::capturelib::platform
