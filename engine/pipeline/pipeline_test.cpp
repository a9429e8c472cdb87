// A run over real session folders and audio files, with a scripted recogniser, separator and
// writer: phases and fractions, the transcribe.log history, labels, languages, warnings, failures
// and cancellation.
#include "engine/pipeline/pipeline.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <sstream>
#include <thread>

#include "core/store/test_util.h"
#include "tests/fixtures/audio_fixture.h"
#include "tests/fixtures/session.h"

namespace quillon::pipeline {
namespace {

using store::testing::ReadText;
using store::testing::TempDir;
using store::testing::WriteText;

// Samples per second for every fixture track, so voice(2) and quiet(2) are 32000 samples and a
// track of that length reports 2.0 seconds.
constexpr int kRate = 16000;

// Sentences the stop-word guess reads as English and Italian.
const std::string kEnglish = "the plan of the team and the board which came from the office";
// LanguageWarnings adds this as the fourth system segment, which is what makes one of four
// segments disagree with the track's English.
const std::string kItalian = "questo perché gli anche della sono dove già";

// A 440 Hz tone the run treats as sound worth transcribing, unlike quiet(), whose tracks are
// logged as silent and never reach the recogniser.
std::vector<float> voice(double seconds = 2) { return fixtures::Sine(440, kRate, seconds * kRate, 0.3); }
// Tracks built from this are logged as "not transcribed (silent)", and a session made only of them
// loads no recogniser at all.
std::vector<float> quiet(double seconds = 2) { return fixtures::Silence(seconds * kRate); }

// The leading space copies the recogniser's own text layout; the pipeline trims it before the text
// reaches the transcript.
asr::Segment said(double start, double end, const std::string& text) {
  asr::Segment s;
  s.Start = start;
  s.End = end;
  s.Text = " " + text;
  return s;
}

// By default there is no language and no probability, as from a recogniser that reports neither.
asr::Result heard(std::vector<asr::Segment> segments, std::string language = {},
                  std::optional<double> probability = {}) {
  asr::Result r;
  r.Segments = std::move(segments);
  r.Language = std::move(language);
  r.LanguageProbability = probability;
  return r;
}

// What the scripted recogniser answers and what it was asked.
struct RecScript {
  // When set, the recogniser factory fails after recording the config, so the failed load still
  // counts in configs.
  std::optional<quillon::Error> loadError;
  std::optional<quillon::Result<asr::Detection>> detection;  // set: the recogniser detects sessions
  std::vector<quillon::Result<asr::Result>> results;         // one per Transcribe call
  std::vector<std::vector<double>> progress;                 // fractions reported by each call
  std::function<void(int call)> during;                      // runs inside each Transcribe call
  bool queue = false;  // the recogniser transcribes both tracks in one queue

  // One entry per factory call, including a failed load; the failure cases compare closes against
  // this count.
  std::vector<asr::Config> configs;
  // The number of tracks handed to each DetectLanguage call; two means the session was detected
  // from both tracks at once.
  std::vector<std::size_t> detectedTracks;
  // Shared by both tracks, so with two tracks call 0 is the microphone and call 1 the system
  // track, and results, progress and during are indexed by it.
  int calls = 0;
  // Tests expect exactly one Close per recogniser that loaded, including after failures and
  // cancellation.
  int closes = 0;
};

class FakeRecognizer : public asr::Recognizer {
 public:
  explicit FakeRecognizer(std::shared_ptr<RecScript> s) : s_(std::move(s)) {}
  // The call index is taken before during runs, so during sees the number of the call in progress;
  // the scripted fractions come next, then the scripted result, or an empty Result once the script
  // runs out.
  quillon::Result<asr::Result> Transcribe(const Context&, std::span<const float> samples,
                                          const asr::ProgressFunc& progress) override {
    // Every transcription request must carry audio; silent or absent tracks are expected to be
    // skipped before this point.
    EXPECT_FALSE(samples.empty());
    const int call = s_->calls++;
    if (s_->during) s_->during(call);
    if (static_cast<std::size_t>(call) < s_->progress.size()) {
      for (double f : s_->progress[call]) progress({f, 0, 0});
    }
    if (static_cast<std::size_t>(call) < s_->results.size()) return s_->results[call];
    return asr::Result{};
  }
  Status Close() override {
    ++s_->closes;
    return {};
  }

