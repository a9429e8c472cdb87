// quillon-shell's start-up, single instance and quitting, run as the real program over the
// headless desktop: a copy of it in a folder of the test's, with fake (then real) child programs
// beside it, where it looks for them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/io/io.h"
#include "common/process/process.h"
#include "tests/fixtures/minisign.h"
#include "tests/fixtures/process_memory.h"
#include "tests/fixtures/signal.h"
#include "tests/fixtures/tempdir.h"
#include "tests/shell/fake.h"
#include "tests/shell/headless.h"

namespace quillon::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;

const std::string kIdentifier = "com.norvik.quillon.dev";
// Starts a program with no capabilities (util-linux).
const std::string kSetpriv = "/usr/bin/setpriv";

std::string beside_me(const std::string& name) {
  return (fs::read_symlink("/proc/self/exe").parent_path() / name).string();
}

std::string built_program(const std::string& name) {
  return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / name).string();
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class ShellProgram : public ::testing::Test {
 protected:
  // The children beside the copied shell: the fake for both, or the real programs.
  void install(bool real_children, const std::string& identifier = kIdentifier) {
    identifier_ = identifier;
    fs::create_directories(bin());
    fs::create_directories(root() + "/home");
    fs::copy_file(beside_me("quillon-shell-headless"), bin() + "/quillon-shell");
    for (const char* name : {"quillon-engine", "quillon-capture"}) {
      fs::create_symlink(real_children ? built_program(name) : beside_me("shell_fake_child"),
                         bin() + "/" + name);
    }
  }
  void scenario(const std::string& text) { std::ofstream(bin() + "/scenario.json") << text; }

  std::vector<std::string> env() const {
    return {"HOME=" + root() + "/home", "XDG_DATA_HOME=" + root() + "/data",
            "XDG_STATE_HOME=" + root() + "/state", "QUILLON_TEST_IDENTIFIER=" + identifier_};
  }

  // `without_capabilities`: the shell runs with no capability at all, even when the test runs as
  // root, so that whether a peer may read its memory depends on the shell alone.
  void start(std::vector<std::string> extra = {}, bool without_capabilities = false) {
    auto e = env();
    e.insert(e.end(), extra.begin(), extra.end());
    fs::create_directories(root() + "/run");
    HeadlessShell::Options options{bin() + "/quillon-shell", {}, e, root() + "/run"};
    if (without_capabilities) {
      options.args = {"--bounding-set", "-all", "--inh-caps", "-all", "--", options.program};
      options.program = kSetpriv;
    }
    auto s = HeadlessShell::Start(std::move(options));
    ASSERT_TRUE(s) << s.error().Text();
    shell_ = std::move(*s);
  }

  std::string bin() const { return root() + "/bin"; }
  std::string data() const { return root() + "/data/" + identifier_; }
  std::string logs() const { return root() + "/state/" + identifier_ + "/logs"; }
  std::string shell_log() const { return logs() + "/shell.log"; }

  bool logged(const std::string& event, std::chrono::milliseconds limit = 10s) const {
    return eventually(
        [&] {
          for (const auto& e : read_events(shell_log()))
            if (e.event == event) return true;
          return false;
        },
        limit);
  }
  // The menu shown last holds an entry with this text.
  bool menu_shows(const std::string& text, std::chrono::milliseconds limit = 10s) const {
    return static_cast<bool>(shell_->wait_record(
        [&](const Value& r) {
          const Value* call = r.FindExact("call");
          return call != nullptr && call->Str() == "set_status_menu" &&
                 r.Encode().find(Value::String(text).Encode()) != std::string::npos;
        },
        0, limit));
  }
  // The engine instances the fake saw (its starts with "serve"), 1-based start numbers.
  std::vector<int> engine_starts() const {
    std::vector<int> out;
    for (int n = 1; fs::exists(bin() + "/start-" + std::to_string(n)); ++n) {
      auto rec = json::Parse(read_text(bin() + "/start-" + std::to_string(n)));
      if (rec && rec->FindExact("argv") != nullptr && rec->FindExact("argv")->Items().size() == 1 &&
          rec->FindExact("argv")->Items()[0].Str() == "serve")
        out.push_back(n);
    }
    return out;
  }
  std::optional<LogEvent> last_event(const std::string& name) const {
    std::optional<LogEvent> found;
    for (auto& e : read_events(shell_log()))
      if (e.event == name) found = e;
    return found;
  }
  std::string engine_input(int start) const {
    return read_text(bin() + "/in-" + std::to_string(start) + ".log");
  }

  std::string root() const { return dir_->path(); }
  std::optional<fixtures::TempDir> dir_{std::in_place};
  std::string identifier_ = kIdentifier;
  std::unique_ptr<HeadlessShell> shell_;
};

