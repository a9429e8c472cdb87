// The host: the one implementation of ShellHost, over the desktop. Dialogs, the quit confirmation,
// the consent question and the preferred language are its own; page and question windows and the
// models' progress belong to the pages' host (shell/pages); the status menu and notifications go to
// the tray's render queue and the notification centre (HostParts).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "common/json/json.h"
#include "shell/eventlog/eventlog.h"
#include "shell/host/host.h"
#include "shell/notify/notify.h"
#include "shell/orchestrator/menu.h"
#include "shell/orchestrator/services.h"
#include "shell/pages/services.h"
#include "shell/permissions/permissions.h"
#include "shell/supervisor/engine.h"

namespace quillon::app {

// The framework bodies.
void show_message(host::Desktop& desktop, const std::string& title, const std::string& message);
void show_message_lines(host::Desktop& desktop, const std::string& title,
                        const std::vector<std::string>& lines);
// "Stay" (false) when no dialog can be shown.
bool confirm_quit(host::Desktop& desktop);
// The consent question of a recording (ShellHost.ask_consent).
bool answer_consent(pages::PageHost& host);
// The first language, cut at "-" or "_" and lower-cased, when it is a spoken language of the
// recording languages (config::kLanguages).
std::optional<std::string> preferred_language(const std::vector<std::string>& languages);
// Asks the desktop to end the loop with status 0; when it cannot, or when called on the main
// thread, the process exits at once. Other callers wait here for the end.
[[noreturn]] void exit(host::Desktop& desktop);

// The ending of the application, once: every shutdown path (quit item, signal, engine gave up,
// relaunch after an update) may reach it, and only the first asks anything of the desktop.
class ExitGate {
 public:
  enum class Step : std::uint8_t { ExitNow, Wait };
  // The first caller runs `first` and then, off the main thread, `request` (asking the loop to
  // end): Wait when it was received, ExitNow when not. Later callers Wait, except the main thread
  // after a received request: its loop can only end if it returns, which it cannot, so it exits.
  Step enter(bool on_main, const std::function<void()>& first, const std::function<bool()>& request);

 private:
  enum class State : std::uint8_t { Idle, Requested, Exiting };
  std::mutex mu_;
  State state_ = State::Idle;
};

// What the tray and the notification centre will put in place of the desktop defaults.
struct HostParts {
  // The tray's menu render queue; by default the model goes straight to the status item.
  std::function<void(const orchestrator::MenuModel&)> render_menu;
  // The notification centre; without one the host installs its own, whose clicks reach no
  // orchestrator.
  std::shared_ptr<notify::Notifier> notifier;
  // The running executable, taken at start-up so that a relaunch after an update's swap starts
  // the new program.
  std::string executable;
};

class Host final : public orchestrator::ShellHost {
 public:
  Host(host::Desktop& desktop, std::shared_ptr<eventlog::EventLog> log,
       std::shared_ptr<pages::PageHost> pages, HostParts parts);

  void render_menu(const orchestrator::MenuModel& model) override;
  void show_message(const std::string& title, const std::string& text) override;
  void show_message_lines(const std::string& title, const std::vector<std::string>& lines) override;
  bool confirm_quit() override;
  bool ask_consent() override;
  json::Value ask_choice(const json::Value& params) override;
  json::Value ask_retry(const json::Value& params) override;
  bool open_doctor() override;
  bool open_welcome() override;
  std::optional<std::string> preferred_language() override;
  void models_progress(const std::string& method, const json::Value& params) override;
  void notify(const orchestrator::NotificationRequest& request) override;
  void open_path(const std::string& path) override;
  bool open_settings() override;
  bool open_about() override;
  bool find_running_copies() override;
  std::string home_dir() override;
  [[noreturn]] void exit() override;
  [[noreturn]] void relaunch() override;

 private:
  host::Desktop& desktop_;
  std::shared_ptr<eventlog::EventLog> log_;
  std::shared_ptr<pages::PageHost> pages_;
  HostParts parts_;
  ExitGate exit_gate_;
  [[noreturn]] void finish(bool relaunch);
  json::Value ask(pages::PageKind kind, const json::Value& params);
};

// The status menu as desktop items: fixed items keep their key as "CmdOrCtrl+<key>", info lines
// are disabled items without an id.
std::vector<host::MenuItem> menu_items(const orchestrator::MenuModel& model);

}  // namespace quillon::app
