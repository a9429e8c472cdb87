#include "shell/host/gtk/gtk.h"

#include <dlfcn.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>

#include "common/json/json.h"
#include "common/zeroize/zeroize.h"
#include "shell/host/gtk/page_windows.h"

namespace quillon::host::gtk {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kNotificationsName = "org.freedesktop.Notifications";

std::string executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path().string();
}

}  // namespace

struct GtkDesktop::Impl {
  GtkDesktop* self = nullptr;
  std::function<void(const std::string&)> menu_handler;
  std::vector<MenuItem> status_menu;
  std::string status_title;
  AppIndicator* indicator = nullptr;
  GtkWidget* indicator_menu = nullptr;
  // The menu's own window, for a desktop without a tray.
  GtkWidget* fallback = nullptr;
  GtkWidget* fallback_title = nullptr;
  GtkWidget* fallback_items = nullptr;
  std::optional<bool> tray;  // unknown until the bus answers
  guint tray_watch = 0;
  bool notification_server = false;
  std::optional<bool> notifications_activatable;
  guint notifications_watch = 0;

  struct OpenDialog {
    DialogAnswer answer;
    std::size_t buttons = 0;
  };
  std::map<GtkWidget*, OpenDialog> dialogs;

  std::map<std::uint64_t, NotifyNotification*> notifications;
  GApplication* application = nullptr;

  void* module = nullptr;
  std::unique_ptr<PageWindows> pages;
  PageHooks hooks;
  std::function<void(const std::string&)> window_closed;
  CommandHandler command_handler;
  AssetHandler asset_handler;