 protected:
  std::shared_ptr<RecScript> s_;
};

// The factory builds this only when the script has a detection, so a run can detect the session's
// language only in that case.
class DetectingRecognizer : public FakeRecognizer, public asr::SessionDetector {
 public:
  using FakeRecognizer::FakeRecognizer;
  quillon::Result<asr::Detection> DetectLanguage(const Context&,
                                                 std::span<const std::span<const float>> tracks) override {
    s_->detectedTracks.push_back(tracks.size());
    // Dereferenced without a check, which holds because this class is created only when detection
    // is set.
    return *s_->detection;
  }
};

// The same script through the one-queue interface, its events coming from a thread of its own as
// a recogniser's streams would send them.
template <class Base>
class Queueing final : public Base, public asr::TrackQueue {
 public:
  using Base::Base;
  // Each track goes Begin, progress, Done in turn, using the same call counter and script as
  // Transcribe, so a queued run can be compared line by line with one that transcribes the tracks
  // in turn.
  Status TranscribeTracks(const Context&, std::span<const std::span<const float>> tracks,
                          const asr::TrackEvents& ev) override {
    Status st;
    // The worker captures st, tracks and ev by reference; this is only valid because the thread is
    // joined before the function returns.
    std::thread t([&] {
      RecScript& s = *this->s_;
      for (size_t k = 0; k < tracks.size(); ++k) {
        // A refused Begin ends the queue, and its status becomes the result of the whole call.
        if (auto b = ev.Begin(k); !b) {
          st = b;
          return;
        }
        const int call = s.calls++;
        if (s.during) s.during(call);
        if (static_cast<std::size_t>(call) < s.progress.size()) {
          for (double f : s.progress[call]) ev.OnProgress(k, {f, 0, 0});
        }
        quillon::Result<asr::Result> r =
            static_cast<std::size_t>(call) < s.results.size() ? s.results[call] : asr::Result{};
        // A scripted failure is returned as the call's status instead of being delivered through
        // Done.
        if (!r) {
          st = Fail(r.error());
          return;
        }
        if (auto d = ev.Done(k, std::move(*r)); !d) {
          st = d;
          return;
        }
      }
    });
    t.join();
    return st;
  }
};

// The result defaults to an empty separation, so runs that never set it still succeed.
struct SepScript {
  quillon::Result<diarize::Result> result = diarize::Result{};
  std::vector<double> progress;
  std::vector<diarize::Params> params;
  std::vector<diarize::Models> models;
};

class FakeDiarizer final : public diarize::Diarizer {
 public:
  explicit FakeDiarizer(std::shared_ptr<SepScript> s) : s_(std::move(s)) {}
  // Records the parameters of every call, then plays back the scripted fractions before answering.
  quillon::Result<diarize::Result> Diarize(const Context&, std::vector<float> samples,
                                           const diarize::Params& p,
                                           const diarize::Progress& progress) override {
    EXPECT_FALSE(samples.empty());
    s_->params.push_back(p);
    for (double f : s_->progress) progress(f);
    return s_->result;
  }

 private:
  std::shared_ptr<SepScript> s_;
};

// Keeps the last transcript and session id; calls counts attempts, since it goes up even when the
// write fails.
class FakeWriter final : public Writer {
 public:
  Status Write(const Context&, const jobs::Request& req, const Transcript& t) override {
    ++calls;
    got = t;
    session = req.Session.ID;
    if (fail) return Fail(*fail);
    return {};
  }
  int calls = 0;
  std::optional<Transcript> got;
  std::string session;
  std::optional<quillon::Error> fail;
};

class PipelineTest : public ::testing::Test {
 protected:
  // Every dependency reads the fixture's fields when it is called, not when it is made, so a test
  // may change settings or scripts between runs.
  std::unique_ptr<Pipeline> make(bool withWriter = true) {
    Deps d;
    d.ModelsDir = "/models";
    // Returns a copy of settings on each call, so edits made after make() still take effect.
    d.Settings = [this] { return settings; };
    // The config is recorded before loadError is checked; the failure cases rely on this to expect
    // one Close fewer than configs.
    d.Recognizer = [this](const asr::Config& cfg) -> quillon::Result<std::unique_ptr<asr::Recognizer>> {
      rec->configs.push_back(cfg);
      if (rec->loadError) return Fail(*rec->loadError);
      // Picks one of four fakes from the queue and detection flags, so both the one-queue and the
      // detection paths can be switched on for each test.
      if (rec->queue) {
        if (rec->detection) return std::make_unique<Queueing<DetectingRecognizer>>(rec);
        return std::make_unique<Queueing<FakeRecognizer>>(rec);
      }
      if (rec->detection) return std::make_unique<DetectingRecognizer>(rec);
      return std::make_unique<FakeRecognizer>(rec);
    };
    d.Diarizer = [this](const diarize::Models& m) {
      sep->models.push_back(m);
      return std::make_unique<FakeDiarizer>(sep);
    };
    // Insists on the models folder given above and records the engine and the whisper size it was
    // asked to check.
    d.ASRCheck = [this](std::string_view engine, std::string_view dir, std::int64_t whisperBytes) -> Status {
      EXPECT_EQ(dir, "/models");
      checkedEngine = std::string(engine);
      checkedWhisperBytes = whisperBytes;
      if (asrCheck) return Fail(*asrCheck);
      return {};
    };
    d.DiarizerCheck = [this](const diarize::Models&) -> Status {
      if (diarizerCheck) return Fail(*diarizerCheck);
      return {};
    };
    // Without a writer the Writer dependency stays empty; the last failure case expects the run to
    // refuse before reading anything.
    if (withWriter) d.Writer = writer;
    d.Clock = clock;
    return New(std::move(d));
  }

