#include <algorithm>
#include <string>
#include <vector>

#include "shell/host/gtk/parts.h"
#include "shell/host/gtk/work_area.h"

namespace quillon::host::gtk {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// How long after the start a tray has to appear before the menu gets a window of its own. A desktop
// session starts its autostart programs beside its panel, so the tray often comes seconds after
// the application: xfce4-panel 4.18 took 1.6 to 2.8 s from its start to taking the tray's name on
// the bus on an idle machine here, and up to 6.7 s on a loaded one. A panel started a few seconds
// after Quillon is thus still in time, while a desktop that has no tray at all shows the menu
// without a long wait.
constexpr guint kTrayGraceMs = 8000;
// How long an item may take to register once a tray is on the bus before it is made again. It
// takes two calls on the bus; the library, though, may have asked for the tray before it had its
// bus connection, and then it never registers until the tray restarts.
constexpr guint kRegisterWaitMs = 5000;
// Items made for one tray before the menu falls back to its window.
constexpr int kMaxItems = 3;
// The least height of the menu's scrolling part, for a screen too small to hold more.
constexpr int kMinScrollHeight = 120;

void activate_item(GtkWidget* widget, gpointer tray_ptr) {
  auto* tray = static_cast<Tray*>(tray_ptr);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "quillon-id"));
  if (id != nullptr && tray->menu_handler) tray->menu_handler(id);
}

gboolean hide_on_delete(GtkWidget* w, GdkEvent*, gpointer) {
  gtk_widget_hide(w);
  return TRUE;
}

void tray_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer tray_ptr) {
  static_cast<Tray*>(tray_ptr)->tray_appeared();
}

void tray_vanished(GDBusConnection*, const gchar*, gpointer tray_ptr) {
  static_cast<Tray*>(tray_ptr)->tray_vanished();
}

gboolean grace_ended(gpointer tray_ptr) {
  auto* t = static_cast<Tray*>(tray_ptr);
  t->grace_timer = 0;
  t->grace_over();
  return G_SOURCE_REMOVE;
}

gboolean item_wait_ended(gpointer tray_ptr) {
  auto* t = static_cast<Tray*>(tray_ptr);
  t->item_timer = 0;
  t->item_overdue();
  return G_SOURCE_REMOVE;
}

void connection_changed(AppIndicator*, gboolean connected, gpointer tray_ptr) {
  static_cast<Tray*>(tray_ptr)->item_connected(connected != FALSE);
}

void remove_source(guint& id) {
  if (id != 0) g_source_remove(id);
  id = 0;
}

}  // namespace

Tray::~Tray() {
  unwatch();
  // The status item leaves the bus with the desktop.
  drop_item();
  if (fallback != nullptr) gtk_widget_destroy(fallback);
}

void Tray::watch() {
  tray_watch = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                &gtk::tray_appeared, &gtk::tray_vanished, this, nullptr);
  grace_timer = g_timeout_add(kTrayGraceMs, &grace_ended, this);
}

void Tray::unwatch() {
  if (tray_watch != 0) g_bus_unwatch_name(tray_watch);
  tray_watch = 0;
  remove_source(grace_timer);
  remove_source(item_timer);
}

