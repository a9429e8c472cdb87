// The engine's worker mode as its parent runs it: one request line in, progress and result lines
// out, transcript files and transcribe.log in the session.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/engine/child.h"
#include "tests/fixtures/audio_fixture.h"
#include "tests/fixtures/session.h"

namespace quillon::testing {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; a file that cannot be opened reads as an empty string, so
// comparing against expected text still fails cleanly instead of throwing.
std::string Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class Worker : public ::testing::Test {
 protected:
  // Every test starts with an empty models directory, which is why the "missing models" case below
  // fails with model_missing without any spoiling step.
  void SetUp() override { fs::create_directories(models()); }
  std::string models() const { return tmp.path() + "/data/models"; }
  // The session directory is spliced into the JSON as it stands, so it must not contain characters
  // that need JSON escaping.
  std::string request(const std::string& dir) const {
    return R"({"v":1,"session_dir":")" + dir +
           R"(","options":{},"attempt":1,"max_attempts":3,"dirs":{"data":")" + tmp.path() +
           R"(/data","models":")" + models() +
           R"("},"settings":{"DiarizeSystem":true,"WordTimestamps":true,"NormalizeAudio":true,)"
           R"("TargetSpeechDB":-20,"Language":"auto","Engine":"whisper","PreferredLanguage":""}})";
  }
  // Runs one attempt; returns its output lines and exit code.
  std::pair<std::vector<std::string>, std::optional<int>> attempt(const std::string& line,
                                                                  std::vector<std::string> args = {
                                                                      "worker"}) {
    // The child gets only PATH and LANG, so the outputs do not depend on the environment the tests
    // run in.
    Child c(BinDir() + "/quillon-engine", args, {"PATH=/usr/bin:/bin", "LANG=en_US.UTF-8"});
    c.SendLine(line);
    std::vector<std::string> lines;
    while (auto l = c.ReadLine(std::chrono::seconds(30))) lines.push_back(*l);
    return {lines, c.Wait()};
  }
  // transcribe.log without its time stamps.
  static std::vector<std::string> log(const std::string& dir) {
    std::vector<std::string> out;
    std::istringstream in(Read(dir + "/.brindle/logs/transcribe.log"));
    // Drops everything up to and including the first "] ". A line without it gives npos + 2, which
    // wraps to 1, so only its first character is dropped.
    for (std::string l; std::getline(in, l);) out.push_back(l.substr(l.find("] ") + 2));
    return out;
  }

  TempDir tmp;
};

// The first line of every attempt that gets as far as reading its session's audio; failures after
// it print only a result line.
const std::string kReading =
    R"({"t":"progress","phase":"loading_models","fraction":0.05,"detail":"Reading the audio","indeterminate":true})";

TEST_F(Worker, SilentSession) {
  // A duration no recording has: the transcript's times stay in range all the same.
  const std::string dir = fixtures::MakeSession(tmp.path(), "2024-05-01T10-00-00",
                                                {.meta = R"({"state": "recorded", "durationSeconds": 1e300})",
                                                 .mic = fixtures::Silence(16000),
                                                 .system = fixtures::Silence(32000)});
  // Both tracks are silence, so neither is transcribed, yet the attempt succeeds with a warning
  // and still writes the transcript files.
  auto [lines, code] = attempt(request(dir));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          kReading,
          R"({"t":"progress","phase":"merging","fraction":0.92,"detail":"Merging microphone and system timelines"})",
          R"({"t":"progress","phase":"writing_outputs","fraction":0.95,"detail":"Writing transcript files"})",
          R"({"t":"result","ok":true,"warnings":["No speech was detected in the recording."]})",
      }));
  EXPECT_EQ(log(dir), (std::vector<std::string>{"The microphone track is not transcribed (silent)",
                                                "The system track is not transcribed (silent)",
                                                "No speech was detected in the recording."}));
  // 2500000000000 hours is far less than 1e300 / 3600, so the Markdown duration is capped, while
  // transcript.json below keeps 1e+300 as given.
  EXPECT_EQ(Read(dir + "/transcript.md"), R"(# Transcript
- Source: `2024-05-01T10-00-00`
- Model: `whisper-large-v3-turbo-q5_0`
- Duration: `2500000000000:00:00.000`

> **Warning:** No speech was detected in the recording.

## Conversation
)");
  EXPECT_EQ(Read(dir + "/.brindle/transcripts/transcript.speakers.txt"),
            "[Quillon] No speech was detected in the recording.\n\n\n");
  // With no segments, the language and its probability are null, and diarization is null even
  // though DiarizeSystem is on.
  EXPECT_EQ(Read(dir + "/.brindle/transcripts/transcript.json"), R"({
  "source": "2024-05-01T10-00-00",
  "model": "whisper-large-v3-turbo-q5_0",
  "language": null,
  "language_probability": null,
  "duration": 1e+300,
  "segments": [],
  "diarization": null,
  "warnings": [
    "No speech was detected in the recording."
  ],
  "language_setting": "auto",
  "schema_version": 2
}
)");
  // With nothing spoken, neither the RTTM nor the plain text transcript is written.
  EXPECT_FALSE(fs::exists(dir + "/.brindle/transcripts/transcript.rttm"));
  EXPECT_FALSE(fs::exists(dir + "/.brindle/transcripts/transcript.txt"));
}

