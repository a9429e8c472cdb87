#pragma once
// Thin binding to whisper.cpp: one model in one library context, a full recognition of a sample
// buffer with a fixed parameter set, per-language probabilities, and an abort flag another
// thread may raise. The library is opened from the install layout on first use (api.h), and
// ggml's CPU back-end best suited to the processor is loaded from the same folder.
//
// A model has one or more decoding streams, each a library state of its own over the one set of
// weights. Calls on different streams may run at the same time; calls on one stream must not.
// Abort and ClearAbort may be called from any thread while they run, and reach every stream.
#include <whisper.h>

#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error/error.h"

namespace quillon::logx {
class Logger;
}

namespace quillon::whispercpp {

namespace internal {
struct Api;
}

inline const Error ErrAborted("whispercpp: aborted");

struct Params {
  std::string Language;  // a language code or "auto"
  int Threads = 0;
  int BeamSize = 0;
  bool TokenTimestamps = false;
  float NoSpeechThold = 0;
  float LogprobThold = 0;
  float EntropyThold = 0;
  float TemperatureInc = 0;
};

struct Token {
  int ID = 0;
  std::string Text;
  double Start = 0;  // seconds; 0 without token timestamps
  double End = 0;
  double P = 0;
  double LogP = 0;
};

struct Segment {
  double Start = 0;  // seconds from the start of the buffer
  double End = 0;
  std::string Text;
  double NoSpeechProb = 0;
  std::vector<Token> Tokens;
};

class Model {
 public:
  Model() = default;
  Model(Model&& other) noexcept;
  Model& operator=(Model&& other) noexcept;
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  ~Model() { Close(); }

  // Samples are 16 kHz mono. An empty buffer gives no segments without calling the library. Each
  // call decodes on a state that has not decoded before, so its result does not depend on the
  // calls before it on the stream.
  Result<std::vector<Segment>> Transcribe(std::span<const float> samples, const Params& params,
                                          int stream = 0);
  // Probabilities of every language the library knows, from the first 30 s of samples.
  Result<std::map<std::string, double>> DetectLanguage(std::span<const float> samples, int threads,
                                                       int stream = 0);

  // Adds streams until there are n (a loaded model has one); never removes any.
  Status SetStreams(int n);
  int Streams() const { return static_cast<int>(states_.size()); }

  void Abort();
  void ClearAbort();
  void Close();

 private:
  friend Result<Model> Load(const std::string& path, bool gpu, bool flashAttn);
  Result<whisper_state*> state(int stream) const;

  const internal::Api* api_ = nullptr;
  whisper_context* ctx_ = nullptr;
  std::vector<whisper_state*> states_;
  std::vector<bool> used_;  // the stream's state has decoded since it was made
  int* flag_ = nullptr;
};

// Loads the model with one stream; flash attention follows the GPU switch unless given.
Result<Model> Load(const std::string& path, bool gpu, bool flashAttn);
inline Result<Model> Load(const std::string& path, bool gpu) { return Load(path, gpu, gpu); }
bool KnownLanguage(const std::string& code);
// The library's version text; empty when the library cannot be opened or is not the release
// this binding was written for. Loads no back-end.
std::string Version();
// The CPU variant of ggml's back-end chosen for this processor ("zen4", "haswell", "sse42", "x64",
// ...); empty when the library or its CPU back-end cannot be loaded.
std::string CpuVariant();
// Where the binding logs, once per process, the CPU variant it loaded. Give it before the first
// Load; without one nothing is logged.
void SetLog(std::shared_ptr<logx::Logger> log);
// The folder of the speech libraries: lib/quillon beside the running program's bin folder.
std::string LibraryDir();

}  // namespace quillon::whispercpp
