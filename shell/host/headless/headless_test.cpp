/*
 * Tests the headless desktop by running its loop on a thread of the test's and driving it from the
 * test thread, as a test program outside the shell would. The Loop helper starts `run`, returns
 * once the ready step has run, and on destruction asks for exit and waits for the loop's code.
 * Each test installs handlers and state through run_on_main, then acts through the drive
 * operations and checks handler captures and the kept calls. The last test talks to the control
 * server over a Unix socket and reads the record file back line by line.
 */
#include "shell/host/headless/headless.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "shell/host/headless/control.h"
#include "tests/fixtures/tempdir.h"

namespace quillon::host::headless {
namespace {

using namespace std::chrono_literals;
using json::Value;

// A desktop whose loop runs on a thread of the test's, with `ready` done on it first.
class Loop {
 public:
  // Without `on_event`, every exit request is let through; an empty `record` keeps the calls in
  // memory only.
  explicit Loop(const std::string& record = "", std::function<bool(const RunEvent&)> on_event = nullptr) {
    desktop = *HeadlessDesktop::Create(record);
    std::promise<void> started;
    auto ready = started.get_future();
    // The launch::async policy puts `run` on a new thread, which becomes the main thread; the
    // constructor waits on `ready` so no test call reaches the desktop before the loop is running.
    code = std::async(std::launch::async, [this, &started, on_event] {
      return desktop->run(
          [&started]() -> Status {
            started.set_value();
            return {};
          },
          on_event ? on_event : [](const RunEvent&) { return true; });
    });
    ready.wait();
  }
  ~Loop() {
    // A test that already took the code with get() leaves the future invalid, so the loop has
    // ended and no exit is asked again.
    if (!code.valid()) return;
    desktop->request_exit(0);
    code.wait();
  }
  std::unique_ptr<HeadlessDesktop> desktop;
  std::future<int> code;
};

TEST(Headless, MainThreadQueueAndExit) {
  Loop loop;
  HeadlessDesktop& d = *loop.desktop;
  // The test thread is not the main one: `run` claimed the async thread.
  EXPECT_FALSE(d.on_main_thread());
  std::promise<bool> on_main;
  ASSERT_TRUE(d.run_on_main([&] { on_main.set_value(d.on_main_thread()); }));
  EXPECT_TRUE(on_main.get_future().get());

  // Delayed tasks run in due order, after the undelayed ones.
  std::vector<int> order;
  std::promise<void> done;
  // Queued in reverse of their delays (60, 20, 0 ms), they run by due time and give 1, 2, 3;
  // waiting for the 60 ms task means all three have run.
  d.after_delay_on_main(60ms, [&] {
    order.push_back(3);
    done.set_value();
  });
  d.after_delay_on_main(20ms, [&] { order.push_back(2); });
  d.after_delay_on_main(0ns, [&] { order.push_back(1); });
  done.get_future().wait();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

  // The default handler lets the request through, so `run` returns 7; afterwards the loop takes
  // neither tasks nor exit requests, and "loop_ended" is already kept, so a 0 ms wait finds it.
  ASSERT_TRUE(d.request_exit(7));
  EXPECT_EQ(loop.code.get(), 7);
  EXPECT_FALSE(d.run_on_main([] {}));
  EXPECT_FALSE(d.request_exit(0));
  EXPECT_TRUE(d.wait_call("loop_ended", 0ms));
}

TEST(Headless, ExitRequestsGoThroughTheHandler) {
  std::atomic<int> asked{0};
  // Only requests carrying a code pass: exit_request() has none and is refused, so the loop still
  // runs; request_exit(0) has one and ends it, two asks in all.
  Loop loop("", [&](const RunEvent& e) {
    ++asked;
    return std::get<run_event::ExitRequested>(e).code.has_value();
  });
  auto allowed = loop.desktop->exit_request();
  ASSERT_TRUE(allowed);
  EXPECT_FALSE(*allowed);
  EXPECT_TRUE(loop.desktop->run_on_main([] {}));
  loop.desktop->request_exit(0);
  EXPECT_EQ(loop.code.get(), 0);
  EXPECT_EQ(asked.load(), 2);
}

// No Loop here: a failing ready step makes `run` return 1 on the test thread itself.
TEST(Headless, ReadyFailureEndsTheLoop) {
  auto d = *HeadlessDesktop::Create("");
  EXPECT_EQ(d->run([]() -> Status { return Fail(Error("no menu")); }, [](const RunEvent&) { return true; }),
            1);
}

// The desktop's own failures go to the standard error until the application gives a sink, then
// only to the sink; the texts it writes itself are the application's.
TEST(Headless, FailuresGoToTheSinkAndTextsComeFromAbove) {
  // Without a sink the failure goes to the standard error as the event name followed by each field
  // as key=value.
  auto d = *HeadlessDesktop::Create("");
  const DesktopFailure failure{"desktop.open_failed", {{"target", "file:///x"}, {"err", "no handler"}}};
  ::testing::internal::CaptureStderr();
  d->fail(failure);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "desktop.open_failed target=file:///x err=no handler\n");