Status Tray::make_item() {
  indicator = app_indicator_new(item_id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator == nullptr) return Fail(Error("could not create the status item"));
  g_signal_connect(indicator, "connection-changed", G_CALLBACK(&connection_changed), this);
  for (const std::string& dir : icon_dirs) app_indicator_set_icon_theme_path(indicator, dir.c_str());
  apply_tooltip();
  app_indicator_set_label(indicator, status_title.c_str(), "");
  indicator_menu = gtk_menu_new();
  // The item owns its menu and ends it with itself.
  g_object_add_weak_pointer(G_OBJECT(indicator_menu), reinterpret_cast<gpointer*>(&indicator_menu));
  fill_menu(indicator_menu, status_menu);
  app_indicator_set_menu(indicator, GTK_MENU(indicator_menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  ++made;
  await_registration();
  return {};
}

void Tray::drop_item() {
  remove_source(item_timer);
  registered = false;
  if (indicator == nullptr) return;
  g_signal_handlers_disconnect_by_data(indicator, this);
  // The item leaves the bus now, even while a call of the library still holds it (one that never
  // ends when it asked for the tray too early), so that the next item can take its place. The
  // library's dispose releases the menu's server without forgetting it, and would release it again
  // at the last reference: the server is taken out first and released here.
  GObject* server = nullptr;
  g_object_get(indicator, "dbus-menu-server", &server, nullptr);
  g_object_set(indicator, "dbus-menu-server", nullptr, nullptr);
  g_object_run_dispose(G_OBJECT(indicator));
  g_object_unref(indicator);
  indicator = nullptr;
  if (server != nullptr) g_object_unref(server);
  // Still here when something else holds the menu: it goes now, and its end no longer touches the
  // pointer, which the next item's menu takes.
  if (indicator_menu != nullptr) {
    g_object_remove_weak_pointer(G_OBJECT(indicator_menu), reinterpret_cast<gpointer*>(&indicator_menu));
    gtk_widget_destroy(indicator_menu);
    indicator_menu = nullptr;
  }
}

void Tray::tray_appeared() {
  tray = true;
  made = indicator != nullptr ? 1 : 0;
  await_registration();
}

void Tray::tray_vanished() {
  const bool had = tray.value_or(true);
  tray = false;
  remove_source(item_timer);
  // Without a tray the status item is out of reach: its menu gets a window of its own, once the
  // grace is over (then at its end).
  if (grace_done && had) no_tray();
}

void Tray::grace_over() {
  grace_done = true;
  if (tray != true && !registered) no_tray();
}

void Tray::no_tray() {
  if (indicator == nullptr) return;
  report({"desktop.no_tray",
          {{"message", "No status notifier host on the session bus; showing the menu in a window"}}});
  show_fallback(true);
}

void Tray::await_registration() {
  remove_source(item_timer);
  if (indicator != nullptr && tray == true && !registered) {
    item_timer = g_timeout_add(kRegisterWaitMs, &item_wait_ended, this);
  }
}

void Tray::item_connected(bool connected) {
  registered = connected;
  if (!connected) return;
  remove_source(item_timer);
  // A tray shows the item: the grace has nothing left to decide, and the menu's window, when it was
  // opened for want of a tray, goes.
  remove_source(grace_timer);
  grace_done = true;
  if (made > 1) report({"tray.item_registered", {{"attempt", std::to_string(made)}}});
  if (fallback != nullptr && fallback_for_tray) gtk_widget_hide(fallback);
  fallback_for_tray = false;
}

void Tray::item_overdue() {
  if (indicator == nullptr || tray != true || registered) return;
  if (made >= kMaxItems) {
    report({"tray.item_unregistered",
            {{"attempts", std::to_string(made)},
             {"message", "The tray did not take the status item; showing the menu in a window"}}});
    show_fallback(true);
    return;
  }
  report({"tray.item_remade",
          {{"attempt", std::to_string(made + 1)},
           {"waited_ms", std::to_string(kRegisterWaitMs)},
           {"message", "The status item did not register with the tray; making it again"}}});
  drop_item();
  if (auto st = make_item(); !st) {
    report({"tray.item_failed", {{"message", st.error().Text()}}});
    show_fallback(true);
  }
}

void Tray::fill_menu(GtkWidget* menu, const std::vector<MenuItem>& items) {
  for (const MenuItem& m : items) {
    GtkWidget* item = nullptr;
    switch (m.kind) {
      case MenuItem::Kind::Separator:
        item = gtk_separator_menu_item_new();
        break;
      case MenuItem::Kind::Submenu: {
        item = gtk_menu_item_new_with_label(m.text.c_str());
        GtkWidget* sub = gtk_menu_new();
        fill_menu(sub, m.items);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
        break;
      }
      case MenuItem::Kind::Standard:
        // The edit items act on a focused text field; a status menu has none.
        continue;
      case MenuItem::Kind::Action:
        item = gtk_menu_item_new_with_label(m.text.c_str());
        gtk_widget_set_sensitive(item, m.enabled && !m.id.empty());
        if (!m.id.empty()) {
          g_object_set_data_full(G_OBJECT(item), "quillon-id", g_strdup(m.id.c_str()), g_free);
          g_signal_connect(item, "activate", G_CALLBACK(&activate_item), this);
        }
        break;
    }
    gtk_widget_show(item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
}

void Tray::fill_box(GtkWidget* box, std::vector<MenuItem>::const_iterator begin,
                    std::vector<MenuItem>::const_iterator end) {
  for (auto it = begin; it != end; ++it) {
    const MenuItem& m = *it;
    GtkWidget* w = nullptr;
    switch (m.kind) {
      case MenuItem::Kind::Separator:
        w = gtk_separator_new(GTK_ORIENTATION_HORIZONTAL);
        break;
      case MenuItem::Kind::Submenu: {
        w = gtk_frame_new(m.text.c_str());
        GtkWidget* inner = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
        gtk_container_set_border_width(GTK_CONTAINER(inner), 4);
        fill_box(inner, m.items.begin(), m.items.end());
        gtk_container_add(GTK_CONTAINER(w), inner);
        break;
      }
      case MenuItem::Kind::Standard:
        continue;
      case MenuItem::Kind::Action:
        w = gtk_button_new_with_label(m.text.c_str());
        gtk_button_set_relief(GTK_BUTTON(w), GTK_RELIEF_NONE);
        if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(w)); GTK_IS_LABEL(label)) {
          gtk_label_set_xalign(GTK_LABEL(label), 0);
        }
        // An information line (no id) is drawn as a menu draws it: a greyed entry in line with
        // the others.
        gtk_widget_set_sensitive(w, m.enabled && !m.id.empty());
        if (m.id.empty()) break;
        g_object_set_data_full(G_OBJECT(w), "quillon-id", g_strdup(m.id.c_str()), g_free);
        g_signal_connect(w, "clicked", G_CALLBACK(&activate_item), this);
        break;
    }
    gtk_box_pack_start(GTK_BOX(box), w, FALSE, FALSE, 0);
  }
}

void Tray::rebuild_menus() {
  if (indicator_menu != nullptr) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(indicator_menu));
    for (GList* c = children; c != nullptr; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
    g_list_free(children);
    fill_menu(indicator_menu, status_menu);
  }
  if (fallback != nullptr) {
    for (GtkWidget* box : {fallback_items, fallback_end}) {
      GList* children = gtk_container_get_children(GTK_CONTAINER(box));
      for (GList* c = children; c != nullptr; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
      g_list_free(children);
    }
    // The closing section, from the last separator on (Quit), stays below the part that scrolls.
    auto last = status_menu.end();
    for (auto it = status_menu.begin(); it != status_menu.end(); ++it) {
      if (it->kind == MenuItem::Kind::Separator) last = it;
    }
    fill_box(fallback_items, status_menu.begin(), last);
    fill_box(fallback_end, last, status_menu.end());
    gtk_widget_show_all(fallback_box);
    fit_fallback();
  }
}

void Tray::show_fallback(bool for_tray) {
  if (fallback == nullptr) {
    fallback = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(fallback), app_name.c_str());
    gtk_window_set_icon_name(GTK_WINDOW(fallback), "quillon");
    gtk_window_set_resizable(GTK_WINDOW(fallback), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(fallback), 280, -1);
    fallback_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_container_set_border_width(GTK_CONTAINER(fallback_box), 10);
    fallback_title = gtk_label_new(nullptr);
    gtk_label_set_xalign(GTK_LABEL(fallback_title), 0);
    gtk_box_pack_start(GTK_BOX(fallback_box), fallback_title, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(fallback_box), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE, 0);
    fallback_scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(fallback_scroll), GTK_POLICY_NEVER,
                                   GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(fallback_scroll), TRUE);
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(fallback_scroll), TRUE);
    // A scroll bar in sight says that the menu goes on below.
    gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(fallback_scroll), FALSE);
    fallback_items = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(fallback_scroll), fallback_items);
    gtk_box_pack_start(GTK_BOX(fallback_box), fallback_scroll, TRUE, TRUE, 0);
    fallback_end = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(fallback_box), fallback_end, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(fallback), fallback_box);
    g_signal_connect(fallback, "delete-event", G_CALLBACK(&hide_on_delete), nullptr);
    set_fallback_title();
    rebuild_menus();
  }
  const bool shown = gtk_widget_get_visible(fallback);
  if (!for_tray) {
    fallback_for_tray = false;
  } else if (!shown) {
    fallback_for_tray = true;
  }
  // The work area may have changed since the window was last shown (a panel came or went).
  if (!shown) fit_fallback();
  gtk_widget_show(fallback);
  gtk_window_present(GTK_WINDOW(fallback));
}

