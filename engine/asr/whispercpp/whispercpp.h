#pragma once
// Thin binding to whisper.cpp: one model in one library context, a full recognition of a sample
// buffer with a fixed parameter set, per-language probabilities, and an abort flag another
// thread may raise. The library is opened from the install layout on first use (api.h), and
// ggml's CPU back-end best suited to the processor is loaded from the same folder.
//
// Transcribe and DetectLanguage must not run at the same time on one model; Abort and
// ClearAbort may be called from any thread while they run.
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

  // Samples are 16 kHz mono. An empty buffer gives no segments without calling the library.
  Result<std::vector<Segment>> Transcribe(std::span<const float> samples, const Params& params);
  // Probabilities of every language the library knows, from the first 30 s of samples.
  Result<std::map<std::string, double>> DetectLanguage(std::span<const float> samples, int threads);

  void Abort();
  void ClearAbort();
  void Close();

 private:
  friend Result<Model> Load(const std::string& path, bool gpu);

  const internal::Api* api_ = nullptr;
  whisper_context* ctx_ = nullptr;
  int* flag_ = nullptr;
};

Result<Model> Load(const std::string& path, bool gpu);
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
