// The tools with stand-in recognisers, separators and pipelines; the real speech libraries run in
// the integration tests of the engine program.
#include "engine/cli/cli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "core/store/test_util.h"
#include "tests/fixtures/audio_fixture.h"
#include "tests/fixtures/session.h"

namespace quillon::cli {
namespace {

using store::testing::ReadText;
using store::testing::TempDir;
using store::testing::WriteText;

// What one run produced: the exit code, both streams, and stdout parsed as JSON; json stays
// default when stdout is plain text, as for help and version.
struct Ran {
  int code = -1;
  std::string out, err;
  json::Value json;
};

// Runs the real entry point against string streams so both outputs can be compared exactly.
Ran Exec(const Deps& d, std::vector<std::string> args) {
  std::ostringstream out, err;
  Ran r;
  r.code = RunWith(d, args, out, err);
  r.out = out.str();
  r.err = err.str();
  if (auto v = json::Parse(r.out)) r.json = *v;
  return r;
}

// Empty when the output has no "error" object, as on success.
std::string ErrorKind(const Ran& r) {
  const json::Value* e = r.json.Find("error");
  return e == nullptr ? "" : e->Find("kind")->Str();
}
std::string ErrorMessage(const Ran& r) {
  const json::Value* e = r.json.Find("error");
  return e == nullptr ? "" : e->Find("message")->Str();
}

// Fixes only the native version text, so version output is predictable; every other member takes
// its default.
Deps Quiet() {
  Deps d;
  d.NativeVersion = [] { return std::string("speech libraries"); };
  return d;
}

// Each argument vector against the exact argument error of Parse; an empty error means it must
// parse. The cases show that -in and --in=a.wav both work, that errors name options with one dash,
// that the language list is case-sensitive, and that --num-speakers accepts 0 but rejects -1.
TEST(Cli, ArgumentErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: parses
  } cases[] = {
      {{"nonsense"}, "unknown command \"nonsense\""},
      {{"transcribe"}, "--in FILE is required"},
      {{"transcribe", "--in", "a.wav", "extra"}, "transcribe takes no positional argument"},
      {{"doctor", "x"}, "doctor takes no positional argument"},
      {{"transcribe", "--in=a.wav", "--language", "fr"}, ""},
      {{"transcribe", "-in", "a.wav", "--language", "de"}, "--language must be one of it, en, es, fr, auto"},
      {{"transcribe", "--in", "a.wav", "--language", "FR"}, "--language must be one of it, en, es, fr, auto"},
      {{"transcribe", "--in"}, "option needs an argument: -in"},
      {{"transcribe", "--in", "a.wav", "--bogus"}, "option provided but not defined: -bogus"},
      {{"transcribe", "--help"}, "help requested"},
      {{"diarize", "--in", "a.wav", "--num-speakers", "x"}, "invalid value \"x\" for option -num-speakers"},
      {{"diarize", "--in", "a.wav", "--num-speakers", "-1"}, "--num-speakers must be a positive integer"},
      {{"diarize", "--in", "a.wav", "--num-speakers", "0"}, ""},
      {{"process", "--models", "m", "s1"}, ""},
      {{"process", "s1", "--models", "m", "--with-text=false"}, ""},
      {{"process", "s1", "s2"}, "process needs exactly one SESSION folder"},
      {{"process"}, "process needs exactly one SESSION folder"},
      {{"process", "s1", "--out", "o", "--retry"},
       "--retry and --out are mutually exclusive: --out writes elsewhere and changes no job"},
      {{"process", "s1", "--diarize-system", "--no-diarize-system"},
       "--diarize-system and --no-diarize-system are mutually exclusive"},
  };
  for (const Case& c : cases) {
    auto o = Parse(c.args);
    // The argument count and last argument identify which case failed.
    EXPECT_EQ(o ? "" : o.error().Text(), c.error) << c.args.size() << " " << c.args.back();
  }
  // Options may come before or after the SESSION argument, and --no-diarize-system gives false
  // rather than leaving the option unset.
  auto o = Parse({"process", "--language", "it", "s1", "--no-diarize-system", "--num-speakers=2"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Session, "s1");
  EXPECT_TRUE(o->LanguageSet);
  EXPECT_EQ(o->DiarizeSystem, false);
  EXPECT_EQ(o->NumSpeakers, 2);
  // Without --language the language is still "auto" but LanguageSet is false, which lets process
  // tell "not given" from an explicit auto.
  EXPECT_FALSE(Parse({"process", "s1"})->LanguageSet);
  EXPECT_EQ(Parse({"process", "s1"})->Language, "auto");
}

// No arguments: exit 2, help on standard error, and a usage error without a "command" key because
// the command is empty.
TEST(Cli, EntryOutputsAndExitCodes) {
  const Deps d = Quiet();
  Ran r = Exec(d, {});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, kHelp);
  EXPECT_EQ(r.out, R"({
  "ok": false,
  "version": "0.3.0",
  "error": {
    "kind": "usage",
    "message": "A command is required."
  }
}
)");
  // All three help spellings print the help on standard output with exit 0.
  for (const char* help : {"-h", "help", "--help"}) {
    r = Exec(d, {help});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, kHelp);
  }
  for (const char* version : {"version", "-version", "--version"}) {
    r = Exec(d, {version});
    EXPECT_EQ(r.code, 0);
    // Three lines: engine name and version, protocol, then the NativeVersion text from Quiet.
    EXPECT_EQ(r.out, "quillon-engine 0.3.0\nprotocol 1\nspeech libraries\n");
  }
  // An unknown command prints its message before the help, keeps the command in the JSON and has
  // no result.
  r = Exec(d, {"frobnicate", "--x"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "unknown command \"frobnicate\"\n" + std::string(kHelp));
  EXPECT_EQ(r.json.Find("command")->Str(), "frobnicate");
  EXPECT_EQ(ErrorKind(r), "usage");
  EXPECT_EQ(r.json.Find("result"), nullptr);
}

