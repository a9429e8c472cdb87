// The capture launcher against a fake capture program.
#include <gtest/gtest.h>

#include <algorithm>

#include "shell/supervisor/capture.h"
#include "tests/shell/fake.h"

namespace quillon::supervisor {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeDir;

using Events = testing::RecordedCaptureEvents;

class Launch : public ::testing::Test {
 protected:
  // The fake stands in for the capture program; each launch is a numbered run whose input, start
  // record and markers the tests read back.
  Launch() : fake_("quillon-capture") {
    launcher_.capture_path = fake_.program();
    launcher_.app_version = "1.2.3";
    launcher_.dirs = Dirs{"/home/u", "/d/data", "/d/logs", "/d/data/models", "/d/data/emergency"};
    launcher_.event_log = eventlog::create(fake_.path() + "/logs");
    // The result is dereferenced without a check, so the logs folder under the fake must be
    // writable.
    launcher_.capture_stderr_log = *eventlog::open_helper_log(fake_.path() + "/logs", "capture.stderr.log");
  }
  // Only events whose names start with "capture." are returned, in the order they were logged.
  std::vector<std::string> events() const {
    return testing::event_names(fake_.path() + "/logs/shell.log", "capture.");
  }
  // On failure the expectation reports the error text and the caller gets nullptr, which each test
  // stops on with ASSERT_TRUE.
  std::shared_ptr<CaptureSession> launch() {
    auto s = launcher_.launch(events_);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
    return s ? *s : nullptr;
  }
  // Waits for exactly one recorded exit; a second exit for the same launch would make this false.
  bool one_exit() {
    return eventually([&] { return events_->exits().size() == 1; });
  }

  FakeDir fake_;
  CaptureLauncher launcher_;
  // Shared with the launcher, which records the program's notifications and exits into it.
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
};

TEST_F(Launch, StartStopAndExit) {
  // After the start the fake sends a capture.started notification and a ui.ask_choice request with
  // id "e7"; on stop it waits 1000 ms and exits with 0.
  fake_.scenario(
      R"({"after_start":["{\"jsonrpc\":\"2.0\",\"method\":\"capture.started\",\"params\":{\"session_id\":\"2024-01-01T10-00-00\"}}",
                                    "{\"jsonrpc\":\"2.0\",\"id\":\"e7\",\"method\":\"ui.ask_choice\",\"params\":{}}"],
                     "stop_exit_delay_ms":1000,"stop_exit_code":0})");
  auto session = launch();
  ASSERT_TRUE(session);
  EXPECT_EQ(fake_.start(1).FindExact("argv")->Encode(), "[]");
  // The hello is request 1; its expected text lists the object keys in alphabetical order, not in
  // the order Dirs was built.
  EXPECT_EQ(
      fake_.input(1).at(0),
      R"({"id":1,"jsonrpc":"2.0","method":"hello","params":{"app_version":"1.2.3","dev":false,"dirs":{"data":"/d/data",)"
      R"("emergency":"/d/data/emergency","home":"/home/u","logs":"/d/logs","models":"/d/data/models"},"protocol":1}})");
  // capture.start is request 2, with the options passed through under "options".
  auto id = session->start("/rec", json::Value::Object({{"language", json::Value::String("en")}}));
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, "2024-01-01T10-00-00");
  EXPECT_EQ(
      fake_.input(1).at(1),
      R"({"id":2,"jsonrpc":"2.0","method":"capture.start","params":{"options":{"language":"en"},"recordings_dir":"/rec"}})");
  // Each notification is recorded as its method name, a space and its params as JSON.
  ASSERT_TRUE(eventually([&] { return !events_->notifications().empty(); }));
  EXPECT_EQ(events_->notifications()[0], R"(capture.started {"session_id":"2024-01-01T10-00-00"})");
  // The program may not ask the shell anything.
  ASSERT_TRUE(eventually([&] {
    auto in = fake_.input(1);
    return std::find(
               in.begin(), in.end(),
               R"({"error":{"code":-32601,"data":{"kind":"method_not_found"},"message":"Method not found."},"id":"e7","jsonrpc":"2.0"})") !=
           in.end();
  }));
  const auto pid = session->pid();
  ASSERT_TRUE(pid.has_value());

  ASSERT_TRUE(session->stop().has_value());
  // Five seconds covers the fake's 1000 ms delay before it exits.
  session->wait_exit(5s);
  ASSERT_TRUE(one_exit());
  EXPECT_EQ(events_->exits()[0].code, std::optional<int>(0));
  EXPECT_TRUE(events_->exits()[0].stopping);
  EXPECT_EQ(events_->notifications().back().substr(0, 15), "capture.stopped");
  // A program that exits after a stop leaves only the spawn in the log, with no kill.
  EXPECT_EQ(events(), (std::vector<std::string>{"capture.spawned"}));
  EXPECT_FALSE(session->pid().has_value());
  EXPECT_FALSE(testing::pid_alive(*pid));
}