  std::vector<DesktopFailure> sunk;
  d->set_failure_sink([&](const DesktopFailure& f) { sunk.push_back(f); });
  ::testing::internal::CaptureStderr();
  // Once a sink is set, the standard error stays empty, and the record still gets the failure with
  // its fields flattened in order after "event".
  d->fail(failure);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(sunk, std::vector<DesktopFailure>{failure});
  EXPECT_EQ(d->calls().back().Encode(false),
            R"({"call":"failure","event":"desktop.open_failed","target":"file:///x","err":"no handler"})");

  // Set before `run`, the setup-failed text comes just before the ready step's error and a
  // newline.
  d->set_run_texts({"Setup failed: ", "running already\n"});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(d->run([]() -> Status { return Fail(Error("no menu")); }, [](const RunEvent&) { return true; }),
            1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Setup failed: no menu\n");
}

TEST(Headless, DialogsMenusWindowsAndNotificationsAreDrivenFromOutside) {
  Loop loop;
  HeadlessDesktop& d = *loop.desktop;
  std::vector<std::string> clicked, closed;
  std::optional<std::optional<std::size_t>> answered;
  std::vector<std::pair<std::uint64_t, std::optional<std::string>>> notes;
  std::promise<void> set;
  // All of this is main-thread work; the `set` promise holds the test back until it is done.
  d.run_on_main([&] {
    d.set_menu_handler([&](const std::string& id) { clicked.push_back(id); });
    d.set_app_menu(
        {MenuItem::submenu("Quillon", {MenuItem::action("quit", "Quit Quillon", true, "CmdOrCtrl+Q")})});
    d.create_status_item({"brindle", "idle", "Quillon"});
    d.set_status_menu({MenuItem::action("record", "Record", false), MenuItem::action("about", "About")});
    d.show_dialog({DialogStyle::Warning, "T", "x", {"Quit anyway", "Stay"}},
                  [&](std::optional<std::size_t> b) { answered = b; });
    d.set_window_closed_handler([&](const std::string& l) { closed.push_back(l); });
    // The first reply settles the call; the second, from the same thread, is ignored. The echoed
    // text lets the test check the label, command, encoded arguments and origin.
    d.set_command_handler([](host::CommandCall c, host::CommandReply reply) {
      // Replies from another thread, as waiting commands do.
      std::thread([c = std::move(c), reply = std::move(reply)] {
        reply(host::CommandAnswer::resolve(
            Value::String(c.label + "/" + c.command + "/" + c.args.Encode() + "/" + c.origin)));
        reply(host::CommandAnswer::reject(Value::Null()));  // ignored
      }).detach();
    });
    d.set_notification_click_handler(
        [&](std::uint64_t id, const std::optional<std::string>& a) { notes.emplace_back(id, a); });
    set.set_value();
  });
  set.get_future().wait();

  // "quit" sits inside a submenu of the application menu and "about" in the status menu, so both
  // menus are searched; a disabled or unknown id fails.
  EXPECT_TRUE(d.click_menu("quit"));
  EXPECT_TRUE(d.click_menu("about"));
  EXPECT_FALSE(d.click_menu("record"));  // disabled
  EXPECT_FALSE(d.click_menu("nothing"));

  // "Maybe" names no button, so the dialog stays open; "Stay" is index 1 and closes it.
  EXPECT_FALSE(d.answer_dialog("Maybe"));
  EXPECT_TRUE(d.answer_dialog("Stay"));
  EXPECT_FALSE(d.answer_dialog("Stay"));  // none open any more

  std::promise<bool> shown;
  d.run_on_main([&] {
    // A second opening of the same label raises the open window and still reports it shown.
    d.open_window({"consent", "Quillon", "u", 1, 1, false});
    shown.set_value(d.open_window({"consent", "Quillon", "u", 1, 1, false}));
  });
  EXPECT_TRUE(shown.get_future().get());
  auto r = d.page_command("consent", "consent_current", Value::Null());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok);
  // Null arguments reach the handler as {}, and the origin defaults to kPageOrigin.
  EXPECT_EQ(r->value.Str(), "consent/consent_current/{}/quillon://localhost");
  EXPECT_FALSE(d.page_command("doctor", "x", Value::Null()));
  // A user's close runs the closed handler; the window is then gone, so a second close fails.
  EXPECT_TRUE(d.close_window_by_user("consent"));
  EXPECT_FALSE(d.close_window_by_user("consent"));

  // A click on the notification itself and on its listed action both reach the handler; an
  // unlisted action or an unknown id fails.
  auto id = d.post_notification({"Quillon", "Done", {{"brindle.retry.action", "Retry"}}});
  ASSERT_TRUE(id);
  EXPECT_TRUE(d.click_notification(*id, std::nullopt));
  EXPECT_TRUE(d.click_notification(*id, "brindle.retry.action"));
  EXPECT_FALSE(d.click_notification(*id, "other"));
  EXPECT_FALSE(d.click_notification(*id + 1, std::nullopt));
  // A server that shows actions shows the body that names its buttons; one without shows the body
  // for every server, and nothing on it can be clicked.
  const host::Notification offer{"Quillon", "Plain", {{"b", "Button"}}, "Names «Button»"};
  auto with = d.post_notification(offer);
  ASSERT_TRUE(with);
  // While actions are off the posted notification records the plain body and takes no click.
  d.set_notification_actions(false);
  auto without = d.post_notification(offer);
  ASSERT_TRUE(without);
  EXPECT_FALSE(d.click_notification(*without, std::nullopt));
  EXPECT_FALSE(d.click_notification(*without, "b"));
  d.set_notification_actions(true);
  // Looks through the kept post_notification calls for the one with this id; empty when none.
  auto body_of = [&](std::uint64_t n) {
    for (const Value& c : d.calls()) {
      if (c.FindExact("call")->Str() == "post_notification" && c.FindExact("id")->Uint64() == n)
        return c.FindExact("body")->Str();
    }
    return std::string();
  };
  EXPECT_EQ(body_of(*with), "Names «Button»");
  EXPECT_EQ(body_of(*without), "Plain");
  // The click succeeds once actions are shown again, so clicks depend on the setting at click
  // time.
  EXPECT_TRUE(d.click_notification(*without, "b"));

  d.set_clipboard_error("no clipboard");
  EXPECT_FALSE(d.copy_to_clipboard("a"));
  d.set_clipboard_error(std::nullopt);
  EXPECT_TRUE(d.copy_to_clipboard("a"));

  // An empty task queued behind every earlier one: handler calls already queued to the main thread
  // have run before the captures are read.
  std::promise<void> read;
  d.run_on_main([&] { read.set_value(); });
  read.get_future().wait();
  EXPECT_EQ(clicked, (std::vector<std::string>{"quit", "about"}));
  EXPECT_EQ(answered, std::optional<std::optional<std::size_t>>(1u));
  EXPECT_EQ(closed, std::vector<std::string>{"consent"});
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[1].second, std::optional<std::string>("brindle.retry.action"));
  EXPECT_EQ(notes[2].second, std::optional<std::string>("b"));
  auto win = d.wait_call("open_window", 0ms, 0);
  ASSERT_TRUE(win);
  // The first open_window call was a fresh opening, not a raise.
  EXPECT_FALSE(win->FindExact("raised")->AsBool());
}

TEST(Headless, SimulatedDevicesReportEachChangedDefault) {
  // A SimDevices used alone, with no desktop around it.
  SimDevices dev;
  std::atomic<int> changes{0};
  std::vector<DeviceNames> seen;
  std::mutex mu;
  dev.watch([&] {
    std::lock_guard lock(mu);
    ++changes;
    seen.push_back(dev.read());
  });
  // Both defaults differ from the initial (absent) names, so the watcher runs twice; settle waits
  // for both.
  dev.change({"Headset", "Headset"});  // both defaults: two changes
  dev.settle();
  EXPECT_EQ(changes.load(), 2);
  dev.change({"Headset", "Headset"});  // a change notice with nothing different still counts once
  dev.settle();
  EXPECT_EQ(changes.load(), 3);
  EXPECT_EQ(seen.back(), (DeviceNames{"Headset", "Headset"}));
}

// Writes one request line and reads the answer byte by byte up to its newline, which is dropped;
// on end of stream it returns what it read.
std::string roundtrip(int fd, const std::string& line) {
  EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  std::string out;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') out += c;
  return out;
}

TEST(Headless, ControlChannelAndRecordFile) {
  fixtures::TempDir dir;
  const std::string record = dir.path() + "/calls.jsonl";
  Loop loop(record);
  HeadlessDesktop& d = *loop.desktop;
  auto server = ControlServer::Start(d, dir.path() + "/ctl");
  ASSERT_TRUE(server) << server.error().Text();
  std::promise<void> set;
  d.run_on_main([&] {
    d.set_app_menu({MenuItem::action("quit", "Quit Quillon")});
    d.set_menu_handler([](const std::string&) {});
    set.set_value();
  });
  set.get_future().wait();

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf cuts the socket path to the size of sun_path.
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", (dir.path() + "/ctl").c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  EXPECT_EQ(roundtrip(fd, "{\"op\":\"ping\"}\n"), R"({"ok":true,"result":null})");
  EXPECT_EQ(roundtrip(fd, "{\"op\":\"menu\",\"id\":\"quit\"}\n"), R"({"ok":true,"result":null})");
  EXPECT_EQ(roundtrip(fd, "{\"op\":\"menu\",\"id\":\"nope\"}\n"),
            R"({"ok":false,"error":"no menu item nope"})");
  EXPECT_EQ(roundtrip(fd, "not json\n"), R"({"ok":false,"error":"a control line is one JSON object"})");
  // The default handler lets this exit request through, so the loop ends with code 0.
  EXPECT_EQ(roundtrip(fd, "{\"op\":\"exit_request\"}\n"), R"({"ok":true,"result":{"allowed":true}})");
  ::close(fd);
  EXPECT_EQ(loop.code.get(), 0);

  std::ifstream in(record);
  std::vector<std::string> calls;
  for (std::string line; std::getline(in, line);) {
    auto v = json::Parse(line);
    ASSERT_TRUE(v) << line;
    calls.push_back(v->FindExact("call")->Str());
  }
  // Only the desktop's own calls become lines: the menu click and the exit request made through
  // the channel add none, and "loop_ended" comes last.
  EXPECT_EQ(calls, (std::vector<std::string>{"run", "set_app_menu", "set_menu_handler", "loop_ended"}));
}

}  // namespace
}  // namespace quillon::host::headless