TEST_F(ShellProgram, StartsInOrderWithPrivateFoldersAndQuitsFromItsMenu) {
  install(false);
  start({}, true);
  ASSERT_TRUE(logged("engine.ready"));

  // The desktop is set up before the first menu is shown.
  std::vector<std::string> calls;
  for (const auto& r : shell_->records())
    if (const Value* c = r.FindExact("call")) calls.push_back(c->Str());
  auto at = [&](const std::string& name) {
    return std::find(calls.begin(), calls.end(), name) - calls.begin();
  };
  EXPECT_LT(at("set_app_menu"), at("create_status_item"));
  EXPECT_LT(at("create_status_item"), at("set_status_menu"));

  auto names = event_names(shell_log());
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[0], "app.start");
  EXPECT_EQ(read_events(shell_log())[0].field("version"), R"("0.3.0")");
  EXPECT_EQ(read_events(shell_log())[0].field("dev"), "true");
  EXPECT_LT(std::find(names.begin(), names.end(), "engine.spawned") - names.begin(),
            std::find(names.begin(), names.end(), "engine.ready") - names.begin());

  // Keys pass through the shell: another process of the user cannot read its memory, and a crash
  // leaves no core file. The shell runs without capabilities, as a plain user's program does, so
  // that a peer's access depends on whether the shell is dumpable also when the test runs as root;
  // a dumpable program started the same way shows the peer can tell.
  const pid_t pid = shell_->process().Pid();
  EXPECT_FALSE(fixtures::ReadableByPeer(pid));
  {
    process::Command sleeper;
    sleeper.Program = kSetpriv;
    sleeper.Args = {"--bounding-set", "-all", "--inh-caps", "-all", "--", "/bin/sleep", "60"};
    auto dumpable = process::Start(sleeper);
    ASSERT_TRUE(dumpable) << dumpable.error().Text();
    EXPECT_TRUE(eventually([&] { return fixtures::ReadableByPeer((*dumpable)->Pid()); }, 10s));
    (*dumpable)->Terminate(process::Duration::zero());
  }
  std::istringstream limits(read_text("/proc/" + std::to_string(pid) + "/limits"));
  std::string core_limits;
  for (std::string line; std::getline(limits, line);) {
    if (line.starts_with("Max core file size")) core_limits = line.substr(18);
  }
  std::istringstream words(core_limits);
  std::string soft, hard;
  words >> soft >> hard;
  EXPECT_EQ(soft + " " + hard, "0 0");

  EXPECT_EQ(mode_of(data()), 0700u);
  EXPECT_EQ(mode_of(logs()), 0700u);
  EXPECT_EQ(mode_of(data() + "/instance.lock"), 0600u);
  EXPECT_EQ(mode_of(shell_log()) & 077, 0u);

  // The engine was started as "serve" beside the shell and told the shell's folders.
  auto engines = engine_starts();
  ASSERT_EQ(engines.size(), 1u);
  auto hello = json::Parse(lines_of(engine_input(engines[0]))[0]);
  ASSERT_TRUE(hello);
  const Value* dirs = hello->FindExact("params")->FindExact("dirs");
  EXPECT_EQ(dirs->FindExact("data")->Str(), data());
  EXPECT_EQ(dirs->FindExact("models")->Str(), data() + "/models");
  EXPECT_EQ(dirs->FindExact("logs")->Str(), logs());

  ASSERT_TRUE(menu_shows("Quit Quillon"));
  ASSERT_TRUE(shell_->act(R"({"op":"menu","id":"quit"})"));
  auto status = shell_->wait_exit(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Code, 0);
  EXPECT_NE(engine_input(engines[0]).find(R"("method":"shutdown")"), std::string::npos);
  // Workers still running (the launch's permission check) may log after it.
  auto shutdown = last_event("engine.shutdown");
  ASSERT_TRUE(shutdown);
  EXPECT_EQ(shutdown->field("answered"), "true");
}

