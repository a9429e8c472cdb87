/*
 * Splits the capture library's permission line into whitespace-separated fields and reads the two
 * permission facts from them. It also trims that line to its screen_audio=, microphone=, identity=
 * and sound_server= fields, turns a start-failure kind into an Error, and hands out a Power that
 * guards nothing.
 */
#include "capture/source.h"

#include <vector>

namespace quillon::capture {
namespace {

// Splits on the six ASCII blank characters and skips runs of them, so no field is ever empty: " a
// b\t" gives {"a", "b"}. The views point into `line` and must not outlive it.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

class None final : public Power {
 public:
  std::function<void()> PreventIdleSleep() override {
    // The cancel functions it returns do nothing, so callers may call them at any time.
    return [] {};
  }
  std::function<void()> WatchSleep(std::function<void()>) override {
    return [] {};
  }
};

}  // namespace

Perms ParsePermissions(std::string_view line) {
  Perms p;
  for (std::string_view f : Fields(line)) {
    if (f == "screen_audio=authorized") p.Screen = true;
    if (f.starts_with("microphone=")) {
      // Skips the 11 characters of "microphone="; any value outside the four known states leaves
      // Microphone at "unknown".
      const std::string_view v = f.substr(11);
      if (v == "denied" || v == "authorized" || v == "restricted" || v == "not_determined") p.Microphone = v;
    }
  }
  return p;
}

std::pair<std::string, bool> permissionLine(std::string_view raw) {
  std::string line;
  for (std::string_view f : Fields(raw)) {
    if (!f.starts_with("screen_audio=") && !f.starts_with("microphone=") && !f.starts_with("identity=") &&
        !f.starts_with("sound_server="))
      continue;
    if (!line.empty()) line += ' ';
    line += f;
  }
  // Matches substrings of the joined line, so field order does not matter.
  const bool ok = line.find("screen_audio=authorized") != std::string::npos &&
                  line.find("microphone=authorized") != std::string::npos;
  return {line, ok};
}

Error MakeStartError(std::string kind) { return StartError(kind).AsError(); }

std::shared_ptr<Power> NoPower() { return std::make_shared<None>(); }

}  // namespace quillon::capture
