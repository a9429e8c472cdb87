// The desktop of the shell's tests: no screen, no sound server. Every call the shell makes is kept
// as one JSON object ({"call": name, ...arguments}) and, when a record file is named, appended to
// it as one line, so a test outside the process can follow the shell. What a user would do (click
// a menu item, answer a dialog, close a window, click a notification, open the application again,
// change the default sound devices) is done through the drive operations below, in the process or
// through the control channel (control.h). Only test programs link this.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error/error.h"
#include "common/io/io.h"
#include "common/json/json.h"
#include "shell/host/host.h"
#include "shell/host/main_queue.h"

namespace quillon::host::headless {

// The environment entries that name the record file and the control socket of a headless program.
inline constexpr const char* kRecordEnv = "QUILLON_HEADLESS_RECORD";
inline constexpr const char* kControlEnv = "QUILLON_HEADLESS_CONTROL";

// Default devices set by the test; each change runs the watchers on the "sim-devices" thread.
class SimDevices : public DeviceSource {
 public:
  SimDevices();
  ~SimDevices() override;
  DeviceNames read() override;
  void watch(std::function<void()> changed) override;
  // Sets the names the next read gives and reports one change per default that changed (the
  // sound server going or coming back counts as one more), or one when nothing did.
  void change(DeviceNames names);
  // Waits until the watchers have run for every change made so far.
  void settle();

 private:
  void loop();
  std::mutex mu_;
  std::condition_variable cv_;
  DeviceNames names_;
  std::function<void()> changed_;
  std::uint64_t queued_ = 0, done_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

class HeadlessDesktop : public Desktop {
 public:
  // `record_path` empty: calls are only kept in memory.
  static Result<std::unique_ptr<HeadlessDesktop>> Create(const std::string& record_path);
  ~HeadlessDesktop() override;

  int run(std::function<Status()> ready, RunEventHandler on_event) override;
  bool run_on_main(Task task) override;
  void after_delay_on_main(std::chrono::nanoseconds delay, Task task) override;
  bool on_main_thread() const override;
  bool request_exit(int code) override;
  Status set_app_menu(const std::vector<MenuItem>& menu) override;
  void set_menu_handler(std::function<void(const std::string& id)> handler) override;
  Status create_status_item(const StatusItemSpec& spec) override;
  void set_status_menu(const std::vector<MenuItem>& menu) override;
  void set_status_title(const std::string& title) override;
  void set_status_icon(const std::string& icon) override;
  bool open_status_menu() override;
  void show_dialog(const Dialog& dialog, DialogAnswer answer) override;
  void choose_folder(const std::string& title, FolderAnswer answer) override;
  bool open_window(const WindowSpec& spec) override;
  bool has_window(const std::string& label) override;
  void close_window(const std::string& label) override;
  void set_window_closed_handler(std::function<void(const std::string& label)> handler) override;
  void set_command_handler(CommandHandler handler) override;
  void set_asset_handler(AssetHandler handler) override;
  Result<std::uint64_t> post_notification(const Notification& notification) override;
  void set_notification_click_handler(NotificationClickHandler handler) override;
  Status copy_to_clipboard(const std::string& text) override;
  void open_with_system(const std::string& target) override;
  DeviceSource& devices() override { return devices_; }
  SimDevices& sim_devices() { return devices_; }

  // What the test does, from any thread but the main one. Each runs on the main thread and returns
  // once it has; an error says why nothing happened (no such item, no open dialog, loop ended...).
  Status click_menu(const std::string& id);
  // The oldest open dialog: the button with this text, or none for a dismissal.
  Status answer_dialog(const std::optional<std::string>& button);
  // The oldest open folder dialog: the folder chosen (a path or an address), or none to cancel.
  Status answer_folder(const std::optional<std::string>& folder);
  // The user's close of an open window.
  Status close_window_by_user(const std::string& label);
  // A page's command through the bridge, from a document of `origin`; waits for the handler's
  // answer. An error: no such window, or no bridge.
  Result<CommandAnswer> page_command(const std::string& label, const std::string& command,
                                     const json::Value& args, std::string origin = std::string(kPageOrigin));
  // Fails when the notification server stands for one without actions: it acts on no click.
  Status click_notification(std::uint64_t id, const std::optional<std::string>& action);
  // What a page window's request for `path` on the application's own scheme is answered with;
  // none when the handler has nothing there (or there is no handler).
  Result<std::optional<Asset>> fetch_asset(const std::string& path);
  Status reopen();
  // An exit request without a code, as the desktop makes when the last window closes; whether it
  // was let through.
  Result<bool> exit_request();
  // Later copies fail with this text; none: they succeed again.
  void set_clipboard_error(std::optional<std::string> error);
  // Makes later window openings fail (false) or succeed again.
  void set_windows_fail(bool fail);
  // Whether the notification server shows actions (as it does at first) or stands for one without
  // the "actions" capability: no buttons, no clicks, the body for every server.
  void set_notification_actions(bool shown);
  // A failure of the desktop's own, reported as the real desktop reports one (to the failure
  // sink); it is recorded as {"call":"failure","event":...}.
  void fail(const DesktopFailure& failure);

  // Adds a line of the caller's own to the record ({"event": ...} by convention).
  void record(json::Value entry);
  // Every call and entry so far, oldest first.
  std::vector<json::Value> calls() const;
  // Waits for an entry after the first `from` for which `pred` holds; its index.
  std::optional<std::size_t> wait_for(const std::function<bool(const json::Value&)>& pred, std::size_t from,
                                      std::chrono::milliseconds limit) const;
  // Waits for a call named `call` after the first `from`.
  std::optional<json::Value> wait_call(const std::string& call, std::chrono::milliseconds limit,
                                       std::size_t from = 0) const;

 private:
  explicit HeadlessDesktop(io::Fd record) : record_fd_(std::move(record)) {}
  void call(const char* name, std::vector<json::Member> args);
  Result<json::Value> on_main_wait(std::function<Result<json::Value>()> work);

  using Clock = std::chrono::steady_clock;
  struct OpenDialog {
    Dialog dialog;
    DialogAnswer answer;
  };

  io::Fd record_fd_;
  mutable std::mutex rec_mu_;
  mutable std::condition_variable rec_cv_;
  std::vector<json::Value> calls_;

  MainQueue queue_;

  // Main thread only.
  std::vector<MenuItem> app_menu_, status_menu_;
  bool status_item_ = false;
  std::function<void(const std::string&)> menu_handler_;
  std::deque<OpenDialog> dialogs_;
  std::deque<FolderAnswer> folder_dialogs_;
  std::map<std::string, WindowSpec> windows_;
  std::function<void(const std::string&)> window_closed_;
  CommandHandler command_handler_;
  AssetHandler asset_handler_;

  // Any thread, under mu_.
  mutable std::mutex mu_;
  NotificationClickHandler notification_click_;
  std::uint64_t next_notification_ = 1;
  std::map<std::uint64_t, std::vector<NotificationAction>> notifications_;
  std::optional<std::string> clipboard_error_;
  bool windows_fail_ = false;
  bool notification_actions_ = true;

  SimDevices devices_;
};

}  // namespace quillon::host::headless