TEST_F(ShellProgram, ServesItsPagesWithThePolicyAndNothingElse) {
  install(false);
  start();
  auto page = shell_->act(R"({"op":"asset","path":"/welcome.html"})");
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_TRUE(page->IsObject());
  EXPECT_EQ(page->FindExact("mime")->Str(), "text/html");
  EXPECT_NE(page->FindExact("bytes")->Str().find(R"(<script type="module" src="welcome.js">)"),
            std::string::npos);
  const Value* policy = page->FindExact("headers")->FindExact("Content-Security-Policy");
  ASSERT_NE(policy, nullptr);
  EXPECT_TRUE(policy->Str().starts_with("default-src 'self'; script-src 'self' 'sha256-")) << policy->Str();
  EXPECT_TRUE(policy->Str().ends_with("; frame-ancestors 'none'")) << policy->Str();

  auto script = shell_->act(R"({"op":"asset","path":"/lib/bridge.js"})");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->FindExact("mime")->Str(), "text/javascript");
  EXPECT_EQ(script->FindExact("bytes")->Str(),
            read_text(std::string(std::getenv("QUILLON_SOURCE_DIR")) + "/ui/lib/bridge.js"));
  EXPECT_EQ(script->FindExact("headers")->FindExact("Content-Security-Policy"), nullptr);

  for (const char* path : {"/nothing.html", "/../CMakeLists.txt", "/"}) {
    auto missing = shell_->act(std::string(R"({"op":"asset","path":")") + path + R"("})");
    ASSERT_TRUE(missing) << path;
    EXPECT_TRUE(missing->IsNull()) << path;
  }
}

TEST_F(ShellProgram, AClickOnTheTranscriptNotificationOpensTheTranscript) {
  install(false);
  scenario(
      R"({"after_hello":["{\"jsonrpc\":\"2.0\",\"method\":\"job.settled\",\"params\":{\"session_id\":\"2026-03-05_1407\",\"outcome\":\"complete\"}}"]})");
  const std::string session = root() + "/home/Quillon Recordings/2026-03-05_1407";
  fs::create_directories(session);
  std::ofstream(session + "/transcript.md") << "# talk\n";
  start();

  auto posted = shell_->wait_call("post_notification", 0, 15s);
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->FindExact("title")->Str(), "Quillon");
  EXPECT_EQ(posted->FindExact("body")->Str().rfind("Transcript ready", 0), 0u);
  ASSERT_TRUE(logged("notification.accepted"));
  const auto id = *posted->FindExact("id")->Uint64();
  ASSERT_TRUE(shell_->act(R"({"op":"notification","id":)" + std::to_string(id) + "}"));
  auto opened = shell_->wait_call("open_with_system", 0, 10s);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->FindExact("target")->Str(), session + "/transcript.md");

  // The menu reached the status item through the render queue.
  ASSERT_TRUE(menu_shows("Quit Quillon"));
  ASSERT_TRUE(logged("tray.menu_set"));
  ASSERT_TRUE(shell_->act(R"({"op":"menu","id":"quit"})"));
  ASSERT_TRUE(shell_->wait_exit(15s));
}

TEST_F(ShellProgram, ASecondStartSaysSoAndLeavesTheFirstAlone) {
  install(false);
  start();
  // The first instance is well under way: its engine is up and its launch checks are done.
  ASSERT_TRUE(logged("engine.ready"));
  ASSERT_TRUE(logged("permissions.checked"));
  const std::string before = read_text(shell_log());

  process::Command cmd;
  cmd.Program = bin() + "/quillon-shell";
  cmd.Env = env();
  auto second = process::Run(Context::Background(), cmd, {});
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->Status.Code, 0);
  EXPECT_EQ(second->Stderr.Kept, "Quillon is already running\n");
  // The first may still log (its menu renders settle on their own clock), so the log is judged by
  // what a second instance would have done to it: anything past the lock starts with "app.start",
  // and nothing may be cut, rotated or rewritten.
  const std::string after = read_text(shell_log());
  ASSERT_TRUE(after.starts_with(before)) << after;
  for (const auto& line : lines_of(after.substr(before.size()))) {
    auto event = json::Parse(line);
    ASSERT_TRUE(event && event->FindExact("event")) << line;
    EXPECT_NE(event->FindExact("event")->Str(), "app.start") << line;
  }
  EXPECT_FALSE(fs::exists(shell_log() + ".1"));
  EXPECT_FALSE(shell_->process().TryWait());
}

