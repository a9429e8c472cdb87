#pragma once
// One transcription attempt of one recorded session, in the calling process: both tracks read and
// transcribed, the remote voices of the system track separated, both timelines merged into one
// transcript, its language decided, warnings collected, and the transcript handed to a writer.
// Progress goes to the caller as phases with a rising fraction; a human-readable history goes to
// the session's transcribe.log.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "core/config/config.h"
#include "core/store/store.h"
#include "engine/asr/asr.h"
#include "engine/diarize/diarize.h"
#include "engine/jobs/job.h"

namespace quillon::pipeline {

// The transcription settings of one attempt. The field names are also the keys on the worker wire.
struct Settings {
  bool DiarizeSystem = true;
  bool WordTimestamps = true;
  bool NormalizeAudio = true;
  double TargetSpeechDB = -20.0;
  std::string Language = "auto";
  std::string Engine = "whisper";
  std::string PreferredLanguage;
  // The size of the whisper model file of the model list in use (a catalog may change it); 0: the
  // built-in size. Not a setting of the file: the engine fills it in for every attempt.
  std::int64_t WhisperBytes = 0;
  // Its SHA-256 in that list (lower-case hex), which the engine fills in likewise; empty: the
  // digest is not checked.
  std::string WhisperSHA256;
  friend bool operator==(const Settings&, const Settings&) = default;
};

Settings DefaultSettings();
// The "transcription" block of the settings file; the preferred language is the chosen language,
// or, when that is "auto" or empty, the language of the consent window.
Settings SettingsFromConfig(const config::Config& cfg);

inline constexpr std::string_view ModelWhisper = "whisper-large-v3-turbo-q5_0";
inline constexpr std::string_view ModelParakeet = "parakeet-tdt-0.6b-v3";

struct Word {
  double Start = 0;  // seconds from the start of the session
  double End = 0;
  std::string Word;  // as the recogniser wrote it, leading space included
  std::optional<double> Probability;
  friend bool operator==(const pipeline::Word&, const pipeline::Word&) = default;
};

struct Segment {
  double Start = 0;  // seconds from the start of the session
  double End = 0;
  std::string Text;
  std::string Speaker;                // "ME", "REMOTE" or "REMOTE_01", "REMOTE_02", ...
  std::string Track;                  // "mic" or "system"
  std::vector<pipeline::Word> Words;  // empty: no word times
  friend bool operator==(const Segment&, const Segment&) = default;
};

struct Turn {
  double Start = 0;
  double End = 0;
  std::string Speaker;
  friend bool operator==(const Turn&, const Turn&) = default;
};

struct TrackReport {
  std::string Name;
  std::string Status;  // "absent", "empty", "silent" or "valid"
  bool Truncated = false;
  double GainDB = 0;
  std::int64_t Segments = 0;
  double Seconds = 0;  // samples / 16,000
  double Offset = 0;   // start on the session timeline
};

// What a run produces; transcript.json is its serialised form.
struct Transcript {
  std::string Source;  // session id
  std::string Model;
  std::optional<std::string> Language;  // distinct codes of the tracks, joined with ","
  std::optional<double> LanguageProbability;
  double Duration = 0;
  std::vector<Segment> Segments;
  std::vector<Turn> Diarization;      // empty: separation did not run to the end, or found nothing
  std::vector<std::string> Warnings;  // for the user, in the order they arose
  std::string LanguageSetting;
  // Not serialised.
  bool Diarized = false;
  std::vector<diarize::Turn> RawSystemTurns;  // on the system track's own time axis
  std::vector<TrackReport> Tracks;
};

// Writes a finished transcript's files.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(const Context& ctx, const jobs::Request& req, const Transcript& t) = 0;
};

using DiarizerFactory = std::function<std::unique_ptr<diarize::Diarizer>(const diarize::Models&)>;

// What a pipeline is built from. New fills the unset ones (see there).
struct Deps {
  std::string ModelsDir;
  std::function<pipeline::Settings()> Settings;  // read once at the start of every run
  asr::Loader Recognizer;
  DiarizerFactory Diarizer;
  // whisperBytes: Settings::WhisperBytes of the run.
  std::function<Status(std::string_view engine, std::string_view modelsDir, std::int64_t whisperBytes)>
      ASRCheck;
  std::function<Status(const diarize::Models&)> DiarizerCheck;
  std::shared_ptr<pipeline::Writer> Writer;  // no default: a run without one fails
  std::shared_ptr<store::Clock> Clock;       // time stamps of transcribe.log
};

class Pipeline final : public jobs::Pipeline {
 public:
  explicit Pipeline(Deps deps) : deps_(std::move(deps)) {}
  // One attempt. Progress may be empty. Runs on the caller's thread; recogniser and separator
  // callbacks from threads of their own are serialised.
  quillon::Result<jobs::Result> Run(const Context& ctx, const jobs::Request& req,
                                    const jobs::ProgressFunc& progress) override;
  const Deps& deps() const { return deps_; }

 private:
  Deps deps_;
};

// Settings: DefaultSettings. Recognizer: asr::Load, and then only, ASRCheck: CheckASRModels.
// Diarizer: diarize::New, and then only, DiarizerCheck: CheckDiarizerModels. Clock: the wall clock.
std::unique_ptr<Pipeline> New(Deps deps);

// The two separation model files inside the models folder.
diarize::Models DiarizeModels(std::string_view modelsDir);
// asr::CheckModels, then every ".onnx" file of the engine checked as a model file.
Status CheckASRModels(std::string_view engine, std::string_view modelsDir, std::int64_t whisperBytes = 0);
// The whisper file of the models folder has this SHA-256 (the job waits for models otherwise).
Status CheckWhisperDigest(std::string_view modelsDir, std::string_view sha256, const Context& ctx);
Status CheckDiarizerModels(const diarize::Models& models);

}  // namespace quillon::pipeline
