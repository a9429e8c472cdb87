/*
 * Posts desktop notifications through libnotify and routes their action clicks to the
 * application's handler. post_notification numbers each notification on the calling thread and
 * hands show to the main queue. show checks that a server is on the bus or can be started, reads
 * the server's capabilities once, escapes the body when the server renders markup, and keeps each
 * shown notification in the shown map by id. A bus-name watch marks the server as present or gone,
 * resetting capabilities each time. When the server vanishes, every kept notification is dropped,
 * and a "closed" signal drops a single one.
 */
#include <string>
#include <string_view>

#include "shell/host/gtk/parts.h"

namespace quillon::host::gtk {

namespace {

constexpr const char* kNotificationsName = "org.freedesktop.Notifications";

// Each action and each "closed" connection gets its own context, and its own destroy notifier
// deletes it.
struct ActionContext {
  Notifications* owner;
  std::uint64_t id;
};

// The handler is fetched on every click, so a replaced handler takes effect. The "default" action,
// a click on the notification itself, reports no action id, while any other action reports its id.
void notification_action(NotifyNotification*, char* action, gpointer ctx_ptr) {
  auto* ctx = static_cast<ActionContext*>(ctx_ptr);
  NotificationClickHandler handler = ctx->owner->click_handler();
  std::optional<std::string> which;
  if (action != nullptr && std::string_view(action) != "default") which = action;
  if (handler) handler(ctx->id, which);
}

void notification_closed(NotifyNotification* n, gpointer ctx_ptr) {
  auto* ctx = static_cast<ActionContext*>(ctx_ptr);
  auto& map = ctx->owner->shown;
  // The entry is erased and its reference dropped only when it holds this very notification, so
  // the map's reference is released exactly once.
  if (auto it = map.find(ctx->id); it != map.end() && it->second == n) {
    map.erase(it);
    g_object_unref(n);
  }
}

void server_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer owner) {
  static_cast<Notifications*>(owner)->server = true;
  // A newly appeared server may render differently, so its capabilities are asked again.
  static_cast<Notifications*>(owner)->caps.reset();
}

void server_vanished(GDBusConnection*, const gchar*, gpointer owner) {
  auto* self = static_cast<Notifications*>(owner);
  self->server = false;
  self->caps.reset();
  // Its notifications went with it, and the next server numbers its own from 1 again: one kept
  // here would take the clicks on a newer notification of the same number.
  for (auto& [id, n] : self->shown) g_object_unref(n);
  self->shown.clear();
}

}  // namespace

// Releases the map's reference on each notification still kept.
Notifications::~Notifications() {
  for (auto& [id, n] : shown) g_object_unref(n);
}

void Notifications::watch() {
  watch_id = g_bus_watch_name(G_BUS_TYPE_SESSION, kNotificationsName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                              &server_appeared, &server_vanished, this, nullptr);
}

void Notifications::unwatch() {
  // A zero id means no watch is active, and resetting the id makes a second unwatch do nothing.
  if (watch_id != 0) g_bus_unwatch_name(watch_id);
  watch_id = 0;
}

bool Notifications::reachable() {
  if (server) return true;
  if (activatable) return *activatable;
  // The result is set before asking, so a missing bus or a failed call is remembered as not
  // activatable and never retried. A running server still counts through the server flag.
  activatable = false;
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
      if (std::string_view(name) == kNotificationsName) activatable = true;
    }
    g_variant_iter_free(it);
    g_variant_unref(names);
  }
  g_object_unref(bus);
  return *activatable;
}

Notifications::Caps Notifications::server_caps() {
  if (caps) return *caps;
  GList* list = notify_get_server_caps();
  // Unanswered: on the safe side (escaped, and a body that names no button), asked again next time.
  if (list == nullptr) return Caps{.markup = true, .actions = false};
  // Capabilities start out false, and only a capability the server names turns one on.
  caps = Caps{};
  for (GList* c = list; c != nullptr; c = c->next) {
    const std::string_view cap(static_cast<const char*>(c->data));
    if (cap == "body-markup") caps->markup = true;
    if (cap == "actions") caps->actions = true;
  }
  g_list_free_full(list, g_free);
  return *caps;
}

void Notifications::show(std::uint64_t id, const Notification& n) {
  if (!notify_is_initted()) notify_init(app_name.c_str());
  if (!reachable()) {
    report({"desktop.notification_dropped", {{"title", n.title}, {"err", "no notification server"}}});
    return;
  }
  const Caps server = server_caps();
  // The body that names buttons is used only when the server shows actions. A server without
  // "actions" gets the plain body.
  const std::string& text = server.actions && n.body_with_actions ? *n.body_with_actions : n.body;
  // Bodies carry text from elsewhere (session names, the engine's messages): a server that renders
  // markup must show it as it is, never as tags or links.
  gchar* body = server.markup ? g_markup_escape_text(text.c_str(), -1) : g_strdup(text.c_str());
  NotifyNotification* nn =
      notify_notification_new(n.title.c_str(), body, icon_name.empty() ? nullptr : icon_name.c_str());
  g_free(body);
  notify_notification_set_app_name(nn, app_name.c_str());
  auto add = [&](const char* action, const char* label) {
    notify_notification_add_action(nn, action, label, &notification_action, new ActionContext{this, id},
                                   [](gpointer p) { delete static_cast<ActionContext*>(p); });
  };
  for (const NotificationAction& a : n.actions) add(a.id.c_str(), a.title.c_str());
  // This context is deleted when the handler is disconnected, which happens when the notification
  // object goes away.
  auto* closed_ctx = new ActionContext{this, id};
  g_signal_connect_data(
      nn, "closed", G_CALLBACK(&notification_closed), closed_ctx,
      [](gpointer p, GClosure*) { delete static_cast<ActionContext*>(p); }, GConnectFlags(0));
  GError* error = nullptr;
  // A failed show keeps nothing: the only reference is dropped, and the click contexts go with the
  // object.
  if (!notify_notification_show(nn, &error)) {
    report({"desktop.notification_dropped",
            {{"title", n.title}, {"err", error != nullptr ? error->message : "unknown error"}}});
    if (error != nullptr) g_error_free(error);
    g_object_unref(nn);
    return;
  }
  // The map holds the reference from notify_notification_new until the notification is closed, the
  // server vanishes or the Notifications object is destroyed.
  shown[id] = nn;
}

Result<std::uint64_t> GtkDesktop::post_notification(const Notification& notification) {
  // The id comes from an atomic on the caller's thread, so the caller has it before show runs. Ids
  // start at 1.
  const std::uint64_t id = next_notification_++;
  // The notification is copied into the task, because it runs later on the main thread.
  if (!run_on_main([this, id, notification] { notifications_->show(id, notification); })) {
    return Fail(Error("the main loop has ended"));
  }
  return id;
}

void GtkDesktop::set_notification_click_handler(NotificationClickHandler handler) {
  std::lock_guard lock(mu_);
  notification_click_ = std::move(handler);
}

}  // namespace quillon::host::gtk
