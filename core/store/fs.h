#pragma once
// The file-system seam. Every engine package reaches session files and the disk through FS, so
// tests can inject failures; OSFS is the real one and never follows a link in the last element
// when it opens a file.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "core/store/clock.h"

namespace quillon::store {

// What Lstat and Stat report. `mode` holds the file type and permission bits as in st_mode.
struct FileInfo {
  std::string name;  // last element of the path
  std::uint32_t mode = 0;
  std::int64_t size = 0;
  Time mtime{};

  bool IsDir() const { return S_ISDIR(mode); }
  bool IsRegular() const { return S_ISREG(mode); }
  bool IsSymlink() const { return S_ISLNK(mode); }
  std::uint32_t Perm() const { return mode & 0777; }
};

// One entry of a folder listing; `type` holds only the file type bits (of the entry itself, a
// link being a link).
struct DirEntry {
  std::string name;
  std::uint32_t type = 0;

  bool IsDir() const { return S_ISDIR(type); }
  bool IsRegular() const { return S_ISREG(type); }
  bool IsSymlink() const { return S_ISLNK(type); }
};

class File {
 public:
  virtual ~File() = default;
  virtual Status Close() = 0;
  // The path the file was opened with.
  virtual const std::string& Name() const = 0;
  // Up to buf.size() bytes; 0 at the end of the file.
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
  virtual Status Sync() = 0;
  // Writes all bytes or fails.
  virtual Result<std::size_t> Write(std::span<const char> data) = 0;

  Result<std::size_t> Write(std::string_view s) { return Write(std::span<const char>(s.data(), s.size())); }
};

// Flags of OpenFile are the open(2) flags (O_RDONLY, O_WRONLY, O_CREAT, ...).
class FS {
 public:
  virtual ~FS() = default;
  virtual Result<FileInfo> Lstat(const std::string& path) = 0;
  virtual Status Mkdir(const std::string& path, std::uint32_t mode) = 0;
  virtual Status MkdirAll(const std::string& path, std::uint32_t mode) = 0;
  virtual Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags, std::uint32_t mode) = 0;
  // Sorted by name.
  virtual Result<std::vector<DirEntry>> ReadDir(const std::string& path) = 0;
  // Removes a file or an empty folder.
  virtual Status Remove(const std::string& path) = 0;
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  // Rename that never replaces: fails with EEXIST when `to` exists, whatever it is. A file system
  // that cannot refuse atomically fails with ENOSYS rather than fall back to a plain rename.
  virtual Status RenameNoReplace(const std::string& from, const std::string& to);
  virtual Result<FileInfo> Stat(const std::string& path) = 0;
  virtual Status SyncDir(const std::string& path) = 0;
  // A file or a folder with everything in it; a missing path is no error. This one walks by path
  // through Lstat, ReadDir and Remove, without recursion, holding one path and one listing. A link
  // the listing shows is removed as a link, but every folder is listed again by its path, so one
  // swapped for a link meanwhile is followed: it is for trees nobody else changes. The path grows
  // with the depth, and a tree deeper than the system takes in one path (PATH_MAX) fails there.
  virtual Status RemoveAll(const std::string& path);
};

// The operating system. OpenFile always adds O_NOFOLLOW and O_CLOEXEC, and narrows an existing
// file's permissions to `mode` when the flags ask for creation.
class OSFS final : public FS {
 public:
  Result<FileInfo> Lstat(const std::string& path) override;
  Status Mkdir(const std::string& path, std::uint32_t mode) override;
  Status MkdirAll(const std::string& path, std::uint32_t mode) override;
  Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags, std::uint32_t mode) override;
  Result<std::vector<DirEntry>> ReadDir(const std::string& path) override;
  Status Remove(const std::string& path) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Status RenameNoReplace(const std::string& from, const std::string& to) override;
  Result<FileInfo> Stat(const std::string& path) override;
  Status SyncDir(const std::string& path) override;
  // By descriptor: each folder is opened with O_NOFOLLOW relative to the one above and its entries
  // removed with unlinkat, so a folder swapped for a link during the walk (by anyone who can write
  // beside it) is removed as a link, never followed; the walk comes back up only into the folder it
  // went down from. No recursion, and no path or descriptor per level: any depth the file system
  // holds is removed on a small stack, in memory of 16 bytes a level.
  Status RemoveAll(const std::string& path) override;
};

// For a folder in a place others may write to: removes `path` with everything in it, by
// descriptor as OSFS::RemoveAll does, only when it is a folder (not a link) owned by this
// process's effective user. A missing path is no error; anything else there is left alone and
// reported.
Status RemoveOwnedFolder(const std::string& path);

// A view of `fs` that refuses, with ErrReadOnly, every write under any of `roots`: opens for
// writing, appending, creating or truncating, renames (of either kind) from or to a guarded path, removals,
// MkdirAll and SyncDir. A path is guarded when, cleaned, it is a cleaned root or lies below one.
std::shared_ptr<FS> ReadOnly(std::shared_ptr<FS> fs, std::vector<std::string> roots);

// Narrows the permission bits of the open file `fd` to at most `mode`; a file already narrow
// enough is left alone.
Status TightenTo(int fd, std::uint32_t mode);

// Bytes available to an unprivileged user on the file system holding `path`.
Result<std::uint64_t> FreeBytes(const std::string& path);

}  // namespace quillon::store
