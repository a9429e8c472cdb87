/*
 * Tests the host's free functions, Host and ExitGate against a headless desktop loop (DesktopLoop)
 * that records each desktop call as a JSON value and lets a test wait for a call, answer a dialog
 * or end the loop. Message, quit and language tests call the free functions directly. The Consent
 * fixture wires a real page dispatcher, a window-closed handler and a fake engine into a PageHost,
 * so answers travel through the page commands. Calls that block until answered run under
 * std::async, while the test thread waits for the dialog or window and then acts.
 */
#include "shell/app/shell_host.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "shell/config/config.h"
#include "shell/pages/commands.h"
#include "tests/shell/app_testutil.h"
#include "tests/shell/fake.h"

namespace quillon::app {
namespace {

using namespace std::chrono_literals;
using json::Value;
using testing::DesktopLoop;

Value parse(std::string_view text) { return *json::Parse(text); }

// Neither call blocks: both return before the test looks for their dialogs. show_message uses the
// warning style, and show_message_lines uses the info style with its lines joined by "\n", so
// {"a","b"} shows "a\nb".
TEST(Messages, AreShownOnTheMainThreadWithoutWaiting) {
  DesktopLoop loop;
  show_message(*loop.desktop, "Recording failed", "The microphone is gone.");
  show_message_lines(*loop.desktop, "Models", {"a", "b"});
  auto first = loop.desktop->wait_call("show_dialog", 5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(
      first->Encode(false),
      R"({"call":"show_dialog","style":"warning","title":"Recording failed","text":"The microphone is gone.","buttons":["OK"]})");
  // wait_for scans the recorded calls from index 0 for the first one with the info style and
  // returns its index into calls().
  auto i = loop.desktop->wait_for(
      [](const Value& v) { return v.FindExact("style") && v.FindExact("style")->Str() == "info"; }, 0, 5s);
  ASSERT_TRUE(i);
  EXPECT_EQ(loop.desktop->calls()[*i].FindExact("text")->Str(), "a\nb");
  loop.end();
  // Nothing to hand the work to: nothing happens.
  show_message(*loop.desktop, "late", "late");
}

// Each case answers with a button or with none (nullopt); only "Quit anyway" gives true, so a
// dialog dismissed without a button counts as Stay.
TEST(ConfirmQuit, WaitsForTheAnswer) {
  struct Case {
    std::optional<std::string> button;
    bool quit;
  };
  for (const Case& c : {Case{"Quit anyway", true}, Case{"Stay", false}, Case{std::nullopt, false}}) {
    DesktopLoop loop;
    // confirm_quit waits for the answer, so it runs on another thread while this one waits for the
    // dialog and answers it.
    auto answer = std::async(std::launch::async, [&] { return confirm_quit(*loop.desktop); });
    auto shown = loop.desktop->wait_call("show_dialog", 5s);
    ASSERT_TRUE(shown);
    EXPECT_EQ(
        shown->Encode(false),
        R"({"call":"show_dialog","style":"warning","title":"Quit Quillon?","text":"Quillon is still working on a transcript or a summary. If you quit now, the transcript starts again from the beginning next time.","buttons":["Quit anyway","Stay"]})");
    ASSERT_TRUE(loop.desktop->answer_dialog(c.button));
    EXPECT_EQ(answer.get(), c.quit);
  }
}

TEST(ConfirmQuit, StaysWhenNoDialogCanAnswer) {
  DesktopLoop loop;
  auto pending = std::async(std::launch::async, [&] { return confirm_quit(*loop.desktop); });
  ASSERT_TRUE(loop.desktop->wait_call("show_dialog", 5s));
  loop.end();  // the dialog goes with the loop
  EXPECT_FALSE(pending.get());
  // Once the loop has ended, a fresh call also answers false rather than waiting.
  EXPECT_FALSE(confirm_quit(*loop.desktop));
  // On the main thread the answer could never arrive.
  DesktopLoop other;
  std::optional<bool> on_main;
  other.on_main([&] { on_main = confirm_quit(*other.desktop); });
  EXPECT_EQ(on_main, std::optional<bool>(false));
}

// Traces of the rule: "fr-CA" and "fr_FR" are cut to "fr", "EN" is lower-cased to "en", and
// "es_419" gives "es". Only the first entry counts, so "de-DE" gives none even with "fr" second.
// "eng" is not a recording language, and an empty list gives none.
TEST(PreferredLanguage, TakesTheFirstEntrysLanguage) {
  struct Case {
    std::vector<std::string> languages;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{"fr-CA"}, "fr"},  {{"fr_FR"}, "fr"},       {{"de-DE", "fr"}, std::nullopt},
      {{"EN"}, "en"},     {{}, std::nullopt},      {{"it"}, "it"},
      {{"es_419"}, "es"}, {{"eng"}, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(preferred_language(c.languages), c.want) << ::testing::PrintToString(c.languages);
}

// After 32 distinct names, a 33rd ("m32") is not added, while a later update to a known name
// ("m5") replaces its entry. A "models.status" call leaves m6 at done 1. Params with a numeric
// name or an array are fed in too, and the count still ends at 32.
TEST(ModelsProgress, KeepsTheLatestOfAtMost32Models) {
  pages::PageHost p;
  // The no-op deleter lets Host share the stack PageHost without deleting it; p is declared first,
  // so it outlives host.
  auto h = std::shared_ptr<pages::PageHost>(&p, [](pages::PageHost*) {});
  DesktopLoop loop;
  Host host(*loop.desktop, eventlog::create(""), h, HostParts{});
  for (int i = 0; i < 32; ++i) {
    host.models_progress("models.progress", parse(R"({"name":"m)" + std::to_string(i) + R"(","done":1})"));
  }
  host.models_progress("models.progress", parse(R"({"name":"m32","done":1})"));
  host.models_progress("models.progress", parse(R"({"name":"m5","done":2})"));
  host.models_progress("models.status", parse(R"({"name":"m6","done":3})"));
  host.models_progress("models.progress", parse(R"({"name":7,"done":3})"));
  host.models_progress("models.progress", parse(R"(["m7"])"));
  const Value snap = p.progress.snapshot();
  EXPECT_EQ(snap.Members().size(), 32u);
  EXPECT_EQ(snap.FindExact("m32"), nullptr);
  EXPECT_EQ(snap.FindExact("m5")->Encode(), R"({"name":"m5","done":2})");
  EXPECT_EQ(snap.FindExact("m6")->Encode(), R"({"name":"m6","done":1})");
}

// The Item's key 'r' becomes "CmdOrCtrl+r", the Info line becomes a disabled action with an empty
// id, and the Action keeps its id and label with action's default arguments.
TEST(MenuItems, CarryKeysAndInfoLines) {
  orchestrator::MenuModel m;
  m.entries = {orchestrator::entry::Item{"record", "Start Recording", true, 'r'},
               orchestrator::entry::Info{"Mic: Headset"}, orchestrator::entry::Separator{},
               orchestrator::entry::Action{"retry:1", "Retry"}};
  const std::vector<host::MenuItem> want = {
      host::MenuItem::action("record", "Start Recording", true, "CmdOrCtrl+r"),
      host::MenuItem::action("", "Mic: Headset", false), host::MenuItem::separator(),
      host::MenuItem::action("retry:1", "Retry")};
  EXPECT_EQ(menu_items(m), want);
}

// Ignores engine state and notifications and answers every engine request with null; the consent
// tests only need the engine's config reply.
class NoListener : public supervisor::EngineListener {
 public:
  void state_changed(const supervisor::EngineState&) override {}
  void notification(const std::string&, const Value&) override {}
  ipc::RpcResult request(const std::string&, const Value&) override { return Value::Null(); }
};

// The consent question against a fake engine and the headless desktop, answered through the real
// page commands.
class Consent : public ::testing::Test {
 protected:
  // The log goes into the fake's folder, where events() reads shell.log. Both handlers are
  // installed on the main thread, and the closed handler hands a window the user closed to the
  // question table.
  Consent() : engine_fake_("quillon-engine") {
    pages_ = std::make_shared<pages::PageHost>();
    pages_->log = eventlog::create(engine_fake_.path() + "/logs");
    pages_->windows = std::make_shared<pages::DesktopWindows>(*loop_.desktop);
    pages_->system = pages::desktop_services(*loop_.desktop, {});
    pages_->engine = std::make_shared<supervisor::EngineHandle>();
    auto managed = std::make_shared<pages::Managed>();
    managed->host = pages_;
    auto dispatcher = std::make_shared<pages::Dispatcher>(shell_config::generated_context(), managed,
                                                          std::make_shared<pages::BlockingPool>(2));
    loop_.on_main([&] {
      loop_.desktop->set_command_handler(pages::invoke_handler(dispatcher));
      loop_.desktop->set_window_closed_handler(
          [p = pages_](const std::string& label) { pages::window_event_destroyed(p->questions, label); });
    });
  }
  ~Consent() override {
    // live_ is set only by start_engine, so a test that never starts an engine skips the shutdown.
    if (live_) pages_->engine->shutdown();
  }
  void start_engine(const std::string& ui) {
    // The fake engine answers the config request with {"config":{"ui":<ui>}}, so ui sets the
    // preferences the question reads, such as ask_before_recording or consent_language.
    engine_fake_.scenario(R"({"config_reply":"{\"config\":{\"ui\":)" + ui + R"(}}"})");
    supervisor::EngineSupervisorConfig config;
    config.engine_path = engine_fake_.program();
    auto helper = eventlog::open_helper_log(engine_fake_.path(), "engine.stderr.log");
    live_ = supervisor::engine::spawn_engine_supervisor(config, std::make_shared<NoListener>(), pages_->log,
                                                        *helper);
    pages_->engine->set(live_);
  }
  // Starts the question, waits for its window and lets `act` answer it.
  bool ask(const std::function<void()>& act) {
    // Only window calls made after this index count, so a window from an earlier ask in the same
    // test does not end the wait.
    const std::size_t from = loop_.desktop->calls().size();
    auto answer = std::async(std::launch::async, [&] { return answer_consent(*pages_); });
    // Whichever comes first: an answer without a question, or the question's window.
    for (const auto until = std::chrono::steady_clock::now() + 10s;;) {
      // The loop polls every 10 ms for up to 10 s. An answer that arrives without a window
      // (settings say not to ask, or the window failed to open) returns here, and act never runs.
      if (answer.wait_for(10ms) == std::future_status::ready) return answer.get();
      if (loop_.desktop->wait_call("open_window", 0ms, from)) break;
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "neither an answer nor a window";
        break;
      }
    }
    act();
    return answer.get();
  }
  host::CommandAnswer command(const std::string& cmd, const Value& args) {
    auto r = loop_.desktop->page_command("consent", cmd, args);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : host::CommandAnswer::reject(Value::Null());
  }
  // The answer to the question the page reads now.
  host::CommandAnswer answer(const Value& a) {
    // An answer must carry the question number the page reads from consent_current; when there is
    // no question, 0 is sent.
    const Value current = command("consent_current", Value::Null()).value;
    const Value* q = current.IsObject() ? current.FindExact("question") : nullptr;
    return command("consent_answer", Value::Object({{"answer", a}, {"question", q ? *q : Value::Uint(0)}}));
  }
  std::vector<std::string> events(const std::string& prefix) {
    return quillon::testing::event_names(engine_fake_.path() + "/logs/shell.log", prefix);
  }
  std::vector<std::string> engine_methods() {
    std::vector<std::string> out;
    // Lines the fake engine received that do not parse or carry no method are skipped, so the last
    // entry is the latest request with a method.
    for (const std::string& l : engine_fake_.input(1)) {
      auto v = json::Parse(l);
      if (v && v->FindExact("method")) out.push_back(v->FindExact("method")->Str());
    }
    return out;
  }

  DesktopLoop loop_;
  quillon::testing::FakeDir engine_fake_;
  std::shared_ptr<pages::PageHost> pages_;
  std::shared_ptr<supervisor::SupervisorShared> live_;
};

// Both the act that fails if it runs and the absent open_window call show that no window was
// opened.
TEST_F(Consent, NotAskedWhenTheSettingsSaySo) {
  start_engine(R"({\"ask_before_recording\":false})");
  EXPECT_TRUE(ask([] { ADD_FAILURE() << "a window opened"; }));
  EXPECT_FALSE(loop_.desktop->wait_call("open_window", 0ms));
}

// The first question is numbered 1 and carries the configured language "es"; the user closing its
// window answers no, and so does a complete cancel answer on the second.
TEST_F(Consent, ClosedWindowAndCancelRefuse) {
  start_engine(R"({\"consent_language\":\"es\"})");
  EXPECT_FALSE(ask([&] {
    EXPECT_EQ(command("consent_current", Value::Null()).value.Encode(), R"({"language":"es","question":1})");
    ASSERT_TRUE(loop_.desktop->close_window_by_user("consent"));
  }));
  EXPECT_FALSE(ask([&] {
    // An answer the page cannot give leaves the question waiting.
    EXPECT_FALSE(answer(parse(R"({"choice":"cancel"})")).ok);
    EXPECT_TRUE(answer(parse(R"({"choice":"cancel","dont_ask_again":false})")).ok);
  }));
  // A window left open without a question: an answer is dropped and the current question is null.
  ASSERT_TRUE(pages_->windows->open(pages::PageKind::Consent));
  // Question 2 was already answered, so this answer is dropped with a null value.
  EXPECT_TRUE(command("consent_answer",
                      parse(R"({"answer":{"choice":"record","dont_ask_again":false},"question":2})"))
                  .value.IsNull());
  EXPECT_TRUE(command("consent_current", Value::Null()).value.IsNull());
}

TEST_F(Consent, CopyAndDontAskAgainSaveTheChoice) {
  // An unknown language "xx" reaches the page as null. Copy answers yes and puts the notice on the
  // clipboard; dont_ask_again clears the cached preference, and config.set is the engine's last
  // request. No ui. event is logged.
  start_engine(R"({\"consent_language\":\"xx\"})");
  EXPECT_TRUE(ask([&] {
    EXPECT_EQ(command("consent_current", Value::Null()).value.Encode(), R"({"language":null,"question":1})");
    answer(parse(R"({"choice":"copy","dont_ask_again":true,"notice":"This call is recorded."})"));
  }));
  auto copied = loop_.desktop->wait_call("copy_to_clipboard", 0ms);
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->FindExact("text")->Str(), "This call is recorded.");
  EXPECT_FALSE(pages_->ui_prefs.ask_before_recording);
  const auto methods = engine_methods();
  ASSERT_FALSE(methods.empty());
  EXPECT_EQ(methods.back(), "config.set");
  // The window that asked is closed once answered.
  EXPECT_TRUE(loop_.desktop->wait_call("window_closed", 5s));
  EXPECT_TRUE(events("ui.").empty());
}

TEST_F(Consent, FailuresAreLoggedAndDoNotChangeTheAnswer) {
  // No engine: the cached settings (ask) stand and config.set fails.
  start_engine("{}");
  pages_->engine->shutdown();
  loop_.desktop->set_clipboard_error("no clipboard");
  EXPECT_TRUE(ask([&] { answer(parse(R"({"choice":"copy","dont_ask_again":true,"notice":"n"})")); }));
  // The clipboard failure is logged before the failed save, and both leave the yes answer
  // unchanged.
  EXPECT_EQ(events("ui."), (std::vector<std::string>{"ui.copy_failed", "ui.pref_not_saved"}));
  // The cache remembers the choice for the rest of the session.
  EXPECT_TRUE(ask([] { ADD_FAILURE() << "asked again"; }));
  // The engine was already shut down above; clearing live_ keeps the destructor from shutting it
  // down again.
  live_.reset();
}

TEST_F(Consent, AWindowThatCannotOpenGivesTheClosedAnswer) {
  start_engine("{}");
  loop_.desktop->set_windows_fail(true);
  // A window that cannot open answers no without act running and logs ui.window_failed.
  EXPECT_FALSE(ask([] {}));
  EXPECT_EQ(events("ui."), std::vector<std::string>{"ui.window_failed"});
}

// On the main thread each question returns its closed answer without opening a window: null model
// and language for the choice, retry false, consent false.
TEST(HostQuestions, OnTheMainThreadGetTheClosedAnswerAtOnce) {
  DesktopLoop loop;
  auto p = std::make_shared<pages::PageHost>();
  p->windows = std::make_shared<pages::DesktopWindows>(*loop.desktop);
  p->log = eventlog::create("");
  Host host(*loop.desktop, p->log, p, HostParts{});
  Value choice, retry;
  bool consent = true;
  loop.on_main([&] {
    choice = host.ask_choice(parse("{}"));
    retry = host.ask_retry(parse("{}"));
    consent = host.ask_consent();
  });
  EXPECT_EQ(choice.Encode(), R"({"model_id":null,"response_language":null})");
  EXPECT_EQ(retry.Encode(), R"({"retry":false})");
  EXPECT_FALSE(consent);
  EXPECT_FALSE(loop.desktop->wait_call("open_window", 0ms));
}

}  // namespace
}  // namespace quillon::app