  // Distinct ids keep several sessions side by side in the same temporary folder.
  std::string session(fixtures::SessionFiles f, const std::string& id = "s1") {
    return fixtures::MakeSession(tmp.path(), id, f);
  }

  // Opens the session folder as a store and runs a freshly built pipeline, gathering its reports
  // into progress.
  quillon::Result<jobs::Result> run(const std::string& dir, store::CaptureOptions options = {},
                                    const Context& ctx = Context::Background(), std::string outDir = {}) {
    auto s = store::Open(std::make_shared<store::OSFS>(), dir);
    EXPECT_TRUE(s) << dir;
    jobs::Request req{*s, options, 1, 3, std::move(outDir)};
    // Each report becomes "phase fraction detail", with four decimals and " …" when indeterminate,
    // e.g. "loading_models 0.0500 Reading the audio …".
    return make()->Run(ctx, req, [this](const jobs::Progress& p) {
      progress.push_back(
          fmt::format("{} {:.4f} {}{}", p.Phase, p.Fraction, p.Detail, p.Indeterminate ? " …" : ""));
    });
  }

  // transcribe.log without the time stamps.
  static std::vector<std::string> logOf(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(ReadText(path));
    for (std::string line; std::getline(in, line);) {
      // Every line must start with the manual clock's stamp; only the text after the first "] " is
      // kept.
      EXPECT_EQ(line.rfind("[2024-05-01T10:00:00.000000+00:00] ", 0), 0u) << line;
      out.push_back(line.substr(line.find("] ") + 2));
    }
    return out;
  }
  static std::vector<std::string> logOfSession(const std::string& dir) {
    // The default log location inside the session folder, used when the request names no output
    // folder.
    return logOf(dir + "/.brindle/logs/transcribe.log");
  }

  static std::string kindOf(const quillon::Error& e) { return jobs::classify(e).Kind; }

  TempDir tmp;
  Settings settings;
  // Shared with the fakes the factory builds, so a test reads afterwards what they were asked and
  // did.
  std::shared_ptr<RecScript> rec = std::make_shared<RecScript>();
  std::shared_ptr<SepScript> sep = std::make_shared<SepScript>();
  std::shared_ptr<FakeWriter> writer = std::make_shared<FakeWriter>();
  // A fixed clock makes every log stamp identical, which logOf checks.
  std::shared_ptr<store::ManualClock> clock = std::make_shared<store::ManualClock>(
      std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + std::chrono::hours(10));
  std::optional<quillon::Error> asrCheck, diarizerCheck;
  std::string checkedEngine;
  // Stays -1 until the model check runs, so a run that never reaches it can be told apart.
  std::int64_t checkedWhisperBytes = -1;
  std::vector<std::string> progress;
};

TEST_F(PipelineTest, FullRunReportsEveryPhaseAndMergesBothTracks) {
  // Duration 3.0 and a 0.5 s system offset; the two warnings differ only in spacing and collapse
  // to a single entry.
  const std::string dir =
      session({.meta = R"({"durationSeconds": 3.0, "trackStartOffsets": {"mic": 0, "system": 0.5},
                                              "warnings": ["Microphone \t  stalled", "Microphone stalled"]})",
               .mic = voice(),
               .system = voice()});
  rec->detection = asr::Detection{"en", 0.95};
  asr::Segment micSeg = said(0.2, 1.4, kEnglish + " and the rest of the plan today");
  micSeg.Tokens = {{" the", 0.2, 0.3, {}}, {" plan", 0.5, 0.3, {}}};
  rec->results = {heard({micSeg}, "en", 0.97),
                  heard({said(0.1, 0.7, kEnglish), said(0.9, 1.5, kEnglish)}, "en", 0.9)};
  // One dropped segment yields the "1 invented segments removed" log line for the system track.
  rec->results[1]->Dropped = 1;
  // The reports below spread the microphone track over 0.08–0.30 (0.5 lands at 0.19) and the
  // system track over 0.30–0.52; the 0.004 and NaN fractions add no line of their own.
  rec->progress = {{0.0, 0.004, 0.5, std::nan(""), 1.0}, {0.5, 1.0}};
  diarize::Result sr;
  // Turns are start, end, speaker: speaker 2 first, then speaker 0.
  sr.Turns = {{0, 0.8, 2}, {0.8, 1.6, 0}};
  sr.Speakers = 3;
  // The merge record's fields reappear in the "Voice merge" log line: 3 voices to 2, threshold
  // 0.30, merged at 0.120, nearest left 0.450.
  sr.Merge = {std::string(diarize::MergeDone), 3, 2, 0.3f, std::vector<double>{0.12}, 0.45, 0.5};
  sep->result = sr;
  // Mapped onto the 0.54–0.90 separation band: 0.5 gives 0.72 and 1.0 gives 0.90.
  sep->progress = {0.5, 1.0};

