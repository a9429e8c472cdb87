/*
 * Drives the page command dispatch end to end, as a page would, through the headless desktop's
 * page_command. The fixture builds a PageHost over a desktop loop, a fake engine program,
 * recording system services and fake key and login services, then installs a Dispatcher as the
 * desktop's command handler. Helpers turn each answer into a comparable string and read back every
 * side channel: requests the fake engine read, log events, orchestrator events and desktop window
 * calls. The allow-list table is the expected grant of each command to each window. The tests
 * check that each refusal layer leaves nothing done and that engine failures become page errors;
 * the last test runs BlockingPool alone.
 */
#include "shell/pages/commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <set>

#include "shell/config/config.h"
#include "tests/fixtures/tempdir.h"
#include "tests/shell/app_testutil.h"
#include "tests/shell/fake.h"

namespace quillon::pages {
namespace {

using namespace std::chrono_literals;
using json::Value;

// Only well-formed literals belong here: the parse result is used as present, so a broken test
// literal fails at once rather than as a mismatch later.
Value json_value(std::string_view text) { return *json::Parse(text); }
// The expected answer value for a page error, encoded compactly so it compares directly with an
// answer's value encoded the same way.
std::string err(std::string_view kind, std::string_view message) {
  return to_json(page_error(kind, message)).Encode(false);
}

// Ignores engine state and notifications and answers any request from the engine with null; the
// tests read the engine through the fake's recorded input, not through callbacks.
class NoListener : public supervisor::EngineListener {
 public:
  void state_changed(const supervisor::EngineState&) override {}
  void notification(const std::string&, const Value&) override {}
  ipc::RpcResult request(const std::string&, const Value&) override { return Value::Null(); }
};

// What the system services were asked to do.
struct SystemCalls {
  // Guards calls, because the system services may run on blocking-pool threads while the test
  // thread reads the record.
  std::mutex mu;
  std::vector<std::string> calls;
  // An empty optional, the default, is a cancelled dialog; recordings_choose answers
  // {"cancelled":true} for it.
  std::optional<std::string> folder;  // the folder dialog's answer
  // When set, copy_to_clipboard still records the call and then returns a failure, which copy_text
  // turns into copy_failed.
  bool clipboard_fails = false;
  void add(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  // Returns a copy taken under the lock, so a caller can compare or index it while work still
  // runs.
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    return calls;
  }
};

// Records each key call under mu as a short text, such as "save anthropic sk-1 eu" with "-" for an
// absent region, and answers {"ok":true}. With fail set, note throws before recording, which is
// how the tests make key work not complete.
class FakeKeys : public KeysService {
 public:
  CommandResult keys_status() override { return note("status"); }
  CommandResult keys_save(std::string_view provider, std::string& key,
                          const std::optional<std::string>& region) override {
    return note("save " + std::string(provider) + " " + key + " " + region.value_or("-"));
  }
  CommandResult keys_remove(std::string_view provider) override {
    return note("remove " + std::string(provider));
  }
  // The same object keys_save answers when note throws, as TheKeyAndLoginServicesPlugIn shows: an
  // ok answer carrying {"ok":false,"reason":"unknown"}, not a rejection.
  CommandResult keys_save_failed() override { return json_value(R"({"ok":false,"reason":"unknown"})"); }
  CommandResult note(std::string what) {
    std::lock_guard lock(mu);
    if (fail) throw std::runtime_error("the store went away");
    calls.push_back(what);
    return KeyOutcome{true, std::nullopt, std::nullopt, std::nullopt}.to_json();
  }
  std::mutex mu;
  std::vector<std::string> calls;
  bool fail = false;
};

// Fixed login answers: status is always off, and set only echoes the requested state without
// keeping it.
class FakeLogin : public LoginService {
 public:
  CommandResult autostart_status() override { return json_value(R"({"state":"off"})"); }
  CommandResult autostart_set(bool enabled, PageHost&) override {
    return enabled ? json_value(R"({"state":"on"})") : json_value(R"({"state":"off"})");
  }
};

// The real dispatch over the headless desktop, with every page window open, a fake engine and
// recording system services.
class Commands : public ::testing::Test {
 protected:
  // Order matters: the host and its services exist before the managed state points at them, and
  // the grants are installed before any window opens. The channel's receiver is kept in events_ so
  // posted() can drain what commands send to the orchestrator.
  Commands() : engine_fake_("quillon-engine"), capture_fake_("quillon-capture") {
    host_ = std::make_shared<PageHost>();
    host_->version = "1.2.3";
    // The logs path is two levels deep and not yet created; LogsWelcomeAndReopen checks that
    // open_logs creates it as a folder.
    host_->home = dir_.path() + "/home";
    host_->logs = dir_.path() + "/logs/deeper";
    host_->log = eventlog::create(dir_.path());
    host_->windows = std::make_shared<DesktopWindows>(*loop_.desktop);
    host_->engine = std::make_shared<supervisor::EngineHandle>();
    host_->system.copy_to_clipboard = [this](const std::string& t) -> Status {
      // Only the first 20 characters are recorded, so the 65536-character copy test keeps a short
      // record.
      sys_.add("copy " + t.substr(0, 20));
      if (sys_.clipboard_fails) return Fail(Error("no clipboard"));
      return {};
    };
    host_->system.open_with_system = [this](const std::string& t) { sys_.add("open " + t); };
    host_->system.choose_folder = [this](const std::string& title) {
      sys_.add("folder " + title);
      return sys_.folder;
    };
    host_->system.open_permission_settings = [this](const std::string& which) {
      sys_.add("settings " + which);
      SettingsOutcome out;
      out.opened = true;
      return out;
    };
    // The sender goes into the managed state for the commands; the receiver stays here for the
    // tests.
    auto [sender, receiver] = orchestrator::make_channel();
    events_ = std::move(receiver);
    managed_ = std::make_shared<Managed>();
    managed_->host = host_;
    managed_->orch = sender;
    managed_->keys = keys_;
    managed_->login = std::make_shared<FakeLogin>();
    install(shell_config::generated_context());
    // Opens one window per page kind, plus a "main" window whose label is no page window. That
    // makes 8 open_window calls in all, which EachCommandChecksItsWindowItself counts.
    loop_.on_main([&] {
      for (PageKind kind : kPageKinds) loop_.desktop->open_window(page_window_spec(kind));
      loop_.desktop->open_window({"main", "Other", "quillon://localhost/x.html", 10, 10, true});
    });
  }
  // The engine supervisor exists only after start_engine, so it is shut down only then.
  ~Commands() override {
    if (live_) host_->engine->shutdown();
  }

