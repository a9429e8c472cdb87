#pragma once
// The languages a recording can be made in: the one table that the settings check, the engine's
// command line, capture options, recogniser and language guess, the usage statistics and the
// shell's tray menu and consent language all read, so none of them can offer or accept a code the
// others do not know. (whisper's own list of every language it can recognise is another thing.)
#include <array>
#include <string>
#include <string_view>

namespace quillon::config {

struct Language {
  std::string_view code;  // what the settings, session.json, the command line and the menu ids carry
  std::string_view name;  // the tray's "Start recording — <name>"
  char menu_key;          // the tray item's accelerator
};

// In the order every list of them is shown and the language guess prefers them on equal counts.
// The last row leaves the language to the engine's guess: nothing is spoken in it, so it is no
// consent language.
inline constexpr std::array<Language, 5> kLanguages = {{
    {"it", "Italiano", 'i'},
    {"en", "English", 'e'},
    {"es", "Español", 's'},
    {"fr", "Français", 'f'},
    {"auto", "Auto detect", 'a'},
}};
inline constexpr std::string_view kAutoLanguage = "auto";

// The row of a code; none for anything else (codes compare exactly: "EN" and " en" are no code).
constexpr const Language* FindLanguage(std::string_view code) {
  for (const Language& l : kLanguages) {
    if (l.code == code) return &l;
  }
  return nullptr;
}

// A language a recording is spoken in: every row but "auto". These are also the values of the
// consent language (ui.consent_language), since the notice exists in each of them.
constexpr bool IsSpokenLanguage(std::string_view code) {
  return code != kAutoLanguage && FindLanguage(code) != nullptr;
}

// The codes in the table's order joined by `separator`, "auto" only when `with_auto`:
// "it, en, es, fr, auto" for the messages that list them.
inline std::string JoinLanguageCodes(std::string_view separator, bool with_auto) {
  std::string out;
  for (const Language& l : kLanguages) {
    if (!with_auto && l.code == kAutoLanguage) continue;
    if (!out.empty()) out += separator;
    out += l.code;
  }
  return out;
}

namespace languages_detail {
// Two rows with one code or one accelerator would leave a tray item unreachable, and the tray offers
// the engine's guess last.
constexpr bool RowsAreSound() {
  for (std::size_t i = 0; i < kLanguages.size(); ++i) {
    for (std::size_t j = i + 1; j < kLanguages.size(); ++j) {
      if (kLanguages[i].code == kLanguages[j].code || kLanguages[i].menu_key == kLanguages[j].menu_key) {
        return false;
      }
    }
  }
  return kLanguages.back().code == kAutoLanguage;
}
}  // namespace languages_detail
static_assert(languages_detail::RowsAreSound());

}  // namespace quillon::config
