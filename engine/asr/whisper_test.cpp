// The whisper recogniser's own rules over a scripted model and detector: window packing, mapping
// back to track time, language choice and caching, errors, cancellation and Close.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <set>
#include <stdexcept>
#include <thread>

#include "engine/asr/asr_testutil.h"
#include "engine/asr/whisper_internal.h"

namespace quillon::asr {
namespace {

using namespace std::chrono_literals;
constexpr int64_t kRate = 16000;

using testing::kindOf;
using testing::msgOf;

// ---------------------------------------------------------------------------------------------
// Language choice

TEST(ChooseLanguage, Rules) {
  const WhisperOptions w;
  struct Case {
    const char* name;
    std::vector<LanguageMap> maps;
    std::vector<double> weights;
    std::string prefer;
    std::string want;
    double wantP;
  } cases[] = {
      {"sure beats the preference", {{{"de", 0.85}, {"it", 0.05}}}, {30}, "it", "de", 0.85},
      {"preferred when the four dominate",
       {{{"de", 0.45}, {"it", 0.16}, {"en", 0.2}, {"es", 0.1}, {"fr", 0.06}}},
       {30},
       "it",
       "it",
       0.16},
      {"preferred too unlikely: best of the four",
       {{{"de", 0.45}, {"it", 0.14}, {"en", 0.22}, {"es", 0.1}, {"fr", 0.06}}},
       {30},
       "it",
       "en",
       0.22},
      {"the four too rare: best overall",
       {{{"de", 0.45}, {"ja", 0.2}, {"it", 0.15}, {"en", 0.2}}},
       {30},
       "it",
       "de",
       0.45},
      {"tie among the four: byte order", {{{"fr", 0.3}, {"es", 0.3}, {"de", 0.4}}}, {30}, "", "es", 0.3},
      {"tie overall: byte order", {{{"nl", 0.4}, {"de", 0.4}, {"en", 0.2}}}, {30}, "", "de", 0.4},
      {"weights combine windows", {{{"en", 1.0}}, {{"it", 1.0}}}, {30, 10}, "", "en", 0.75},
      {"weights combine windows, preferred", {{{"en", 1.0}}, {{"it", 1.0}}}, {30, 10}, "it", "it", 0.25},
      {"no weight: nothing", {{{"en", 1.0}}}, {0}, "it", "", 0},
      {"no windows: nothing", {}, {}, "", "", 0},
      {"no codes: nothing", {{}}, {10}, "", "", 0},
  };
  for (const auto& c : cases) {
    const Detection d = chooseLanguage(w, c.maps, c.weights, c.prefer);
    EXPECT_EQ(d.Language, c.want) << c.name;
    EXPECT_NEAR(d.Probability, c.wantP, 1e-12) << c.name;
  }
  // Without the lean, the best code wins even when it is not one of the four.
  const std::vector<LanguageMap> m{{{"de", 0.45}, {"it", 0.16}, {"en", 0.2}, {"es", 0.1}, {"fr", 0.06}}};
  EXPECT_EQ(bestLanguage(m, std::vector<double>{30}).Language, "de");
}

TEST(LanguageSettings, ForcedAndPreferred) {
  const auto known = [](const std::string& c) { return c == "it" || c == "en" || c == "de"; };
  struct Case {
    std::string setting, forced, preferred;
  } cases[] = {
      {"IT ", "it", "it"}, {" en\t", "en", "en"}, {"de", "de", ""}, {"auto", "", ""},
      {"AUTO", "", ""},    {"", "", ""},          {"xx", "", ""},   {"fr", "", "fr"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(forcedLanguage(c.setting, known), c.forced) << c.setting;
    EXPECT_EQ(preferredLanguage(c.setting), c.preferred) << c.setting;
  }
}

TEST(DetectionAudio, WindowsOfThirtySeconds) {
  std::vector<float> track(200 * kRate);
  for (size_t i = 0; i < track.size(); ++i) track[i] = static_cast<float>(i % 1000);
  const auto sizes = [&](std::vector<span> spans, int max) {
    std::vector<size_t> out;
    for (const auto& w : detectionAudio(track, spans, max)) out.push_back(w.size());
    return out;
  };
  // 45 s of speech: one full window and the rest.
  EXPECT_EQ(sizes({{0, 20 * kRate}, {40 * kRate, 65 * kRate}}, 3), (std::vector<size_t>{480000, 240000}));
  // 100 s of speech: collection stops at three full windows.
  EXPECT_EQ(sizes({{0, 100 * kRate}}, 3), (std::vector<size_t>{480000, 480000, 480000}));
  // Exactly 30 s: no empty window after it.
  EXPECT_EQ(sizes({{0, 30 * kRate}}, 3), (std::vector<size_t>{480000}));
  // Spans reaching past the track are clipped; nothing speech-like gives no window.
  EXPECT_EQ(sizes({{195 * kRate, 250 * kRate}}, 3), (std::vector<size_t>{5 * kRate}));
  EXPECT_TRUE(sizes({}, 3).empty());

  // The speech is laid end to end in span order.
  const auto w = detectionAudio(track, std::vector<span>{{10, 12}, {500, 501}}, 3);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], (std::vector<float>{10, 11, 500}));
}

// ---------------------------------------------------------------------------------------------
// Window packing and mapping

// Spans that each become one piece with its full context: 2 s apart, the first after 1 s.
std::vector<span> spansOfDecodeLengths(const std::vector<int64_t>& decodeLens, int64_t* trackLen) {
  std::vector<span> out;
  int64_t at = kRate;
  for (int64_t d : decodeLens) {
    const int64_t len = d - 8000;  // 0.25 s of context on each side
    out.push_back({at, at + len});
    at += len + 2 * kRate;
  }
  *trackLen = at;
  return out;
}

TEST(DecodeGrouped, PacksPiecesIntoWindows) {
  struct Case {
    const char* name;
    std::vector<int64_t> decodeLens;
    double groupSeconds;
    std::vector<size_t> windows;
  } cases[] = {
      {"10 s, 10 s, 9 s", {160000, 160000, 144000}, 28, {320000, 144000}},
      {"two halves fill one window", {224000, 224000}, 28, {448000}},
      {"one sample over: two windows", {224000, 224001}, 28, {224000, 224001}},
      {"short pieces share", {40000, 40000, 40000, 40000}, 28, {160000}},
      {"a piece over the limit is alone", {20000, 200000, 20000}, 10, {20000, 200000, 20000}},
  };
  for (const auto& c : cases) {
    int64_t n = 0;
    const auto spans = spansOfDecodeLengths(c.decodeLens, &n);
    const std::vector<float> track(static_cast<size_t>(n), 0.1f);
    WhisperOptions w;
    w.GroupSeconds = c.groupSeconds;
    std::vector<size_t> windows;
    reporter rep;
    auto res =
        decodeGrouped(Context::Background(), track, spans, Options{}, w, rep,
                      [&](std::span<const float> win, int) -> quillon::Result<std::vector<windowSegment>> {
                        windows.push_back(win.size());
                        return std::vector<windowSegment>{};
                      });
    ASSERT_TRUE(res) << c.name << ": " << res.error().Text();
    EXPECT_EQ(windows, c.windows) << c.name;
    EXPECT_EQ(res->Chunks, static_cast<int>(c.windows.size())) << c.name;
    EXPECT_EQ(res->Model, "whisper-large-v3-turbo-q5_0");
    EXPECT_DOUBLE_EQ(res->Duration, static_cast<double>(n) / kRate);
  }
}

TEST(DecodeGrouped, WindowAudioMappingLevelsCleaningAndProgress) {
  // Samples carry their own index so the window audio shows which track samples it holds; the
  // second span is quiet so its level is low.
  int64_t n = 0;
  const auto spans = spansOfDecodeLengths({40000, 40000}, &n);
  std::vector<float> track(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) track[i] = i < spans[1].start - 4000 ? 0.5f : 0.001f;
  std::vector<float> seenWindow;
  std::vector<Progress> progress;
  reporter rep{[&](const Progress& p) { progress.push_back(p); }, n};
  auto res =
      decodeGrouped(Context::Background(), track, spans, Options{}, WhisperOptions{}, rep,
                    [&](std::span<const float> win, int) -> quillon::Result<std::vector<windowSegment>> {
                      seenWindow.assign(win.begin(), win.end());
                      windowSegment late, early, invented;
                      // Window time 2.75 s lies 0.25 s into the second piece; 0.5 s into the first.
                      late.Text = " later words";
                      late.Start = 2.75;
                      late.End = 3.0;
                      early.Text = " early words";
                      early.Start = 0.5;
                      early.End = 1.0;
                      invented.Text = "Thank you.";  // a stock phrase over near-silence
                      invented.Start = 3.0;
                      invented.End = 3.5;
                      return std::vector<windowSegment>{late, early, invented};
                    });
  ASSERT_TRUE(res) << res.error().Text();
  ASSERT_EQ(seenWindow.size(), 80000u);
  EXPECT_EQ(seenWindow[39999], 0.5f);
  EXPECT_EQ(seenWindow[40000], 0.001f);
  ASSERT_EQ(res->Segments.size(), 2u);
  // Sorted by start; first piece decodes from 0.75 s, second from 5.25 s.
  EXPECT_EQ(res->Segments[0].Text, "early words");
  EXPECT_DOUBLE_EQ(res->Segments[0].Start, 1.25);
  EXPECT_DOUBLE_EQ(res->Segments[0].End, 1.75);
  EXPECT_EQ(res->Segments[1].Text, "later words");
  EXPECT_DOUBLE_EQ(res->Segments[1].Start, 5.0);
  EXPECT_DOUBLE_EQ(res->Segments[1].End, 5.25);
  EXPECT_EQ(res->Dropped, 1);
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_DOUBLE_EQ(progress[0].Fraction, static_cast<double>(spans[1].end) / static_cast<double>(n));
  EXPECT_EQ(progress[0].Segments, 2);
}

TEST(DecodeGrouped, ErrorsEndTheDecoding) {
  int64_t n = 0;
  const auto spans = spansOfDecodeLengths({250000, 250000}, &n);
  const std::vector<float> track(static_cast<size_t>(n), 0.1f);
  reporter rep;
  int calls = 0;
  auto res = decodeGrouped(Context::Background(), track, spans, Options{}, WhisperOptions{}, rep,
                           [&](std::span<const float>, int) -> quillon::Result<std::vector<windowSegment>> {
                             ++calls;
                             return Fail(MakeError(KindInternal, "boom"));
                           });
  ASSERT_FALSE(res);
  EXPECT_EQ(msgOf(res.error()), "boom");
  EXPECT_EQ(calls, 1);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  res = decodeGrouped(ctx, track, spans, Options{}, WhisperOptions{}, rep,
                      [&](std::span<const float>, int) -> quillon::Result<std::vector<windowSegment>> {
                        ADD_FAILURE() << "decoded after cancellation";
                        return std::vector<windowSegment>{};
                      });
  ASSERT_FALSE(res);
  EXPECT_EQ(kindOf(res.error()), "canceled");
}

// Windows decoded on several streams, finishing in reverse order, give what one stream gives:
// the same segments and counts, progress that only grows, and the first failing window's error.
TEST(DecodeGrouped, StreamsKeepTheSerialOrder) {
  int64_t n = 0;
  const auto spans = spansOfDecodeLengths({300000, 300000, 300000, 300000, 300000}, &n);
  // Each window's audio tells which one it is: window w holds the value w + 1.
  std::vector<float> track(static_cast<size_t>(n));
  for (size_t w = 0; w < spans.size(); ++w) {
    std::fill(track.begin() + spans[w].start - 4000, track.begin() + spans[w].end + 4000,
              static_cast<float>(w + 1));
  }
  struct outcome {
    std::vector<std::pair<std::string, double>> segments;
    std::vector<double> progress;
    int chunks = 0;
    std::string error;
  };
  const auto run = [&](int streams, std::set<int> failing) {
    outcome o;
    reporter rep{[&](const Progress& p) { o.progress.push_back(p.Fraction); }, n};
    auto res = decodeGrouped(
        Context::Background(), track, spans, Options{}, WhisperOptions{}, rep,
        [&](std::span<const float> win, int) -> quillon::Result<std::vector<windowSegment>> {
          const int w = static_cast<int>(win[0]) - 1;
          // Later windows finish first.
          if (streams > 1) std::this_thread::sleep_for(std::chrono::milliseconds(10 * (5 - w)));
          if (failing.contains(w)) return Fail(MakeError(KindInternal, fmt::format("window {}", w)));
          windowSegment ws;
          ws.Text = fmt::format(" window {}", w);
          ws.Start = 1;
          ws.End = 2;
          return std::vector<windowSegment>{ws};
        },
        streams);
    if (!res) {
      o.error = msgOf(res.error());
      return o;
    }
    for (const Segment& seg : res->Segments) o.segments.push_back({seg.Text, seg.Start});
    o.chunks = res->Chunks;
    return o;
  };
  const outcome serial = run(1, {});
  ASSERT_EQ(serial.segments.size(), 5u);
  EXPECT_EQ(serial.segments[4].first, "window 4");
  EXPECT_TRUE(std::is_sorted(serial.progress.begin(), serial.progress.end()));
  for (int streams : {2, 3, 8}) {
    const outcome side = run(streams, {});
    EXPECT_EQ(side.segments, serial.segments) << streams;
    EXPECT_EQ(side.progress, serial.progress) << streams;
    EXPECT_EQ(side.chunks, 5) << streams;
  }
  // Window 3 fails first in time, window 1 first in order: window 1's error ends the decoding.
  EXPECT_EQ(run(3, {1, 3}).error, "window 1");
  EXPECT_EQ(run(1, {1, 3}).error, "window 1");
}

TEST(Threads, PhysicalCoresAndStreams) {
  struct Case {
    std::vector<cpuPlace> cpus;
    int cores;
  } cases[] = {
      {{}, 0},
      {{{0, 0}, {0, 1}, {0, 2}, {0, 3}}, 4},
      {{{0, 0}, {0, 0}, {0, 1}, {0, 1}}, 2},  // two hardware threads per core
      {{{0, 0}, {1, 0}}, 2},                  // the same core id in two packages
  };
  for (const auto& c : cases) EXPECT_EQ(physicalCores(c.cpus), c.cores);
  EXPECT_GE(usableCores(), 1);
  for (auto [threads, streams] : {std::pair{1, 1}, {4, 1}, {7, 1}, {8, 2}, {12, 3}, {16, 4}}) {
    EXPECT_EQ(streamsFor(threads), streams) << threads;
  }
}

Token tok(std::string text, double start, double dur) { return Token{std::move(text), start, dur, -0.1}; }

TEST(GroupPlace, TokensMapToTheirPieces) {
  // Two pieces of 2 s each; "apart" leaves a gap between them in the track, "touching" does not.
  const group apart{{{20000, 44000, 16000, 48000}, {104000, 128000, 100000, 132000}}, 64000};
  const group touching{{{20000, 48000, 16000, 48000}, {48000, 76000, 48000, 80000}}, 64000};

  windowSegment ws;
  ws.NoSpeech = 0.3;
  ws.Tokens = {tok(" one", 0.5, 0.2), tok(" two", 1.0, 0.2), tok(" three", 2.5, 0.2)};
  const auto a = apart.place(ws);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].Text, "one two");
  EXPECT_DOUBLE_EQ(a[0].Start, 1.5);
  EXPECT_DOUBLE_EQ(a[0].End, 2.2);
  EXPECT_EQ(a[1].Text, "three");
  EXPECT_DOUBLE_EQ(a[1].Start, 6.75);
  EXPECT_DOUBLE_EQ(a[1].End, 6.95);
  EXPECT_DOUBLE_EQ(a[1].NoSpeech, 0.3);
  ASSERT_TRUE(a[1].Tokens[0].LogProb);
  EXPECT_DOUBLE_EQ(*a[1].Tokens[0].LogProb, -0.1);

  const auto t = touching.place(ws);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].Text, "one two three");
  EXPECT_DOUBLE_EQ(t[0].Start, 1.5);
  EXPECT_DOUBLE_EQ(t[0].End, 3.7);

  // A token running past its piece's audio is cut at the piece's end (3 s in the track).
  windowSegment over;
  over.Tokens = {tok(" long", 1.9, 0.5)};
  const auto o = apart.place(over);
  ASSERT_EQ(o.size(), 1u);
  EXPECT_DOUBLE_EQ(o[0].Tokens[0].Start, 2.9);
  EXPECT_DOUBLE_EQ(o[0].Tokens[0].Duration, 0.1);
  EXPECT_DOUBLE_EQ(o[0].End, 3.0);

  // Times past the window land at the end of the last piece.
  windowSegment late;
  late.Tokens = {tok(" late", 9.0, 1.0)};
  const auto l = apart.place(late);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_DOUBLE_EQ(l[0].Start, 132000.0 / kRate);
  EXPECT_DOUBLE_EQ(l[0].End, 132000.0 / kRate);

  // Blank runs make no segment.
  windowSegment blank;
  blank.Tokens = {tok(" ", 0.5, 0.1), tok(" real", 2.5, 0.1)};
  const auto b = apart.place(blank);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].Text, "real");
}

