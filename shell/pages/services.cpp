#include "shell/pages/services.h"

#include <unistd.h>

#include "common/process/process.h"
#include "shell/pages/one_answer.h"

extern char** environ;

namespace quillon::pages {

using json::Value;

Value to_json(const CommandError& error) {
  return Value::Object({{"kind", Value::String(error.Kind)}, {"message", Value::String(error.Message)}});
}

CommandError page_error(std::string_view kind, std::string_view message) {
  return CommandError{kind, std::string(message)};
}

Value KeyOutcome::to_json() const {
  std::vector<json::Member> m{{"ok", Value::Bool(ok)}};
  if (reason) m.push_back({"reason", Value::String(*reason)});
  if (message) m.push_back({"message", Value::String(*message)});
  if (warning) {
    m.push_back({"warning", Value::Object({{"reason", Value::String(warning->reason)},
                                           {"message", Value::String(warning->message)}})});
  }
  return Value::Object(std::move(m));
}

void ModelsProgressStore::route(const std::string& method, const Value& params) {
  if (method != "models.progress" || !params.IsObject()) return;
  const Value* name = params.FindExact("name");
  if (name == nullptr || !name->IsString()) return;
  std::lock_guard lock(mu_);
  auto it = entries_.find(name->Str());
  if (it != entries_.end()) {
    it->second = params;
  } else if (entries_.size() < kMaxNames) {
    entries_.emplace(name->Str(), params);
  }
}

Value ModelsProgressStore::snapshot() const {
  std::vector<json::Member> members;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, params] : entries_) members.push_back({name, params});
  }
  return Value::SortedObject(std::move(members));
}

std::vector<SettingsTool> default_settings_tools() {
  return {{"/usr/bin/gnome-control-center", {"sound"}}, {"/usr/bin/pavucontrol", {}}};
}

SystemServices desktop_services(host::Desktop& desktop, std::vector<SettingsTool> settings_tools) {
  SystemServices s;
  s.copy_to_clipboard = [&desktop](const std::string& text) { return desktop.copy_to_clipboard(text); };
  s.open_with_system = [&desktop](const std::string& target) { desktop.open_with_system(target); };
  s.choose_folder = [&desktop](const std::string& title) -> std::optional<std::string> {
    // The dialog lives on the main thread: waiting there would wait forever.
    if (desktop.on_main_thread()) return std::nullopt;
    OneAnswer<std::optional<std::string>> chosen(std::nullopt);
    auto future = chosen.future();
    if (!desktop.run_on_main(
            [&desktop, title, send = chosen.sender()] { desktop.choose_folder(title, send); })) {
      return std::nullopt;
    }
    return future.get();
  };
  // Linux has no per-permission pane: both permissions live in the sound settings of the desktop.
  s.open_permission_settings = [tools = std::move(settings_tools)](const std::string&) {
    for (const SettingsTool& tool : tools) {
      if (::access(tool.program.c_str(), X_OK) != 0) continue;
      process::Command cmd;
      cmd.Program = tool.program;
      cmd.Args = tool.args;
      for (char** e = environ; e != nullptr && *e != nullptr; ++e) cmd.Env.emplace_back(*e);
      if (auto p = process::Start(cmd)) (void)(*p)->Wait();
      return;
    }
  };
  return s;
}

}  // namespace quillon::pages
