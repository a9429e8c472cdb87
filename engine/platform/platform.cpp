/*
 * Reports which Linux system the process runs on, by parsing an os-release file, and where its own
 * executable lies. RememberStart records argv[0] and the working folder so that Executable can
 * fall back on them when process::SelfExecutable gives nothing; it must run before that fallback
 * can work.
 */
#include "engine/platform/platform.h"

#include <limits.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common/process/process.h"
#include "core/store/path.h"

namespace quillon::platform {
namespace {

// Set by RememberStart and read by Executable; an empty value means nothing was recorded.
std::string g_argv0;
std::string g_start_dir;

// One os-release value: unquoted, or in single or double quotes with backslash escapes.
std::string Unquote(std::string_view v) {
  // Only a matching pair of quotes at both ends is stripped; a lone or mismatched quote is kept as
  // text.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    const char q = v.front();
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      // Backslash escapes apply only inside double quotes, so "a\"b" gives a"b, and a backslash
      // that ends the value is kept.
      if (q == '"' && v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

}  // namespace

OSVersion FromOSRelease(std::string_view text) {
  std::string name, id, version;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    // Later lines overwrite earlier values of the same key.
    if (eq == std::string::npos || line.starts_with('#')) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = Unquote(std::string_view(line).substr(eq + 1));
    if (key == "NAME") name = value;
    if (key == "ID") id = value;
    if (key == "VERSION_ID") version = value;
  }
  OSVersion os;
  os.Name = !name.empty() ? name : !id.empty() ? id : "Linux";
  os.Version = version;
  if (id == "debian") os.Minimum = 12;
  return os;
}

OSVersion OperatingSystem() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream f(path);
    if (!f) continue;
    std::stringstream ss;
    ss << f.rdbuf();
    return FromOSRelease(ss.str());
  }
  // When neither file opens, the empty text yields the name "Linux", no version and no minimum.
  return FromOSRelease("");
}

void RememberStart(std::string_view argv0) {
  g_argv0 = std::string(argv0);
  char buf[PATH_MAX];
  // If getcwd fails, the start folder stays empty and a relative argv[0] later yields none.
  if (::getcwd(buf, sizeof buf) != nullptr) g_start_dir = buf;
}

std::optional<std::string> Executable() {
  if (auto exe = process::SelfExecutable()) return std::move(*exe);
  if (g_argv0.empty()) return std::nullopt;
  if (store::IsAbsPath(g_argv0)) return g_argv0;
  if (g_start_dir.empty()) return std::nullopt;
  std::string_view rel = g_argv0;
  if (rel.starts_with("./")) rel.remove_prefix(2);
  // For example, start folder "/w" and "./bin/q" give "/w/bin/q".
  return store::JoinPath({g_start_dir, rel});
}

}  // namespace quillon::platform