  static void activate_item(GtkWidget* widget, gpointer impl_ptr) {
    auto* impl = static_cast<Impl*>(impl_ptr);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "quillon-id"));
    if (id != nullptr && impl->menu_handler) impl->menu_handler(id);
  }

  void fill_menu(GtkWidget* menu, const std::vector<MenuItem>& items) {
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
            g_signal_connect(item, "activate", G_CALLBACK(&Impl::activate_item), this);
          }
          break;
      }
      gtk_widget_show(item);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
  }

  void fill_box(GtkWidget* box, const std::vector<MenuItem>& items) {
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
          g_signal_connect(w, "clicked", G_CALLBACK(&Impl::activate_item), this);
          break;
      }
      gtk_box_pack_start(GTK_BOX(box), w, FALSE, FALSE, 0);
    }
  }

  void rebuild_menus() {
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

  static gboolean hide_on_delete(GtkWidget* w, GdkEvent*, gpointer) {
    gtk_widget_hide(w);
    return TRUE;
  }

  void show_fallback() {
    if (fallback == nullptr) {
      fallback = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_title(GTK_WINDOW(fallback), self->options_.app_name.c_str());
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
      g_signal_connect(fallback, "delete-event", G_CALLBACK(&Impl::hide_on_delete), nullptr);
      set_fallback_title();
      rebuild_menus();
    }
    gtk_widget_show_all(fallback);
    gtk_window_present(GTK_WINDOW(fallback));
  }

  void set_fallback_title() {
    if (fallback_title == nullptr) return;
    const std::string text =
        status_title.empty() ? self->options_.app_name : self->options_.app_name + "  " + status_title;
    gtk_label_set_text(GTK_LABEL(fallback_title), text.c_str());
  }

  static void tray_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer impl_ptr) {
    static_cast<Impl*>(impl_ptr)->tray = true;
  }
  static void tray_vanished(GDBusConnection*, const gchar*, gpointer impl_ptr) {
    auto* impl = static_cast<Impl*>(impl_ptr);
    const bool first = !impl->tray.has_value() || *impl->tray;
    impl->tray = false;
    // Without a tray the status item is out of reach: its menu gets a window of its own.
    if (first && impl->indicator != nullptr) {
      std::fprintf(stderr, "No status notifier host on the session bus; showing the menu in a window\n");
      impl->show_fallback();
    }
  }
  static void notifications_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer impl_ptr) {
    static_cast<Impl*>(impl_ptr)->notification_server = true;
  }
  static void notifications_vanished(GDBusConnection*, const gchar*, gpointer impl_ptr) {
    static_cast<Impl*>(impl_ptr)->notification_server = false;
  }

  // A server that the bus starts on demand counts as there.
  bool notifications_reachable() {
    if (notification_server) return true;
    if (notifications_activatable) return *notifications_activatable;
    notifications_activatable = false;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    GVariant* names = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListActivatableNames",
        nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    if (names != nullptr) {
      GVariantIter* it = nullptr;
      const gchar* name = nullptr;
      g_variant_get(names, "(as)", &it);
      while (g_variant_iter_next(it, "&s", &name)) {
        if (std::string_view(name) == kNotificationsName) notifications_activatable = true;
      }
      g_variant_iter_free(it);
      g_variant_unref(names);
    }
    g_object_unref(bus);
    return *notifications_activatable;
  }

  struct ActionContext {
    GtkDesktop* self;
    std::uint64_t id;
  };
  static void notification_action(NotifyNotification*, char* action, gpointer ctx_ptr) {
    auto* ctx = static_cast<ActionContext*>(ctx_ptr);
    NotificationClickHandler handler;
    {
      std::lock_guard lock(ctx->self->mu_);
      handler = ctx->self->notification_click_;
    }
    std::optional<std::string> which;
    if (action != nullptr && std::string_view(action) != "default") which = action;
    if (handler) handler(ctx->id, which);
  }
  static void notification_closed(NotifyNotification* n, gpointer ctx_ptr) {
    auto* ctx = static_cast<ActionContext*>(ctx_ptr);
    auto& map = ctx->self->impl_->notifications;
    if (auto it = map.find(ctx->id); it != map.end() && it->second == n) {
      map.erase(it);
      g_object_unref(n);
    }
  }

  void show_notification(std::uint64_t id, const Notification& n) {
    if (!notify_is_initted()) notify_init(self->options_.app_name.c_str());
    if (!notifications_reachable()) {
      std::fprintf(stderr, "No notification server; dropped the notification \"%s\"\n", n.title.c_str());
      return;
    }
    NotifyNotification* nn = notify_notification_new(n.title.c_str(), n.body.c_str(), "quillon");
    notify_notification_set_app_name(nn, self->options_.app_name.c_str());
    auto add = [&](const char* action, const char* label) {
      notify_notification_add_action(nn, action, label, &Impl::notification_action,
                                     new ActionContext{self, id},
                                     [](gpointer p) { delete static_cast<ActionContext*>(p); });
    };
    add("default", "Open");
    for (const NotificationAction& a : n.actions) {
      if (a.id != "default") add(a.id.c_str(), a.title.c_str());
    }
    auto* closed_ctx = new ActionContext{self, id};
    g_signal_connect_data(
        nn, "closed", G_CALLBACK(&Impl::notification_closed), closed_ctx,
        [](gpointer p, GClosure*) { delete static_cast<ActionContext*>(p); }, GConnectFlags(0));
    GError* error = nullptr;
    if (!notify_notification_show(nn, &error)) {
      std::fprintf(stderr, "Dropped the notification \"%s\": %s\n", n.title.c_str(),
                   error != nullptr ? error->message : "unknown error");
      if (error != nullptr) g_error_free(error);
      g_object_unref(nn);
      return;
    }
    notifications[id] = nn;
  }

  static void reopened(GApplication*, gpointer impl_ptr) {
    auto* impl = static_cast<Impl*>(impl_ptr);
    RunEventHandler handler;
    {
      std::lock_guard lock(impl->self->mu_);
      handler = impl->self->on_event_;
    }
    if (handler) handler(run_event::Reopen{});
  }

  // True when another shell of this identifier runs on the session bus; it was told to reopen.
  bool handed_to_running(const std::string& app_id) {
    if (app_id.empty() || !g_application_id_is_valid(app_id.c_str())) return false;
    application = g_application_new(app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    GError* error = nullptr;
    if (!g_application_register(application, nullptr, &error)) {
      // No session bus: the instance lock still keeps a second shell from running.
      if (error != nullptr) g_error_free(error);
      return false;
    }
    if (!g_application_get_is_remote(application)) {
      g_signal_connect(application, "activate", G_CALLBACK(&Impl::reopened), this);
      return false;
    }
    g_application_activate(application);
    if (GDBusConnection* bus = g_application_get_dbus_connection(application)) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    return true;
  }

  static void dialog_response(GtkDialog* dialog, gint response, gpointer impl_ptr) {
    auto* impl = static_cast<Impl*>(impl_ptr);
    auto it = impl->dialogs.find(GTK_WIDGET(dialog));
    if (it == impl->dialogs.end()) return;
    Impl::OpenDialog d = std::move(it->second);
    impl->dialogs.erase(it);
    gtk_widget_destroy(GTK_WIDGET(dialog));
    std::optional<std::size_t> index;
    if (response >= 0 && static_cast<std::size_t>(response) < d.buttons)
      index = static_cast<std::size_t>(response);
    if (d.answer) d.answer(index);
  }

  static void opened(GObject*, GAsyncResult* result, gpointer uri_ptr) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
      std::fprintf(stderr, "Could not open %s: %s\n", static_cast<char*>(uri_ptr),
                   error != nullptr ? error->message : "unknown error");
      if (error != nullptr) g_error_free(error);
    }
    g_free(uri_ptr);
  }
};

