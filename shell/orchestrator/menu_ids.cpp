/*
 * Converts menu actions to the string ids the tray menu carries and back again. menu_id prints an
 * action that has a parameter as its prefix followed by a language code or a number, and finds
 * every other action in the fixed table by its variant alternative. parse_menu_id tries the
 * "start:" and "retry:" prefixes first, then the exact ids in the table, then "recent:". Both
 * directions read the same table, so an entry added there is printed and parsed in the same way.
 */
#include "shell/orchestrator/menu_ids.h"

#include <fmt/format.h>

#include <charconv>

#include "core/config/languages.h"

namespace quillon::orchestrator {

namespace {

// The prefixes of the ids that carry a parameter.
constexpr std::string_view kStart = "start:";
constexpr std::string_view kRetry = "retry:";
constexpr std::string_view kRecent = "recent:";

// An optional "+", then one or more ASCII digits, within 64 bits.
std::optional<std::uint64_t> index_of(std::string_view text) {
  // std::from_chars does not accept a '+', so one leading '+' is dropped here: "+12" gives 12.
  if (text.starts_with('+')) text.remove_prefix(1);
  // Requiring a digit first rejects empty text, a lone "+" such as in "recent:+", and any space or
  // second sign placed before the digits.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t n = 0;
  // A value above 2^64−1 sets result_out_of_range, so "18446744073709551616" gives none. Trailing
  // text such as "1x" leaves end short of the text's end and is also rejected.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

std::span<const FixedMenuId> fixed_menu_ids() {
  // The table is a function-local static, built once on the first call, and it is returned as a
  // span over that single array.
  static const FixedMenuId kFixed[] = {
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
  return kFixed;
}

std::string menu_id(const MenuAction& action) {
  if (const auto* start = std::get_if<action::Start>(&action))
    return fmt::format("{}{}", kStart, language_code(start->language));
  if (const auto* retry = std::get_if<action::Retry>(&action))
    return fmt::format("{}{}", kRetry, retry->index);
  if (const auto* recent = std::get_if<action::Recent>(&action))
    return fmt::format("{}{}", kRecent, recent->index);
  // The table's actions carry nothing, so the alternative alone tells them apart.
  for (const FixedMenuId& f : fixed_menu_ids()) {
    // The first table entry with the same alternative wins. An action with no entry, such as
    // Reopen, falls through to the empty id.
    if (f.action.index() == action.index()) return std::string(f.id);
  }
  return {};
}

std::optional<MenuAction> parse_menu_id(std::string_view id) {
  if (id.starts_with(kStart)) {
    const config::Language* l = config::FindLanguage(id.substr(kStart.size()));
    if (l == nullptr) return std::nullopt;
    // The enum value is the language's position in config::kLanguages, so StartLanguage must list
    // the languages in the same order as that array. A code that FindLanguage does not know, such
    // as "de", gives none.
    return action::Start{static_cast<StartLanguage>(l - config::kLanguages.data())};
  }
  if (id.starts_with(kRetry)) {
    if (auto n = index_of(id.substr(kRetry.size()))) return action::Retry{*n};
    return std::nullopt;
  }
  for (const FixedMenuId& f : fixed_menu_ids()) {
    // A bare "start" matches no table id and no prefix, so it gives none.
    if (id == f.id) return f.action;
  }
  if (id.starts_with(kRecent)) {
    if (auto n = index_of(id.substr(kRecent.size()))) return action::Recent{*n};
  }
  return std::nullopt;
}

}  // namespace quillon::orchestrator