TEST(GroupPlace, SegmentsWithoutTokens) {
  const group apart{{{20000, 44000, 16000, 48000}, {104000, 128000, 100000, 132000}}, 64000};
  windowSegment ws;
  ws.Text = "  hello there ";
  ws.Start = 0.5;
  ws.End = 2.5;  // in the second piece: held at the end of the first
  ws.NoSpeech = 0.7;
  const auto p = apart.place(ws);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].Text, "hello there");
  EXPECT_DOUBLE_EQ(p[0].Start, 1.5);
  EXPECT_DOUBLE_EQ(p[0].End, 3.0);
  EXPECT_DOUBLE_EQ(p[0].NoSpeech, 0.7);
  EXPECT_TRUE(p[0].Tokens.empty());

  ws.Text = " \t";
  EXPECT_TRUE(apart.place(ws).empty());
}

TEST(LevelDBFS, Rules) {
  const std::vector<float> s(16000, 0.5f);
  EXPECT_NEAR(levelDBFS(s, 0, 0.5), 10 * std::log10(0.25 + 1e-12), 1e-9);
  EXPECT_EQ(levelDBFS(s, 0.5, 0.5), -120);
  EXPECT_EQ(levelDBFS(s, 2, 3), -120);  // past the track
  EXPECT_NEAR(levelDBFS(s, -1, 0.1), 10 * std::log10(0.25 + 1e-12), 1e-9);
  EXPECT_NEAR(levelDBFS(std::vector<float>(100, 0.0f), 0, 1), -120, 1e-9);
}