GtkDesktop::GtkDesktop(GtkOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  impl_->self = this;
}

GtkDesktop::~GtkDesktop() {
  // Windows still open go without telling anyone: the loop and its handlers are gone.
  impl_->window_closed = nullptr;
  impl_->pages.reset();
  // The status item leaves the bus with the desktop.
  if (impl_->fallback != nullptr) gtk_widget_destroy(impl_->fallback);
  if (impl_->indicator != nullptr) g_object_unref(impl_->indicator);
  for (auto& [id, n] : impl_->notifications) g_object_unref(n);
  if (impl_->application != nullptr) g_object_unref(impl_->application);
  std::lock_guard lock(mu_);
  for (auto& [id, task] : timed_) {
    g_source_remove(id);
    delete task;
  }
}

std::string GtkDesktop::theme_icon(const std::string& icon) { return "quillon-" + icon; }

void GtkDesktop::queue_drain() {
  if (drain_source_ != 0) return;
  drain_source_ = g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer self) -> gboolean {
        static_cast<GtkDesktop*>(self)->drain();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void GtkDesktop::drain() {
  std::deque<Task> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
    drain_source_ = 0;
  }
  for (Task& t : tasks) {
    if (t) t();
  }
}

int GtkDesktop::run(std::function<Status()> ready, RunEventHandler on_event) {
  {
    std::lock_guard lock(mu_);
    if (state_ != LoopState::NotStarted) return 1;
    state_ = LoopState::Running;
    main_id_ = std::this_thread::get_id();
    on_event_ = std::move(on_event);
  }
  int code = 1;
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "Failed to setup app: cannot open the display\n");
  } else {
    if (g_get_application_name() == nullptr) g_set_application_name(options_.app_name.c_str());
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    for (auto it = options_.icon_dirs.rbegin(); it != options_.icon_dirs.rend(); ++it) {
      gtk_icon_theme_prepend_search_path(theme, it->c_str());
    }
    gtk_window_set_default_icon_name("quillon");
    if (impl_->handed_to_running(options_.app_id)) {
      std::fprintf(stderr, "Quillon is already running\n");
      std::lock_guard lock(mu_);
      state_ = LoopState::Ended;
      return 0;
    }
    impl_->tray_watch = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                         &Impl::tray_appeared, &Impl::tray_vanished, impl_.get(), nullptr);
    impl_->notifications_watch =
        g_bus_watch_name(G_BUS_TYPE_SESSION, kNotificationsName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                         &Impl::notifications_appeared, &Impl::notifications_vanished, impl_.get(), nullptr);
    if (auto st = ready(); !st) {
      std::fprintf(stderr, "Failed to setup app: %s\n", st.error().Text().c_str());
    } else {
      bool quit_already = false;
      {
        std::lock_guard lock(mu_);
        quit_already = exit_code_.has_value();
      }
      if (!quit_already) gtk_main();
      std::lock_guard lock(mu_);
      code = exit_code_.value_or(0);
    }
  }

  std::deque<Task> dropped;
  std::map<unsigned, Task*> dropped_timed;
  {
    std::lock_guard lock(mu_);
    state_ = LoopState::Ended;
    dropped.swap(tasks_);
    dropped_timed.swap(timed_);
    // A later loop in this process (another desktop's) must not run this one's queue.
    if (drain_source_ != 0) g_source_remove(drain_source_);
    drain_source_ = 0;
  }
  // Queued work never runs once the loop has ended; dropping it releases what it holds.
  for (auto& [id, task] : dropped_timed) {
    g_source_remove(id);
    delete task;
  }
  dropped.clear();
  // Open dialogs go with the loop: their answers are never called.
  for (auto& [widget, d] : impl_->dialogs) d.answer = nullptr;
  if (impl_->tray_watch != 0) g_bus_unwatch_name(impl_->tray_watch);
  if (impl_->notifications_watch != 0) g_bus_unwatch_name(impl_->notifications_watch);
  return code;
}

