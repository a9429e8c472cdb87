// A recorded session through the real engine: `quillon-engine serve` queues it, its worker child
// transcribes both CAF tracks with the real speech libraries and generated models, and the
// transcript files land in the session. Then the two crashes the engine must survive: its worker
// killed mid-attempt, and the engine itself killed mid-attempt, each recovered without losing a
// track or leaving a state file half-written.
#include "tests/fixtures/session.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/json/json.h"
#include "tests/engine/child.h"
#include "tests/fixtures/audio_fixture.h"
#include "tests/fixtures/signal.h"
#include "tests/fixtures/speech.h"

namespace quillon::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadFile(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The ids of the running children of `parent`.
std::vector<int> ChildrenOf(int parent) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadFile(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    int ppid;
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

bool Alive(int pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  return !stat.empty() && stat.find(") Z") == std::string::npos;
}

// The engine as the shell drives it: requests with counted ids, notifications kept in order.
class Engine {
 public:
  explicit Engine(const fs::path& root) : root_(root), child_(BinDir() + "/quillon-engine", {"serve"}) {
    auto r = Ask("hello", R"({"protocol":1,"app_version":"1.0.0","dirs":{"home":")" +
                              (root / "home").string() + R"(","data":")" + (root / "data").string() +
                              R"(","logs":")" + (root / "logs").string() + R"(","models":")" + Models() +
                              R"(","emergency":")" + (root / "data/emergency").string() + R"("}})");
    EXPECT_TRUE(r.Find("result")) << r.Encode();
  }
  static std::string Models();

  json::Value Ask(const std::string& method, const std::string& params) {
    const int id = ++id_;
    EXPECT_TRUE(child_.SendLine(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
                                R"(","params":)" + params + "}"));
    for (;;) {
      auto line = child_.ReadLine(60s);
      if (!line) {
        ADD_FAILURE() << "no reply to " << method;
        return {};
      }
      auto v = json::Parse(*line);
      EXPECT_TRUE(v) << *line;
      if (!v) continue;
      if (v->Find("method") != nullptr) {
        notes_.push_back(*v);
        continue;
      }
      if (v->Find("id") && v->Find("id")->Int64() == id) return *v;
    }
  }

  // The next notification, within the time limit.
  std::optional<json::Value> Next(std::chrono::seconds limit = 120s) {
    if (!notes_.empty()) {
      json::Value v = notes_.front();
      notes_.pop_front();
      return v;
    }
    auto line = child_.ReadLine(limit);
    if (!line) return std::nullopt;
    auto v = json::Parse(*line);
    if (!v) return std::nullopt;
    return *v;
  }

  // Notifications until job.settled arrives (included).
  std::vector<json::Value> UntilSettled() {
    std::vector<json::Value> seen;
    while (auto n = Next()) {
      seen.push_back(*n);
      if (n->Find("method")->Str() == "job.settled") break;
    }
    return seen;
  }

  int Pid() const { return child_.Pid(); }
  Child& child() { return child_; }

 private:
  fs::path root_;
  Child child_;
  int id_ = 0;
  std::deque<json::Value> notes_;
};

TempDir* g_tmp = nullptr;
fs::path* g_models = nullptr;
std::vector<float>* g_mic = nullptr;
std::vector<float>* g_system = nullptr;

std::string Engine::Models() { return g_models->string(); }

class SessionThroughEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_tmp = new TempDir("engine-models");
    g_models = new fs::path(g_tmp->path());
    // The files where the model manager installs them: the detector and the separation models
    // for every run, the Parakeet transducer as the recogniser (the whisper file is pinned to the
    // size of the real model, 574 MB, which a test has no business writing).
    fs::copy_file(QUILLON_SILERO_VAD_MODEL, *g_models / "silero_vad.onnx");
    fs::create_directories(*g_models / "sherpa-onnx-pyannote-segmentation-3-0");
    fs::copy_file(fs::path(QUILLON_ONNX_TEST_MODELS) / "segmentation.onnx",
                  *g_models / "sherpa-onnx-pyannote-segmentation-3-0/model.onnx");
    fs::copy_file(fs::path(QUILLON_ONNX_TEST_MODELS) / "embedding.onnx",
                  *g_models / "3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx");
    fs::copy(fs::path(QUILLON_ONNX_TEST_MODELS) / "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8",
             *g_models / "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8");
    g_mic = new std::vector<float>();
    g_system = new std::vector<float>();
    fixtures::AppendQuiet(*g_mic, 0.3);
    auto me = fixtures::Speak("Please send the numbers before Thursday.", *g_models, "me");
    g_mic->insert(g_mic->end(), me.begin(), me.end());
    fixtures::AppendQuiet(*g_system, 0.2);
    auto them = fixtures::Speak("Seven reviews are planned for Monday.", *g_models, "them");
    g_system->insert(g_system->end(), them.begin(), them.end());
    ASSERT_FALSE(me.empty());
    ASSERT_FALSE(them.empty());
  }
  static void TearDownTestSuite() {
    delete g_models;
    delete g_tmp;
    delete g_mic;
    delete g_system;
  }

  // Settings for the tests: this recordings folder, the Parakeet recogniser.
  void Configure(Engine& e) {
    auto r = e.Ask("config.set", R"({"changes":{"recordings_dir":")" + rec().string() +
                                     R"(","transcription":{"engine":"parakeet"}}})");
    ASSERT_TRUE(r.Find("result")) << r.Encode();
  }
  fs::path rec() const { return fs::path(tmp.path()) / "rec"; }
  // A recorded session, moved into the recordings folder whole so that no scan sees it half made.
  fs::path Record(const std::string& id) {
    const fs::path staging = fs::path(tmp.path()) / "staging";
    fixtures::MakeSession(
        staging.string(), id,
        {.meta = R"({"state": "recorded", "durationSeconds": 3})", .mic = *g_mic, .system = *g_system});
    fs::create_directories(rec());
    fs::rename(staging / id, rec() / id);
    return rec() / id;
  }
  static json::Value Job(const fs::path& session) {
    auto v = json::Parse(ReadFile(session / ".brindle/job.json"));
    EXPECT_TRUE(v) << ReadFile(session / ".brindle/job.json");
    return v ? *v : json::Value();
  }
  // Both tracks are still there, byte for byte.
  void TracksIntact(const fs::path& session) {
    EXPECT_EQ(ReadFile(fixtures::TrackFile(session.string(), "mic")),
              fixtures::MakeCaptureTrack(*g_mic).bytes);
    EXPECT_EQ(ReadFile(fixtures::TrackFile(session.string(), "system")),
              fixtures::MakeCaptureTrack(*g_system).bytes);
  }
  // Every state file reads as JSON, and no atomic write left its temporary file behind. After a
  // SIGKILL a temporary file may stay (the kill can land inside a write, while the fsync waits on a
  // busy disk); the engine removes those once they are ten minutes old.
  void StateFilesWhole(const fs::path& session, bool killed = false) {
    for (const auto& e : fs::recursive_directory_iterator(session)) {
      const std::string name = e.path().filename();
      if (!killed) {
        EXPECT_FALSE(name.ends_with(".tmp")) << e.path();
      }
      if (name.ends_with(".json")) {
        EXPECT_TRUE(json::Parse(ReadFile(e.path()))) << e.path();
      }
    }
  }
  // Waits until the engine has started a worker child, and returns its id.
  static int WorkerOf(Engine& e) {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      auto kids = ChildrenOf(e.Pid());
      if (!kids.empty()) return kids.front();
      std::this_thread::sleep_for(2ms);
    }
    return -1;
  }

  TempDir tmp;
};

std::string Method(const json::Value& n) { return n.Find("method")->Str(); }
const json::Value& Params(const json::Value& n) { return *n.Find("params"); }

