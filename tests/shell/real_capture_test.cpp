// The capture launcher and the permission probe with the real quillon-capture, built with the
// simulated platform and installed with the simulated capture library in a bin/ + lib/quillon/
// layout, as the shell finds them.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>

#include "shell/permissions/permissions.h"
#include "shell/supervisor/capture.h"
#include "tests/fixtures/signal.h"
#include "tests/shell/fake.h"

namespace quillon::supervisor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::eventually;

using Events = testing::RecordedCaptureEvents;

using testing::read_text;

// Each test copies the simulated capture program and library into bin/ and lib/quillon/ of a temp
// folder, with the event log under logs/.
class RealCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() + "/bin");
    fs::create_directories(dir_.path() + "/lib/quillon");
    fs::copy_file(CAPTURE_SIM_EXE, dir_.path() + "/bin/quillon-capture");
    fs::copy_file(CAPTURE_SIM_LIBRARY, dir_.path() + "/lib/quillon/libbrindle_capture.so");
    logs_ = dir_.path() + "/logs";
    log_ = eventlog::create(logs_);
  }
  std::string capture_path() const { return dir_.path() + "/bin/quillon-capture"; }
  // A launcher of the installed copy, logging into the test's folders.
  void MakeLauncher(CaptureLauncher& launcher) {
    launcher.capture_path = capture_path();
    launcher.app_version = "1.0.0";
    const std::string d = dir_.path();
    // All folders lie under the test folder, with models and emergency inside data.
    launcher.dirs = Dirs{d, d + "/data", logs_, d + "/data/models", d + "/data/emergency"};
    launcher.event_log = log_;
    auto helper = eventlog::open_helper_log(logs_, "capture.stderr.log");
    ASSERT_TRUE(helper.has_value());
    launcher.capture_stderr_log = *helper;
  }

  testing::TempDir dir_;
  std::string logs_;
  std::shared_ptr<eventlog::EventLog> log_;
};

// A full recording: the lock file exists while recording. After stop, the exit is code 0 with
// stopping set, and capture.spawned is the only capture event logged.
TEST_F(RealCapture, OneRecordingStartedAndStopped) {
  CaptureLauncher launcher;
  ASSERT_NO_FATAL_FAILURE(MakeLauncher(launcher));
  const std::string d = dir_.path();
  auto events = std::make_shared<Events>();

  auto session = launcher.launch(events);
  ASSERT_TRUE(session.has_value()) << session.error().Text();
  const std::string recordings = d + "/Recordings";
  auto id = (*session)->start(recordings, json::Value::Object({{"language", json::Value::String("it")}}));
  ASSERT_TRUE(id.has_value()) << ipc::rpc_error_of(id.error()).name() << " "
                              << ipc::rpc_error_of(id.error()).error.Text();
  const std::string folder = recordings + "/" + *id;
  EXPECT_TRUE(fs::exists(folder + "/.brindle/recording/.capture.lock"));
  // Recording for 1.5 s lets durationSeconds pass 1.0 and each track pass 16000 bytes.
  std::this_thread::sleep_for(1500ms);
  auto stopped = (*session)->stop();
  ASSERT_TRUE(stopped.has_value()) << ipc::rpc_error_of(stopped.error()).name();
  (*session)->wait_exit(5s);
  ASSERT_TRUE(eventually([&] { return events->exits().size() == 1; }));
  EXPECT_EQ(events->exits()[0].code, std::optional<int>(0));
  EXPECT_TRUE(events->exits()[0].stopping);
  EXPECT_EQ(testing::event_names(logs_ + "/shell.log", "capture."),
            std::vector<std::string>{"capture.spawned"});

  auto notes = events->notifications();
  ASSERT_GE(notes.size(), 2u);
  // The first notification is capture.started and the last is capture.stopped with reason "user",
  // both carrying the returned session id.
  EXPECT_EQ(notes.front(), "capture.started {\"session_id\":\"" + *id + "\"}");
  EXPECT_EQ(notes.back(), "capture.stopped {\"reason\":\"user\",\"session_id\":\"" + *id + "\"}");

  // The session folder is complete: its record, both tracks, the recording finished, nothing held.
  auto info = json::Parse(read_text(folder + "/.brindle/session.json"));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->FindExact("id")->Str(), *id);
  EXPECT_EQ(info->FindExact("options")->FindExact("language")->Str(), "it");
  auto meta = json::Parse(read_text(folder + "/.brindle/recording/meta.json"));
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->FindExact("state")->Str(), "recorded");
  EXPECT_GT(*meta->FindExact("durationSeconds")->Float64(), 1.0);
  for (const char* track : {"/audio/mic.caf", "/audio/system.caf"}) {
    ASSERT_TRUE(fs::exists(folder + track)) << track;
    EXPECT_GT(fs::file_size(folder + track), 16000u) << track;
  }
  // Once stopped, no lock or reserve file is left, either in the recording folder or in the
  // session folder.
  EXPECT_FALSE(fs::exists(folder + "/.brindle/recording/.capture.lock"));
  EXPECT_FALSE(fs::exists(folder + "/.brindle/recording/.reserve"));
  EXPECT_FALSE(fs::exists(folder + "/.reserve"));
}

