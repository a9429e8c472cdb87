// The desktop under the shell: its main loop and the few things the shell shows or asks of the
// user's session (menus, a status item, dialogs, page windows, notifications, the clipboard, the
// opener and the default sound devices). Two implementations stand behind it: the GTK desktop for
// users and the headless one that tests drive from outside the process. Nothing above this header
// knows which one runs.
//
// Threads: `run` makes its calling thread the main thread. Operations marked "main" must be called
// there (through run_on_main from elsewhere); the others may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error/error.h"
#include "common/json/json.h"

namespace quillon::host {

using Task = std::function<void()>;

// Application-level events the loop hands over on the main thread.
namespace run_event {
// The desktop asks without a code when the last window has closed; `request_exit` asks with one.
struct ExitRequested {
  std::optional<int> code;
};
// The user opened the application again while it runs.
struct Reopen {};
}  // namespace run_event
using RunEvent = std::variant<run_event::ExitRequested, run_event::Reopen>;
// For an exit request: true lets the loop end. The answer is ignored for other events.
using RunEventHandler = std::function<bool(const RunEvent&)>;

enum class DialogStyle : std::uint8_t { Info, Warning, Critical };

struct Dialog {
  DialogStyle style = DialogStyle::Info;
  std::string title;
  std::string text;
  // The first button confirms, the last one cancels (with one button both).
  std::vector<std::string> buttons;
};
// The index of the button chosen; none when the dialog went away without a choice.
using DialogAnswer = std::function<void(std::optional<std::size_t>)>;
// The folder chosen, as a path or a "file://" address; none when the user cancelled.
using FolderAnswer = std::function<void(std::optional<std::string>)>;

struct MenuItem {
  enum class Kind : std::uint8_t {
    Action,
    Separator,
    Submenu,
    // One of the desktop's own edit items, named by id: "undo", "redo", "cut", "copy", "paste",
    // "select_all"; its text and keys are the desktop's.
    Standard,
  };
  Kind kind = Kind::Action;
  std::string id;  // empty for an item that only shows text
  std::string text;
  bool enabled = true;
  std::string accelerator;  // "CmdOrCtrl+Q"; empty for none
  std::vector<MenuItem> items;

