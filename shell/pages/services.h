// What the page commands work with: their failure value, the shared services that setup registers
// before any window opens (`host`, `orch`, `login`, `keys`), and the two services that the key and
// login-item modules provide.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error/error.h"
#include "common/json/json.h"
#include "shell/eventlog/eventlog.h"
#include "shell/host/host.h"
#include "shell/orchestrator/channel.h"
#include "shell/pages/windows.h"
#include "shell/permissions/permissions.h"
#include "shell/supervisor/engine.h"

namespace quillon::pages {

// A command's failure: a snake_case kind the pages branch on and one English sentence, in the
// shape of every package's error. It reaches the page as the rejection {"kind", "message"}.
struct CommandErrorTag {
  static constexpr std::string_view kTypeName = "pages.CommandError";
  static constexpr std::string_view kPrefix = "";
};
using CommandError = PackageError<CommandErrorTag>;
json::Value to_json(const CommandError& error);
using CommandResult = std::expected<json::Value, CommandError>;

CommandError page_error(std::string_view kind, std::string_view message);
inline constexpr std::string_view kNotAllowedKind = "not_allowed";
inline constexpr std::string_view kNotAllowed = "This window cannot do that.";
inline constexpr std::string_view kInternal = "Something went wrong.";
// permissions_open_settings when no program could show the sound settings.
inline constexpr std::string_view kNoSoundSettingsKind = "no_sound_settings";
inline constexpr std::string_view kNoSoundSettings =
    "Quillon could not open the sound settings. Look for Sound or Audio in the desktop's settings or its "
    "menu.";

// The result of keys_save and keys_remove; an absent member is left out.
struct KeyOutcome {
  struct Warning {
    std::string reason;
    std::string message;
  };
  bool ok = false;
  std::optional<std::string> reason;
  std::optional<std::string> message;
  std::optional<Warning> warning;
  // {"ok", "reason"?, "message"?, "warning"?} in this order.
  json::Value to_json() const;
};

// The latest "models.progress" params of each model, for the pages that poll.
class ModelsProgressStore {
 public:
  static constexpr std::size_t kMaxNames = 32;
  // Keeps params under its "name" when method is "models.progress"; a new name only while fewer
  // than kMaxNames are held. Anything else is ignored.
  void route(const std::string& method, const json::Value& params);
  // {name: params, ...}; {} when empty.
  json::Value snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, json::Value> entries_;
};

// A program that shows sound settings: its absolute path, its arguments, and the desktops whose own
// it is, by the names $XDG_CURRENT_DESKTOP gives them.
struct SettingsTool {
  std::vector<std::string> desktops;
  std::string program;
  std::vector<std::string> args;
};

// The sound settings of the desktops Quillon knows, as installed under `bin`.
std::vector<SettingsTool> default_settings_tools(const std::string& bin = "/usr/bin");
// `tools` in the order they are tried: first those of the desktops `current_desktop` names
// ($XDG_CURRENT_DESKTOP: names separated by ':', compared without regard to case), in the order it
// names them; then every other one, in table order.
std::vector<SettingsTool> settings_tools_for(std::string_view current_desktop,
                                             const std::vector<SettingsTool>& tools);

// What became of the tries to show the sound settings.
struct SettingsOutcome {
  struct Try {
    std::string program;
    std::string outcome;  // "missing", "not started: <why>", "exit status 1", "signal SIGSEGV", "opened"
  };
  bool opened = false;
  std::string desktop;  // $XDG_CURRENT_DESKTOP as it was read
  std::vector<Try> tried;
  // "<program>: <outcome>, ..." in the order tried.
  std::string text() const;
};

// How long a started settings program is watched for an early exit. One that ends within it with a
// failure did not open anything (a control center that cannot run on this desktop quits at once);
// one still running then, or one that ended with success (it handed the request to a running copy),
// counts as opened.
inline constexpr std::chrono::milliseconds kSettingsEarlyExit{1000};

// Tries `tools` in the order of `settings_tools_for` until one opens: a program that is missing,
// cannot be started, or ends with a failure within `early_exit` is passed over. Each runs with
// `env`; one still running is left to a thread that waits for its end.
SettingsOutcome open_sound_settings(const std::vector<SettingsTool>& tools, std::string_view current_desktop,
                                    const std::vector<std::string>& env,
                                    std::chrono::milliseconds early_exit);

// The system services of the page commands. Each may be called from any thread but the main one.
struct SystemServices {
  // An error says why the text is not on the clipboard.
  std::function<Status(const std::string& text)> copy_to_clipboard;
  // Returns at once.
  std::function<void(const std::string& target)> open_with_system;
  // Blocks until the user answers the folder dialog: a path or "file://" address, none on cancel.
  std::function<std::optional<std::string>(const std::string& title)> choose_folder;
  // Shows the system's settings for the permission ("microphone" or "screen"); returns once they
  // are open, or once every program that could show them failed.
  std::function<SettingsOutcome(const std::string& which)> open_permission_settings;
};

// The desktop's services: clipboard, opener and folder dialog through the desktop, and the sound
// settings of the desktop environment for both permissions, tried in the order of
// `settings_tools_for` the desktop the shell runs on ($XDG_CURRENT_DESKTOP).
SystemServices desktop_services(host::Desktop& desktop, std::vector<SettingsTool> settings_tools,
                                std::chrono::milliseconds early_exit = kSettingsEarlyExit);

// The `host` service: one for the whole application, shared by the shell host and the commands.
struct PageHost {
  std::string version;
  std::string home;
  std::string logs;
  std::shared_ptr<supervisor::EngineHandle> engine;
  std::shared_ptr<WindowOpener> windows;
  std::shared_ptr<eventlog::EventLog> log;
  SystemServices system;
  std::shared_ptr<permissions::FirstRunState> first_run;