// ---------------------------------------------------------------------------------------------
// The recogniser over a scripted model and detector

// Shared with the test after the recogniser has taken ownership of the fakes.
struct script {
  script() { reset(); }
  // Back to a well-behaved model: English at 0.9, no segments.
  void reset() {
    detect = [](std::span<const float>) {
      return quillon::Result<LanguageMap>(LanguageMap{{"en", 0.9}, {"it", 0.1}});
    };
    transcribe = [](std::span<const float>) {
      return quillon::Result<std::vector<whispercpp::Segment>>(std::vector<whispercpp::Segment>{});
    };
    params.clear();
    detectCalls = clears = closes = 0;
    aborted = false;
    running = false;
  }

  std::mutex mu;
  // Language probabilities of a detection window.
  std::function<quillon::Result<LanguageMap>(std::span<const float>)> detect;
  std::function<quillon::Result<std::vector<whispercpp::Segment>>(std::span<const float>)> transcribe;
  std::vector<whispercpp::Params> params;
  int detectCalls = 0;
  int vadRuns = 0;   // tracks the detectors went through (one flush each)
  int moreVADs = 0;  // detectors made beside the first
  int clears = 0;
  int closes = 0;
  int streams = 1;  // the model's streams, taken by the recogniser as it is built
  std::atomic<bool> aborted{false};
  std::atomic<bool> running{false};
  // Speech spans the detector reports, by track length.
  std::map<size_t, std::vector<span>> spans;
};

