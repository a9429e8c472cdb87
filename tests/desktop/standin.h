// What both session-bus stand-ins share: a loop over the bus and standard input, and the JSON lines
// they tell the test on standard output (one object a line, flushed at once).
#pragma once

#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "common/json/json.h"

namespace quillon::testing::standin {

// A JSON string of the text, as the shell's own writer spells it.
inline std::string quote(std::string_view s) { return json::Value::String(std::string(s)).Encode(); }

inline void tell(const std::string& json_object) {
  std::fputs((json_object + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Runs until standard input ends: bus messages as they come, and each input line to `command`.
inline int serve(sd_bus* bus, const std::function<void(const std::string&)>& command) {
  std::string pending;
  for (;;) {
    for (;;) {
      const int r = sd_bus_process(bus, nullptr);
      if (r < 0) {
        std::fprintf(stderr, "bus: %s\n", std::string(strerror(-r)).c_str());
        return 1;
      }
      if (r == 0) break;
    }
    pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {0, POLLIN, 0}};
    std::uint64_t usec = 0;
    int timeout = -1;
    if (sd_bus_get_timeout(bus, &usec) >= 0 && usec != UINT64_MAX) timeout = 50;
    if (::poll(fds, 2, timeout) < 0) continue;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buf[4096];
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n <= 0) return 0;
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        command(line);
      }
    }
  }
}

}  // namespace quillon::testing::standin
