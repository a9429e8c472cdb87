#pragma once
// The recogniser interface shared by the whisper and Parakeet recognisers: configuration, the fixed
// option records, results, progress, errors and the model-file check.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"

namespace quillon::asr {

// "whisper" or "parakeet"; empty means "whisper".
using Engine = std::string;
inline constexpr std::string_view EngineWhisper = "whisper";
inline constexpr std::string_view EngineParakeet = "parakeet";

struct WhisperOptions;

struct Config {
  asr::Engine Engine;
  std::string ModelsDir;
  int Threads = 0;                // 0 = the recogniser's default
  std::string Language;           // "auto" or empty = detect
  std::string PreferredLanguage;  // favoured when detection is unsure
  // Replaces the whisper recogniser's decoding settings; only benchmarks set it, to compare ways
  // of decoding on the same session.
  std::shared_ptr<const WhisperOptions> Whisper;
  // The size the whisper model file must have: that of the model list in use, which a catalog may
  // change; 0 means the built-in size.
  int64_t WhisperBytes = 0;
};

// Shared by both recognisers. Fixed: nothing changes these at run time.
struct Options {
  float VADThreshold = 0.5f;
  float MinSilenceSeconds = 0.5f;
  float MinSpeechSeconds = 0.25f;
  float MaxSpeechSeconds = 20.0f;
  double MaxChunkSeconds = 20;
  double ContextSeconds = 0.25;
  double CutSearchSeconds = 1;
  int VADWindow = 512;
  float VADBufferSeconds = 60.0f;
  std::string DecodingMethod = "greedy_search";
};

// Whisper decoding and cleaning settings. Only Threads is overridden in the product (by
// Config::Threads > 0); Config::Whisper replaces them all for benchmarks.
struct WhisperOptions {
  int BeamSize = 5;               // beam width of the decoder
  double GroupSeconds = 28;       // seconds: longest decoding window
  bool TokenTimestamps = true;    // per-token times
  float NoSpeechThold = 0.6f;     // probability: the decoder's no-speech threshold
  float LogprobThold = -1.0f;     // mean token log-probability: the decoder's fallback threshold
  float EntropyThold = 2.4f;      // entropy of the decoded tokens: the decoder's fallback threshold
  float TemperatureInc = 0.2f;    // temperature step of the decoder's fallback
  double InventedNoSpeech = 0;    // probability: no-speech a stock phrase needs to count as invented
  double SpokenDB = -25;          // dBFS: level below which a stock phrase counts as not spoken
  double SpokenLogProb = -0.135;  // mean token log-probability below which a stock phrase is not spoken
  double MaxCompression = 2.4;    // ratio of text to its deflated size above which loops are cut
  int DetectWindows = 3;          // 30-second windows of speech: most language detections per track
  double MinDetectSeconds = 10;   // seconds of speech a track needs to rely on its own detection
  double SureLanguage = 0.8;      // probability at or above which a detected language is taken as is
  double RestrictShare = 0.5;   // probability of the spoken languages together that limits the choice to them
  double PreferMinProb = 0.15;  // probability: least with which the preferred language is chosen
  int Threads = 0;              // CPU threads given to whisper; 0: the machine's usable cores
  int Streams = 0;              // windows decoded side by side, sharing Threads; 0: by thread count
  // The windows of all tracks in one queue and the tracks' detectors side by side; off, the tracks
  // go one after the other, as the recogniser did before (benchmarks compare the two).
  bool SharedQueue = true;
  bool FlashAttention = true;  // the library's flash attention, also without a GPU
};

struct Token {
  std::string Text;  // as the model produced it, leading space included
  double Start = 0;
  double Duration = 0;  // never negative
  std::optional<double> LogProb;
};

struct Word {
  double Start = 0;
  double End = 0;
  std::string Word;
  std::optional<double> Probability;
};

struct Segment {
  double Start = 0;  // seconds from the start of the track
  double End = 0;
  std::string Text;
  std::vector<Token> Tokens;

