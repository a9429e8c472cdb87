#include "core/store/clean.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "common/thread/thread.h"
#include "core/store/path.h"
#include "core/store/session.h"

namespace quillon::store {

namespace {

using namespace std::chrono_literals;

constexpr auto kTempAge = 10min;
constexpr auto kRecentFolder = std::chrono::hours(24 * 7);
constexpr auto kLogAge = std::chrono::hours(24 * 30);
// A recordings folder of thousands of sessions written within the week means tens of thousands
// of folders to list, each a few system calls that mostly wait on the kernel: walkers side by side
// shorten the sweep. Small folders are walked on the caller's thread.
constexpr std::size_t kMaxWalkers = 8;
constexpr std::size_t kFoldersPerWalker = 256;

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

int CleanFolder(FS& fs, Time now, const std::string& folder, int depth) {
  auto entries = fs.ReadDir(folder);
  if (!entries) return 0;
  int removed = 0;
  for (const auto& e : *entries) {
    if (e.IsSymlink()) continue;
    const std::string path = JoinPath({folder, e.name});
    if (e.IsDir()) {
      if (depth > 0) removed += CleanFolder(fs, now, path, depth - 1);
      continue;
    }
    if (!e.IsRegular() || !IsTempName(e.name)) continue;
    auto info = fs.Lstat(path);
    if (!info || now - info->mtime <= kTempAge) continue;
    if (fs.Remove(path)) ++removed;
  }
  return removed;
}

}  // namespace

bool IsTempName(std::string_view name) {
  // "." + at least one byte of name + "." + 12 hex digits + ".tmp"
  constexpr std::size_t kSuffix = 1 + 12 + 4;
  if (name.size() < 1 + 1 + kSuffix || name[0] != '.' || !name.ends_with(".tmp")) return false;
  const std::string_view tail = name.substr(name.size() - kSuffix);
  if (tail[0] != '.') return false;
  for (std::size_t i = 1; i <= 12; ++i) {
    if (!IsLowerHex(tail[i])) return false;
  }
  return true;
}

int CleanTemps(FS& fs, Clock& clock, const std::vector<std::string>& folders, const std::string& recordings) {
  const Time now = clock.Now();
  int removed = 0;
  for (const auto& f : folders) removed += CleanFolder(fs, now, f, 4);
  if (recordings.empty()) return removed;
  removed += CleanFolder(fs, now, recordings, 0);
  auto entries = fs.ReadDir(recordings);
  if (!entries) return removed;
  std::vector<std::string> folders_inside;
  for (const auto& e : *entries) {
    if (e.IsDir() && !e.IsSymlink()) folders_inside.push_back(JoinPath({recordings, e.name}));
  }
  std::atomic<int> total{removed};
  const std::size_t walkers =
      std::min({kMaxWalkers, std::max<std::size_t>(1, std::thread::hardware_concurrency()),
                folders_inside.size() / kFoldersPerWalker + 1});
  ParallelFor("store-clean", folders_inside.size(), walkers, [&](std::size_t i) {
    auto info = fs.Lstat(folders_inside[i]);
    // Folders left alone for a week are not walked at all: a big recordings folder stays cheap.
    if (!info || now - info->mtime > kRecentFolder) return;
    total += CleanFolder(fs, now, folders_inside[i], 4);
  });
  return total;
}

int CleanLogs(std::shared_ptr<FS> fs, Clock& clock, const std::string& recordings) {
  if (recordings.empty()) return 0;
  auto sessions = List(fs, recordings);
  if (!sessions) return 0;
  const Time now = clock.Now();
  int removed = 0;
  for (const auto& s : *sessions) {
    if (s.Layout != 3) continue;
    const std::string logs = JoinPath({s.Dir, kStateDir, "logs"});
    auto entries = fs->ReadDir(logs);
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (!e.IsRegular()) continue;
      const std::string path = JoinPath({logs, e.name});
      auto info = fs->Lstat(path);
      if (!info || now - info->mtime <= kLogAge) continue;
      if (fs->Remove(path)) ++removed;
    }
  }
  return removed;
}

}  // namespace quillon::store
