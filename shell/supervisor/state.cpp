/*
 * Builds the EngineState values the supervisor publishes and gives each kind a lowercase name with
 * underscores, such as "gave_up".
 */
#include "shell/supervisor/state.h"

namespace quillon::supervisor {

// Every field other than kind keeps its default: an empty version and feature list, and attempt 0.
EngineState EngineState::of(Kind k) {
  EngineState s;
  s.kind = k;
  return s;
}

EngineState EngineState::ready(std::string version, std::vector<std::string> features) {
  EngineState s = of(Kind::Ready);
  s.version = std::move(version);
  s.features = std::move(features);
  return s;
}

EngineState EngineState::restarting(std::uint32_t attempt) {
  EngineState s = of(Kind::Restarting);
  s.attempt = attempt;
  return s;
}

std::string_view EngineState::name() const {
  switch (kind) {
    case Kind::Starting:
      return "starting";
    case Kind::Ready:
      return "ready";
    case Kind::Restarting:
      return "restarting";
    case Kind::GaveUp:
      return "gave_up";
    case Kind::Mismatch:
      return "mismatch";
    case Kind::Stopping:
      return "stopping";
    case Kind::Stopped:
      return "stopped";
  }
  // Reached only for a kind value outside the seven enumerators; such a value is named "stopped".
  return "stopped";
}

}  // namespace quillon::supervisor