// A capture program that is stopped (not dead) answers nothing and writes nothing: within a few
// seconds of its tracks standing still the watcher passes on a warning for the person, once.
TEST_F(RealCapture, StoppedProgramIsReportedWithinSeconds) {
  CaptureLauncher launcher;
  ASSERT_NO_FATAL_FAILURE(MakeLauncher(launcher));
  const std::string d = dir_.path();
  auto events = std::make_shared<Events>();
  auto session = launcher.launch(events);
  ASSERT_TRUE(session.has_value()) << session.error().Text();
  const std::string recordings = d + "/Recordings";
  auto id = (*session)->start(recordings, json::Value::Object({{"language", json::Value::String("en")}}));
  ASSERT_TRUE(id.has_value()) << ipc::rpc_error_of(id.error()).name();
  const std::string mic = recordings + "/" + *id + "/audio/mic.caf";
  // Waiting until the mic track has grown past 16000 bytes makes sure the tracks were moving
  // before the program is frozen.
  ASSERT_TRUE(eventually([&] { return fs::exists(mic) && fs::file_size(mic) > 16000u; }));
  const std::string warning = "capture.warning {\"text\":\"" + std::string(kTracksStalled) + "\"}";
  // Counts exact matches of the stall warning among all notifications seen so far.
  auto warned = [&] {
    auto notes = events->notifications();
    return static_cast<int>(std::count(notes.begin(), notes.end(), warning));
  };
  EXPECT_EQ(warned(), 0);

  const pid_t pid = *(*session)->pid();
  ASSERT_EQ(fixtures::Signal(pid, SIGSTOP), 0);
  const auto stopped_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return warned() == 1; }, 20s));
  // The warning must come within the stall limit plus 5 s of the SIGSTOP.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, kTracksStallLimit + 5s);
  // The program is resumed before stop so it can answer the stop request.
  ASSERT_EQ(fixtures::Signal(pid, SIGCONT), 0);
  ASSERT_TRUE((*session)->stop().has_value());
  (*session)->wait_exit(5s);
  ASSERT_TRUE(eventually([&] { return events->exits().size() == 1; }));
  // Still 1 after the resume and the stop, so the warning was passed on once only.
  EXPECT_EQ(warned(), 1);
  EXPECT_EQ(testing::event_names(logs_ + "/shell.log", "capture."),
            (std::vector<std::string>{"capture.spawned", "capture.tracks_stalled"}));
}

// The simulated platform reports both permissions as granted, for a status probe and for a
// microphone request alike, and no permission event is logged.
TEST_F(RealCapture, PermissionProbe) {
  permissions::PermissionProbe probe;
  probe.capture_path = capture_path();
  probe.log = log_;
  EXPECT_EQ(probe.probe_status(),
            (permissions::PermissionState{true, permissions::MicrophoneState::Authorized}));
  EXPECT_EQ(probe.probe_request("microphone"),
            (permissions::PermissionState{true, permissions::MicrophoneState::Authorized}));
  EXPECT_TRUE(testing::event_names(logs_ + "/shell.log", "permissions.").empty());
}

}  // namespace
}  // namespace quillon::supervisor
