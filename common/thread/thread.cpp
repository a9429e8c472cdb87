#include "common/thread/thread.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

namespace quillon {

void SetThreadName(std::string_view name) {
  std::string n(name.substr(0, 15));
  pthread_setname_np(pthread_self(), n.c_str());
}

void ParallelFor(std::string_view name, std::size_t n, std::size_t threads,
                 const std::function<void(std::size_t)>& fn) {
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) fn(i);
  };
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < std::min(threads, n); ++t) helpers.push_back(NamedThread(name, work));
  work();
  for (std::thread& t : helpers) t.join();
}

}  // namespace quillon