  // Builds a fresh dispatcher with four pool threads and swaps the desktop's handler on the main
  // thread. Tests call this again to replace the generated grants with wider ones.
  void install(shell_config::GeneratedContext grants) {
    auto d = std::make_shared<Dispatcher>(std::move(grants), managed_, std::make_shared<BlockingPool>(4));
    loop_.on_main([&] { loop_.desktop->set_command_handler(invoke_handler(d)); });
  }
  // The scenario JSON tells the fake engine which methods reply or fail. The supervisor runs the
  // fake program with its stderr in a helper log, and live_ is kept so stop_engine and the
  // destructor can end it.
  void start_engine(const std::string& scenario = "{}") {
    engine_fake_.scenario(scenario);
    supervisor::EngineSupervisorConfig config;
    config.engine_path = engine_fake_.program();
    auto helper = eventlog::open_helper_log(dir_.path(), "engine.stderr.log");
    live_ = supervisor::engine::spawn_engine_supervisor(config, std::make_shared<NoListener>(), host_->log,
                                                        *helper);
    host_->engine->set(live_);
  }
  // After this, commands that need the engine are rejected with closed, as
  // EngineFailuresBecomeThePagesErrors shows.
  void stop_engine() {
    host_->engine->shutdown();
    live_.reset();
  }
  // Sends from the application's own origin unless a test passes another. Getting no answer at all
  // fails the test and becomes a rejection with "no answer", so the caller's own comparison fails
  // too.
  host::CommandAnswer call(const std::string& label, const std::string& command, std::string_view args = "{}",
                           std::string origin = std::string(host::kPageOrigin)) {
    auto r = loop_.desktop->page_command(label, command, json_value(args), std::move(origin));
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : host::CommandAnswer::reject(Value::String("no answer"));
  }
  // The answer as one line: "ok <value>" or "rejected <value>".
  std::string line(const std::string& label, const std::string& command, std::string_view args = "{}") {
    const host::CommandAnswer a = call(label, command, args);
    // Folds success and value into one string, so one comparison checks both.
    return (a.ok ? "ok " : "rejected ") + a.value.Encode(false);
  }
  std::string rejected(const std::string& label, const std::string& command, std::string_view args = "{}") {
    const host::CommandAnswer a = call(label, command, args);
    // A rejection is expected here; on success the test fails and still returns the value for
    // comparison.
    EXPECT_FALSE(a.ok) << command << " " << a.value.Encode();
    return a.value.Encode(false);
  }
  // Every request the fake engine has read so far.
  std::vector<std::string> engine_methods() {
    // Reads the input of every start of the fake engine, from the first. Lines that are not JSON
    // or carry no method are skipped, and hello, ping and shutdown are dropped because the
    // supervisor sends them itself, so only requests caused by commands remain.
    std::vector<std::string> out;
    for (int n = 1; n <= engine_fake_.starts(); ++n) {
      for (const std::string& l : engine_fake_.input(n)) {
        auto v = json::Parse(l);
        if (!v || !v->IsObject() || !v->FindExact("method")) continue;
        const std::string m = v->FindExact("method")->Str();
        if (m != "hello" && m != "ping" && m != "shutdown") out.push_back(m);
      }
    }
    return out;
  }
  // Event names from shell.log in the temporary folder, kept when they start with prefix; an empty
  // prefix keeps all.
  std::vector<std::string> log_events(const std::string& prefix = "") {
    return quillon::testing::event_names(dir_.path() + "/shell.log", prefix);
  }
  // The log lines of commands: those of the engine's supervisor come in their own time.
  std::size_t command_log_size() {
    // Counting only non-engine events lets a count taken before and after a call change through
    // that call alone.
    auto all = log_events();
    return static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [](const std::string& e) { return !e.starts_with("engine."); }));
  }
  std::vector<std::string> posted() {
    // Drains without blocking until the receiver yields something other than an event, so each
    // call returns only what was posted since the previous call. Each event becomes a short text:
    // "permissions true", "permissions false launch", "config_changed", "menu reopen", "menu" or
    // "other".
    std::vector<std::string> out;
    for (;;) {
      auto r = events_.try_receive();
      auto* e = std::get_if<orchestrator::OrchestratorEvent>(&r);
      if (e == nullptr) return out;
      if (auto* p = std::get_if<orchestrator::event::Permissions>(e)) {
        out.push_back(std::string("permissions ") + (p->granted ? "true" : "false") +
                      (p->launch ? " launch" : ""));
      } else if (std::holds_alternative<orchestrator::event::ConfigChanged>(*e)) {
        out.push_back("config_changed");
      } else if (auto* m = std::get_if<orchestrator::event::Menu>(e)) {
        out.push_back(std::holds_alternative<orchestrator::action::Reopen>(m->action) ? "menu reopen"
                                                                                      : "menu");
      } else {
        out.push_back("other");
      }
    }
  }
  // Calls the desktop recorded that change what the user sees.
  std::vector<std::string> window_calls() {
    // Keeps five call kinds from the desktop's record, each with its label when the call has one;
    // other recorded calls are ignored.
    std::vector<std::string> out;
    for (const Value& c : loop_.desktop->calls()) {
      const std::string name = c.FindExact("call")->Str();
      if (name != "open_window" && name != "close_window" && name != "choose_folder" &&
          name != "copy_to_clipboard" && name != "open_with_system")
        continue;
      const Value* label = c.FindExact("label");
      out.push_back(name + (label ? " " + label->Str() : ""));
    }
    return out;
  }

