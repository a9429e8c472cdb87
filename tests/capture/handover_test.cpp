// Sessions recorded by quillon-capture, handed over to the engine's job manager: held back while
// the recorder holds the session, queued once it let go (also after the recorder was killed), their
// tracks read by the engine's audio reader, and transcribed by quillon-engine's worker with
// generated models.
#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>
#include <thread>

#include "common/json/json.h"
#include "engine/audio/audio.h"
#include "engine/jobs/manager.h"
#include "engine/worker/worker.h"
#include "tests/capture/harness.h"

namespace quillon::testing {
namespace {

// Reads both tracks as the pipeline's first step does and keeps what it found.
class ReadingPipeline final : public jobs::Pipeline {
 public:
  struct Seen {
    std::string id;
    std::optional<std::string> language;
    std::map<std::string, audio::Track> tracks;
  };
  quillon::Result<jobs::Result> Run(const Context&, const jobs::Request& req,
                                    const jobs::ProgressFunc&) override {
    auto meta = req.Session.Meta();
    if (!meta) return Fail(meta.error());
    auto paths = req.Session.TrackPaths(meta->meta);
    if (!paths) return Fail(paths.error());
    Seen seen{req.Session.ID, req.Options.Language, {}};
    for (const auto& [name, path] : *paths) {
      auto t = audio::Prepare(path, true, -20);
      if (!t) return Fail(t.error());
      seen.tracks[name] = std::move(*t);
    }
    std::lock_guard l(mu_);
    seen_.push_back(std::move(seen));
    return jobs::Result{};
  }
  std::vector<Seen> Take() {
    std::lock_guard l(mu_);
    return std::exchange(seen_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
};

class HandoverTest : public SimCapture {
 protected:
  void StartEngine(std::shared_ptr<jobs::Pipeline> pipeline = nullptr) {
    jobs::Options o;
    o.FS = std::make_shared<store::OSFS>();
    o.Clock = std::make_shared<store::RealClock>();
    o.Config = [this]() -> quillon::Result<jobs::Config> {
      jobs::Config c;
      c.RecordingsDir = Recordings();
      c.MaxAttempts = 3;
      c.TranscriptionEnabled = true;
      return c;
    };
    o.Pipeline = pipeline ? pipeline : pipeline_;
    o.Log = logx::New("engine", logx::WithWriter([](std::string_view) {}));
    mgr_ = jobs::New(o);
    mgr_->Start(Context::Background());
  }
  void TearDown() override {
    if (mgr_) mgr_->Stop(std::chrono::milliseconds(2000));
  }
  std::string JobState(const std::string& id) {
    auto s = store::Open(std::make_shared<store::OSFS>(), Dir(id));
    if (!s) return "";
    auto job = jobs::readJob(*s);
    return job && *job ? (*job)->State : "";
  }
  // Whether the session was queued, or the error's text.
  std::string Enqueue(const std::string& id) {
    auto r = mgr_->Enqueue(id);
    if (!r) return r.error().Text();
    return *r ? "true" : "false";
  }
  bool WaitComplete(const std::string& id, std::chrono::seconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (JobState(id) != "complete") {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  std::shared_ptr<ReadingPipeline> pipeline_ = std::make_shared<ReadingPipeline>();
  std::shared_ptr<jobs::Manager> mgr_;
};

TEST_F(HandoverTest, RecordedSessionsReachTheEngine) {
  const std::string tones = R"({"system":{"signal":{"kind":"tone","freq":440,"amplitude":0.25}},
                                "mic":{"signal":{"kind":"tone","freq":300,"amplitude":0.25}}})";
  Launch(tones);
  const std::string recorded = Start(R"({"language":"fr"})");
  std::this_thread::sleep_for(1s);

  // While the recorder holds the session the engine leaves it alone, however it is asked.
  StartEngine();
  EXPECT_EQ(Enqueue(recorded), "false");
  EXPECT_EQ(JobState(recorded), "");
  EXPECT_TRUE(pipeline_->Take().empty());

  // Stopped: the shell's session.recorded queues it, and the attempt reads both tracks.
  EXPECT_EQ(At(c_->Call("capture.stop"), {"result"}), "{}");
  EXPECT_EQ(Str(Stopped(), {"session_id"}), recorded);
  EXPECT_EQ(Enqueue(recorded), "true");
  ASSERT_TRUE(WaitComplete(recorded));
  auto seen = pipeline_->Take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].id, recorded);
  EXPECT_EQ(seen[0].language, "fr");
  const store::Meta meta = Meta(recorded);
  for (const char* track : {"mic", "system"}) {
    const audio::Track& t = seen[0].tracks.at(track);
    EXPECT_EQ(t.Status, audio::Status::Valid) << track;
    EXPECT_NEAR(static_cast<double>(t.Samples.size()) / 16000,
                meta.DurationSeconds - meta.TrackStartOffsets.at(track), 0.5)
        << track;
  }

