/*
 * Checks the parsing and printing of menu ids. One table of ids is compared against the parsed
 * actions. A round-trip test prints an id for every action, including every fixed table entry, and
 * parses it back.
 */
#include "shell/orchestrator/menu_ids.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillon::orchestrator {
namespace {

TEST(MenuId, Parse) {
  // Parsing is case sensitive ("Quit" gives none). Each numeric id accepts at most one leading '+'
  // and values up to 2^64−1. A sign after the '+', a space, trailing characters or an empty number
  // all give none.
  const std::pair<const char*, std::optional<MenuAction>> cases[] = {
      {"start:it", action::Start{StartLanguage::It}},
      {"start:auto", action::Start{StartLanguage::Auto}},
      {"start:de", std::nullopt},
      {"start", std::nullopt},
      {"stop", action::Stop{}},
      {"quit", action::Quit{}},
      {"Quit", std::nullopt},
      {"retry_all", action::RetryAll{}},
      {"retry_models", action::RetryModels{}},
      {"retry:0", action::Retry{0}},
      {"retry:+12", action::Retry{12}},
      {"retry:18446744073709551615", action::Retry{18446744073709551615u}},
      {"retry:18446744073709551616", std::nullopt},
      {"retry:-1", std::nullopt},
      {"retry:", std::nullopt},
      {"retry: 1", std::nullopt},
      {"retry:1x", std::nullopt},
      {"recent:3", action::Recent{3}},
      {"recent:+", std::nullopt},
      {"models_update", action::ModelsUpdate{}},
      {"permissions", action::Permissions{}},
      {"", std::nullopt},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(parse_menu_id(id), want) << id;
}

TEST(MenuId, EveryActionPrintsAnIdThatParsesBackToIt) {
  std::vector<MenuAction> actions = {action::Retry{0}, action::Retry{18446744073709551615u},
                                     action::Recent{7}};
  for (auto l :
       {StartLanguage::It, StartLanguage::En, StartLanguage::Es, StartLanguage::Fr, StartLanguage::Auto})
    actions.push_back(action::Start{l});
  for (const FixedMenuId& f : fixed_menu_ids()) {
    // Each table action must print as its own id, which holds only while no two table entries
    // share an alternative.
    EXPECT_EQ(menu_id(f.action), f.id);
    actions.push_back(f.action);
  }
  // The check covers both extremes of the 64-bit index, so neither printing nor parsing may lose
  // digits.
  for (const MenuAction& a : actions) EXPECT_EQ(parse_menu_id(menu_id(a)), a) << menu_id(a);
  // Reopen is carried by no menu item, so it prints as the empty id.
  EXPECT_EQ(menu_id(action::Reopen{}), "");
}

}  // namespace
}  // namespace quillon::orchestrator