  // Arguments that pass decoding for each command.
  static std::string valid_args(std::string_view command) {
    // The answer commands need an answer object and a whole-number question. Question 99 names no
    // waiting question, so these calls reach the command without answering anything.
    if (command.ends_with("_answer")) return R"({"answer":{"retry":true},"question":99})";
    if (command == "autostart_set") return R"({"enabled":true})";
    if (command == "config_set") return R"({"changes":{"ui":{"check_updates":true}}})";
    if (command == "copy_text") return R"({"text":"t"})";
    if (command == "keys_remove") return R"({"provider":"openai"})";
    if (command == "keys_save") return R"({"provider":"openai","key":"k"})";
    if (command == "open_link") return R"({"url":"https://github.com/"})";
    // "nothing" decodes as a string but names no permission, so allowed permission calls stop at
    // the name check without opening settings or starting a probe.
    if (command.starts_with("permissions_") && command != "permissions_status")
      return R"({"which":"nothing"})";
    return "{}";
  }

  // Declared first, so the folder exists before the members that write into it are built.
  fixtures::TempDir dir_;
  app::testing::DesktopLoop loop_;
  quillon::testing::FakeDir engine_fake_, capture_fake_;
  std::shared_ptr<PageHost> host_;
  std::shared_ptr<Managed> managed_;
  // Built before the constructor body runs, so the body can hand it to the managed state.
  std::shared_ptr<FakeKeys> keys_ = std::make_shared<FakeKeys>();
  orchestrator::EventReceiver events_;
  SystemCalls sys_;
  std::shared_ptr<supervisor::SupervisorShared> live_;
};

// The expected grants as command and window-label pairs: 32 pairs over the 27 commands, 189
// command-window pairs in all. models_status, permissions_status, app_info and welcome_open are
// the ones granted to more than one window.
const std::set<std::pair<std::string, std::string>>& allow_list() {
  static const std::set<std::pair<std::string, std::string>> kAllowed = {
      {"app_info", "settings"},
      {"app_info", "about"},
      {"app_info", "doctor"},
      {"app_reopen", "welcome"},
      {"ask_choice_answer", "ask-choice"},
      {"ask_choice_current", "ask-choice"},
      {"ask_retry_answer", "ask-retry"},
      {"ask_retry_current", "ask-retry"},
      {"autostart_set", "settings"},
      {"autostart_status", "settings"},
      {"config_get", "settings"},
      {"config_set", "settings"},
      {"consent_answer", "consent"},
      {"consent_current", "consent"},
      {"copy_text", "doctor"},
      {"doctor_run", "doctor"},
      {"keys_remove", "settings"},
      {"keys_save", "settings"},
      {"keys_status", "settings"},
      {"models_cancel", "welcome"},
      {"models_download", "welcome"},
      {"models_status", "settings"},
      {"models_status", "welcome"},
      {"open_link", "about"},
      {"open_logs", "doctor"},
      {"permissions_open_settings", "welcome"},
      {"permissions_request", "welcome"},
      {"permissions_status", "welcome"},
      {"permissions_status", "doctor"},
      {"recordings_choose", "settings"},
      {"welcome_open", "settings"},
      {"welcome_open", "doctor"},
  };
  return kAllowed;
}

TEST_F(Commands, TheTableHasExactlyTheTwentySevenNames) {
  // The set would hide a repeated name, so the table's size is checked separately against 27.
  std::set<std::string> names(command_names().begin(), command_names().end());
  std::set<std::string> want;
  for (const auto& [command, window] : allow_list()) want.insert(command);
  EXPECT_EQ(command_names().size(), 27u);
  EXPECT_EQ(names, want);
  // Near misses (wrong case, a trailing space, no underscore, a framework-style name, empty) all
  // get the framework's not-found text with the name as sent.
  for (const char* name : {"App_info", "app_info ", "appinfo", "plugin:window|close", ""}) {
    EXPECT_EQ(rejected("about", name),
              Value::String(std::string("command ") + name + " not found").Encode(false));
  }
}

// Every command from every window: the configuration's grants refuse the windows outside the
// command's row before anything runs; a call that gets through them is never refused for its
// window.
TEST_F(Commands, TheAllowListHoldsForEveryCommandAndWindow) {
  // Started so allowed calls that reach the engine get replies, not closed.
  start_engine();
  for (std::string_view command : command_names()) {
    for (PageKind kind : kPageKinds) {
      const std::string label(page_label(kind));
      const bool allowed = allow_list().contains({std::string(command), label});
      const std::size_t windows_before = window_calls().size();
      const std::size_t engine_before = engine_methods().size();
      // Counts taken before each call: a refused call must leave window calls, engine requests and
      // command log lines unchanged.
      const std::size_t log_before = command_log_size();
      const host::CommandAnswer a = call(label, std::string(command), valid_args(command));
      const std::string refusal =
          Value::String(std::string(command) + " not allowed on window \"" + label + "\"").Encode(false);
      if (!allowed) {
        EXPECT_FALSE(a.ok) << command << " " << label;
        EXPECT_EQ(a.value.Encode(false), refusal);
        EXPECT_EQ(window_calls().size(), windows_before) << command << " " << label;
        EXPECT_EQ(engine_methods().size(), engine_before) << command << " " << label;
        EXPECT_EQ(command_log_size(), log_before) << command << " " << label;
      } else {
        // An allowed call may still fail for its own reasons, but never with the grant refusal or
        // the command's own not_allowed error.
        EXPECT_NE(a.value.Encode(false), refusal) << command << " " << label;
        EXPECT_NE(a.value.Encode(false), err("not_allowed", "This window cannot do that.")) << command;
      }
    }
  }
  // At least one allowed call posts to the orchestrator, such as app_reopen from the welcome
  // window.
  EXPECT_TRUE(posted().size() >= 1);
}