  static MenuItem action(std::string id, std::string text, bool enabled = true, std::string accelerator = {});
  static MenuItem separator();
  static MenuItem submenu(std::string text, std::vector<MenuItem> items);
  static MenuItem standard(std::string id);
  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

struct StatusItemSpec {
  std::string id;
  std::string icon;  // an icon name of the shell's own set ("idle", "recording", ...)
  std::string title;
};

struct WindowSpec {
  std::string label;  // one window per label
  std::string title;
  std::string url;
  int width = 0;
  int height = 0;
  bool resizable = true;
};

// The pages are served from the application's own origin and nothing else; a call from any other
// origin is refused before any command runs.
inline constexpr std::string_view kPageScheme = "quillon";
inline constexpr std::string_view kPageOrigin = "quillon://localhost";

// The command bridge. A page calls `window.__QUILLON_INTERNALS__.invoke(command, args)`, which
// the host injects into every page window and which returns a promise; nothing else of the shell
// is reachable from a page. The host hands each call to the command handler with the calling
// window's label and the origin of the document that made it, and settles the page's promise with
// the handler's answer.
struct CommandCall {
  std::string label;   // the window's label
  std::string origin;  // "<scheme>://<host>[:<port>]" of the calling document, as the web view saw it
  std::string command;
  json::Value args;  // the argument object ({} when the page gave none)
};
// The answer to one call: resolved with a JSON value, or rejected with one (a command's error
// object {"kind","message"}, or a plain text of the bridge's own).
struct CommandAnswer {
  bool ok = true;
  json::Value value;
  static CommandAnswer resolve(json::Value v) { return {true, std::move(v)}; }
  static CommandAnswer reject(json::Value v) { return {false, std::move(v)}; }
};
// Called exactly once per call, from any thread; later calls are ignored.
using CommandReply = std::function<void(CommandAnswer)>;
// Runs on the main thread and must not block it: waiting work goes to a thread of its own, which
// replies when done.
using CommandHandler = std::function<void(CommandCall call, CommandReply reply)>;

// A page's file, served on the application's own scheme, with the response headers it needs (the
// content security policy of an HTML page).
struct Asset {
  std::string mime;
  std::string bytes;
  std::vector<std::pair<std::string, std::string>> headers;
};
using AssetHandler = std::function<std::optional<Asset>(const std::string& path)>;

struct NotificationAction {
  std::string id;
  std::string title;
  friend bool operator==(const NotificationAction&, const NotificationAction&) = default;
};
// The action id kDefaultAction stands for a click on the notification itself: the desktop offers it
// only when it is listed, so a notification whose click does nothing lists none. Servers differ in
// what they make of it: GNOME Shell and Plasma act on a click on the notification, xfce4-notifyd
// only closes a notification clicked there and shows the default action as a button with its title
// (none when the title is empty). Every other action is a button wherever the server shows actions.
inline constexpr const char* kDefaultAction = "default";
struct Notification {
  std::string title;
  // What every server shows.
  std::string body;
  std::vector<NotificationAction> actions;
  // Shown in place of `body` by a server that shows actions (its "actions" capability), when the
  // text names one of the buttons; a server without it shows no button and acts on no click.
  std::optional<std::string> body_with_actions = std::nullopt;
};
// (the id `post_notification` gave, the action clicked: none for the notification itself)
using NotificationClickHandler =
    std::function<void(std::uint64_t id, const std::optional<std::string>& action)>;

struct DeviceNames {
  std::optional<std::string> input;
  std::optional<std::string> output;
  // No sound server answered: the names are absent because nothing could be asked, not because
  // there is no such device.
  bool server_away = false;
  friend bool operator==(const DeviceNames&, const DeviceNames&) = default;
};

// The names of the default input and output sound devices, and their changes.
class DeviceSource {
 public:
  virtual ~DeviceSource() = default;
  // Blocking; a name is absent when there is no such device or its name cannot be read.
  virtual DeviceNames read() = 0;
  // `changed` runs once for every change of either default, on a thread of the source's own;
  // it may call `read`. The sound server going away and every connection to it (the first one
  // included) count as changes. Only the first call installs anything.
  virtual void watch(std::function<void()> changed) = 0;
};

// A failure of the desktop's own that no caller hears of (a notification that could not be shown,
// an address that could not be opened...): an event name and its fields, all text.
struct DesktopFailure {
  std::string event;  // "desktop.notification_dropped"
  std::vector<std::pair<std::string, std::string>> fields;
  friend bool operator==(const DesktopFailure&, const DesktopFailure&) = default;
};
using FailureSink = std::function<void(const DesktopFailure&)>;

// What the desktop writes on the standard error itself, in the application's words.
struct RunTexts {
  // Before the reason when the loop cannot start or its ready step fails.
  std::string setup_failed;
  // When a second start has handed itself to the running application and ends.
  std::string already_running;
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Makes the calling thread the main thread and runs the loop: `ready` first (an error ends the
  // loop at once with status 1 after writing the setup-failed text and the error's), then events
  // until an exit request is let through. Returns the exit code. Only once per desktop.
  virtual int run(std::function<Status()> ready, RunEventHandler on_event) = 0;
  // At once when called on the main thread, else queued to it; false once the loop has ended.
  virtual bool run_on_main(Task task) = 0;
  // Queued to the main thread after `delay` (0: as soon as the loop gets to it).
  virtual void after_delay_on_main(std::chrono::nanoseconds delay, Task task) = 0;
  virtual bool on_main_thread() const = 0;
  // An exit request with a code; false when the loop cannot receive it (not running or ended).
  virtual bool request_exit(int code) = 0;

  // main.
  virtual Status set_app_menu(const std::vector<MenuItem>& menu) = 0;
  // The one listener of the application menu and the status item's menu, on the main thread.
  virtual void set_menu_handler(std::function<void(const std::string& id)> handler) = 0;
  virtual Status create_status_item(const StatusItemSpec& spec) = 0;
  virtual void set_status_menu(const std::vector<MenuItem>& menu) = 0;
  virtual void set_status_title(const std::string& title) = 0;
  virtual void set_status_icon(const std::string& icon) = 0;
  // Opens the status item's menu as a click would; false when it cannot be opened now.
  virtual bool open_status_menu() = 0;

  // main. The answer arrives later on the main thread, exactly once.
  virtual void show_dialog(const Dialog& dialog, DialogAnswer answer) = 0;
  // main. A folder-choice dialog with this title and nothing else set; the answer arrives later on
  // the main thread, exactly once.
  virtual void choose_folder(const std::string& title, FolderAnswer answer) = 0;

  // main. Opens the window or raises the open one; true when it is shown.
  virtual bool open_window(const WindowSpec& spec) = 0;
  virtual bool has_window(const std::string& label) = 0;
  // Closes the window when open; the closed handler runs for it as for a user's close.
  virtual void close_window(const std::string& label) = 0;
  // Runs on the main thread once a window is gone, however it went.
  virtual void set_window_closed_handler(std::function<void(const std::string& label)> handler) = 0;
  virtual void set_command_handler(CommandHandler handler) = 0;
  virtual void set_asset_handler(AssetHandler handler) = 0;

  // Any thread. The id identifies the notification in clicks.
  virtual Result<std::uint64_t> post_notification(const Notification& notification) = 0;
  virtual void set_notification_click_handler(NotificationClickHandler handler) = 0;

  // Any thread. An error says why the text is not on the clipboard.
  virtual Status copy_to_clipboard(const std::string& text) = 0;
  // Any thread; returns at once. Opens a path or address with the user's default application.
  virtual void open_with_system(const std::string& target) = 0;

  virtual DeviceSource& devices() = 0;

  // Any thread. Where the desktop's own failures go from now on; without a sink, to the standard
  // error.
  void set_failure_sink(FailureSink sink);
  // Before `run`.
  void set_run_texts(RunTexts texts);
  // Before `run`. Runs on the thread of `run` when this start hands itself to the application
  // already running and ends, after the already-running text and before `run` returns without its
  // ready step. Only a desktop that finds the running application itself hands off.
  void set_handed_off_hook(std::function<void()> hook);

 protected:
  // Any thread.
  void report(const DesktopFailure& failure) const;
  // "<setup_failed><reason>\n" on the standard error.
  void report_setup_failure(std::string_view reason) const;
  // This start handed itself to the running application: the already-running text on the
  // standard error, then the hand-off hook.
  void report_handed_off() const;

 private:
  mutable std::mutex report_mu_;
  FailureSink sink_;
  RunTexts texts_;
  std::function<void()> handed_off_;
};

// The shell's folders under the XDG base directories: data is $XDG_DATA_HOME/<identifier>
// (~/.local/share/<identifier>), logs $XDG_STATE_HOME/<identifier>/logs
// (~/.local/state/<identifier>/logs), home $HOME or the user database's entry. A relative XDG
// value is ignored, as the base directory rules say. Nothing is created.
struct Folders {
  std::string data;
  std::string logs;
  std::string home;
  // $XDG_CACHE_HOME/<identifier>: what can be rebuilt (the page windows' web caches).
  std::string cache;
};
using Getenv = std::function<const char*(const char*)>;
Result<std::string> home_folder(const Getenv& getenv);
Result<Folders> resolve_folders(std::string_view identifier, const Getenv& getenv);
Result<Folders> resolve_folders(std::string_view identifier);

// The user's languages, most preferred first: LANGUAGE (a colon-separated list) when a locale is
// set at all, else the first of LC_ALL, LC_MESSAGES, LANG that is set and not empty. "C" and
// "POSIX" name no language. Entries as written ("fr_CA.UTF-8").
std::vector<std::string> preferred_languages(const Getenv& getenv);
std::vector<std::string> preferred_languages();

}  // namespace quillon::host
