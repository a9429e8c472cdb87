// The engine program's own costs, against its goals: the time from start to the hello reply
// (< 50 ms), idle resident memory after hello with the job manager running (< 15 MB), a first scan
// of a recordings folder with 10,000 session folders of mixed layouts and states (< 1 s), and the
// full path of a 10-minute two-track session through serve mode and its worker, as a ratio to what
// whisper and the speaker separation alone take on the same audio (overhead < 5 %). Figures are
// printed, never judged. Speech comes from espeak-ng; the models are generated (random weights;
// the whisper file padded to the pinned size of the real one).
// Run: engine_bench [--engine PATH] [--skip-pipeline] [--minutes N]
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json/json.h"
#include "engine/asr/parakeet.h"
#include "engine/audio/audio.h"
#include "core/config/config.h"
#include "engine/diarize/diarize.h"
#include "engine/jobs/manager.h"
#include "engine/pipeline/pipeline.h"
#include "tests/engine/child.h"
#include "tests/fixtures/audio_fixture.h"
#include "tests/fixtures/session.h"
#include "tests/fixtures/speech.h"
#include "tests/models/whisper_model.h"

namespace {

namespace fs = std::filesystem;
using namespace quillon;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string g_engine;

std::string HelloLine(const std::string& d, const std::string& models) {
  return R"({"jsonrpc":"2.0","id":1,"method":"hello","params":{"protocol":1,"app_version":"bench","dirs":{"home":")" +
         d + R"(","data":")" + d + R"(/data","logs":")" + d + R"(/logs","models":")" + models +
         R"(","emergency":")" + d + R"(/data/emergency"}}})";
}

