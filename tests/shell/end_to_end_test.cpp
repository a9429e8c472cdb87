// The whole product from the tray: quillon-shell over the headless desktop, the real engine with
// generated speech models, and the real capture program recording two tones from a private
// PulseAudio server. A recording is started and stopped from the menu, handed to the engine and
// transcribed, and the user is told; then the failures a user meets on the way.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include "core/store/files.h"
#include "core/store/fs.h"
#include "tests/fixtures/minisign.h"
#include "tests/fixtures/signal.h"
#include "tests/fixtures/sound_server.h"
#include "tests/fixtures/tempdir.h"
#include "tests/shell/fake.h"
#include "tests/shell/headless.h"
#include "tests/shell/test_models.h"

namespace quillon::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;

// A release build: it holds the speech models to a catalog, which the test signs for its models.
const std::string kIdentifier = "com.norvik.quillon";

std::string beside_me(const std::string& name) {
  return (fs::read_symlink("/proc/self/exe").parent_path() / name).string();
}

std::string built_program(const std::string& name) {
  return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / name).string();
}

std::optional<int> int_of(const std::string& text) {
  try {
    return std::stoi(text);
  } catch (...) {
    return std::nullopt;
  }
}

// Running children of `parent` whose command line starts with `program`.
std::vector<int> children(int parent, const std::string& program) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto pid = int_of(e.path().filename().string());
    if (!pid) continue;
    const std::string stat = read_text(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent || state == 'Z') continue;
    const std::string cmdline = read_text(e.path() / "cmdline");
    if (cmdline.starts_with(program)) out.push_back(*pid);
  }
  return out;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = fixtures::SoundServer::Start(root() + "/sound");
    ASSERT_TRUE(s) << s.error().Text();
    sound_ = std::move(*s);
    ASSERT_TRUE(fixtures::WriteTone(root() + "/system.wav", 1000, 48000, 120));
    ASSERT_TRUE(fixtures::WriteTone(root() + "/mic.wav", 440, 44100, 120));
    ASSERT_TRUE(sound_->Play(root() + "/system.wav", ""));
    ASSERT_TRUE(sound_->Play(root() + "/mic.wav", "voice"));

    fs::create_directories(bin());
    fs::create_directories(root() + "/home");
    fs::copy_file(beside_me("quillon-shell-headless"), bin() + "/quillon-shell");
    fs::create_symlink(built_program("quillon-engine"), bin() + "/quillon-engine");
    // The capture program with its library, as installed; the shell starts it with a cleared
    // environment, so a wrapper beside the shell gives it the private sound server, as a desktop
    // session gives it the user's.
    fs::create_directories(root() + "/capture/bin");
    fs::create_directories(root() + "/capture/lib/quillon");
    fs::copy_file(CAPTURE_EXE, capture_exe());
    fs::copy_file(BRINDLE_LIB, root() + "/capture/lib/quillon/libbrindle_capture.so");
    std::string env_args;
    for (const std::string& e : sound_->ClientEnv()) env_args += " '" + e + "'";
    env_args += " 'DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + root() + "/no-bus'";
    std::ofstream(bin() + "/quillon-capture")
        << "#!/bin/sh\nexec /usr/bin/env" << env_args << " '" << capture_exe() << "' \"$@\"\n";
    fs::permissions(bin() + "/quillon-capture", fs::perms::owner_all);

    fs::create_directories(data());
    const std::string catalog = install_models(data() + "/models");
    std::ofstream(data() + "/models-catalog.json") << catalog;
    std::ofstream(data() + "/models-catalog.json.sig") << fixtures::minisign::Sign(key_, catalog);
    std::ofstream(data() + "/config.json")
        << R"({"transcription":{"engine":"parakeet"},"ui":{"ask_before_recording":false,"consent_language":"en"}})";
  }

  void TearDown() override {
    // What the programs said, to see why a run failed.
    if (HasFailure()) {
      std::cerr << "shell.log:\n" << read_text(shell_log());
      const std::string logs = root() + "/state/" + kIdentifier + "/logs";
      for (const char* f : {"capture.stderr.log", "engine.stderr.log", "engine.log"}) {
        std::cerr << f << ":\n" << read_text(logs + "/" + f).substr(0, 4000);
      }
      if (shell_) {
        for (const auto& r : shell_->records()) std::cerr << r.Encode().substr(0, 300) << "\n";
      }
    }
  }

  void start() {
    fs::create_directories(root() + "/run");
    auto s = HeadlessShell::Start(
        {bin() + "/quillon-shell",
         {},
         {"HOME=" + root() + "/home", "XDG_DATA_HOME=" + root() + "/data",
          "XDG_STATE_HOME=" + root() + "/state", "QUILLON_TEST_IDENTIFIER=" + kIdentifier,
          "QUILLON_TEST_UPDATE_PUBKEY=" + key_.KeyText()},
         root() + "/run"});
    ASSERT_TRUE(s) << s.error().Text();
    shell_ = std::move(*s);
    ASSERT_TRUE(logged("models_catalog.sent", 30s));
    ASSERT_TRUE(logged("engine.ready", 30s));
    // A person clicks what the status item shows: the render queue draws the menu a moment after
    // the state changed.
    ASSERT_TRUE(shell_->wait_record(
        [](const Value& r) {
          const Value* c = r.FindExact("call");
          const std::string text = r.Encode();
          return c != nullptr && c->Str() == "set_status_menu" &&
                 text.find(R"("id":"start:en")") != std::string::npos &&
                 text.find("Starting the engine") == std::string::npos;
        },
        0, 20s));
  }

  std::string root() const { return dir_.path(); }
  std::string bin() const { return root() + "/bin"; }
  std::string capture_exe() const { return root() + "/capture/bin/quillon-capture"; }
  std::string data() const { return root() + "/data/" + kIdentifier; }
  std::string shell_log() const { return root() + "/state/" + kIdentifier + "/logs/shell.log"; }
  std::string recordings() const { return root() + "/home/Quillon Recordings"; }

  std::size_t count(const std::string& event) const {
    std::size_t n = 0;
    for (const auto& e : read_events(shell_log())) n += e.event == event;
    return n;
  }
  bool logged(const std::string& event, std::chrono::milliseconds limit = 10s, std::size_t times = 1) const {
    return eventually([&] { return count(event) >= times; }, limit);
  }
  void click(const std::string& id) {
    auto r = shell_->act(R"({"op":"menu","id":")" + id + R"("})");
    ASSERT_TRUE(r) << id << ": " << r.error().Text();
  }
  // The index of the first record from `from` on that is `call` with `key` equal to `value`.
  std::optional<std::size_t> wait_for(const std::string& call, const std::string& key,
                                      const std::string& value, std::size_t from = 0,
                                      std::chrono::milliseconds limit = 20s) const {
    return shell_->wait_record(
        [&](const Value& r) {
          const Value* c = r.FindExact("call");
          const Value* v = r.FindExact(key);
          return c != nullptr && c->Str() == call && v != nullptr && v->Str().starts_with(value);
        },
        from, limit);
  }
  // Records a few seconds, from the menu to the stop; the session's folder.
  // `then` runs while it records.
  std::string record(
      std::chrono::seconds length, const std::function<void()>& then = [] {}) {
    const std::size_t from = shell_->records().size();
    click("start:en");
    // The title counts the recording's seconds.
    EXPECT_TRUE(wait_for("set_status_title", "title", "00:01", from));
    EXPECT_TRUE(wait_for("set_status_title", "title", "00:02", from));
    then();
    std::this_thread::sleep_for(length - 2s);
    click("stop");
    return session_folder();
  }
  // The one session folder the recording made.
  std::string session_folder() const {
    std::string found;
    eventually([&] {
      if (!fs::exists(recordings())) return false;
      for (const auto& e : fs::directory_iterator(recordings())) {
        if (e.is_directory() && !e.path().filename().string().starts_with(".")) found = e.path().string();
      }
      return !found.empty();
    });
    return found;
  }
  // A transcript job shows in the menu with one of these texts (its phase), or its share in the title.
  bool job_shown(std::size_t from, const std::vector<std::string>& texts = {
                                       "Queued —", "Starting —", "Loading models", "Transcribing",
                                       "Separating speakers", "Merging", "Writing transcript"}) const {
    return static_cast<bool>(shell_->wait_record(
        [&](const Value& r) {
          const Value* c = r.FindExact("call");
          if (c == nullptr) return false;
          if (c->Str() == "set_status_title") return r.FindExact("title")->Str().ends_with("%");
          if (c->Str() != "set_status_menu") return false;
          const std::string menu = r.Encode();
          return std::ranges::any_of(texts,
                                     [&](const std::string& t) { return menu.find(t) != std::string::npos; });
        },
        from, 30s));
  }
  // The transcript beside the audio, and what the engine keeps with it.
  static bool transcript_written(const std::string& session) {
    for (const char* f : {"transcript.md", ".brindle/transcripts/transcript.json",
                          ".brindle/transcripts/transcript.speakers.txt"}) {
      if (!fs::is_regular_file(session + "/" + f)) return false;
    }
    return fs::file_size(session + "/transcript.md") > 0;
  }
  // Both tracks of a session hold audio.
  void audio_kept(const std::string& session) const {
    std::size_t tracks = 0;
    for (const auto& e : fs::recursive_directory_iterator(session)) {
      if (e.path().extension() == ".caf" && fs::file_size(e.path()) > 4096) ++tracks;
    }
    EXPECT_EQ(tracks, 2u) << session;
  }
  // A job cannot go on without its voice detector: it waits for the model, and stays in progress.
  void hide_model() { fs::rename(vad(), vad() + ".away"); }
  void restore_model() { fs::rename(vad() + ".away", vad()); }
  std::string vad() const { return data() + "/models/silero_vad.onnx"; }

  std::optional<std::size_t> transcript_ready(std::size_t from = 0,
                                              std::chrono::milliseconds limit = 120s) const {
    return wait_for("post_notification", "body", "Transcript ready", from, limit);
  }
  void quit_by_signal() {
    ASSERT_TRUE(shell_->process().Signal(SIGTERM));
    auto status = shell_->wait_exit(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->Code, 0);
  }

  fixtures::TempDir dir_;
  fixtures::minisign::KeyPair key_ = fixtures::minisign::KeyPair::Generate();
  std::unique_ptr<fixtures::SoundServer> sound_;
  std::unique_ptr<HeadlessShell> shell_;
};