class fakeModel final : public whisperModel {
 public:
  explicit fakeModel(std::shared_ptr<script> s) : s_(std::move(s)) {}
  void Abort() override { s_->aborted = true; }
  void ClearAbort() override {
    s_->aborted = false;
    std::lock_guard l(s_->mu);
    ++s_->clears;
  }
  void Close() override {
    std::lock_guard l(s_->mu);
    ++s_->closes;
  }
  int Streams() const override { return s_->streams; }
  quillon::Result<std::map<std::string, double>> DetectLanguage(std::span<const float> samples, int,
                                                                int) override {
    {
      std::lock_guard l(s_->mu);
      ++s_->detectCalls;
    }
    return s_->detect(samples);
  }
  quillon::Result<std::vector<whispercpp::Segment>> Transcribe(std::span<const float> samples,
                                                               const whispercpp::Params& p, int) override {
    {
      std::lock_guard l(s_->mu);
      s_->params.push_back(p);
    }
    s_->running = true;
    auto r = s_->transcribe(samples);
    s_->running = false;
    // As the binding does: a raised flag is an abort whatever the call returned.
    if (s_->aborted) return Fail(whispercpp::ErrAborted);
    return r;
  }

 private:
  std::shared_ptr<script> s_;
};

// Reports its track's scripted spans once the input is flushed.
class fakeVAD final : public VAD {
 public:
  explicit fakeVAD(std::shared_ptr<script> s) : s_(std::move(s)) {}
  void Reset() override {
    fed_ = 0;
    queue_.clear();
  }
  void AcceptWaveform(std::span<const float> samples) override { fed_ += samples.size(); }
  void Flush() override {
    std::lock_guard l(s_->mu);
    ++s_->vadRuns;
    for (const span& sp : s_->spans[fed_]) queue_.push_back({sp.start, sp.end - sp.start});
  }
  bool Empty() override { return queue_.empty(); }
  Segment Front() override { return queue_.front(); }
  void Pop() override { queue_.erase(queue_.begin()); }

 private:
  std::shared_ptr<script> s_;
  size_t fed_ = 0;
  std::vector<Segment> queue_;
};

std::unique_ptr<whisperRec> makeRec(const std::shared_ptr<script>& s, std::string forced = {},
                                    std::string prefer = {}, bool shared = true) {
  WhisperOptions w;
  w.Threads = 4;  // as the loader resolves it on a machine of four cores
  w.SharedQueue = shared;
  // Further detectors for tracks segmented side by side, counted in the script.
  VADFactory more = [s]() -> quillon::Result<std::unique_ptr<VAD>> {
    std::lock_guard l(s->mu);
    ++s->moreVADs;
    return std::unique_ptr<VAD>(std::make_unique<fakeVAD>(s));
  };
  return std::make_unique<whisperRec>(std::make_unique<fakeModel>(s), std::make_unique<fakeVAD>(s), Options{},
                                      w, std::move(forced), std::move(prefer), std::move(more));
}

// A track of the given length with one span of speech, registered with the detector.
std::vector<float> speechTrack(script& s, double seconds, double speechSeconds, float value = 0.1f) {
  const auto n = static_cast<size_t>(seconds * kRate);
  std::vector<float> t(n, value);
  s.spans[n] = {{kRate, kRate + static_cast<int64_t>(speechSeconds * kRate)}};
  return t;
}

whispercpp::Segment wsegment(std::string text, std::vector<std::pair<std::string, double>> toks) {
  whispercpp::Segment seg;
  seg.Text = std::move(text);
  for (auto& [t, at] : toks) seg.Tokens.push_back({1, t, at, at + 0.2, 0.9, -0.05});
  return seg;
}

TEST(WhisperRec, EmptyAndSilentTracks) {
  auto s = std::make_shared<script>();
  auto rec = makeRec(s);
  std::vector<Progress> got;
  auto r = rec->Transcribe(Context::Background(), {}, [&](const Progress& p) { got.push_back(p); });
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Segments.empty());
  EXPECT_EQ(r->Duration, 0);
  EXPECT_EQ(r->Chunks, 0);
  EXPECT_EQ(r->Language, "");
  EXPECT_FALSE(r->LanguageProbability);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().Fraction, 1);

  // Five seconds without speech: no call at all, no language.
  const std::vector<float> silent(5 * kRate, 0.0f);
  r = rec->Transcribe(Context::Background(), silent, nullptr);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Chunks, 0);
  EXPECT_EQ(r->Language, "");
  EXPECT_EQ(s->detectCalls, 0);
  EXPECT_TRUE(s->params.empty());
}

