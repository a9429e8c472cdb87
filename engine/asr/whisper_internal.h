#pragma once
// The whisper recogniser's parts: the model seam, the language choice, the windows of speech and
// the recogniser itself, exposed to its own files and tests; other packages use whisper.h.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "core/config/languages.h"
#include "engine/asr/asr.h"
#include "engine/asr/lifecycle.h"
#include "engine/asr/segment.h"
#include "engine/asr/whisper.h"
#include "engine/asr/whispercpp/whispercpp.h"

namespace quillon::asr {

// The model calls the recogniser makes. whispercpp::Model is the real one; tests put a fake here.
class whisperModel {
 public:
  virtual ~whisperModel() = default;
  virtual void Abort() = 0;
  virtual void ClearAbort() = 0;
  virtual void Close() = 0;
  // Calls on different streams may run at the same time; calls on one stream may not.
  virtual int Streams() const { return 1; }
  virtual quillon::Result<std::map<std::string, double>> DetectLanguage(std::span<const float> samples,
                                                                        int threads, int stream) = 0;
  virtual quillon::Result<std::vector<whispercpp::Segment>> Transcribe(std::span<const float> samples,
                                                                       const whispercpp::Params& params,
                                                                       int stream) = 0;
};

// CPUs this process may run on, each with its package and core: physicalCores counts the cores
// among them, so that two hardware threads of one core count once.
struct cpuPlace {
  int package = 0;
  int core = 0;
};
int physicalCores(std::span<const cpuPlace> cpus);
// The whisper threads of this machine: its physical cores the process may use (at least 1).
int usableCores();
// Windows decoded side by side for a budget of threads: each stream keeps at least
// kMinStreamThreads, because the encoder's matrix work scales well up to there and poorly past it.
inline constexpr int kMinStreamThreads = 4;
int streamsFor(int threads);

// Calls work(i, stream) for every i in [0, n) with `streams` streams taking the next index as
// each becomes free (stream 0 on the calling thread). after(i) runs under a lock once item i is
// done; when it returns false no further index is started.
void onStreams(size_t n, int streams, const std::function<void(size_t, int)>& work,
               const std::function<bool(size_t)>& after);

// Language probabilities of one detection window.
using LanguageMap = std::map<std::string, double>;

// The most probable code of the maps combined by weight; ties go to the code that sorts first.
// Empty language when there is nothing to choose from.
Detection bestLanguage(std::span<const LanguageMap> maps, std::span<const double> weights);
// bestLanguage, then a lean towards the spoken recording languages (and towards prefer among them)
// when whisper is not sure.
Detection chooseLanguage(const WhisperOptions& wopts, std::span<const LanguageMap> maps,
                         std::span<const double> weights, std::string_view prefer);

// The language setting as a code whisper knows, or empty for detection.
std::string forcedLanguage(std::string_view setting, const std::function<bool(const std::string&)>& known);
// The preferred-language setting when it names a spoken recording language, else empty.
std::string preferredLanguage(std::string_view setting);

// The speech of the spans (clipped to the track) laid end to end in windows of 30 s, at most
// maxWindows full ones; a partly filled last window is kept when fewer were filled.
std::vector<std::vector<float>> detectionAudio(std::span<const float> samples, std::span<const span> spans,
                                               int maxWindows);

// Level in dBFS of samples [start, end) of the track, times in seconds; -120 for an empty range.
double levelDBFS(std::span<const float> samples, double start, double end);

// Pieces decoded together in one window, laid end to end in order.
struct group {
  std::vector<piece> parts;
  int64_t size = 0;  // sum of d1 - d0 over parts

