/*
 * Shows GTK message dialogs and folder choosers, and hands each one's outcome to a callback on the
 * main loop. Message dialogs are kept in the open map, from widget to answer and button count. The
 * shared response handler looks the widget up, removes its entry, destroys the widget and only
 * then calls the answer, which lets forget_answers clear answers that must not run once the loop
 * ends. Folder choosers instead carry their answer on the heap as the signal's data, and the
 * handler frees it after answering.
 */
#include <memory>
#include <string>

#include "shell/host/gtk/parts.h"

namespace quillon::host::gtk {

namespace {

// Closing the window or pressing Escape gives a negative response such as
// GTK_RESPONSE_DELETE_EVENT, and only a response within the added buttons' range becomes an index.
// So a dialog closed without a button answers with nullopt.
void dialog_response(GtkDialog* dialog, gint response, gpointer dialogs_ptr) {
  auto* dialogs = static_cast<Dialogs*>(dialogs_ptr);
  auto it = dialogs->open.find(GTK_WIDGET(dialog));
  // A dialog missing from the map has already been answered or forgotten, and returning keeps its
  // answer from running twice.
  if (it == dialogs->open.end()) return;
  // The entry is moved out and erased before the answer runs, so an answer that shows another
  // dialog finds this entry already gone.
  Dialogs::Open d = std::move(it->second);
  dialogs->open.erase(it);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  std::optional<std::size_t> index;
  if (response >= 0 && static_cast<std::size_t>(response) < d.buttons)
    index = static_cast<std::size_t>(response);
  if (d.answer) d.answer(index);
}

}  // namespace

void Dialogs::show(const std::string& app_name, const Dialog& dialog, DialogAnswer answer) {
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (dialog.style == DialogStyle::Warning) type = GTK_MESSAGE_WARNING;
  if (dialog.style == DialogStyle::Critical) type = GTK_MESSAGE_ERROR;
  GtkWidget* d =
      gtk_message_dialog_new(nullptr, GtkDialogFlags(0), type, GTK_BUTTONS_NONE, "%s", dialog.title.c_str());
  if (!dialog.text.empty()) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", dialog.text.c_str());
  }
  gtk_window_set_title(GTK_WINDOW(d), app_name.c_str());
  // Each button's response id is its position: buttons {"Save", "Discard", "Cancel"} get ids 0, 1
  // and 2, which dialog_response turns back into the index.
  for (std::size_t i = 0; i < dialog.buttons.size(); ++i) {
    gtk_dialog_add_button(GTK_DIALOG(d), dialog.buttons[i].c_str(), static_cast<gint>(i));
  }
  // Enter picks the first button.
  if (!dialog.buttons.empty()) gtk_dialog_set_default_response(GTK_DIALOG(d), 0);
  // The widget is the key by which the response handler finds this answer, and the button count
  // bounds the indices it accepts.
  open[d] = Open{std::move(answer), dialog.buttons.size()};
  g_signal_connect(d, "response", G_CALLBACK(&dialog_response), this);
  gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
  gtk_widget_show_all(d);
  gtk_window_present(GTK_WINDOW(d));
}

void Dialogs::choose_folder(const std::string& cancel_label, const std::string& select_label,
                            const std::string& title, FolderAnswer answer) {
  GtkWidget* d = gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                             cancel_label.c_str(), GTK_RESPONSE_CANCEL, select_label.c_str(),
                                             GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(d), TRUE);
  gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(d), TRUE);
  // The lambda captures nothing so that it converts to a plain function pointer, which is why the
  // answer rides on the heap. The handler's unique_ptr frees it after the answer has run.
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
                     // The chosen name is copied out before the widget is destroyed.
                     gtk_widget_destroy(GTK_WIDGET(dialog));
                     (*answer)(std::move(chosen));
                   }),
                   held);
  gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
  gtk_widget_show_all(d);
  gtk_window_present(GTK_WINDOW(d));
}

void Dialogs::forget_answers() {
  for (auto& [widget, d] : open) d.answer = nullptr;
}

void GtkDesktop::show_dialog(const Dialog& dialog, DialogAnswer answer) {
  dialogs_->show(options_.app_name, dialog, std::move(answer));
}

void GtkDesktop::choose_folder(const std::string& title, FolderAnswer answer) {
  Dialogs::choose_folder(options_.cancel_label, options_.select_label, title, std::move(answer));
}

}  // namespace quillon::host::gtk
