/*
 * Checks folder and language resolution against fixed environments that env_of builds from maps,
 * so the results do not depend on the machine's variables. The one exception is the home lookup
 * through the user database, which only requires an absolute path.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "shell/host/host.h"

namespace quillon::host {
namespace {

// The map sits in a shared_ptr that the returned function holds, so the c_str pointers it hands
// out stay valid while any copy of the Getenv exists.
Getenv env_of(std::map<std::string, std::string> vars) {
  auto shared = std::make_shared<std::map<std::string, std::string>>(std::move(vars));
  return [shared](const char* name) -> const char* {
    auto it = shared->find(name);
    return it == shared->end() ? nullptr : it->second.c_str();
  };
}

TEST(Folders, FollowTheBaseDirectoryRules) {
  auto f = resolve_folders("com.norvik.quillon", env_of({{"HOME", "/home/ann"}}));
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->data, "/home/ann/.local/share/com.norvik.quillon");
  EXPECT_EQ(f->logs, "/home/ann/.local/state/com.norvik.quillon/logs");
  EXPECT_EQ(f->home, "/home/ann");
  EXPECT_EQ(f->cache, "/home/ann/.cache/com.norvik.quillon");

  // Data and state bases given as absolute paths replace the defaults, while cache, with no
  // variable set, still falls under home.
  f = resolve_folders("com.norvik.quillon.dev",
                      env_of({{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "/d"}, {"XDG_STATE_HOME", "/s"}}));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data, "/d/com.norvik.quillon.dev");
  EXPECT_EQ(f->logs, "/s/com.norvik.quillon.dev/logs");
  EXPECT_EQ(f->cache, "/home/ann/.cache/com.norvik.quillon.dev");

  // A relative base is ignored, as the rules say.
  f = resolve_folders(
      "q",
      env_of({{"HOME", "/h"}, {"XDG_DATA_HOME", "rel"}, {"XDG_STATE_HOME", ""}, {"XDG_CACHE_HOME", "/c"}}));
  ASSERT_TRUE(f);
  // The relative data base and the empty state base both fall back under home; only the absolute
  // cache base is used.
  EXPECT_EQ(f->cache, "/c/q");
  EXPECT_EQ(f->data, "/h/.local/share/q");
  EXPECT_EQ(f->logs, "/h/.local/state/q/logs");

  // An identifier with a slash and an empty one must both fail, even when a good home is
  // available.
  EXPECT_FALSE(resolve_folders("../x", env_of({{"HOME", "/h"}})));
  EXPECT_FALSE(resolve_folders("", env_of({{"HOME", "/h"}})));
}

TEST(Folders, HomeWithoutTheVariableComesFromTheUserDatabase) {
  // An empty environment forces the user database path; the home folder differs from machine to
  // machine, so only its leading slash is checked.
  auto h = home_folder(env_of({}));
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->front(), '/');
}

TEST(Languages, FollowGettextsOrder) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> want;
  };
  // The cases check that LC_ALL outranks LC_MESSAGES, which outranks LANG, that codeset and
  // modifier are cut off, and that a C or POSIX locale or no locale at all gives an empty list.
  const Case cases[] = {
      {{}, {}},
      {{{"LANG", "fr_CA.UTF-8"}}, {"fr_CA"}},
      {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "it_IT@euro"}}, {"it_IT"}},
      {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "it_IT"}, {"LC_ALL", "es_ES.UTF-8"}}, {"es_ES"}},
      {{{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "fr:en::C"}}, {"fr", "en"}},
      // LANGUAGE counts only with a real locale.
      {{{"LANG", "C.UTF-8"}, {"LANGUAGE", "fr"}}, {}},
      {{{"LANGUAGE", "fr"}}, {}},
      {{{"LC_ALL", ""}, {"LANG", "POSIX"}}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(preferred_languages(env_of(c.env)), c.want);
  }
}

}  // namespace
}  // namespace quillon::host
