// The permission probe and its page commands against a fake capture program in probe mode.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "shell/permissions/permissions.h"
#include "tests/shell/fake.h"

namespace quillon::permissions {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeDir;

// Each test gets a fake capture program. The probe is pointed at it and logs into the fake's logs
// folder, so events() only ever sees this fixture's permission events.
class Probe : public ::testing::Test {
 protected:
  // fake_ is declared before probe_, so it is constructed first and its program path and folder
  // already exist when this body reads them.
  Probe() : fake_("quillon-capture") {
    probe_.capture_path = fake_.program();
    probe_.log = eventlog::create(fake_.path() + "/logs");
  }
  // Reads shell.log back and keeps only the event names that start with "permissions.".
  std::vector<std::string> events() const {
    return testing::event_names(fake_.path() + "/logs/shell.log", "permissions.");
  }

  FakeDir fake_;
  PermissionProbe probe_;
};

// Each case gives the fake one scenario and checks the parsed state and the logged outcome. In the
// second case, the first line is noise and the later permission line is the one read. The third
// ends in CRLF, and the fourth has no newline at all. With invalid UTF-8, or with a line lacking
// screen_audio, the result is the default state and no_answer is logged.
TEST_F(Probe, ReadsTheFirstPermissionLine) {
  struct Case {
    std::string scenario;
    // The default PermissionState {} is what every unanswered probe must return.
    PermissionState want;
    // When false, the last permissions event must be permissions.no_answer. When true, no
    // permissions event may be logged at all.
    bool answered;
  };
  const std::vector<Case> cases = {
      {R"({"probe_output":["screen_audio=authorized microphone=denied identity=none\n"]})",
       {true, MicrophoneState::Denied},
       true},
      {R"({"probe_output":["loading library\n","screen_audio=missing microphone=authorized identity=none\n"]})",
       {false, MicrophoneState::Authorized},
       true},
      {R"({"probe_output":["screen_audio=authorized microphone=restricted\r\n"]})",
       {true, MicrophoneState::Restricted},
       true},
      {R"({"probe_output":["screen_audio=authorized microphone=not_determined"]})",
       {true, MicrophoneState::NotDetermined},
       true},
      {R"({"probe_invalid_utf8":true,"probe_output":["screen_audio=authorized microphone=authorized\n"]})",
       {},
       false},
      {R"({"probe_output":["microphone=authorized only\n"]})", {}, false},
  };
  for (const auto& c : cases) {
    fake_.scenario(c.scenario);
    EXPECT_EQ(probe_.probe_status(), c.want) << c.scenario;
    // The fake records every start it sees, so start(starts()) is the run this case caused, and it
    // must have been given only --doctor.
    const int n = fake_.starts();
    EXPECT_EQ(fake_.start(n).FindExact("argv")->Encode(), R"(["--doctor"])");
    auto e = events();
    // When the probe answers, the event list must be empty. An empty list maps to "", which only
    // then equals the expected "".
    EXPECT_EQ(e.empty() ? "" : e.back(), c.answered ? "" : "permissions.no_answer") << c.scenario;
    // Removing the log and making a fresh event log for the probe means each case's events are
    // judged on their own.
    std::filesystem::remove(fake_.path() + "/logs/shell.log");
    probe_.log = eventlog::create(fake_.path() + "/logs");
  }
}

// The fake stays silent for 5 s, but with a 1 s status timeout probe_status must give up after 1
// to 2 s. It returns the default state and logs no_answer and nothing else.
TEST_F(Probe, NoAnswerInTimeClosesTheProgramAndKillsItLater) {
  probe_.status_timeout = 1s;
  fake_.scenario(R"({"probe_after":"hang","probe_delay_ms":5000})");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(probe_.probe_status(), PermissionState{});
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(events(), std::vector<std::string>{"permissions.no_answer"});
  const int pid = static_cast<int>(*fake_.start(1).FindExact("pid")->Int64());
  // Its input is closed at once (the program is still asleep, so it reads the end later), and it
  // is killed 2 s after.
  EXPECT_TRUE(testing::pid_alive(pid));
  EXPECT_TRUE(eventually([&] { return !testing::pid_alive(pid); }, 4s));
}

// With a reap wait of 300 ms, a probe that answered in full and then hangs keeps its input open
// for at least that long. The fake's "eof" marker, measured from t0, shows this, and afterwards
// the process must still be gone within 4 s.
TEST_F(Probe, AnsweredProbeIsGivenTimeToExitThenClosedAndKilled) {
  probe_.reap_wait = 300ms;
  fake_.scenario(
      R"({"probe_output":["screen_audio=authorized microphone=authorized\n"],"probe_after":"hang"})");
  const long long t0 = testing::mono_ms();
  EXPECT_EQ(probe_.probe_status(), (PermissionState{true, MicrophoneState::Authorized}));
  ASSERT_TRUE(eventually([&] { return fake_.marker(1, "eof").has_value(); }));
  EXPECT_GE(*fake_.marker(1, "eof") - t0, 300);
  const int pid = static_cast<int>(*fake_.start(1).FindExact("pid")->Int64());
  EXPECT_TRUE(eventually([&] { return !testing::pid_alive(pid); }, 4s));
}

// "instances" gives one scenario per start, in order. The request instance stays silent 3 s, past
// the 1 s request timeout, so probe_request starts a second instance with --doctor, and that
// instance's line is the returned state.
TEST_F(Probe, ARequestWithoutAnswerFallsBackToAStatus) {
  probe_.request_timeout = 1s;
  fake_.scenario(
      R"({"instances":[{"probe_delay_ms":3000},{"probe_output":["screen_audio=missing microphone=denied\n"]}]})");
  EXPECT_EQ(probe_.probe_request("microphone"), (PermissionState{false, MicrophoneState::Denied}));
  EXPECT_EQ(fake_.start(1).FindExact("argv")->Encode(), R"(["--request","microphone"])");
  EXPECT_EQ(fake_.start(2).FindExact("argv")->Encode(), R"(["--doctor"])");
}

// A capture path with nothing behind it gives the default state and a single spawn_failed event,
// not no_answer.
TEST_F(Probe, MissingProgram) {
  probe_.capture_path = fake_.path() + "/missing";
  EXPECT_EQ(probe_.probe_status(), PermissionState{});
  EXPECT_EQ(events(), std::vector<std::string>{"permissions.spawn_failed"});
}

// The page commands, with an engine handle that has no engine behind it: config.get fails at once.
class Commands : public Probe {
 protected:
  Commands() {
    state_.data_folder = fake_.path() + "/data";
    state_.build_stamp = "42-7";
    // The base Probe constructor has already run, so state_ gets a probe set to the fake's capture
    // path and log.
    state_.probe = probe_;
    state_.log = probe_.log;
    supervisor::EngineSupervisorConfig config;
    config.engine_path = fake_.path() + "/no-engine";
    // No helper log is passed here. The supervisor only has to exist and be shut down.
    stopped_ = supervisor::engine::spawn_engine_supervisor(config, std::make_shared<NoListener>(), probe_.log,
                                                           nullptr);
    supervisor::engine::shutdown(*stopped_);
    handle_.set(stopped_);
  }
  // Ignores state changes and notifications, and answers every engine request with an empty
  // object.
  struct NoListener : supervisor::EngineListener {
    void state_changed(const supervisor::EngineState&) override {}
    void notification(const std::string&, const json::Value&) override {}
    ipc::RpcResult request(const std::string&, const json::Value&) override { return json::Value::Object(); }
  };

