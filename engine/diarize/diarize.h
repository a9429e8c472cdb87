#pragma once
// Speaker separation of the system track: sherpa-onnx's offline separation (pyannote segmentation,
// a speaker-embedding model and fast clustering) over 16 kHz mono samples, cleaned (tiny speakers
// absorbed, speakers renumbered in order of appearance), then a voice merge that joins voices the
// clustering split although they belong to one person. Also the model-file check and RTTM text.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/json/json.h"

namespace quillon::diarize {

struct Models {
  std::string Segmentation;  // path of the pyannote segmentation model.onnx
  std::string Embedding;     // path of the speaker-embedding .onnx file
};

struct Params {
  int NumSpeakers = 0;       // known speaker count; 0 lets the clustering threshold decide
  float Threshold = 0;       // clustering threshold in 0..2; 0 means 0.9
  float MergeThreshold = 0;  // cosine distance below which voices merge; 0 means 0.3, negative: off
  int Threads = 0;           // per native model; 0 means the processors, at most 8
};

struct Turn {
  double Start = 0;  // seconds from the start of the samples
  double End = 0;
  int Speaker = 0;  // from 0
  bool operator==(const Turn&) const = default;
};

using MergeOutcome = std::string;
inline constexpr std::string_view MergeNotRun = "not_run";
inline constexpr std::string_view MergeFailed = "failed";
inline constexpr std::string_view MergeCanceled = "canceled";
inline constexpr std::string_view MergeDone = "done";

struct MergeInfo {
  MergeOutcome Outcome = std::string(MergeNotRun);
  int Before = 0;  // distinct speakers before the merge
  int After = 0;
  float Threshold = 0;
  std::optional<std::vector<double>> Distances;  // of each merge, in order; none when none happened
  double Nearest = 0;  // smallest distance left between two voices when the merge stopped
  double Seconds = 0;  // time the merge took

  // {"outcome", "before", "after", "threshold", "distances", "nearest", "seconds"} in this order.
  json::Value JSON() const;
};

struct Result {
  std::vector<Turn> Turns;  // ordered by start
  int Speakers = 0;         // highest speaker id + 1; 0 without turns
  double Duration = 0;      // samples / 16000
  MergeInfo Merge;
};

// The fraction of a separation done, 0..1, strictly rising.
using Progress = std::function<void(double)>;

class Diarizer {
 public:
  virtual ~Diarizer() = default;
  // Separates 16 kHz mono samples. The call owns the samples: a cancelled call returns at once
  // while the native work, which cannot be interrupted, finishes in the background on them.
  virtual quillon::Result<diarize::Result> Diarize(const Context& ctx, std::vector<float> samples,
                                                   const Params& params, const Progress& progress) = 0;
};

// Computes one speaker embedding of 16 kHz samples.
class Embedder {
 public:
  virtual ~Embedder() = default;
  virtual quillon::Result<std::vector<float>> Embed(std::span<const float> samples) = 0;
  virtual void Close() = 0;
};
using EmbedderFactory = std::function<quillon::Result<std::unique_ptr<Embedder>>()>;

// Kinds of diarize::Error.
using Kind = std::string;
inline constexpr std::string_view KindUsage = "usage";
inline constexpr std::string_view KindNoAudio = "no_audio";
inline constexpr std::string_view KindCanceled = "canceled";
inline constexpr std::string_view KindModels = "models";
inline constexpr std::string_view KindInternal = "internal";

// The typed detail of the package's errors; find it with As<diarize::Error>.
struct ErrorTag {
  static constexpr std::string_view kTypeName = "diarize.Error";
  static constexpr std::string_view kPrefix = "diarize";
};
using Error = PackageError<ErrorTag>;

// "diarize: kind: detail[: cause]" carrying a diarize::Error detail (the detail as its Message).
quillon::Error MakeError(std::string_view kind, std::string detail,
                         std::optional<quillon::Error> cause = std::nullopt);

// The separator on the sherpa-onnx library. Nothing is loaded until Diarize runs.
std::unique_ptr<Diarizer> New(Models models);

// DropTinySpeakers, then Relabel.
std::vector<Turn> Clean(std::span<const Turn> turns);
// Turns of speakers with less than max(2% of all speech, 3 s) pass to the speaker of the nearest
// turn of a larger speaker; unchanged when no speaker is that large.
std::vector<Turn> DropTinySpeakers(std::span<const Turn> turns);
// Sorted by start, end, speaker; speakers renumbered 0, 1, ... in order of first appearance.
std::vector<Turn> Relabel(std::span<const Turn> turns);

// Joins voices whose speech embeds closer than threshold (cosine distance). Never fails: a failure
// leaves the turns unmerged and says so in the merge information. progress gets (done, total)
// voices embedded and may be empty.
struct MergeResult {
  std::vector<Turn> Turns;
  MergeInfo Info;
};
MergeResult MergeVoices(const Context& ctx, std::span<const Turn> turns, std::span<const float> samples,
                        float threshold, const EmbedderFactory& factory,
                        const std::function<void(int, int)>& progress);

// Kind "models" unless path is a plausible ONNX model file.
Status CheckModelFile(const std::string& path);
// True when err is or wraps an error of kind "models": separation cannot work on this machine.
bool Definitive(const quillon::Error& err);

// "SPEAKER_%02d".
std::string Label(int speaker);
// One RTTM line per turn, in order ("\n" alone without turns).
std::string RTTM(std::string_view fileID, std::span<const Turn> turns);
// The RTTM text built whole and handed to write in one call; returns write's error.
Status WriteRTTM(const std::function<Status(std::string_view)>& write, std::string_view fileID,
                 std::span<const Turn> turns);

}  // namespace quillon::diarize