TEST_F(ShellProgram, EachTerminationSignalQuitsInOrder) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    dir_.emplace();
    install(false);
    start();
    ASSERT_TRUE(logged("engine.ready"));
    ASSERT_TRUE(shell_->process().Signal(sig));
    auto status = shell_->wait_exit(15s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->Code, 0);
    auto names = event_names(shell_log(), "app.");
    EXPECT_EQ(names.back(), "app.quit");
  }
}

TEST_F(ShellProgram, AnEngineThatIgnoresShutdownIsEndedAndTheShellStillQuits) {
  install(false);
  scenario(R"({"shutdown":"ignore","on_eof":"ignore","ignore_term":true})");
  start();
  ASSERT_TRUE(logged("engine.ready"));
  auto engines = engine_starts();
  ASSERT_EQ(engines.size(), 1u);
  auto rec = json::Parse(read_text(bin() + "/start-" + std::to_string(engines[0])));
  const int engine_pid = static_cast<int>(rec->FindExact("pid")->Int64().value_or(-1));

  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(shell_->process().Signal(SIGTERM));
  auto status = shell_->wait_exit(40s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Code, 0);
  // The shutdown request's 2 s and the 3 s exit wait pass before the engine is killed.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 4s);
  EXPECT_TRUE(eventually([&] { return !pid_alive(engine_pid); }, 5s));
}

TEST_F(ShellProgram, AnEngineThatKeepsCrashingReachesTheTray) {
  install(false);
  scenario(R"({"exit_after_hello_code":1})");
  start();
  ASSERT_TRUE(menu_shows("The engine keeps stopping", 30s));
  EXPECT_EQ(engine_starts().size(), 5u);
  ASSERT_TRUE(shell_->process().Signal(SIGTERM));
  auto status = shell_->wait_exit(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Code, 0);
}

// A release build hands the adopted speech-model catalog to every engine it starts, and never one
// whose signature does not verify.
TEST_F(ShellProgram, TheAdoptedCatalogGoesToEveryNewEngine) {
  const std::string catalog =
      R"({"schema":1,"serial":7,"models":[{"name":"whisper-large-v3-turbo","version":"2","size":1000}]})";
  auto key = fixtures::minisign::KeyPair::Generate();
  struct Case {
    std::string name;
    std::string signature;
    bool sent;
  } cases[] = {
      {"good", fixtures::minisign::Sign(key, catalog), true},
      {"bad", fixtures::minisign::Sign(key, catalog, {.fault = fixtures::minisign::Fault::FlippedData}),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.emplace();
    install(false, "com.norvik.quillon");
    fs::create_directories(data());
    std::ofstream(data() + "/models-catalog.json") << catalog;
    std::ofstream(data() + "/models-catalog.json.sig") << c.signature;
    start({"QUILLON_TEST_UPDATE_PUBKEY=" + key.KeyText()});
    // The first engine dies once it is ready; the supervisor starts another.
    ASSERT_TRUE(eventually([&] { return engine_starts().size() == 1 && logged("engine.ready", 0ms); }, 15s));
    auto rec = json::Parse(read_text(bin() + "/start-" + std::to_string(engine_starts()[0])));
    ASSERT_EQ(fixtures::Signal(static_cast<pid_t>(rec->FindExact("pid")->Int64().value_or(-1)), SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return engine_starts().size() == 2; }, 15s));
    ASSERT_TRUE(eventually([&] { return event_names(shell_log(), "engine.ready").size() == 2; }, 15s));
    for (int n : engine_starts()) {
      ASSERT_TRUE(eventually([&] { return engine_input(n).find("hello") != std::string::npos; }));
      const bool got = engine_input(n).find(R"("method":"models.use_catalog")") != std::string::npos;
      EXPECT_EQ(got, c.sent) << "engine start " << n;
      if (c.sent) {
        EXPECT_NE(engine_input(n).find(R"("serial":7)"), std::string::npos);
      }
    }
    auto names = event_names(shell_log(), "models_catalog.");
    if (c.sent) {
      EXPECT_EQ(names, (std::vector<std::string>{"models_catalog.sent", "models_catalog.sent"}));
    } else {
      EXPECT_EQ(names, (std::vector<std::string>{"models_catalog.not_sent", "models_catalog.not_sent"}));
      for (const auto& e : read_events(shell_log()))
        if (e.event == "models_catalog.not_sent") {
          EXPECT_EQ(e.field("kind"), R"("signature")");
        }
    }
    ASSERT_TRUE(shell_->process().Signal(SIGTERM));
    ASSERT_TRUE(shell_->wait_exit(15s));
  }
}