TEST_F(EndToEnd, RecordedFromTheTrayAndTranscribed) {
  start();
  const std::string session = record(4s);
  ASSERT_FALSE(session.empty());
  EXPECT_TRUE(job_shown(0));
  const auto ready = transcript_ready();
  ASSERT_TRUE(ready);
  EXPECT_EQ(shell_->records()[*ready].FindExact("body")->Str(),
            "Transcript ready: " + fs::path(session).filename().string());
  EXPECT_TRUE(transcript_written(session));
  audio_kept(session);
  // A click on the notification opens the transcript with the system's opener.
  const auto id = shell_->records()[*ready].FindExact("id")->Uint64();
  ASSERT_TRUE(id);
  const std::size_t before_click = shell_->records().size();
  ASSERT_TRUE(shell_->act(R"({"op":"notification","id":)" + std::to_string(*id) + "}"));
  auto opened = shell_->wait_call("open_with_system", before_click, 10s);
  ASSERT_TRUE(opened);
  const std::string target = opened->FindExact("target")->Str();
  EXPECT_TRUE(target.starts_with(session + "/")) << target;
  EXPECT_TRUE(target.ends_with("/transcript.md")) << target;
  EXPECT_TRUE(fs::is_regular_file(target)) << target;
  // The user was asked nothing and shown no failure.
  EXPECT_FALSE(wait_for("show_dialog", "title", "", 0, 0ms));
  quit_by_signal();
}

