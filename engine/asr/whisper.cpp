#include <sched.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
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
  int Streams() const override { return m_.Streams(); }
  quillon::Result<std::map<std::string, double>> DetectLanguage(std::span<const float> samples, int threads,
                                                                int stream) override {
    return m_.DetectLanguage(samples, threads, stream);
  }
  quillon::Result<std::vector<whispercpp::Segment>> Transcribe(std::span<const float> samples,
                                                               const whispercpp::Params& params,
                                                               int stream) override {
    return m_.Transcribe(samples, params, stream);
  }

 private:
  whispercpp::Model m_;
};

std::optional<int> readNumber(const std::string& path) {
  std::ifstream in(path);
  int v = 0;
  if (in >> v) return v;
  return std::nullopt;
}

}  // namespace

int physicalCores(std::span<const cpuPlace> cpus) {
  std::set<std::pair<int, int>> cores;
  for (const cpuPlace& c : cpus) cores.insert({c.package, c.core});
  return static_cast<int>(cores.size());
}

int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) {
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  }
  // A CPU whose topology cannot be read counts as a core of its own: better one thread too many
  // than a machine left idle.
  std::vector<cpuPlace> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    const std::string dir = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    const auto pkg = readNumber(dir + "physical_package_id");
    const auto core = readNumber(dir + "core_id");
    cpus.push_back(pkg && core ? cpuPlace{*pkg, *core} : cpuPlace{-1, -1 - cpu});
  }
  return std::max(1, physicalCores(cpus));
}

int streamsFor(int threads) { return std::max(1, threads / kMinStreamThreads); }