bool GtkDesktop::run_on_main(Task task) {
  if (on_main_thread()) {
    task();
    return true;
  }
  std::lock_guard lock(mu_);
  if (state_ == LoopState::Ended) return false;
  tasks_.push_back(std::move(task));
  queue_drain();
  return true;
}

void GtkDesktop::after_delay_on_main(std::chrono::nanoseconds delay, Task task) {
  std::lock_guard lock(mu_);
  if (state_ == LoopState::Ended) return;
  const auto ms =
      std::chrono::ceil<std::chrono::milliseconds>(std::max(delay, std::chrono::nanoseconds::zero()));
  auto* t = new Task(std::move(task));
  struct Ctx {
    GtkDesktop* self;
    Task* task;
  };
  auto* ctx = new Ctx{this, t};
  // The source id is known only once added, and the callback may run at once on the main thread:
  // it waits for mu_, which this call holds until the id is kept.
  const guint id = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(ms.count()),
      [](gpointer p) -> gboolean {
        auto* c = static_cast<Ctx*>(p);
        Task* mine = nullptr;
        {
          std::lock_guard l(c->self->mu_);
          for (auto it = c->self->timed_.begin(); it != c->self->timed_.end(); ++it) {
            if (it->second == c->task) {
              mine = it->second;
              c->self->timed_.erase(it);
              break;
            }
          }
        }
        if (mine != nullptr) {
          (*mine)();
          delete mine;
        }
        return G_SOURCE_REMOVE;
      },
      ctx, [](gpointer p) { delete static_cast<Ctx*>(p); });
  timed_[id] = t;
}

bool GtkDesktop::on_main_thread() const {
  std::lock_guard lock(mu_);
  return state_ == LoopState::Running && std::this_thread::get_id() == main_id_;
}

bool GtkDesktop::request_exit(int code) {
  std::lock_guard lock(mu_);
  if (state_ != LoopState::Running) return false;
  tasks_.push_back([this, code] {
    if (on_event_ && !on_event_(run_event::ExitRequested{code})) return;
    {
      std::lock_guard l(mu_);
      exit_code_ = code;
    }
    if (gtk_main_level() > 0) gtk_main_quit();
  });
  queue_drain();
  return true;
}

Status GtkDesktop::set_app_menu(const std::vector<MenuItem>&) {
  // A Linux desktop has no application-wide menu bar; the page windows carry their own edit keys.
  return {};
}

void GtkDesktop::set_menu_handler(std::function<void(const std::string&)> handler) {
  impl_->menu_handler = std::move(handler);
}

