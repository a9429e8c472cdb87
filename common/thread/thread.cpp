#include "common/thread/thread.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace quillon {

void SetThreadName(std::string_view name) {
  std::string n(name.substr(0, 15));
  pthread_setname_np(pthread_self(), n.c_str());
}

void ParallelFor(std::string_view name, std::size_t n, std::size_t threads,
                 const std::function<void(std::size_t)>& fn) {
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::exception_ptr failure;  // the first call that threw; no further index is handed out
  const auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) {
      try {
        fn(i);
      } catch (...) {
        std::lock_guard lock(mu);
        if (!failure) failure = std::current_exception();
        next = n;
      }
    }
  };
  {
    std::vector<std::thread> helpers;
    struct Joiner {
      std::vector<std::thread>& threads;
      ~Joiner() {
        for (std::thread& t : threads) t.join();
      }
    } joiner{helpers};
    for (std::size_t t = 1; t < std::min(threads, n); ++t) {
      try {
        helpers.push_back(NamedThread(name, work));
      } catch (const std::system_error&) {
        break;  // out of threads: the ones running (at least the caller's) finish the work
      }
    }
    work();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quillon
