/*
 * Turns a 16 kHz track into timed text segments with the Parakeet transducer. transcribe checks
 * the samples and lets the voice detector segment speech live; through forEachPiece it hands each
 * piece to decodeChunk, which decodes the piece alone through the parakeetModel interface and
 * builds its tokens with buildTokens. Transcribe wraps all of this in the lifecycle, so a Close
 * from another thread cancels the running transcription and then drops the decoder and detector
 * once. loadParakeet checks the model files and creates the detector and the sherpa-onnx
 * recogniser; Load chooses between it and the whisper loader, and NativeVersion reports both
 * native libraries.
 */
#include "engine/asr/parakeet.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <thread>

#include "common/text/utf8.h"
#include "engine/asr/sherpa_onnx_c.h"
#include "engine/asr/whisper.h"
#include "engine/asr/whispercpp/whispercpp.h"

namespace quillon::asr {

namespace {

// Sample rate of every track and piece; sample counts become seconds by dividing by it, so 24000
// samples give 1.5 s.
constexpr int64_t kRate = 16000;
// Message of the closed error when Close cancels a transcription under way; a Transcribe called
// after Close gets kind closed with no message.
const std::string kClosedMsg = "closed during the transcription";

// The offline recogniser of sherpa-onnx behind the decoder interface. Each decode has its own
// stream, so nothing of one piece carries into the next.
class sherpaParakeet final : public parakeetModel {
 public:
  // Takes ownership of rec: the destructor destroys it, and copying is deleted so that only one
  // object ever does.
  explicit sherpaParakeet(const SherpaOnnxOfflineRecognizer* rec) : rec_(rec) {}
  ~sherpaParakeet() override { SherpaOnnxDestroyOfflineRecognizer(rec_); }
  sherpaParakeet(const sherpaParakeet&) = delete;
  sherpaParakeet& operator=(const sherpaParakeet&) = delete;

  // Each call makes a fresh stream, feeds it the samples at kRate and decodes; the result is
  // copied out before the unique_ptr deleters destroy the result and the stream on every return
  // path.
  quillon::Result<decoded> Decode(std::span<const float> samples) override {
    // A piece is at most 20 s, far below the library's int32 sample count.
    if (samples.size() > static_cast<size_t>(INT32_MAX)) {
      return Fail(MakeError(KindInput, "a speech piece is too long to decode"));
    }
    const auto destroyStream = [](const SherpaOnnxOfflineStream* s) { SherpaOnnxDestroyOfflineStream(s); };
    std::unique_ptr<const SherpaOnnxOfflineStream, decltype(destroyStream)> stream(
        SherpaOnnxCreateOfflineStream(rec_), destroyStream);
    if (!stream) return Fail(MakeError(KindInternal, "sherpa-onnx could not create a stream"));
    SherpaOnnxAcceptWaveformOffline(stream.get(), kRate, samples.data(),
                                    static_cast<int32_t>(samples.size()));
    SherpaOnnxDecodeOfflineStream(rec_, stream.get());

    const auto destroyResult = [](const SherpaOnnxOfflineRecognizerResult* r) {
      SherpaOnnxDestroyOfflineRecognizerResult(r);
    };
    std::unique_ptr<const SherpaOnnxOfflineRecognizerResult, decltype(destroyResult)> r(
        SherpaOnnxGetOfflineStreamResult(stream.get()), destroyResult);
    if (!r) return Fail(MakeError(KindInternal, "sherpa-onnx gave no result"));

    decoded d;
    if (r->text != nullptr) d.Text = r->text;
    // A zero or negative count gives no tokens. n bounds every array copy, so each per-token list
    // has n entries, or none when its pointer is null, which buildTokens then treats as missing.
    const size_t n = r->count > 0 ? static_cast<size_t>(r->count) : 0;
    if (r->tokens_arr != nullptr) {
      // A null token string becomes an empty text, so the token list still keeps n entries in step
      // with the timestamps.
      for (size_t i = 0; i < n; ++i) d.Tokens.emplace_back(r->tokens_arr[i] ? r->tokens_arr[i] : "");
    }
    const auto copy = [n](const float* p) { return p ? std::vector<float>(p, p + n) : std::vector<float>{}; };
    d.Timestamps = copy(r->timestamps);
    d.Durations = copy(r->durations);
    d.LogProbs = copy(r->ys_log_probs);
    return d;
  }

