/*
 * File helpers for store tests that act on real paths directly through the filesystem and POSIX
 * calls, not through the store. Write, mode, time and listing helpers let a test build a folder
 * layout and then inspect it.
 */
#pragma once
// Shared helpers of the store tests: file fixtures in real temporary folders.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/store/clock.h"
#include "tests/fixtures/tempdir.h"

namespace quillon::store::testing {

using fixtures::TempDir;

inline void WriteText(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // Parent folders are created first, and binary mode writes the bytes unchanged.
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void MakeDir(const std::string& path) { std::filesystem::create_directories(path); }

inline void Symlink(const std::string& target, const std::string& link) {
  // A failing gtest ASSERT returns only from this helper, so a caller that must stop has to check
  // for a fatal failure itself.
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

inline std::uint32_t ModeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Sets the modification time of `path` itself (not of a link's target).
inline void SetMtime(const std::string& path, Time t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts[2];
  // Nanoseconds since the epoch are split into seconds and a remainder, and both the access and
  // modification times are set to the result.
  ts[0].tv_sec = ts[1].tv_sec = ns / 1'000'000'000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory order is unspecified, so names are sorted for comparison; "." and ".." are never
  // listed.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quillon::store::testing
