/*
 * Tests the notifier and its click rules against a fake desktop loop. click_of maps the clicked
 * action and the posted click to what the click does. openable_transcript decides which paths a
 * click may open. NotifierTest posts notices through Notifier::install and clicks them on the fake
 * desktop. A click that needs the orchestrator reaches the test's channel only after set_sender
 * gives the ClickHandler a sender, and every click is logged as a notification.clicked event in
 * shell.log, which the tests read back. The last tests build every notice kind from real state
 * transitions and check that each body names only buttons the server shows and entries the menu
 * offers.
 */
#include "shell/notify/notify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <map>

#include "shell/orchestrator/menu.h"
#include "shell/orchestrator/timers.h"
#include "tests/fixtures/tempdir.h"
#include "tests/shell/app_testutil.h"
#include "tests/shell/fake.h"

namespace quillon::notify {
namespace {

using namespace std::chrono_literals;
using app::testing::DesktopLoop;
using json::Value;
namespace ca = orchestrator::click;

// Each case pairs the click stored at post time and the action id the server reports (nullopt
// meaning the body) with the click expected back. A button that does not belong to the posted
// click yields None, while a Models notice maps every action, even an unknown id, to Models.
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
      {ca::Update{}, kUpdateAction, ca::Update{}},
      {ca::Update{}, kRetryAction, ca::None{}},
      {ca::Models{}, std::nullopt, ca::Models{}},
      {ca::Models{}, kModelsAction, ca::Models{}},
      {ca::Models{}, "something.else", ca::Models{}},
      {ca::OpenTranscript{"s1"}, std::nullopt, ca::None{}},  // never posted unresolved
      {ca::None{}, std::nullopt, ca::None{}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(click_of(c.action, c.posted), c.clicked)
        << click_name(c.posted) << " " << c.action.value_or("body");
  }
}

// The table covers letter case in extensions (b.MD and e.Json pass), an unlisted extension, no
// extension, a symlink, directories named like transcripts, a missing file, and a plain file
// inside a directory whose name ends in .md.
TEST(OpenableTranscript, OnlyRegularFilesWithATranscriptExtension) {
  fixtures::TempDir dir;
  const std::string d = dir.path();
  for (const char* name : {"a.md", "b.MD", "c.txt", "d.srt", "e.Json", "f.rtf", "noext"}) {
    std::ofstream(d + "/" + name) << "x";
  }
  // link.md points at the openable a.md, so its expected false shows that a symlink is refused
  // even when its target would pass.
  ASSERT_EQ(::symlink((d + "/a.md").c_str(), (d + "/link.md").c_str()), 0);
  ASSERT_EQ(::mkdir((d + "/folder.md").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((d + "/dir.md").c_str(), 0700), 0);
  // dir.md/plain has no extension of its own, and its expected false shows that an extension on a
  // parent directory's name does not count.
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
  // Posts a notice with a fixed body and waits up to 5s for a post_notification call made after
  // the calls counted beforehand. It returns the id the desktop gave that call, or 0 with a
  // recorded failure when no call came.
  std::uint64_t post(orchestrator::NoticeKind kind, orchestrator::NotifyClick click) {
    const std::size_t before = loop_.desktop->calls().size();
    notifier_->post({kind, "Body text", std::move(click)});
    auto call = loop_.desktop->wait_call("post_notification", 5s, before);
    EXPECT_TRUE(call);
    return call ? *call->FindExact("id")->Uint64() : 0;
  }
  // Targets of every open_with_system call the fake desktop has seen, in order. The tests compare
  // its size across a click to tell whether that click opened anything.
  std::vector<std::string> opened() {
    std::vector<std::string> out;
    for (auto& c : loop_.desktop->calls()) {
      if (c.FindExact("call")->Str() == "open_with_system") out.push_back(c.FindExact("target")->Str());
    }
    return out;
  }
  // Waits up to 2s for the next orchestrator event. A timeout and a closed channel both give
  // nullopt, so a check that expects no event always pays the full two seconds.
  std::optional<orchestrator::OrchestratorEvent> next_event() {
    auto got = channel_.receiver.receive_until(std::chrono::steady_clock::now() + 2s);
    if (auto* e = std::get_if<orchestrator::OrchestratorEvent>(&got)) return std::move(*e);
    return std::nullopt;
  }
  // Turns each notification.clicked event in the shell log into "kind action", using the field
  // values as the log writes them, which the expectations below show in quotes.
  std::vector<std::string> clicked_actions() {
    std::vector<std::string> out;
    for (auto& e : quillon::testing::read_events(dir_.path() + "/logs/shell.log")) {
      if (e.event == "notification.clicked") out.push_back(e.field("kind") + " " + e.field("action"));
    }
    return out;
  }

  // dir_ must come before log_, and loop_ and clicks_ before notifier_, because members initialize
  // in declaration order and these initializers use the earlier members.
  fixtures::TempDir dir_;
  std::shared_ptr<eventlog::EventLog> log_ = eventlog::create(dir_.path() + "/logs");
  DesktopLoop loop_;
  std::shared_ptr<ClickHandler> clicks_ = std::make_shared<ClickHandler>();
  std::shared_ptr<Notifier> notifier_ = Notifier::install(*loop_.desktop, clicks_, log_);
  orchestrator::ChannelPair channel_ = orchestrator::make_channel();
};

// A button is offered only where its click does something: a warning, or a transcript whose path
// could not be made, has none; a retry has only its Retry button (its body does nothing); an offer
// has a button of its own beside the untitled default action (its body, where the server acts on
// it).
TEST_F(NotifierTest, OffersOnlyTheButtonsWhoseClickDoesSomething) {
  // Each click kind paired with the exact JSON actions list the notifier must send. None and
  // OpenTranscript get no actions, Retry gets only its button, a path gets a titled default
  // "Open", and each offer gets an untitled default plus its own named button.
  const std::pair<orchestrator::NotifyClick, std::string> cases[] = {
      {ca::None{}, "[]"},
      {ca::OpenTranscript{"s1"}, "[]"},
      {ca::Retry{"s1"}, R"([{"id":"brindle.retry.action","title":"Retry"}])"},
      {ca::OpenPath{"/x.md"}, R"([{"id":"default","title":"Open"}])"},
      {ca::Update{}, R"([{"id":"default","title":""},{"id":"brindle.update.action","title":"Update"}])"},
      {ca::Models{}, R"([{"id":"default","title":""},{"id":"brindle.models.action","title":"Download"}])"},
  };
  for (const auto& [click, want] : cases) {
    // post() has already waited for this call. Waiting again from the same starting count finds
    // that same call, so its title, body and actions can be checked.
    const std::size_t before = loop_.desktop->calls().size();
    post(orchestrator::NoticeKind::RecordingWarning, click);
    const auto call = loop_.desktop->wait_call("post_notification", 5s, before);
    ASSERT_TRUE(call) << want;
    EXPECT_EQ(call->FindExact("title")->Str(), "Quillon");
    EXPECT_EQ(call->FindExact("body")->Str(), "Body text");
    EXPECT_EQ(call->FindExact("actions")->Encode(false), want);
  }
}

// A body click on an existing transcript opens it and records a last_click time no earlier than
// just before the click. After the file is deleted, a second click is still accepted and logged,
// but it opens nothing.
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
  // Both clicks are logged as the default action of a transcript_ready notice, whether or not the
  // file was there to open.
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
  // kKept newer posts push the first notice out of what the notifier keeps. A later click on it
  // then opens nothing, and because its kind is no longer known it is logged as "unknown".
  for (std::size_t i = 0; i < Notifier::kKept; ++i)
    post(orchestrator::NoticeKind::RecordingWarning, ca::None{});
  ASSERT_TRUE(loop_.desktop->click_notification(first, std::nullopt));
  EXPECT_EQ(opened().size(), 1u);
  const std::vector<std::string> clicked = clicked_actions();
  EXPECT_EQ(clicked, (std::vector<std::string>{R"("transcript_ready" "default")", R"("unknown" "default")"}));
}

// Three notices that need the orchestrator. The retry button is clicked once before any sender
// exists; after that, each click that acts must arrive as exactly one event, in click order.
TEST_F(NotifierTest, ClicksThatAskTheOrchestratorWaitForItsSender) {
  const auto retry = post(orchestrator::NoticeKind::TranscriptionFailed, ca::Retry{"s1"});
  const auto update = post(orchestrator::NoticeKind::UpdateAvailable, ca::Update{});
  const auto models = post(orchestrator::NoticeKind::ModelsAvailable, ca::Models{});

  // Before setup hands over the orchestrator's sender the click is only logged.
  ASSERT_TRUE(loop_.desktop->click_notification(retry, std::string(kRetryAction)));
  clicks_->set_sender(channel_.sender);
  // A click made before set_sender is not held back for later: no event appears even once the
  // sender is connected.
  EXPECT_FALSE(next_event());

  // The body click on a Retry notice is logged but sends nothing, so the first event to arrive
  // comes from the button click after it.
  ASSERT_TRUE(loop_.desktop->click_notification(retry, std::nullopt));  // the body does nothing
  ASSERT_TRUE(loop_.desktop->click_notification(retry, std::string(kRetryAction)));
  ASSERT_TRUE(loop_.desktop->click_notification(update, std::nullopt));
  ASSERT_TRUE(loop_.desktop->click_notification(models, std::nullopt));
  // The retry carries its session id. The update and models body clicks arrive as Menu events
  // carrying the same actions the tray menu uses.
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
  // There is no fourth event, while the log still holds all five clicks, including the one made
  // before the sender and the body click that did nothing.
  EXPECT_FALSE(std::holds_alternative<orchestrator::OrchestratorEvent>(channel_.receiver.try_receive()));
  EXPECT_EQ(clicked_actions(), (std::vector<std::string>{
                                   R"("transcription_failed" "retry")", R"("transcription_failed" "default")",
                                   R"("transcription_failed" "retry")", R"("update_available" "default")",
                                   R"("models_available" "default")"}));
}

// --- What every notification promises ---------------------------------------------------------

namespace orch = orchestrator;
namespace st = orchestrator::state;
using orch::NoticeKind;
// One fixed instant is passed to every transition and menu build, so their output does not depend
// on the clock.
constexpr orch::Instant kAt = 1000s;

// A notification the shell may post, made by the code that makes it, with the tray menu of the
// state it was made in (none for the workers' notifications).
struct Made {
  // Label for the case, used in failure messages and scoped traces.
  std::string how;
  // The request exactly as Notifier::post receives it.
  orch::NotificationRequest request;
  // The menu built after the transition. It is nullopt for worker notices, so any «quoted» name in
  // their body fails the menu check.
  std::optional<orch::MenuModel> menu;
};

// Base state with a ready engine and installed models; the cases below either change it or feed it
// one event.
orch::OrchestratorState ready_state() {
  orch::OrchestratorState s = st::initial_state(false);
  s.engine = orch::EngineState::ready("1.0", {});
  s.models = orch::models::Installed{};
  return s;
}

// Builds an engine notification event from a method name and JSON params; it dereferences the
// parse result, so the params must be valid JSON.
orch::OrchestratorEvent engine_note(std::string method, std::string_view params) {
  return orch::event::EngineNotification{std::move(method), *json::Parse(params)};
}

// The notifications of one event's transition and the loop's steps after it, posted as the loop
// posts them: a transcript's click as its path, or as nothing when no path can be made.
std::vector<Made> made_by(const std::string& how, orch::OrchestratorState s, orch::OrchestratorEvent event) {
  // Runs the event through apply_event and then after_transition on the same state s. The menu is
  // built from the resulting state, so it matches what the tray shows when the notice appears.
  orch::Effects out = st::apply_event(s, std::move(event), kAt);
  st::after_transition(s, out, kAt);
  const orch::MenuModel menu = st::menu_model(s, kAt);
  std::vector<Made> made;
  for (const orch::Effect& e : out) {
    const auto* n = std::get_if<orch::effect::Notify>(&e);
    if (n == nullptr) continue;
    // An OpenTranscript notice gives two requests: one with a path under /r/<session>/, and one
    // with None for when no path can be made. Both must read correctly.
    std::vector<orch::NotifyClick> clicks{n->click};
    if (const auto* t = std::get_if<ca::OpenTranscript>(&n->click))
      clicks = {ca::OpenPath{"/r/" + t->session_id + "/transcript.md"}, ca::None{}};
    for (const orch::NotifyClick& c : clicks)
      made.push_back({how, {n->kind, n->text, c, n->text_with_actions}, menu});
  }
  return made;
}

// Collects every way the shell produces a notice of this kind. Some come from a state transition
// fed a typical event; others are worker texts with no click and no menu. The test checks that
// each result has this kind.
std::vector<Made> made_of(NoticeKind kind) {
  const orch::UpdateOffer offer{"2.0", *json::Parse(R"({"version":"2.0"})")};
  std::vector<Made> made;
  const auto add = [&](std::vector<Made> more) { std::ranges::move(more, std::back_inserter(made)); };
  const auto worker = [&](std::string how, std::string text) {
    made.push_back({std::move(how), {kind, std::move(text), ca::None{}}, std::nullopt});
  };
  // No default: a new kind does not build until it has its case here.
  switch (kind) {
    case NoticeKind::TranscriptReady:
      add(made_by("job complete", ready_state(),
                  engine_note("job.settled", R"({"session_id":"S1","outcome":"complete"})")));
      add(made_by("summary not started", ready_state(), orch::event::SummaryStartFailed{false, "S1"}));
      break;
    case NoticeKind::TranscriptionFailed:
      add(made_by("job failed", ready_state(),
                  engine_note("job.settled", R"({"session_id":"S1","outcome":"failed"})")));
      add(made_by("transcript not saved", ready_state(),
                  engine_note("job.settled", R"({"session_id":"S1","outcome":"failed",
                                                 "last_error_kind":"transcript_save_error"})")));
      break;
    case NoticeKind::DiskFull:
      add(made_by("waiting for disk", ready_state(),
                  engine_note("job.settled", R"({"session_id":"S1","outcome":"pending",
                                                 "last_error_kind":"disk_full"})")));
      break;
    case NoticeKind::SummaryOutcome:
      add(made_by(
          "summary done", ready_state(),
          engine_note("summary.outcome", R"({"session_id":"S1","kind":"DONE","message":"Summary ready",
                                                     "md_path":"/r/S1/summary.md"})")));
      add(made_by("summary not saved", ready_state(),
                  engine_note("summary.outcome", R"({"session_id":"S1","kind":"END_SAVE_ERROR",
                                                     "emergency_path":"/e/S1.md"})")));
      add(made_by("summary failed", ready_state(),
                  engine_note("summary.outcome", R"({"session_id":"S1","kind":"END_ERROR"})")));
      break;
    case NoticeKind::SummaryUnavailable:
      add(made_by("startup check failed", ready_state(), orch::event::SummaryStartFailed{true, "S1"}));
      break;
    case NoticeKind::RecordingWarning: {
      orch::OrchestratorState s = ready_state();
      s.recording = orch::recording::Recording{"S1", kAt};
      add(made_by("capture warning", s,
                  orch::event::CaptureNotification{"capture.warning",
                                                   *json::Parse(R"({"text":"The microphone stopped"})")}));
      break;
    }
    case NoticeKind::UpdateAvailable:
      add(made_by("update this copy installs", ready_state(), orch::event::UpdateChecked{offer, true}));
      add(made_by("update the system installs", ready_state(), orch::event::UpdateChecked{offer, false}));
      break;
    case NoticeKind::ModelsAvailable: {
      orch::OrchestratorState s = ready_state();
      // The installed whisper version is "1" and the catalog carries a whisper entry, so the
      // catalog offer brings news and a ModelsAvailable notice.
      s.model_versions = {{"whisper", "1"}};
      orch::ModelCatalog catalog;
      catalog.serial = 7;
      catalog.entries = {{"whisper", 2, 3'000'000}};
      add(made_by("new speech models", s, orch::event::CatalogOffered{std::move(catalog)}));
      break;
    }
    case NoticeKind::UpdateFailed:
      worker("update not installed", std::string(orch::kUpdateFailedText));
      worker("update in a shared folder", std::string(orch::kUpdateSharedFolderText));
      break;
    case NoticeKind::NoAudio:
      worker("nothing recorded", orch::no_audio_text("S1"));
      break;
    case NoticeKind::EnqueueFailed:
      worker("not queued", orch::enqueue_failed_text("S1"));
      break;
    // Count only marks the number of kinds and yields no cases, which the test reports as a
    // failure if it is ever reached.
    case NoticeKind::Count:
      break;
  }
  return made;
}

// The «quoted» names in a text.
std::vector<std::string> quoted(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = text.find("«"); at != std::string::npos; at = text.find("«", at)) {
    at += std::string_view("«").size();
    const std::size_t end = text.find("»", at);
    if (end == std::string::npos) break;
    out.push_back(text.substr(at, end - at));
  }
  return out;
}

// Splits the text into lowercased runs of letters, as std::isalpha judges them. out starts with
// one empty word, and a new one opens only after a non-empty word, so "Click here!" gives
// {"click", "here", ""}. The trailing empty word never matches a banned word.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out(1);
  for (char c : text) {
    if (std::isalpha(static_cast<unsigned char>(c))) {
      out.back() += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!out.back().empty()) {
      out.emplace_back();
    }
  }
  return out;
}

// A trailing "…" is cut first, so "Update to 2.0…" matches a label that starts with "Update to
// 2.0". Only enabled Items count; any Action counts.
bool menu_offers(const orch::MenuModel& menu, std::string name) {
  if (name.ends_with("…")) name.resize(name.size() - std::string_view("…").size());
  for (const orch::MenuEntry& e : menu.entries) {
    if (const auto* item = std::get_if<orch::entry::Item>(&e);
        item && item->enabled && item->label.starts_with(name))
      return true;
    if (const auto* act = std::get_if<orch::entry::Action>(&e); act && act->label.starts_with(name))
      return true;
  }
  return false;
}

// Every notification the shell may post, on a server that shows actions and on one that does not:
// its body never asks for a click on the notification (xfce4-notifyd only closes it), names a
// button only where that button is shown and does something, and names nothing else but what the
// Quillon menu offers at that moment.
TEST_F(NotifierTest, NoNotificationPromisesWhatTheServerDoesNotDo) {
  // The sender is set first so that clicking a named button can show, through the channel, that it
  // acts.
  clicks_->set_sender(channel_.sender);
  for (int k = 0; k < static_cast<int>(NoticeKind::Count); ++k) {
    const auto kind = static_cast<NoticeKind>(k);
    const std::vector<Made> made = made_of(kind);
    EXPECT_FALSE(made.empty()) << orch::notice_kind_name(kind) << " has no case";
    for (const Made& m : made) {
      EXPECT_EQ(m.request.kind, kind) << m.how;
      // Each notice is posted twice, to a server with actions and to one without, because the
      // notifier may choose a different body for each.
      for (const bool shows_actions : {true, false}) {
        SCOPED_TRACE(m.how + (shows_actions ? ", a server with actions" : ", a server without actions"));
        loop_.desktop->set_notification_actions(shows_actions);
        const std::size_t before = loop_.desktop->calls().size();
        notifier_->post(m.request);
        const auto call = loop_.desktop->wait_call("post_notification", 5s, before);
        ASSERT_TRUE(call);
        const std::uint64_t id = *call->FindExact("id")->Uint64();
        const std::string body = call->FindExact("body")->Str();
        std::map<std::string, std::string> buttons;  // title -> action id
        for (const Value& a : call->FindExact("actions")->Items()) {
          // Only buttons the server actually shows count. The default action is the body, not a
          // button a text could name.
          if (shows_actions && a.FindExact("id")->Str() != host::kDefaultAction)
            buttons[a.FindExact("title")->Str()] = a.FindExact("id")->Str();
        }
        // No body may use click, tap, press or here in any letter case.
        for (const std::string& w : words(body)) {
          EXPECT_TRUE(w != "click" && w != "tap" && w != "press" && w != "here") << body;
        }
        bool names_button = false;
        // Every quoted name must be either a shown button, whose click has to produce an
        // orchestrator event, or an entry that the tray menu of that state offers.
        for (const std::string& name : quoted(body)) {
          if (auto b = buttons.find(name); b != buttons.end()) {
            // The named button acts: the click reaches the orchestrator.
            names_button = true;
            ASSERT_TRUE(loop_.desktop->click_notification(id, b->second)) << body;
            EXPECT_TRUE(next_event()) << "«" << name << "» does nothing: " << body;
          } else {
            EXPECT_TRUE(m.menu && menu_offers(*m.menu, name)) << "«" << name << "» is not there: " << body;
          }
        }
        // Only a body that names a button may contain "notification"; this find is case-sensitive.
        if (!names_button) {
          EXPECT_EQ(body.find("notification"), std::string::npos) << body;
        }
      }
    }
  }
  // Restores the server with actions, then checks that no click left an unread event behind.
  loop_.desktop->set_notification_actions(true);
  EXPECT_FALSE(std::holds_alternative<orchestrator::OrchestratorEvent>(channel_.receiver.try_receive()));
}

// The offers name their button only where the server shows it, and the menu everywhere.
TEST_F(NotifierTest, AnOfferNamesItsButtonOnlyWhereTheServerShowsIt) {
  // One offer text is posted to both kinds of server; the body that names the button must appear
  // only where actions are shown.
  const orch::NoticeText text = orch::update_offer_notice("2.0");
  const orch::NotificationRequest offer{NoticeKind::UpdateAvailable, text.text, ca::Update{},
                                        text.with_actions};
  std::vector<std::string> bodies;
  for (const bool shows_actions : {true, false}) {
    loop_.desktop->set_notification_actions(shows_actions);
    const std::size_t before = loop_.desktop->calls().size();
    notifier_->post(offer);
    const auto call = loop_.desktop->wait_call("post_notification", 5s, before);
    ASSERT_TRUE(call);
    bodies.push_back(call->FindExact("body")->Str());
  }
  loop_.desktop->set_notification_actions(true);
  EXPECT_EQ(bodies, (std::vector<std::string>{
                        "Quillon 2.0 is available. Choose «Update» in this notification, or «Update to 2.0…» "
                        "in the Quillon menu.",
                        "Quillon 2.0 is available. Choose «Update to 2.0…» in the Quillon menu."}));
  // A text that names a button is never shown with a notification that has none.
  const std::size_t before = loop_.desktop->calls().size();
  // Actions are still shown here, but with a None click the body falls back to text.text, the
  // version that names no button.
  notifier_->post({NoticeKind::UpdateAvailable, text.text, ca::None{}, text.with_actions});
  const auto call = loop_.desktop->wait_call("post_notification", 5s, before);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->FindExact("body")->Str(), text.text);
}

}  // namespace
}  // namespace quillon::notify