// Returns its fixed result and reports progress once when given a callback, which the
// progress-line check relies on.
class FakeRecognizer final : public asr::Recognizer {
 public:
  explicit FakeRecognizer(asr::Result r) : r_(std::move(r)) {}
  quillon::Result<asr::Result> Transcribe(const Context&, std::span<const float>,
                                          const asr::ProgressFunc& p) override {
    if (p) p({0.5, 1, 1});
    return r_;
  }
  Status Close() override { return {}; }

 private:
  asr::Result r_;
};

TEST(Cli, Transcribe) {
  TempDir tmp;
  const std::string silent = tmp / "silent.caf", tone = tmp / "tone.caf";
  ASSERT_TRUE(fixtures::WriteFile(silent, fixtures::MakeCaptureTrack(fixtures::Silence(8000)).bytes));
  ASSERT_TRUE(
      fixtures::WriteFile(tone, fixtures::MakeCaptureTrack(fixtures::Sine(300, 16000, 24000, 0.3)).bytes));
  Deps d = Quiet();
  asr::Config seen;
  // Captures the Config it is given so the test can check the models folder and language passed
  // through.
  d.Recognizer = [&](const asr::Config& cfg) -> quillon::Result<std::unique_ptr<asr::Recognizer>> {
    seen = cfg;
    asr::Result r;
    r.Language = "fr";
    r.Chunks = 2;
    asr::Segment s;
    s.Start = 0.12345;
    s.End = 1.0005;
    s.Text = "bonjour tout";
    // One token with a log-probability and one without, so both a numeric and a null probability
    // appear in the words.
    s.Tokens = {{" bonjour", 0.12345, 0.4, -0.1}, {" tout", 0.6, 0.4, std::nullopt}};
    r.Segments = {s};
    return std::make_unique<FakeRecognizer>(r);
  };

  // Silent audio needs no model at all.
  Ran r = Exec(d, {"transcribe", "--in", silent});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.json.Find("result")->Find("input")->Find("status")->Str(), "silent");
  EXPECT_TRUE(r.json.Find("result")->Find("segments")->IsNull());

  // Without --models a real tone fails as model_missing, yet the result still carries the prepared
  // input: audio_seconds is 1.5.
  r = Exec(d, {"transcribe", "--in", tone});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(ErrorKind(r), "model_missing");
  EXPECT_EQ(ErrorMessage(r), kNoModels);
  EXPECT_EQ(r.json.Find("result")->Find("audio_seconds")->Float64(), 1.5);

  // With --with-text the segments include words and text; --language fr is passed to the
  // recogniser as given.
  r = Exec(d, {"transcribe", "--in", tone, "--models", tmp.path(), "--language", "fr", "--with-text"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(seen.ModelsDir, tmp.path());
  EXPECT_EQ(seen.Language, "fr");
  const json::Value& res = *r.json.Find("result");
  std::vector<std::string> keys;
  for (const json::Member& m : res.Members()) keys.push_back(m.key);
  // The key order is fixed, so the result object keeps the order it was built in.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"input", "model", "language_setting", "language_forced",
                                      "audio_seconds", "prepare_seconds", "load_seconds", "decode_seconds",
                                      "rtf", "peak_rss_mb", "chunks", "words_available", "segments"}));
  EXPECT_TRUE(res.Find("language_forced")->AsBool());
  EXPECT_TRUE(res.Find("words_available")->AsBool());
  EXPECT_EQ(res.Find("chunks")->Int64(), 2);
  // Peak memory is read from this test process, so it is above zero.
  EXPECT_GT(*res.Find("peak_rss_mb")->Float64(), 0);
  // Values are rounded: 0.12345 gives 0.123 and 1.0005 gives 1.001; the first word ends at 0.12345
  // + 0.4, shown as 0.523, and its probability 0.9048 equals e^-0.1 to four decimals. Words come
  // before text.
  EXPECT_EQ(
      res.Find("segments")->Encode(),
      R"([{"start":0.123,"end":1.001,"tokens":2,"words":[{"start":0.123,"end":0.523,"word":" bonjour",)"
      R"("probability":0.9048},{"start":0.6,"end":1,"word":" tout","probability":null}],"text":"bonjour tout"}])");

  // For a person at a terminal, a progress line on standard error that is cleared at the end; the
  // JSON output is the same.
  d.Progress = true;
  r = Exec(d, {"transcribe", "--in", tone, "--models", tmp.path()});
  EXPECT_EQ(r.code, 0);
  // Each update starts with a carriage return and the ANSI erase-to-end-of-line sequence, so the
  // line is rewritten in place.
  EXPECT_NE(r.err.find("\r\033[Ktranscribing 50%"), std::string::npos) << r.err;
  // The line is erased at the end, leaving the terminal clean for the JSON.
  EXPECT_TRUE(r.err.ends_with("\r\033[K")) << r.err;
  d.Progress = false;

  // A file that is not audio.
  WriteText(tmp / "junk.wav", "RIFF....nonsense");
  // A file that fails to prepare fails with kind "audio" and exit 1.
  r = Exec(d, {"transcribe", "--in", tmp / "junk.wav"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(ErrorKind(r), "audio");
  // A model-load error is not model-missing, so it is reported as "recognizer".
  d.Recognizer = [](const asr::Config&) -> quillon::Result<std::unique_ptr<asr::Recognizer>> {
    return Fail(asr::MakeError(asr::KindModelLoad, "bad file"));
  };
  r = Exec(d, {"transcribe", "--in", tone, "--models", tmp.path()});
  EXPECT_EQ(ErrorKind(r), "recognizer");
}

// Reports four progress fractions through the callback it is given, then returns the stored result
// or error.
class FakeDiarizer final : public diarize::Diarizer {
 public:
  explicit FakeDiarizer(quillon::Result<diarize::Result> r) : r_(std::move(r)) {}
  quillon::Result<diarize::Result> Diarize(const Context&, std::vector<float>, const diarize::Params&,
                                           const diarize::Progress& p) override {
    // 0.3 is the first fraction to pass 0.25 and 0.6 the first to pass 0.5; 0.1 and 1.0 add no
    // point.
    for (double f : {0.1, 0.3, 0.6, 1.0}) p(f);
    return r_;
  }

 private:
  quillon::Result<diarize::Result> r_;
};

TEST(Cli, Diarize) {
  TempDir tmp;
  const std::string silent = tmp / "silent.caf", empty = tmp / "empty.caf", tone = tmp / "tone.caf";
  ASSERT_TRUE(fixtures::WriteFile(silent, fixtures::MakeCaptureTrack(fixtures::Silence(8000)).bytes));
  ASSERT_TRUE(fixtures::WriteFile(empty, fixtures::MakeCaptureTrack({}).bytes));
  ASSERT_TRUE(
      fixtures::WriteFile(tone, fixtures::MakeCaptureTrack(fixtures::Sine(300, 16000, 32000, 0.3)).bytes));
  Deps d = Quiet();
  // Two turns as start, end, speaker, judging by the expected RTTM lines; held by reference so
  // later assignments change what the next diarizer returns.
  quillon::Result<diarize::Result> answer = diarize::Result{{{0, 1, 0}, {1, 2, 1}}, 2, 2, {}};
  d.Diarizer = [&](const diarize::Models& m) -> std::unique_ptr<diarize::Diarizer> {
    // The segmentation model path is derived inside the --models folder.
    EXPECT_EQ(m.Segmentation, tmp / "sherpa-onnx-pyannote-segmentation-3-0/model.onnx");
    return std::make_unique<FakeDiarizer>(answer);
  };

  // Silent audio succeeds with zero speakers and turns, with no models.
  Ran r = Exec(d, {"diarize", "--in", silent});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.json.Find("result")->Find("speakers")->Int64(), 0);
  EXPECT_EQ(r.json.Find("result")->Find("turns")->Int64(), 0);

  // A track with no samples fails as no_audio, naming its status.
  r = Exec(d, {"diarize", "--in", empty});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(ErrorKind(r), "no_audio");
  EXPECT_EQ(ErrorMessage(r), "The file holds no audio: empty.");

  r = Exec(d, {"diarize", "--in", tone});
  EXPECT_EQ(ErrorKind(r), "models_unavailable");

  // Forced speaker count 2 is echoed back as num_speakers_forced.
  r = Exec(d, {"diarize", "--in", tone, "--models", tmp.path(), "--num-speakers", "2"});
  EXPECT_EQ(r.code, 0) << r.out;
  const json::Value& res = *r.json.Find("result");
  EXPECT_EQ(res.Find("rttm")->Str(),
            "SPEAKER system 1 0.000 1.000 <NA> <NA> SPEAKER_00 <NA> <NA>\n"
            "SPEAKER system 1 1.000 1.000 <NA> <NA> SPEAKER_01 <NA> <NA>\n");
  EXPECT_EQ(res.Find("turns")->Int64(), 2);
  EXPECT_EQ(res.Find("num_speakers_forced")->Int64(), 2);
  std::vector<std::string> points;
  for (const json::Member& m : res.Find("rss_at_progress")->Members()) points.push_back(m.key);
  // Only 0.25 and 0.5 come from progress; "1" is written after a successful run, not from the
  // progress call at 1.0.
  EXPECT_EQ(points, (std::vector<std::string>{"0.25", "0.5", "1"}));
  EXPECT_EQ(res.Find("peak_rss_bytes")->Int64(), res.Find("rss_at_progress")->Find("1")->Int64());

  // KindModels maps to models_unavailable, canceled keeps its own kind, and an internal error
  // becomes "failed"; no result is printed on failure.
  for (auto [kind, want] : {std::pair{diarize::KindModels, "models_unavailable"},
                            {diarize::KindCanceled, "canceled"},
                            {diarize::KindInternal, "failed"}}) {
    answer = Fail(diarize::MakeError(kind, "x"));
    r = Exec(d, {"diarize", "--in", tone, "--models", tmp.path()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(ErrorKind(r), want);
    EXPECT_EQ(r.json.Find("result"), nullptr);
  }
}

// Records what it is asked to run and answers as told.
class FakePipeline final : public jobs::Pipeline {
 public:
  // Records the request, reports one progress update, then fails if told to, else probes whether
  // the session can be written and returns one warning.
  quillon::Result<jobs::Result> Run(const Context&, const jobs::Request& req,
                                    const jobs::ProgressFunc& p) override {
    requests.push_back(req);
    if (p) p({"transcribing_microphone", 0.5, "", false});
    if (fail) return Fail(*fail);
    // Tries to write into the session: refused when it must stay unchanged.
    written = req.Session.WriteFile("probe.txt", "x").has_value();
    return jobs::Result{{"one warning"}};
  }
  std::vector<jobs::Request> requests;
  std::optional<quillon::Error> fail;
  bool written = false;
};

TEST(Cli, Process) {
  TempDir tmp;
  const std::string rec = tmp / "rec";
  // The session's own options are en with three speakers, plus a short microphone tone.
  const std::string dir = fixtures::MakeSession(
      rec, "2024-05-01T10-00-00",
      {.options = R"({"language": "en", "num_speakers": 3})", .mic = fixtures::Sine(300, 16000, 1600, 0.3)});
  auto fake = std::make_shared<FakePipeline>();
  Deps d = Quiet();
  std::string builtFor;
  // With a factory set, process needs --models; builtFor records which folder it was built for.
  d.PipelineFor = [&](const std::string& models) {
    builtFor = models;
    return fake;
  };

  // A missing folder fails as session_not_found before the models check.
  Ran r = Exec(d, {"process", tmp / "nowhere", "--models", "m"});
  EXPECT_EQ(ErrorKind(r), "session_not_found");
  r = Exec(d, {"process", dir});
  EXPECT_EQ(ErrorKind(r), "model_missing");
  // The third path reaches back into the session through "..", so it is caught only after the path
  // is resolved; a usage error exits 2.
  for (const std::string& inside : {dir, dir + "/out", dir + "/../2024-05-01T10-00-00/x"}) {
    r = Exec(d, {"process", dir, "--models", "m", "--out", inside});
    EXPECT_EQ(r.code, 2) << inside;
    EXPECT_EQ(ErrorMessage(r), "--out must be outside the session folder.");
  }

  // Into another folder: options from session.json with the overrides on top; the session stays
  // as it was.
  r = Exec(d, {"process", dir, "--models", "m", "--out", tmp / "out/a", "--language", "fr",
               "--no-diarize-system"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(builtFor, "m");
  ASSERT_EQ(fake->requests.size(), 1u);
  const jobs::Request& req = fake->requests[0];
  EXPECT_EQ(req.OutDir, tmp / "out/a");
  // Language and diarization come from the overrides and speaker count 3 from session.json; a
  // single attempt of one.
  EXPECT_EQ(req.Options, (store::CaptureOptions{"fr", false, 3}));
  EXPECT_EQ(req.Attempt, 1);
  EXPECT_EQ(req.MaxAttempts, 1);
  // The write was refused because the session is only read, and no job state was created in it.
  EXPECT_FALSE(fake->written);
  EXPECT_FALSE(std::filesystem::exists(dir + "/.brindle/job.json"));
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "out/a"));
  EXPECT_EQ(r.json.Find("result")->Find("warnings")->Int64(), 1);
  EXPECT_EQ(r.json.Find("result")->Find("out")->Str(), tmp / "out/a");

  // A plain error, not a jobs error, gets the generic kind and message.
  fake->fail = quillon::Error("boom");
  r = Exec(d, {"process", dir, "--models", "m", "--out", tmp / "out/b"});
  EXPECT_EQ(ErrorKind(r), "failed");
  EXPECT_EQ(ErrorMessage(r), "The transcription failed.");
  fake->fail.reset();

  // In place: a job runs as the job manager runs it.
  {
    // While another holder keeps the worker lock, the in-place run fails as worker_busy.
    auto held = store::TryLock(rec + "/.worker.lock");
    ASSERT_TRUE(held);
    r = Exec(d, {"process", dir, "--models", "m"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(ErrorKind(r), "worker_busy");
  }
  r = Exec(d, {"process", dir, "--models", "m", "--num-speakers", "2"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.json.Find("result")->Find("state")->Str(), "complete");
  EXPECT_EQ(r.json.Find("result")->Find("attempts")->Int64(), 1);
  // In place the session keeps its language en, only the speaker count is overridden, and the
  // probe write succeeds.
  EXPECT_EQ(fake->requests.back().Options, (store::CaptureOptions{"en", std::nullopt, 2}));
  EXPECT_TRUE(fake->written);
  EXPECT_NE(ReadText(dir + "/.brindle/job.json").find(R"("state": "complete")"), std::string::npos);

  // A failing pipeline uses its three attempts at once and the job ends failed.
  fake->fail = jobs::Error{"internal_error", "The attempt failed (x)"}.AsError();
  // The job is complete, not failed, so --retry is refused.
  r = Exec(d, {"process", dir, "--models", "m", "--retry"});
  EXPECT_EQ(ErrorKind(r), "job_not_failed");
  // Removing the job state and the probe file makes the next run a fresh job.
  std::filesystem::remove(dir + "/.brindle/job.json");
  std::filesystem::remove(dir + "/probe.txt");
  const std::size_t before = fake->requests.size();
  r = Exec(d, {"process", dir, "--models", "m"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(ErrorKind(r), "jobs_incomplete");
  // Three attempts run within one call; the job ends failed with the pipeline's error kind
  // recorded.
  EXPECT_EQ(fake->requests.size() - before, 3u);
  EXPECT_EQ(r.json.Find("result")->Find("state")->Str(), "failed");
  EXPECT_EQ(r.json.Find("result")->Find("last_error_kind")->Str(), "internal_error");

  // A session of the earlier product is only read.
  const std::string v1 = rec + "/old";
  // A folder holding only meta.json opens as an earlier-layout session, which is refused in place.
  WriteText(v1 + "/meta.json", "{}");
  r = Exec(d, {"process", v1, "--models", "m"});
  EXPECT_EQ(ErrorKind(r), "read_only_session");
}

// Without --models the models row fails, so the tool exits 1 while still printing every row in
// order.
TEST(Cli, DoctorWithoutModels) {
  Ran r = Exec(Quiet(), {"doctor"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(ErrorKind(r), "failed");
  EXPECT_EQ(ErrorMessage(r), "one or more checks failed");
  const json::Value& checks = *r.json.Find("result")->Find("checks");
  std::vector<std::string> ids;
  for (const json::Value& c : checks.Items()) ids.push_back(c.Find("id")->Str());
  EXPECT_EQ(ids, (std::vector<std::string>{"macos", "engine", "recorder", "models"}));
  EXPECT_EQ(checks.Items()[1].Encode(), R"({"id":"engine","ok":true,"detail":"version 0.3.0"})");
  EXPECT_EQ(checks.Items()[3].Find("detail")->Str(), kNoModels);
}

}  // namespace
}  // namespace quillon::cli
