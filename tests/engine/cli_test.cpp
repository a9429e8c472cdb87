// The command-line tools of the real engine program: one JSON object on standard output and the
// exit codes 0, 1 and 2, for successes, wrong arguments and failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

#include "common/json/json.h"
#include "tests/engine/child.h"
#include "tests/fixtures/audio_fixture.h"
#include "tests/fixtures/session.h"

namespace quillon::testing {
namespace {

namespace fs = std::filesystem;

// The outcome of one engine run. json stays a default value when the output does not parse.
struct Ran {
  int code = -1;
  std::string out, err;
  json::Value json;
  std::string kind() const {
    const json::Value* e = json.Find("error");
    // "" when the output has no "error" member, as on success.
    return e ? e->Find("kind")->Str() : "";
  }
};

Ran Tool(std::vector<std::string> args) {
  // The only environment variable passed is PATH.
  Child c(BinDir() + "/quillon-engine", args, {"PATH=/usr/bin:/bin"});
  Ran r;
  // Standard output is drained before waiting, so a large report cannot fill the pipe and stall
  // the exit. A code of -1 means the tool had not exited within 10 seconds afterwards.
  r.out = c.ReadAll(std::chrono::seconds(120));
  r.code = c.Wait(std::chrono::seconds(10)).value_or(-1);
  r.err = c.Stderr();
  // Unparsable output leaves r.json as a default value, so the Find lookups that tests run on it
  // find no members.
  if (auto v = json::Parse(r.out)) r.json = *v;
  return r;
}

TEST(EngineTools, UsageErrorsExitTwo) {
  Ran r = Tool({});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.err.starts_with("usage:\n  quillon-engine serve\n")) << r.err;
  // With no command, the report is pretty-printed with two-space indentation, and the version is
  // in it.
  EXPECT_EQ(r.out,
            "{\n  \"ok\": false,\n  \"version\": \"0.3.0\",\n  \"error\": {\n    \"kind\": \"usage\",\n"
            "    \"message\": \"A command is required.\"\n  }\n}\n");