  FirstRunState state_;
  std::shared_ptr<supervisor::SupervisorShared> stopped_;
  supervisor::EngineHandle handle_;
  // Cached consent values that read_consent_settings fills and status_task reads; language stays
  // null while nothing has been read.
  ConsentSettings consent_;
};

// Screen "missing" with no request remembered reads as "never_asked". After request_task the same
// line reads as "requested", and the first-run flags are saved for build stamp 42-7. Once both are
// authorized, both read "granted" and all_granted turns true.
TEST_F(Commands, StatusAndScreenRequest) {
  fake_.scenario(R"({"probe_output":["screen_audio=missing microphone=denied\n"]})");
  EXPECT_EQ(
      status_task(state_, handle_, consent_).Encode(),
      R"({"all_granted":false,"language":null,"microphone":"denied","screen":"never_asked","sound_server_away":false})");
  // The request is remembered before the system is asked.
  EXPECT_EQ(
      request_task("screen", state_, handle_, consent_).Encode(),
      R"({"all_granted":false,"language":null,"microphone":"denied","screen":"requested","sound_server_away":false})");
  EXPECT_EQ(read_first_run(state_.data_folder, "42-7"), (FirstRunFlags{true, false}));
  // Start 1 was the status probe, so start 2 is the request, run with --request screen.
  EXPECT_EQ(fake_.start(2).FindExact("argv")->Encode(), R"(["--request","screen"])");
  auto e = testing::event_names(fake_.path() + "/logs/shell.log", "permissions.");
  EXPECT_EQ(e, std::vector<std::string>{"permissions.request"});

  fake_.scenario(R"({"probe_output":["screen_audio=authorized microphone=authorized\n"]})");
  EXPECT_EQ(
      status_task(state_, handle_, consent_).Encode(),
      R"({"all_granted":true,"language":null,"microphone":"granted","screen":"granted","sound_server_away":false})");
}

// No sound server: the capture program's line says nothing is allowed, but nobody was asked. The
// pages get neither a refusal nor "never asked", whatever first-run.json remembers, and follow the
// server once it answers again.
TEST_F(Commands, ASoundServerThatIsAwayIsNoRefusal) {
  fake_.scenario(
      R"({"probe_output":["screen_audio=missing microphone=denied identity=none sound_server=unreachable\n"]})");
  const std::string away =
      R"({"all_granted":false,"language":null,"microphone":"unknown","screen":"unknown","sound_server_away":true})";
  // Status and both requests return the same answer: unknown for both permissions and
  // sound_server_away true, with no refusal and no "requested".
  EXPECT_EQ(status_task(state_, handle_, consent_).Encode(), away);
  EXPECT_EQ(request_task("screen", state_, handle_, consent_).Encode(), away);
  EXPECT_EQ(request_task("microphone", state_, handle_, consent_).Encode(), away);
  fake_.scenario(R"({"probe_output":["screen_audio=authorized microphone=authorized identity=none\n"]})");
  EXPECT_EQ(
      status_task(state_, handle_, consent_).Encode(),
      R"({"all_granted":true,"language":null,"microphone":"granted","screen":"granted","sound_server_away":false})");
}

// At mode 0500 the first-run file cannot be written, yet the request still answers "requested".
// The folder is made writable again right after the request.
TEST_F(Commands, UnwritableDataFolderStillAnswers) {
  std::filesystem::create_directories(state_.data_folder);
  ::chmod(state_.data_folder.c_str(), 0500);
  fake_.scenario(R"({"probe_output":["screen_audio=missing microphone=authorized\n"]})");
  EXPECT_EQ(
      request_task("screen", state_, handle_, consent_).Encode(),
      R"({"all_granted":false,"language":null,"microphone":"granted","screen":"requested","sound_server_away":false})");
  ::chmod(state_.data_folder.c_str(), 0700);
  auto e = testing::event_names(fake_.path() + "/logs/shell.log", "permissions.");
  // Root ignores the mode bits and can still write the file, so these checks only hold for other
  // users.
  if (::geteuid() != 0) {
    EXPECT_EQ(e, (std::vector<std::string>{"permissions.state_not_saved", "permissions.request"}));
    EXPECT_FALSE(std::filesystem::exists(state_.data_folder + "/first-run.json"));
  }
  // The cache keeps the request for the rest of the session.
  EXPECT_EQ(status_task(state_, handle_, consent_).FindExact("screen")->Str(), "requested");
}

// A separate fake engine replies to config with consent_language "fr" and ask_before_recording
// false. read_consent_settings returns these values and keeps them in consent_, status_task
// reports the language, and after shutdown the kept values are returned again.
TEST_F(Commands, ConsentSettingsComeFromTheEngineAndAreKept) {
  FakeDir engine_fake("quillon-engine");
  engine_fake.scenario(
      R"({"config_reply":"{\"config\":{\"ui\":{\"consent_language\":\"fr\",\"ask_before_recording\":false}}}"})");
  supervisor::EngineSupervisorConfig config;
  config.engine_path = engine_fake.program();
  auto helper = eventlog::open_helper_log(engine_fake.path(), "engine.stderr.log");
  auto live = supervisor::engine::spawn_engine_supervisor(config, std::make_shared<NoListener>(), probe_.log,
                                                          *helper);
  supervisor::EngineHandle engine;
  engine.set(live);
  ConsentValues v = read_consent_settings(engine, consent_);
  EXPECT_EQ(v.language, std::optional<std::string>("fr"));
  EXPECT_FALSE(v.ask_before_recording);
  fake_.scenario(R"({"probe_output":["screen_audio=authorized microphone=authorized\n"]})");
  EXPECT_EQ(status_task(state_, engine, consent_).FindExact("language")->Str(), "fr");
  engine.shutdown();
  // Without an engine the last values stand.
  v = read_consent_settings(engine, consent_);
  EXPECT_EQ(v.language, std::optional<std::string>("fr"));
  EXPECT_FALSE(v.ask_before_recording);
}

}  // namespace
}  // namespace quillon::permissions
