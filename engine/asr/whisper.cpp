/*
 * Runs Whisper recognition over 16 kHz samples: a voice-activity detector finds speech spans, the
 * spans are packed into windows of at most GroupSeconds, each window is decoded on one of the
 * model's streams, and the decoded segments are mapped back to track time, measured, cleaned and
 * gathered into a Result. The language comes from a forced setting, from an earlier detection, or
 * from averaging whisper's probabilities over up to DetectWindows windows of speech. onStreams is
 * the shared work loop: items decode in any order while an after-step, run under its lock, takes
 * results up strictly in order, so events, counts and the first error match sequential work.
 * detectSession leaves speech spans and per-track languages in sessionSpans_ and perTrack_, keyed
 * by a track's data pointer and length, for later calls on the same buffers. decode runs each
 * model call alongside a watcher thread that aborts it when the context ends.
 */
#include <sched.h>

#include <algorithm>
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

// Every sample count here is at this rate; seconds are counts divided by it.
constexpr int64_t kRate = 16000;
constexpr size_t kDetectWindow = 480000;  // 30 s: whisper's whole input window
const std::string kClosedMsg = "closed during the work";

// Settings compare without surrounding white space and case-insensitively for ASCII letters only.
std::string lowerTrimmed(std::string_view s) { return text::AsciiLower(text::TrimSpace(s)); }

// Probabilities of the maps averaged by weight; empty when the weights add up to nothing.
LanguageMap combine(std::span<const LanguageMap> maps, std::span<const double> weights) {
  LanguageMap out;
  double total = 0;
  // Pairs past the shorter of the two spans are ignored.
  for (size_t i = 0; i < maps.size() && i < weights.size(); ++i) {
    total += weights[i];
    // A code absent from a map adds nothing from that map, so it counts as probability 0 there.
    // Example: {en 0.8, de 0.2} at weight 30 and {en 0.4, de 0.6} at weight 10 give en (24 + 4) /
    // 40 = 0.7 and de (6 + 6) / 40 = 0.3.
    for (const auto& [code, p] : maps[i]) out[code] += p * weights[i];
  }
  // Written as a negation so that a NaN total also yields the empty map.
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
    // When keep accepts no code, the default-constructed Detection is returned; chooseLanguage
    // treats its empty Language as no result.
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
    // A token whose end precedes its start gets duration 0 rather than a negative one.
    ws.Tokens.push_back(Token{t.Text, t.Start, std::max(t.End - t.Start, 0.0), t.LogP});
  }
  return ws;
}

// The real model behind the recogniser's model interface.
class boundModel final : public whisperModel {
 public:
  // Each override forwards to the owned whispercpp::Model unchanged.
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

// Returns the first integer in the file, or nothing when the file cannot be opened or does not
// start with a number. It is used here for the sysfs topology files.
std::optional<int> readNumber(const std::string& path) {
  std::ifstream in(path);
  int v = 0;
  if (in >> v) return v;
  return std::nullopt;
}

}  // namespace

// Counts distinct (package, core) pairs, so sibling CPUs of one core count once. Example: CPUs 0
// to 7 spread over cores 0 to 3 of package 0 give 4.
int physicalCores(std::span<const cpuPlace> cpus) {
  std::set<std::pair<int, int>> cores;
  for (const cpuPlace& c : cpus) cores.insert({c.package, c.core});
  return static_cast<int>(cores.size());
}

// Returns the physical cores among the CPUs this process may run on, and at least 1. When the
// affinity mask cannot be read, the hardware thread count (at least 1) is used instead.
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
    // The core number -1 - cpu differs for every CPU index, which keeps unreadable CPUs apart in
    // physicalCores.
    cpus.push_back(pkg && core ? cpuPlace{*pkg, *core} : cpuPlace{-1, -1 - cpu});
  }
  return std::max(1, physicalCores(cpus));
}

// Gives one stream per kMinStreamThreads threads, rounded down, and never fewer than one.
int streamsFor(int threads) { return std::max(1, threads / kMinStreamThreads); }

