#include <string>
#include <vector>

#include "shell/host/gtk/parts.h"

namespace quillon::host::gtk {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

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
  static_cast<Tray*>(tray_ptr)->tray = true;
}

void tray_vanished(GDBusConnection*, const gchar*, gpointer tray_ptr) {
  auto* t = static_cast<Tray*>(tray_ptr);
  const bool first = !t->tray.has_value() || *t->tray;
  t->tray = false;
  // Without a tray the status item is out of reach: its menu gets a window of its own.
  if (first && t->indicator != nullptr) {
    t->report({"desktop.no_tray",
               {{"message", "No status notifier host on the session bus; showing the menu in a window"}}});
    t->show_fallback();
  }
}

}  // namespace

Tray::~Tray() {
  // The status item leaves the bus with the desktop.
  if (fallback != nullptr) gtk_widget_destroy(fallback);
  if (indicator != nullptr) g_object_unref(indicator);
}

void Tray::watch() {
  tray_watch = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                &tray_appeared, &tray_vanished, this, nullptr);
}

void Tray::unwatch() {
  if (tray_watch != 0) g_bus_unwatch_name(tray_watch);
  tray_watch = 0;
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

void Tray::fill_box(GtkWidget* box, const std::vector<MenuItem>& items) {
  for (const MenuItem& m : items) {
    GtkWidget* w = nullptr;
    switch (m.kind) {
      case MenuItem::Kind::Separator:
        w = gtk_separator_new(GTK_ORIENTATION_HORIZONTAL);
        break;
      case MenuItem::Kind::Submenu: {
        w = gtk_frame_new(m.text.c_str());
        GtkWidget* inner = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
        gtk_container_set_border_width(GTK_CONTAINER(inner), 4);
        fill_box(inner, m.items);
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
    GList* children = gtk_container_get_children(GTK_CONTAINER(fallback_items));
    for (GList* c = children; c != nullptr; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
    g_list_free(children);
    fill_box(fallback_items, status_menu);
    gtk_widget_show_all(fallback_items);
  }
}

void Tray::show_fallback() {
  if (fallback == nullptr) {
    fallback = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(fallback), app_name.c_str());
    gtk_window_set_icon_name(GTK_WINDOW(fallback), "quillon");
    gtk_window_set_resizable(GTK_WINDOW(fallback), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(fallback), 280, -1);
    GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_container_set_border_width(GTK_CONTAINER(outer), 10);
    fallback_title = gtk_label_new(nullptr);
    gtk_label_set_xalign(GTK_LABEL(fallback_title), 0);
    gtk_box_pack_start(GTK_BOX(outer), fallback_title, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(outer), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE, 0);
    fallback_items = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(outer), fallback_items, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(fallback), outer);
    g_signal_connect(fallback, "delete-event", G_CALLBACK(&hide_on_delete), nullptr);
    set_fallback_title();
    rebuild_menus();
  }
  gtk_widget_show_all(fallback);
  gtk_window_present(GTK_WINDOW(fallback));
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
  t.status_title = item.title;
  t.indicator = app_indicator_new(item.id.c_str(), theme_icon(item.icon).c_str(),
                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (t.indicator == nullptr) return Fail(Error("could not create the status item"));
  for (const std::string& dir : options_.icon_dirs)
    app_indicator_set_icon_theme_path(t.indicator, dir.c_str());
  t.icon = theme_icon(item.icon);
  t.apply_tooltip();
  app_indicator_set_label(t.indicator, item.title.c_str(), "");
  t.indicator_menu = gtk_menu_new();
  t.rebuild_menus();
  app_indicator_set_menu(t.indicator, GTK_MENU(t.indicator_menu));
  app_indicator_set_status(t.indicator, APP_INDICATOR_STATUS_ACTIVE);
  if (t.tray == false) t.show_fallback();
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
  tray_->show_fallback();
  return true;
}

}  // namespace quillon::host::gtk