void onStreams(size_t n, int streams, const std::function<void(size_t, int)>& work,
               const std::function<bool(size_t)>& after) {
  std::mutex mu;
  size_t next = 0;
  bool stop = false;
  const auto stream = [&](int s) {
    for (;;) {
      size_t i = 0;
      {
        std::lock_guard l(mu);
        if (stop || next >= n) return;
        i = next++;
      }
      work(i, s);
      std::lock_guard l(mu);
      if (!after(i)) stop = true;
    }
  };
  const auto k =
      static_cast<size_t>(std::clamp<int64_t>(streams, 1, static_cast<int64_t>(std::max<size_t>(n, 1))));
  if (k == 1) {
    stream(0);
    return;
  }
  ParallelFor("whisper-stream", k, k, [&](size_t s) { stream(static_cast<int>(s)); });
}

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
                                      const WhisperOptions& wopts, reporter& rep, const WindowDecoder& decode,
                                      int streams) {
  Result res;
  res.Duration = static_cast<double>(samples.size()) / kRate;
  res.Model = std::string(WhisperModelLabel);
  const auto limit = static_cast<int64_t>(wopts.GroupSeconds * kRate);

  // Packing needs only the spans, so every window is known before the first is decoded.
  std::vector<group> groups;
  group g;
  const SpanSource source = [spans](const SpanFunc& fn) -> Status {
    for (const span& s : spans) {
      if (auto st = fn(s); !st) return st;
    }
    return {};
  };
  auto st = forEachPiece(ctx, samples, opts, source, [&](const piece& p) -> Status {
    const int64_t len = p.d1 - p.d0;
    if (!g.parts.empty() && g.size + len > limit) groups.push_back(std::exchange(g, group{}));
    g.parts.push_back(p);
    g.size += len;
    return {};
  });
  if (!st) return Fail(st.error());
  if (!g.parts.empty()) groups.push_back(std::move(g));

  // Windows finish in any order; they are taken up strictly in order, so the segments, the counts
  // and the progress are those of one window after the other, and the first failing window's
  // error is the one returned.
  std::vector<std::optional<quillon::Result<std::vector<windowSegment>>>> decoded(groups.size());
  std::vector<bool> ready(groups.size());  // under onStreams' lock: decoded[i] is written
  size_t taken = 0;
  Status failed;
  onStreams(
      groups.size(), streams,
      [&](size_t i, int stream) {
        if (ctx.Done()) {
          decoded[i] = Fail(canceledError(ctx));
          return;
        }
        const std::vector<float> window = groups[i].audio(samples);
        decoded[i] = decode(window, stream);
      },
      [&](size_t i) {
        ready[i] = true;
        for (; failed && taken < groups.size() && ready[taken]; ++taken) {
          auto& segs = *decoded[taken];
          ++res.Chunks;
          if (!segs) {
            failed = Fail(segs.error());
            break;
          }
          const group& w = groups[taken];
          std::vector<windowSegment> mapped;
          for (const windowSegment& ws : *segs) {
            for (windowSegment& m : w.place(ws)) {
              m.LevelDB = levelDBFS(samples, m.Start, m.End);
              mapped.push_back(std::move(m));
            }
          }
          cleanResult c = clean(mapped, wopts);
          for (Segment& s : c.Kept) res.Segments.push_back(std::move(s));
          res.Dropped += c.Removed;
          res.Collapsed += c.Collapsed;
          rep.report(w.parts.back().s1, static_cast<int>(res.Segments.size()));
          decoded[taken].reset();
        }
        return static_cast<bool>(failed);
      });
  if (!failed) return Fail(failed.error());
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

  const whispercpp::Params params{lang->Language,         streamThreads(),      wopts_.BeamSize,
                                  wopts_.TokenTimestamps, wopts_.NoSpeechThold, wopts_.LogprobThold,
                                  wopts_.EntropyThold,    wopts_.TemperatureInc};
  auto res = decodeGrouped(
      ctx, samples, *spans, opts_, wopts_, rep,
      [&](std::span<const float> window, int stream) { return decode(ctx, window, params, stream); },
      m_->Streams());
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

int whisperRec::streamThreads() const { return std::max(1, wopts_.Threads / std::max(1, m_->Streams())); }

quillon::Result<whisperRec::detections> whisperRec::detectWindows(const Context& ctx,
                                                                  std::span<const float> samples,
                                                                  std::span<const span> spans) {
  return detectAll(ctx, detectionAudio(samples, spans, wopts_.DetectWindows));
}

quillon::Result<whisperRec::detections> whisperRec::detectAll(
    const Context& ctx, const std::vector<std::vector<float>>& windows) {
  std::vector<std::optional<quillon::Result<LanguageMap>>> probs(windows.size());
  onStreams(
      windows.size(), m_->Streams(),
      [&](size_t i, int stream) {
        if (ctx.Done()) {
          probs[i] = Fail(canceledError(ctx));
          return;
        }
        auto p = m_->DetectLanguage(windows[i], streamThreads(), stream);
        if (!p) p = Fail(MakeError(KindInternal, "language detection failed", {}, p.error()));
        probs[i] = std::move(p);
      },
      // One failure ends the detection: no further window is started.
      [&](size_t i) { return probs[i]->has_value(); });
  detections out;
  for (size_t i = 0; i < windows.size(); ++i) {
    if (!probs[i]) break;  // not started after an earlier failure
    if (!*probs[i]) return Fail(probs[i]->error());
    out.first.push_back(std::move(**probs[i]));
    out.second.push_back(static_cast<double>(windows[i].size()) / kRate);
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
  // The windows of all tracks are gathered first and detected together, so that the streams stay
  // busy across the tracks; ends[k] is where track k's windows end.
  std::vector<std::vector<float>> windows;
  std::vector<size_t> ends;
  for (std::span<const float> samples : tracks) {
    if (auto st = checkFinite(samples); !st) return Fail(st.error());
    auto spans = speechSpans(ctx, samples);
    if (!spans) return Fail(spans.error());
    int64_t speech = 0;
    for (const span& s : *spans) speech += s.end - s.start;
    for (auto& w : detectionAudio(samples, *spans, wopts_.DetectWindows)) windows.push_back(std::move(w));
    ends.push_back(windows.size());
    seen.push_back({samples, {}, static_cast<double>(speech) / kRate});
    if (!samples.empty()) trackSpans[{samples.data(), samples.size()}] = std::move(*spans);
  }
  auto detected = detectAll(ctx, windows);
  if (!detected) return Fail(detected.error());
  const auto& [maps, weights] = *detected;
  for (size_t k = 0, from = 0; k < seen.size(); from = ends[k], ++k) {
    seen[k].own = bestLanguage(std::span(maps).subspan(from, ends[k] - from),
                               std::span(weights).subspan(from, ends[k] - from));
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
                                                               const whispercpp::Params& params, int stream) {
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
    segs = m_->Transcribe(window, params, stream);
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
    if (auto st =
            CheckModels(EngineWhisper, cfg.ModelsDir, cfg.WhisperBytes > 0 ? cfg.WhisperBytes : whisperBytes);
        !st)
      return Fail(st.error());
    Options opts;
    WhisperOptions wopts;
    if (cfg.Whisper) wopts = *cfg.Whisper;
    if (cfg.Threads > 0) wopts.Threads = cfg.Threads;
    if (wopts.Threads <= 0) wopts.Threads = usableCores();
    auto vad = newVAD(cfg.ModelsDir, opts);
    if (!vad) return Fail(vad.error());
    const std::string path = (std::filesystem::path(cfg.ModelsDir) / WhisperModelFile).string();
    // The GPU switch asks for a GPU back-end; a library without one runs on the CPU.
    auto model = whispercpp::Load(path, true, wopts.FlashAttention);
    if (!model)
      return Fail(MakeError(KindModelLoad, "whisper.cpp could not load Whisper", path, model.error()));
    // Each stream holds a decoding state of its own (its caches and work buffers, not the weights).
    const int streams = wopts.Streams > 0 ? wopts.Streams : streamsFor(wopts.Threads);
    if (auto st = model->SetStreams(streams); !st)
      return Fail(MakeError(KindModelLoad, "whisper.cpp could not load Whisper", path, st.error()));
    std::string forced =
        forcedLanguage(cfg.Language, [](const std::string& c) { return whispercpp::KnownLanguage(c); });
    return std::unique_ptr<Recognizer>(
        new whisperRec(std::make_unique<boundModel>(std::move(*model)), std::move(*vad), std::move(opts),
                       wopts, std::move(forced), preferredLanguage(cfg.PreferredLanguage)));
  });
}

}  // namespace quillon::asr