  // The window audio: the decode range of each piece, concatenated.
  std::vector<float> audio(std::span<const float> samples) const;
  // A window segment (times relative to the window) as segments in track time: none when blank,
  // several when its tokens fall into pieces that do not touch.
  std::vector<windowSegment> place(const windowSegment& ws) const;
};

// Cuts the spans into pieces and packs them into windows of at most GroupSeconds, in order.
quillon::Result<std::vector<group>> packGroups(const Context& ctx, std::span<const float> samples,
                                               std::span<const span> spans, const Options& opts,
                                               const WhisperOptions& wopts);
// Adds one decoded window to res: its segments mapped back to the track, measured and cleaned;
// then reports the track done up to the window's last piece.
void takeUpWindow(std::span<const float> samples, const group& w, const std::vector<windowSegment>& segs,
                  const WhisperOptions& wopts, Result& res, reporter& rep);

// One recognition call over window audio on one stream; times of the segments are relative to
// the window.
using WindowDecoder =
    std::function<quillon::Result<std::vector<windowSegment>>(std::span<const float>, int stream)>;

// Cuts the spans into pieces, packs them into windows of at most GroupSeconds, decodes each window
// once, maps the segments back, measures and cleans them. Windows are decoded on `streams` streams
// side by side but taken up in order, so the result and the progress (reported as each window in
// order is taken up) are those of decoding them one after the other.
quillon::Result<Result> decodeGrouped(const Context& ctx, std::span<const float> samples,
                                      std::span<const span> spans, const Options& opts,
                                      const WhisperOptions& wopts, reporter& rep, const WindowDecoder& decode,
                                      int streams = 1);

// Makes another detector, so that tracks are segmented side by side.
using VADFactory = std::function<quillon::Result<std::unique_ptr<VAD>>()>;

class whisperRec final : public Recognizer, public SessionDetector, public TrackQueue {
 public:
  // moreVAD, when given, makes the further detectors that segment tracks side by side; without
  // it, or when it fails, vad segments them one after the other.
  whisperRec(std::unique_ptr<whisperModel> m, std::unique_ptr<VAD> vad, Options opts, WhisperOptions wopts,
             std::string forced, std::string prefer, VADFactory moreVAD = {});
  ~whisperRec() override;
  whisperRec(const whisperRec&) = delete;
  whisperRec& operator=(const whisperRec&) = delete;

  quillon::Result<asr::Result> Transcribe(const Context& ctx, std::span<const float> samples,
                                          const ProgressFunc& progress) override;
  quillon::Result<Detection> DetectLanguage(const Context& ctx,
                                            std::span<const std::span<const float>> tracks) override;
  Status TranscribeTracks(const Context& ctx, std::span<const std::span<const float>> tracks,
                          const TrackEvents& events) override;
  // Cancels a running operation, waits for it and frees the model. Never fails; repeatable.
  Status Close() override;

 private:
  // Identity of a sample buffer: a session detection is reused for the very buffers it saw.
  using trackKey = std::pair<const float*, size_t>;

  quillon::Result<asr::Result> transcribe(const Context& ctx, std::span<const float> samples,
                                          const ProgressFunc& progress);
  quillon::Result<Detection> detectSession(const Context& ctx,
                                           std::span<const std::span<const float>> tracks);
  quillon::Result<std::vector<span>> speechSpans(const Context& ctx, std::span<const float> samples,
                                                 VAD& vad);
  // The speech spans of the tracks whose entry in `want` is set (the others stay empty), on as
  // many detectors side by side as it can have.
  std::vector<std::optional<quillon::Result<std::vector<span>>>> speechSpansOf(
      const Context& ctx, std::span<const std::span<const float>> tracks, const std::vector<bool>& want);
  Status transcribeTracks(const Context& ctx, std::span<const std::span<const float>> tracks,
                          const TrackEvents& events);
  Status transcribeInTurn(const Context& ctx, std::span<const std::span<const float>> tracks,
                          const TrackEvents& events);
  quillon::Result<Detection> language(const Context& ctx, std::span<const float> samples,
                                      std::span<const span> spans);
  // Language probabilities and weights of detection windows, the windows taken side by side.
  using detections = std::pair<std::vector<LanguageMap>, std::vector<double>>;
  quillon::Result<detections> detectWindows(const Context& ctx, std::span<const float> samples,
                                            std::span<const span> spans);
  quillon::Result<detections> detectAll(const Context& ctx, const std::vector<std::vector<float>>& windows);
  quillon::Result<std::vector<windowSegment>> decode(const Context& ctx, std::span<const float> window,
                                                     const whispercpp::Params& params, int stream);
  int streamThreads() const;

  lifecycle life_;  // its operation lock also guards the state below
  std::unique_ptr<whisperModel> m_;
  std::unique_ptr<VAD> vad_;
  Options opts_;
  WhisperOptions wopts_;
  std::string forced_;
  std::string prefer_;
  std::string detected_;
  double detectedP_ = 0;
  std::map<trackKey, Detection> perTrack_;
  // The speech spans the session detection found, per buffer, taken by that buffer's transcription
  // so that the detector runs once per track.
  std::map<trackKey, std::vector<span>> sessionSpans_;
  VADFactory moreVAD_;
  std::vector<std::unique_ptr<VAD>> moreVADs_;  // made on first need, kept until Close
};

}  // namespace quillon::asr
