#pragma once
// Serve mode of the engine: the protocol server on standard input and output.
#include <string>
#include <vector>

namespace quillon::engine {

inline constexpr const char* kProc = "engine";

// Runs serve mode with the arguments after "serve"; returns the exit code.
int Serve(const std::vector<std::string>& args);

}  // namespace quillon::engine
