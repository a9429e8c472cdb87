// Menu item ids back into the actions they stand for.
#pragma once

#include <optional>
#include <string_view>

#include "shell/orchestrator/state.h"

namespace quillon::tray {

// Ids are compared byte for byte; an id that names no action (including "start" of the disabled
// "Starting…" item) gives none.
std::optional<orchestrator::MenuAction> parse_menu_id(std::string_view id);

}  // namespace quillon::tray
