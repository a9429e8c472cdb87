// What the orchestrator uses of the application frame: the host that shows things to the user and
// the updater. The engine handle, the capture launcher and the permission probe are the
// supervisor's (shell/supervisor, shell/permissions). Their bodies live with the application frame.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json/json.h"
#include "shell/orchestrator/state.h"

namespace quillon::orchestrator {

struct MenuModel;

// What a click on a notification asks for, as the host carries it.
struct NotificationRequest {
  std::string kind;
  std::string text;
  NotifyClick click;
};

// The application's operations that the orchestrator and its workers call, from any thread.
class ShellHost {
 public:
  virtual ~ShellHost() = default;
  virtual void render_menu(const MenuModel& model) = 0;
  virtual void show_message(const std::string& title, const std::string& text) = 0;
  virtual void show_message_lines(const std::string& title, const std::vector<std::string>& lines) = 0;
  // Blocks until answered; true only for "Quit anyway".
  virtual bool confirm_quit() = 0;
  // Blocks until answered; true when the recording may start.
  virtual bool ask_consent() = 0;
  // False when no window could open.
  virtual bool open_doctor() = 0;
  virtual bool open_welcome() = 0;
  virtual std::optional<std::string> preferred_language() = 0;
  virtual void models_progress(const std::string& method, const json::Value& params) = 0;
  virtual void notify(const NotificationRequest& request) = 0;
  virtual void open_path(const std::string& path) = 0;
  virtual void open_settings() = 0;
  virtual void open_about() = 0;
  virtual bool find_running_copies() = 0;
  virtual std::string home_dir() = 0;
  [[noreturn]] virtual void exit() = 0;
  [[noreturn]] virtual void relaunch() = 0;
};

struct NoUpdate {};
struct CatalogError {
  std::string text;
};

// Absent in builds without an update endpoint.
class Updater {
 public:
  virtual ~Updater() = default;
  virtual std::variant<UpdateOffer, NoUpdate, UpdateError> check() = 0;
  virtual std::variant<UpdateOffer, NoUpdate, UpdateError> restore_offer(const json::Value& manifest) = 0;
  virtual std::variant<std::string, UpdateError> download(const UpdateOffer& offer) = 0;
  virtual std::optional<UpdateError> install(const UpdateOffer& offer, const std::string& archive) = 0;
  virtual std::optional<std::string> catalog_pubkey() = 0;
  virtual std::variant<ModelCatalog, NoUpdate, CatalogError> fetch_models_catalog() = 0;
};

}  // namespace quillon::orchestrator