// The window fits the work area with its frame: the menu scrolls when the screen cannot hold it.
void Tray::fit_fallback() {
  if (fallback == nullptr) return;
  auto* scroll = GTK_SCROLLED_WINDOW(fallback_scroll);
  gtk_scrolled_window_set_max_content_height(scroll, -1);
  const auto area = work_area();
  if (!area) return;
  int whole = 0, items = 0;
  gtk_widget_get_preferred_height(fallback_box, nullptr, &whole);
  const int room = area->height - kFrameAllowance;
  if (whole <= room) return;
  gtk_widget_get_preferred_height(fallback_items, nullptr, &items);
  gtk_scrolled_window_set_max_content_height(scroll, std::max(kMinScrollHeight, items - (whole - room)));
}

void Tray::set_fallback_title() {
  if (fallback_title == nullptr) return;
  const std::string text = status_title.empty() ? app_name : app_name + "  " + status_title;
  gtk_label_set_text(GTK_LABEL(fallback_title), text.c_str());
}

// What a tray that draws no label (xfce4-panel) shows of the status: the item's title, which it
// shows when the pointer rests on the item, and the icon's description, which screen readers
// speak. The library has no tooltip property of its own.
std::string Tray::tooltip() const {
  return status_title.empty() ? app_name : app_name + " — " + status_title;
}