// Should a grant let a call through, the command's own check still refuses it, with nothing done.
TEST_F(Commands, EachCommandChecksItsWindowItself) {
  // Adds a grant of every command to every window label, leaving the commands' own window check as
  // the only one.
  shell_config::GeneratedContext everything = shell_config::generated_context();
  for (std::string_view command : command_names()) {
    for (PageKind kind : kPageKinds)
      everything.grants.push_back({std::string(command), "", std::string(page_label(kind))});
  }
  install(everything);
  start_engine();
  (void)posted();
  int refused = 0;
  for (std::string_view command : command_names()) {
    for (PageKind kind : kPageKinds) {
      const std::string label(page_label(kind));
      if (allow_list().contains({std::string(command), label})) continue;
      EXPECT_EQ(rejected(label, std::string(command), valid_args(command)),
                err("not_allowed", "This window cannot do that."))
          << command << " " << label;
      ++refused;
    }
  }
  // With 7 page kinds this is 27 × 7 − 32 = 157 refusals, one for every pair outside the
  // allow-list.
  EXPECT_EQ(refused, 27 * 7 - static_cast<int>(allow_list().size()));
  // The 8 open_window calls are the 7 page windows and "main" from the constructor; no refused
  // command opened, closed, copied or chose anything.
  EXPECT_TRUE(window_calls().size() == 8u) << window_calls().size();  // the windows this test opened
  EXPECT_TRUE(engine_methods().empty());
  EXPECT_TRUE(log_events("ui.").empty());
  EXPECT_TRUE(posted().empty());
  EXPECT_TRUE(sys_.taken().empty());
  EXPECT_TRUE(keys_->calls.empty());
}

TEST_F(Commands, OnlyTheApplicationsOwnPagesAreHeard) {
  // Lookalike hosts, "null", empty, an uppercase scheme and an explicit port are all refused. The
  // text names the command even when no such command exists, so the origin is checked before the
  // name is looked up.
  for (const char* origin : {"https://github.com", "quillon://localhost.evil", "quillon://evil", "null", "",
                             "QUILLON://LOCALHOST", "quillon://localhost:1"}) {
    for (const char* command : {"app_info", "nothing_such"}) {
      const host::CommandAnswer a = call("about", command, "{}", origin);
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.value.Str(), std::string("command ") + command +
                                   " not allowed: the caller is not one of the application's pages");
    }
  }
  // "main" is no page window, so the framework refuses it with its own text before the grants are
  // read.
  EXPECT_EQ(rejected("main", "app_info"), R"("current webview is not a WebviewWindow")");
  EXPECT_TRUE(sys_.taken().empty());
}

TEST_F(Commands, ArgumentsAreDecodedBeforeAnythingRuns) {
  struct Case {
    const char* label;
    const char* command;
    const char* args;
    const char* text;
  };
  // Each text names the argument and the command and then the decoding failure. Providers are
  // exact lowercase variants, the region accepts a string or null, and a question must be a whole
  // number, so -1 fails.
  const Case cases[] = {
      {"settings", "config_set", "{}",
       "invalid args `changes` for command `config_set`: command config_set missing required key changes"},
      {"doctor", "copy_text", R"({"text":5})",
       "invalid args `text` for command `copy_text`: invalid type: a number, expected a string"},
      {"settings", "autostart_set", R"({"enabled":"yes"})",
       "invalid args `enabled` for command `autostart_set`: invalid type: a string, expected a boolean"},
      {"about", "open_link", R"({"url":null})",
       "invalid args `url` for command `open_link`: invalid type: null, expected a string"},
      {"welcome", "permissions_request", R"({"which":["screen"]})",
       "invalid args `which` for command `permissions_request`: invalid type: a sequence, expected a string"},
      {"settings", "keys_remove", R"({"provider":"google"})",
       "invalid args `provider` for command `keys_remove`: unknown variant `google`, expected one of "
       "`anthropic`, `openai`, `oci`"},
      {"settings", "keys_remove", R"({"provider":"OpenAI"})",
       "invalid args `provider` for command `keys_remove`: unknown variant `OpenAI`, expected one of "
       "`anthropic`, `openai`, `oci`"},
      // Decoding comes before the window check: the about window learns of the variant first.
      {"about", "keys_remove", R"({"provider":"google"})", nullptr},
      {"settings", "keys_save", R"({"provider":"oci","key":"k","region":5})",
       "invalid args `region` for command `keys_save`: invalid type: a number, expected a string or null"},
      {"settings", "keys_save", R"({"provider":"oci"})",
       "invalid args `key` for command `keys_save`: command keys_save missing required key key"},
      {"consent", "consent_answer", R"({"answer":{}})",
       "invalid args `question` for command `consent_answer`: command consent_answer missing required key "
       "question"},
      {"ask-retry", "ask_retry_answer", R"({"answer":{},"question":-1})",
       "invalid args `question` for command `ask_retry_answer`: invalid type: a number, expected a whole "
       "number"},
  };
  for (const Case& c : cases) {
    const std::string got = rejected(c.label, c.command, c.args);
    // A null text marks a call that decodes and is then refused for its window. That refusal text
    // contains the label, so only its fixed part is matched.
    if (c.text != nullptr) {
      EXPECT_EQ(got, Value::String(c.text).Encode(false));
    } else {
      EXPECT_NE(got.find("not allowed on window"), std::string::npos) << got;
    }
  }
  // No decoding failure reached a service.
  EXPECT_TRUE(keys_->calls.empty());
  EXPECT_TRUE(sys_.taken().empty());
}

