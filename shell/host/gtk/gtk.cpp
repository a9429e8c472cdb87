/*
 * Runs the GTK desktop: it builds the desktop's parts, drives GTK's main loop and hooks the
 * cross-thread MainQueue into that loop as a custom GLib source. The queue's wake callback wakes
 * the default context, so that prepare and check can ask next_due whether work is due or how long
 * to sleep. Dispatch runs the due tasks and quits gtk_main once an exit code is set. run also
 * claims the application identifier on the session bus, so a second start activates the first and
 * returns 0. When the loop ends, run ends the queue, detaches the source and drops the pending
 * dialog answers.
 */
#include "shell/host/gtk/gtk.h"

#include <chrono>
#include <memory>

#include "shell/host/gtk/parts.h"

namespace quillon::host::gtk {

namespace {

// The main queue as a GLib source: ready when work is due, and waking the loop in time for the
// next delayed task.
struct QueueSource {
  GSource base;
  MainQueue* queue;
};

// This serves as both prepare and check. With nothing queued the loop sleeps without limit (-1),
// and due work dispatches at once (0). A later task sets the timeout to its distance rounded up,
// so the loop does not wake early: a task 2.3 ms ahead gives 3. The timeout is capped at G_MAXINT.
bool due_now(GSource* source, gint* timeout) {
  const auto next = reinterpret_cast<QueueSource*>(source)->queue->next_due();
  const auto now = MainQueue::Clock::now();
  if (timeout != nullptr) *timeout = -1;
  if (!next) return false;
  if (*next <= now) {
    if (timeout != nullptr) *timeout = 0;
    return true;
  }
  if (timeout != nullptr) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
    *timeout = static_cast<gint>(std::min<std::int64_t>(ms, G_MAXINT));
  }
  return false;
}

gboolean queue_prepare(GSource* source, gint* timeout) { return due_now(source, timeout) ? TRUE : FALSE; }

gboolean queue_check(GSource* source) { return due_now(source, nullptr) ? TRUE : FALSE; }

// The source stays attached, and only run removes it after the loop ends.
gboolean queue_dispatch(GSource* source, GSourceFunc, gpointer) {
  MainQueue* queue = reinterpret_cast<QueueSource*>(source)->queue;
  queue->run_due();
  // The level check keeps gtk_main_quit from being called when no gtk_main is running, for example
  // when an exit is requested during ready.
  if (queue->exit_code() && gtk_main_level() > 0) gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

GSourceFuncs kQueueFuncs = {queue_prepare, queue_check, queue_dispatch, nullptr, nullptr, nullptr};

// When a later start activates the running instance, its "activate" signal becomes a Reopen event
// on the queue.
void reopened(GApplication*, gpointer queue) { static_cast<MainQueue*>(queue)->notify(run_event::Reopen{}); }

}  // namespace

struct GtkDesktop::Loop {
  GSource* source = nullptr;
  GApplication* application = nullptr;
};

GtkDesktop::GtkDesktop(GtkOptions options)
    : options_(std::move(options)),
      queue_([] { g_main_context_wakeup(nullptr); }),
      loop_(std::make_unique<Loop>()),
      dialogs_(std::make_unique<Dialogs>()),
      windows_(std::make_unique<Windows>()) {
  Reporter report = [this](const DesktopFailure& f) { this->report(f); };
  tray_ = std::make_unique<Tray>(options_.app_name, options_.icon_dirs, report);
  // The click handler is read under mu_ because set_notification_click_handler may replace it from
  // any thread.
  notifications_ = std::make_unique<Notifications>(options_.app_name, options_.icon_name, report, [this] {
    std::lock_guard lock(mu_);
    return notification_click_;
  });
}

GtkDesktop::~GtkDesktop() {
  // Windows still open go without telling anyone: the loop and its handlers are gone.
  windows_->closed = nullptr;
  windows_->pages.reset();
  tray_.reset();
  notifications_.reset();
  // The application object exists only if handed_to_running got past the identifier check.
  if (loop_->application != nullptr) g_object_unref(loop_->application);
}

bool GtkDesktop::handed_to_running() {
  const std::string& app_id = options_.app_id;
  // Without a valid identifier there is no single-instance check here, and this process simply
  // runs.
  if (app_id.empty() || !g_application_id_is_valid(app_id.c_str())) return false;
  loop_->application = g_application_new(app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  GError* error = nullptr;
  if (!g_application_register(loop_->application, nullptr, &error)) {
    // No session bus: the instance lock still keeps a second shell from running.
    if (error != nullptr) g_error_free(error);
    return false;
  }
  // Local means this process now owns the name: it keeps running and listens for activations from
  // later starts.
  if (!g_application_get_is_remote(loop_->application)) {
    g_signal_connect(loop_->application, "activate", G_CALLBACK(&reopened), &queue_);
    return false;
  }
  // Remote means activation goes to the running instance. Flushing the bus before returning makes
  // the message leave before this process exits.
  g_application_activate(loop_->application);
  if (GDBusConnection* bus = g_application_get_dbus_connection(loop_->application)) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
  return true;
}

int GtkDesktop::run(std::function<Status()> ready, RunEventHandler on_event) {
  // A queue that cannot start gives exit code 1 before GTK is touched.
  if (!queue_.start(std::move(on_event))) return 1;
  int code = 1;
  if (!gtk_init_check(nullptr, nullptr)) {
    report_setup_failure("cannot open the display");
  } else {
    if (g_get_application_name() == nullptr) g_set_application_name(options_.app_name.c_str());
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    // Prepending in reverse keeps icon_dirs' order: for {a, b}, b is prepended first and then a,
    // so the search path reads a, b, then the theme's own folders.
    for (auto it = options_.icon_dirs.rbegin(); it != options_.icon_dirs.rend(); ++it) {
      gtk_icon_theme_prepend_search_path(theme, it->c_str());
    }
    gtk_window_set_default_icon_name("quillon");
    // A handed-off start ends its queue and returns 0 before the source is attached or ready runs.
    if (handed_to_running()) {
      report_handed_off();
      queue_.end();
      return 0;
    }
    // The source is allocated at QueueSource's size, which places the queue pointer right after
    // GLib's GSource header.
    loop_->source = g_source_new(&kQueueFuncs, sizeof(QueueSource));
    reinterpret_cast<QueueSource*>(loop_->source)->queue = &queue_;
    g_source_set_priority(loop_->source, G_PRIORITY_DEFAULT);
    g_source_attach(loop_->source, nullptr);
    tray_->watch();
    notifications_->watch();
    if (auto st = ready(); !st) {
      report_setup_failure(st.error().Text());
    } else {
      // An exit requested during ready skips the loop entirely. If the loop ends with no exit code
      // set, the result is 0.
      if (!queue_.exit_code()) gtk_main();
      code = queue_.exit_code().value_or(0);
    }
  }
  // Queued work never runs once the loop has ended, and a later loop in this process (another
  // desktop's) must not run this one's queue.
  queue_.end();
  // g_source_destroy detaches the source from the context, and unref drops the reference taken by
  // g_source_new. Resetting the pointer keeps a later run from touching the freed source.
  if (loop_->source != nullptr) {
    g_source_destroy(loop_->source);
    g_source_unref(loop_->source);
    loop_->source = nullptr;
  }
  // Open dialogs go with the loop: their answers are never called.
  dialogs_->forget_answers();
  tray_->unwatch();
  notifications_->unwatch();
  return code;
}

bool GtkDesktop::run_on_main(Task task) { return queue_.run_on_main(std::move(task)); }

void GtkDesktop::after_delay_on_main(std::chrono::nanoseconds delay, Task task) {
  queue_.after_delay_on_main(delay, std::move(task));
}

bool GtkDesktop::on_main_thread() const { return queue_.on_main_thread(); }

bool GtkDesktop::request_exit(int code) { return queue_.request_exit(code); }

}  // namespace quillon::host::gtk
