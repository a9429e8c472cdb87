// The wait a user has after "stop": a two-track session shaped like a meeting (the microphone and
// the system audio taking turns, each about half of the time speech), transcribed with the
// default model's generated twin (large-v3-turbo widths, q5_0, random weights steered to write
// text) and speaker separation on. Each run is a child process of its own doing what the worker
// does (the pipeline with the transcript writer), and prints the wall time from its start to the
// transcript files, the time of each stage, the ratio to the meeting's length and the peak
// resident memory. Ways of decoding are given as threads/streams/flash[/queue] and run alternately,
// so that a machine busy with other work weighs on each alike; the transcript files of every run
// are compared with the first run's, and a table of the stages of each way ends the output.
//
// Run: meeting_bench [--minutes M] [--threads N] [--old-threads N] [--configs LIST] [--rounds R]
//   LIST: comma-separated items, each "old", "before", "new" or threads/streams/flash[/queue]
//   ("8/2/1/1"; 0 threads: the machine's usable cores, 0 streams: the recogniser's choice; queue 0:
//   one track after the other, 1 or left out: both tracks' windows in one queue). "old" decodes one
//   window at a time, one track after the other, with --old-threads threads (4 by default: the
//   threads of one stream, since whisper's results depend on the threads of a call), flash
//   attention on; "before" is the recogniser's defaults with --threads threads (0: its own choice)
//   but one track after the other, as before the one queue; "new" is the recogniser's defaults
//   with --threads threads.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/process/process.h"
#include "core/config/config.h"
#include "core/store/store.h"
#include "engine/asr/asr.h"
#include "engine/asr/whisper.h"
#include "engine/asr/whisper_internal.h"
#include "engine/output/output.h"
#include "engine/pipeline/pipeline.h"
#include "tests/fixtures/meeting.h"
#include "tests/fixtures/session.h"
#include "tests/fixtures/tempdir.h"
#include "tests/models/whisper_model.h"

