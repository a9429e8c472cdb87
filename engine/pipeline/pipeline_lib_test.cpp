// One session through the whole real path: CAF tracks of spoken sentences in a session folder, the
// silero detector and a generated whisper model through the speech libraries, the separator with
// generated models, the transcript writer. The random-weight models recognise and separate nothing
// meaningful, so only what the pipeline guarantees is checked, never the words.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "common/json/json.h"
#include "core/store/test_util.h"
#include "engine/asr/whisper.h"
#include "engine/output/output.h"
#include "engine/pipeline/pipeline.h"
#include "tests/fixtures/meeting.h"
#include "tests/fixtures/session.h"
#include "tests/fixtures/speech.h"
#include "tests/models/whisper_model.h"

extern "C" const char* __lsan_default_suppressions() { return quillon::testmodels::kWhisperLeakSuppressions; }

namespace quillon::pipeline {
namespace {

namespace fs = std::filesystem;
using store::testing::ReadText;

TEST(PipelineLib, SessionToTranscriptFiles) {
  store::testing::TempDir tmp;
  const fs::path models = tmp / "models";
  fs::create_directories(models / "sherpa-onnx-pyannote-segmentation-3-0");
  fs::copy_file(QUILLON_SILERO_VAD_MODEL, models / "silero_vad.onnx");
  fs::copy_file(fs::path(QUILLON_ONNX_TEST_MODELS) / "segmentation.onnx",
                models / "sherpa-onnx-pyannote-segmentation-3-0" / "model.onnx");
  fs::copy_file(fs::path(QUILLON_ONNX_TEST_MODELS) / "embedding.onnx",
                models / "3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx");
  auto size = testmodels::WriteWhisperModel((models / "ggml-large-v3-turbo-q5_0.bin").string());
  ASSERT_TRUE(size) << size.error().Text();
  const auto modelBytes = static_cast<std::int64_t>(*size);

  std::vector<float> mic, system;
  fixtures::AppendQuiet(mic, 0.5);
  const auto me = fixtures::Speak("Please send the quarterly numbers before Thursday.", tmp.path(), "me");
  mic.insert(mic.end(), me.begin(), me.end());
  fixtures::AppendQuiet(mic, 0.5);
  for (const char* s :
       {"Seven budget reviews are planned for Monday.", "Hush, quiet, zigzag fizz; whoosh!"}) {
    const auto them = fixtures::Speak(s, tmp.path(), "them");
    ASSERT_FALSE(them.empty());
    fixtures::AppendQuiet(system, 0.4);
    system.insert(system.end(), them.begin(), them.end());
  }
  ASSERT_FALSE(me.empty());
  const std::string dir = fixtures::MakeSession(
      tmp.path(), "2024-05-01T10-00-00",
      {.meta = R"({"state": "recorded", "trackStartOffsets": {"mic": 0, "system": 0.2}})",
       .mic = mic,
       .system = system});

  Deps d;
  d.ModelsDir = models.string();
  d.Recognizer = [modelBytes](const asr::Config& cfg) { return asr::loadWhisper(cfg, modelBytes); };
  d.ASRCheck = [modelBytes](std::string_view engine, std::string_view dir, std::int64_t) {
    return asr::CheckModels(engine, dir, modelBytes);
  };
  d.Writer = std::make_shared<output::Writer>();
  auto p = New(std::move(d));

  auto s = store::Open(std::make_shared<store::OSFS>(), dir);
  ASSERT_TRUE(s);
  std::vector<jobs::Progress> progress;
  auto r = p->Run(Context::Background(), jobs::Request{*s, {}, 1, 3, {}},
                  [&](const jobs::Progress& pr) { progress.push_back(pr); });
  ASSERT_TRUE(r) << r.error().Text();

  // Every phase, in order, with a fraction that never goes back.
  std::vector<std::string> phases;
  for (std::size_t i = 0; i < progress.size(); ++i) {
    if (phases.empty() || phases.back() != progress[i].Phase) phases.push_back(progress[i].Phase);
    if (i > 0) {
      EXPECT_GE(progress[i].Fraction, progress[i - 1].Fraction);
    }
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"loading_models", "transcribing_microphone",
                                              "transcribing_system", "diarizing_system",
                                              "diarization_complete", "merging", "writing_outputs"}));

  const std::string tr = dir + "/.brindle/transcripts/";
  for (const std::string& f : {dir + "/transcript.md", tr + "transcript.speakers.txt", tr + "system.rttm"}) {
    EXPECT_TRUE(fs::is_regular_file(f)) << f;
  }
  auto js = json::Parse(ReadText(tr + "transcript.json"));
  ASSERT_TRUE(js);
  EXPECT_EQ(js->Find("schema_version")->Int64(), 2);
  EXPECT_EQ(js->Find("source")->Str(), "2024-05-01T10-00-00");
  EXPECT_EQ(js->Find("model")->Str(), "whisper-large-v3-turbo-q5_0");
  double last = 0;
  for (const json::Value& seg : js->Find("segments")->Items()) {
    const std::string speaker = seg.Find("speaker")->Str();
    const std::string track = seg.Find("track")->Str();
    EXPECT_TRUE(track == "mic" ? speaker == "ME" : speaker.starts_with("REMOTE")) << track << " " << speaker;
    EXPECT_GE(*seg.Find("start")->Float64(), last);
    last = *seg.Find("start")->Float64();
  }
  // The separator's turns: on the system track's axis in system.rttm, on the session's (0.2 s
  // later) in transcript.json.
  const json::Value* turns = js->Find("diarization");
  if (!turns->IsNull()) {
    EXPECT_TRUE(fs::is_regular_file(tr + "transcript.rttm"));
    EXPECT_GE(*turns->Items()[0].Find("start")->Float64(), 0.2);
  }
  const std::string log = ReadText(dir + "/.brindle/logs/transcribe.log");
  EXPECT_NE(log.find("Speaker separation found"), std::string::npos) << log;
  EXPECT_NE(log.find("Transcribed the microphone track"), std::string::npos) << log;
}

