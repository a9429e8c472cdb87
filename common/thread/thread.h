#pragma once
// Named threads: every long-lived thread carries a name that shows in debuggers and /proc.
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace quillon {

// Names the calling thread. Linux allows 15 bytes; longer names are cut.
void SetThreadName(std::string_view name);

// A std::thread that names itself before running `fn`.
template <class F>
std::thread NamedThread(std::string_view name, F&& fn) {
  return std::thread([n = std::string(name), f = std::forward<F>(fn)]() mutable {
    SetThreadName(n);
    f();
  });
}

}  // namespace quillon
