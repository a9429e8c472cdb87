#include "shell/autostart/autostart.h"

#include <cerrno>
#include <cstdlib>

#include "common/text/utf8.h"
#include "core/store/files.h"
#include "core/store/fs.h"

namespace quillon::autostart {

namespace {

constexpr std::int64_t kEntryLimit = 64 * 1024;

int errno_of(const Error& e) {
  for (const Error* link = &e; link != nullptr; link = link->Cause()) {
    if (const auto* n = std::any_cast<Errno>(&link->Detail())) return n->code;
  }
  return EIO;
}

std::string failed(const Error& e) { return "code " + std::to_string(errno_of(e)); }

// An entry switched off in place (by the user or a desktop's settings) counts as off.
bool switched_off(std::string_view text) {
  bool in_main = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() == '[')
      in_main = line == "[Desktop Entry]";
    else if (in_main && (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false"))
      return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

json::Value status_json(LoginItemStatus s) {
  json::Value out = json::Value::Object();
  switch (s) {
    case LoginItemStatus::Development:
    case LoginItemStatus::NotInBundle:
      out.Set("state", json::Value::String("unavailable"));
      out.Set("reason",
              json::Value::String(s == LoginItemStatus::Development ? "development" : "not_in_bundle"));
      break;
    case LoginItemStatus::On:
      out.Set("state", json::Value::String("on"));
      break;
    case LoginItemStatus::Off:
      out.Set("state", json::Value::String("off"));
      break;
    case LoginItemStatus::Approval:
      out.Set("state", json::Value::String("approval"));
      break;
  }
  return out;
}

std::string config_home(const std::string& home) {
  // A relative value is not valid and is ignored, as the base-directory rules say.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  return (home.empty() || home == "/" ? std::string() : home) + "/.config";
}

std::string exec_quote(const std::string& arg) {
  // Inside the quotes '"', '`', '$' and '\' take a backslash; the value's own escaping then
  // doubles every backslash, and '%' is written "%%" so that it is no field code.
  std::string out = "\"";
  for (char c : arg) {
    switch (c) {
      case '"':
      case '`':
      case '$':
        out += "\\\\";
        out += c;
        break;
      case '\\':
        out += "\\\\\\\\";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

std::optional<std::string> entry_text(const std::string& program) {
  if (program.empty() || program.front() != '/') return std::nullopt;
  // A line break or another control character cannot stand in an entry's line. An entry is UTF-8
  // text: a launcher refuses one that holds other bytes. A '%' would be written "%%", but GLib's
  // loader looks for the program by the path as written, before field codes are expanded, finds
  // none and drops the entry: the switch would say on and nothing would start.
  if (!text::ValidUTF8(program)) return std::nullopt;
  for (unsigned char c : program) {
    if (c < 0x20 || c == 0x7F || c == '%') return std::nullopt;
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quillon\n"
         "Comment=Records and transcribes conversations\n"
         "Exec=" +
         exec_quote(program) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

AutostartEntry::AutostartEntry(std::string config_home, std::string identifier,
                               std::optional<std::string> program)
    : dir_(std::move(config_home) + "/autostart"),
      path_(dir_ + "/" + identifier + ".desktop"),
      program_(std::move(program)) {}

LoginItemStatus AutostartEntry::status() {
  if (!program_ || !entry_text(*program_)) return LoginItemStatus::NotInBundle;
  store::OSFS fs;
  auto text = store::ReadFile(fs, path_, kEntryLimit);
  if (!text) return LoginItemStatus::Off;
  return switched_off(*text) ? LoginItemStatus::Off : LoginItemStatus::On;
}

Result<LoginItemStatus> AutostartEntry::set(bool enable) {
  const LoginItemStatus now = status();
  if (now == LoginItemStatus::NotInBundle || now == LoginItemStatus::Development) return Fail("unavailable");
  if (enable && (now == LoginItemStatus::On || now == LoginItemStatus::Approval)) return now;
  if (!enable && now == LoginItemStatus::Off) {
    // An entry switched off in place stays as the user left it.
    return now;
  }
  store::OSFS fs;
  if (enable) {
    if (auto made = fs.MkdirAll(dir_, 0700); !made) return Fail(failed(made.error()));
    if (auto written = store::WriteFile(fs, path_, *entry_text(*program_)); !written)
      return Fail(failed(written.error()));
    const LoginItemStatus after = status();
    if (after != LoginItemStatus::On) return Fail("still off after register");
    return after;
  }
  if (auto removed = fs.Remove(path_); !removed) return Fail(failed(removed.error()));
  return status();
}

json::Value autostart_status(LoginItem& item) { return status_json(item.status()); }

pages::CommandResult autostart_set(LoginItem& item, eventlog::EventLog& log, bool enabled) {
  auto r = item.set(enabled);
  if (r) return status_json(*r);
  const std::string& text = r.error().Text();
  const std::string why = text == "unavailable"                ? "unavailable"
                          : text == "still off after register" ? "no_effect"
                                                               : "system";
  std::vector<eventlog::Field> fields{eventlog::field_id("why", why)};
  if (text.starts_with("code ")) {
    const std::string digits = text.substr(5);
    char* end = nullptr;
    errno = 0;
    const long long code = std::strtoll(digits.c_str(), &end, 10);
    const bool whole = !digits.empty() && end == digits.c_str() + digits.size() && errno == 0 &&
                       digits.find_first_of(" \t\n") == std::string::npos;
    if (whole) fields.push_back(eventlog::int_field("code", code));
  }
  log.Warn("login_item.failed", std::span<const eventlog::Field>(fields));
  if (text == "unavailable")
    return std::unexpected(pages::page_error("login_item", "Start at login is not available in this build."));
  return std::unexpected(pages::page_error("login_item",
                                           "Quillon could not change whether it opens at login. Try again "
                                           "from the desktop's startup applications."));
}

namespace {

class LoginCommands final : public pages::LoginService {
 public:
  explicit LoginCommands(std::shared_ptr<LoginItem> item) : item_(std::move(item)) {}
  pages::CommandResult autostart_status() override { return autostart::autostart_status(*item_); }
  pages::CommandResult autostart_set(bool enabled, pages::PageHost& host) override {
    return autostart::autostart_set(*item_, *host.log, enabled);
  }

 private:
  std::shared_ptr<LoginItem> item_;
};

}  // namespace

std::shared_ptr<pages::LoginService> login_commands(std::shared_ptr<LoginItem> item) {
  return std::make_shared<LoginCommands>(std::move(item));
}

}  // namespace quillon::autostart