TEST_F(SessionThroughEngine, RecordedSessionBecomesTranscript) {
  Engine e(tmp.path());
  Configure(e);
  const fs::path s = Record("2024-05-01T10-00-00");
  auto r = e.Ask("session.recorded", R"({"session_id":"2024-05-01T10-00-00"})");
  ASSERT_EQ(r.Find("result")->Encode(), R"({"queued":true})") << r.Encode();

  const std::vector<json::Value> seen = e.UntilSettled();
  ASSERT_FALSE(seen.empty());
  // job.updated in order: queued, the attempt starting, the pipeline's phases, complete; the
  // fraction never goes back within the attempt.
  std::vector<std::string> phases;
  double last = 0;
  for (const json::Value& n : seen) {
    if (Method(n) != "job.updated") continue;
    const json::Value& p = Params(n);
    EXPECT_EQ(p.Find("session_id")->Str(), "2024-05-01T10-00-00");
    const std::string phase = p.Find("progress")->Find("phase")->Str();
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
    const double f = *p.Find("progress")->Find("fraction")->Float64();
    if (phase != "queued") {
      EXPECT_GE(f, last) << phase;
      last = f;
    }
  }
  // The writer merges a job's progress lines while the reader lags, so on a busy machine a phase
  // can be passed over; those seen keep their order, from queued to complete.
  const std::vector<std::string> order{"queued",
                                       "starting",
                                       "loading_models",
                                       "transcribing_microphone",
                                       "transcribing_system",
                                       "diarizing_system",
                                       "diarization_complete",
                                       "merging",
                                       "writing_outputs",
                                       "complete"};
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.front(), "queued");
  EXPECT_EQ(phases.back(), "complete");
  auto at = order.begin();
  for (const std::string& phase : phases) {
    at = std::find(at, order.end(), phase);
    ASSERT_NE(at, order.end()) << "phase out of order or unknown: " << phase;
  }
  const json::Value& settled = Params(seen.back());
  EXPECT_EQ(Method(seen.back()), "job.settled");
  EXPECT_EQ(settled.Encode(),
            R"({"session_id":"2024-05-01T10-00-00","outcome":"complete","attempts":1,"max_attempts":3})");

  for (const char* f : {"transcript.md", ".brindle/transcripts/transcript.json",
                        ".brindle/transcripts/transcript.speakers.txt", ".brindle/transcripts/system.rttm"}) {
    EXPECT_TRUE(fs::is_regular_file(s / f)) << f;
  }
  auto transcript = json::Parse(ReadFile(s / ".brindle/transcripts/transcript.json"));
  ASSERT_TRUE(transcript);
  EXPECT_EQ(transcript->Find("model")->Str(), "parakeet-tdt-0.6b-v3");
  EXPECT_EQ(Job(s).Find("state")->Str(), "complete");
  const std::string log = ReadFile(s / ".brindle/logs/transcribe.log");
  EXPECT_NE(log.find("] Session queued\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] Transcription complete\n"), std::string::npos) << log;
  TracksIntact(s);
  StateFilesWhole(s);

  // Nothing is left to do: the list is empty and a second announcement queues nothing.
  EXPECT_EQ(e.Ask("jobs.list", "{}").Find("result")->Encode(), R"({"jobs":[]})");
  EXPECT_EQ(e.Ask("session.recorded", R"({"session_id":"2024-05-01T10-00-00"})").Find("result")->Encode(),
            R"({"queued":false})");
  e.child().CloseStdin();
  EXPECT_EQ(e.child().Wait(), 0);
}

