/*
 * Helpers for the store tests that build and inspect real files in temporary folders, plus a file
 * system that can be made to fail on demand. FaultyFS forwards every operation to an OSFS, but
 * first asks the `fail` hook and returns its error instead when there is one. Files it opens are
 * wrapped in FaultyFile, so later reads, writes, syncs and closes on that file go through the same
 * hook, keyed by the file's name. Leaving `fail` empty makes FaultyFS behave exactly like the real
 * file system.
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
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/store/clock.h"
#include "tests/fixtures/tempdir.h"
#include "core/store/fs.h"

namespace quillon::store::testing {

using fixtures::TempDir;

// Creates any missing parent folders first, so a fixture can write a nested path, such as a
// session's transcript, in one call.
inline void WriteText(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file gives an empty string, because reading from a failed stream
  // yields an empty range.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void MakeDir(const std::string& path) { std::filesystem::create_directories(path); }

inline void Symlink(const std::string& target, const std::string& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

inline std::uint32_t ModeOf(const std::string& path) {
  // Uses lstat, so a link reports its own bits rather than its target's; if lstat fails, the
  // zeroed struct gives 0.
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Sets the modification time of `path` itself (not of a link's target).
inline void SetMtime(const std::string& path, Time t) {
  // The nanosecond count is split into whole seconds and a remainder; for example 1.5e9 ns gives
  // tv_sec 1 and tv_nsec 500000000. The access time and the modification time are both set to the
  // same instant.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1'000'000'000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The real file system with chosen operations made to fail: `fail` is asked before each one with
// the operation's name ("lstat", "stat", "mkdir", "mkdirall", "open", "readdir", "remove",
// "rename", "renamenoreplace", "syncdir", and for open files "read", "write", "sync", "close") and
// the path (the target of a rename), and returns the error to give instead.
class FaultyFS final : public FS {
 public:
  // Called once per operation. It returns nullopt to let the real call run, or the error to return
  // instead.
  std::function<std::optional<Error>(std::string_view op, const std::string& path)> fail;

  Result<FileInfo> Lstat(const std::string& p) override {
    if (auto e = Fails("lstat", p)) return Fail(*e);
    return os_.Lstat(p);
  }
  Status Mkdir(const std::string& p, std::uint32_t m) override {
    return Check("mkdir", p, [&] { return os_.Mkdir(p, m); });
  }
  Status MkdirAll(const std::string& p, std::uint32_t m) override {
    return Check("mkdirall", p, [&] { return os_.MkdirAll(p, m); });
  }
  Result<std::unique_ptr<File>> OpenFile(const std::string& p, int flags, std::uint32_t m) override {
    if (auto e = Fails("open", p)) return Fail(*e);
    auto f = os_.OpenFile(p, flags, m);
    if (!f) return f;
    // The opened file is wrapped, so its later read, write, sync and close calls also consult
    // `fail`, with the file's name as the path.
    return std::unique_ptr<File>(std::make_unique<FaultyFile>(std::move(*f), this));
  }
  Result<std::vector<DirEntry>> ReadDir(const std::string& p) override {
    if (auto e = Fails("readdir", p)) return Fail(*e);
    return os_.ReadDir(p);
  }
  Status Remove(const std::string& p) override {
    return Check("remove", p, [&] { return os_.Remove(p); });
  }
  Status Rename(const std::string& a, const std::string& b) override {
    // The hook is given the destination path, so a test picks which rename fails by where it would
    // land.
    return Check("rename", b, [&] { return os_.Rename(a, b); });
  }
  Status RenameNoReplace(const std::string& a, const std::string& b) override {
    return Check("renamenoreplace", b, [&] { return os_.RenameNoReplace(a, b); });
  }
  Result<FileInfo> Stat(const std::string& p) override {
    if (auto e = Fails("stat", p)) return Fail(*e);
    return os_.Stat(p);
  }
  Status SyncDir(const std::string& p) override {
    return Check("syncdir", p, [&] { return os_.SyncDir(p); });
  }

  // This is public because FaultyFile reaches it through its back pointer.
  std::optional<Error> Fails(std::string_view op, const std::string& p) {
    return fail ? fail(op, p) : std::nullopt;
  }

 private:
  class FaultyFile final : public File {
   public:
    FaultyFile(std::unique_ptr<File> f, FaultyFS* fs) : f_(std::move(f)), fs_(fs) {}
    Status Close() override {
      // The real close always runs first, so an injected close error is returned after the
      // underlying file has already been closed.
      auto st = f_->Close();
      if (auto e = fs_->Fails("close", f_->Name())) return Fail(*e);
      return st;
    }
    const std::string& Name() const override { return f_->Name(); }
    Result<std::size_t> Read(std::span<char> b) override {
      if (auto e = fs_->Fails("read", f_->Name())) return Fail(*e);
      return f_->Read(b);
    }
    Status Sync() override {
      if (auto e = fs_->Fails("sync", f_->Name())) return Fail(*e);
      return f_->Sync();
    }
    Result<std::size_t> Write(std::span<const char> d) override {
      if (auto e = fs_->Fails("write", f_->Name())) return Fail(*e);
      return f_->Write(d);
    }

   private:
    std::unique_ptr<File> f_;
    // Not owned. A wrapped file must not outlive the FaultyFS that opened it.
    FaultyFS* fs_;
  };

  // The real operation runs only when the hook returns no error for this name and path.
  Status Check(std::string_view op, const std::string& p, const std::function<Status()>& real) {
    if (auto e = Fails(op, p)) return Fail(*e);
    return real();
  }

  OSFS os_;
};

// Lists only the entries directly inside dir, not recursively, and sorts them so a test can
// compare against a fixed list.
inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quillon::store::testing