TEST_F(Commands, TheKeyAndLoginServicesPlugIn) {
  // A provider may also arrive as an object whose only member is the variant name; {"oci":null}
  // decodes to oci.
  EXPECT_EQ(line("settings", "keys_remove", R"({"provider":{"oci":null}})"), R"(ok {"ok":true})");
  EXPECT_EQ(line("settings", "keys_save", R"({"provider":"anthropic","key":"sk-1","region":"eu"})"),
            R"(ok {"ok":true})");
  EXPECT_EQ(line("settings", "keys_status"), R"(ok {"ok":true})");
  // The services are called in the order of the calls, with the region passed through.
  EXPECT_EQ(keys_->calls, (std::vector<std::string>{"remove oci", "save anthropic sk-1 eu", "status"}));
  EXPECT_EQ(line("settings", "autostart_set", R"({"enabled":true})"), R"(ok {"state":"on"})");
  EXPECT_EQ(line("settings", "autostart_status"), R"(ok {"state":"off"})");

  // Work that does not complete: the key service's own answer where it has one, else "internal".
  keys_->fail = true;
  // keys_save does not complete, yet its answer is ok and carries the key service's failure
  // object.
  EXPECT_EQ(line("settings", "keys_save", R"({"provider":"openai","key":"sk-2"})"),
            R"(ok {"ok":false,"reason":"unknown"})");
  // keys_remove has no such answer of its own, so it is rejected as internal.
  EXPECT_EQ(rejected("settings", "keys_remove", R"({"provider":"openai"})"),
            R"({"kind":"internal","message":"Something went wrong."})");
  keys_->fail = false;

  // Not registered: the framework names the parameter and the command.
  managed_->keys.reset();
  managed_->login.reset();
  managed_->orch.reset();
  const std::pair<const char*, const char*> missing[] = {{"keys_status", "keys"},
                                                         {"keys_save", "keys"},
                                                         {"keys_remove", "keys"},
                                                         {"autostart_status", "login"},
                                                         {"autostart_set", "login"}};
  for (const auto& [command, param] : missing) {
    EXPECT_EQ(rejected("settings", command, valid_args(command)),
              Value::String(std::string("state not managed for field `") + param + "` on command `" +
                            command + "`. You must register it before using this command")
                  .Encode(false));
  }
  EXPECT_EQ(
      rejected("welcome", "app_reopen"),
      R"("state not managed for field `orch` on command `app_reopen`. You must register it before using this command")");
}

TEST_F(Commands, KeyOutcomeLeavesOutWhatIsNotSet) {
  EXPECT_EQ((KeyOutcome{true, std::nullopt, std::nullopt, std::nullopt}.to_json().Encode()),
            R"({"ok":true})");
  EXPECT_EQ(
      (KeyOutcome{false, "locked", "The keychain is locked.", KeyOutcome::Warning{"r", "m"}}
           .to_json()
           .Encode()),
      R"({"ok":false,"reason":"locked","message":"The keychain is locked.","warning":{"reason":"r","message":"m"}})");
}

TEST_F(Commands, QuestionsAreAnsweredOnceAndOnlyForTheirNumber) {
  // ask_window blocks on its own thread until its question is answered or its window closes.
  auto asked = std::async(std::launch::async, [&] {
    return ask_window(host_->questions.choice, PageKind::AskChoice, json_value(R"({"run_id":"r1"})"),
                      closed_answer(PageKind::AskChoice), *host_->windows, *host_->log);
  });
  ASSERT_TRUE(
      quillon::testing::eventually([&] { return line("ask-choice", "ask_choice_current") != "ok null"; }));
  EXPECT_EQ(line("ask-choice", "ask_choice_current"), R"(ok {"run_id":"r1","question":1})");
  // Empty model and language strings are not an answer the window can give, so the call is
  // rejected and the question still waits.
  EXPECT_EQ(line("ask-choice", "ask_choice_answer",
                 R"({"answer":{"model_id":"","response_language":""},"question":1})"),
            "rejected " + err("invalid_params", "That is not an answer this window can give."));
  // Read for an older question: dropped, and the question still waits.
  EXPECT_EQ(line("ask-choice", "ask_choice_answer",
                 R"({"answer":{"model_id":null,"response_language":null},"question":0})"),
            "ok null");
  // 50 ms without a result shows the read for question 0 was dropped and question 1 still waits.
  EXPECT_EQ(asked.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(line("ask-choice", "ask_choice_answer",
                 R"({"answer":{"model_id":"m","response_language":"it"},"question":1})"),
            "ok null");
  // The page's answer object comes back to the asker as sent.
  EXPECT_EQ(asked.get().Encode(), R"({"model_id":"m","response_language":"it"})");
  // The answered question's window goes; a second click from a window still there is dropped.
  ASSERT_TRUE(loop_.desktop->wait_call("window_closed", 5s));
  ASSERT_TRUE(host_->windows->open(PageKind::AskChoice));
  EXPECT_EQ(line("ask-choice", "ask_choice_answer",
                 R"({"answer":{"model_id":null,"response_language":null},"question":1})"),
            "ok null");
  // Once the question is answered, every current command answers null, including those of the two
  // other question windows.
  EXPECT_EQ(line("ask-choice", "ask_choice_current"), "ok null");
  EXPECT_EQ(line("ask-retry", "ask_retry_current"), "ok null");
  EXPECT_EQ(line("consent", "consent_current"), "ok null");
}

TEST_F(Commands, ConfigChangesAreFilteredBeforeTheEngineSeesThem) {
  // The fake engine refuses config.set with invalid_value, so the one change that reaches it shows
  // the engine's refusal passing through.
  start_engine(R"({"errors":{"config.set":{"kind":"invalid_value","message":"Unknown consent language."}}})");
  const std::string not_object = err("invalid_params", "The changes must be an object.");
  const std::string nothing = err("invalid_params", "There is nothing to change.");
  const std::string cannot = err("invalid_params", "This setting cannot be changed from here.");
  // A non-object is not_object and an empty object is nothing. An empty or non-object block, a
  // wrong value type, an unknown key, a relative or ~ path, an empty path and an extra top-level
  // member are all cannot.
  const std::pair<const char*, std::string> cases[] = {
      {"null", not_object},
      {"[]", not_object},
      {R"("ui")", not_object},
      {"{}", nothing},
      {R"({"ui":{}})", cannot},
      {R"({"ui":true})", cannot},
      {R"({"ui":{"ask_before_recording":"no"}})", cannot},
      {R"({"ui":{"theme":"dark"}})", cannot},
      {R"({"summary":{"oci_region":"eu"}})", cannot},
      {R"({"transcription":{"model":"x"}})", cannot},
      {R"({"config_version":2})", cannot},
      {R"({"recordings_dir":"~/Rec"})", cannot},
      {R"({"recordings_dir":"Rec"})", cannot},
      {R"({"recordings_dir":""})", cannot},
      {R"({"delete_audio_after_transcription":"yes"})", cannot},
      {R"({"delete_audio_after_transcription":true,"x":1})", cannot},
  };
  for (const auto& [changes, want] : cases) {
    EXPECT_EQ(line("settings", "config_set", std::string(R"({"changes":)") + changes + "}"),
              "rejected " + want)
        << changes;
  }
  // No filtered change reached the engine.
  EXPECT_TRUE(engine_methods().empty());
  // A language the shell lets through is judged by the engine; its refusal reaches the page and
  // nothing else changes.
  EXPECT_EQ(line("settings", "config_set", R"({"changes":{"ui":{"consent_language":"de"}}})"),
            "rejected " + err("invalid_value", "Unknown consent language."));
  EXPECT_EQ(engine_methods(), std::vector<std::string>{"config.set"});
  // A refused change posts nothing and leaves the cached preferences at their default, where
  // ask_before_recording is true.
  EXPECT_TRUE(posted().empty());
  EXPECT_TRUE(host_->ui_prefs.ask_before_recording);
}

TEST_F(Commands, ASavedChangeUpdatesTheCacheAndTellsTheOrchestrator) {
  // The fake engine echoes a saved config, and its ui block is what the shell caches.
  start_engine(
      R"({"replies":{"config.set":{"config":{"ui":{"ask_before_recording":false,"consent_language":"fr"}}},
                  "config.get":{"config":{},"choices":{}}}})");
  EXPECT_EQ(line("settings", "config_get"), R"(ok {"config":{},"choices":{}})");
  EXPECT_EQ(
      line(
          "settings", "config_set",
          R"({"changes":{"ui":{"consent_language":"fr","ask_before_recording":false},"summary":{"default_model":null},"recordings_dir":"/x","delete_audio_after_transcription":true}})"),
      R"(ok {"config":{"ui":{"ask_before_recording":false,"consent_language":"fr"}}})");
  // The cache is updated from the engine's reply: ask_before_recording false and the language
  // "fr".
  EXPECT_FALSE(host_->ui_prefs.ask_before_recording);
  EXPECT_EQ(host_->ui_prefs.language, "fr");
  // Exactly one config_changed is posted for the saved change.
  EXPECT_EQ(posted(), std::vector<std::string>{"config_changed"});
  const std::vector<std::string> in = engine_fake_.input(1);
  const auto sent = std::find_if(
      in.begin(), in.end(), [](const std::string& l) { return l.find("config.set") != std::string::npos; });
  ASSERT_NE(sent, in.end());
  // The page's changes go to the engine as sent (the wire sorts members by name).
  EXPECT_NE(
      sent->find(
          R"("params":{"changes":{"delete_audio_after_transcription":true,"recordings_dir":"/x","summary":{"default_model":null},"ui":{"ask_before_recording":false,"consent_language":"fr"}}})"),
      std::string::npos)
      << *sent;
}