namespace {

namespace fs = std::filesystem;
using namespace quillon;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string ReadText(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

long StatusKiB(std::string_view key) {
  std::istringstream in(ReadText("/proc/self/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

struct Way {
  std::string label;
  int threads = 0;
  int streams = 0;
  bool flash = true;
  bool queue = true;  // both tracks' windows in one queue
};

// The child: one attempt as the worker runs it, the stages timed from the progress it reports.
// Prints "stage NAME SECONDS" lines, then "peak_kib N", then "ok" or "error TEXT".
int Child(const std::string& session, const std::string& models, const std::string& out, int64_t modelBytes,
          const Way& way) {
  const auto t0 = Clock::now();
  std::vector<std::pair<std::string, Clock::time_point>> marks;
  const auto mark = [&marks](std::string name) { marks.emplace_back(std::move(name), Clock::now()); };
  mark("start");

  pipeline::Deps d;
  d.ModelsDir = models;
  const pipeline::Settings set = pipeline::SettingsFromConfig(config::Config{});
  d.Settings = [set] { return set; };
  auto wopts = std::make_shared<asr::WhisperOptions>();
  wopts->Threads = way.threads;
  wopts->Streams = way.streams;
  wopts->FlashAttention = way.flash;
  wopts->SharedQueue = way.queue;
  d.Recognizer = [&, wopts](const asr::Config& cfg) {
    asr::Config c = cfg;
    c.Whisper = wopts;
    auto r = asr::loadWhisper(c, modelBytes);
    mark("loaded");
    return r;
  };
  d.ASRCheck = [modelBytes](std::string_view engine, std::string_view dir, std::int64_t) {
    return asr::CheckModels(engine, dir, modelBytes);
  };
  d.Writer = std::make_shared<output::Writer>();
  auto p = pipeline::New(std::move(d));
  auto s = store::Open(std::make_shared<store::OSFS>(), session);
  if (!s) {
    fmt::print("error {}\n", s.error().Text());
    return 1;
  }
  std::string last;
  auto r = p->Run(Context::Background(), jobs::Request{*s, {}, 1, 1, out}, [&](const jobs::Progress& pr) {
    const std::string key = pr.Phase + "|" + pr.Detail;
    if (key != last) mark(pr.Phase == "loading_models" ? pr.Detail : pr.Phase);
    last = key;
  });
  mark("end");
  if (!r) {
    fmt::print("error {}\n", r.error().Text());
    return 1;
  }
  for (std::size_t i = 0; i + 1 < marks.size(); ++i) {
    fmt::print("stage {} {:.3f}\n", marks[i].first, Seconds(marks[i + 1].second - marks[i].second));
  }
  fmt::print("stage total {:.3f}\n", Seconds(Clock::now() - t0));
  fmt::print("peak_kib {}\n", StatusKiB("VmHWM:"));
  fmt::print("ok\n");
  return 0;
}

// Names of the child's stages as a reader knows them.
const std::pair<const char*, const char*> kStages[] = {
    {"start", "start"},
    {"Reading the audio", "read and level"},
    {"Loading the speech models", "model load"},
    {"loaded", "language guess"},
    {"transcribing_microphone", "microphone"},
    {"transcribing_system", "system"},
    {"diarizing_system", "separation"},
    {"diarization_complete", "merge"},
    {"merging", "merge"},
    {"writing_outputs", "files"},
};

struct Outcome {
  double wall = 0;
  std::map<std::string, double> stages;
  long peakKiB = 0;
  std::map<std::string, std::string> files;
  std::string error;
};

Outcome RunWay(const std::string& self, const std::string& session, const std::string& models,
               const fs::path& out, int64_t modelBytes, const Way& way) {
  fs::remove_all(out);
  fs::create_directories(out);
  process::Command cmd;
  cmd.Program = self;
  cmd.Args = {"--child",
              session,
              models,
              out.string(),
              std::to_string(modelBytes),
              std::to_string(way.threads),
              std::to_string(way.streams),
              way.flash ? "1" : "0",
              way.queue ? "1" : "0"};
  const auto t0 = Clock::now();
  auto res = process::Run(Context::Background(), cmd, {});
  Outcome o;
  o.wall = Seconds(Clock::now() - t0);
  if (!res) {
    o.error = res.error().Text();
    return o;
  }
  std::istringstream in(res->Stdout.Kept);
  bool ok = false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    std::string word;
    ls >> word;
    if (word == "stage") {
      std::string name;
      double sec = 0;
      // A stage name may hold spaces; its seconds are the last word.
      const auto cut = line.rfind(' ');
      name = line.substr(6, cut - 6);
      sec = std::atof(line.c_str() + cut + 1);
      std::string label = name;
      for (const auto& [key, text] : kStages) {
        if (name == key) label = text;
      }
      o.stages[label] += sec;
    } else if (word == "peak_kib") {
      ls >> o.peakKiB;
    } else if (word == "ok") {
      ok = true;
    } else if (word == "error") {
      o.error = line;
    }
  }
  if (!ok && o.error.empty())
    o.error = "the child ended with " + res->Status.Text() + ": " + res->Stderr.Kept;
  for (const auto& e : fs::recursive_directory_iterator(out)) {
    // The log carries the times of the run; everything else must come out the same.
    if (e.is_regular_file() && e.path().filename() != "transcribe.log")
      o.files[fs::relative(e.path(), out).string()] = ReadText(e.path());
  }
  return o;
}

std::vector<Way> ParseWays(const std::string& list, int threads, int oldThreads) {
  std::vector<Way> ways;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    const asr::WhisperOptions defaults;
    if (item == "old") {
      ways.push_back({"old", oldThreads, 1, true, false});
    } else if (item == "before") {
      ways.push_back({"before", threads, defaults.Streams, defaults.FlashAttention, false});
    } else if (item == "new") {
      ways.push_back({"new", threads, defaults.Streams, defaults.FlashAttention, defaults.SharedQueue});
    } else {
      Way w;
      char slash = 0;
      int flash = 1, queue = 1;
      std::istringstream is(item);
      if (!(is >> w.threads >> slash >> w.streams >> slash >> flash)) {
        fmt::print("not a way of decoding: {}\n", item);
        continue;
      }
      if (is >> slash >> queue) w.queue = queue != 0;
      w.flash = flash != 0;
      w.label = item;
      ways.push_back(w);
    }
  }
  return ways;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--child") {
    if (argc != 10) return 2;  // never the parent's work: that would start children of its own
    Way w;
    w.threads = std::atoi(argv[6]);
    w.streams = std::atoi(argv[7]);
    w.flash = std::string(argv[8]) == "1";
    w.queue = std::string(argv[9]) == "1";
    return Child(argv[2], argv[3], argv[4], std::atoll(argv[5]), w);
  }
  double minutes = 10;
  int threads = 0, oldThreads = asr::kMinStreamThreads, rounds = 1;
  std::string configs = "old,new";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--minutes" && i + 1 < argc) minutes = std::atof(argv[++i]);
    if (a == "--threads" && i + 1 < argc) threads = std::atoi(argv[++i]);
    if (a == "--old-threads" && i + 1 < argc) oldThreads = std::atoi(argv[++i]);
    if (a == "--configs" && i + 1 < argc) configs = argv[++i];
    if (a == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
  }
  const std::vector<Way> ways = ParseWays(configs, threads, oldThreads);
  const std::string self = fs::canonical("/proc/self/exe").string();

  const fixtures::TempDir tmp("meeting-bench");
  const fs::path root = tmp.path(), models = root / "models";
  fs::create_directories(models / "sherpa-onnx-pyannote-segmentation-3-0");
  fs::copy_file(QUILLON_SILERO_VAD_MODEL, models / "silero_vad.onnx");
  fs::copy_file(fs::path(QUILLON_ONNX_TEST_MODELS) / "segmentation.onnx",
                models / "sherpa-onnx-pyannote-segmentation-3-0/model.onnx");
  fs::copy_file(fs::path(QUILLON_ONNX_TEST_MODELS) / "embedding.onnx",
                models / "3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx");
  testmodels::WhisperModelOptions wo = testmodels::LargeV3TurboModel();
  wo.text_tokens = 80;  // a trained model's share of text per window of speech
  auto size = testmodels::WriteWhisperModel((models / asr::WhisperModelFile).string(), wo);
  if (!size) {
    fmt::print("cannot write the whisper model: {}\n", size.error().Text());
    return 0;
  }
  const double seconds = minutes * 60;
  const fixtures::MeetingTracks meeting = fixtures::Meeting(seconds, root / "speech");
  if (meeting.mic.empty()) {
    fmt::print("espeak-ng or sox is missing\n");
    return 0;
  }
  const std::string session = fixtures::MakeSession(
      (root / "rec").string(), "2024-05-01T10-00-00",
      {.meta = fmt::format(R"({{"state": "recorded", "durationSeconds": {}}})", seconds),
       .mic = meeting.mic,
       .system = meeting.system});
  fmt::print(
      "{:.1f}-minute meeting: speech {:.0f} s on the microphone, {:.0f} s on the system track; model {:.0f} "
      "MB\n",
      minutes, meeting.micSpeech, meeting.systemSpeech, static_cast<double>(*size) / 1e6);
  fmt::print("ways:");
  for (const Way& w : ways) {
    fmt::print(" {} = {} threads, {} streams, flash {}, {};", w.label, w.threads, w.streams,
               w.flash ? "on" : "off", w.queue ? "one queue" : "tracks in turn");
  }
  fmt::print(" (0: the recogniser's choice)\n");

  std::vector<std::vector<Outcome>> results(ways.size());
  const std::vector<std::string> order = {"read and level", "model load", "language guess", "microphone",
                                          "system",         "separation", "merge",          "files"};
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t w = 0; w < ways.size(); ++w) {
      Outcome o = RunWay(self, session, models.string(), root / fmt::format("out{}", w),
                         static_cast<int64_t>(*size), ways[w]);
      if (!o.error.empty()) {
        fmt::print("{}: {}\n", ways[w].label, o.error);
        continue;
      }
      std::string stages;
      for (const auto& name : order) {
        if (auto it = o.stages.find(name); it != o.stages.end())
          stages += fmt::format(" {} {:.1f};", name, it->second);
      }
      fmt::print("{}: {:.1f} s from start to transcript ({:.3f} x the meeting), peak {:.0f} MB\n  {}\n",
                 ways[w].label, o.wall, o.wall / seconds, static_cast<double>(o.peakKiB) / 1024, stages);
      std::fflush(stdout);  // a long run's figures are kept as they come
      results[w].push_back(std::move(o));
    }
  }
  // Same transcript files whatever the way of decoding.
  const Outcome* first = nullptr;
  bool same = true;
  for (std::size_t w = 0; w < ways.size(); ++w) {
    for (const Outcome& o : results[w]) {
      if (first == nullptr) {
        first = &o;
        continue;
      }
      if (o.files != first->files) {
        same = false;
        std::string differ;
        for (const auto& [name, text] : first->files) {
          auto it = o.files.find(name);
          if (it == o.files.end() || it->second != text) differ += " " + name;
        }
        fmt::print("{}: transcript files DIFFER from the first run's:{}\n", ways[w].label, differ);
      }
    }
  }
  if (first != nullptr) {
    fmt::print("transcript files of every run {} the first run's ({} files)\n",
               same ? "are identical to" : "are NOT all identical to", first->files.size());
  }
  // The stages of each way, seconds (the mean over the rounds), side by side.
  fmt::print("\n{:<16}", "stage");
  for (const Way& w : ways) fmt::print("{:>12}", w.label);
  fmt::print("\n");
  const auto mean = [](const std::vector<Outcome>& v, const auto& get) {
    double sum = 0;
    for (const Outcome& o : v) sum += get(o);
    return v.empty() ? 0.0 : sum / static_cast<double>(v.size());
  };
  for (const auto& name : order) {
    fmt::print("{:<16}", name);
    for (std::size_t w = 0; w < ways.size(); ++w) {
      fmt::print("{:>12.1f}", mean(results[w], [&](const Outcome& o) {
                   auto it = o.stages.find(name);
                   return it == o.stages.end() ? 0.0 : it->second;
                 }));
    }
    fmt::print("\n");
  }
  const std::pair<const char*, std::function<double(const Outcome&)>> totals[] = {
      {"wall", [](const Outcome& o) { return o.wall; }},
      {"x meeting", [seconds](const Outcome& o) { return o.wall / seconds; }},
      {"peak MB", [](const Outcome& o) { return static_cast<double>(o.peakKiB) / 1024; }},
  };
  for (const auto& [name, get] : totals) {
    fmt::print("{:<16}", name);
    for (std::size_t w = 0; w < ways.size(); ++w)
      fmt::print("{:>12.{}f}", mean(results[w], get), name == std::string("x meeting") ? 3 : 1);
    fmt::print("\n");
  }
  // Speed-ups against the first way, by the median wall time of each.
  const auto median = [](std::vector<Outcome> v) {
    std::sort(v.begin(), v.end(), [](const Outcome& a, const Outcome& b) { return a.wall < b.wall; });
    return v.empty() ? 0.0 : v[v.size() / 2].wall;
  };
  if (!results.empty() && !results[0].empty()) {
    const double base = median(results[0]);
    for (std::size_t w = 1; w < ways.size(); ++w) {
      if (!results[w].empty())
        fmt::print("{} against {}: {:.2f}x\n", ways[w].label, ways[0].label, base / median(results[w]));
    }
  }
  return 0;
}