  // A recorder killed mid-recording leaves an unfinished session the engine still takes.
  Launch(tones);
  const std::string killed = Start();
  ASSERT_NE(killed, recorded);
  std::this_thread::sleep_for(1s);
  c_->child().Signal(SIGKILL);
  EXPECT_EQ(c_->child().Wait(), 128 + SIGKILL);
  EXPECT_EQ(Meta(killed).State, "recording");
  EXPECT_EQ(Enqueue(killed), "true");
  ASSERT_TRUE(WaitComplete(killed));
  seen = pipeline_->Take();
  ASSERT_EQ(seen.size(), 1u);
  for (const char* track : {"mic", "system"}) {
    EXPECT_EQ(seen[0].tracks.at(track).Status, audio::Status::Valid) << track;
    EXPECT_GT(seen[0].tracks.at(track).Samples.size(), 8000u) << track;
  }
}

// The whole way of a recording: quillon-capture records it, the job manager queues it once the
// recorder let go, and each attempt runs in a `quillon-engine worker` child, whose Parakeet
// recogniser, voice detector and speaker separation use generated models (random weights: only
// the files and the job's course are checked, never words).
TEST_F(HandoverTest, TranscribedByTheEngineWorker) {
  const fs::path models = work_.path() + "/data/models";
  const std::string parakeet = "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8";
  fs::create_directories(models / "sherpa-onnx-pyannote-segmentation-3-0");
  fs::copy_file(QUILLON_SILERO_VAD_MODEL, models / "silero_vad.onnx");
  fs::copy(fs::path(QUILLON_ONNX_TEST_MODELS) / parakeet, models / parakeet, fs::copy_options::recursive);
  fs::copy_file(fs::path(QUILLON_ONNX_TEST_MODELS) / "segmentation.onnx",
                models / "sherpa-onnx-pyannote-segmentation-3-0" / "model.onnx");
  fs::copy_file(fs::path(QUILLON_ONNX_TEST_MODELS) / "embedding.onnx",
                models / "3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx");
  worker::Options wo;
  wo.Exe = BinDir() + "/quillon-engine";
  wo.Dirs = {{"data", work_.path() + "/data"}, {"models", models.string()}};
  wo.Settings = [] {
    pipeline::Settings s = pipeline::DefaultSettings();
    s.Engine = "parakeet";
    return s;
  };
  wo.TmpDir = work_.path() + "/data";
  StartEngine(worker::New(wo));

  Launch(R"({"system":{"signal":{"kind":"tone","freq":440,"amplitude":0.25}},
             "mic":{"signal":{"kind":"tone","freq":300,"amplitude":0.25}}})");
  const std::string id = Start(R"({"language":"en"})");
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(At(c_->Call("capture.stop"), {"result"}), "{}");
  EXPECT_EQ(Str(Stopped(), {"session_id"}), id);
  EXPECT_EQ(Enqueue(id), "true");
  ASSERT_TRUE(WaitComplete(id, 120s)) << ReadFile(Dir(id) + "/.brindle/logs/transcribe.log");

  auto transcript = json::Parse(ReadFile(Dir(id) + "/.brindle/transcripts/transcript.json"));
  ASSERT_TRUE(transcript && transcript->IsObject());
  EXPECT_EQ(At(*transcript, {"schema_version"}), "2");
  EXPECT_EQ(Str(*transcript, {"source"}), id);
  EXPECT_TRUE(fs::is_regular_file(Dir(id) + "/transcript.md"));
  // The manager writes its last line right after the job record.
  std::string log;
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    log = ReadFile(Dir(id) + "/.brindle/logs/transcribe.log");
    if (log.find("Transcription complete") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(log.find("Session queued"), std::string::npos) << log;
  EXPECT_NE(log.find("Transcription complete"), std::string::npos) << log;
  // The language chosen at capture.start reached the recogniser through session.json.
  EXPECT_NE(log.find("language setting en"), std::string::npos) << log;
  // The recorder's meta.json is the record the engine completed, with its warnings kept.
  EXPECT_EQ(Meta(id).State, "recorded");
}

}  // namespace
}  // namespace quillon::testing
