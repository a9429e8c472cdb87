// The status item: the menu the orchestrator describes, rendered on the main thread through one
// short-lived "tray-menu" worker that lets bursts of requests settle first and waits while the
// user has the menu open; the icon and title, applied at once; and the menu's opening when the
// application is opened again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/store/clock.h"
#include "shell/eventlog/eventlog.h"
#include "shell/host/host.h"
#include "shell/orchestrator/menu.h"

namespace quillon::tray {

using Entries = std::vector<orchestrator::MenuEntry>;
using Instant = std::chrono::steady_clock::time_point;

// The hand-over between the orchestrator's requests and the renders. One lock over all fields.
struct MenuQueue {
  std::mutex mu;
  std::optional<Entries> pending;   // the newest requested entries
  std::optional<Entries> rendered;  // the entries last handed to the desktop
  std::optional<Instant> first_request, last_request;
  bool worker_running = false;
};

enum class RenderOutcome : std::uint8_t {
  Nothing,   // nothing waited, or it equals the rendered menu; the worker flag is cleared
  Rendered,  // handed to the desktop
  Deferred,  // the menu is open: the waiting entries were put back
};

// Equal kinds and texts in the same order; the title and recording flag are not compared.
bool menu_model_eq(const Entries& a, const Entries& b);
// "," gives "CmdOrCtrl+Comma"; a-z are upper-cased; anything else follows as it is.
std::string accelerator_text(char key);
// One desktop item per entry: info lines are disabled items without an id.
std::vector<host::MenuItem> menu_items(const Entries& entries);

// The icon names of the shell's own set.
inline constexpr const char* kIdleIcon = "idle";
inline constexpr const char* kRecordingIcon = "recording";
const char* idle_icon();

// The modal state of the main loop: none or kDefaultMode while no menu is open. Desktops that
// cannot tell leave it unset and the menu is taken as closed.
inline constexpr const char* kDefaultMode = "default";
using MenuMode = std::function<std::optional<std::string>()>;

struct Options {
  // Time as the worker sees it (its monotonic readings and timers); tests drive it by hand.
  std::shared_ptr<store::Clock> clock = std::make_shared<store::RealClock>();
  MenuMode mode;
  // True when one of the application's windows is on screen: the menu is then not opened.
  std::function<bool()> window_visible;
  std::chrono::milliseconds settle{250};
  std::chrono::milliseconds burst_limit{1000};
  std::chrono::milliseconds reply_limit{10000};
  std::chrono::milliseconds force_after{120000};
};

class Tray : public std::enable_shared_from_this<Tray> {
 public:
  static std::shared_ptr<Tray> create(host::Desktop& desktop, std::shared_ptr<eventlog::EventLog> log,
                                      Options options = {});

  // From the orchestrator's thread: queues the entries for the worker and applies title and icon
  // on the main thread. Never waits for the main thread.
  void request(const orchestrator::MenuModel& model);
  // Main thread: one render of the waiting entries.
  RenderOutcome render(bool forced);
  // Main thread: opens the status menu as a click would; retries itself up to attempt 2.
  void open_menu(std::uint32_t attempt);

  MenuQueue& queue() { return queue_; }
  bool worker_running();

 private:
  Tray(host::Desktop& desktop, std::shared_ptr<eventlog::EventLog> log, Options options)
      : desktop_(desktop), log_(std::move(log)), options_(std::move(options)) {}
  void worker();
  void status_task(std::string title, bool icon_changed, bool recording);
  void render_icon(const std::string& title, bool icon_changed, bool recording);
  void spawn_menu_watch();
  void watch_menu_open();
  struct ModePoll {
    enum What : std::uint8_t { Answered, Late, Ended } what;
    std::optional<std::string> mode;
  };
  ModePoll mode_on_main(std::chrono::milliseconds limit);
  void clear_worker();

  host::Desktop& desktop_;
  std::shared_ptr<eventlog::EventLog> log_;
  Options options_;
  MenuQueue queue_;
  std::mutex status_mu_;
  std::optional<bool> last_recording_;  // of the last title-and-icon update; unknown at first
};

}  // namespace quillon::tray