TEST(WhisperRec, TranscribesWithTheDetectedLanguage) {
  auto s = std::make_shared<script>();
  s->transcribe = [](std::span<const float>) {
    return quillon::Result<std::vector<whispercpp::Segment>>(
        std::vector<whispercpp::Segment>{wsegment(" Hello world", {{" Hello", 0.3}, {" world", 0.6}})});
  };
  auto rec = makeRec(s);
  const auto track = speechTrack(*s, 20, 4);
  std::vector<Progress> got;
  auto r = rec->Transcribe(Context::Background(), track, [&](const Progress& p) { got.push_back(p); });
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Language, "en");
  ASSERT_TRUE(r->LanguageProbability);
  EXPECT_DOUBLE_EQ(*r->LanguageProbability, 0.9);
  EXPECT_EQ(r->Chunks, 1);
  ASSERT_EQ(r->Segments.size(), 1u);
  // The piece decodes from 0.75 s (the span starts at 1 s).
  EXPECT_EQ(r->Segments[0].Text, "Hello world");
  EXPECT_DOUBLE_EQ(r->Segments[0].Start, 1.05);
  EXPECT_DOUBLE_EQ(r->Segments[0].End, 1.55);
  ASSERT_EQ(r->Segments[0].Tokens.size(), 2u);
  EXPECT_DOUBLE_EQ(r->Segments[0].Tokens[1].Duration, 0.2);

  ASSERT_EQ(s->params.size(), 1u);
  const whispercpp::Params& p = s->params[0];
  EXPECT_EQ(p.Language, "en");
  EXPECT_EQ(p.Threads, 4);
  EXPECT_EQ(p.BeamSize, 5);
  EXPECT_TRUE(p.TokenTimestamps);
  EXPECT_FLOAT_EQ(p.NoSpeechThold, 0.6f);
  EXPECT_FLOAT_EQ(p.LogprobThold, -1.0f);
  EXPECT_FLOAT_EQ(p.EntropyThold, 2.4f);
  EXPECT_FLOAT_EQ(p.TemperatureInc, 0.2f);
  EXPECT_EQ(s->clears, 1);

  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got.front().Fraction, 0);
  EXPECT_EQ(got.back().Fraction, 1);
  EXPECT_DOUBLE_EQ(got.back().Seconds, 20);
  EXPECT_EQ(got.back().Segments, 1);
}

TEST(WhisperRec, ForcedLanguageSkipsDetection) {
  auto s = std::make_shared<script>();
  auto rec = makeRec(s, "it");
  const auto track = speechTrack(*s, 20, 4);
  auto r = rec->Transcribe(Context::Background(), track, nullptr);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Language, "it");
  EXPECT_EQ(*r->LanguageProbability, 1);
  EXPECT_EQ(s->params.at(0).Language, "it");
  auto d = rec->DetectLanguage(Context::Background(), std::vector<std::span<const float>>{track});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Language, "it");
  EXPECT_EQ(s->detectCalls, 0);
}

TEST(WhisperRec, SessionDetectionAndPerTrackCache) {
  // The microphone (samples 0.1) sounds English with confidence, the system track (0.2) Italian;
  // the session leans Italian. The microphone keeps its own language only with 10 s of speech.
  // The windows of both tracks are detected on one stream or side by side on two, alike.
  for (const auto& [streams, micSpeech] : {std::pair{1, 12.0}, {1, 9.0}, {2, 12.0}, {2, 9.0}}) {
    auto s = std::make_shared<script>();
    s->streams = streams;
    s->detect = [](std::span<const float> w) {
      return quillon::Result<LanguageMap>(w[0] == 0.1f ? LanguageMap{{"en", 0.9}, {"it", 0.1}}
                                                       : LanguageMap{{"it", 0.95}, {"en", 0.05}});
    };
    auto rec = makeRec(s);
    const auto mic = speechTrack(*s, 40, micSpeech, 0.1f);
    const auto sys = speechTrack(*s, 45, 30, 0.2f);
    const std::vector<std::span<const float>> tracks{mic, sys};
    auto d = rec->DetectLanguage(Context::Background(), tracks);
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(d->Language, "it");
    const double w = micSpeech + 30;
    EXPECT_NEAR(d->Probability, (0.1 * micSpeech + 0.95 * 30) / w, 1e-9);
    const int detectCalls = s->detectCalls;
    EXPECT_EQ(detectCalls, 2);

    auto r = rec->Transcribe(Context::Background(), mic, nullptr);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Language, micSpeech >= 10 ? "en" : "it") << micSpeech;
    r = rec->Transcribe(Context::Background(), sys, nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Language, "it");
    EXPECT_EQ(s->detectCalls, detectCalls) << "the cache was not used";

    // A copy of the microphone buffer is another track: short speech reuses the session language.
    const std::vector<float> copy = mic;
    r = rec->Transcribe(Context::Background(), copy, nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Language, micSpeech >= 10 ? "en" : "it");
    EXPECT_EQ(s->detectCalls, micSpeech >= 10 ? detectCalls + 1 : detectCalls);
  }
}

