// The tray menu and the status title as values, computed from the state and the current instant.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shell/orchestrator/state.h"

namespace quillon::orchestrator {

namespace entry {
struct Item {
  std::string id;
  std::string label;
  bool enabled = true;
  std::optional<char> key;
  friend bool operator==(const Item&, const Item&) = default;
};
// An item whose id is built at run time ("retry:<n>", "recent:<n>"): always enabled, no key.
struct Action {
  std::string id;
  std::string label;
  friend bool operator==(const Action&, const Action&) = default;
};
struct Info {
  std::string text;
  friend bool operator==(const Info&, const Info&) = default;
};
struct Separator {
  friend bool operator==(const Separator&, const Separator&) = default;
};
}  // namespace entry
using MenuEntry = std::variant<entry::Item, entry::Action, entry::Info, entry::Separator>;

struct MenuModel {
  std::vector<MenuEntry> entries;
  std::string title;
  bool recording = false;
  friend bool operator==(const MenuModel&, const MenuModel&) = default;
};

}  // namespace quillon::orchestrator

namespace quillon::orchestrator::state {

// Under the download line while the engine cannot reach the models' server and keeps trying.
inline constexpr std::string_view kModelsRetrying = "Cannot reach the download server — Quillon keeps trying";

MenuModel menu_model(const OrchestratorState& s, Instant now);

// The job whose progress the menu and title show.
const JobEntry* current_job(const OrchestratorState& s);
std::string phase_label(std::string_view phase);
std::string short_title(const std::optional<std::string>& name);
bool models_update_entries(const OrchestratorState& s, std::vector<MenuEntry>& entries);
MenuEntry menu_entry(std::string id, std::string label, bool enabled, std::optional<char> key);
// "2026-03-05 14:07" for a session id that begins with a date and time, else the id itself.
std::string session_display_name(std::string_view session_id);

}  // namespace quillon::orchestrator::state