  // The segment's tokens grouped into words: a token beginning with a space opens a new word.
  std::vector<asr::Word> Words() const;
};

// A segment of one decoding window, with what the cleaning needs to judge it.
struct windowSegment : Segment {
  double NoSpeech = 0;  // the decoder's no-speech probability
  double LevelDB = 0;   // level of the segment's audio in dBFS
};

struct Result {
  std::vector<Segment> Segments;  // sorted by Start
  double Duration = 0;            // sample count / 16000
  std::string Model;
  int Chunks = 0;  // recognition calls made
  std::string Language;
  std::optional<double> LanguageProbability;
  int Dropped = 0;    // segments removed as invented
  int Collapsed = 0;  // repetitions cut
};

struct Progress {
  double Fraction = 0;  // 0..1
  double Seconds = 0;   // Fraction × track length
  int Segments = 0;     // kept so far
};
using ProgressFunc = std::function<void(const Progress&)>;

// Turns samples done into monotonic progress reports; a missing callback makes it a no-op.
struct reporter {
  ProgressFunc fn;
  int64_t total = 0;  // track length in samples
  double last = -1;
  void report(int64_t done, int segments);
};

// Kinds of asr::Error.
using Kind = std::string;
inline constexpr std::string_view KindModelMissing = "model_missing";
inline constexpr std::string_view KindModelLoad = "model_load";
inline constexpr std::string_view KindInput = "input";
inline constexpr std::string_view KindCanceled = "canceled";
inline constexpr std::string_view KindInternal = "internal";
inline constexpr std::string_view KindClosed = "closed";
inline constexpr std::string_view KindEngine = "engine";

// The typed detail of every error this package returns; find it with As<asr::Error>. The cause
// travels as the quillon::Error cause, so Is/As see through it.
struct ErrorTag {
  static constexpr std::string_view kTypeName = "asr.Error";
  static constexpr std::string_view kPrefix = "asr";
};
using Error = PackageError<ErrorTag>;

// "asr: kind[: msg][ (path)][: cause]" carrying an asr::Error detail.
quillon::Error MakeError(std::string_view kind, std::string msg = {}, std::string path = {},
                         std::optional<quillon::Error> cause = std::nullopt);
// Kind "canceled" with the context's error as cause.
quillon::Error canceledError(const Context& ctx);

struct Detection {
  std::string Language;
  double Probability = 0;
};

class Recognizer {
 public:
  virtual ~Recognizer() = default;
  // samples: 16 kHz mono. progress may be empty.
  virtual quillon::Result<asr::Result> Transcribe(const Context& ctx, std::span<const float> samples,
                                                  const ProgressFunc& progress) = 0;
  virtual Status Close() = 0;
};

// Implemented by recognisers that can choose one language for all tracks of a session.
class SessionDetector {
 public:
  virtual ~SessionDetector() = default;
  virtual quillon::Result<Detection> DetectLanguage(const Context& ctx,
                                                    std::span<const std::span<const float>> tracks) = 0;
};

// What a transcription of several tracks reports, in the order transcribing them one after the
// other would: Begin(k), track k's progress, Done(k), then track k + 1. The calls come one at a
// time, possibly from threads of the recogniser's own.
struct TrackEvents {
  // Before track k's work is taken up; an error ends the whole call with that error.
  std::function<Status(size_t k)> Begin;
  std::function<void(size_t k, const Progress&)> OnProgress;
  // Track k's result, as Transcribe would return it; an error ends the whole call with it.
  std::function<Status(size_t k, asr::Result&& result)> Done;
};

// Implemented by recognisers that decode the windows of several tracks in one queue, so that no
// stream waits between two tracks.
class TrackQueue {
 public:
  virtual ~TrackQueue() = default;
  // Transcribes the tracks with the results, progress and first error of Transcribe called on
  // each in turn; returns that first error (a recogniser's or an event's).
  virtual Status TranscribeTracks(const Context& ctx, std::span<const std::span<const float>> tracks,
                                  const TrackEvents& events) = 0;
};

using Loader = std::function<quillon::Result<std::unique_ptr<Recognizer>>(const Config&)>;

// The whisper model file the model manager installs, and its exact size.
inline constexpr std::string_view WhisperModelFile = "ggml-large-v3-turbo-q5_0.bin";
inline constexpr int64_t WhisperModelBytes = 574041195;
inline constexpr std::string_view VADModelFile = "silero_vad.onnx";
inline constexpr std::string_view ParakeetModelDir = "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8";

// The files an engine needs, VAD model first.
std::vector<std::string> ModelFiles(std::string_view engine, std::string_view modelsDir);
// Fails with kind "model_missing" unless every model file is present and plausible. whisperBytes is
// the size the whisper file must have (tests pass the size of a small generated model).
Status CheckModels(std::string_view engine, std::string_view modelsDir,
                   int64_t whisperBytes = WhisperModelBytes);
// The size and magic check of the whisper model file alone.
Status checkGGML(const std::string& path, int64_t whisperBytes);

// Kind "input" for the first NaN or infinite sample.
Status checkFinite(std::span<const float> samples);

// A segment from a run of tokens, or none when their text is blank.
std::optional<Segment> segmentOf(std::span<const Token> tokens);

// Kind "internal" naming only the type of the exception being handled; call inside a catch block.
quillon::Error faultError();

// Runs fn and turns an exception escaping it into kind "internal", so a fault in a recogniser's own
// code never crosses the recogniser's boundary.
template <class F>
auto recoverInto(F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    return Fail(faultError());
  }
}

}  // namespace quillon::asr