TEST_F(Commands, EngineFailuresBecomeThePagesErrors) {
  // Three engine failures: one whose sentence reaches the page, one whose kind gets the shell's
  // own sentence, and one whose empty message becomes a generic sentence.
  start_engine(
      R"({"errors":{"models.download":{"kind":"disk_full","message":"Not enough free space: 1 GB needed"},
                  "doctor.run":{"kind":"not_implemented","message":"x"},
                  "models.cancel":{"kind":"internal_error","message":""}},
                  "replies":{"models.status":{"models":[],"downloading":true}}})");
  // Progress is routed before any command, so models_status shows the cached entry next to the
  // engine's status.
  host_->progress.route("models.progress",
                        json_value(R"({"name":"base","state":"downloading","bytes_done":5})"));
  EXPECT_EQ(line("welcome", "models_download"),
            "rejected " + err("disk_full", "Not enough free space: 1 GB needed"));
  // The engine's "x" is replaced with the shell's not_implemented sentence.
  EXPECT_EQ(line("doctor", "doctor_run"),
            "rejected " + err("not_implemented", "This is not available in this build yet."));
  // The kind is kept and the empty message becomes "Something went wrong."
  EXPECT_EQ(line("welcome", "models_cancel"), "rejected " + err("internal_error", "Something went wrong."));
  EXPECT_EQ(
      line("settings", "models_status"),
      R"(ok {"available":true,"progress":{"base":{"name":"base","state":"downloading","bytes_done":5}},"status":{"models":[],"downloading":true}})");

  stop_engine();
  // With the engine stopped, models_status still answers: available is false, status is null, and
  // the cached progress stays.
  EXPECT_EQ(
      line("welcome", "models_status"),
      R"(ok {"available":false,"progress":{"base":{"name":"base","state":"downloading","bytes_done":5}},"status":null})");
  EXPECT_EQ(line("settings", "config_get"),
            "rejected " + err("closed", "The recorder stopped unexpectedly."));
  EXPECT_EQ(line("doctor", "doctor_run"), "rejected " + err("closed", "The recorder stopped unexpectedly."));
  // app_info needs no engine; features is null and home and version come from the host.
  EXPECT_EQ(line("doctor", "app_info"),
            R"(ok {"features":null,"home":")" + host_->home + R"(","version":"1.2.3"})");
}

TEST_F(Commands, TheRecordingsFolderIsChosenAndValidated) {
  start_engine(R"({"replies":{"recordings.validate_dir":{"path":"/checked"}}})");
  // The default folder answer is a cancelled dialog: nothing is sent to the engine.
  EXPECT_EQ(line("settings", "recordings_choose"), R"(ok {"cancelled":true})");
  EXPECT_TRUE(engine_methods().empty());
  // A non-file address names no local folder and is refused before the engine is asked.
  sys_.folder = "https://example.com/folder";
  EXPECT_EQ(line("settings", "recordings_choose"),
            "rejected " + err("invalid_value", "That folder cannot be used."));
  EXPECT_TRUE(engine_methods().empty());
  // The percent escape is decoded, so the engine is asked about "/home/u/My Rec", and the engine's
  // returned path is what the page gets.
  sys_.folder = "file:///home/u/My%20Rec";
  EXPECT_EQ(line("settings", "recordings_choose"), R"(ok {"path":"/checked"})");
  const std::vector<std::string> in = engine_fake_.input(1);
  EXPECT_TRUE(std::any_of(in.begin(), in.end(), [](const std::string& l) {
    return l.find(R"("params":{"path":"/home/u/My Rec"})") != std::string::npos;
  }));
  // The dialog is opened with the title "Recordings folder".
  EXPECT_EQ(sys_.taken().front(), "folder Recordings folder");

  // An encoded slash decodes to a slash, the scheme is matched without case, and a localhost host
  // is local. Any other host, an encoded NUL and a relative path give none.
  const std::pair<const char*, std::optional<std::string>> folders[] = {{"/a/b", "/a/b"},
                                                                        {"file:///a%2Fb", "/a/b"},
                                                                        {"FILE://localhost/x", "/x"},
                                                                        {"file://host/x", std::nullopt},
                                                                        {"file:///a%00b", std::nullopt},
                                                                        {"relative", std::nullopt}};
  for (const auto& [choice, want] : folders) EXPECT_EQ(local_folder(choice), want) << choice;
}

