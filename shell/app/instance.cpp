#include "shell/app/instance.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/io/io.h"
#include "common/plist/plist.h"
#include "common/process/process.h"
#include "core/store/files.h"
#include "shell/update/watch.h"

extern char** environ;

namespace quillon::app {
namespace {

constexpr std::size_t kMaxPlist = 1 << 20;

std::optional<std::string> read_small_file(const std::string& path, std::size_t limit) {
  store::OSFS fs;
  auto bytes = store::ReadFile(fs, path, static_cast<std::int64_t>(limit));
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::string> read_link(const std::string& path) {
  std::vector<char> buf(4096);
  const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

// The fourth field of /proc/<pid>/stat; the command name before it may hold anything, so the
// fields are counted from its closing parenthesis.
std::optional<pid_t> parent_of(const std::string& stat_text) {
  const std::size_t close = stat_text.rfind(')');
  if (close == std::string::npos || close + 4 > stat_text.size()) return std::nullopt;
  const char* p = stat_text.c_str() + close + 2;  // the state letter
  if (*p == '\0' || p[1] != ' ') return std::nullopt;
  char* end = nullptr;
  const long v = std::strtol(p + 2, &end, 10);
  if (end == p + 2) return std::nullopt;
  return static_cast<pid_t>(v);
}

}  // namespace

std::optional<std::string> bundle_identifier(std::string_view plist) {
  return plist::TopLevelString(plist, "CFBundleIdentifier");
}

std::optional<std::string> bundle_of(std::string_view executable) {
  std::filesystem::path p(executable);
  for (p = p.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
    if (p.extension() == ".app") return p.string();
  }
  return std::nullopt;
}

bool find_running_copies(const ProcessScan& scan) {
  const pid_t self = scan.self != 0 ? scan.self : ::getpid();
  const uid_t uid = scan.uid != static_cast<uid_t>(-1) ? scan.uid : ::getuid();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(scan.proc.c_str()), ::closedir);
  if (!dir) return false;
  std::map<std::string, bool> seen;  // bundle folder -> names the earlier product
  while (const dirent* e = ::readdir(dir.get())) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == self) continue;
    const std::string base = scan.proc + "/" + e->d_name;
    struct stat st {};
    if (::stat(base.c_str(), &st) != 0 || st.st_uid != uid) continue;
    const auto exe = read_link(base + "/exe");
    if (!exe) continue;
    const auto stat_text = read_small_file(base + "/stat", 4096);
    if (stat_text) {
      if (auto parent = parent_of(*stat_text); parent && *parent == self) continue;
    }
    const auto bundle = bundle_of(*exe);
    if (!bundle) continue;
    auto it = seen.find(*bundle);
    if (it == seen.end()) {
      const auto plist = read_small_file(*bundle + "/Contents/Info.plist", kMaxPlist);
      const auto id = plist ? bundle_identifier(*plist) : std::nullopt;
      it = seen.emplace(*bundle, id && *id == kEarlierBundleId).first;
    }
    if (it->second) return true;
  }
  // The system's list of running applications by bundle identifier has no counterpart here.
  return false;
}

void relaunch(const std::string& executable, const std::string& logs) {
  if (executable.empty()) return;
  // After an update's swap, a watcher starts the new tree and puts the old one back when the new
  // shell does not come up.
  const std::string error_log = logs.empty() ? std::string() : logs + "/" + std::string(kNewShellErrorLog);
  if (update::relaunch_installed(executable, kNewShellGrace, error_log)) return;
  process::Command cmd;
  cmd.Program = "/bin/sh";
  cmd.Args = {"-c", "sleep 1; exec \"$1\"", "brindle-relaunch", executable};
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) cmd.Env.emplace_back(*e);
  auto started = process::Start(cmd);
  if (!started) return;
  // Never waited for, and never killed by its handle on the way out: the handle is kept for the
  // rest of the process.
  static std::mutex mu;
  static auto* kept = new std::vector<std::unique_ptr<process::Process>>();
  std::lock_guard lock(mu);
  kept->push_back(std::move(*started));
}

}  // namespace quillon::app