// Runs work(i, stream) for items 0 to n-1 on up to streams threads, each thread being one stream
// index, and hands items out in increasing order under mu. after(i) runs under the same lock once
// item i is done, so it can read what other items wrote. When after returns false, no further item
// is taken, though items already running finish.
void onStreams(size_t n, int streams, const std::function<void(size_t, int)>& work,
               const std::function<bool(size_t)>& after) {
  std::mutex mu;
  size_t next = 0;
  bool stop = false;
  // A fault ends the loop on every stream, and no further item is taken up: ParallelFor hands the
  // fault to the caller once all are done.
  bool faulted = false;
  const auto stream = [&](int s) {
    for (;;) {
      size_t i = 0;
      {
        std::lock_guard l(mu);
        // A requested stop and an exhausted queue both end this stream; items already handed out
        // still finish.
        if (stop || next >= n) return;
        i = next++;
      }
      try {
        // work runs without the lock, so the streams decode in parallel.
        work(i, s);
      } catch (...) {
        std::lock_guard l(mu);
        stop = faulted = true;
        throw;
      }
      std::lock_guard l(mu);
      // An item that finishes after another stream faulted skips its after-step.
      if (faulted) return;
      try {
        if (!after(i)) stop = true;
      } catch (...) {
        // The lock taken above is still held here, so the flags are set without taking it again.
        stop = faulted = true;
        throw;
      }
    }
  };
  // Uses at least one stream and at most one per item: n = 3 with streams = 8 gives 3 threads, and
  // n = 0 gives 1, whose loop returns at once.
  const auto k =
      static_cast<size_t>(std::clamp<int64_t>(streams, 1, static_cast<int64_t>(std::max<size_t>(n, 1))));
  if (k == 1) {
    // A single stream runs on the calling thread with stream index 0.
    stream(0);
    return;
  }
  ParallelFor("whisper-stream", k, k, [&](size_t s) { stream(static_cast<int>(s)); });
}

// Makes a plain weighted choice with no spoken-language restriction; it is used for each track's
// own detection in detectSession.
Detection bestLanguage(std::span<const LanguageMap> maps, std::span<const double> weights) {
  return mostProbable(combine(maps, weights));
}

// A best guess at or above SureLanguage stands. Otherwise, when the spoken languages together hold
// at least RestrictShare of the probability, the preferred language wins if it reaches
// PreferMinProb; failing that, the most probable spoken language is chosen.
Detection chooseLanguage(const WhisperOptions& wopts, std::span<const LanguageMap> maps,
                         std::span<const double> weights, std::string_view prefer) {
  const LanguageMap combined = combine(maps, weights);
  const Detection best = mostProbable(combined);
  // An empty combination yields an empty Language, which is returned as it is.
  if (best.Language.empty() || best.Probability >= wopts.SureLanguage) return best;
  double share = 0;
  for (const config::Language& l : config::kLanguages) {
    if (!config::IsSpokenLanguage(l.code)) continue;
    if (auto it = combined.find(std::string(l.code)); it != combined.end()) share += it->second;
  }
  // Too small a spoken share leaves the unrestricted best in place.
  if (share < wopts.RestrictShare) return best;
  if (config::IsSpokenLanguage(prefer)) {
    if (auto it = combined.find(std::string(prefer));
        it != combined.end() && it->second >= wopts.PreferMinProb) {
      return Detection{it->first, it->second};
    }
  }
  return mostProbable(combined, [](const std::string& code) { return config::IsSpokenLanguage(code); });
}

// Returns the language to force, or empty for detection. The setting is trimmed and lowered; empty
// and "auto" mean detect. A code that known rejects, or an empty known, also falls back to
// detection instead of failing. Example: " EN " gives "en" when known accepts it.
std::string forcedLanguage(std::string_view setting, const std::function<bool(const std::string&)>& known) {
  std::string code = lowerTrimmed(setting);
  if (code.empty() || code == "auto") return {};
  if (known && known(code)) return code;
  return {};
}

// Only spoken-language codes can be preferred; anything else, after trimming and lowering, means
// no preference.
std::string preferredLanguage(std::string_view setting) {
  std::string code = lowerTrimmed(setting);
  return config::IsSpokenLanguage(code) ? code : std::string();
}

// Joins the speech of the spans, in their order, into windows of exactly kDetectWindow samples
// that may cross span borders; a remainder becomes one shorter last window. With 70 s of speech
// and maxWindows 3 the windows are 30, 30 and 10 s. With maxWindows 2 they are 30 and 30 s, and
// the rest is never read.
std::vector<std::vector<float>> detectionAudio(std::span<const float> samples, std::span<const span> spans,
                                               int maxWindows) {
  std::vector<std::vector<float>> windows;
  std::vector<float> cur;
  const auto n = static_cast<int64_t>(samples.size());
  for (const span& sp : spans) {
    // Spans are clamped into the samples, so one whose end lies before its start contributes
    // nothing.
    int64_t a = std::clamp<int64_t>(sp.start, 0, n);
    const int64_t b = std::clamp<int64_t>(sp.end, a, n);
    while (a < b) {
      if (cur.empty()) cur.reserve(kDetectWindow);
      const auto take = std::min<int64_t>(b - a, static_cast<int64_t>(kDetectWindow - cur.size()));
      cur.insert(cur.end(), samples.begin() + a, samples.begin() + a + take);
      a += take;
      if (cur.size() == kDetectWindow) {
        windows.push_back(std::move(cur));
        // The moved-from vector is cleared so it is in a known empty state before reuse.
        cur.clear();
        if (static_cast<int>(windows.size()) >= maxWindows) return windows;
      }
    }
  }
  if (!cur.empty()) windows.push_back(std::move(cur));
  return windows;
}