TEST_F(SessionThroughEngine, WorkerKilledMidAttemptIsRetried) {
  Engine e(tmp.path());
  Configure(e);
  const fs::path s = Record("2024-05-02T10-00-00");
  ASSERT_EQ(e.Ask("session.recorded", R"({"session_id":"2024-05-02T10-00-00"})").Find("result")->Encode(),
            R"({"queued":true})");
  const int worker = WorkerOf(e);
  ASSERT_GT(worker, 0);
  ASSERT_EQ(fixtures::Signal(worker, SIGKILL), 0);

  // The crash counts as a failed attempt: the job waits for its retry, then runs again.
  std::vector<json::Value> first = e.UntilSettled();
  ASSERT_GE(first.size(), 2u);
  ASSERT_EQ(Method(first.back()), "job.settled") << first.back().Encode();
  const json::Value& pending = Params(first.back());
  ASSERT_NE(pending.Find("last_error_kind"), nullptr) << pending.Encode();
  EXPECT_EQ(pending.Find("outcome")->Str(), "pending");
  EXPECT_EQ(pending.Find("last_error_kind")->Str(), "engine_crashed");
  EXPECT_EQ(pending.Find("attempts")->Int64(), 1);
  ASSERT_NE(Params(first[first.size() - 2]).Find("state"), nullptr) << first[first.size() - 2].Encode();
  EXPECT_EQ(Params(first[first.size() - 2]).Find("state")->Str(), "retrying");
  EXPECT_EQ(Job(s).Find("state")->Str(), "pending");
  TracksIntact(s);

  std::vector<json::Value> second = e.UntilSettled();
  ASSERT_FALSE(second.empty());
  ASSERT_EQ(Method(second.back()), "job.settled") << second.back().Encode();
  EXPECT_EQ(Params(second.back()).Find("outcome")->Str(), "complete");
  EXPECT_EQ(Params(second.back()).Find("attempts")->Int64(), 2);
  EXPECT_TRUE(fs::is_regular_file(s / ".brindle/transcripts/transcript.json"));
  EXPECT_NE(ReadFile(s / ".brindle/logs/transcribe.log")
                .find("Attempt failed: The transcription process stopped unexpectedly."),
            std::string::npos);
  TracksIntact(s);
  StateFilesWhole(s);
}

TEST_F(SessionThroughEngine, EngineKilledMidAttemptIsRecoveredAtNextStart) {
  const fs::path s = Record("2024-05-03T10-00-00");
  int worker = -1;
  {
    Engine e(tmp.path());
    Configure(e);
    // The folder change makes the engine scan it and queue the session by itself.
    worker = WorkerOf(e);
    ASSERT_GT(worker, 0);
    e.child().Signal(SIGKILL);
    EXPECT_EQ(e.child().Wait(), 128 + SIGKILL);
  }
  // The orphaned worker reads the end of its input and stops by itself.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       Alive(worker) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(Alive(worker));
  const json::Value interrupted = Job(s);
  EXPECT_EQ(interrupted.Find("state")->Str(), "processing");
  EXPECT_EQ(interrupted.Find("attempts")->Int64(), 1);
  TracksIntact(s);
  StateFilesWhole(s, /*killed=*/true);

  // The next engine finds the interrupted job at its first scan, queues it again with the attempt
  // still counted, and finishes it.
  Engine e(tmp.path());
  std::vector<json::Value> seen = e.UntilSettled();
  ASSERT_FALSE(seen.empty());
  const json::Value& recovered = Params(seen.front());
  EXPECT_EQ(Method(seen.front()), "job.updated");
  EXPECT_EQ(recovered.Find("state")->Str(), "pending");
  EXPECT_EQ(recovered.Find("attempts")->Int64(), 1);
  EXPECT_EQ(Params(seen.back()).Encode(),
            R"({"session_id":"2024-05-03T10-00-00","outcome":"complete","attempts":2,"max_attempts":3})");
  const std::string log = ReadFile(s / ".brindle/logs/transcribe.log");
  EXPECT_NE(log.find("] Recovered interrupted worker\n"), std::string::npos) << log;
  EXPECT_TRUE(fs::is_regular_file(s / ".brindle/transcripts/transcript.json"));
  TracksIntact(s);
  StateFilesWhole(s, /*killed=*/true);
}

}  // namespace
}  // namespace quillon::testing
