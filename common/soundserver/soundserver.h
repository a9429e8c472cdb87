#pragma once
// Where a sound-server client connects when its environment says nothing.
#include <optional>
#include <string>

namespace quillon::soundserver {

// The user's own PulseAudio (or PipeWire's pulse) socket as a server address ("unix:/run/user/
// <uid>/pulse/native") when the environment names neither a server (PULSE_SERVER) nor a runtime
// folder (XDG_RUNTIME_DIR), as in a program started with a cleared environment, where libpulse
// would look in the wrong place; none when the environment names one, or when that socket is not
// there (libpulse then finds the server as it always does).
std::optional<std::string> FallbackAddress();

}  // namespace quillon::soundserver
