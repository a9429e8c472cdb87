// What reaches the shell from outside the orchestrator: the desktop's run events, changes of the
// default sound devices and the termination signals.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/signals/signals.h"
#include "shell/eventlog/eventlog.h"
#include "shell/host/host.h"
#include "shell/orchestrator/state.h"

namespace quillon::app {

// Sends one event to the orchestrator; false when it has ended (the event is then dropped).
using Post = std::function<bool(orchestrator::OrchestratorEvent)>;

// Opens the status item's menu on the main thread; the tray's opener retries on its own.
using MenuOpener = std::function<void(host::Desktop&, eventlog::EventLog&, std::uint32_t attempt)>;
// The desktop's open_status_menu, once.
void open_status_menu(host::Desktop& desktop, eventlog::EventLog& log, std::uint32_t attempt);

// Schedules the menu opener with `attempt` on the main thread, `delay_ns` from now (0: next).
void after_delay_on_main(host::Desktop& desktop, std::shared_ptr<eventlog::EventLog> log,
                         std::uint32_t delay_ns, std::uint32_t attempt,
                         MenuOpener open_menu = open_status_menu);

// The run-event handler: an exit request without a code is refused (closing the last window does
// not quit); a reopen logs "tray.reopen" and opens the status menu, unless a notification was
// clicked less than 2 s before ("tray.menu_skipped").
host::RunEventHandler run_event_handler(host::Desktop& desktop, std::shared_ptr<eventlog::EventLog> log,
                                        MenuOpener open_menu = open_status_menu);
// The same for a loop that starts before the log exists (setup makes it): the log is looked up at
// each event, and an event before it exists is handled without being logged.
using LogLookup = std::function<std::shared_ptr<eventlog::EventLog>()>;
host::RunEventHandler run_event_handler(host::Desktop& desktop, LogLookup log,
                                        MenuOpener open_menu = open_status_menu);

// The source's names with the shell's rules: invalid UTF-8 repaired, an empty or white-space name
// absent, any other name kept as it is.
orchestrator::DefaultDevices read_default_devices(host::DeviceSource& source);
std::optional<std::string> audio_device_name(const std::optional<std::string>& raw);

// Reads both names and posts DevicesChanged; runs are serialised.
class DevicesClosure {
 public:
  DevicesClosure(host::DeviceSource& source, Post post) : source_(source), post_(std::move(post)) {}
  void operator()();

 private:
  host::DeviceSource& source_;
  Post post_;
  std::mutex mu_;
};

// Installs the device watch once per process (the closure lives as long as the process); false
// when one was installed before and this closure was dropped.
bool watch_default_devices(host::DeviceSource& source, Post post);

// SIGTERM, SIGINT and SIGHUP become QuitSignal, taken on the "signals" thread. The program's main
// blocks them before any thread starts. Keep the listener for the life of the process.
std::unique_ptr<SignalListener> start_signal_thread(Post post);

}  // namespace quillon::app
