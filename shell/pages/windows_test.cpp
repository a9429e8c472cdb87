/*
 * Checks the window table, the origin check and the answer shapes directly, then the question
 * protocol two ways. The QuestionSlots fixture asks on the AskRetry slot from async threads
 * against FakeWindows, an opener that only counts, and reads the "ui." event names that ask_window
 * logged to shell.log in a temporary folder. The last test runs DesktopWindows over a DesktopLoop,
 * whose desktop records each call, so opening, raising, closing and a user's close can be
 * observed. Tests wait for open counts before answering, so every answer finds its question
 * pending.
 */
#include "shell/pages/windows.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "tests/fixtures/tempdir.h"
#include "tests/shell/app_testutil.h"
#include "tests/shell/fake.h"

namespace quillon::pages {
namespace {

using namespace std::chrono_literals;
using json::Value;

// Dereferences the parse result, so every text given here must be valid JSON.
Value parse(std::string_view text) { return *json::Parse(text); }

TEST(PageWindows, EachKindHasItsFixedWindow) {
  struct Row {
    PageKind kind;
    const char* label;
    const char* title;
    int width, height;
    bool resizable;
  };
  // The expected table is written out again so that a reordered kWindows or PageKind shows up as a
  // mismatch.
  const Row rows[] = {
      {PageKind::Settings, "settings", "Settings", 600, 760, true},
      {PageKind::AskChoice, "ask-choice", "Summary", 480, 430, false},
      {PageKind::AskRetry, "ask-retry", "Summary", 460, 200, false},
      {PageKind::Consent, "consent", "Recording", 520, 300, false},
      {PageKind::Doctor, "doctor", "Doctor", 580, 440, true},
      {PageKind::About, "about", "About Quillon", 540, 640, true},
      {PageKind::Welcome, "welcome", "Welcome to Quillon", 600, 720, true},
  };
  for (const Row& r : rows) {
    const host::WindowSpec s = page_window_spec(r.kind);
    EXPECT_EQ(s.label, r.label);
    EXPECT_EQ(s.url, std::string("quillon://localhost/") + r.label + ".html");
    EXPECT_EQ(s.title, r.title);
    EXPECT_EQ(s.width, r.width);
    EXPECT_EQ(s.height, r.height);
    EXPECT_EQ(s.resizable, r.resizable);
    EXPECT_EQ(page_of_label(r.label), r.kind);
  }
  // Case, a trailing space, a prefix, an empty string and an unknown name must all fail the exact
  // lookup.
  for (const char* other : {"Settings", "settings ", "setting", "", "main"})
    EXPECT_FALSE(page_of_label(other));
}

TEST(PageWindows, NavigationStaysOnTheApplicationsOrigin) {
  // A port and a missing path pass; user information, a host that merely starts with "localhost",
  // other schemes and a scheme-relative address fail.
  const std::pair<const char*, bool> cases[] = {
      {"quillon://localhost/settings.html", true},
      {"QUILLON://LocalHost/other.html?x#y", true},
      {"quillon://localhost:8080/a", true},
      {"quillon://localhost", true},
      {"https://localhost/settings.html", false},
      {"https://github.com/", false},
      {"quillon://evil/settings.html", false},
      {"quillon://localhost.evil/", false},
      {"quillon://localhost@evil/", false},
      {"file:///etc/passwd", false},
      {"about:blank", false},
      {"data:text/html,x", false},
      {"//localhost/a", false},
      {"", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(is_app_origin(url), ok) << url;
}

TEST(QuestionAnswers, OnlyTheShapesThePagesGiveFit) {
  struct Case {
    PageKind kind;
    const char* answer;
    bool fits;
  };
  // The notice limit at its boundary: 2000 characters fit and 2001 do not.
  const std::string notice2000(2000, 'n'), notice2001(2001, 'n');
  const std::string copy2000 = R"({"choice":"copy","dont_ask_again":false,"notice":")" + notice2000 + "\"}";
  const std::string copy2001 = R"({"choice":"copy","dont_ask_again":false,"notice":")" + notice2001 + "\"}";
  const Case cases[] = {
      {PageKind::Consent, R"({"choice":"record","dont_ask_again":true})", true},
      {PageKind::Consent, R"({"choice":"cancel","dont_ask_again":false})", true},
      {PageKind::Consent, R"({"choice":"cancel","dont_ask_again":true})", false},
      {PageKind::Consent, copy2000.c_str(), true},
      {PageKind::Consent, copy2001.c_str(), false},
      {PageKind::Consent, R"({"choice":"record"})", false},
      {PageKind::Consent, R"({"choice":"record","dont_ask_again":false,"extra":1})", false},
      {PageKind::Consent, R"({"choice":"maybe","dont_ask_again":false})", false},
      {PageKind::Consent, R"({"choice":"record","dont_ask_again":false,"notice":5})", false},
      {PageKind::Consent, R"("record")", false},
      {PageKind::AskChoice, R"({"model_id":null,"response_language":null})", true},
      {PageKind::AskChoice, R"({"model_id":"m","response_language":"it"})", true},
      {PageKind::AskChoice, R"({"model_id":"","response_language":""})", false},
      {PageKind::AskChoice, R"({"model_id":null,"response_language":"it"})", false},
      {PageKind::AskChoice, R"({"model_id":"m"})", false},
      {PageKind::AskChoice, R"({"model_id":"m","response_language":"it","x":1})", false},
      {PageKind::AskRetry, R"({"retry":true})", true},
      {PageKind::AskRetry, R"({"retry":"true"})", false},
      {PageKind::AskRetry, R"({"retry":true,"x":1})", false},
      {PageKind::Settings, R"({"retry":true})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(answer_fits(c.kind, parse(c.answer)), c.fits) << c.answer;
}

// An opener that only records, so a test decides when windows come and go.
class FakeWindows : public WindowOpener {
 public:
  // Counts each open and wakes `wait_opens`; setting `fail` makes `ask_window` take its
  // window-failed path.
  bool open(PageKind) override {
    std::lock_guard lock(mu);
    ++opens;
    cv.notify_all();
    return !fail;
  }
  void close(PageKind) override {
    std::lock_guard lock(mu);
    ++closes;
  }
  // Runs `still_wanted` at once under the fake's own lock, in place of the main thread; the check
  // itself takes only `slot.mu`.
  void close_if(PageKind, std::function<bool()> still_wanted) override {
    std::lock_guard lock(mu);
    if (still_wanted()) ++closes;
  }
  // Waits at most five seconds. On a timeout the ASSERT leaves only this helper, and the test is
  // marked failed.
  void wait_opens(int n) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return opens >= n; }));
  }
  std::mutex mu;
  std::condition_variable cv;
  int opens = 0, closes = 0;
  bool fail = false;
};

