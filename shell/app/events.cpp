/*
 * Turns outside happenings into shell actions. A desktop run event becomes either an exit decision
 * or a scheduled opening of the status menu. A device-change callback re-reads both default names,
 * cleans them and posts DevicesChanged. A termination signal is posted as QuitSignal. The handler
 * built from a log pointer delegates to the lookup form with a lookup that always returns that
 * pointer. Device watching keeps one heap closure per process, created under std::call_once.
 */
#include "shell/app/events.h"

#include <csignal>

#include "common/text/utf8.h"
#include "shell/notify/notify.h"

namespace quillon::app {

using eventlog::Level;

// The log and attempt are ignored; this opener makes a single call.
void open_status_menu(host::Desktop& desktop, eventlog::EventLog&, std::uint32_t) {
  desktop.open_status_menu();
}

void after_delay_on_main(host::Desktop& desktop, std::shared_ptr<eventlog::EventLog> log,
                         std::uint32_t delay_ns, std::uint32_t attempt, MenuOpener open_menu) {
  // The task captures the desktop by reference, so the desktop must outlive it. The log is shared,
  // which keeps it alive until the opener runs.
  desktop.after_delay_on_main(std::chrono::nanoseconds(delay_ns),
                              [&desktop, log = std::move(log), attempt, open = std::move(open_menu)] {
                                open(desktop, *log, attempt);
                              });
}

host::RunEventHandler run_event_handler(host::Desktop& desktop, std::shared_ptr<eventlog::EventLog> log,
                                        MenuOpener open_menu) {
  return run_event_handler(desktop, LogLookup([log = std::move(log)] { return log; }), std::move(open_menu));
}

host::RunEventHandler run_event_handler(host::Desktop& desktop, LogLookup lookup, MenuOpener open_menu) {
  return [&desktop, lookup = std::move(lookup), open = std::move(open_menu)](const host::RunEvent& event) {
    // Only an exit request that carries a code is allowed to proceed. Every other event takes the
    // reopen path below.
    if (const auto* exit = std::get_if<host::run_event::ExitRequested>(&event)) return exit->code.has_value();
    auto log = lookup();
    if (!log) {
      // Before setup has made the log: a log that writes nowhere.
      static const auto nowhere = logx::New("shell", logx::WithWriter([](std::string_view) {}));
      log = nowhere;
    }
    eventlog::write(*log, Level::Info, "tray.reopen");
    if (auto clicked = notify::last_click()) {
      const auto since = std::chrono::steady_clock::now() - *clicked;
      // duration_cast truncates: a click 1.5 s old counts as 1 s and the menu is skipped, while
      // 2.5 s counts as 2 s and the menu opens.
      if (std::chrono::duration_cast<std::chrono::seconds>(since).count() < 2) {
        eventlog::write(*log, Level::Info, "tray.menu_skipped", {eventlog::field_id("why", "notification")});
        return false;
      }
    }
    // A delay of 0 runs the opener on the main thread's next turn, as attempt 0.
    after_delay_on_main(desktop, log, 0, 0, open);
    return false;
  };
}

std::optional<std::string> audio_device_name(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  // The name is repaired before the blank test, so "Mic\xff" becomes "Mic" plus U+FFFD, while a
  // lone non-breaking space counts as blank (tests).
  std::string name = text::RepairUTF8(*raw);
  if (text::IsBlank(name)) return std::nullopt;
  return name;
}

orchestrator::DefaultDevices read_default_devices(host::DeviceSource& source) {
  const host::DeviceNames raw = source.read();
  return {audio_device_name(raw.input), audio_device_name(raw.output), raw.server_away};
}

void DevicesClosure::operator()() {
  // The lock serialises reads and posts, so two device callbacks cannot interleave. A false from
  // post (the orchestrator has ended) is ignored and the event is dropped.
  std::lock_guard lock(mu_);
  (void)post_(orchestrator::event::DevicesChanged{read_default_devices(source_)});
}

bool watch_default_devices(host::DeviceSource& source, Post post) {
  static std::once_flag once;
  static DevicesClosure* cell = nullptr;
  bool installed = false;
  // Only the first call in the process creates the closure and registers the watch. Later calls
  // return false before registering, so their post is dropped.
  std::call_once(once, [&] {
    cell = new DevicesClosure(source, std::move(post));
    installed = true;
  });
  if (!installed) return false;
  // The callback captures nothing and reaches the closure through the static pointer, which is
  // never freed.
  source.watch([] { (*cell)(); });
  return true;
}

std::unique_ptr<SignalListener> start_signal_thread(Post post) {
  // The posted event carries no signal number, so all three signals produce the same QuitSignal.
  return std::make_unique<SignalListener>(
      std::initializer_list<int>{SIGTERM, SIGINT, SIGHUP},
      [post = std::move(post)] { (void)post(orchestrator::event::QuitSignal{}); });
}

}  // namespace quillon::app