void WriteText(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string ReadText(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Reads replies until the one with `id`; notifications are passed over.
std::optional<std::string> Reply(testing::Child& c, int id, std::chrono::milliseconds limit = 120s) {
  const std::string want = R"("id":)" + std::to_string(id) + ",";
  for (auto until = Clock::now() + limit; Clock::now() < until;) {
    auto line = c.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
    if (!line) return std::nullopt;
    if (line->find(want) != std::string::npos && line->find(R"("method")") == std::string::npos) return line;
  }
  return std::nullopt;
}

long StatusKiB(int pid, std::string_view key) {
  std::istringstream in(ReadText("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

void HelloAndIdle() {
  std::vector<double> times;
  for (int i = 0; i < 15; ++i) {
    testing::TempDir d;
    const auto t0 = Clock::now();
    testing::Child c(g_engine, {"serve"});
    c.SendLine(HelloLine(d.path(), d.path() + "/models"));
    if (!Reply(c, 1)) {
      fmt::print("hello: no reply\n");
      return;
    }
    times.push_back(Ms(Clock::now() - t0));
    if (i == 0) {
      // jobs.list waits until the job manager has started; then the engine sits idle.
      c.SendLine(R"({"jsonrpc":"2.0","id":2,"method":"jobs.list"})");
      Reply(c, 2);
      std::this_thread::sleep_for(1s);
      fmt::print("idle after hello:      RSS {:.1f} MB (peak {:.1f} MB)   goal < 15 MB\n",
                 StatusKiB(c.Pid(), "VmRSS:") / 1024.0, StatusKiB(c.Pid(), "VmHWM:") / 1024.0);
    }
  }
  std::sort(times.begin(), times.end());
  fmt::print("start to hello reply:  median {:.1f} ms, min {:.1f}, max {:.1f} ({} starts)   goal < 50 ms\n",
             times[times.size() / 2], times.front(), times.back(), times.size());
}

// 10,000 sessions: layout 3 complete (40 %), failed (15 %), pending (10 %), recorded and never
// queued (5 %), without audio (5 %); layout 2 complete (25 %). No session of the earlier product
// (layout 1): the engine refuses a recordings folder that still holds one until it is migrated, so
// its scan of such a folder would measure nothing.
void MakeFolder(const fs::path& rec, int n) {
  const std::string track = fixtures::MakeCaptureTrack(fixtures::Silence(160)).bytes;
  const auto job = [](std::string_view state, int attempts) {
    return fmt::format(
        R"({{"schema_version": 1, "state": "{}", "progress": {{"phase": "{}", "fraction": 0, "detail": "", "indeterminate": false}}, "attempts": {}, "max_attempts": 3, "created_at": "2024-05-01T10:00:00.000000+00:00", "updated_at": "2024-05-01T10:00:00.000000+00:00", "last_error": null, "started_at": "2024-05-01T10:00:01.000000+00:00", "completed_at": "2024-05-01T10:01:01.000000+00:00"}})",
        state, state, attempts);
  };
  for (int i = 0; i < n; ++i) {
    const int kind = i % 20;
    const int t = i * 61;  // a minute or so apart
    const fs::path s = rec / fmt::format("2024-05-{:02}T{:02}-{:02}-{:02}", 1 + t / 86400, t / 3600 % 24,
                                         t / 60 % 60, t % 60);
    const std::string info =
        R"({"schema_version": 2, "id": ")" + s.filename().string() +
        R"(", "created_at": "2024-05-01T10:00:00.000000+00:00", "app_version": "0.3.0"})";
    if (kind < 5) {  // layout 2, complete
      WriteText(s / "session.json", info);
      WriteText(s / "job.json", job("complete", 1));
      WriteText(s / "recording/audio/mic.caf", track);
      for (const char* f : {"transcript.json", "transcript.md", "transcript.txt", "transcript.srt",
                            "transcript.speakers.txt"})
        WriteText(s / f, "{}");
      continue;
    }
    WriteText(s / ".brindle/session.json", info);
    WriteText(s / ".brindle/recording/meta.json", R"({"state": "recorded", "durationSeconds": 60})");
    if (kind == 5) continue;  // no audio
    WriteText(s / "audio/mic.caf", track);
    WriteText(s / "audio/system.caf", track);
    if (kind == 6) continue;  // never queued
    if (kind < 15) {
      WriteText(s / ".brindle/job.json", job("complete", 1));
      WriteText(s / ".brindle/transcripts/transcript.json", "{}");
      WriteText(s / ".brindle/transcripts/transcript.speakers.txt", "");
      WriteText(s / "transcript.md", "");
    } else if (kind < 18) {
      WriteText(s / ".brindle/job.json", job("failed", 3));
    } else {
      WriteText(s / ".brindle/job.json", job("pending", 1));
    }
  }
}

// Sessions the scan queued get a job.json; take them away again so the next scan is a first one.
void Unqueue(const fs::path& rec) {
  for (const auto& e : fs::directory_iterator(rec)) {
    if (fs::exists(e.path() / ".brindle/job.json") && !fs::exists(e.path() / ".brindle/transcripts") &&
        ReadText(e.path() / ".brindle/job.json").find(R"("attempts": 0)") != std::string::npos) {
      fs::remove(e.path() / ".brindle/job.json");
      fs::remove_all(e.path() / ".brindle/logs");
    }
  }
}

void FirstScan() {
  testing::TempDir d;
  const fs::path rec = fs::path(d.path()) / "rec";
  MakeFolder(rec, 10'000);
  // In process: the job manager's start takes the folder, cleans it and scans every session.
  std::size_t listed = 0;
  {
    jobs::Options o;
    o.FS = std::make_shared<store::OSFS>();
    o.Clock = std::make_shared<store::RealClock>();
    o.Config = [&]() -> Result<jobs::Config> { return jobs::Config{rec.string(), 3, false, true}; };
    o.Pipeline = std::make_shared<jobs::Unavailable>();
    o.Log = logx::New("engine", logx::WithWriter([](std::string_view) {}));
    auto m = jobs::New(std::move(o));
    const auto t0 = Clock::now();
    m->Start(Context::Background());
    const double ms = Ms(Clock::now() - t0);
    listed = m->List().size();
    m->Stop(1500ms);
    fmt::print("first scan, 10,000:    {:.0f} ms in the job manager ({} jobs listed)   goal < 1 s\n", ms,
               listed);
  }
  Unqueue(rec);
  // Through the program: from hello to the answer of jobs.list, which waits for that start. The
  // figure counts only when the answer lists what the scan in process found: an engine that did
  // not take the folder answers at once with no jobs.
  testing::Child c(g_engine, {"serve"});
  WriteText(fs::path(d.path()) / "data/config.json", R"({"recordings_dir": ")" + rec.string() + R"("})");
  c.SendLine(HelloLine(d.path(), d.path() + "/models"));
  Reply(c, 1);
  const auto t0 = Clock::now();
  c.SendLine(R"({"jsonrpc":"2.0","id":2,"method":"jobs.list"})");
  const auto answer = Reply(c, 2);
  const double ms = Ms(Clock::now() - t0);
  if (!answer) return;
  std::size_t got = 0;
  if (auto v = json::Parse(*answer)) {
    if (const json::Value* r = v->Find("result"); r != nullptr && r->Find("jobs") != nullptr)
      got = r->Find("jobs")->Items().size();
  }
  if (got != listed) {
    fmt::print("first scan, 10,000:    engine did not scan the folder ({} jobs listed, {} expected)\n", got,
               listed);
    return;
  }
  fmt::print(
      "first scan, 10,000:    {:.0f} ms from the hello reply to the jobs.list answer (engine, {} jobs)\n", ms,
      got);
}

// A track of `minutes` of speech: sentences after short pauses, as a call sounds.
std::vector<float> Talk(const fs::path& dir, const std::vector<std::string>& sentences, double minutes) {
  std::vector<std::vector<float>> spoken;
  for (std::size_t i = 0; i < sentences.size(); ++i)
    spoken.push_back(fixtures::Speak(sentences[i], dir, fmt::format("s{}", i)));
  std::vector<float> out;
  const auto want = static_cast<std::size_t>(minutes * 60 * 16000);
  for (std::size_t i = 0; out.size() < want; ++i) {
    fixtures::AppendQuiet(out, 0.4 + 0.3 * static_cast<double>(i % 3));
    const auto& s = spoken[i % spoken.size()];
    out.insert(out.end(), s.begin(), s.end());
  }
  out.resize(want);
  return out;
}

void PipelineOverhead(double minutes) {
  testing::TempDir d;
  const fs::path root = d.path(), models = root / "models";
  fs::create_directories(models / "sherpa-onnx-pyannote-segmentation-3-0");
  fs::copy_file(QUILLON_SILERO_VAD_MODEL, models / "silero_vad.onnx");
  fs::copy_file(fs::path(QUILLON_ONNX_TEST_MODELS) / "segmentation.onnx",
                models / "sherpa-onnx-pyannote-segmentation-3-0/model.onnx");
  fs::copy_file(fs::path(QUILLON_ONNX_TEST_MODELS) / "embedding.onnx",
                models / "3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx");
  testmodels::WhisperModelOptions wo;
  wo.pad_to = static_cast<std::uint64_t>(asr::WhisperModelBytes);
  if (auto st = testmodels::WriteWhisperModel((models / asr::WhisperModelFile).string(), wo); !st) {
    fmt::print("pipeline: cannot write the whisper model: {}\n", st.error().Text());
    return;
  }
  const auto mic = Talk(root,
                        {"Please send the quarterly numbers before Thursday.",
                         "I think we should move the launch to next week."},
                        minutes);
  const auto system = Talk(root,
                           {"Seven budget reviews are planned for Monday.", "That works for us, thank you.",
                            "Can you share the slides after the call?"},
                           minutes);
  const std::string sessionDir = fixtures::MakeSession(
      (root / "rec").string(), "2024-05-01T10-00-00",
      {.meta = fmt::format(R"({{"state": "recorded", "durationSeconds": {}}})", minutes * 60),
       .mic = mic,
       .system = system});

  // Whisper and the separation alone, in this process, doing what the pipeline asks of them with
  // the settings serve runs under: the same samples (the track files read and levelled as the
  // pipeline reads them; the separation takes the system track unlevelled), the same recogniser
  // configuration, the session's language guess before the two tracks, the same separation
  // parameters. Reading the files is the pipeline's own work, so it stays out of this side.
  const pipeline::Settings set = pipeline::SettingsFromConfig(config::Config{});
  const auto tr = Clock::now();
  auto micTrack =
      audio::Prepare(fixtures::TrackFile(sessionDir, "mic"), set.NormalizeAudio, set.TargetSpeechDB);
  auto sysTrack =
      audio::Prepare(fixtures::TrackFile(sessionDir, "system"), set.NormalizeAudio, set.TargetSpeechDB);
  auto sysRaw = audio::Load(fixtures::TrackFile(sessionDir, "system"));
  const double reading = Ms(Clock::now() - tr);
  if (!micTrack || !sysTrack || !sysRaw) {
    fmt::print("pipeline: the session's tracks do not read\n");
    return;
  }
  // Both sides find the model files in the page cache, whichever runs first.
  for (const auto& e : fs::recursive_directory_iterator(models)) {
    if (e.is_regular_file()) (void)ReadText(e.path());
  }

  const auto t0 = Clock::now();
  asr::Config cfg;
  cfg.Engine = set.Engine;
  cfg.ModelsDir = models.string();
  cfg.Threads = 0;
  cfg.Language = set.Language;
  cfg.PreferredLanguage = set.PreferredLanguage;
  auto rec = asr::Load(cfg);
  if (!rec) {
    fmt::print("pipeline: whisper does not load: {}\n", rec.error().Text());
    return;
  }
  bool guessed = true;
  if (auto* detector = dynamic_cast<asr::SessionDetector*>(rec->get());
      detector != nullptr && set.Language == "auto") {
    const std::vector<std::span<const float>> both = {micTrack->Samples, sysTrack->Samples};
    guessed = detector->DetectLanguage(Context::Background(), both).has_value();
  }
  auto a = (*rec)->Transcribe(Context::Background(), micTrack->Samples, nullptr);
  auto b = (*rec)->Transcribe(Context::Background(), sysTrack->Samples, nullptr);
  (void)(*rec)->Close();
  const double whisper = Ms(Clock::now() - t0);
  const auto t1 = Clock::now();
  auto sep = diarize::New(pipeline::DiarizeModels(models.string()))
                 ->Diarize(Context::Background(), std::move(sysRaw->Samples), diarize::Params{}, nullptr);
  const double separation = Ms(Clock::now() - t1);
  if (!guessed || !a || !b || !sep) {
    fmt::print("pipeline: the parts alone failed\n");
    return;
  }

  // The full path: serve mode queues the session, its worker child runs the pipeline and writes
  // the transcript files.
  WriteText(root / "data/config.json", R"({"recordings_dir": ")" + (root / "rec").string() + R"("})");
  testing::Child c(g_engine, {"serve"});
  c.SendLine(HelloLine(root.string(), models.string()));
  Reply(c, 1);
  const auto t2 = Clock::now();
  c.SendLine(
      R"({"jsonrpc":"2.0","id":2,"method":"session.recorded","params":{"session_id":"2024-05-01T10-00-00"}})");
  std::string settled;
  while (auto line = c.ReadLine(600s)) {
    if (line->find(R"("method":"job.settled")") != std::string::npos) {
      settled = *line;
      break;
    }
  }
  const double full = Ms(Clock::now() - t2);
  if (settled.find(R"("outcome":"complete")") == std::string::npos) {
    fmt::print("pipeline: the job did not complete: {}\n", settled);
    return;
  }
  const double alone = whisper + separation;
  fmt::print("{:.0f}-minute two-track session:\n", minutes);
  fmt::print(
      "  whisper alone (load, language guess, both tracks): {:.0f} ms; separation alone: {:.0f} ms; together "
      "{:.0f} ms\n",
      whisper, separation, alone);
  fmt::print("  reading and levelling the two track files (part of the full path's own work): {:.0f} ms\n",
             reading);
  fmt::print("  full path through serve and its worker: {:.0f} ms\n", full);
  fmt::print("  pipeline overhead: {:+.1f} %   goal < 5 %\n", (full / alone - 1) * 100);
}

}  // namespace

int main(int argc, char** argv) {
  g_engine = (fs::path(argv[0]).parent_path() / "quillon-engine").string();
  bool pipeline = true;
  double minutes = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--engine" && i + 1 < argc) g_engine = argv[++i];
    if (a == "--skip-pipeline") pipeline = false;
    if (a == "--minutes" && i + 1 < argc) minutes = std::atof(argv[++i]);
  }
  if (::access(g_engine.c_str(), X_OK) != 0) {
    fmt::print("{} not found (pass --engine PATH)\n", g_engine);
    return 0;
  }
  HelloAndIdle();
  FirstScan();
  if (pipeline) PipelineOverhead(minutes);
  return 0;
}
