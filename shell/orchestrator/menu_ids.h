// Menu item ids and the actions they stand for: one table, read both by the menu that prints the
// ids and by the parser that turns a clicked id back into its action.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/orchestrator/state.h"

namespace quillon::orchestrator {

// The ids that stand for one action without a parameter.
struct FixedMenuId {
  std::string_view id;
  MenuAction action;
};
std::span<const FixedMenuId> fixed_menu_ids();

// The id of `action`: "start:<language code>", "retry:<index>", "recent:<index>" or the table's;
// empty for an action that no menu item carries (reopen).
std::string menu_id(const MenuAction& action);

// Ids are compared byte for byte; an id that names no action (including "start" of the disabled
// "Starting…" item) gives none.
std::optional<MenuAction> parse_menu_id(std::string_view id);

}  // namespace quillon::orchestrator