TEST_F(ShellProgram, RunsAndQuitsWithTheRealEngine) {
  install(true);
  start();
  ASSERT_TRUE(logged("engine.ready", 20s));
  EXPECT_TRUE(eventually([&] { return fs::exists(logs() + "/engine.log"); }));
  ASSERT_TRUE(shell_->process().Signal(SIGTERM));
  auto status = shell_->wait_exit(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Code, 0);
  // Workers still running (the launch's permission check) may log after it.
  auto shutdown = last_event("engine.shutdown");
  ASSERT_TRUE(shutdown);
  EXPECT_EQ(shutdown->field("answered"), "true");
}

TEST_F(ShellProgram, SaysAtOnceWhenTheSpeechModelsCannotBeReached) {
  install(true);
  // Every download goes to a local port that refuses connections: a socket bound there that never
  // listens.
  io::Fd refusing(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(refusing.Get(), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(refusing.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(refusing.Get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // The shell gives its engine a cleared environment: a wrapper beside it adds the route.
  fs::remove(bin() + "/quillon-engine");
  std::ofstream(bin() + "/quillon-engine")
      << "#!/bin/sh\nexec /usr/bin/env 'QUILLON_TEST_MODELS_DIAL=127.0.0.1:" << ntohs(addr.sin_port) << "' '"
      << beside_me("quillon-engine-dial") << "' \"$@\"\n";
  fs::permissions(bin() + "/quillon-engine", fs::perms::owner_all);
  start();
  ASSERT_TRUE(logged("engine.ready", 20s));
  // No model is installed: the welcome window opens by itself, and its download button is pressed.
  ASSERT_TRUE(shell_->wait_record(
      [](const Value& r) {
        const Value* c = r.FindExact("call");
        const Value* l = r.FindExact("label");
        return c != nullptr && c->Str() == "open_window" && l != nullptr && l->Str() == "welcome";
      },
      0, 20s));
  auto started = shell_->act(R"({"op":"command","label":"welcome","command":"models_download"})");
  ASSERT_TRUE(started) << started.error().Text();
  EXPECT_EQ(started->Encode(), R"({"started":true})");
  const auto pressed = std::chrono::steady_clock::now();

  // Well within 30 s, while the engine keeps trying for minutes: the page's poll says so...
  std::string seen;
  EXPECT_TRUE(eventually(
      [&] {
        auto status = shell_->act(R"({"op":"command","label":"welcome","command":"models_status"})");
        if (!status) return false;
        const Value* progress = status->FindExact("progress");
        if (progress == nullptr || !progress->IsObject()) return false;
        for (const auto& m : progress->Members()) {
          const Value* state = m.value.FindExact("state");
          const Value* kind = m.value.FindExact("error_kind");
          if (state != nullptr && state->IsString() && state->Str() == "retrying" && kind != nullptr &&
              kind->IsString() && kind->Str() == "network_error") {
            seen = m.value.Encode();
            return true;
          }
        }
        return false;
      },
      30s))
      << seen;
  // ...and so does the menu, under the download line.
  EXPECT_TRUE(menu_shows("Cannot reach the download server — Quillon keeps trying", 30s));
  EXPECT_TRUE(menu_shows("Downloading models… 0%", 0s));
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, 30s);

  // A quit while the engine waits to try again ends everything in order.
  ASSERT_TRUE(shell_->process().Signal(SIGTERM));
  auto status = shell_->wait_exit(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Code, 0);
}

}  // namespace
}  // namespace quillon::testing