// The windows of both tracks in one queue, decoded side by side on several streams, give the very
// transcript files and transcribe.log of one window after the other, one track after the other,
// given the same threads per window: the windows are independent and are taken up in order. The
// generated model is steered to write text, and it falls back to sampling now and then, so the
// files hold segments of both tracks that would differ if a window's result depended on the
// windows decoded before it.
TEST(PipelineLib, StreamsKeepTheTranscript) {
  store::testing::TempDir tmp;
  const fs::path models = tmp / "models";
  fs::create_directories(models / "sherpa-onnx-pyannote-segmentation-3-0");
  fs::copy_file(QUILLON_SILERO_VAD_MODEL, models / "silero_vad.onnx");
  fs::copy_file(fs::path(QUILLON_ONNX_TEST_MODELS) / "segmentation.onnx",
                models / "sherpa-onnx-pyannote-segmentation-3-0" / "model.onnx");
  fs::copy_file(fs::path(QUILLON_ONNX_TEST_MODELS) / "embedding.onnx",
                models / "3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx");
  testmodels::WhisperModelOptions wo;
  wo.text_tokens = 20;
  auto size = testmodels::WriteWhisperModel((models / "ggml-large-v3-turbo-q5_0.bin").string(), wo);
  ASSERT_TRUE(size) << size.error().Text();
  const auto modelBytes = static_cast<std::int64_t>(*size);

  // About 25 s of speech per track, in windows of at most 10 s: three or more windows each.
  const fixtures::MeetingTracks m = fixtures::Meeting(50, tmp / "speech");
  ASSERT_FALSE(m.mic.empty());
  const std::string dir =
      fixtures::MakeSession(tmp.path(), "2024-05-01T10-00-00",
                            {.meta = R"({"state": "recorded"})", .mic = m.mic, .system = m.system});

  const auto transcribe = [&](int streams, const std::string& out) {
    auto w = std::make_shared<asr::WhisperOptions>();
    w->Threads = 2 * streams;  // the same threads per window whatever the streams
    w->Streams = streams;
    w->SharedQueue = streams > 1;
    w->GroupSeconds = 10;
    Deps d;
    d.ModelsDir = models.string();
    d.Recognizer = [modelBytes, w](const asr::Config& cfg) {
      asr::Config c = cfg;
      c.Whisper = w;
      return asr::loadWhisper(c, modelBytes);
    };
    d.Writer = std::make_shared<output::Writer>();
    auto s = store::Open(std::make_shared<store::OSFS>(), dir);
    EXPECT_TRUE(s);
    fs::create_directories(out);
    std::vector<jobs::Progress> progress;
    auto r = New(std::move(d))
                 ->Run(Context::Background(), jobs::Request{*s, {}, 1, 3, out},
                       [&](const jobs::Progress& pr) { progress.push_back(pr); });
    EXPECT_TRUE(r) << r.error().Text();
    for (std::size_t i = 1; i < progress.size(); ++i)
      EXPECT_GE(progress[i].Fraction, progress[i - 1].Fraction);
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
      if (!e.is_regular_file()) continue;
      std::string text = ReadText(e.path());
      if (e.path().filename() == "transcribe.log") {
        // Its lines without their time stamps, nor the time the voice merge took.
        std::istringstream in(text);
        text.clear();
        for (std::string line; std::getline(in, line);) {
          text +=
              std::regex_replace(line.substr(line.find("] ") + 2), std::regex(" in [0-9.]+ s "), " in - s ") +
              "\n";
        }
      }
      files[fs::relative(e.path(), out).string()] = text;
    }
    return files;
  };
  const auto one = transcribe(1, tmp / "one");
  const auto three = transcribe(3, tmp / "three");
  ASSERT_TRUE(one.contains("transcripts/transcript.json"));
  auto js = json::Parse(one.at("transcripts/transcript.json"));
  ASSERT_TRUE(js);
  std::set<std::string> tracks;
  for (const json::Value& seg : js->Find("segments")->Items()) tracks.insert(seg.Find("track")->Str());
  EXPECT_EQ(tracks, (std::set<std::string>{"mic", "system"}));
  ASSERT_EQ(one.size(), three.size());
  for (const auto& [name, text] : one) {
    // The first line that differs, not the whole file.
    std::istringstream a(text), b(three.contains(name) ? three.at(name) : std::string());
    std::string la, lb;
    for (int line = 1; std::getline(a, la); ++line) {
      std::getline(b, lb);
      ASSERT_EQ(la, lb) << name << " line " << line;
    }
  }
}

}  // namespace
}  // namespace quillon::pipeline