 private:
  const SherpaOnnxOfflineRecognizer* rec_;
};

}  // namespace

// Example: base 10 with timestamps {0.1, 0.2} gives token starts 10.1 and 10.2, which are track
// times when base is the start of the decoded samples.
std::vector<Token> buildTokens(const decoded& d, double base) {
  std::vector<Token> out;
  const size_t n = d.Tokens.size();
  // Each Start is built from a timestamp, so a count mismatch drops every token rather than
  // pairing texts with the wrong times.
  if (n == 0 || d.Timestamps.size() != n) return out;
  const bool durations = d.Durations.size() == n;
  const bool logProbs = d.LogProbs.size() == n;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Token t;
    t.Text = d.Tokens[i];
    t.Start = base + d.Timestamps[i];
    if (durations) t.Duration = d.Durations[i];
    if (logProbs && !std::isnan(d.LogProbs[i])) t.LogProb = d.LogProbs[i];
    out.push_back(std::move(t));
  }
  return out;
}

parakeet::parakeet(std::unique_ptr<parakeetModel> rec, std::unique_ptr<VAD> vad, Options opts)
    : rec_(std::move(rec)), vad_(std::move(vad)), opts_(std::move(opts)) {}

// Closing here cancels a transcription still running on another thread and waits for it before the
// members are destroyed.
parakeet::~parakeet() { (void)Close(); }

quillon::Result<Result> parakeet::Transcribe(const Context& ctx, std::span<const float> samples,
                                             const ProgressFunc& progress) {
  return life_.run(ctx, kClosedMsg, [&](const Context& c) { return transcribe(c, samples, progress); });
}

Status parakeet::Close() {
  // The release runs only on the first Close, and only after a running transcription has left, so
  // no decode touches rec_ or vad_ after they are reset.
  life_.close([this] {
    rec_.reset();
    vad_.reset();
  });
  return {};
}

quillon::Result<std::optional<Segment>> parakeet::decodeChunk(std::span<const float> samples,
                                                              int64_t offset) {
  auto d = rec_->Decode(samples);
  if (!d) return Fail(d.error());
  // Whitespace-only or empty text gives no segment, though transcribe still counts the piece.
  const std::string_view text = text::TrimSpace(d->Text);
  if (text.empty()) return std::optional<Segment>();
  Segment seg;
  // Provisional bounds from the decoded samples: offset 12000 and 24000 samples give 0.75 s to
  // 2.25 s. transcribe then replaces them with the span bounds.
  seg.Start = static_cast<double>(offset) / kRate;
  seg.End = seg.Start + static_cast<double>(samples.size()) / kRate;
  seg.Text = std::string(text);
  // Tokens are shifted by the start of the decoded samples, context included, so their times are
  // track times.
  seg.Tokens = buildTokens(*d, seg.Start);
  return std::optional<Segment>(std::move(seg));
}

quillon::Result<Result> parakeet::transcribe(const Context& ctx, std::span<const float> samples,
                                             const ProgressFunc& progress) {
  // Non-finite samples fail with kind input before any progress is reported.
  if (auto st = checkFinite(samples); !st) return Fail(st.error());
  // Progress is reported at 0 first and at the whole length last, so a listener sees both ends
  // even when there are no pieces.
  reporter rep{progress, static_cast<int64_t>(samples.size())};
  rep.report(0, 0);

  Result res;
  res.Duration = static_cast<double>(samples.size()) / kRate;
  res.Model = std::string(ParakeetModelLabel);

  // The detector runs live as the span source: segmentation and decoding proceed together and no
  // list of all spans is kept.
  const SpanSource live = [&](const SpanFunc& fn) { return segmentSpeech(ctx, *vad_, opts_, samples, fn); };
  // p.d0 to p.d1 is the decoded range, with context around the speech; p.s0 to p.s1 is the speech
  // span itself. The segment takes the span bounds, widened to cover its tokens.
  auto st = forEachPiece(ctx, samples, opts_, live, [&](const piece& p) -> Status {
    auto seg =
        decodeChunk(samples.subspan(static_cast<size_t>(p.d0), static_cast<size_t>(p.d1 - p.d0)), p.d0);
    // Counted before the error check, so blank pieces count too.
    ++res.Chunks;
    if (!seg) return Fail(seg.error());
    if (*seg) {
      Segment& s = **seg;
      s.Start = static_cast<double>(p.s0) / kRate;
      s.End = static_cast<double>(p.s1) / kRate;
      // Example: a span of 5 to 6 s, decoded from 4.75 s, with one token at 0 lasting 3.5 gives
      // Start 4.75 and End 8.25.
      if (!s.Tokens.empty()) {
        s.Start = std::min(s.Start, s.Tokens.front().Start);
        s.End = std::max(s.End, s.Tokens.back().Start + s.Tokens.back().Duration);
      }
      res.Segments.push_back(std::move(s));
    }
    // Each piece advances progress to the end of its span, whether or not it gave a segment.
    rep.report(p.s1, static_cast<int>(res.Segments.size()));
    return {};
  });
  // A failure from a piece or from forEachPiece returns only the error; the segments gathered so
  // far are dropped.
  if (!st) return Fail(st.error());
  rep.report(static_cast<int64_t>(samples.size()), static_cast<int>(res.Segments.size()));
  return res;
}

