#pragma once
// The Parakeet recogniser: the Parakeet TDT transducer through sherpa-onnx's offline recogniser.
// It finds speech with the detector run live and decodes each speech piece by itself; it has no
// language detection and no cleaning. Also the engine selector and the native version text.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "engine/asr/asr.h"
#include "engine/asr/lifecycle.h"
#include "engine/asr/segment.h"

namespace quillon::asr {

inline constexpr std::string_view ParakeetModelLabel = "parakeet-tdt-0.6b-v3";

// What one decode gave, copied out of the library's result. Each per-token list may be shorter
// than Tokens (or empty) when the library gave none.
struct decoded {
  std::string Text;
  std::vector<std::string> Tokens;
  std::vector<float> Timestamps;  // seconds from the start of the decoded samples
  std::vector<float> Durations;
  std::vector<float> LogProbs;
};

// The decoder the recogniser calls; the sherpa-onnx offline recogniser is the real one, tests put
// a fake here.
class parakeetModel {
 public:
  virtual ~parakeetModel() = default;
  // Decodes 16 kHz samples as one utterance.
  virtual quillon::Result<decoded> Decode(std::span<const float> samples) = 0;
};

// Tokens of a decode with times shifted by base: none without token texts or when the timestamps
// are not exactly as many; durations and log-probabilities only when exactly as many, and a NaN
// log-probability is left out.
std::vector<Token> buildTokens(const decoded& d, double base);

class parakeet final : public Recognizer {
 public:
  parakeet(std::unique_ptr<parakeetModel> rec, std::unique_ptr<VAD> vad, Options opts);
  ~parakeet() override;
  parakeet(const parakeet&) = delete;
  parakeet& operator=(const parakeet&) = delete;

  quillon::Result<asr::Result> Transcribe(const Context& ctx, std::span<const float> samples,
                                          const ProgressFunc& progress) override;
  // Cancels a running transcription, waits for it and frees the models. Never fails; repeatable.
  Status Close() override;

 private:
  quillon::Result<asr::Result> transcribe(const Context& ctx, std::span<const float> samples,
                                          const ProgressFunc& progress);
  // The segment of one piece (samples starting at offset in the track), or none for blank text.
  quillon::Result<std::optional<Segment>> decodeChunk(std::span<const float> samples, int64_t offset);

  lifecycle life_;
  std::unique_ptr<parakeetModel> rec_;
  std::unique_ptr<VAD> vad_;
  Options opts_;
};

// Checks the model files, creates the detector and loads the transducer of cfg.ModelsDir.
quillon::Result<std::unique_ptr<Recognizer>> loadParakeet(const Config& cfg);

// The recogniser of cfg.Engine: "whisper" or empty for whisper, "parakeet" for Parakeet; any other
// value (compared exactly) fails with kind "engine".
quillon::Result<std::unique_ptr<Recognizer>> Load(const Config& cfg);

// "sherpa-onnx <version> (git <revision>, c-api unknown), whisper.cpp <version>": the speech
// libraries this engine runs, for its hello result and its command line.
std::string NativeVersion();

}  // namespace quillon::asr
