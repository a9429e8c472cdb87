// The silero voice-activity detector through the sherpa-onnx C interface.
#include <algorithm>
#include <filesystem>
#include <string>

#include "engine/asr/segment.h"
#include "engine/asr/sherpa_onnx_c.h"

namespace quillon::asr {

namespace {

// Owns one detector handle and forwards each VAD call to the library.
class sherpaVAD final : public VAD {
 public:
  explicit sherpaVAD(const SherpaOnnxVoiceActivityDetector* p) : p_(p) {}
  // newVAD only builds this with a non-null handle, and because copying is deleted the handle is
  // destroyed exactly once.
  ~sherpaVAD() override { SherpaOnnxDestroyVoiceActivityDetector(p_); }
  sherpaVAD(const sherpaVAD&) = delete;
  sherpaVAD& operator=(const sherpaVAD&) = delete;

  void Reset() override { SherpaOnnxVoiceActivityDetectorReset(p_); }
  void AcceptWaveform(std::span<const float> samples) override {
    // Callers feed small blocks; split anyway so a count never overflows the library's int32.
    constexpr size_t kMax = 1 << 30;
    // kMax is 2^30 samples, about 18.6 hours at 16 kHz. An empty span makes no call at all.
    for (size_t i = 0; i < samples.size(); i += kMax) {
      const size_t n = std::min(kMax, samples.size() - i);
      SherpaOnnxVoiceActivityDetectorAcceptWaveform(p_, samples.data() + i, static_cast<int32_t>(n));
    }
  }
  void Flush() override { SherpaOnnxVoiceActivityDetectorFlush(p_); }
  bool Empty() override { return SherpaOnnxVoiceActivityDetectorEmpty(p_) != 0; }
  // Only start and length are kept: the library's copy, samples included, is freed before
  // returning. When no segment is queued, a default Segment is returned.
  Segment Front() override {
    const SherpaOnnxSpeechSegment* s = SherpaOnnxVoiceActivityDetectorFront(p_);
    if (s == nullptr) return {};
    Segment out{s->start, s->n};
    SherpaOnnxDestroySpeechSegment(s);
    return out;
  }
  void Pop() override { SherpaOnnxVoiceActivityDetectorPop(p_); }

 private:
  const SherpaOnnxVoiceActivityDetector* p_;
};

}  // namespace

// Builds a silero detector from VADModelFile in modelsDir, using the thresholds and durations of
// opts. A library that fails CheckSherpaOnnx, or a model that is missing or cannot be loaded,
// becomes a KindModelLoad error naming the model path.
quillon::Result<std::unique_ptr<VAD>> newVAD(std::string_view modelsDir, const Options& opts) {
  const std::string model = (std::filesystem::path(modelsDir) / VADModelFile).string();

  // Our declarations of the configuration records match one release only; another release could
  // read them with a different layout.
  if (auto st = CheckSherpaOnnx(); !st) return Fail(MakeError(KindModelLoad, st.error().Text(), model));

  // Zero-initialised so the ten_vad family stays empty and every member not set below takes the
  // library's default.
  SherpaOnnxVadModelConfig cfg{};
  cfg.silero_vad.model = model.c_str();
  cfg.silero_vad.threshold = opts.VADThreshold;
  cfg.silero_vad.min_silence_duration = opts.MinSilenceSeconds;
  cfg.silero_vad.min_speech_duration = opts.MinSpeechSeconds;
  cfg.silero_vad.window_size = opts.VADWindow;
  cfg.silero_vad.max_speech_duration = opts.MaxSpeechSeconds;
  // The detector is told 16 kHz, so samples fed to it must be at that rate.
  cfg.sample_rate = 16000;
  cfg.num_threads = 1;
  cfg.provider = "cpu";
  cfg.debug = 0;

  // VADBufferSeconds bounds how much audio the library holds for the segment being collected.
  const SherpaOnnxVoiceActivityDetector* p =
      SherpaOnnxCreateVoiceActivityDetector(&cfg, opts.VADBufferSeconds);
  if (p == nullptr) return Fail(MakeError(KindModelLoad, "sherpa-onnx could not load the VAD", model));
  return std::unique_ptr<VAD>(std::make_unique<sherpaVAD>(p));
}

}  // namespace quillon::asr