class QuestionSlots : public ::testing::Test {
 protected:
  QuestionSlots() : log(eventlog::create(dir.path())) {}
  // Each ask blocks on its own thread. `params` must outlive the call, which holds for the string
  // literals passed here.
  std::future<Value> ask(const char* params) {
    return std::async(std::launch::async, [this, params] {
      return ask_window(slot, PageKind::AskRetry, parse(params), closed_answer(PageKind::AskRetry), windows,
                        *log);
    });
  }
  std::vector<std::string> events() {
    return quillon::testing::event_names(dir.path() + "/shell.log", "ui.");
  }
  // The number a page would read; `.value()` throws when no question is pending.
  std::uint64_t tag() { return current_question(slot).FindExact("question")->Uint64().value(); }

  fixtures::TempDir dir;
  std::shared_ptr<eventlog::EventLog> log;
  QuestionSlot slot;
  FakeWindows windows;
};

// The second ask returns the closed answer without waiting and logs ui.ask_busy. Of the two
// answers numbered 1 only the first counts, and one close follows because nothing is pending when
// the first asker reaches `close_if`.
TEST_F(QuestionSlots, TheFirstAnswerWinsAndASecondQuestionWaitsNot) {
  auto first = ask(R"({"session":"a"})");
  windows.wait_opens(1);
  EXPECT_EQ(current_question(slot).Encode(), R"({"session":"a","question":1})");
  // A second question while one waits: the closed answer at once, the first undisturbed.
  EXPECT_EQ(ask("{}").get().Encode(), R"({"retry":false})");
  EXPECT_EQ(events(), std::vector<std::string>{"ui.ask_busy"});
  deliver_answer(slot, parse(R"({"retry":true})"), 1);
  deliver_answer(slot, parse(R"({"retry":false})"), 1);
  EXPECT_EQ(first.get().Encode(), R"({"retry":true})");
  EXPECT_TRUE(current_question(slot).IsNull());
  EXPECT_EQ(windows.closes, 1);
}

// The second question's params carry their own "question" member, which must give way to the
// number.
TEST_F(QuestionSlots, AnAnswerReadForAnEarlierQuestionNeverAnswersANewerOne) {
  auto first = ask("{}");
  windows.wait_opens(1);
  const std::uint64_t q1 = tag();
  deliver_answer(slot, parse(R"({"retry":false})"), q1);
  EXPECT_EQ(first.get().Encode(), R"({"retry":false})");

  auto second = ask(R"({"question":"theirs"})");
  windows.wait_opens(2);
  const std::uint64_t q2 = tag();
  EXPECT_NE(q1, q2);
  // The asker's own "question" member gives way to the number.
  EXPECT_EQ(current_question(slot).FindExact("question")->Uint64(), q2);
  // A late second click on the first question's page.
  deliver_answer(slot, parse(R"({"retry":true})"), q1);
  // After 100 ms the second ask is still waiting, which shows the stale answer numbered q1 was
  // dropped.
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  deliver_answer(slot, parse(R"({"retry":false})"), q2);
  EXPECT_EQ(second.get().Encode(), R"({"retry":false})");
}