TEST_F(Commands, TheFolderDialogOfTheDesktopAnswers) {
  // The desktop's real services, so the folder dialog is answered through the headless desktop.
  host_->system = desktop_services(*loop_.desktop, {});
  start_engine(R"({"replies":{"recordings.validate_dir":{}}})");
  auto answer = std::async(std::launch::async, [&] { return line("settings", "recordings_choose"); });
  // The command waits on the dialog, so the call runs on another thread while the test answers.
  ASSERT_TRUE(loop_.desktop->wait_call("choose_folder", 5s));
  ASSERT_TRUE(loop_.desktop->answer_folder("/home/u/R\xff"));
  // Bytes that are not UTF-8 are replaced; the engine gave no path back, so the text sent stands.
  EXPECT_EQ(answer.get(), "ok {\"path\":\"/home/u/R\xef\xbf\xbd\"}");
  auto cancelled = std::async(std::launch::async, [&] { return line("settings", "recordings_choose"); });
  ASSERT_TRUE(
      quillon::testing::eventually([&] { return loop_.desktop->answer_folder(std::nullopt).has_value(); }));
  EXPECT_EQ(cancelled.get(), R"(ok {"cancelled":true})");
}

TEST_F(Commands, TextIsCopiedWithinItsLimit) {
  // 65536 characters is still within the limit; one more is too_large.
  EXPECT_EQ(line("doctor", "copy_text", R"({"text":")" + std::string(65536, 'a') + "\"}"), "ok null");
  EXPECT_EQ(line("doctor", "copy_text", R"({"text":")" + std::string(65537, 'a') + "\"}"),
            "rejected " + err("too_large", "That text is too long to copy."));
  sys_.clipboard_fails = true;
  EXPECT_EQ(line("doctor", "copy_text", R"({"text":"x"})"),
            "rejected " + err("copy_failed", "The text could not be copied."));
  // Two clipboard calls are recorded, the first and the failing one; the too-long text never
  // reached the clipboard.
  EXPECT_EQ(sys_.taken().size(), 2u);
}