  auto r = run(dir, {});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Warnings, std::vector<std::string>{"Microphone stalled"});
  EXPECT_EQ(progress, (std::vector<std::string>{
                          "loading_models 0.0500 Reading the audio …",
                          "loading_models 0.0500 Loading the speech models …",
                          "transcribing_microphone 0.0800 Transcribing microphone track",
                          "transcribing_microphone 0.1900 Transcribing microphone track",
                          "transcribing_microphone 0.3000 Transcribing microphone track",
                          "transcribing_system 0.3000 Transcribing system track",
                          "transcribing_system 0.4100 Transcribing system track",
                          "transcribing_system 0.5200 Transcribing system track",
                          "diarizing_system 0.5400 Separating remote speakers",
                          "diarizing_system 0.7200 Separating remote speakers",
                          "diarizing_system 0.9000 Separating remote speakers",
                          "diarization_complete 0.9000 Remote speakers separated",
                          "merging 0.9200 Merging microphone and system timelines",
                          "writing_outputs 0.9500 Writing transcript files",
                      }));
  EXPECT_EQ(
      logOfSession(dir),
      (std::vector<std::string>{
          "Microphone stalled",
          "Speech recogniser: whisper-large-v3-turbo-q5_0, language setting auto",
          "Language detected for the session: en (probability 0.95)",
          "Transcribing microphone track",
          "Transcribed the microphone track: 1 segments",
          "The microphone track was decoded in en (detected, probability 0.97)",
          "Language check of the microphone track: 0 of 1 segments differ from the track's language (en)",
          "Transcribing system track",
          "Transcribed the system track: 2 segments",
          "The system track was decoded in en (detected, probability 0.90)",
          "The system track: 1 invented segments removed, 0 repetitions cut",
          "Language check of the system track: 0 of 2 segments differ from the track's language (en)",
          "Separating remote speakers",
          "Speaker separation found 3 voice(s)",
          "Voice merge: 3 voice(s) became 2 in 0.5 s (threshold 0.30, merged at [0.120], nearest left 0.450)",
      }));

  ASSERT_EQ(rec->configs.size(), 1u);
  EXPECT_EQ(rec->configs[0].Engine, "whisper");
  EXPECT_EQ(rec->configs[0].Language, "auto");
  // The session's language is detected once, from both tracks together.
  EXPECT_EQ(rec->detectedTracks, std::vector<std::size_t>{2});
  EXPECT_EQ(rec->closes, 1);
  EXPECT_EQ(checkedEngine, "whisper");
  ASSERT_EQ(sep->params.size(), 1u);
  // Without a number of speakers in the options, the separator receives 0.
  EXPECT_EQ(sep->params[0].NumSpeakers, 0);
  EXPECT_EQ(sep->models[0].Segmentation, "/models/sherpa-onnx-pyannote-segmentation-3-0/model.onnx");

  ASSERT_TRUE(writer->got);
  const Transcript& t = *writer->got;
  EXPECT_EQ(t.Source, "s1");
  EXPECT_EQ(t.Model, "whisper-large-v3-turbo-q5_0");
  EXPECT_EQ(t.Language, "en");
  // 0.935 lies midway between the tracks' 0.97 and 0.90.
  EXPECT_DOUBLE_EQ(*t.LanguageProbability, 0.935);
  // Although the setting is auto, the transcript records the language that was detected.
  EXPECT_EQ(t.LanguageSetting, "en");
  EXPECT_EQ(t.Duration, 3.0);
  ASSERT_EQ(t.Segments.size(), 3u);
  // " the" and " plan" follow each other without a pause: the microphone segment stays whole.
  EXPECT_EQ(t.Segments[0].Track, "mic");
  EXPECT_EQ(t.Segments[0].Speaker, "ME");
  EXPECT_EQ(t.Segments[0].Words.size(), 2u);
  // System segments 0.1-0.7 (speaker 2) and 0.9-1.5 (speaker 0), shifted by 0.5.
  EXPECT_EQ(t.Segments[1].Speaker, "REMOTE_02");
  // The system segment at 0.1 plus the 0.5 offset.
  EXPECT_DOUBLE_EQ(t.Segments[1].Start, 0.6);
  EXPECT_EQ(t.Segments[2].Speaker, "REMOTE_01");
  // Turns move by 0.5 (0–0.8 becomes 0.5–1.3); ids 0 and 2 are numbered in ascending order, so 0
  // is REMOTE_01 and 2 is REMOTE_02.
  EXPECT_EQ(t.Diarization, (std::vector<Turn>{{0.5, 1.3, "REMOTE_02"}, {1.3, 2.1, "REMOTE_01"}}));
  EXPECT_TRUE(t.Diarized);
  // The separator's turns are also kept unshifted and unlabelled.
  EXPECT_EQ(t.RawSystemTurns, sr.Turns);
  ASSERT_EQ(t.Tracks.size(), 2u);
  EXPECT_EQ(t.Tracks[1].Name, "system");
  EXPECT_EQ(t.Tracks[1].Status, "valid");
  EXPECT_EQ(t.Tracks[1].Segments, 2);
  // Seconds is the track's own length, 32000 samples, and does not include the offset.
  EXPECT_EQ(t.Tracks[1].Seconds, 2.0);
  EXPECT_EQ(t.Tracks[1].Offset, 0.5);
}