TEST(WhisperRec, SessionDetectionSpansServeTheTranscription) {
  auto s = std::make_shared<script>();
  s->detect = [](std::span<const float>) { return quillon::Result<LanguageMap>(LanguageMap{{"en", 0.9}}); };
  s->transcribe = [](std::span<const float> w) {
    return quillon::Result<std::vector<whispercpp::Segment>>(std::vector<whispercpp::Segment>{
        wsegment(" Hello", {{" Hello", 0.1 + static_cast<double>(w.size()) / kRate / 100}})});
  };
  auto rec = makeRec(s);
  const auto mic = speechTrack(*s, 40, 12, 0.1f);
  const auto sys = speechTrack(*s, 45, 30, 0.2f);
  ASSERT_TRUE(rec->DetectLanguage(Context::Background(), std::vector<std::span<const float>>{mic, sys}));
  EXPECT_EQ(s->vadRuns, 2);
  auto first = rec->Transcribe(Context::Background(), mic, nullptr);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(rec->Transcribe(Context::Background(), sys, nullptr));
  EXPECT_EQ(s->vadRuns, 2) << "the detector ran again for a track the session detection saw";

  // The spans are taken once: a second transcription of the buffer runs the detector and gives the
  // same transcript.
  auto again = rec->Transcribe(Context::Background(), mic, nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ(s->vadRuns, 3);
  ASSERT_EQ(first->Segments.size(), 1u);
  ASSERT_EQ(again->Segments.size(), 1u);
  EXPECT_EQ(again->Segments[0].Text, first->Segments[0].Text);
  EXPECT_DOUBLE_EQ(again->Segments[0].Start, first->Segments[0].Start);
  EXPECT_DOUBLE_EQ(again->Segments[0].End, first->Segments[0].End);
  EXPECT_EQ(again->Segments[0].Tokens.size(), first->Segments[0].Tokens.size());
  EXPECT_EQ(again->Language, first->Language);
}

TEST(WhisperRec, ShortTrackNeverReplacesAnEarlierDetection) {
  auto s = std::make_shared<script>();
  s->detect = [](std::span<const float> w) {
    return quillon::Result<LanguageMap>(w[0] == 0.1f ? LanguageMap{{"fr", 0.9}} : LanguageMap{{"es", 0.9}});
  };
  auto rec = makeRec(s);
  // First a short track alone: detected for itself and remembered, since nothing was before.
  const auto shortES = speechTrack(*s, 10, 5, 0.2f);
  auto r = rec->Transcribe(Context::Background(), shortES, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Language, "es");
  // A long French track replaces it; a later short track reuses French without detecting.
  const auto longFR = speechTrack(*s, 30, 20, 0.1f);
  r = rec->Transcribe(Context::Background(), longFR, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Language, "fr");
  const int calls = s->detectCalls;
  const auto shortOther = speechTrack(*s, 12, 5, 0.2f);
  r = rec->Transcribe(Context::Background(), shortOther, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Language, "fr");
  EXPECT_EQ(s->detectCalls, calls);
}

TEST(WhisperRec, SessionWithoutSpeechIsAuto) {
  auto s = std::make_shared<script>();
  auto rec = makeRec(s);
  const std::vector<float> a(3 * kRate, 0.0f), b;
  auto d = rec->DetectLanguage(Context::Background(), std::vector<std::span<const float>>{a, b});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Language, "auto");
  EXPECT_EQ(d->Probability, 0);
}

TEST(WhisperRec, Failures) {
  struct Case {
    const char* name;
    std::function<void(script&)> setup;
    std::function<std::vector<float>(script&)> track;
    std::string kind, msg;
  } cases[] = {
      {"decoder failure",
       [](script& s) {
         s.transcribe = [](std::span<const float>) -> quillon::Result<std::vector<whispercpp::Segment>> {
           return Fail("whispercpp: whisper_full failed (code -6)");
         };
       },
       [](script& s) { return speechTrack(s, 10, 3); }, "internal", "whisper.cpp failed while decoding"},
      {"detection failure",
       [](script& s) {
         s.detect = [](std::span<const float>) -> quillon::Result<LanguageMap> {
           return Fail("whispercpp: whisper_pcm_to_mel failed (code -1)");
         };
       },
       [](script& s) { return speechTrack(s, 10, 3); }, "internal", "language detection failed"},
      {"non-finite sample", [](script&) {},
       [](script& s) {
         auto t = speechTrack(s, 10, 3);
         t[3] = std::numeric_limits<float>::quiet_NaN();
         return t;
       },
       "input", "sample 3 is not a finite number"},
      {"fault in our code",
       [](script& s) {
         s.transcribe = [](std::span<const float>) -> quillon::Result<std::vector<whispercpp::Segment>> {
           throw std::out_of_range("boom");
         };
       },
       [](script& s) { return speechTrack(s, 10, 3); }, "internal", ""},
      {"abort error without cancellation",
       [](script& s) {
         s.transcribe = [](std::span<const float>) -> quillon::Result<std::vector<whispercpp::Segment>> {
           return Fail(whispercpp::ErrAborted);
         };
       },
       [](script& s) { return speechTrack(s, 10, 3); }, "canceled", ""},
  };
  for (const auto& c : cases) {
    auto s = std::make_shared<script>();
    c.setup(*s);
    auto rec = makeRec(s);
    const auto track = c.track(*s);
    auto r = rec->Transcribe(Context::Background(), track, nullptr);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(kindOf(r.error()), c.kind) << c.name << ": " << r.error().Text();
    if (!c.msg.empty()) {
      EXPECT_EQ(msgOf(r.error()), c.msg) << c.name;
    }
    // A failure leaves the recogniser usable.
    s->reset();
    const auto fine = speechTrack(*s, 10, 3);
    EXPECT_TRUE(rec->Transcribe(Context::Background(), fine, nullptr)) << c.name;
  }
}

// The scripted decoder blocks until the recogniser aborts it, like whisper stopping at its
// abort callback.
void blockUntilAborted(script& s) {
  s.transcribe = [&s](std::span<const float>) -> quillon::Result<std::vector<whispercpp::Segment>> {
    while (!s.aborted) std::this_thread::sleep_for(1ms);
    return std::vector<whispercpp::Segment>{};  // whisper stops early and reports success
  };
}

void waitRunning(script& s) {
  while (!s.running) std::this_thread::sleep_for(1ms);
}

TEST(WhisperRec, CancellationAbortsTheRunningCall) {
  auto s = std::make_shared<script>();
  blockUntilAborted(*s);
  auto rec = makeRec(s);
  const auto track = speechTrack(*s, 10, 3);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([&, cancel = cancel] {
    waitRunning(*s);
    cancel();
  });
  auto r = rec->Transcribe(ctx, track, nullptr);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(kindOf(r.error()), "canceled");
  EXPECT_TRUE(Is(r.error(), ErrCanceled));

  // A deadline ends it the same way.
  auto [dctx, dcancel] = Context::WithTimeout(Context::Background(), 50ms);
  r = rec->Transcribe(dctx, track, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(kindOf(r.error()), "canceled");
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
  dcancel();

  // The flag is cleared at the start of the next call, which then runs normally.
  EXPECT_TRUE(s->aborted);
  s->reset();
  s->aborted = true;
  EXPECT_TRUE(rec->Transcribe(Context::Background(), track, nullptr));
}

TEST(WhisperRec, TheWatcherLeavesFinishedCallsAlone) {
  // Stopping the watcher after each call must not raise the abort flag, or the next window of the
  // same track would stop at once.
  auto s = std::make_shared<script>();
  auto rec = makeRec(s);
  int64_t n = 0;
  const auto spans = spansOfDecodeLengths({250000, 250000, 250000}, &n);
  const std::vector<float> track(static_cast<size_t>(n), 0.1f);
  s->spans[track.size()] = spans;
  auto r = rec->Transcribe(Context::Background(), track, nullptr);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Chunks, 3);
  EXPECT_FALSE(s->aborted);
}

