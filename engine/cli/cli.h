#pragma once
// The engine's command-line tools: transcribe (whisper on one audio file, with timings), diarize
// (speaker separation of one audio file), process (one session folder, in place as the job manager
// would or into another folder) and doctor (the diagnostic rows). Each prints exactly one JSON
// object on standard output and exits 0 (ok), 1 (failed) or 2 (wrong arguments); --help and
// --version print plain text.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "common/json/json.h"
#include "common/version/version.h"
#include "core/store/store.h"
#include "engine/asr/asr.h"
#include "engine/jobs/job.h"
#include "engine/pipeline/pipeline.h"

namespace quillon::cli {

extern const std::string kHelp;

// Why a tool needs --models, and where the app keeps its own models.
inline constexpr std::string_view kNoModels =
    "no models folder: pass --models DIR (the app keeps its models in "
    "~/.local/share/com.norvik.quillon/models)";

struct OutError {
  std::string Kind;
  std::string Message;
};

// The one object a tool prints.
struct Output {
  bool OK = false;
  std::string Command;  // left out when empty
  std::string Version;
  std::optional<json::Value> Result;
  std::optional<OutError> Error;

  json::Value JSON() const;
};

struct Options {
  std::string Command;
  std::string Input;    // --in
  std::string Session;  // the SESSION of process
  std::string Out;      // --out
  bool Retry = false;   // --retry
  std::string Models;   // --models
  std::string Language = "auto";
  std::int64_t NumSpeakers = 0;
  std::optional<bool> DiarizeSystem;  // unset, --diarize-system or --no-diarize-system
  bool WithText = false;
  bool LanguageSet = false;  // --language was given
};

// What the program gives the tools; unset members take the defaults noted.
struct Deps {
  std::shared_ptr<store::FS> FS;             // the real file system
  std::shared_ptr<store::Clock> Clock;       // the wall clock
  std::shared_ptr<jobs::Pipeline> Pipeline;  // jobs::Unavailable
  // Builds the pipeline of a models folder; when set, process needs --models.
  std::function<std::shared_ptr<jobs::Pipeline>(const std::string& modelsDir)> PipelineFor;
  asr::Loader Recognizer;                       // asr::Load
  pipeline::DiarizerFactory Diarizer;           // diarize::New
  std::string Version = std::string(kVersion);  // the engine's version
  std::function<std::string()> NativeVersion;   // asr::NativeVersion
  // Progress lines for long work go to standard error (the program sets it when that is a
  // terminal).
  bool Progress = false;
};

// The whole command line after the program name; returns the exit code.
int RunWith(Deps deps, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The command and its options; the error text is the argument error shown to the user.
Result<Options> Parse(const std::vector<std::string>& args);

// The process's peak resident memory in bytes; 0 when it cannot be read.
std::int64_t peakRSSBytes();

}  // namespace quillon::cli