quillon::Result<std::unique_ptr<Recognizer>> loadParakeet(const Config& cfg) {
  return recoverInto([&]() -> quillon::Result<std::unique_ptr<Recognizer>> {
    // Missing model files fail here, before the detector or the library is touched; the error
    // carries the path that was looked for.
    if (auto st = CheckModels(EngineParakeet, cfg.ModelsDir); !st) return Fail(st.error());
    Options opts;
    // The detector also checks that the library is the release our declarations describe.
    auto vad = newVAD(cfg.ModelsDir, opts);
    if (!vad) return Fail(vad.error());

    const std::filesystem::path dir = std::filesystem::path(cfg.ModelsDir) / ParakeetModelDir;
    const std::string encoder = (dir / "encoder.int8.onnx").string();
    const std::string decoder = (dir / "decoder.int8.onnx").string();
    const std::string joiner = (dir / "joiner.int8.onnx").string();
    const std::string tokens = (dir / "tokens.txt").string();
    int threads = cfg.Threads;
    // A value of zero or less means one thread per hardware thread; hardware_concurrency may
    // report 0, so at least 1 is used.
    if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

    // Fields not set below stay zeroed. The config only points into the path strings above, so
    // they must outlive the create call.
    SherpaOnnxOfflineRecognizerConfig c{};
    c.feat_config.sample_rate = kRate;
    c.feat_config.feature_dim = 80;
    c.model_config.transducer.encoder = encoder.c_str();
    c.model_config.transducer.decoder = decoder.c_str();
    c.model_config.transducer.joiner = joiner.c_str();
    c.model_config.tokens = tokens.c_str();
    c.model_config.num_threads = threads;
    c.model_config.provider = "cpu";
    c.model_config.model_type = "nemo_transducer";
    // c is not used after the create call, so this pointer into opts need not survive the move of
    // opts below.
    c.decoding_method = opts.DecodingMethod.c_str();
    const SherpaOnnxOfflineRecognizer* rec = SherpaOnnxCreateOfflineRecognizer(&c);
    if (rec == nullptr)
      return Fail(MakeError(KindModelLoad, "sherpa-onnx could not load Parakeet", dir.string()));
    // From here sherpaParakeet owns rec and destroys it when the recogniser's rec_ is reset or
    // destroyed.
    return std::unique_ptr<Recognizer>(
        new parakeet(std::make_unique<sherpaParakeet>(rec), std::move(*vad), std::move(opts)));
  });
}

quillon::Result<std::unique_ptr<Recognizer>> Load(const Config& cfg) {
  // Names are compared exactly, so "Parakeet" with a capital fails as an unknown engine.
  if (cfg.Engine.empty() || cfg.Engine == EngineWhisper) return loadWhisper(cfg);
  if (cfg.Engine == EngineParakeet) return loadParakeet(cfg);
  return Fail(MakeError(KindEngine, "unknown transcription engine"));
}

std::string NativeVersion() {
  // Either library may fail to report a version; each missing part becomes "unknown" instead of
  // failing.
  auto sherpa = ReadSherpaOnnxIdentity();
  std::string whisper = whispercpp::Version();
  // The engine calls sherpa-onnx through its own declarations, not through a separate wrapper
  // with a version of its own.
  return "sherpa-onnx " + (sherpa ? sherpa->Version : std::string("unknown")) + " (git " +
         (sherpa ? sherpa->Git : std::string("unknown")) + ", c-api unknown), whisper.cpp " +
         (whisper.empty() ? "unknown" : whisper);
}

}  // namespace quillon::asr
