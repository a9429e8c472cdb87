// The desktop for users: GTK 3's main loop, a status item through the AppIndicator library (with a
// small window of the menu when the desktop has no tray), GTK dialogs, libnotify notifications,
// GIO's opener, the GTK clipboard and the sound server's devices. The page windows live in a module
// of their own that is opened with the first window. Each concern has its own file (parts.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error/error.h"
#include "shell/host/host.h"
#include "shell/host/main_queue.h"
#include "shell/host/pulse/pulse_devices.h"

namespace quillon::host::gtk {

struct GtkOptions {
  // What people read comes from the application: its name (the title of dialogs, of the menu's
  // window and of notifications) and the folder chooser's two buttons (GTK's underscore before a mnemonic).
  std::string app_name;
  std::string cancel_label;
  std::string select_label;
  // The application's identifier as a name on the session bus: a second start hands a reopen to
  // the running shell and ends (exit 0) before its ready step. Empty: no such name.
  std::string app_id;
  // The application icon's name in the system's icon themes, which other programs (the notification
  // server) read: the package installs it under the identifier. Empty: notifications carry no icon.
  std::string icon_name;
  // Folders that hold icon themes (the install tree's share/icons), searched before the system's.
  std::vector<std::string> icon_dirs;
  // The folder of the page-window module; empty: lib/quillon beside the program's bin folder.
  std::string module_dir;
  // Where the page windows' web view keeps its data and its caches (use_web_view_folders). Empty:
  // WebKit's defaults, folders named after the program.
  std::string web_data_dir;
  std::string web_cache_dir;
  bool developer_extras = false;
};

// The web view's folders inside the application's own: <data>/webkit and <cache>/webkit.
inline void use_web_view_folders(GtkOptions& options, const Folders& folders) {
  options.web_data_dir = folders.data + "/webkit";
  options.web_cache_dir = folders.cache + "/webkit";
}

struct Tray;
struct Notifications;
struct Dialogs;
struct Windows;

class GtkDesktop : public Desktop {
 public:
  explicit GtkDesktop(GtkOptions options);
  ~GtkDesktop() override;
  GtkDesktop(const GtkDesktop&) = delete;
  GtkDesktop& operator=(const GtkDesktop&) = delete;

  int run(std::function<Status()> ready, RunEventHandler on_event) override;
  bool run_on_main(Task task) override;
  void after_delay_on_main(std::chrono::nanoseconds delay, Task task) override;
  bool on_main_thread() const override;
  bool request_exit(int code) override;
  Status set_app_menu(const std::vector<MenuItem>& menu) override;
  void set_menu_handler(std::function<void(const std::string& id)> handler) override;
  Status create_status_item(const StatusItemSpec& item) override;
  void set_status_menu(const std::vector<MenuItem>& menu) override;
  void set_status_title(const std::string& title) override;
  void set_status_icon(const std::string& icon) override;
  bool open_status_menu() override;
  void show_dialog(const Dialog& dialog, DialogAnswer answer) override;
  void choose_folder(const std::string& title, FolderAnswer answer) override;
  bool open_window(const WindowSpec& window) override;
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

  // The theme icon name of one of the shell's own icon names ("idle" -> "quillon-idle").
  static std::string theme_icon(const std::string& icon);

 private:
  struct Loop;
  void page_call(const std::string& label, const std::string& origin, const std::string& message_json,
                 std::function<void(bool, const std::string&)> reply);
  Status ensure_pages();
  // True when another shell of this identifier runs on the session bus; it was told to reopen.
  bool handed_to_running();

  GtkOptions options_;
  MainQueue queue_;
  std::unique_ptr<Loop> loop_;
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<Notifications> notifications_;
  std::unique_ptr<Dialogs> dialogs_;
  std::unique_ptr<Windows> windows_;

  // Any thread, under mu_.
  mutable std::mutex mu_;
  NotificationClickHandler notification_click_;
  std::atomic<std::uint64_t> next_notification_{1};

  pulse::PulseDevices devices_;
};

}  // namespace quillon::host::gtk