// Computes the mean power between two track times in seconds, in dB relative to full scale: a
// constant amplitude of 0.1 gives 10 log10(0.01) = -20, and full scale gives 0. The times are
// truncated to sample indices and clamped into the track.
double levelDBFS(std::span<const float> samples, double start, double end) {
  const auto n = static_cast<int64_t>(samples.size());
  const int64_t a = std::clamp<int64_t>(static_cast<int64_t>(start * kRate), 0, n);
  const int64_t b = std::clamp<int64_t>(static_cast<int64_t>(end * kRate), a, n);
  // An empty range comes out at -120, the same level pure silence reaches through the 1e-12 floor
  // below.
  if (a == b) return -120;
  double sum = 0;
  for (int64_t i = a; i < b; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return 10 * std::log10(sum / static_cast<double>(b - a) + 1e-12);
}

std::vector<float> group::audio(std::span<const float> samples) const {
  // A single piece is copied straight from its range. Otherwise the pieces are appended in order;
  // their total is size, as packGroups counted it.
  if (parts.size() == 1) {
    const piece& p = parts.front();
    return {samples.begin() + p.d0, samples.begin() + p.d1};
  }
  std::vector<float> out;
  out.reserve(static_cast<size_t>(size));
  for (const piece& p : parts) out.insert(out.end(), samples.begin() + p.d0, samples.begin() + p.d1);
  return out;
}

// Maps one decoded segment from window time, where the group's pieces sit back to back from 0 s,
// to track time. A segment with tokens is rebuilt from its tokens and split wherever consecutive
// tokens fall in pieces that are not adjacent in the track, so no segment covers audio left out of
// the window. A segment without tokens keeps its text and is placed as a whole.
std::vector<windowSegment> group::place(const windowSegment& ws) const {
  std::vector<windowSegment> out;
  if (parts.empty()) return out;
  // A window time as (index of the piece that holds it, track sample).
  const auto at = [this](double t) -> std::pair<size_t, int64_t> {
    // Example: with pieces [1000, 17000) and [50000, 66000), window time 1.5 s is window sample
    // 24000, past the first piece's 16000, so it maps to 50000 + 8000 = 58000. Times past the end
    // clamp to the last piece's end.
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
    // A segment of white space only produces nothing.
    if (trimmed.empty()) return out;
    const auto [pi, s] = at(ws.Start);
    // The end is kept within the piece that holds the start, and never before the start.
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
      // segmentOf builds the shared Segment part from the tokens, and each part of the split gets
      // the window segment's no-speech probability.
      static_cast<Segment&>(w) = std::move(*seg);
      w.NoSpeech = ws.NoSpeech;
      out.push_back(std::move(w));
    }
    run.clear();
  };
  for (const Token& t : ws.Tokens) {
    const auto [pi, s] = at(t.Start);
    const int64_t e = std::clamp(at(t.Start + t.Duration).second, s, std::max(s, parts[pi].d1));
    // Pieces that follow each other directly in the track, one's end being the next one's start,
    // still form one run.
    if (!run.empty() && pi != runPiece) {
      const bool touching = pi == runPiece + 1 && parts[runPiece].d1 == parts[pi].d0;
      if (!touching) flush();
    }
    runPiece = pi;
    // Start and duration are now in track seconds, and the duration is held within the token's
    // piece.
    run.push_back(Token{t.Text, seconds(s), seconds(e - s), t.LogProb});
  }
  flush();
  return out;
}

// Packs the pieces made from the spans greedily, in order, into groups whose length stays within
// GroupSeconds: with a 30 s limit, pieces of 12, 12 and 10 s give groups of 24 and 10 s. A piece
// longer than the limit still gets a group of its own, because a new group is started only when
// the current one already holds something.
quillon::Result<std::vector<group>> packGroups(const Context& ctx, std::span<const float> samples,
                                               std::span<const span> spans, const Options& opts,
                                               const WhisperOptions& wopts) {
  const auto limit = static_cast<int64_t>(wopts.GroupSeconds * kRate);
  std::vector<group> groups;
  group g;
  // forEachPiece takes its spans through a callback source; this one replays the given spans and
  // stops at the first failing status.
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
  return groups;
}

