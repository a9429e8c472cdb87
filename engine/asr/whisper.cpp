#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <thread>

#include "common/text/utf8.h"
#include "common/thread/thread.h"
#include "engine/asr/clean.h"
#include "engine/asr/whisper_internal.h"

namespace quillon::asr {

namespace {

constexpr int64_t kRate = 16000;
constexpr size_t kDetectWindow = 480000;  // 30 s: whisper's whole input window
const std::string kClosedMsg = "closed during the work";

bool isRecordingLanguage(std::string_view code) {
  return std::find(std::begin(RecordingLanguages), std::end(RecordingLanguages), code) !=
         std::end(RecordingLanguages);
}

std::string lowerTrimmed(std::string_view s) {
  std::string out(text::TrimSpace(s));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Probabilities of the maps averaged by weight; empty when the weights add up to nothing.
LanguageMap combine(std::span<const LanguageMap> maps, std::span<const double> weights) {
  LanguageMap out;
  double total = 0;
  for (size_t i = 0; i < maps.size() && i < weights.size(); ++i) {
    total += weights[i];
    for (const auto& [code, p] : maps[i]) out[code] += p * weights[i];
  }
  if (!(total > 0)) return {};
  for (auto& [code, p] : out) p /= total;
  return out;
}

// The highest probability among the codes keep accepts; the map's byte order settles ties.
template <class Keep>
Detection mostProbable(const LanguageMap& combined, Keep keep) {
  Detection best;
  bool any = false;
  for (const auto& [code, p] : combined) {
    if (!keep(code)) continue;
    if (!any || p > best.Probability) best = Detection{code, p};
    any = true;
  }
  return best;
}

Detection mostProbable(const LanguageMap& combined) {
  return mostProbable(combined, [](const std::string&) { return true; });
}

windowSegment fromWhisper(const whispercpp::Segment& s) {
  windowSegment ws;
  ws.Start = s.Start;
  ws.End = s.End;
  ws.Text = s.Text;
  ws.NoSpeech = s.NoSpeechProb;
  ws.Tokens.reserve(s.Tokens.size());
  for (const whispercpp::Token& t : s.Tokens) {
    ws.Tokens.push_back(Token{t.Text, t.Start, std::max(t.End - t.Start, 0.0), t.LogP});
  }
  return ws;
}

// The real model behind the recogniser's model interface.
class boundModel final : public whisperModel {
 public:
  explicit boundModel(whispercpp::Model m) : m_(std::move(m)) {}
  void Abort() override { m_.Abort(); }
  void ClearAbort() override { m_.ClearAbort(); }
  void Close() override { m_.Close(); }
  quillon::Result<std::map<std::string, double>> DetectLanguage(std::span<const float> samples,
                                                                int threads) override {
    return m_.DetectLanguage(samples, threads);
  }
  quillon::Result<std::vector<whispercpp::Segment>> Transcribe(std::span<const float> samples,
                                                               const whispercpp::Params& params) override {
    return m_.Transcribe(samples, params);
  }

 private:
  whispercpp::Model m_;
};

}  // namespace

Detection bestLanguage(std::span<const LanguageMap> maps, std::span<const double> weights) {
  return mostProbable(combine(maps, weights));
}

Detection chooseLanguage(const WhisperOptions& wopts, std::span<const LanguageMap> maps,
                         std::span<const double> weights, std::string_view prefer) {
  const LanguageMap combined = combine(maps, weights);
  const Detection best = mostProbable(combined);
  if (best.Language.empty() || best.Probability >= wopts.SureLanguage) return best;
  double share = 0;
  for (std::string_view code : RecordingLanguages) {
    if (auto it = combined.find(std::string(code)); it != combined.end()) share += it->second;
  }
  if (share < wopts.RestrictShare) return best;
  if (isRecordingLanguage(prefer)) {
    if (auto it = combined.find(std::string(prefer));
        it != combined.end() && it->second >= wopts.PreferMinProb) {
      return Detection{it->first, it->second};
    }
  }
  return mostProbable(combined, [](const std::string& code) { return isRecordingLanguage(code); });
}

std::string forcedLanguage(std::string_view setting, const std::function<bool(const std::string&)>& known) {
  std::string code = lowerTrimmed(setting);
  if (code.empty() || code == "auto") return {};
  if (known && known(code)) return code;
  return {};
}

std::string preferredLanguage(std::string_view setting) {
  std::string code = lowerTrimmed(setting);
  return isRecordingLanguage(code) ? code : std::string();
}

std::vector<std::vector<float>> detectionAudio(std::span<const float> samples, std::span<const span> spans,
                                               int maxWindows) {
  std::vector<std::vector<float>> windows;
  std::vector<float> cur;
  const auto n = static_cast<int64_t>(samples.size());
  for (const span& sp : spans) {
    int64_t a = std::clamp<int64_t>(sp.start, 0, n);
    const int64_t b = std::clamp<int64_t>(sp.end, a, n);
    while (a < b) {
      if (cur.empty()) cur.reserve(kDetectWindow);
      const auto take = std::min<int64_t>(b - a, static_cast<int64_t>(kDetectWindow - cur.size()));
      cur.insert(cur.end(), samples.begin() + a, samples.begin() + a + take);
      a += take;
      if (cur.size() == kDetectWindow) {
        windows.push_back(std::move(cur));
        cur.clear();
        if (static_cast<int>(windows.size()) >= maxWindows) return windows;
      }
    }
  }
  if (!cur.empty()) windows.push_back(std::move(cur));
  return windows;
}

double levelDBFS(std::span<const float> samples, double start, double end) {
  const auto n = static_cast<int64_t>(samples.size());
  const int64_t a = std::clamp<int64_t>(static_cast<int64_t>(start * kRate), 0, n);
  const int64_t b = std::clamp<int64_t>(static_cast<int64_t>(end * kRate), a, n);
  if (a == b) return -120;
  double sum = 0;
  for (int64_t i = a; i < b; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return 10 * std::log10(sum / static_cast<double>(b - a) + 1e-12);
}

std::vector<float> group::audio(std::span<const float> samples) const {
  if (parts.size() == 1) {
    const piece& p = parts.front();
    return {samples.begin() + p.d0, samples.begin() + p.d1};
  }
  std::vector<float> out;
  out.reserve(static_cast<size_t>(size));
  for (const piece& p : parts) out.insert(out.end(), samples.begin() + p.d0, samples.begin() + p.d1);
  return out;
}

std::vector<windowSegment> group::place(const windowSegment& ws) const {
  std::vector<windowSegment> out;
  if (parts.empty()) return out;
  // A window time as (index of the piece that holds it, track sample).
  const auto at = [this](double t) -> std::pair<size_t, int64_t> {
    const auto w = static_cast<int64_t>(t * kRate + 0.5);
    int64_t offset = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
      const int64_t len = parts[i].d1 - parts[i].d0;
      if (w < offset + len || i + 1 == parts.size())
        return {i, parts[i].d0 + std::clamp<int64_t>(w - offset, 0, len)};
      offset += len;
    }
    return {0, parts.front().d0};  // not reached: the last piece takes whatever is left
  };
  const auto seconds = [](int64_t s) { return static_cast<double>(s) / kRate; };

  if (ws.Tokens.empty()) {
    const std::string_view trimmed = text::TrimSpace(ws.Text);
    if (trimmed.empty()) return out;
    const auto [pi, s] = at(ws.Start);
    const int64_t e = std::clamp(at(ws.End).second, s, std::max(s, parts[pi].d1));
    windowSegment seg;
    seg.Start = seconds(s);
    seg.End = seconds(e);
    seg.Text = std::string(trimmed);
    seg.NoSpeech = ws.NoSpeech;
    out.push_back(std::move(seg));
    return out;
  }

  std::vector<Token> run;
  size_t runPiece = 0;
  const auto flush = [&] {
    if (run.empty()) return;
    if (auto seg = segmentOf(run)) {
      windowSegment w;
      static_cast<Segment&>(w) = std::move(*seg);
      w.NoSpeech = ws.NoSpeech;
      out.push_back(std::move(w));
    }
    run.clear();
  };
  for (const Token& t : ws.Tokens) {
    const auto [pi, s] = at(t.Start);
    const int64_t e = std::clamp(at(t.Start + t.Duration).second, s, std::max(s, parts[pi].d1));
    if (!run.empty() && pi != runPiece) {
      const bool touching = pi == runPiece + 1 && parts[runPiece].d1 == parts[pi].d0;
      if (!touching) flush();
    }
    runPiece = pi;
    run.push_back(Token{t.Text, seconds(s), seconds(e - s), t.LogProb});
  }
  flush();
  return out;
}

quillon::Result<Result> decodeGrouped(const Context& ctx, std::span<const float> samples,
                                      std::span<const span> spans, const Options& opts,
                                      const WhisperOptions& wopts, reporter& rep,
                                      const WindowDecoder& decode) {
  Result res;
  res.Duration = static_cast<double>(samples.size()) / kRate;
  res.Model = std::string(WhisperModelLabel);
  const auto limit = static_cast<int64_t>(wopts.GroupSeconds * kRate);

  group g;
  const auto decodeGroup = [&]() -> Status {
    if (ctx.Done()) return Fail(canceledError(ctx));
    const std::vector<float> window = g.audio(samples);
    auto segs = decode(window);
    ++res.Chunks;
    if (!segs) return Fail(segs.error());
    std::vector<windowSegment> mapped;
    for (const windowSegment& ws : *segs) {
      for (windowSegment& m : g.place(ws)) {
        m.LevelDB = levelDBFS(samples, m.Start, m.End);
        mapped.push_back(std::move(m));
      }
    }
    cleanResult c = clean(mapped, wopts);
    for (Segment& s : c.Kept) res.Segments.push_back(std::move(s));
    res.Dropped += c.Removed;
    res.Collapsed += c.Collapsed;
    rep.report(g.parts.back().s1, static_cast<int>(res.Segments.size()));
    g = group{};
    return {};
  };

  const SpanSource source = [spans](const SpanFunc& fn) -> Status {
    for (const span& s : spans) {
      if (auto st = fn(s); !st) return st;
    }
    return {};
  };
  auto st = forEachPiece(ctx, samples, opts, source, [&](const piece& p) -> Status {
    const int64_t len = p.d1 - p.d0;
    if (!g.parts.empty() && g.size + len > limit) {
      if (auto s = decodeGroup(); !s) return s;
    }
    g.parts.push_back(p);
    g.size += len;
    return {};
  });
  if (!st) return Fail(st.error());
  if (!g.parts.empty()) {
    if (auto s = decodeGroup(); !s) return Fail(s.error());
  }
  std::stable_sort(res.Segments.begin(), res.Segments.end(),
                   [](const Segment& a, const Segment& b) { return a.Start < b.Start; });
  return res;
}

whisperRec::whisperRec(std::unique_ptr<whisperModel> m, std::unique_ptr<VAD> vad, Options opts,
                       WhisperOptions wopts, std::string forced, std::string prefer)
    : m_(std::move(m)),
      vad_(std::move(vad)),
      opts_(std::move(opts)),
      wopts_(wopts),
      forced_(std::move(forced)),
      prefer_(std::move(prefer)) {}

whisperRec::~whisperRec() { (void)Close(); }

quillon::Result<Result> whisperRec::Transcribe(const Context& ctx, std::span<const float> samples,
                                               const ProgressFunc& progress) {
  return life_.run(ctx, kClosedMsg, [&](const Context& c) { return transcribe(c, samples, progress); });
}

quillon::Result<Detection> whisperRec::DetectLanguage(const Context& ctx,
                                                      std::span<const std::span<const float>> tracks) {
  return life_.run(ctx, kClosedMsg, [&](const Context& c) { return detectSession(c, tracks); });
}

Status whisperRec::Close() {
  life_.close([this] {
    if (m_) m_->Close();
    vad_.reset();
    m_.reset();
  });
  return {};
}

quillon::Result<std::vector<span>> whisperRec::speechSpans(const Context& ctx,
                                                           std::span<const float> samples) {
  std::vector<span> spans;
  auto st = segmentSpeech(ctx, *vad_, opts_, samples, [&spans](const span& s) -> Status {
    spans.push_back(s);
    return {};
  });
  if (!st) return Fail(st.error());
  return spans;
}

quillon::Result<Result> whisperRec::transcribe(const Context& ctx, std::span<const float> samples,
                                               const ProgressFunc& progress) {
  if (auto st = checkFinite(samples); !st) return Fail(st.error());
  m_->ClearAbort();
  reporter rep{progress, static_cast<int64_t>(samples.size())};
  rep.report(0, 0);

  quillon::Result<std::vector<span>> spans;
  if (auto it = sessionSpans_.find({samples.data(), samples.size()}); it != sessionSpans_.end()) {
    spans = std::move(it->second);
    sessionSpans_.erase(it);
  } else {
    spans = speechSpans(ctx, samples);
  }
  if (!spans) return Fail(spans.error());
  auto lang = language(ctx, samples, *spans);
  if (!lang) return Fail(lang.error());

  const whispercpp::Params params{lang->Language,         wopts_.Threads,       wopts_.BeamSize,
                                  wopts_.TokenTimestamps, wopts_.NoSpeechThold, wopts_.LogprobThold,
                                  wopts_.EntropyThold,    wopts_.TemperatureInc};
  auto res = decodeGrouped(ctx, samples, *spans, opts_, wopts_, rep,
                           [&](std::span<const float> window) { return decode(ctx, window, params); });
  if (!res) return Fail(res.error());
  if (lang->Language != "auto") {
    res->Language = lang->Language;
    res->LanguageProbability = lang->Probability;
  }
  rep.report(static_cast<int64_t>(samples.size()), static_cast<int>(res->Segments.size()));
  return res;
}

quillon::Result<Detection> whisperRec::language(const Context& ctx, std::span<const float> samples,
                                                std::span<const span> spans) {
  if (!forced_.empty()) return Detection{forced_, 1};
  if (!samples.empty()) {
    if (auto it = perTrack_.find({samples.data(), samples.size()}); it != perTrack_.end()) return it->second;
  }
  int64_t speech = 0;
  for (const span& s : spans) speech += s.end - s.start;
  const double seconds = static_cast<double>(speech) / kRate;
  if (!detected_.empty() && seconds < wopts_.MinDetectSeconds) return Detection{detected_, detectedP_};

  auto windows = detectWindows(ctx, samples, spans);
  if (!windows) return Fail(windows.error());
  const Detection d = chooseLanguage(wopts_, windows->first, windows->second, prefer_);
  if (d.Language.empty()) return Detection{"auto", 0};
  if (seconds >= wopts_.MinDetectSeconds || detected_.empty()) {
    detected_ = d.Language;
    detectedP_ = d.Probability;
  }
  return d;
}

quillon::Result<std::pair<std::vector<LanguageMap>, std::vector<double>>> whisperRec::detectWindows(
    const Context& ctx, std::span<const float> samples, std::span<const span> spans) {
  std::pair<std::vector<LanguageMap>, std::vector<double>> out;
  for (const std::vector<float>& w : detectionAudio(samples, spans, wopts_.DetectWindows)) {
    if (ctx.Done()) return Fail(canceledError(ctx));
    auto probs = m_->DetectLanguage(w, wopts_.Threads);
    if (!probs) return Fail(MakeError(KindInternal, "language detection failed", {}, probs.error()));
    out.first.push_back(std::move(*probs));
    out.second.push_back(static_cast<double>(w.size()) / kRate);
  }
  if (ctx.Done()) return Fail(canceledError(ctx));
  return out;
}

quillon::Result<Detection> whisperRec::detectSession(const Context& ctx,
                                                     std::span<const std::span<const float>> tracks) {
  if (!forced_.empty()) return Detection{forced_, 1};
  struct trackDetection {
    std::span<const float> samples;
    Detection own;
    double seconds = 0;
  };
  std::vector<trackDetection> seen;
  std::map<trackKey, std::vector<span>> trackSpans;
  std::vector<LanguageMap> maps;
  std::vector<double> weights;
  for (std::span<const float> samples : tracks) {
    if (auto st = checkFinite(samples); !st) return Fail(st.error());
    auto spans = speechSpans(ctx, samples);
    if (!spans) return Fail(spans.error());
    int64_t speech = 0;
    for (const span& s : *spans) speech += s.end - s.start;
    auto windows = detectWindows(ctx, samples, *spans);
    if (!windows) return Fail(windows.error());
    seen.push_back(
        {samples, bestLanguage(windows->first, windows->second), static_cast<double>(speech) / kRate});
    maps.insert(maps.end(), std::make_move_iterator(windows->first.begin()),
                std::make_move_iterator(windows->first.end()));
    weights.insert(weights.end(), windows->second.begin(), windows->second.end());
    if (!samples.empty()) trackSpans[{samples.data(), samples.size()}] = std::move(*spans);
  }
  sessionSpans_ = std::move(trackSpans);
  const Detection session = chooseLanguage(wopts_, maps, weights, prefer_);
  if (session.Language.empty()) return Detection{"auto", 0};
  detected_ = session.Language;
  detectedP_ = session.Probability;
  std::map<trackKey, Detection> perTrack;
  for (const trackDetection& t : seen) {
    if (t.samples.empty()) continue;
    const bool sure = !t.own.Language.empty() && t.own.Probability >= wopts_.SureLanguage &&
                      t.seconds >= wopts_.MinDetectSeconds;
    perTrack[{t.samples.data(), t.samples.size()}] = sure ? t.own : session;
  }
  perTrack_ = std::move(perTrack);
  return session;
}

quillon::Result<std::vector<windowSegment>> whisperRec::decode(const Context& ctx,
                                                               std::span<const float> window,
                                                               const whispercpp::Params& params) {
  // The watcher aborts the running call when the context ends. It is stopped and joined before
  // this returns, and the finished mark under wmu keeps an abort from landing after the call.
  auto [watchCtx, stop] = Context::WithCancel(ctx);
  std::mutex wmu;
  bool finished = false;
  std::thread watcher = NamedThread("whisper-abort", [&, watchCtx] {
    watchCtx.Wait();
    std::lock_guard l(wmu);
    if (!finished) m_->Abort();
  });
  struct joiner {
    std::mutex& mu;
    bool& finished;
    CancelFunc& stop;
    std::thread& t;
    ~joiner() {
      {
        std::lock_guard l(mu);
        finished = true;
      }
      stop();
      t.join();
    }
  };
  quillon::Result<std::vector<whispercpp::Segment>> segs;
  {
    joiner j{wmu, finished, stop, watcher};
    segs = m_->Transcribe(window, params);
  }
  if (!segs) {
    if (Is(segs.error(), whispercpp::ErrAborted) || ctx.Done()) return Fail(canceledError(ctx));
    return Fail(MakeError(KindInternal, "whisper.cpp failed while decoding", {}, segs.error()));
  }
  std::vector<windowSegment> out;
  out.reserve(segs->size());
  for (const whispercpp::Segment& s : *segs) out.push_back(fromWhisper(s));
  return out;
}

quillon::Result<std::unique_ptr<Recognizer>> loadWhisper(const Config& cfg, int64_t whisperBytes) {
  return recoverInto([&]() -> quillon::Result<std::unique_ptr<Recognizer>> {
    if (auto st = CheckModels(EngineWhisper, cfg.ModelsDir, whisperBytes); !st) return Fail(st.error());
    Options opts;
    WhisperOptions wopts;
    if (cfg.Threads > 0) wopts.Threads = cfg.Threads;
    auto vad = newVAD(cfg.ModelsDir, opts);
    if (!vad) return Fail(vad.error());
    const std::string path = (std::filesystem::path(cfg.ModelsDir) / WhisperModelFile).string();
    // The GPU switch turns on flash attention too; a library without a GPU back-end runs on the CPU.
    auto model = whispercpp::Load(path, true);
    if (!model)
      return Fail(MakeError(KindModelLoad, "whisper.cpp could not load Whisper", path, model.error()));
    std::string forced =
        forcedLanguage(cfg.Language, [](const std::string& c) { return whispercpp::KnownLanguage(c); });
    return std::unique_ptr<Recognizer>(
        new whisperRec(std::make_unique<boundModel>(std::move(*model)), std::move(*vad), std::move(opts),
                       wopts, std::move(forced), preferredLanguage(cfg.PreferredLanguage)));
  });
}

}  // namespace quillon::asr