TEST(WhisperRec, CloseDuringWork) {
  auto s = std::make_shared<script>();
  blockUntilAborted(*s);
  auto rec = makeRec(s);
  const auto track = speechTrack(*s, 10, 3);
  std::thread t([&] {
    waitRunning(*s);
    EXPECT_TRUE(rec->Close());
  });
  auto r = rec->Transcribe(Context::Background(), track, nullptr);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(kindOf(r.error()), "closed");
  EXPECT_EQ(msgOf(r.error()), "closed during the work");
  EXPECT_EQ(s->closes, 1);

  r = rec->Transcribe(Context::Background(), track, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "asr: closed");
  auto d = rec->DetectLanguage(Context::Background(), std::vector<std::span<const float>>{track});
  ASSERT_FALSE(d);
  EXPECT_EQ(kindOf(d.error()), "closed");
  EXPECT_TRUE(rec->Close());
  EXPECT_EQ(s->closes, 1);
}

// ---------------------------------------------------------------------------------------------
// Several tracks in one queue

// Two tracks of windows that tell which they are: the microphone's window w holds the value
// 1 + w, the system track's 11 + w; the system track has other decode lengths, so another length.
struct twoTracks {
  std::vector<float> mic, sys;
};
twoTracks queuedTracks(script& s) {
  twoTracks t;
  const auto make = [&s](std::vector<int64_t> lens, float base) {
    int64_t n = 0;
    const auto spans = spansOfDecodeLengths(lens, &n);
    std::vector<float> track(static_cast<size_t>(n), 0.0f);
    for (size_t w = 0; w < spans.size(); ++w) {
      std::fill(track.begin() + spans[w].start - 4000, track.begin() + spans[w].end + 4000,
                base + static_cast<float>(w));
    }
    s.spans[track.size()] = spans;
    return track;
  };
  t.mic = make({300000, 300000, 300000}, 1);  // an odd number of windows
  t.sys = make({310000, 310000}, 11);
  return t;
}

// Everything a caller sees of TranscribeTracks: the events in order and the outcome.
std::vector<std::string> runQueued(whisperRec& rec, const twoTracks& t, std::optional<size_t> refuse = {}) {
  std::vector<std::string> seen;
  TrackEvents ev;
  ev.Begin = [&](size_t k) -> Status {
    seen.push_back(fmt::format("begin {}", k));
    if (refuse == k) return Fail(Error("refused"));
    return {};
  };
  ev.OnProgress = [&](size_t k, const Progress& p) {
    seen.push_back(fmt::format("progress {} {:.6f} {}", k, p.Fraction, p.Segments));
  };
  ev.Done = [&](size_t k, Result&& r) -> Status {
    std::string segs;
    for (const Segment& sg : r.Segments) segs += fmt::format(" [{:.4f} {}]", sg.Start, sg.Text);
    seen.push_back(fmt::format("done {} {} chunks {} {}:{}", k, r.Language, r.Chunks, r.Dropped, segs));
    return {};
  };
  const std::vector<std::span<const float>> tracks{t.mic, t.sys};
  auto st = rec.TranscribeTracks(Context::Background(), tracks, ev);
  seen.push_back(st ? std::string("ok") : "error " + st.error().Text());
  return seen;
}

// Windows of both tracks decoded side by side, finishing in reverse order, give what transcribing
// the tracks in turn one window at a time gives: the same events, results and first error.
TEST(WhisperQueue, KeepsTheTracksInTurn) {
  struct Case {
    const char* name;
    std::set<int> failing;  // window values whose decoding fails
    std::optional<size_t> refuse;
  } cases[] = {
      {"all well", {}, {}},
      {"the microphone's last window fails after the system's first", {3, 11}, {}},
      {"the system track fails after the microphone is done", {12}, {}},
      {"the caller refuses the system track", {}, 1},
  };
  for (const Case& c : cases) {
    const auto outcome = [&](int streams, bool shared) {
      auto s = std::make_shared<script>();
      s->streams = streams;
      const twoTracks t = queuedTracks(*s);
      s->transcribe =
          [&, streams](std::span<const float> win) -> quillon::Result<std::vector<whispercpp::Segment>> {
        const int v = static_cast<int>(win[0]);
        // Later windows finish first when there are streams to let them.
        if (streams > 1) std::this_thread::sleep_for(std::chrono::milliseconds(20 - v));
        if (c.failing.contains(v)) return Fail(fmt::format("window {}", v));
        return std::vector<whispercpp::Segment>{
            wsegment(fmt::format(" window {}", v), {{fmt::format(" w{}", v), 1.0}})};
      };
      auto rec = makeRec(s, {}, {}, shared);
      return runQueued(*rec, t, c.refuse);
    };
    const auto inTurn = outcome(1, false);
    ASSERT_GT(inTurn.size(), 3u) << c.name;
    for (int streams : {1, 2, 3})
      EXPECT_EQ(outcome(streams, true), inTurn) << c.name << ", streams " << streams;
  }
}

TEST(WhisperQueue, AWindowOfTheNextTrackRunsBesideTheLastOfTheFirst) {
  auto s = std::make_shared<script>();
  s->streams = 2;
  s->detect = [](std::span<const float>) { return quillon::Result<LanguageMap>(LanguageMap{{"en", 0.9}}); };
  const auto mic = speechTrack(*s, 10, 3, 0.1f);
  const auto sys = speechTrack(*s, 12, 3, 0.2f);
  // Each call waits for a second one to be running: one track after the other never gets there.
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool together = false;
  // The first track is begun before any window is decoded, as in turn, so its phase is reported
  // while its windows run.
  std::atomic<bool> begun{false}, decodedFirst{false};
  s->transcribe = [&](std::span<const float>) {
    if (!begun) decodedFirst = true;
    std::unique_lock l(mu);
    ++inside;
    cv.notify_all();
    together = cv.wait_for(l, 30s, [&] { return inside >= 2; }) || together;
    return quillon::Result<std::vector<whispercpp::Segment>>(std::vector<whispercpp::Segment>{});
  };
  auto rec = makeRec(s);
  TrackEvents ev;
  ev.Begin = [&](size_t) -> Status {
    begun = true;
    return {};
  };
  ASSERT_TRUE(
      rec->TranscribeTracks(Context::Background(), std::vector<std::span<const float>>{mic, sys}, ev));
  EXPECT_TRUE(together);
  EXPECT_FALSE(decodedFirst);
  EXPECT_EQ(s->params.size(), 2u);
}

