#pragma once
// The engine's modes: serve (the protocol server on standard input and output) and worker (one
// transcription attempt in a child of the engine).
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pipeline/pipeline.h"

namespace quillon::engine {

inline constexpr const char* kVersion = "0.3.0";
inline constexpr const char* kProc = "engine";

// What serve and worker mode do first: harden the process, move the protocol output aside and
// check that no argument follows the mode word. Returns the protocol output descriptor, or the
// exit code after printing why.
std::expected<int, int> EnterMode(std::string_view mode, const std::vector<std::string>& args);

// Runs serve mode with the arguments after "serve"; returns the exit code.
int Serve(const std::vector<std::string>& args);

// Runs worker mode with the arguments after "worker"; returns the exit code.
int WorkerMain(const std::vector<std::string>& args);

// The in-process pipeline over a models folder, writing the transcript files.
std::unique_ptr<pipeline::Pipeline> BuildPipeline(const std::string& modelsDir,
                                                  std::function<pipeline::Settings()> settings);

}  // namespace quillon::engine
