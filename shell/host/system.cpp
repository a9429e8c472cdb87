/*
 * Builds the shell's menu items and works out, from environment variables read through a Getenv
 * function, where the shell keeps its data, logs and cache and which languages the user prefers.
 * home_folder takes HOME when it is absolute and otherwise the user database entry.
 * resolve_folders puts the identifier under each XDG base directory; a base that is unset, empty
 * or relative falls back to a fixed folder under home. preferred_languages takes the first set
 * variable of LC_ALL, LC_MESSAGES and LANG and, only when that names a language, the LANGUAGE
 * list. The overloads without a Getenv read the process environment.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "shell/host/host.h"

namespace quillon::host {

// Each factory starts from a default MenuItem and sets only the fields its kind uses: a separator
// gets nothing but its kind, and a standard item only an id.
MenuItem MenuItem::action(std::string id, std::string text, bool enabled, std::string accelerator) {
  MenuItem m;
  m.kind = Kind::Action;
  m.id = std::move(id);
  m.text = std::move(text);
  m.enabled = enabled;
  m.accelerator = std::move(accelerator);
  return m;
}

MenuItem MenuItem::separator() {
  MenuItem m;
  m.kind = Kind::Separator;
  return m;
}

MenuItem MenuItem::submenu(std::string text, std::vector<MenuItem> items) {
  MenuItem m;
  m.kind = Kind::Submenu;
  m.text = std::move(text);
  m.items = std::move(items);
  return m;
}

MenuItem MenuItem::standard(std::string id) {
  MenuItem m;
  m.kind = Kind::Standard;
  m.id = std::move(id);
  return m;
}

namespace {

// An unset variable and an empty one both come back as an empty view, so every caller treats them
// alike.
std::string_view env(const Getenv& getenv, const char* name) {
  const char* v = getenv(name);
  return v == nullptr ? std::string_view{} : std::string_view(v);
}

// The base directory rules ignore a relative value.
std::string base_folder(const Getenv& getenv, const char* name, const std::string& home,
                        const char* fallback) {
  std::string_view v = env(getenv, name);
  // Example: XDG_DATA_HOME set to "rel" with home /h gives /h/.local/share, and an empty value
  // falls back the same way.
  if (!v.empty() && v.front() == '/') return std::string(v);
  return home + "/" + fallback;
}

Getenv process_env() {
  return [](const char* name) { return std::getenv(name); };
}

}  // namespace

Result<std::string> home_folder(const Getenv& getenv) {
  std::string_view h = env(getenv, "HOME");
  // A relative or empty HOME is passed over in favour of the user database entry for the real user
  // id.
  if (!h.empty() && h.front() == '/') return std::string(h);
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // getpwuid_r reports failure when its strings need more than the 16384-byte buffer; that case, a
  // missing entry and a relative directory all end in the error below.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::string(found->pw_dir);
  }
  return Fail(Error("the home folder could not be found"));
}

Result<Folders> resolve_folders(std::string_view identifier, const Getenv& getenv) {
  // The identifier becomes a single path component under each base, so an empty name, a name with
  // a slash, "." and ".." are refused.
  if (identifier.empty() || identifier.find('/') != std::string_view::npos || identifier == "." ||
      identifier == "..") {
    return Fail(Error("the application identifier is not a folder name"));
  }
  // Home is looked up before any base, so a missing home fails the call even when every XDG
  // variable is set.
  auto home = home_folder(getenv);
  if (!home) return Fail(home.error());
  Folders f;
  f.data = base_folder(getenv, "XDG_DATA_HOME", *home, ".local/share") + "/" + std::string(identifier);
  f.logs =
      base_folder(getenv, "XDG_STATE_HOME", *home, ".local/state") + "/" + std::string(identifier) + "/logs";
  f.home = *home;
  f.cache = base_folder(getenv, "XDG_CACHE_HOME", *home, ".cache") + "/" + std::string(identifier);
  return f;
}

Result<Folders> resolve_folders(std::string_view identifier) {
  return resolve_folders(identifier, process_env());
}

std::vector<std::string> preferred_languages(const Getenv& getenv) {
  std::string_view locale;
  // The first non-empty variable wins, so an LC_ALL set to the empty string does not hide LANG.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    locale = env(getenv, name);
    if (!locale.empty()) break;
  }
  // Codeset and modifier say nothing about the language.
  auto clean = [](std::string_view e) { return std::string(e.substr(0, e.find_first_of(".@"))); };
  auto names_language = [&](std::string_view e) { return !e.empty() && e != "C" && e != "POSIX"; };
  std::vector<std::string> out;
  // Example: LANG=C.UTF-8 cleans to "C", so the result is empty and LANGUAGE is never read.
  if (!names_language(clean(locale))) return out;
  // As gettext does: LANGUAGE counts only while a real locale is set.
  std::string_view list = env(getenv, "LANGUAGE");
  // Walks the colon-separated list, skipping empty, C and POSIX entries: "fr:en::C" yields fr and
  // en.
  while (!list.empty()) {
    std::size_t colon = list.find(':');
    std::string e = clean(list.substr(0, colon));
    if (names_language(e)) out.push_back(std::move(e));
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  // With no usable LANGUAGE entry, the locale's own language stands alone, as "fr_CA.UTF-8" gives
  // fr_CA.
  if (out.empty()) out.push_back(clean(locale));
  return out;
}

std::vector<std::string> preferred_languages() { return preferred_languages(process_env()); }

}  // namespace quillon::host