TEST_F(Worker, FailedAttempts) {
  const std::vector<float> tone = fixtures::Sine(440, 16000, 32000, 0.3);
  struct Case {
    std::string name;
    fixtures::SessionFiles files;
    std::function<void(const std::string&)> spoil;
    std::string result;
    std::vector<std::string> log;
  } cases[] = {
      {"no audio",
       {},
       nullptr,
       R"({"t":"result","kind":"no_audio","message":"This session has no recorded audio."})",
       {"The session has no readable audio tracks"}},
      {"unreadable track",
       {.mic = tone, .system = tone},
       [](const std::string& dir) {
         // Replaces the microphone track with a few bytes that are not audio, so the failure is
         // reported as the track's format.
         std::ofstream(fixtures::TrackFile(dir, "mic")) << "caff and nothing else";
       },
       R"({"t":"result","kind":"session_unreadable","message":"An audio file of this session cannot be read."})",
       {"Cannot read the microphone track (format)"}},
      {"missing models",
       {.mic = tone, .system = tone},
       nullptr,
       R"({"t":"result","kind":"model_missing","message":"A speech model is missing or damaged. Repair the models and try again."})",
       {"A speech model file is missing or damaged"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // &c - cases is the case's index, so the sessions are named s-0, s-1 and s-2 and each case
    // gets a fresh folder.
    const std::string dir = fixtures::MakeSession(tmp.path(), "s-" + std::to_string(&c - cases), c.files);
    if (c.spoil) c.spoil(dir);
    auto [lines, code] = attempt(request(dir));
    EXPECT_EQ(code, 0);
    // A failed attempt prints the reading line and then its result, with no merging or writing
    // progress, and still exits 0.
    EXPECT_EQ(lines, (std::vector<std::string>{kReading, c.result}));
    EXPECT_EQ(log(dir), c.log);
    EXPECT_FALSE(fs::exists(dir + "/.brindle/transcripts/transcript.json"));
  }
}

TEST_F(Worker, RequestsItCannotServe) {
  const std::string unreadable =
      R"({"t":"result","kind":"internal_error","message":"The transcription process received an unreadable request."})";
  // A relative session_dir makes the request unusable: exit code 2 and only a result line, without
  // progress.
  auto [lines, code] = attempt(R"({"v":1,"session_dir":"relative","attempt":1,"max_attempts":1})");
  EXPECT_EQ(code, 2);
  EXPECT_EQ(lines, std::vector<std::string>{unreadable});

  // A well-formed request naming a folder that does not exist is a normal failure with exit code
  // 0, unlike the malformed request above.
  std::tie(lines, code) = attempt(request(tmp.path() + "/absent"));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(lines, std::vector<std::string>{
                       R"({"t":"result","kind":"session_not_found","message":"There is no such session."})"});

  // An extra argument stops the engine before it reads any request: nothing on stdout, exit code 2
  // and a usage line on stderr.
  Child c(BinDir() + "/quillon-engine", {"worker", "extra"}, {});
  EXPECT_EQ(c.ReadAll(), "");
  EXPECT_EQ(c.Wait(), 2);
  EXPECT_EQ(c.Stderr(), "usage: quillon-engine worker\n");
}

}  // namespace
}  // namespace quillon::testing
