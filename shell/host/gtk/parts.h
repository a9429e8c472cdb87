// The GTK desktop's parts, one per concern, each in its own file: the status item (tray.cpp), the
// notifications (notifications.cpp), the dialogs (dialogs.cpp), the page windows (windows.cpp), the
// clipboard and the opener (clipboard.cpp). The loop and the single instance stay in gtk.cpp.
// Everything here runs on the GTK main thread unless it says otherwise.
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/dl/dl.h"
#include "shell/host/gtk/gtk.h"
#include "shell/host/gtk/page_windows.h"

namespace quillon::host::gtk {

using Reporter = std::function<void(const DesktopFailure&)>;

// The status item: an AppIndicator, and a small window of its menu when the desktop has no tray.
struct Tray {
  Tray(std::string app_name, std::vector<std::string> icon_dirs, Reporter report)
      : app_name(std::move(app_name)), icon_dirs(std::move(icon_dirs)), report(std::move(report)) {}
  ~Tray();

  // Follows the tray's appearing and going on the session bus, from the loop's start, which starts
  // the grace a tray has to appear in.
  void watch();
  void unwatch();
  // The item with the id, icon, title and menu it has now; made again when it does not register.
  Status make_item();
  void drop_item();
  void tray_appeared();
  void tray_vanished();
  void grace_over();
  void item_connected(bool connected);
  void item_overdue();
  // Waits for the item to register while a tray is there and it has not.
  void await_registration();
  void fill_menu(GtkWidget* menu, const std::vector<MenuItem>& items);
  void fill_box(GtkWidget* box, std::vector<MenuItem>::const_iterator begin,
                std::vector<MenuItem>::const_iterator end);
  void rebuild_menus();
  // `for_tray`: opened because no tray shows the item, and closed once one does; otherwise asked
  // for, and left to the person.
  void show_fallback(bool for_tray);
  void no_tray();
  void fit_fallback();
  void set_fallback_title();
  // The item's title and icon description: the application's name and the status title.
  std::string tooltip() const;
  void apply_tooltip();

  std::string app_name;
  std::vector<std::string> icon_dirs;
  Reporter report;
  std::function<void(const std::string&)> menu_handler;
  std::vector<MenuItem> status_menu;
  std::string item_id;
  std::string status_title;
  std::string icon;  // the theme name of the current icon
  AppIndicator* indicator = nullptr;
  GtkWidget* indicator_menu = nullptr;
  bool registered = false;
  // Items made since the tray appeared, the current one included.
  int made = 0;
  // The menu's own window, for a desktop without a tray: the title, the menu scrolling when the
  // screen cannot hold it, and its closing section (Quit) below, always in view.
  GtkWidget* fallback = nullptr;
  GtkWidget* fallback_box = nullptr;
  GtkWidget* fallback_title = nullptr;
  GtkWidget* fallback_scroll = nullptr;
  GtkWidget* fallback_items = nullptr;
  GtkWidget* fallback_end = nullptr;
  bool fallback_for_tray = false;
  std::optional<bool> tray;  // unknown until the bus answers
  bool grace_done = false;
  guint tray_watch = 0;
  guint grace_timer = 0;
  guint item_timer = 0;
};

// libnotify's notifications and their clicks.
struct Notifications {
  // `click_handler` gives the application's current handler (any thread).
  Notifications(std::string app_name, std::string icon_name, Reporter report,
                std::function<NotificationClickHandler()> click_handler)
      : app_name(std::move(app_name)),
        icon_name(std::move(icon_name)),
        report(std::move(report)),
        click_handler(std::move(click_handler)) {}
  ~Notifications();

  void watch();
  void unwatch();
  // A server that the bus starts on demand counts as there.
  bool reachable();
  // What the server does with a notification, from its capabilities; asked once per server.
  struct Caps {
    bool markup = false;   // renders markup in bodies ("body-markup")
    bool actions = false;  // shows actions and reports their clicks ("actions")
  };
  Caps server_caps();
  void show(std::uint64_t id, const Notification& n);

  std::string app_name;
  std::string icon_name;
  Reporter report;
  std::function<NotificationClickHandler()> click_handler;
  bool server = false;
  std::optional<bool> activatable;
  std::optional<Caps> caps;
  guint watch_id = 0;
  std::map<std::uint64_t, NotifyNotification*> shown;
};

// Message dialogs and folder choices.
struct Dialogs {
  struct Open {
    DialogAnswer answer;
    std::size_t buttons = 0;
  };
  void show(const std::string& app_name, const Dialog& dialog, DialogAnswer answer);
  static void choose_folder(const std::string& cancel_label, const std::string& select_label,
                            const std::string& title, FolderAnswer answer);
  // The loop has ended: open dialogs' answers are never called.
  void forget_answers();

  std::map<GtkWidget*, Open> open;
};

// The page windows, in the module opened with the first window.
struct Windows {
  std::unique_ptr<dl::Library> module;
  std::unique_ptr<PageWindows> pages;
  PageHooks hooks;
  std::function<void(const std::string&)> closed;
  CommandHandler command_handler;
  AssetHandler asset_handler;
};

// The clipboard (from any thread) and the user's default application for a path or address.
Status copy_text(GtkDesktop& desktop, const std::string& text);
void open_default(GtkDesktop& desktop, const std::string& target, Reporter report);

}  // namespace quillon::host::gtk