// Moves one decoded window into res. Each segment is placed in track time and measured, the
// window's segments are cleaned together, the kept ones are appended, and the dropped and
// collapsed counts are added. Progress is then reported at the last piece's s1 with the segment
// count so far.
void takeUpWindow(std::span<const float> samples, const group& w, const std::vector<windowSegment>& segs,
                  const WhisperOptions& wopts, Result& res, reporter& rep) {
  std::vector<windowSegment> mapped;
  for (const windowSegment& ws : segs) {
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
}

namespace {

// Duration is the track length in seconds: 480000 samples give 30 s.
Result newResult(std::span<const float> samples) {
  Result res;
  res.Duration = static_cast<double>(samples.size()) / kRate;
  res.Model = std::string(WhisperModelLabel);
  return res;
}

// Orders segments by start; the sort is stable, so segments with equal starts keep their take-up
// order.
void sortSegments(Result& res) {
  std::stable_sort(res.Segments.begin(), res.Segments.end(),
                   [](const Segment& a, const Segment& b) { return a.Start < b.Start; });
}

}  // namespace

// Decodes every window of one track through decode, on up to streams streams, and gathers the
// result. Language and the final progress report are left to the caller.
quillon::Result<Result> decodeGrouped(const Context& ctx, std::span<const float> samples,
                                      std::span<const span> spans, const Options& opts,
                                      const WhisperOptions& wopts, reporter& rep, const WindowDecoder& decode,
                                      int streams) {
  Result res = newResult(samples);
  // Packing needs only the spans, so every window is known before the first is decoded.
  auto groups = packGroups(ctx, samples, spans, opts, wopts);
  if (!groups) return Fail(groups.error());

  // Windows finish in any order; they are taken up strictly in order, so the segments, the counts
  // and the progress are those of one window after the other, and the first failing window's
  // error is the one returned.
  std::vector<std::optional<quillon::Result<std::vector<windowSegment>>>> decoded(groups->size());
  std::vector<bool> ready(groups->size());  // under onStreams' lock: decoded[i] is written
  size_t taken = 0;
  // failed holds the outcome so far: true while no window has failed, then the first error.
  Status failed;
  onStreams(
      groups->size(), streams,
      [&](size_t i, int stream) {
        if (ctx.Done()) {
          // A cancelled context fills the slot with an error instead of decoding, so the take-up
          // still finds every slot written and stops at the first such slot.
          decoded[i] = Fail(canceledError(ctx));
          return;
        }
        const std::vector<float> window = (*groups)[i].audio(samples);
        decoded[i] = decode(window, stream);
      },
      [&](size_t i) {
        ready[i] = true;
        // Takes up every ready window from taken onward and stops at the first that is not yet
        // done; a window that finishes early waits here until the windows before it are in.
        for (; failed && taken < groups->size() && ready[taken]; ++taken) {
          auto& segs = *decoded[taken];
          // A window that failed still counts as a chunk.
          ++res.Chunks;
          if (!segs) {
            failed = Fail(segs.error());
            break;
          }
          takeUpWindow(samples, (*groups)[taken], *segs, wopts, res, rep);
          // The decoded segments are freed as soon as they are taken up.
          decoded[taken].reset();
        }
        // Returning false after a failure keeps onStreams from starting further windows.
        return static_cast<bool>(failed);
      });
  if (!failed) return Fail(failed.error());
  sortSegments(res);
  return res;
}

// moreVAD makes additional detectors on demand for segmenting tracks side by side.
whisperRec::whisperRec(std::unique_ptr<whisperModel> m, std::unique_ptr<VAD> vad, Options opts,
                       WhisperOptions wopts, std::string forced, std::string prefer, VADFactory moreVAD)
    : m_(std::move(m)),
      vad_(std::move(vad)),
      opts_(std::move(opts)),
      wopts_(wopts),
      forced_(std::move(forced)),
      prefer_(std::move(prefer)),
      moreVAD_(std::move(moreVAD)) {}

// Close is run so that the model and the detectors are released.
whisperRec::~whisperRec() { (void)Close(); }

quillon::Result<Result> whisperRec::Transcribe(const Context& ctx, std::span<const float> samples,
                                               const ProgressFunc& progress) {
  return life_.run(ctx, kClosedMsg, [&](const Context& c) { return transcribe(c, samples, progress); });
}

quillon::Result<Detection> whisperRec::DetectLanguage(const Context& ctx,
                                                      std::span<const std::span<const float>> tracks) {
  return life_.run(ctx, kClosedMsg, [&](const Context& c) { return detectSession(c, tracks); });
}

Status whisperRec::TranscribeTracks(const Context& ctx, std::span<const std::span<const float>> tracks,
                                    const TrackEvents& events) {
  return life_.run(ctx, kClosedMsg, [&](const Context& c) {
    // SharedQueue chooses between one decoding queue across all tracks and transcribing the tracks
    // one after another.
    return wopts_.SharedQueue ? transcribeTracks(c, tracks, events) : transcribeInTurn(c, tracks, events);
  });
}

// Sends Begin, progress and Done events for each track in order. A failing Begin, transcription or
// Done ends the run with that status, and later tracks are not begun.
Status whisperRec::transcribeInTurn(const Context& ctx, std::span<const std::span<const float>> tracks,
                                    const TrackEvents& events) {
  for (size_t k = 0; k < tracks.size(); ++k) {
    if (events.Begin) {
      if (auto st = events.Begin(k); !st) return st;
    }
    auto r = transcribe(ctx, tracks[k], [&](const Progress& p) {
      if (events.OnProgress) events.OnProgress(k, p);
    });
    if (!r) return Fail(r.error());
    if (events.Done) {
      if (auto st = events.Done(k, std::move(*r)); !st) return st;
    }
  }
  return {};
}

Status whisperRec::transcribeTracks(const Context& ctx, std::span<const std::span<const float>> tracks,
                                    const TrackEvents& events) {
  // Each track is prepared as transcribe() prepares it (spans, language, windows), all before the
  // first window is decoded; then the windows of every track, in track order, go to the streams as
  // one queue. Whatever finishes first, the work is taken up in the order of one track after the
  // other: the events, the results and the first error are those of transcribing in turn.
  struct trackWork {
    reporter rep;
    std::optional<quillon::Error> notFinite;  // fails before the track's first report
    std::optional<quillon::Error> failed;     // the preparation's error, after the first report
    bool prepared = false;
    std::vector<group> groups;
    Detection lang;
    whispercpp::Params params;
    Result res;
    size_t first = 0;  // the queue index of its first window
  };
  const size_t n = tracks.size();
  std::vector<trackWork> work(n);
  // An abort left from an earlier run would otherwise stop the first decode.
  m_->ClearAbort();
  // Tracks after the first that fails to prepare are never begun: in turn, they would not be.
  size_t begun = n;
  std::vector<bool> want(n, false);
  std::vector<std::optional<quillon::Result<std::vector<span>>>> spans(n);
  for (size_t k = 0; k < n; ++k) {
    const std::span<const float> samples = tracks[k];
    work[k].rep = reporter{events.OnProgress
                               ? ProgressFunc([&events, k](const Progress& p) { events.OnProgress(k, p); })
                               : ProgressFunc(),
                           static_cast<int64_t>(samples.size())};
    work[k].res = newResult(samples);
    // A track that is not finite ends preparation here: it and the tracks before it are begun, and
    // none after it.
    if (auto st = checkFinite(samples); !st) {
      work[k].notFinite = st.error();
      begun = k + 1;
      break;
    }
    // Spans left by detectSession for this exact buffer are used once and removed; tracks without
    // them go to the detectors.
    if (auto it = sessionSpans_.find({samples.data(), samples.size()}); it != sessionSpans_.end()) {
      spans[k] = std::move(it->second);
      sessionSpans_.erase(it);
    } else {
      want[k] = true;
    }
  }

  // The take-up: track k is begun, its windows taken up in order as they are ready, then it is
  // done and track k + 1 begun. The first track is begun before anything else is done, as it
  // would be in turn; later, under onStreams' lock.
  std::vector<std::optional<quillon::Result<std::vector<windowSegment>>>> decoded;
  std::vector<bool> ready;   // under onStreams' lock: decoded[i] is written
  size_t cur = 0, next = 0;  // the track being taken up, and its next window
  bool curBegun = false;
  Status failed;
  const auto takeUp = [&] {
    // takeUp runs under onStreams' lock during decoding, and unlocked only before and after it. It
    // advances as far as the finished work allows and returns false once anything has failed.
    while (failed && cur < begun) {
      trackWork& t = work[cur];
      if (!curBegun) {
        curBegun = true;
        if (events.Begin) {
          if (auto st = events.Begin(cur); !st) {
            failed = st;
            break;
          }
        }
        if (t.notFinite) {
          failed = Fail(*t.notFinite);
          break;
        }
        // A track's first report comes right after its Begin, as transcribe() reports 0 before its
        // work.
        t.rep.report(0, 0);
      }
      // A track not yet prepared holds the take-up until preparation has run.
      if (!t.prepared) break;
      if (t.failed) {
        failed = Fail(*t.failed);
        break;
      }
      if (next < t.groups.size()) {
        const size_t i = t.first + next;
        // The track's next window has not finished decoding; a later after-step resumes here.
        if (!ready[i]) break;
        auto& segs = *decoded[i];
        ++t.res.Chunks;
        if (!segs) {
          failed = Fail(segs.error());
          break;
        }
        takeUpWindow(tracks[cur], t.groups[next], *segs, wopts_, t.res, t.rep);
        decoded[i].reset();
        ++next;
        continue;
      }
      // With all its windows taken up, the track is finished as transcribe() finishes one: sorted,
      // given its language unless that is "auto", and reported complete.
      sortSegments(t.res);
      if (t.lang.Language != "auto") {
        t.res.Language = t.lang.Language;
        t.res.LanguageProbability = t.lang.Probability;
      }
      t.rep.report(static_cast<int64_t>(tracks[cur].size()), static_cast<int>(t.res.Segments.size()));
      if (events.Done) {
        if (auto st = events.Done(cur, std::move(t.res)); !st) {
          failed = st;
          break;
        }
      }
      // Moving to the next track resets the window index; that track's Begin comes on the next
      // pass.
      ++cur;
      next = 0;
      curBegun = false;
    }
    return static_cast<bool>(failed);
  };
  // Begins the first track, and fails early when it is not finite, before any detector runs.
  if (!takeUp()) return failed;

  // Detectors run only for the wanted tracks; the rest use their cached spans.
  auto found = speechSpansOf(ctx, tracks, want);
  for (size_t k = 0; k < begun; ++k) {
    trackWork& t = work[k];
    if (t.notFinite) break;
    t.prepared = true;
    // found is filled only for the wanted tracks, and spans only for the others.
    auto& sp = want[k] ? *found[k] : *spans[k];
    quillon::Status st;
    if (!sp) {
      st = Fail(sp.error());
    } else if (auto lang = language(ctx, tracks[k], *sp); !lang) {
      st = Fail(lang.error());
    } else if (auto groups = packGroups(ctx, tracks[k], *sp, opts_, wopts_); !groups) {
      st = Fail(groups.error());
    } else {
      t.lang = *lang;
      t.groups = std::move(*groups);
      t.params = whispercpp::Params{t.lang.Language,        streamThreads(),      wopts_.BeamSize,
                                    wopts_.TokenTimestamps, wopts_.NoSpeechThold, wopts_.LogprobThold,
                                    wopts_.EntropyThold,    wopts_.TemperatureInc};
    }
    if (!st) {
      t.failed = st.error();
      // A track whose preparation fails is the last one begun. Its error surfaces when the take-up
      // reaches it, after the earlier tracks are done.
      begun = k + 1;
    }
  }

  struct item {
    size_t track, window;
  };
  // Builds a flat queue of (track, window) in track order; work[k].first locates track k's windows
  // in it.
  std::vector<item> items;
  for (size_t k = 0; k < begun; ++k) {
    work[k].first = items.size();
    for (size_t g = 0; g < work[k].groups.size(); ++g) items.push_back({k, g});
  }
  decoded.resize(items.size());
  ready.resize(items.size());
  onStreams(
      items.size(), m_->Streams(),
      [&](size_t i, int stream) {
        if (ctx.Done()) {
          decoded[i] = Fail(canceledError(ctx));
          return;
        }
        const item& it = items[i];
        const std::vector<float> window = work[it.track].groups[it.window].audio(tracks[it.track]);
        // Each window decodes with the parameters of its own track.
        decoded[i] = decode(ctx, window, work[it.track].params, stream);
      },
      [&](size_t i) {
        ready[i] = true;
        return takeUp();
      });
  // Tracks without windows after the last one decoded, or when nothing was decoded at all.
  takeUp();
  // failed is the first failure in track order, or success.
  return failed;
}

// The model is closed before the detectors and the model itself are released.
Status whisperRec::Close() {
  life_.close([this] {
    if (m_) m_->Close();
    vad_.reset();
    moreVADs_.clear();
    m_.reset();
  });
  return {};
}

// Collects the spans that segmentSpeech reports for one track, or returns its error.
quillon::Result<std::vector<span>> whisperRec::speechSpans(const Context& ctx, std::span<const float> samples,
                                                           VAD& vad) {
  std::vector<span> spans;
  auto st = segmentSpeech(ctx, vad, opts_, samples, [&spans](const span& s) -> Status {
    spans.push_back(s);
    return {};
  });
  if (!st) return Fail(st.error());
  return spans;
}

// Segments the wanted tracks, side by side with one detector each when SharedQueue is set,
// otherwise all on vad_. Entries for tracks that are not wanted stay empty.
std::vector<std::optional<quillon::Result<std::vector<span>>>> whisperRec::speechSpansOf(
    const Context& ctx, std::span<const std::span<const float>> tracks, const std::vector<bool>& want) {
  std::vector<size_t> todo;
  for (size_t k = 0; k < tracks.size(); ++k) {
    if (want[k]) todo.push_back(k);
  }
  // The detector runs on one thread; a track of an hour takes it some seconds, which the other
  // tracks need not wait for.
  if (wopts_.SharedQueue && moreVAD_) {
    // Extra detectors are kept between calls, so a later call makes only those it still lacks: one
    // fewer than the tracks, since vad_ takes one.
    while (moreVADs_.size() + 1 < todo.size()) {
      auto v = moreVAD_();
      if (!v) break;  // one detector fewer: the tracks share those there are
      moreVADs_.push_back(std::move(*v));
    }
  }
  // With no wanted track this is 0 and nothing runs.
  const size_t detectors = std::min(todo.size(), wopts_.SharedQueue ? moreVADs_.size() + 1 : 1);
  std::vector<std::optional<quillon::Result<std::vector<span>>>> out(tracks.size());
  ParallelFor("whisper-vad", detectors, detectors, [&](size_t d) {
    VAD& vad = d == 0 ? *vad_ : *moreVADs_[d - 1];
    for (size_t j = d; j < todo.size(); j += detectors) out[todo[j]] = speechSpans(ctx, tracks[todo[j]], vad);
  });
  return out;
}

// Checks the samples, then finds the spans, taken from detectSession's cache when there is an
// entry for this buffer. It picks the language and decodes in windows; progress starts at 0 and
// ends at the track's full length.
quillon::Result<Result> whisperRec::transcribe(const Context& ctx, std::span<const float> samples,
                                               const ProgressFunc& progress) {
  if (auto st = checkFinite(samples); !st) return Fail(st.error());
  // A stale abort is cleared before the first model call.
  m_->ClearAbort();
  reporter rep{progress, static_cast<int64_t>(samples.size())};
  rep.report(0, 0);

  quillon::Result<std::vector<span>> spans;
  if (auto it = sessionSpans_.find({samples.data(), samples.size()}); it != sessionSpans_.end()) {
    spans = std::move(it->second);
    sessionSpans_.erase(it);
  } else {
    spans = speechSpans(ctx, samples, *vad_);
  }
  if (!spans) return Fail(spans.error());
  auto lang = language(ctx, samples, *spans);
  if (!lang) return Fail(lang.error());

  // Each stream's call gets an equal share of the threads.
  const whispercpp::Params params{lang->Language,         streamThreads(),      wopts_.BeamSize,
                                  wopts_.TokenTimestamps, wopts_.NoSpeechThold, wopts_.LogprobThold,
                                  wopts_.EntropyThold,    wopts_.TemperatureInc};
  auto res = decodeGrouped(
      ctx, samples, *spans, opts_, wopts_, rep,
      [&](std::span<const float> window, int stream) { return decode(ctx, window, params, stream); },
      m_->Streams());
  if (!res) return Fail(res.error());
  // The "auto" result of an undetermined language is not written into the result.
  if (lang->Language != "auto") {
    res->Language = lang->Language;
    res->LanguageProbability = lang->Probability;
  }
  rep.report(static_cast<int64_t>(samples.size()), static_cast<int>(res->Segments.size()));
  return res;
}

// Applies this precedence: the forced code with probability 1; then a choice detectSession made
// for this buffer; then, for a track with less than MinDetectSeconds of speech, the last detection
// this recogniser made. Only when none applies is this track's own audio detected.
quillon::Result<Detection> whisperRec::language(const Context& ctx, std::span<const float> samples,
                                                std::span<const span> spans) {
  if (!forced_.empty()) return Detection{forced_, 1};
  if (!samples.empty()) {
    if (auto it = perTrack_.find({samples.data(), samples.size()}); it != perTrack_.end()) return it->second;
  }
  int64_t speech = 0;
  for (const span& s : spans) speech += s.end - s.start;
  const double seconds = static_cast<double>(speech) / kRate;
  // A track with too little speech reuses the earlier detection when there is one.
  if (!detected_.empty() && seconds < wopts_.MinDetectSeconds) return Detection{detected_, detectedP_};

  auto windows = detectWindows(ctx, samples, spans);
  if (!windows) return Fail(windows.error());
  const Detection d = chooseLanguage(wopts_, windows->first, windows->second, prefer_);
  // When no language comes out, the result is "auto" with probability 0, which callers leave out
  // of the result.
  if (d.Language.empty()) return Detection{"auto", 0};
  // A short track sets the remembered language only when none is remembered yet.
  if (seconds >= wopts_.MinDetectSeconds || detected_.empty()) {
    detected_ = d.Language;
    detectedP_ = d.Probability;
  }
  return d;
}

// Example: 16 threads over 4 streams give 4 per call, and fewer threads than streams still give 1.
int whisperRec::streamThreads() const { return std::max(1, wopts_.Threads / std::max(1, m_->Streams())); }

quillon::Result<whisperRec::detections> whisperRec::detectWindows(const Context& ctx,
                                                                  std::span<const float> samples,
                                                                  std::span<const span> spans) {
  return detectAll(ctx, detectionAudio(samples, spans, wopts_.DetectWindows));
}

// Detects each window's language map on the streams. Returns the maps, in window order, with each
// window's length in seconds as its weight.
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
    // Items are handed out in order and those already running finish, so every slot that was never
    // started follows a failing one that is returned first.
    if (!probs[i]) break;  // not started after an earlier failure
    if (!*probs[i]) return Fail(probs[i]->error());
    out.first.push_back(std::move(**probs[i]));
    out.second.push_back(static_cast<double>(windows[i].size()) / kRate);
  }
  // A cancellation that arrives after the last window still fails the detection.
  if (ctx.Done()) return Fail(canceledError(ctx));
  return out;
}

