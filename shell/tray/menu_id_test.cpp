/*
 * Table-driven check of parse_menu_id: each id is parsed and compared with the expected action or
 * none, and the id is printed when a case fails. The cases cover each prefix form, case-sensitive
 * fixed names, the upper bound of a 64-bit index, signs, spaces, trailing bytes and the empty id.
 */
#include "shell/tray/menu_id.h"

#include <gtest/gtest.h>

namespace quillon::tray {
namespace {

using namespace orchestrator;

TEST(MenuId, Parse) {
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

}  // namespace
}  // namespace quillon::tray
