#pragma once
// Named threads: every long-lived thread carries a name that shows in debuggers and /proc.
#include <cstddef>
#include <functional>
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

// Calls fn(i) once for every i in [0, n), on at most `threads` threads named `name` (the caller's
// own among them), and returns when every call has returned. For work that mostly waits on the
// kernel, such as thousands of small file-system calls. When a call throws, no further index is
// started and the first exception is rethrown on the caller's thread once every thread is done.
void ParallelFor(std::string_view name, std::size_t n, std::size_t threads,
                 const std::function<void(std::size_t)>& fn);

}  // namespace quillon