TEST_F(Launch, TerminateEndsAProgramThatIgnoresItsInput) {
  fake_.scenario(R"({"on_eof":"ignore","ignore_term":true})");
  auto session = launch();
  ASSERT_TRUE(session);
  const auto t0 = std::chrono::steady_clock::now();
  // With a 500 ms argument the call takes at least 1500 ms but under 3 s. The markers show the
  // program saw end of input and the term signal before the kill was logged.
  session->terminate(500ms);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 3s);
  ASSERT_TRUE(fake_.marker(1, "eof").has_value());
  ASSERT_TRUE(fake_.marker(1, "term").has_value());
  EXPECT_EQ(events(), (std::vector<std::string>{"capture.spawned", "capture.killed"}));
  ASSERT_TRUE(one_exit());
  // A killed program has no exit code, and the exit still counts as one the shell asked for.
  EXPECT_FALSE(events_->exits()[0].code.has_value());
  EXPECT_TRUE(events_->exits()[0].stopping);
}

TEST_F(Launch, TerminateOfACooperativeProgram) {
  fake_.scenario(R"({"eof_code":0,"eof_exit_delay_ms":200})");
  auto session = launch();
  ASSERT_TRUE(session);
  session->terminate(2s);
  ASSERT_TRUE(one_exit());
  EXPECT_EQ(events_->exits()[0].code, std::optional<int>(0));
  // A program that exits on its own after end of input is not killed, so only the spawn is logged.
  EXPECT_EQ(events(), (std::vector<std::string>{"capture.spawned"}));
}

TEST_F(Launch, AProgramThatDiesDuringTheRecording) {
  fake_.scenario(R"({"exit_after_start_code":3,"exit_after_start_delay_ms":100})");
  auto session = launch();
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->start("/rec", json::Value::Object()).has_value());
  ASSERT_TRUE(one_exit());
  EXPECT_EQ(events_->exits()[0].code, std::optional<int>(3));
  // The program died without being asked, so the exit is not marked as stopping.
  EXPECT_FALSE(events_->exits()[0].stopping);
  // Its connection is gone with it.
  EXPECT_EQ(ipc::rpc_error_of(session->stop().error()).name(), "closed");
}

// The id names a folder under the recordings and reaches notifications: one that is not a text, or
// breaks the store's rule for ids (a path, markup), is taken as a lost connection.
TEST_F(Launch, AStartReplyWithoutAValidIdIsALostConnection) {
  // The replies give a number, an empty text, a path, markup and a name starting with a dot as the
  // session id.
  for (const char* reply : {R"({"session_id":5})", R"({"session_id":""})", R"({"session_id":"../../home"})",
                            R"({"session_id":"<b>S</b>"})", R"({"session_id":".hidden"})"}) {
    SCOPED_TRACE(reply);
    // The reply is embedded as a JSON string, so the fake receives it as encoded text.
    json::Value scenario = json::Value::Object({{"start_reply", json::Value::String(reply)}});
    fake_.scenario(scenario.Encode(false));
    auto session = launch();
    ASSERT_TRUE(session);
    auto r = session->start("/rec", json::Value::Object());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(ipc::rpc_error_of(r.error()).name(), "closed");
    // The program is still running after the rejected reply, so each iteration terminates it
    // before the next launch.
    EXPECT_TRUE(session->pid().has_value());
    session->terminate(2s);
  }
}

TEST_F(Launch, HelloFromTheWrongProgramKillsIt) {
  // The fake answers the hello as "engine"; the launcher rejects it and kills it, yet no
  // capture.killed event is logged.
  fake_.scenario(R"({"proc":"engine","on_eof":"ignore"})");
  auto s = launcher_.launch(events_);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "Quillon's recording component did not answer.");
  ASSERT_TRUE(one_exit());
  EXPECT_FALSE(events_->exits()[0].code.has_value());
  EXPECT_TRUE(events_->exits()[0].stopping);
  EXPECT_EQ(events(), (std::vector<std::string>{"capture.spawned"}));
}

TEST_F(Launch, AMissingProgram) {
  launcher_.capture_path = fake_.path() + "/missing";
  auto s = launcher_.launch(events_);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "Quillon could not start its recording component.");
  EXPECT_EQ(events(), (std::vector<std::string>{"capture.spawn_failed"}));
  // Gives any stray exit time to arrive; a program that never started must record none.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(events_->exits().empty());
}

}  // namespace
}  // namespace quillon::supervisor
