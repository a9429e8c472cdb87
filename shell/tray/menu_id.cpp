/*
 * Turns a tray menu item id back into the orchestrator action it names. An id is either "start:"
 * plus a language code, "retry:" or "recent:" plus an unsigned 64-bit index, or one of a fixed set
 * of exact names. Anything else gives nullopt, including a known prefix with an unknown code or a
 * bad number.
 */
#include "shell/tray/menu_id.h"

#include <charconv>

namespace quillon::tray {

namespace {

using namespace orchestrator;

// An optional "+", then one or more ASCII digits, within 64 bits.
std::optional<std::uint64_t> index_of(std::string_view text) {
  // Only one leading '+' is dropped, because from_chars does not accept a sign; "++1" then fails
  // the digit check below.
  if (text.starts_with('+')) text.remove_prefix(1);
  // Empty text, as from "retry:" or "recent:+", and text whose first byte is not a digit, such as
  // " 1" or "-1", give none.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // An overflow sets ec, and trailing bytes leave end short, so "18446744073709551616" and "1x"
  // both give none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

std::optional<MenuAction> parse_menu_id(std::string_view id) {
  // substr(6) skips the six bytes of "start:". A bare "start" has no colon, falls through to the
  // fixed table, matches nothing there, and gives none.
  if (id.starts_with("start:")) {
    const std::string_view code = id.substr(6);
    // Only these five languages are accepted, and the code must equal language_code of one of them
    // exactly.
    for (auto l :
         {StartLanguage::It, StartLanguage::En, StartLanguage::Es, StartLanguage::Fr, StartLanguage::Auto}) {
      if (code == language_code(l)) return action::Start{l};
    }
    return std::nullopt;
  }
  if (id.starts_with("retry:")) {
    if (auto n = index_of(id.substr(6))) return action::Retry{*n};
    return std::nullopt;
  }
  // Built once on first use. Exact byte comparison makes "Quit" differ from "quit".
  static const std::pair<std::string_view, MenuAction> kFixed[] = {
      {"stop", action::Stop{}},
      {"open_recordings", action::OpenRecordings{}},
      {"doctor", action::Doctor{}},
      {"settings", action::Settings{}},
      {"about", action::About{}},
      {"restart_engine", action::RestartEngine{}},
      {"retry_models", action::RetryModels{}},
      {"retry_all", action::RetryAll{}},
      {"update_install", action::UpdateInstall{}},
      {"models_update", action::ModelsUpdate{}},
      {"permissions", action::Permissions{}},
      {"quit", action::Quit{}},
  };
  for (const auto& [name, a] : kFixed) {
    if (id == name) return a;
  }
  // Checked after the fixed names; "recent:" with a bad index falls through to nullopt.
  if (id.starts_with("recent:")) {
    if (auto n = index_of(id.substr(7))) return action::Recent{*n};
  }
  return std::nullopt;
}

}  // namespace quillon::tray