TEST_F(PipelineTest, SilentSessionGivesAnEmptyTranscriptWithAWarning) {
  const std::string dir =
      session({.meta = R"({"trackStartOffsets": {"system": 0.25}})", .mic = quiet(1), .system = quiet(2)});
  auto r = run(dir);
  ASSERT_TRUE(r) << r.error().Text();
  // The no-speech warning is both returned and written as the last log line.
  EXPECT_EQ(r->Warnings, std::vector<std::string>{"No speech was detected in the recording."});
  EXPECT_EQ(progress, (std::vector<std::string>{"loading_models 0.0500 Reading the audio …",
                                                "merging 0.9200 Merging microphone and system timelines",
                                                "writing_outputs 0.9500 Writing transcript files"}));
  EXPECT_EQ(logOfSession(dir), (std::vector<std::string>{"The microphone track is not transcribed (silent)",
                                                         "The system track is not transcribed (silent)",
                                                         "No speech was detected in the recording."}));
  // No recogniser is loaded when no track needs transcribing.
  EXPECT_TRUE(rec->configs.empty());
  const Transcript& t = *writer->got;
  EXPECT_TRUE(t.Segments.empty());
  EXPECT_FALSE(t.Language);
  EXPECT_FALSE(t.LanguageProbability);
  EXPECT_EQ(t.LanguageSetting, "auto");
  EXPECT_EQ(t.Duration, 2.25);  // the longest track and its offset, without a duration in meta.json
}

TEST_F(PipelineTest, OneAbsentTrackLeavesOutItsPhases) {
  const std::string dir = session({.mic = voice()});
  rec->results = {heard({said(0, 1, "hello")})};
  auto r = run(dir);
  ASSERT_TRUE(r) << r.error().Text();
  // Without a system track, its transcription and separation phases do not appear at all.
  EXPECT_EQ(progress.size(), 5u);
  for (const std::string& p : progress) EXPECT_EQ(p.find("_system"), std::string::npos) << p;
  const auto log = logOfSession(dir);
  EXPECT_EQ(log[0], "The system track is not transcribed (absent)");
  EXPECT_EQ(rec->calls, 1);
  EXPECT_TRUE(sep->params.empty());
  EXPECT_FALSE(writer->got->Diarized);
  // The microphone track's two seconds with no offset and no duration in meta.json.
  EXPECT_EQ(writer->got->Duration, 2.0);
}

TEST(WhisperDigest, TheFileOfTheListInUse) {
  TempDir dir;
  // The file name of the whisper model list in use, holding three bytes.
  store::testing::WriteText(dir.path() + "/ggml-large-v3-turbo-q5_0.bin", "abc");
  const Context ctx = Context::Background();
  EXPECT_TRUE(CheckWhisperDigest(dir.path(),
                                 "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", ctx));
  auto other = CheckWhisperDigest(dir.path(), std::string(64, '0'), ctx);
  ASSERT_FALSE(other);
  EXPECT_EQ(jobs::classify(other.error()).Kind, "model_missing");
  // A folder without the model file fails as well.
  EXPECT_FALSE(CheckWhisperDigest(dir.path() + "/none", std::string(64, '0'), ctx));
}

TEST_F(PipelineTest, CaptureOptionsOverrideTheSettings) {
  settings.Engine = "something else";
  settings.DiarizeSystem = true;
  settings.PreferredLanguage = "it";
  settings.WhisperBytes = 4321;
  const std::string dir = session({.mic = voice(), .system = voice()});
  rec->detection = asr::Detection{"en", 0.1};  // never asked: the language is forced
  rec->results = {heard({said(0, 1, "ciao")}, "fr", 0.5), heard({said(0, 1, "salut")}, "fr", 0.5)};
  store::CaptureOptions o;
  // Surrounding spaces and upper case are normalised, so the recogniser is forced to "fr".
  o.Language = " FR ";
  o.DiarizeSystem = false;
  auto r = run(dir, o);
  ASSERT_TRUE(r) << r.error().Text();
  // The unrecognised engine name in settings still yields a whisper recogniser.
  EXPECT_EQ(rec->configs[0].Engine, "whisper");
  EXPECT_EQ(rec->configs[0].Language, "fr");
  // The preferred language from the settings still reaches the recogniser when another language is
  // forced.
  EXPECT_EQ(rec->configs[0].PreferredLanguage, "it");
  // The model check and the recogniser both hold the whisper file to the size of the list in use.
  EXPECT_EQ(checkedWhisperBytes, 4321);
  EXPECT_EQ(rec->configs[0].WhisperBytes, 4321);
  // A forced language skips session detection even though the recogniser offers it.
  EXPECT_TRUE(rec->detectedTracks.empty());
  EXPECT_TRUE(sep->params.empty());
  const auto log = logOfSession(dir);
  EXPECT_NE(
      std::find(log.begin(), log.end(), "The microphone track was decoded in fr (forced, probability 0.50)"),
      log.end());
  // Turning separation off in the options overrides the settings and is the last thing logged.
  EXPECT_EQ(log.back(), "Speaker separation is off");
  for (const std::string& p : progress) EXPECT_EQ(p.find("diariz"), std::string::npos) << p;
  EXPECT_EQ(writer->got->LanguageSetting, "fr");
  EXPECT_TRUE(r->Warnings.empty());  // a forced language is never called uncertain

  // A known number of speakers reaches the separator.
  o = {};
  o.NumSpeakers = 2;
  // Restarting the call counter makes the scripted results play again from the first track.
  rec->calls = 0;
  ASSERT_TRUE(run(dir, o));
  ASSERT_EQ(sep->params.size(), 1u);
  // A number of speakers given in the options is passed through unchanged.
  EXPECT_EQ(sep->params[0].NumSpeakers, 2);
}

