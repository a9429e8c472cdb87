// The worker's log for the speech binding: the binding's lines land in the attempt's
// transcribe.log, where a user reads the history of the attempt.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/asr/whispercpp/whispercpp.h"
#include "engine/cmd/quillon-engine/app.h"
#include "core/store/test_util.h"
#include "tests/fixtures/session.h"
#include "tests/fixtures/tempdir.h"
#include "tests/models/whisper_model.h"

namespace quillon::engine {
namespace {

namespace fs = std::filesystem;
using store::testing::ReadText;

// A line with an event renders as the event followed by key=value for its other fields, leaving
// out ts, level, proc and session. Numbers and booleans appear bare, a trailing newline is
// ignored, and a line with no event, or that is not JSON, gives empty text.
TEST(AttemptLog, RendersLogLinesAsText) {
  const struct {
    std::string line, text;
  } cases[] = {
      {R"({"ts":"2024-05-01T10:00:00.000Z","level":"info","proc":"worker","event":"whispercpp.cpu_backend","variant":"haswell"})"
       "\n",
       "whispercpp.cpu_backend variant=haswell"},
      {R"({"ts":"t","level":"warn","proc":"worker","event":"whispercpp.no_cpu_backend"})",
       "whispercpp.no_cpu_backend"},
      {R"({"level":"info","event":"a.b","session":"s1","n":3,"ok":false})", "a.b n=3 ok=false"},
      {R"({"level":"info","variant":"x"})", ""},
      {"not json", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AttemptLogText(c.line), c.text) << c.line;
}

// The log's location depends on the session layout: a layout-3 session logs in its hidden logs
// folder, a layout-2 session logs at its root, and an outDir overrides both.
TEST(AttemptLog, WritesWhereThePipelineWritesTheAttempt) {
  fixtures::TempDir tmp;
  const std::string s3 = fixtures::MakeSession(tmp.path(), "s3", {.layout = 3});
  const std::string s2 = fixtures::MakeSession(tmp.path(), "s2", {.layout = 2});
  const std::string out = tmp.path() + "/out";
  fs::create_directories(out);
  const struct {
    std::string session, outDir;
    std::string log;
  } cases[] = {
      {s3, "", s3 + "/.brindle/logs/transcribe.log"},
      {s2, "", s2 + "/transcribe.log"},
      {s3, out, out + "/transcribe.log"},
  };
  for (const auto& c : cases) {
    AttemptLog(c.session, c.outDir)->Info("whispercpp.cpu_backend", {logx::Token("variant", "zen4")});
    const std::string log = ReadText(c.log);
    // Each rendered line gets a bracketed prefix ahead of the event text.
    EXPECT_TRUE(log.starts_with("[")) << c.log;
    EXPECT_TRUE(log.ends_with("] whispercpp.cpu_backend variant=zen4\n")) << c.log << ": " << log;
  }
  // A folder that is no session gets nothing, and nothing fails.
  AttemptLog(tmp.path() + "/absent", "")->Info("whispercpp.cpu_backend", {logx::Token("variant", "zen4")});
  EXPECT_FALSE(fs::exists(tmp.path() + "/absent"));
}

// The line the doctor checks will look for, after a transcription on the real library.
TEST(AttemptLog, CarriesTheCpuVariantAfterATranscription) {
  fixtures::TempDir tmp;
  const std::string session = fixtures::MakeSession(tmp.path(), "s", {});
  const std::string model = tmp.path() + "/ggml-tiny.bin";
  ASSERT_TRUE(testmodels::WriteWhisperModel(model));
  // Routes the binding's log into the session; reset to nullptr afterwards so later tests write
  // nowhere.
  whispercpp::SetLog(AttemptLog(session, ""));
  {
    auto m = whispercpp::Load(model, false);
    ASSERT_TRUE(m) << m.error().Text();
    // One second of silence at the 16 kHz sample rate whisper expects is enough to make the
    // library choose and report its CPU backend.
    const std::vector<float> quiet(16000, 0.0f);
    ASSERT_TRUE(m->Transcribe(quiet, {.Language = "en", .Threads = 1}));
  }
  whispercpp::SetLog(nullptr);
  const std::string variant = whispercpp::CpuVariant();
  ASSERT_FALSE(variant.empty());
  const std::string log = ReadText(session + "/.brindle/logs/transcribe.log");
  // The variant that CpuVariant reports must match the one that was logged.
  EXPECT_NE(log.find("] whispercpp.cpu_backend variant=" + variant + "\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace quillon::engine
