#pragma once
// The languages a recording is started in from the tray, and the ones its consent notice is
// written in: one table, so that the menu, its ids, the settings the shell reads and the system's
// preferred language can never disagree on which codes exist.
#include <array>
#include <string_view>

namespace quillon::shell_config {

struct Language {
  std::string_view code;  // what the settings, the capture program and the menu ids carry
  std::string_view name;  // the menu's "Start recording — <name>"
  char menu_key;          // the menu item's accelerator
};

// In the tray's order. The last row leaves the language to the engine's guess: there is no consent
// notice in it, so it is never a consent language.
inline constexpr std::array<Language, 5> kLanguages = {{
    {"it", "Italiano", 'i'},
    {"en", "English", 'e'},
    {"es", "Español", 's'},
    {"fr", "Français", 'f'},
    {"auto", "Auto detect", 'a'},
}};
inline constexpr std::string_view kAutoLanguage = "auto";

// The row of a code; none for anything else (codes compare exactly).
constexpr const Language* find_language(std::string_view code) {
  for (const Language& l : kLanguages) {
    if (l.code == code) return &l;
  }
  return nullptr;
}

// "it", "en", "es" or "fr": the values of the consent language setting (ui.consent_language).
constexpr bool is_consent_language(std::string_view code) {
  return code != kAutoLanguage && find_language(code) != nullptr;
}

}  // namespace quillon::shell_config