Status GtkDesktop::create_status_item(const StatusItemSpec& spec) {
  if (impl_->indicator != nullptr) return Fail(Error("the status item exists already"));
  impl_->status_title = spec.title;
  impl_->indicator = app_indicator_new(spec.id.c_str(), theme_icon(spec.icon).c_str(),
                                       APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (impl_->indicator == nullptr) return Fail(Error("could not create the status item"));
  for (const std::string& dir : options_.icon_dirs) {
    app_indicator_set_icon_theme_path(impl_->indicator, dir.c_str());
  }
  app_indicator_set_title(impl_->indicator, options_.app_name.c_str());
  app_indicator_set_label(impl_->indicator, spec.title.c_str(), "");
  impl_->indicator_menu = gtk_menu_new();
  impl_->rebuild_menus();
  app_indicator_set_menu(impl_->indicator, GTK_MENU(impl_->indicator_menu));
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  if (impl_->tray == false) impl_->show_fallback();
  return {};
}

void GtkDesktop::set_status_menu(const std::vector<MenuItem>& menu) {
  impl_->status_menu = menu;
  impl_->rebuild_menus();
}

void GtkDesktop::set_status_title(const std::string& title) {
  impl_->status_title = title;
  if (impl_->indicator != nullptr) app_indicator_set_label(impl_->indicator, title.c_str(), "");
  impl_->set_fallback_title();
}

void GtkDesktop::set_status_icon(const std::string& icon) {
  if (impl_->indicator != nullptr) {
    app_indicator_set_icon_full(impl_->indicator, theme_icon(icon).c_str(), options_.app_name.c_str());
  }
}

bool GtkDesktop::open_status_menu() {
  if (impl_->indicator == nullptr) return false;
  // A tray's menu cannot be opened from the application; its window can, with or without a tray.
  impl_->show_fallback();
  return true;
}

void GtkDesktop::show_dialog(const Dialog& dialog, DialogAnswer answer) {
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (dialog.style == DialogStyle::Warning) type = GTK_MESSAGE_WARNING;
  if (dialog.style == DialogStyle::Critical) type = GTK_MESSAGE_ERROR;
  GtkWidget* d =
      gtk_message_dialog_new(nullptr, GtkDialogFlags(0), type, GTK_BUTTONS_NONE, "%s", dialog.title.c_str());
  if (!dialog.text.empty()) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", dialog.text.c_str());
  }
  gtk_window_set_title(GTK_WINDOW(d), options_.app_name.c_str());
  for (std::size_t i = 0; i < dialog.buttons.size(); ++i) {
    gtk_dialog_add_button(GTK_DIALOG(d), dialog.buttons[i].c_str(), static_cast<gint>(i));
  }
  if (!dialog.buttons.empty()) gtk_dialog_set_default_response(GTK_DIALOG(d), 0);
  impl_->dialogs[d] = Impl::OpenDialog{std::move(answer), dialog.buttons.size()};
  g_signal_connect(d, "response", G_CALLBACK(&Impl::dialog_response), impl_.get());
  gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
  gtk_widget_show_all(d);
  gtk_window_present(GTK_WINDOW(d));
}

void GtkDesktop::choose_folder(const std::string& title, FolderAnswer answer) {
  GtkWidget* d =
      gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                  GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(d), TRUE);
  gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(d), TRUE);
  auto* held = new FolderAnswer(std::move(answer));
  g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
                     std::unique_ptr<FolderAnswer> answer(static_cast<FolderAnswer*>(data));
                     std::optional<std::string> chosen;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                         chosen = std::string(name);
                         g_free(name);
                       }
                     }
                     gtk_widget_destroy(GTK_WIDGET(dialog));
                     (*answer)(std::move(chosen));
                   }),
                   held);
  gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
  gtk_widget_show_all(d);
  gtk_window_present(GTK_WINDOW(d));
}

Status GtkDesktop::ensure_pages() {
  if (impl_->pages) return {};
  std::string dir = options_.module_dir;
  if (dir.empty()) dir = executable_dir() + "/../lib/quillon";
  const std::string path = dir + "/" + kPageModule;
  if (impl_->module == nullptr) {
    impl_->module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (impl_->module == nullptr) {
      const char* why = ::dlerror();
      return Fail(Error("cannot open " + path + ": " + (why != nullptr ? why : "unknown error")));
    }
  }
  auto create = reinterpret_cast<CreatePageWindows>(::dlsym(impl_->module, kCreatePageWindows));
  if (create == nullptr) return Fail(Error(path + " lacks " + kCreatePageWindows));
  impl_->hooks.developer_extras = options_.developer_extras;
  impl_->hooks.call = [this](const std::string& label, const std::string& origin, const std::string& message,
                             PageReply reply) { page_call(label, origin, message, std::move(reply)); };
  impl_->hooks.asset = [this](const std::string& path) -> std::optional<Asset> {
    if (!impl_->asset_handler) return std::nullopt;
    return impl_->asset_handler(path);
  };
  impl_->hooks.closed = [this](const std::string& label) {
    if (impl_->window_closed) impl_->window_closed(label);
    // As a desktop does when the last window goes; the application decides whether to stay.
    if (impl_->pages && impl_->pages->count() == 0) {
      run_on_main([this] {
        RunEventHandler handler;
        {
          std::lock_guard lock(mu_);
          handler = on_event_;
        }
        if (handler && handler(run_event::ExitRequested{std::nullopt})) {
          {
            std::lock_guard lock(mu_);
            exit_code_ = 0;
          }
          if (gtk_main_level() > 0) gtk_main_quit();
        }
      });
    }
  };
  impl_->pages.reset(create(&impl_->hooks));
  return {};
}