TEST_F(QuestionSlots, AWindowTakenOverByANewerQuestionStaysOpen) {
  // The first asker gets its answer, but before its window is closed a second question arrives
  // and raises that same window: the window belongs to the second question now.
  class Racing : public FakeWindows {
   public:
    std::function<void()> before_close;
    // `std::exchange` clears the hook, so only the first asker's close starts a second question;
    // the second asker's close passes straight through.
    void close_if(PageKind kind, std::function<bool()> still_wanted) override {
      if (before_close) std::exchange(before_close, nullptr)();
      FakeWindows::close_if(kind, std::move(still_wanted));
    }
  } racing;
  std::future<Value> second;
  // Runs on the first asker's thread inside its `close_if`. The wait for a second open means the
  // new question is pending before `still_wanted` is checked, which keeps `closes` at 0 until the
  // second answer.
  racing.before_close = [&] {
    second = std::async(std::launch::async, [&] {
      return ask_window(slot, PageKind::AskRetry, parse("{}"), closed_answer(PageKind::AskRetry), racing,
                        *log);
    });
    racing.wait_opens(2);
  };
  auto first = std::async(std::launch::async, [&] {
    return ask_window(slot, PageKind::AskRetry, parse("{}"), closed_answer(PageKind::AskRetry), racing, *log);
  });
  racing.wait_opens(1);
  deliver_answer(slot, parse(R"({"retry":true})"), std::nullopt);
  EXPECT_EQ(first.get().Encode(), R"({"retry":true})");
  EXPECT_EQ(racing.closes, 0);
  deliver_answer(slot, parse(R"({"retry":false})"), std::nullopt);
  EXPECT_EQ(second.get().Encode(), R"({"retry":false})");
  EXPECT_EQ(racing.closes, 1);
}

// The failed open gives the closed answer, logs ui.window_failed and leaves the slot empty.
TEST_F(QuestionSlots, AWindowThatCannotOpenAnswersClosed) {
  windows.fail = true;
  EXPECT_EQ(ask("{}").get().Encode(), R"({"retry":false})");
  EXPECT_EQ(events(), std::vector<std::string>{"ui.window_failed"});
  EXPECT_TRUE(current_question(slot).IsNull());
}

// Params that are not an object are wrapped as {"params":..., "question":n}.
TEST_F(QuestionSlots, ParamsThatAreNotAnObjectAreWrapped) {
  auto asked = ask("[1]");
  windows.wait_opens(1);
  EXPECT_EQ(current_question(slot).Encode(), R"({"params":[1],"question":1})");
  deliver_answer(slot, parse(R"({"retry":true})"), 1);
  EXPECT_EQ(asked.get().Encode(), R"({"retry":true})");
}

// Opening Doctor twice records one new window and then one raised; the close is confirmed by a
// window_closed call.
TEST(DesktopWindowsTest, OpenOrRaiseCloseAndAClosedWindowAnswers) {
  app::testing::DesktopLoop loop;
  DesktopWindows w(*loop.desktop);
  EXPECT_TRUE(w.open(PageKind::Doctor));
  EXPECT_TRUE(w.open(PageKind::Doctor));
  std::vector<bool> raised;
  for (const Value& c : loop.desktop->calls()) {
    if (c.FindExact("call")->Str() == "open_window") raised.push_back(c.FindExact("raised")->AsBool());
  }
  EXPECT_EQ(raised, (std::vector<bool>{false, true}));
  w.close(PageKind::Doctor);
  EXPECT_TRUE(loop.desktop->wait_call("window_closed", 5s));

  // The user's close of a question window answers its question with the closed answer.
  Questions q;
  auto log = eventlog::create("");
  // The destroyed-window handler is installed from the loop's thread.
  loop.on_main([&] {
    loop.desktop->set_window_closed_handler(
        [&q](const std::string& label) { window_event_destroyed(q, label); });
  });
  // Counting the calls first lets `wait_call` ignore the earlier Doctor opens.
  const std::size_t from = loop.desktop->calls().size();
  auto asked = std::async(std::launch::async, [&] {
    return ask_window(q.consent, PageKind::Consent, parse(R"({"language":null})"),
                      closed_answer(PageKind::Consent), w, *log);
  });
  ASSERT_TRUE(loop.desktop->wait_call("open_window", 5s, from));
  // The user's close reaches `window_event_destroyed`, which answers consent with cancel and
  // false.
  ASSERT_TRUE(loop.desktop->close_window_by_user("consent"));
  EXPECT_EQ(asked.get().Encode(), R"({"choice":"cancel","dont_ask_again":false})");

  loop.end();
  // Once the loop has ended, `run_on_main` refuses the work and `open` gives false without
  // waiting.
  EXPECT_FALSE(w.open(PageKind::About));
}

}  // namespace
}  // namespace quillon::pages