  // "de" is not among the accepted languages. The specific complaint comes first on stderr,
  // followed by the usage text.
  r = Tool({"transcribe", "--in", "a.wav", "--language", "de"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.err.starts_with("--language must be one of it, en, es, fr, auto\nusage:\n")) << r.err;
  EXPECT_EQ(r.json.Find("command")->Str(), "transcribe");
  EXPECT_EQ(r.kind(), "usage");

  // --help after a command counts as wrong arguments (code 2), while a lone --help below exits 0
  // and prints the help on stdout.
  r = Tool({"transcribe", "--help"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.json.Find("error")->Find("message")->Str(), "help requested");

  r = Tool({"--help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.out.ends_with("exit codes: 0 ok, 1 failed (see error.kind), 2 wrong arguments\n"));
}

TEST(EngineTools, AudioTools) {
  TempDir tmp;
  const std::string silent = tmp.path() + "/silent.wav", empty = tmp.path() + "/empty.caf";
  ASSERT_TRUE(fixtures::WriteFile(silent, fixtures::MakeWAV({}, fixtures::Silence(16000)).bytes));
  ASSERT_TRUE(fixtures::WriteFile(empty, fixtures::MakeCaptureTrack({}).bytes));

  // Silence is reported as a successful run with status "silent" and null segments, and no models
  // folder is given.
  Ran r = Tool({"transcribe", "--in", silent});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(r.json.Find("ok")->AsBool());
  EXPECT_EQ(r.json.Find("result")->Find("input")->Find("status")->Str(), "silent");
  EXPECT_TRUE(r.json.Find("result")->Find("segments")->IsNull());

  // A mistyped path fails and names the path, in each tool's load-failure kind.
  const std::string missing = tmp.path() + "/no-such.wav";
  // Both tools share one message for a missing path, but each reports it under its own error kind.
  for (const auto& [tool, kind] : {std::pair{"transcribe", "audio"}, {"diarize", "failed"}}) {
    r = Tool({tool, "--in", missing, "--models", tmp.path()});
    EXPECT_EQ(r.code, 1) << tool << r.out;
    EXPECT_FALSE(r.json.Find("ok")->AsBool()) << tool;
    EXPECT_EQ(r.kind(), kind) << tool;
    EXPECT_EQ(r.json.Find("error")->Find("message")->Str(), "audio: io: no such file (" + missing + ")")
        << tool;
  }

  // A capture track with no samples fails as no_audio and not as an input error.
  r = Tool({"diarize", "--in", empty, "--models", tmp.path()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.kind(), "no_audio");
  EXPECT_EQ(r.json.Find("error")->Find("message")->Str(), "The file holds no audio: empty.");

  // The real separator on generated models.
  const std::string models = tmp.path() + "/models";
  // The engine looks up models by these folder and file names; the ONNX test models are copied in
  // under them.
  fs::create_directories(models + "/sherpa-onnx-pyannote-segmentation-3-0");
  fs::copy_file(fs::path(QUILLON_ONNX_TEST_MODELS) / "segmentation.onnx",
                models + "/sherpa-onnx-pyannote-segmentation-3-0/model.onnx");
  fs::copy_file(fs::path(QUILLON_ONNX_TEST_MODELS) / "embedding.onnx",
                models + "/3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx");
  const std::string tone = tmp.path() + "/tone.caf";
  ASSERT_TRUE(
      fixtures::WriteFile(tone, fixtures::MakeCaptureTrack(fixtures::Sine(220, 16000, 48000, 0.3)).bytes));
  r = Tool({"diarize", "--in", tone, "--models", models});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  const json::Value& res = *r.json.Find("result");
  // The sine track is expected to last exactly 3.0 seconds.
  EXPECT_EQ(res.Find("duration_seconds")->Float64(), 3.0);
  EXPECT_EQ(res.Find("audio_status")->Str(), "valid");
  EXPECT_GT(*res.Find("peak_rss_bytes")->Int64(), 0);
  // rss_at_progress must hold at least a member keyed "1".
  EXPECT_NE(res.Find("rss_at_progress")->Find("1"), nullptr);

  // Removing only the speaker embedding model is enough to make diarize fail as
  // models_unavailable.
  fs::remove(models + "/3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx");
  r = Tool({"diarize", "--in", tone, "--models", models});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.kind(), "models_unavailable");
}

TEST(EngineTools, ProcessAndDoctor) {
  TempDir tmp;
  const std::string rec = tmp.path() + "/rec";
  const std::string dir =
      fixtures::MakeSession(rec, "2024-05-01T10-00-00", {.mic = fixtures::Sine(300, 16000, 16000, 0.3)});

  // An output folder inside the session is rejected as wrong arguments (code 2) before any
  // processing.
  Ran r = Tool({"process", dir, "--out", dir + "/out", "--models", tmp.path()});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.json.Find("error")->Find("message")->Str(), "--out must be outside the session folder.");

  {
    // The engine service holds the folder.
    const int fd = ::open((rec + "/.worker.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // LOCK_NB fails at once instead of blocking if the lock is taken. The engine runs while this
    // process holds the lock, and closing fd releases it so the next run is not busy.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    r = Tool({"process", dir, "--models", tmp.path()});
    ::close(fd);
  }
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.kind(), "worker_busy");

  // Without the whisper model the job waits for the models and the run ends there.
  r = Tool({"process", dir, "--models", tmp.path()});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_EQ(r.kind(), "jobs_incomplete");
  EXPECT_EQ(r.json.Find("result")->Find("state")->Str(), "pending");
  EXPECT_EQ(r.json.Find("result")->Find("last_error_kind")->Str(), "model_missing");
  EXPECT_EQ(r.json.Find("result")->Find("attempts")->Int64(), 0);

  r = Tool({"doctor", "--models", tmp.path()});
  // doctor exits 1 with kind "failed" when models are missing. Its checks come in a fixed order,
  // with no recordings_dir entry here.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.kind(), "failed");
  std::vector<std::string> ids;
  for (const json::Value& c : r.json.Find("result")->Find("checks")->Items())
    ids.push_back(c.Find("id")->Str());
  EXPECT_EQ(ids, (std::vector<std::string>{"macos", "engine", "recorder", "model_vad", "model_segmentation",
                                           "model_speakers", "model_whisper"}));
}

}  // namespace
}  // namespace quillon::testing