void GtkDesktop::page_call(const std::string& label, const std::string& origin,
                           const std::string& message_json,
                           std::function<void(bool, const std::string&)> reply) {
  // The page's promise settles on the main thread, once, whichever thread answers.
  auto once = std::make_shared<std::once_flag>();
  auto shared_reply = std::make_shared<std::function<void(bool, const std::string&)>>(std::move(reply));
  CommandReply answer = [this, once, shared_reply](CommandAnswer a) {
    std::call_once(*once, [&] {
      run_on_main([shared_reply, ok = a.ok, text = a.value.Encode(false)] { (*shared_reply)(ok, text); });
    });
  };
  auto message = json::Parse(message_json);
  const json::Value* command = message ? message->FindExact("command") : nullptr;
  if (command == nullptr || !command->IsString()) {
    answer(CommandAnswer::reject(json::Value::String("invalid call")));
    return;
  }
  if (!impl_->command_handler) {
    answer(CommandAnswer::reject(json::Value::String("no command bridge")));
    return;
  }
  const json::Value* args = message->FindExact("args");
  impl_->command_handler(CommandCall{label, origin, command->Str(),
                                     args == nullptr || args->IsNull() ? json::Value::Object() : *args},
                         std::move(answer));
  // The handler took its own copy of the arguments; this one may hold a provider key.
  zeroize::zeroize_json(*message);
}

bool GtkDesktop::open_window(const WindowSpec& spec) {
  if (auto st = ensure_pages(); !st) {
    std::fprintf(stderr, "Could not open the window %s: %s\n", spec.label.c_str(), st.error().Text().c_str());
    return false;
  }
  return impl_->pages->open(spec);
}

bool GtkDesktop::has_window(const std::string& label) { return impl_->pages && impl_->pages->has(label); }

void GtkDesktop::close_window(const std::string& label) {
  if (impl_->pages) impl_->pages->close(label);
}

void GtkDesktop::set_window_closed_handler(std::function<void(const std::string&)> handler) {
  impl_->window_closed = std::move(handler);
}

void GtkDesktop::set_command_handler(CommandHandler handler) { impl_->command_handler = std::move(handler); }

void GtkDesktop::set_asset_handler(AssetHandler handler) { impl_->asset_handler = std::move(handler); }

Result<std::uint64_t> GtkDesktop::post_notification(const Notification& notification) {
  const std::uint64_t id = next_notification_++;
  if (!run_on_main([this, id, notification] { impl_->show_notification(id, notification); })) {
    return Fail(Error("the main loop has ended"));
  }
  return id;
}

void GtkDesktop::set_notification_click_handler(NotificationClickHandler handler) {
  std::lock_guard lock(mu_);
  notification_click_ = std::move(handler);
}

Status GtkDesktop::copy_to_clipboard(const std::string& text) {
  auto copy = [text]() -> Status {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return Fail(Error("no display"));
    GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    // Handed to the clipboard manager, so the text stays after the shell's windows (or the shell) go.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    gtk_clipboard_store(clipboard);
    return {};
  };
  if (on_main_thread()) return copy();
  auto done = std::make_shared<std::promise<Status>>();
  auto result = done->get_future();
  if (!run_on_main([done, copy] { done->set_value(copy()); })) return Fail(Error("the main loop has ended"));
  try {
    return result.get();
  } catch (const std::future_error&) {
    return Fail(Error("the main loop has ended"));
  }
}

void GtkDesktop::open_with_system(const std::string& target) {
  run_on_main([target] {
    GFile* file = g_file_new_for_commandline_arg(target.c_str());
    char* uri = g_file_get_uri(file);
    g_object_unref(file);
    g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, &Impl::opened, uri);
  });
}

}  // namespace quillon::host::gtk