void Tray::apply_tooltip() {
  if (indicator == nullptr) return;
  const std::string text = tooltip();
  app_indicator_set_title(indicator, text.c_str());
  app_indicator_set_icon_full(indicator, icon.c_str(), text.c_str());
}

std::string GtkDesktop::theme_icon(const std::string& icon) { return "quillon-" + icon; }

Status GtkDesktop::set_app_menu(const std::vector<MenuItem>&) {
  // A Linux desktop has no application-wide menu bar; the page windows carry their own edit keys.
  return {};
}

void GtkDesktop::set_menu_handler(std::function<void(const std::string&)> handler) {
  tray_->menu_handler = std::move(handler);
}

Status GtkDesktop::create_status_item(const StatusItemSpec& item) {
  Tray& t = *tray_;
  if (t.indicator != nullptr) return Fail(Error("the status item exists already"));
  t.item_id = item.id;
  t.status_title = item.title;
  t.icon = theme_icon(item.icon);
  if (auto st = t.make_item(); !st) return st;
  if (t.grace_done && t.tray != true) t.no_tray();
  return {};
}

void GtkDesktop::set_status_menu(const std::vector<MenuItem>& menu) {
  tray_->status_menu = menu;
  tray_->rebuild_menus();
}

void GtkDesktop::set_status_title(const std::string& title) {
  tray_->status_title = title;
  if (tray_->indicator != nullptr) app_indicator_set_label(tray_->indicator, title.c_str(), "");
  tray_->apply_tooltip();
  tray_->set_fallback_title();
}

void GtkDesktop::set_status_icon(const std::string& icon) {
  tray_->icon = theme_icon(icon);
  tray_->apply_tooltip();
}

bool GtkDesktop::open_status_menu() {
  if (tray_->indicator == nullptr) return false;
  // A tray's menu cannot be opened from the application; its window can, with or without a tray.
  tray_->show_fallback(false);
  return true;
}

}  // namespace quillon::host::gtk