// The capture program dies mid-recording: the user is told, and what it recorded until then is
// handed over and transcribed.
TEST_F(EndToEnd, CaptureProgramDiesWhileRecording) {
  start();
  const std::size_t from = shell_->records().size();
  click("start:en");
  ASSERT_TRUE(wait_for("set_status_title", "title", "00:03", from));
  const auto programs = children(shell_->process().Pid(), capture_exe());
  ASSERT_EQ(programs.size(), 1u);
  ASSERT_EQ(fixtures::Signal(programs[0], SIGKILL), 0);
  const auto told = wait_for("show_dialog", "title", "Recording stopped", from);
  ASSERT_TRUE(told);
  EXPECT_EQ(shell_->records()[*told].FindExact("text")->Str(),
            "Recording stopped unexpectedly; the audio recorded until now was kept.");
  const std::string session = session_folder();
  ASSERT_TRUE(transcript_ready(from));
  EXPECT_TRUE(transcript_written(session));
  quit_by_signal();
}

// The sound server goes away while recording: the user is told, the recording goes on and ends
// from the menu, and what was recorded is handed over and transcribed.
TEST_F(EndToEnd, SoundServerGoesAwayWhileRecording) {
  start();
  std::optional<std::size_t> warned;
  const std::string session = record(5s, [&] {
    const std::size_t from = shell_->records().size();
    sound_->Kill();
    warned = wait_for("post_notification", "body", "Recording: The system audio stopped", from);
    // Still recording, and counting.
    EXPECT_TRUE(wait_for("set_status_title", "title", "00:04", from));
  });
  ASSERT_TRUE(warned);
  ASSERT_TRUE(transcript_ready(*warned));
  EXPECT_TRUE(transcript_written(session));
  audio_kept(session);
  quit_by_signal();
}

