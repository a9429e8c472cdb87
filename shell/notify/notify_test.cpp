#include "shell/notify/notify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/fixtures/tempdir.h"
#include "tests/shell/app_testutil.h"
#include "tests/shell/fake.h"

namespace quillon::notify {
namespace {

using namespace std::chrono_literals;
using app::testing::DesktopLoop;
using json::Value;
namespace ca = orchestrator::click;

TEST(ClickRules, ThePostedClickDecidesWhatAClickDoes) {
  struct Case {
    orchestrator::NotifyClick posted;
    std::optional<std::string> action;  // none: the notification's body
    orchestrator::NotifyClick clicked;
  };
  const Case cases[] = {
      {ca::OpenPath{"/r/s/transcript.md"}, std::nullopt, ca::OpenPath{"/r/s/transcript.md"}},
      {ca::OpenPath{"/r/s/transcript.md"}, kRetryAction, ca::None{}},
      {ca::Retry{"2026-03-05_1407"}, kRetryAction, ca::Retry{"2026-03-05_1407"}},
      {ca::Retry{"2026-03-05_1407"}, std::nullopt, ca::None{}},  // only the button retries
      {ca::Update{}, std::nullopt, ca::Update{}},
      {ca::Update{}, kRetryAction, ca::None{}},
      {ca::Models{}, std::nullopt, ca::Models{}},
      {ca::Models{}, "something.else", ca::Models{}},
      {ca::OpenTranscript{"s1"}, std::nullopt, ca::None{}},  // never posted unresolved
      {ca::None{}, std::nullopt, ca::None{}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(click_of(c.action, c.posted), c.clicked)
        << click_name(c.posted) << " " << c.action.value_or("body");
  }
}

TEST(OpenableTranscript, OnlyRegularFilesWithATranscriptExtension) {
  fixtures::TempDir dir;
  const std::string d = dir.path();
  for (const char* name : {"a.md", "b.MD", "c.txt", "d.srt", "e.Json", "f.rtf", "noext"}) {
    std::ofstream(d + "/" + name) << "x";
  }
  ASSERT_EQ(::symlink((d + "/a.md").c_str(), (d + "/link.md").c_str()), 0);
  ASSERT_EQ(::mkdir((d + "/folder.md").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((d + "/dir.md").c_str(), 0700), 0);
  std::ofstream(d + "/dir.md/plain") << "x";
  const std::pair<const char*, bool> cases[] = {
      {"a.md", true},       {"b.MD", true},     {"c.txt", true},         {"d.srt", true},
      {"e.Json", true},     {"f.rtf", false},   {"noext", false},        {"link.md", false},
      {"folder.md", false}, {"gone.md", false}, {"dir.md/plain", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(openable_transcript(d + "/" + name), want) << name;
}

class NotifierTest : public ::testing::Test {
 protected:
  std::uint64_t post(orchestrator::NoticeKind kind, orchestrator::NotifyClick click) {
    const std::size_t before = loop_.desktop->calls().size();
    notifier_->post({kind, "Body text", std::move(click)});
    auto call = loop_.desktop->wait_call("post_notification", 5s, before);
    EXPECT_TRUE(call);
    return call ? *call->FindExact("id")->Uint64() : 0;
  }
  std::vector<std::string> opened() {
    std::vector<std::string> out;
    for (auto& c : loop_.desktop->calls()) {
      if (c.FindExact("call")->Str() == "open_with_system") out.push_back(c.FindExact("target")->Str());
    }
    return out;
  }
  std::optional<orchestrator::OrchestratorEvent> next_event() {
    auto got = channel_.receiver.receive_until(std::chrono::steady_clock::now() + 2s);
    if (auto* e = std::get_if<orchestrator::OrchestratorEvent>(&got)) return std::move(*e);
    return std::nullopt;
  }
  std::vector<std::string> clicked_actions() {
    std::vector<std::string> out;
    for (auto& e : quillon::testing::read_events(dir_.path() + "/logs/shell.log")) {
      if (e.event == "notification.clicked") out.push_back(e.field("kind") + " " + e.field("action"));
    }
    return out;
  }

  fixtures::TempDir dir_;
  std::shared_ptr<eventlog::EventLog> log_ = eventlog::create(dir_.path() + "/logs");
  DesktopLoop loop_;
  std::shared_ptr<ClickHandler> clicks_ = std::make_shared<ClickHandler>();
  std::shared_ptr<Notifier> notifier_ = Notifier::install(*loop_.desktop, clicks_, log_);
  orchestrator::ChannelPair channel_ = orchestrator::make_channel();
};

// A button is offered only where its click does something: a warning, or a transcript whose path
// could not be made, has none; a retry has only its Retry button (its body does nothing).
TEST_F(NotifierTest, OffersOnlyTheButtonsWhoseClickDoesSomething) {
  const std::pair<orchestrator::NotifyClick, std::string> cases[] = {
      {ca::None{}, "[]"},
      {ca::OpenTranscript{"s1"}, "[]"},
      {ca::Retry{"s1"}, R"([{"id":"brindle.retry.action","title":"Retry"}])"},
      {ca::OpenPath{"/x.md"}, R"([{"id":"default","title":"Open"}])"},
      {ca::Update{}, R"([{"id":"default","title":"Update"}])"},
      {ca::Models{}, R"([{"id":"default","title":"Download"}])"},
  };
  for (const auto& [click, want] : cases) {
    const std::size_t before = loop_.desktop->calls().size();
    post(orchestrator::NoticeKind::RecordingWarning, click);
    const auto call = loop_.desktop->wait_call("post_notification", 5s, before);
    ASSERT_TRUE(call) << want;
    EXPECT_EQ(call->FindExact("title")->Str(), "Quillon");
    EXPECT_EQ(call->FindExact("body")->Str(), "Body text");
    EXPECT_EQ(call->FindExact("actions")->Encode(false), want);
  }
}

TEST_F(NotifierTest, AClickOpensAnExistingTranscriptOnly) {
  const std::string path = dir_.path() + "/transcript.md";
  std::ofstream(path) << "# talk";
  const auto id = post(orchestrator::NoticeKind::TranscriptReady, ca::OpenPath{path});
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(loop_.desktop->click_notification(id, std::nullopt));
  EXPECT_EQ(opened(), std::vector<std::string>{path});
  ASSERT_TRUE(last_click());
  EXPECT_GE(*last_click(), before);

  ::unlink(path.c_str());
  ASSERT_TRUE(loop_.desktop->click_notification(id, std::nullopt));
  EXPECT_EQ(opened().size(), 1u);
  EXPECT_EQ(clicked_actions(),
            (std::vector<std::string>{R"("transcript_ready" "default")", R"("transcript_ready" "default")"}));
}

// The notifier keeps the click itself: a file name that is not UTF-8 still opens, and a click on a
// notification pushed out by newer ones does nothing.
TEST_F(NotifierTest, AClickFindsThePostedPathUntilNewerOnesPushItOut) {
  const std::string path = dir_.path() + "/caf\xe9.md";
  std::ofstream(path) << "# talk";
  const auto first = post(orchestrator::NoticeKind::TranscriptReady, ca::OpenPath{path});
  ASSERT_TRUE(loop_.desktop->click_notification(first, std::nullopt));
  EXPECT_EQ(opened().size(), 1u);
  for (std::size_t i = 0; i < Notifier::kKept; ++i)
    post(orchestrator::NoticeKind::RecordingWarning, ca::None{});
  ASSERT_TRUE(loop_.desktop->click_notification(first, std::nullopt));
  EXPECT_EQ(opened().size(), 1u);
  const std::vector<std::string> clicked = clicked_actions();
  EXPECT_EQ(clicked, (std::vector<std::string>{R"("transcript_ready" "default")", R"("unknown" "default")"}));
}

TEST_F(NotifierTest, ClicksThatAskTheOrchestratorWaitForItsSender) {
  const auto retry = post(orchestrator::NoticeKind::TranscriptionFailed, ca::Retry{"s1"});
  const auto update = post(orchestrator::NoticeKind::UpdateAvailable, ca::Update{});
  const auto models = post(orchestrator::NoticeKind::ModelsAvailable, ca::Models{});

  // Before setup hands over the orchestrator's sender the click is only logged.
  ASSERT_TRUE(loop_.desktop->click_notification(retry, std::string(kRetryAction)));
  clicks_->set_sender(channel_.sender);
  EXPECT_FALSE(next_event());

  ASSERT_TRUE(loop_.desktop->click_notification(retry, std::nullopt));  // the body does nothing
  ASSERT_TRUE(loop_.desktop->click_notification(retry, std::string(kRetryAction)));
  ASSERT_TRUE(loop_.desktop->click_notification(update, std::nullopt));
  ASSERT_TRUE(loop_.desktop->click_notification(models, std::nullopt));
  auto e = next_event();
  ASSERT_TRUE(e);
  auto* r = std::get_if<orchestrator::event::RetryFromNotification>(&*e);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->session_id, "s1");
  e = next_event();
  ASSERT_TRUE(e && std::holds_alternative<orchestrator::event::Menu>(*e));
  EXPECT_TRUE(std::holds_alternative<orchestrator::action::UpdateInstall>(
      std::get<orchestrator::event::Menu>(*e).action));
  e = next_event();
  ASSERT_TRUE(e && std::holds_alternative<orchestrator::event::Menu>(*e));
  EXPECT_TRUE(std::holds_alternative<orchestrator::action::ModelsUpdate>(
      std::get<orchestrator::event::Menu>(*e).action));
  EXPECT_FALSE(std::holds_alternative<orchestrator::OrchestratorEvent>(channel_.receiver.try_receive()));
  EXPECT_EQ(clicked_actions(), (std::vector<std::string>{
                                   R"("transcription_failed" "retry")", R"("transcription_failed" "default")",
                                   R"("transcription_failed" "retry")", R"("update_available" "default")",
                                   R"("models_available" "default")"}));
}

}  // namespace
}  // namespace quillon::notify
