// A stand-in for the shell's headless test program until start-up and setup exist: the frame's
// pieces (host, run events, device watch, signals) over the headless desktop, with the events
// they post written to the record as {"event": ...} lines, and the page commands. Status menu items
// "ask-retry", "about" and "quit" exercise a question window, a page window and the quit
// confirmation.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/process/process.h"
#include "common/signals/signals.h"
#include "shell/app/events.h"
#include "shell/app/shell_host.h"
#include "shell/config/config.h"
#include "shell/host/headless/control.h"
#include "shell/host/headless/headless.h"
#include "shell/pages/commands.h"

using namespace quillon;
using json::Value;

namespace {

Value opt(const std::optional<std::string>& s) { return s ? Value::String(*s) : Value::Null(); }

}  // namespace

int main() {
  // Blocked at the very start so threads created later begin with these signals blocked.
  BlockSignals({SIGTERM, SIGINT, SIGHUP});
  ::signal(SIGPIPE, SIG_IGN);
  const char* record = std::getenv(host::headless::kRecordEnv);
  const char* control = std::getenv(host::headless::kControlEnv);
  // Without the record variable the desktop gets an empty path.
  auto desktop = host::headless::HeadlessDesktop::Create(record ? record : "");
  if (!desktop) {
    std::fprintf(stderr, "%s\n", desktop.error().Text().c_str());
    return 1;
  }
  host::headless::HeadlessDesktop& d = **desktop;
  std::unique_ptr<host::headless::ControlServer> server;
  // The control server starts only when the control variable is set.
  if (control != nullptr) {
    auto s = host::headless::ControlServer::Start(d, control);
    if (!s) {
      std::fprintf(stderr, "%s\n", s.error().Text().c_str());
      return 1;
    }
    server = std::move(*s);
  }
  auto folders = host::resolve_folders("com.norvik.quillon.test");
  // When the folders cannot be resolved, the log is created under "/nonexistent".
  auto log = eventlog::create(folders ? folders->logs : "/nonexistent");
  auto pages_host = std::make_shared<pages::PageHost>();
  pages_host->version = "0.0.0-frame";
  pages_host->home = "/home/frame";
  pages_host->log = log;
  pages_host->windows = std::make_shared<pages::DesktopWindows>(d);
  pages_host->system = pages::desktop_services(d, {});
  auto managed = std::make_shared<pages::Managed>();
  managed->host = pages_host;
  auto commands = std::make_shared<pages::Dispatcher>(shell_config::generated_context(), managed,
                                                      std::make_shared<pages::BlockingPool>(2));
  app::Host shell_host(d, log, pages_host,
                       app::HostParts{nullptr, nullptr, process::SelfExecutable().value_or("")});

  // Only device changes and the quit signal become record lines; other events are dropped, and
  // every event is reported as accepted.
  app::Post post = [&](orchestrator::OrchestratorEvent e) {
    if (auto* dev = std::get_if<orchestrator::event::DevicesChanged>(&e)) {
      d.record(Value::Object({{"event", Value::String("DevicesChanged")},
                              {"input", opt(dev->devices.input)},
                              {"output", opt(dev->devices.output)}}));
    } else if (std::holds_alternative<orchestrator::event::QuitSignal>(e)) {
      d.record(Value::Object({{"event", Value::String("QuitSignal")}}));
      // exit runs on a detached thread so post returns to its caller first.
      std::thread([&] { shell_host.exit(); }).detach();
    }
    return true;
  };
  std::unique_ptr<SignalListener> signals;

  // Run by d.run once the desktop is up: builds the app menu, installs handlers, creates the
  // status item and its menu, posts the current devices, then starts the device watch and the
  // signal thread.
  auto ready = [&]() -> Status {
    using host::MenuItem;
    if (auto st = d.set_app_menu(
            {MenuItem::submenu("Quillon", {MenuItem::action("quit", "Quit Quillon", true, "CmdOrCtrl+Q")}),
             MenuItem::submenu(
                 "Edit", {MenuItem::standard("undo"), MenuItem::standard("redo"), MenuItem::separator(),
                          MenuItem::standard("cut"), MenuItem::standard("copy"), MenuItem::standard("paste"),
                          MenuItem::standard("select_all")})});
        !st) {
      return st;
    }
    d.set_menu_handler([&](const std::string& id) {
      // Each item runs on its own detached thread so the menu handler returns while ask_retry or
      // confirm_quit waits for an answer. id is copied because the callback's argument does not
      // outlive it.
      std::thread([&, id] {
        if (id == "ask-retry") {
          Value answer = shell_host.ask_retry(Value::Object({{"message", Value::String("Try again?")}}));
          d.record(Value::Object({{"event", Value::String("answer")}, {"value", answer}}));
        } else if (id == "about") {
          shell_host.open_about();
        } else if (id == "quit" && shell_host.confirm_quit()) {
          shell_host.exit();
        }
      }).detach();
    });
    if (auto st = d.create_status_item({"brindle", "idle", "Quillon"}); !st) return st;
    d.set_status_menu({MenuItem::action("ask-retry", "Ask"), MenuItem::action("about", "About"),
                       MenuItem::action("quit", "Quit")});
    d.set_command_handler(pages::invoke_handler(commands));
    d.set_window_closed_handler([pages_host](const std::string& label) {
      pages::window_event_destroyed(pages_host->questions, label);
    });
    (void)post(orchestrator::event::DevicesChanged{app::read_default_devices(d.devices())});
    app::watch_default_devices(d.devices(), post);
    // Kept in the outer variable so the listener outlives the ready callback.
    signals = app::start_signal_thread(post);
    return {};
  };
  const int code = d.run(ready, app::run_event_handler(d, log));
  // _Exit leaves at once with run's code, without running destructors while detached threads may
  // still use these objects.
  std::_Exit(code);
}
