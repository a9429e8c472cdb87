/*
 * Gives the GTK desktop its clipboard and open-with-default actions. copy_text runs on the main
 * thread, either directly or by posting there and waiting on a promise. open_default posts an
 * asynchronous launch, and its completion reports failures through the given reporter.
 */
#include <future>
#include <memory>
#include <string>

#include "shell/host/gtk/parts.h"

namespace quillon::host::gtk {

namespace {

// Carries the URI and the reporter through the asynchronous launch; opened takes ownership of it.
struct Opening {
  char* uri;
  Reporter report;
};

void opened(GObject*, GAsyncResult* result, gpointer opening_ptr) {
  // The unique_ptr frees the Opening on every path, while the GLib URI string is freed on its own
  // at the end.
  std::unique_ptr<Opening> opening(static_cast<Opening*>(opening_ptr));
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
    opening->report(
        {"desktop.open_failed",
         {{"target", opening->uri}, {"err", error != nullptr ? error->message : "unknown error"}}});
    if (error != nullptr) g_error_free(error);
  }
  g_free(opening->uri);
}

}  // namespace

Status copy_text(GtkDesktop& desktop, const std::string& text) {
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
  if (desktop.on_main_thread()) return copy();
  auto done = std::make_shared<std::promise<Status>>();
  auto result = done->get_future();
  // A task that run_on_main refuses is never run, so nothing would set the promise; this returns
  // at once instead of waiting.
  if (!desktop.run_on_main([done, copy] { done->set_value(copy()); }))
    return Fail(Error("the main loop has ended"));
  try {
    return result.get();
  } catch (const std::future_error&) {
    return Fail(Error("the main loop has ended"));
  }
}

void open_default(GtkDesktop& desktop, const std::string& target, Reporter report) {
  desktop.run_on_main([target, report = std::move(report)] {
    GFile* file = g_file_new_for_commandline_arg(target.c_str());
    char* uri = g_file_get_uri(file);
    g_object_unref(file);
    // The Opening made here is released in opened; the launch does not wait, so the caller returns
    // before it finishes.
    g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, &opened, new Opening{uri, report});
  });
}

Status GtkDesktop::copy_to_clipboard(const std::string& text) { return copy_text(*this, text); }

void GtkDesktop::open_with_system(const std::string& target) {
  // Launch failures go through this desktop's report, reaching its sink or, without one, stderr.
  open_default(*this, target, [this](const DesktopFailure& f) { report(f); });
}

}  // namespace quillon::host::gtk
