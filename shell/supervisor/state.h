// What the supervisor publishes, as plain values: the pure orchestrator reads these without the
// supervisor's threads, pipes and protocol.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::supervisor {

// What the supervisor publishes.
struct EngineState {
  enum class Kind : std::uint8_t { Starting, Ready, Restarting, GaveUp, Mismatch, Stopping, Stopped };
  Kind kind = Kind::Starting;
  std::string version;                // Ready
  std::vector<std::string> features;  // Ready
  std::uint32_t attempt = 0;          // Restarting

  static EngineState of(Kind k);
  static EngineState ready(std::string version, std::vector<std::string> features);
  static EngineState restarting(std::uint32_t attempt);
  std::string_view name() const;
};

// The user's text when the recording component stops answering.
inline constexpr std::string_view kDidNotAnswer = "Quillon's recording component did not answer.";

}  // namespace quillon::supervisor
