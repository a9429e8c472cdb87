// Opening at login: an XDG autostart entry in the user's configuration folder, behind the settings
// window's switch. A development build reports the switch unavailable and changes nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/error/expected_compat.h"
#include "common/json/json.h"
#include "shell/eventlog/eventlog.h"
#include "shell/pages/services.h"

namespace quillon::autostart {

enum class LoginItemStatus : std::uint8_t {
  Development = 0,  // unavailable: a development build
  NotInBundle = 1,  // unavailable: the program's own path is unknown or cannot be written in an entry
  On = 2,
  Off = 3,
  Approval = 4,  // waiting for the user's approval; never reported by the autostart entry
};
// {"state", "reason"?}
json::Value status_json(LoginItemStatus s);

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual LoginItemStatus status() = 0;
  // The state after the change, or "unavailable", "code <n>" or "still off after register".
  virtual Result<LoginItemStatus> set(bool enable) = 0;
};

// A fixed state that cannot be changed.
class FixedLoginItem final : public LoginItem {
 public:
  explicit FixedLoginItem(LoginItemStatus s) : status_(s) {}
  LoginItemStatus status() override { return status_; }
  Result<LoginItemStatus> set(bool) override { return Fail("unavailable"); }

 private:
  LoginItemStatus status_;
};

// `$XDG_CONFIG_HOME/autostart/<identifier>.desktop` (default ~/.config) starting `program`.
class AutostartEntry final : public LoginItem {
 public:
  // `config_home` is the folder that holds "autostart"; `program` the absolute path to start.
  AutostartEntry(std::string config_home, std::string identifier, std::optional<std::string> program);
  LoginItemStatus status() override;
  Result<LoginItemStatus> set(bool enable) override;
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
  std::optional<std::string> program_;
};

// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config under `home`.
std::string config_home(const std::string& home);
// The text of the entry that starts `program`; none when the path cannot be written in one that
// launchers start (not UTF-8, a control character, a '%').
std::optional<std::string> entry_text(const std::string& program);
// `arg` as one quoted argument of an Exec key, escaped for the key's value.
std::string exec_quote(const std::string& arg);

// The settings window's two commands.
json::Value autostart_status(LoginItem& item);
pages::CommandResult autostart_set(LoginItem& item, eventlog::EventLog& log, bool enabled);
// The login-item service of the page commands.
std::shared_ptr<pages::LoginService> login_commands(std::shared_ptr<LoginItem> item);

}  // namespace quillon::autostart