TEST_F(PipelineTest, LanguageWarnings) {
  const std::string dir = session({.mic = voice(), .system = voice()});
  // Each run needs the counter restarted and the results refilled, since the script is read by
  // call index.
  const auto script = [&] {
    rec->calls = 0;
    rec->results = {
        heard({said(0, 1, kEnglish)}, "en", 0.7),
        heard({said(0, 1, kEnglish), said(1, 2, kEnglish), said(2, 3, kEnglish), said(3, 4, kItalian)}, "en",
              0.6)};
  };
  // 0.55 is the session detection's probability; the tracks' own 0.7 and 0.6 give no warning of
  // their own.
  const std::string uncertain =
      "Language uncertain (p = 0.55): if the text is in the wrong language, transcribe again choosing the "
      "language";
  // Only the last of the four system segments reads as Italian, hence 1 of 4.
  const std::string switched =
      "1 of 4 segments of the system track appear to be in a different language (it) from the rest of the "
      "track "
      "(en): the transcription may have switched language.";

  // Detection: the uncertainty warning is given once, for the session's language.
  rec->detection = asr::Detection{"en", 0.55};
  script();
  auto r = run(dir);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Warnings, (std::vector<std::string>{uncertain, switched}));

  // Whisper forced to a language: no switch warning, and the setting comes from the text.
  settings.Language = "de";
  script();
  r = run(dir);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Warnings.empty());
  // The setting says de, yet the transcript reports the language of the text that came back.
  EXPECT_EQ(writer->got->LanguageSetting, "en");
  EXPECT_EQ(writer->got->Language, "en");

  // Parakeet warns about switches whatever the language, and is never called uncertain.
  settings.Engine = "parakeet";
  // No detection for parakeet, so the session language comes only from the tracks.
  rec->detection.reset();
  script();
  r = run(dir);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Warnings, std::vector<std::string>{switched});
  EXPECT_EQ(writer->got->Model, "parakeet-tdt-0.6b-v3");
}

TEST_F(PipelineTest, SeparationSkippedWhenItsModelsAreMissing) {
  const std::string dir = session({.mic = voice(), .system = voice()});
  // The microphone answer is empty, so only the two system segments reach the transcript.
  rec->results = {heard({}), heard({said(0, 1, "one"), said(1, 2, "two")})};
  diarizerCheck = diarize::MakeError(diarize::KindModels, "no model");
  auto r = run(dir);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Warnings,
            std::vector<std::string>{"Speaker separation was skipped. A speaker separation model is "
                                     "missing or damaged. Remote participants are all labelled REMOTE."});
  EXPECT_TRUE(sep->params.empty());
  // Third from the end because merging and writing still follow the skipped separation.
  EXPECT_EQ(progress[progress.size() - 3], "diarization_complete 0.9000 Speaker separation skipped");
  const auto log = logOfSession(dir);
  EXPECT_NE(std::find(log.begin(), log.end(), "Speaker separation is not possible here (models)"), log.end());
  // With separation skipped, every system segment keeps the plain REMOTE label.
  for (const Segment& s : writer->got->Segments) EXPECT_EQ(s.Speaker, "REMOTE");
  EXPECT_FALSE(writer->got->Diarized);
  EXPECT_TRUE(writer->got->Diarization.empty());
}