// Detects one language for a whole session of tracks and records, for each track, the language
// that later transcription of that buffer uses. A track keeps its own language when it is sure and
// has at least MinDetectSeconds of speech, and takes the session's otherwise. The tracks' speech
// spans are kept for transcription too.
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
  // Every track up to the first with a sample that is not a number is segmented, side by side.
  std::optional<quillon::Error> notFinite;
  std::vector<bool> want(tracks.size(), false);
  for (size_t k = 0; k < tracks.size() && !notFinite; ++k) {
    if (auto st = checkFinite(tracks[k]); !st) {
      notFinite = st.error();
    } else {
      want[k] = true;
    }
  }
  auto found = speechSpansOf(ctx, tracks, want);
  // The windows of all tracks are gathered first and detected together, so that the streams stay
  // busy across the tracks; ends[k] is where track k's windows end.
  std::vector<std::vector<float>> windows;
  std::vector<size_t> ends;
  for (size_t k = 0; k < tracks.size(); ++k) {
    const std::span<const float> samples = tracks[k];
    // The first track that is not finite fails here, but only after the spans of the tracks before
    // it, whose errors come first.
    if (!want[k]) return Fail(*notFinite);
    auto& spans = *found[k];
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
  // from and ends[k] bound track k's slice of the windows and weights.
  for (size_t k = 0, from = 0; k < seen.size(); from = ends[k], ++k) {
    seen[k].own = bestLanguage(std::span(maps).subspan(from, ends[k] - from),
                               std::span(weights).subspan(from, ends[k] - from));
  }
  // The spans are kept even when no language comes out; in that case the per-track choices are
  // left as they were.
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
  // Runs on every exit from the block. finished is set under wmu first, so a watcher woken by
  // stop() sees it and does not abort; then the watcher is joined.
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
    // An aborted call and a call that fails after the context ended are both reported as
    // cancellation.
    if (Is(segs.error(), whispercpp::ErrAborted) || ctx.Done()) return Fail(canceledError(ctx));
    return Fail(MakeError(KindInternal, "whisper.cpp failed while decoding", {}, segs.error()));
  }
  std::vector<windowSegment> out;
  out.reserve(segs->size());
  for (const whispercpp::Segment& s : *segs) out.push_back(fromWhisper(s));
  return out;
}

// Checks the model files, then settles threads (cfg.Threads, then the Whisper options, then the
// usable cores) and streams (set explicitly, else one per kMinStreamThreads threads). It then
// loads the model and the first detector and binds the language settings.
quillon::Result<std::unique_ptr<Recognizer>> loadWhisper(const Config& cfg, int64_t whisperBytes) {
  return recoverInto([&]() -> quillon::Result<std::unique_ptr<Recognizer>> {
    // A size given in the configuration overrides the one passed in.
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
    // Extra detectors are built on demand from the same folder and options, captured by value so
    // the factory outlives cfg.
    VADFactory moreVAD = [dir = cfg.ModelsDir, opts] { return newVAD(dir, opts); };
    return std::unique_ptr<Recognizer>(
        new whisperRec(std::make_unique<boundModel>(std::move(*model)), std::move(*vad), opts, wopts,
                       std::move(forced), preferredLanguage(cfg.PreferredLanguage), std::move(moreVAD)));
  });
}

}  // namespace quillon::asr