  Questions questions;
  ModelsProgressStore progress;
  // The two ui settings the shell falls back on when the engine cannot answer.
  permissions::ConsentSettings ui_prefs;

  // The combined permission state last told to the orchestrator; none until the first report.
  std::mutex granted_mu;
  std::optional<std::pair<bool, bool>> last_permissions;  // (all granted, sound server away)
};

// The login item behind the settings window's switch. Calls block; they run on the commands'
// blocking pool after the window check. The result is the login-item state object or the
// command's own error.
class LoginService {
 public:
  virtual ~LoginService() = default;
  virtual CommandResult autostart_status() = 0;
  virtual CommandResult autostart_set(bool enabled, PageHost& host) = 0;
};

// The provider keys. `provider` is one of "anthropic", "openai", "oci". The key's text is the
// callee's to wipe once used; the caller wipes every other copy it made.
class KeysService {
 public:
  virtual ~KeysService() = default;
  virtual CommandResult keys_status() = 0;
  virtual CommandResult keys_save(std::string_view provider, std::string& key,
                                  const std::optional<std::string>& region) = 0;
  virtual CommandResult keys_remove(std::string_view provider) = 0;
  // What each command answers when its waiting work does not complete: the keys have answers of
  // their own rather than the common "internal" error.
  virtual CommandResult keys_status_failed() {
    return std::unexpected(CommandError{"internal", std::string(kInternal)});
  }
  virtual CommandResult keys_save_failed() {
    return std::unexpected(CommandError{"internal", std::string(kInternal)});
  }
  virtual CommandResult keys_remove_failed() {
    return std::unexpected(CommandError{"internal", std::string(kInternal)});
  }
};

// The commands' managed state. Setup fills every member before any window can open; a member
// left empty makes the commands that declare it refuse with the missing-service text.
struct Managed {
  std::shared_ptr<PageHost> host;
  std::optional<orchestrator::EventSender> orch;
  std::shared_ptr<LoginService> login;
  std::shared_ptr<KeysService> keys;
};

}  // namespace quillon::pages
