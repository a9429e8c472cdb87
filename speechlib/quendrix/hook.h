#pragma once
// The encoder hook with the environment and the error stream passed in, so that tests drive it
// without touching the process's own; the C functions of quendrix.h use the process's.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "speechlib/quendrix/quendrix.h"

namespace quillon::quendrix {

struct Env {
  // Value of an environment variable, or null when it is unset.
  std::function<const char*(const char* name)> getenv;
  // One message, already ending in "\n", for the standard error stream.
  std::function<void(std::string_view message)> write_stderr;
};

// The process environment and standard error stream.
const Env& ProcessEnv();

// What the encoder must match in the loaded model: the values of the mel input (mel bins x twice
// the audio context) and of the encoder output (audio context x audio state width).
struct Counts {
  size_t mel = 0;
  size_t out = 0;
};
Counts ModelCounts(int64_t n_mels, int64_t n_audio_ctx, int64_t n_audio_state);

whisper_quendrix* Init(const char* path, Counts expected, const Env& env);
bool Encode(whisper_quendrix* q, int64_t n_frames, int64_t n_bins, const float* mel, float* out,
            const Env& env);

// Creating a whisper state: with QUENDRIX_ENCODER set the state gets a hook or is not created at
// all; nothing falls back to the ggml encoder once the variable is set. Messages go to the speech
// library's log (the `func` it names is the state-creating function) and to the error stream.
enum class LogLevel { kInfo, kError };
using Log = std::function<void(LogLevel, std::string_view message)>;

struct StateHook {
  bool ok = true;                    // false: the state creation fails
  whisper_quendrix* hook = nullptr;  // owned by the state; null when the variable is unset
};
StateHook LoadForState(std::string_view func, Counts model, const Env& env, const Log& log);

}  // namespace quillon::quendrix
