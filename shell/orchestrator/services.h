// What the orchestrator uses of the application frame: the shell host that shows things to the user
// and the updater. Every host operation may be called from any thread; an implementation does its
// window, dialog and menu work on the main thread itself. Setup builds the one implementation over the
// desktop (shell/host). The engine handle, the capture launcher and the permission probe are the
// supervisor's (shell/supervisor, shell/permissions).
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json/json.h"
#include "shell/orchestrator/menu.h"
#include "shell/orchestrator/state.h"
#include "shell/update/update.h"

namespace quillon::orchestrator {

// A notification as the host posts it.
struct NotificationRequest {
  NoticeKind kind;
  std::string text;
  NotifyClick click;  // an OpenTranscript is resolved to its path before it is posted
  // In place of `text` where the notification server shows actions: it names a button.
  std::optional<std::string> text_with_actions = std::nullopt;
};

class ShellHost {
 public:
  virtual ~ShellHost() = default;
  // Queues the model (entries, title, recording flag) for the status item; returns at once.
  virtual void render_menu(const MenuModel& model) = 0;
  // A warning dialog with one OK button; returns at once.
  virtual void show_message(const std::string& title, const std::string& text) = 0;
  // The same, informational, with the lines joined by "\n".
  virtual void show_message_lines(const std::string& title, const std::vector<std::string>& lines) = 0;
  // Blocks until answered; true only for "Quit anyway".
  virtual bool confirm_quit() = 0;
  // Blocks until answered; true when the recording may start.
  virtual bool ask_consent() = 0;
  // Block until the question window answers; a closed window gives the page's default answer.
  virtual json::Value ask_choice(const json::Value& params) = 0;
  virtual json::Value ask_retry(const json::Value& params) = 0;
  // False when no window could open.
  virtual bool open_doctor() = 0;
  virtual bool open_welcome() = 0;
  virtual std::optional<std::string> preferred_language() = 0;
  virtual void models_progress(const std::string& method, const json::Value& params) = 0;
  virtual void notify(const NotificationRequest& request) = 0;
  virtual void open_path(const std::string& path) = 0;
  virtual bool open_settings() = 0;
  virtual bool open_about() = 0;
  virtual bool find_running_copies() = 0;
  virtual std::string home_dir() = 0;
  // Both end the application with status 0 soon after; they do not return.
  [[noreturn]] virtual void exit() = 0;
  [[noreturn]] virtual void relaunch() = 0;
};

using Updater = update::UpdaterInterface;
using update::catalog::CatalogError;

}  // namespace quillon::orchestrator
