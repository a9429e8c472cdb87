// The host: the one implementation of ShellHost, over the desktop. Dialogs, the quit confirmation,
// the consent question, the preferred language and the model-download progress are its own; the
// status menu, notifications and page windows are handed to the desktop here until the tray's
// render queue, the notification centre and the pages take them over (the hooks in HostParts).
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
#include "shell/host/shell_host.h"
#include "shell/orchestrator/menu.h"
#include "shell/permissions/permissions.h"
#include "shell/supervisor/engine.h"

namespace quillon::app {

enum class PageKind : std::uint8_t {
  Settings = 0,
  AskChoice = 1,
  AskRetry = 2,
  Consent = 3,
  Doctor = 4,
  About = 5,
  Welcome = 6
};
// "settings", "ask-choice", "ask-retry", "consent", "doctor", "about", "welcome".
std::string_view page_label(PageKind kind);
std::optional<PageKind> page_of_label(std::string_view label);
// The window a page opens in; the pages give their real sizes and titles.
host::WindowSpec page_window_spec(PageKind kind);

// Opens and closes the page windows from any thread but the main one's callers alike: the work
// runs on the main thread and the caller waits for its outcome.
class PageWindows {
 public:
  explicit PageWindows(host::Desktop& desktop) : desktop_(desktop) {}
  // Opens the page's window or raises the open one; true when it is shown. False once the main
  // loop has ended.
  bool open_page_window(PageKind kind);
  // Closes the window when it is open.
  void close_page_window(PageKind kind);
  bool on_main_thread() const { return desktop_.on_main_thread(); }

 private:
  host::Desktop& desktop_;
};

// One question of a kind at a time: the params of the pending question and where its answer goes.
struct QuestionSlot {
  struct Pending {
    json::Value params;
    std::function<void(json::Value)> answer;
  };
  std::mutex mu;
  std::optional<Pending> pending;
};

// The closed answer of a question page: what a window closed without an answer gives.
json::Value closed_answer(PageKind kind);

using Clipboard = std::function<Status(const std::string& text)>;

// Shared by the host and the pages' commands; built once by setup.
struct ShellServices {
  std::string version;
  std::string home;
  std::string logs;
  std::shared_ptr<supervisor::EngineHandle> engine;
  std::shared_ptr<PageWindows> windows;
  std::shared_ptr<eventlog::EventLog> log;
  Clipboard clipboard;
  std::shared_ptr<permissions::FirstRunState> first_run;

  QuestionSlot consent_slot, choice_slot, retry_slot;
  permissions::ConsentSettings consent;  // no language, ask before recording

  static constexpr std::size_t kMaxProgressNames = 32;
  std::mutex progress_mu;
  std::map<std::string, json::Value> progress;  // latest "models.progress" params per model

  QuestionSlot* slot(PageKind kind);
};

// Asks a question in the page's window and blocks until it answers; a closed window, a window that
// cannot open and a second question of the same kind while one waits give the closed answer.
// Never on the main thread.
json::Value ask_window(ShellServices& services, PageKind kind, json::Value params);
// The answer of the pending question of that kind, if any; the first answer wins.
void deliver_answer(ShellServices& services, PageKind kind, json::Value answer);
// The pages' command bridge as far as questions go ("consent_current", "consent_answer", and the
// same for "ask_choice" and "ask_retry"), and the closing of question windows; the pages add the
// rest.
void install_question_bridge(host::Desktop& desktop, std::shared_ptr<ShellServices> services);

// The framework bodies.
void show_message(host::Desktop& desktop, const std::string& title, const std::string& message);
void show_message_lines(host::Desktop& desktop, const std::string& title,
                        const std::vector<std::string>& lines);
// "Stay" (false) when no dialog can be shown.
bool confirm_quit(host::Desktop& desktop);
bool answer_consent(ShellServices& services);
// The first language, cut at "-" or "_" and lower-cased, when it is "it", "en", "es" or "fr".
std::optional<std::string> preferred_language(const std::vector<std::string>& languages);
void route_models_progress(ShellServices& services, const std::string& method, const json::Value& params);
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
  // The notification centre; by default the notification is posted as it is.
  std::function<void(const host::NotificationRequest&)> post_notification;
  // The running executable, taken at start-up so that a relaunch after an update's swap starts
  // the new program.
  std::string executable;
};

class Host final : public host::ShellHost {
 public:
  Host(host::Desktop& desktop, std::shared_ptr<eventlog::EventLog> log,
       std::shared_ptr<ShellServices> services, HostParts parts);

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
  void notify(const host::NotificationRequest& request) override;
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
  std::shared_ptr<ShellServices> services_;
  HostParts parts_;
  ExitGate exit_gate_;
  [[noreturn]] void finish(bool relaunch);
};

// The status menu as desktop items: fixed items keep their key as "CmdOrCtrl+<key>", info lines
// are disabled items without an id.
std::vector<host::MenuItem> menu_items(const orchestrator::MenuModel& model);
// The name a notification click is logged with: "nothing", "open", "retry", "update", "models".
std::string_view click_name(const host::ClickAction& click);

}  // namespace quillon::app