TEST_F(PipelineTest, FailuresEndTheRunWithTheirKind) {
  struct Case {
    std::string name;
    std::function<std::string()> setup;  // returns the session folder
    std::string kind;
    std::string message;  // empty: not checked
    std::string logLine;  // empty: not checked
  };
  // Every case reuses the id "speech"; the folder is removed at the end of each case so the next
  // one starts clean.
  const auto speech = [&] { return session({.mic = voice(), .system = voice()}, "speech"); };
  const Case cases[] = {
      {"no audio", [&] { return session({}, "none"); }, "no_audio", "This session has no recorded audio.",
       "The session has no readable audio tracks"},
      {"unreadable track",
       [&] {
         const std::string d = session({.mic = voice(), .system = voice()}, "bad");
         // Overwrites the microphone file with bytes that are not audio, which the run reports as
         // a format error.
         WriteText(fixtures::TrackFile(d, "mic"), "caff but not really");
         return d;
       },
       "session_unreadable", "An audio file of this session cannot be read.",
       "Cannot read the microphone track (format)"},
      {"meta.json unreadable", [&] { return session({.meta = "[1]", .mic = voice()}, "meta"); },
       "session_unreadable", "A state file of this session cannot be read.", ""},
      {"model preflight",
       [&] {
         asrCheck = asr::MakeError(asr::KindModelMissing, "gone");
         return speech();
       },
       "model_missing", "A speech model is missing or damaged. Repair the models and try again.",
       "A speech model file is missing or damaged"},
      {"recogniser cannot load",
       [&] {
         rec->loadError = asr::MakeError(asr::KindModelLoad, "bad file");
         return speech();
       },
       "model_missing", "", "The speech recogniser could not load its models (model_load)"},
      {"recogniser fails",
       [&] {
         // Fails the first transcription, which is the microphone track's.
         rec->results = {Fail(asr::MakeError(asr::KindEngine, "boom"))};
         return speech();
       },
       "internal_error", "The attempt failed (asr.Error)", "The speech recogniser failed (engine)"},
      {"separation fails",
       [&] {
         sep->result = Fail(diarize::MakeError(diarize::KindInternal, "boom"));
         return speech();
       },
       "internal_error", "The attempt failed (diarize.Error)", "Speaker separation failed (internal)"},
      {"disk full",
       [&] {
         // A wrapped ENOSPC error is classified disk_full even though the writer adds its own
         // context.
         writer->fail = Error::Wrap("store: write", Error::FromErrno(ENOSPC, "write"));
         return speech();
       },
       "disk_full", "Not enough free disk space to transcribe the recording.",
       "Transcript save failed (wrap)"},
      {"writer fails",
       [&] {
         writer->fail = Error("output: no session");
         return speech();
       },
       "transcript_save_error", "Could not save the transcript (error)", "Transcript save failed (error)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *rec = RecScript{};
    *sep = SepScript{};
    writer->fail.reset();
    writer->calls = 0;
    asrCheck.reset();
    const std::string dir = c.setup();
    auto r = run(dir);
    ASSERT_FALSE(r);
    const auto cl = jobs::classify(r.error());
    EXPECT_EQ(cl.Kind, c.kind);
    if (!c.message.empty()) {
      EXPECT_EQ(cl.Message, c.message);
    }
    if (!c.logLine.empty()) {
      EXPECT_EQ(logOfSession(dir).back(), c.logLine);
    }
    // The writer is reached only in the two cases where writing is the step that fails.
    EXPECT_EQ(writer->calls, c.kind == "disk_full" || c.kind == "transcript_save_error" ? 1 : 0);
    // One Close for every recogniser that loaded; a failed load leaves nothing to close.
    EXPECT_EQ(rec->closes, static_cast<int>(rec->configs.size() - (rec->loadError ? 1 : 0)));
    std::filesystem::remove_all(dir);
  }

  // Without a writer nothing is read at all.
  auto s = store::Open(std::make_shared<store::OSFS>(), session({}, "w"));
  // A null progress callback is accepted here because the run stops before reporting anything.
  auto r = make(false)->Run(Context::Background(), jobs::Request{*s, {}, 1, 1, {}}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(jobs::classify(r.error()).Message, "The transcript writer is not available in this build.");
}

TEST_F(PipelineTest, CancellationWhileTheSystemTrackIsTranscribed) {
  const std::string dir = session({.mic = voice(), .system = voice()});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  rec->results = {heard({said(0, 1, "one")}), Fail(asr::MakeError(asr::KindCanceled, "stopped"))};
  // Cancels while the second call, the system track, is running; the scripted "canceled" error
  // then stands for the recogniser's answer to that.
  rec->during = [&, cancel = cancel](int call) {
    if (call == 1) cancel();
  };
  auto r = run(dir, {}, ctx);
  ASSERT_FALSE(r);
  // With the context cancelled, the error is reported as a cancellation rather than a failure.
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_EQ(writer->calls, 0);
  // The recogniser is still closed after a cancelled run.
  EXPECT_EQ(rec->closes, 1);
  // The last report is the system track's start, since no fractions were scripted for that call.
  EXPECT_EQ(progress.back(), "transcribing_system 0.3000 Transcribing system track");

  // A "canceled" recogniser error without a cancelled context is an ordinary failure.
  *rec = RecScript{};
  rec->results = {Fail(asr::MakeError(asr::KindCanceled, "stopped"))};
  r = run(dir);
  ASSERT_FALSE(r);
  EXPECT_FALSE(Is(r.error(), ErrCanceled));
  // Without cancellation the same error is logged as an ordinary recogniser failure.
  EXPECT_EQ(logOfSession(dir).back(), "The speech recogniser failed (canceled)");
}

// A recogniser that transcribes both tracks in one queue gives the run of one that transcribes them
// in turn: the same reports, transcribe.log, transcript, warnings and first error.
TEST_F(PipelineTest, OneQueueForBothTracksKeepsTheRun) {
  struct Case {
    std::string name;
    std::function<void(const std::function<void()>& cancel)> setup;
  };
  const Case cases[] = {
      {"both tracks",
       [&](const auto&) {
         rec->detection = asr::Detection{"en", 0.55};
         rec->results = {
             heard({said(0.2, 1.4, kEnglish)}, "en", 0.7),
             heard({said(0.1, 0.7, kEnglish), said(0.9, 1.5, kItalian + " " + kItalian)}, "en", 0.6)};
         rec->results[1]->Dropped = 2;
         rec->progress = {{0.0, 0.5, 1.0}, {0.3, 1.0}};
         diarize::Result sr;
         sr.Turns = {{0, 0.8, 1}, {0.8, 1.6, 0}};
         sr.Speakers = 2;
         sep->result = sr;
       }},
      {"the system track fails",
       [&](const auto&) {
         rec->results = {heard({said(0, 1, kEnglish)}, "en", 0.9),
                         Fail(asr::MakeError(asr::KindEngine, "boom"))};
       }},
      {"the microphone fails",
       [&](const auto&) { rec->results = {Fail(asr::MakeError(asr::KindInternal, "x"))}; }},
      {"cancelled before the system track",
       [&](const auto& cancel) {
         rec->results = {heard({said(0, 1, "one")})};
         rec->during = [cancel](int call) {
           if (call == 0) cancel();
         };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Collects everything a caller can observe — reports, log, outcome, segments, warnings,
    // language and track counts — into one list, so two runs can be compared in a single check.
    const auto outcome = [&](bool queue, const std::string& id) {
      *rec = RecScript{};
      *sep = SepScript{};
      writer->got.reset();
      progress.clear();
      auto [ctx, cancel] = Context::WithCancel(Context::Background());
      // Each case gets the cancel of the context made for this run, not one left from an earlier
      // run.
      c.setup([cancel = cancel] { cancel(); });
      rec->queue = queue;
      // Separate ids for the two modes keep their logs in separate folders.
      const std::string dir = session({.mic = voice(), .system = voice()}, id);
      auto r = run(dir, {}, ctx);
      std::vector<std::string> out = progress;
      for (const std::string& line : logOfSession(dir)) out.push_back("log " + line);
      out.push_back(r ? "ok" : "error " + r.error().Text());
      if (writer->got) {
        const Transcript& t = *writer->got;
        for (const Segment& s : t.Segments)
          out.push_back(fmt::format("segment {} {} {} {} {}", s.Start, s.End, s.Speaker, s.Track, s.Text));
        for (const std::string& w : t.Warnings) out.push_back("warning " + w);
        out.push_back(fmt::format("language {} {} {}", t.Language.value_or("-"),
                                  t.LanguageProbability.value_or(-1), t.LanguageSetting));
        out.push_back(fmt::format("tracks {} {}", t.Tracks[0].Segments, t.Tracks[1].Segments));
      }
      EXPECT_EQ(rec->closes, 1);
      return out;
    };
    const auto inTurn = outcome(false, "turn");
    // The queued run must reproduce the in-turn run line for line.
    EXPECT_EQ(outcome(true, "queue"), inTurn);
  }
}

TEST_F(PipelineTest, OutputFolderReceivesTheLog) {
  const std::string dir = session({.mic = quiet(), .system = quiet()});
  // An output folder given in the request takes the log instead of the session folder.
  const std::string out = tmp / "out";
  std::filesystem::create_directories(out);
  ASSERT_TRUE(run(dir, {}, Context::Background(), out));
  EXPECT_EQ(logOf(out + "/transcribe.log").back(), "No speech was detected in the recording.");
  // The session folder gets no log of its own when an output folder is used.
  EXPECT_FALSE(std::filesystem::exists(dir + "/.brindle/logs/transcribe.log"));
}

TEST(Settings, FromTheSettingsFile) {
  config::Config c;
  c.Transcription.Language = "auto";
  c.Transcription.Engine = "parakeet";
  c.Transcription.TargetSpeechDB = -23;
  c.Transcription.WordTimestamps = false;
  c.UI.ConsentLanguage = "fr";
  Settings s = SettingsFromConfig(c);
  EXPECT_EQ(s.Language, "auto");
  // With language auto, the preferred language comes from the UI consent language.
  EXPECT_EQ(s.PreferredLanguage, "fr");
  EXPECT_EQ(s.Engine, "parakeet");
  EXPECT_EQ(s.TargetSpeechDB, -23);
  EXPECT_FALSE(s.WordTimestamps);
  c.Transcription.Language = "it";
  // An explicit transcription language takes precedence over the consent language.
  EXPECT_EQ(SettingsFromConfig(c).PreferredLanguage, "it");
  c.Transcription.Language = "auto";
  c.UI.ConsentLanguage.reset();
  // With neither one set, the preferred language is empty.
  EXPECT_EQ(SettingsFromConfig(c).PreferredLanguage, "");
  // The defaults equal a value-initialised Settings.
  EXPECT_EQ(DefaultSettings(), Settings{});
}

}  // namespace
}  // namespace quillon::pipeline