// The engine is killed while a job waits for a model: the supervisor starts it again and the job
// resumes to its end once the model is back.
TEST_F(EndToEnd, EngineKilledDuringAJob) {
  start();
  const std::string session = record(3s, [&] { hide_model(); });
  ASSERT_TRUE(job_shown(0, {"Waiting for speech models"}));
  const auto engines = children(shell_->process().Pid(), bin() + "/quillon-engine");
  ASSERT_EQ(engines.size(), 1u);
  ASSERT_EQ(fixtures::Signal(engines[0], SIGKILL), 0);
  restore_model();
  ASSERT_TRUE(logged("engine.ready", 30s, 2));
  ASSERT_TRUE(transcript_ready(0, 120s));
  EXPECT_TRUE(transcript_written(session));
  quit_by_signal();
}

// Quitting while a transcript is still to be made asks first; "Quit anyway" then ends the engine in
// order and the application with it, and the recorded audio stays for the next start.
TEST_F(EndToEnd, QuitWhileTranscribingAsksThenStopsInOrder) {
  start();
  const std::string session = record(3s, [&] { hide_model(); });
  ASSERT_TRUE(job_shown(0, {"Waiting for speech models"}));
  const std::size_t from = shell_->records().size();
  click("quit");
  ASSERT_TRUE(wait_for("show_dialog", "title", "Quit Quillon?", from));
  auto answered = shell_->act(R"({"op":"dialog","button":"Quit anyway"})");
  ASSERT_TRUE(answered) << answered.error().Text();
  auto status = shell_->wait_exit(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Code, 0);
  // The menu renders on its own clock and may still log during the quit: the order is judged
  // without it.
  std::vector<LogEvent> events;
  for (auto& e : read_events(shell_log()))
    if (!e.event.starts_with("tray.")) events.push_back(std::move(e));
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].event, "app.quit");
  EXPECT_EQ(events.back().event, "engine.shutdown");
  EXPECT_EQ(events.back().field("answered"), "true");
  // Nothing the shell started is left running.
  EXPECT_TRUE(children(shell_->process().Pid(), bin()).empty());
  audio_kept(session);
}

}  // namespace
}  // namespace quillon::testing