namespace quillon::app {
namespace {

// In each case the request callback returns the case's request_received. In the first case, a
// worker runs both callbacks and waits, and a second worker waits. The main thread then exits,
// since its loop can only end by returning; a later main-thread call waits, as the gate has moved
// on.
TEST(ExitGate, OnlyTheFirstShutdownPathActs) {
  using Step = ExitGate::Step;
  struct Call {
    bool on_main;
    Step want;
  };
  struct Case {
    bool request_received;
    std::vector<Call> calls;
  };
  const Case cases[] = {
      // A worker asks the loop to end; later workers wait, the main thread itself must exit.
      {true, {{false, Step::Wait}, {false, Step::Wait}, {true, Step::ExitNow}, {true, Step::Wait}}},
      // The loop cannot take the request: the first exits, everyone after waits for it.
      {false, {{false, Step::ExitNow}, {false, Step::Wait}, {true, Step::Wait}}},
      // On the main thread nothing can be waited for.
      {true, {{true, Step::ExitNow}, {false, Step::Wait}, {true, Step::Wait}}},
  };
  for (const Case& c : cases) {
    ExitGate gate;
    int firsts = 0, requests = 0;
    for (const Call& call : c.calls) {
      EXPECT_EQ(gate.enter(
                    call.on_main, [&] { ++firsts; },
                    [&] {
                      ++requests;
                      return c.request_received;
                    }),
                call.want);
    }
    EXPECT_EQ(firsts, 1);
    // first runs exactly once per gate; request runs only when the first caller is off the main
    // thread.
    EXPECT_EQ(requests, c.calls.front().on_main ? 0 : 1);
  }
}

}  // namespace
}  // namespace quillon::app
