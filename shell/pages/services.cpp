/*
 * Builds the system services a page uses: clipboard, opening with the system, a folder chooser,
 * and opening sound settings for permissions. It also shapes errors and key outcomes as JSON and
 * keeps the latest model progress per name. The folder chooser hands the dialog to the main thread
 * and blocks on a OneAnswer future, which yields nullopt if the dialog drops its sender unused.
 * Permission settings read the environment and order the settings tools so that those matching
 * XDG_CURRENT_DESKTOP come first. They then try each tool in turn until one opens, recording every
 * try's result for reporting.
 */
#include "shell/pages/services.h"

#include <unistd.h>

#include "common/process/process.h"
#include "common/text/utf8.h"
#include "common/thread/thread.h"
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

// The object always has "ok"; "reason", "message" and "warning" appear only when set.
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

// Only the latest params per name are kept. Once kMaxNames names are stored, new names are dropped
// while known names still update.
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

// Entries are copied under the lock and the sorted object is built outside it, so the lock is held
// only for the copy.
Value ModelsProgressStore::snapshot() const {
  std::vector<json::Member> members;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, params] : entries_) members.push_back({name, params});
  }
  return Value::SortedObject(std::move(members));
}

std::vector<SettingsTool> default_settings_tools(const std::string& bin) {
  auto at = [&bin](std::string_view name) { return bin + "/" + std::string(name); };
  // The desktop-neutral mixers come first among the others: another desktop's control center may
  // refuse to run outside its own session.
  return {
      {{"XFCE", "LXDE"}, at("pavucontrol"), {}},
      {{"LXQt"}, at("pavucontrol-qt"), {}},
      {{"GNOME"}, at("gnome-control-center"), {"sound"}},
      {{"Budgie"}, at("budgie-control-center"), {"sound"}},
      {{"KDE"}, at("kcmshell6"), {"kcm_pulseaudio"}},
      {{"KDE"}, at("kcmshell5"), {"kcm_pulseaudio"}},
      {{"KDE"}, at("systemsettings"), {"kcm_pulseaudio"}},
      {{"MATE"}, at("mate-volume-control"), {}},
      {{"X-Cinnamon", "Cinnamon"}, at("cinnamon-settings"), {"sound"}},
  };
}

// Desktop names are matched case-insensitively, in the colon-separated order given. For example,
// "ubuntu:GNOME" matches nothing for "ubuntu", then moves gnome-control-center first; all untaken
// tools follow in their original order.
std::vector<SettingsTool> settings_tools_for(std::string_view current_desktop,
                                             const std::vector<SettingsTool>& tools) {
  std::vector<SettingsTool> ordered;
  std::vector<bool> taken(tools.size(), false);
  std::string_view rest = current_desktop;
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view name = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // Empty segments, as in "a::b" or a trailing colon, are skipped. A tool listed under several
    // matching names is taken only once.
    if (name.empty()) continue;
    for (std::size_t i = 0; i < tools.size(); ++i) {
      if (taken[i]) continue;
      for (const std::string& desktop : tools[i].desktops) {
        if (text::EqualFold(desktop, name)) {
          ordered.push_back(tools[i]);
          taken[i] = true;
          break;
        }
      }
    }
  }
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (!taken[i]) ordered.push_back(tools[i]);
  }
  return ordered;
}

std::string SettingsOutcome::text() const {
  std::string out;
  for (const Try& t : tried) {
    if (!out.empty()) out += ", ";
    out += t.program + ": " + t.outcome;
  }
  return out;
}

// Returns on the first tool that opens. opened stays false if every tool is missing, fails to
// start or exits with failure within early_exit.
SettingsOutcome open_sound_settings(const std::vector<SettingsTool>& tools, std::string_view current_desktop,
                                    const std::vector<std::string>& env,
                                    std::chrono::milliseconds early_exit) {
  SettingsOutcome out;
  out.desktop = std::string(current_desktop);
  for (const SettingsTool& tool : settings_tools_for(current_desktop, tools)) {
    SettingsOutcome::Try& t = out.tried.emplace_back(SettingsOutcome::Try{tool.program, ""});
    // A program that is absent or not executable is marked "missing" without trying to start it.
    if (::access(tool.program.c_str(), X_OK) != 0) {
      t.outcome = "missing";
      continue;
    }
    process::Command cmd;
    cmd.Program = tool.program;
    cmd.Args = tool.args;
    cmd.Env = env;
    auto started = process::Start(cmd);
    if (!started) {
      t.outcome = "not started: " + started.error().Text();
      continue;
    }
    std::unique_ptr<process::Process> p = std::move(*started);
    // A value here means the process ended within early_exit. A successful early exit still counts
    // as opened.
    if (auto ended = p->WaitFor(early_exit)) {
      if (!ended->Success()) {
        t.outcome = ended->Text();
        continue;
      }
    } else {
      // Still showing its window: reaped when the person closes it.
      try {
        NamedThread("open-settings", [p = std::move(p)] { (void)p->Wait(); }).detach();
      } catch (const std::system_error&) {
        // Left unreaped rather than closing the window in front of the person.
        (void)p.release();
      }
    }
    t.outcome = "opened";
    out.opened = true;
    return out;
  }
  return out;
}

SystemServices desktop_services(host::Desktop& desktop, std::vector<SettingsTool> settings_tools,
                                std::chrono::milliseconds early_exit) {
  SystemServices s;
  s.copy_to_clipboard = [&desktop](const std::string& text) { return desktop.copy_to_clipboard(text); };
  s.open_with_system = [&desktop](const std::string& target) { desktop.open_with_system(target); };
  s.choose_folder = [&desktop](const std::string& title) -> std::optional<std::string> {
    // The dialog lives on the main thread: waiting there would wait forever.
    if (desktop.on_main_thread()) return std::nullopt;
    // The nullopt fallback reaches the future if every copy of the sender is dropped unused, for
    // example when the loop goes away before the dialog answers.
    OneAnswer<std::optional<std::string>> chosen(std::nullopt);
    auto future = chosen.future();
    // If the task cannot be posted, the caller gets nullopt at once instead of waiting.
    if (!desktop.run_on_main(
            [&desktop, title, send = chosen.sender()] { desktop.choose_folder(title, send); })) {
      return std::nullopt;
    }
    return future.get();
  };
  // Linux has no per-permission pane: both permissions live in the sound settings of the desktop.
  s.open_permission_settings = [tools = std::move(settings_tools), early_exit](const std::string&) {
    std::vector<std::string> env;
    std::string current;
    // Copies the whole environment for the child and picks out XDG_CURRENT_DESKTOP; 20 is the
    // length of the prefix "XDG_CURRENT_DESKTOP=".
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      const std::string_view entry = env.emplace_back(*e);
      if (entry.starts_with("XDG_CURRENT_DESKTOP=")) current = entry.substr(20);
    }
    return open_sound_settings(tools, current, env, early_exit);
  };
  return s;
}

}  // namespace quillon::pages