TEST(WhisperQueue, PreparationFailuresComeInTurn) {
  auto s = std::make_shared<script>();
  s->streams = 2;
  auto rec = makeRec(s);
  const auto mic = speechTrack(*s, 10, 3, 0.1f);
  auto sys = speechTrack(*s, 12, 3, 0.2f);
  sys[5] = std::numeric_limits<float>::infinity();
  std::vector<std::string> seen;
  TrackEvents ev;
  ev.Begin = [&](size_t k) -> Status {
    seen.push_back(fmt::format("begin {}", k));
    return {};
  };
  ev.Done = [&](size_t k, Result&&) -> Status {
    seen.push_back(fmt::format("done {}", k));
    return {};
  };
  auto st = rec->TranscribeTracks(Context::Background(), std::vector<std::span<const float>>{mic, sys}, ev);
  ASSERT_FALSE(st);
  EXPECT_EQ(kindOf(st.error()), "input");
  EXPECT_EQ(seen, (std::vector<std::string>{"begin 0", "done 0", "begin 1"}));

  // A detection failure of the second track: the first is still transcribed and reported.
  seen.clear();
  s->reset();
  s->detect = [](std::span<const float> w) -> quillon::Result<LanguageMap> {
    if (w[0] == 0.2f) return Fail("whispercpp: whisper_pcm_to_mel failed (code -1)");
    return LanguageMap{{"en", 0.9}};
  };
  auto rec2 = makeRec(s);
  const auto sysLong = speechTrack(*s, 14, 11, 0.2f);  // long enough to detect for itself
  st = rec2->TranscribeTracks(Context::Background(), std::vector<std::span<const float>>{mic, sysLong}, ev);
  ASSERT_FALSE(st);
  EXPECT_EQ(msgOf(st.error()), "language detection failed");
  EXPECT_EQ(seen, (std::vector<std::string>{"begin 0", "done 0", "begin 1"}));
  EXPECT_EQ(s->params.size(), 1u);
}

// A fault thrown by an event ends the whole call as a fault of the recogniser, on every stream.
TEST(WhisperQueue, AFaultInAnEventEndsTheCall) {
  auto s = std::make_shared<script>();
  s->streams = 3;
  const twoTracks t = queuedTracks(*s);
  auto rec = makeRec(s);
  int done = 0;
  TrackEvents ev;
  ev.Done = [&](size_t, Result&&) -> Status {
    ++done;
    throw std::runtime_error("boom");
  };
  auto st =
      rec->TranscribeTracks(Context::Background(), std::vector<std::span<const float>>{t.mic, t.sys}, ev);
  ASSERT_FALSE(st);
  EXPECT_EQ(kindOf(st.error()), "internal");
  EXPECT_EQ(done, 1);
  // The recogniser stays usable.
  EXPECT_TRUE(
      rec->TranscribeTracks(Context::Background(), std::vector<std::span<const float>>{t.mic, t.sys}, {}));
}

// A language chosen for the recording is used as it is: the session detection and the tracks
// transcribed in one queue ask the model for no language at all.
TEST(WhisperQueue, AChosenLanguageNeedsNoGuess) {
  auto s = std::make_shared<script>();
  s->streams = 2;
  auto rec = makeRec(s, "it");
  const auto mic = speechTrack(*s, 40, 35, 0.1f);
  const auto sys = speechTrack(*s, 45, 30, 0.2f);
  const std::vector<std::span<const float>> tracks{mic, sys};
  ASSERT_EQ(rec->DetectLanguage(Context::Background(), tracks)->Language, "it");
  std::vector<std::string> langs;
  TrackEvents ev;
  ev.Done = [&](size_t, Result&& r) -> Status {
    langs.push_back(r.Language);
    return {};
  };
  ASSERT_TRUE(rec->TranscribeTracks(Context::Background(), tracks, ev));
  EXPECT_EQ(langs, (std::vector<std::string>{"it", "it"}));
  EXPECT_EQ(s->detectCalls, 0);
  for (const auto& p : s->params) EXPECT_EQ(p.Language, "it");
}

// The tracks of a session are segmented on detectors side by side, and the spans they found serve
// the transcription of the same buffers.
TEST(WhisperQueue, DetectorsSideBySide) {
  for (bool shared : {true, false}) {
    auto s = std::make_shared<script>();
    s->detect = [](std::span<const float> w) {
      return quillon::Result<LanguageMap>(w[0] == 0.1f ? LanguageMap{{"en", 0.9}} : LanguageMap{{"it", 0.9}});
    };
    auto rec = makeRec(s, {}, {}, shared);
    const auto mic = speechTrack(*s, 40, 12, 0.1f);
    const auto sys = speechTrack(*s, 45, 30, 0.2f);
    const std::vector<std::span<const float>> tracks{mic, sys};
    auto d = rec->DetectLanguage(Context::Background(), tracks);
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(d->Language, "it");
    EXPECT_EQ(s->moreVADs, shared ? 1 : 0);
    std::vector<std::string> langs;
    TrackEvents ev;
    ev.Done = [&](size_t, Result&& r) -> Status {
      langs.push_back(r.Language);
      return {};
    };
    ASSERT_TRUE(rec->TranscribeTracks(Context::Background(), tracks, ev));
    EXPECT_EQ(langs, (std::vector<std::string>{"en", "it"}));
    EXPECT_EQ(s->vadRuns, 2) << "the detector ran again for a track the session detection saw";
    EXPECT_EQ(s->moreVADs, shared ? 1 : 0) << "a detector was made again";
  }
}

}  // namespace
}  // namespace quillon::asr