TEST_F(Commands, LinksOpenOnlyAsParsedAndChecked) {
  // The opened address is rebuilt from its parts: scheme and host lowercased, a root path added,
  // port 443 dropped, non-ASCII bytes and quotes and angle brackets percent-encoded, empty user
  // information dropped.
  const std::pair<const char*, const char*> opened[] = {
      {"https://github.com/ggml-org/whisper.cpp", "https://github.com/ggml-org/whisper.cpp"},
      {"https://GitHub.COM", "https://github.com/"},
      {"https://huggingface.co:443/models?q=a b#x", nullptr},  // a space is never opened
      {"https://huggingface.co:443/models?q=1#top", "https://huggingface.co/models?q=1#top"},
      {"https://www.apache.org/licenses/LICENSE-2.0", "https://www.apache.org/licenses/LICENSE-2.0"},
      {"https://quillon.app/caf\xc3\xa9\"<>", "https://quillon.app/caf%C3%A9%22%3C%3E"},
      {"HTTPS://opensource.org/license/mit", "https://opensource.org/license/mit"},
      {"https://:@creativecommons.org/", "https://creativecommons.org/"},
  };
  for (const auto& [url, want] : opened)
    EXPECT_EQ(checked_link(url), want ? std::optional<std::string>(want) : std::nullopt) << url;

  // Refused: plain http, any user name or password, any port but 443, a host not on the list,
  // lookalike hosts in the suffix or the path, a backslash trick, a trailing dot, no slashes,
  // another scheme, no scheme and empty text.
  const char* refused[] = {
      "http://github.com/",
      "https://user@github.com/",
      "https://user:pw@github.com/",
      "https://github.com:8443/",
      "https://github.com:0443x/",
      "https://gist.github.com/",
      "https://github.com.evil.com/",
      "https://evil.com/github.com",
      "https://github.com\\@evil.com/",
      "https://github.com./",
      "https:github.com",
      "javascript:alert(1)",
      "github.com",
      "",
  };
  for (const char* url : refused) {
    EXPECT_EQ(line("about", "open_link", Value::Object({{"url", Value::String(url)}}).Encode()),
              "rejected " + err("link_refused", "This link cannot be opened from here."))
        << url;
  }
  // Each refusal logs exactly one ui.link_refused, and nothing is opened.
  EXPECT_EQ(log_events("ui."), std::vector<std::string>(std::size(refused), "ui.link_refused"));
  EXPECT_TRUE(sys_.taken().empty());
  // What is opened is the checked address, not the page's text.
  EXPECT_EQ(line("about", "open_link", R"({"url":"https://GitHub.com:443"})"), "ok null");
  EXPECT_EQ(sys_.taken(), std::vector<std::string>{"open https://github.com/"});
}

TEST_F(Commands, LogsWelcomeAndReopen) {
  // open_logs creates the nested logs folder before opening it with the system.
  EXPECT_EQ(line("doctor", "open_logs"), "ok null");
  struct stat st {};
  ASSERT_EQ(::stat(host_->logs.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(sys_.taken(), std::vector<std::string>{"open " + host_->logs});

  // The welcome window is closed first, so welcome_open must open it anew.
  loop_.on_main([&] { loop_.desktop->close_window("welcome"); });
  // Only calls recorded after this point count, so the constructor's open of welcome is not
  // matched.
  const std::size_t from = loop_.desktop->calls().size();
  EXPECT_EQ(line("settings", "welcome_open"), "ok null");
  auto opened = loop_.desktop->wait_call("open_window", 5s, from);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->FindExact("label")->Str(), "welcome");
  EXPECT_EQ(opened->FindExact("title")->Str(), "Welcome to Quillon");

  EXPECT_EQ(line("welcome", "app_reopen"), "ok null");
  // app_reopen posts the reopen menu action and nothing else.
  EXPECT_EQ(posted(), std::vector<std::string>{"menu reopen"});
}

TEST_F(Commands, PermissionNamesAreCheckedBeforeAnythingStarts) {
  // Names are matched exactly: wrong case, an unknown name, a trailing space and empty are refused
  // by both commands.
  for (const char* which : {"Microphone", "camera", "screen ", ""}) {
    const std::string args = Value::Object({{"which", Value::String(which)}}).Encode();
    const std::string want =
        "rejected " + err("invalid_params", "That is not a permission Quillon asks for.");
    EXPECT_EQ(line("welcome", "permissions_request", args), want);
    EXPECT_EQ(line("welcome", "permissions_open_settings", args), want);
  }
  EXPECT_EQ(line("welcome", "permissions_open_settings", R"({"which":"screen"})"), "ok null");
  // The settings opener runs after the answer, so its record appears later.
  ASSERT_TRUE(quillon::testing::eventually([&] { return !sys_.taken().empty(); }));
  EXPECT_EQ(sys_.taken(), std::vector<std::string>{"settings screen"});
  // Opening settings starts no capture helper and logs no permission event.
  EXPECT_EQ(capture_fake_.starts(), 0);
  EXPECT_TRUE(log_events("permissions.").empty());
}

TEST_F(Commands, SoundSettingsThatDoNotOpenAreSaidAndLogged) {
  // The real opener over stand-ins: the only program there ends with an error.
  fixtures::TempDir bin("quillon-settings");
  const std::string program = bin.Write("pavucontrol", "#!/bin/sh\nexit 3\n");
  ::chmod(program.c_str(), 0755);
  host_->system = desktop_services(*loop_.desktop, default_settings_tools(bin.path()), 60s);

  EXPECT_EQ(line("welcome", "permissions_open_settings", R"({"which":"microphone"})"),
            "rejected " + err("no_sound_settings",
                              "Quillon could not open the sound settings. Look for Sound or Audio in the "
                              "desktop's settings or its menu."));
  // The last log event names the permission and every tool tried with its outcome: the failing
  // script's exit status and the absent tool as missing.
  const auto events = quillon::testing::read_events(dir_.path() + "/shell.log");
  ASSERT_FALSE(events.empty());
  const auto& failed = events.back();
  EXPECT_EQ(failed.event, "permissions.settings_not_opened");
  EXPECT_EQ(failed.level, "warn");
  EXPECT_EQ(failed.field("which"), "\"microphone\"");
  const std::string tried = failed.field("tried");
  EXPECT_NE(tried.find(program + ": exit status 3"), std::string::npos) << tried;
  EXPECT_NE(tried.find(bin.path() + "/gnome-control-center: missing"), std::string::npos) << tried;

  // With the script now exiting 0, screen settings open, and no new event is logged.
  bin.Write("pavucontrol", "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(line("welcome", "permissions_open_settings", R"({"which":"screen"})"), "ok null");
  EXPECT_EQ(log_events("permissions."), std::vector<std::string>{"permissions.settings_not_opened"});
}

TEST_F(Commands, PermissionChangesAreReportedOnce) {
  start_engine();
  // Permission state with a probe that runs the fake capture program and reads its output.
  auto first_run = std::make_shared<permissions::FirstRunState>();
  first_run->data_folder = dir_.path();
  first_run->build_stamp = "stamp";
  first_run->probe = permissions::PermissionProbe{capture_fake_.program(), host_->log};
  first_run->log = host_->log;
  host_->first_run = first_run;
  capture_fake_.scenario(R"({"probe_output":["screen_audio=authorized microphone=authorized\n"]})");
  const std::string granted = line("doctor", "permissions_status");
  EXPECT_NE(granted.find(R"("all_granted":true)"), std::string::npos) << granted;
  // Asked from another window, the answer is the same, and the grant is posted only once.
  EXPECT_EQ(line("welcome", "permissions_status"), granted);
  EXPECT_EQ(posted(), std::vector<std::string>{"permissions true"});
  capture_fake_.scenario(R"({"probe_output":["screen_audio=authorized microphone=denied\n"]})");
  // A revoked microphone makes the request's answer not all granted and posts the change once.
  const std::string revoked = line("welcome", "permissions_request", R"({"which":"microphone"})");
  EXPECT_NE(revoked.find(R"("all_granted":false)"), std::string::npos) << revoked;
  EXPECT_EQ(posted(), std::vector<std::string>{"permissions false"});

  // Without the permission state the body cannot run.
  host_->first_run.reset();
  // Without permission state the command cannot run, is rejected as internal and posts nothing.
  EXPECT_EQ(line("doctor", "permissions_status"), "rejected " + err("internal", "Something went wrong."));
  EXPECT_TRUE(posted().empty());
}

TEST(BlockingPoolTest, WorkBeyondTheThreadsQueuesAndAllOfItRuns) {
  // Two threads and six jobs, each held at a shared gate, so four must queue behind the first two.
  BlockingPool pool(2);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> done{0};
  for (int i = 0; i < 6; ++i) {
    // Each job holds its own copy of the shared future; submit must accept all six even while both
    // threads are busy.
    ASSERT_TRUE(pool.submit([gate, &done] {
      gate.wait();
      ++done;
    }));
  }
  release.set_value();
  // Once released, all six run, the queued ones included.
  ASSERT_TRUE(quillon::testing::eventually([&] { return done.load() == 6; }));
}

}  // namespace
}  // namespace quillon::pages
