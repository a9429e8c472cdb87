#include "core/store/fs.h"

#include <dirent.h>
#include <stdio.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/io/io.h"
#include "core/store/errors.h"
#include "core/store/path.h"

namespace quillon::store {

namespace {

Error PathError(int code, std::string_view op, std::string_view path) {
  std::string what(op);
  what += ' ';
  what += path;
  return Error::FromErrno(code, what);
}

FileInfo InfoOf(const std::string& path, const struct stat& st) {
  FileInfo fi;
  fi.name = BasePath(path);
  fi.mode = st.st_mode;
  fi.size = st.st_size;
  fi.mtime = Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                             std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return fi;
}

class OSFile final : public File {
 public:
  OSFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~OSFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Status Close() override {
    if (fd_ < 0) return Fail(PathError(EBADF, "close", name_));
    const int fd = fd_;
    fd_ = -1;
    // The descriptor is gone after close(2) whatever it reports; EINTR must not lead to a retry.
    if (::close(fd) != 0 && errno != EINTR) return Fail(PathError(errno, "close", name_));
    return {};
  }
  const std::string& Name() const override { return name_; }
  Result<std::size_t> Read(std::span<char> buf) override {
    if (fd_ < 0) return Fail(PathError(EBADF, "read", name_));
    auto n = io::Read(fd_, buf.data(), buf.size());
    if (!n) return Fail(PathError(io::ErrnoOf(n.error()), "read", name_));
    return *n;
  }
  Status Sync() override {
    if (fd_ < 0) return Fail(PathError(EBADF, "sync", name_));
    if (::fsync(fd_) != 0) return Fail(PathError(errno, "sync", name_));
    return {};
  }
  Result<std::size_t> Write(std::span<const char> data) override {
    if (fd_ < 0) return Fail(PathError(EBADF, "write", name_));
    if (auto st = io::WriteAll(fd_, std::string_view(data.data(), data.size())); !st) {
      return Fail(PathError(io::ErrnoOf(st.error()), "write", name_));
    }
    return data.size();
  }

 private:
  int fd_;
  std::string name_;
};

}  // namespace

Result<std::uint64_t> FreeBytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "statvfs " + path));
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

Status TightenTo(int fd, std::uint32_t mode) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Error::FromErrno(errno, "fstat"));
  const std::uint32_t perm = st.st_mode & 0777;
  if ((perm & ~(mode & 0777)) == 0) return {};
  if (::fchmod(fd, perm & mode & 0777) != 0) return Fail(Error::FromErrno(errno, "fchmod"));
  return {};
}

Result<FileInfo> OSFS::Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(PathError(errno, "lstat", path));
  return InfoOf(path, st);
}

Result<FileInfo> OSFS::Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError(errno, "stat", path));
  return InfoOf(path, st);
}

Status OSFS::Mkdir(const std::string& path, std::uint32_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return Fail(PathError(errno, "mkdir", path));
  return {};
}

Status OSFS::MkdirAll(const std::string& path, std::uint32_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError(ENOTDIR, "mkdir", path));
  }
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (const auto i = p.rfind('/'); i != std::string_view::npos && i > 0) {
    if (auto st2 = MkdirAll(std::string(p.substr(0, i)), mode); !st2) return st2;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int code = errno;
    // Someone else may have made it meanwhile; what counts is that a folder is there now.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathError(code, "mkdir", path));
  }
  return {};
}

Result<std::unique_ptr<File>> OSFS::OpenFile(const std::string& path, int flags, std::uint32_t mode) {
  const int fd = io::Retry([&] { return ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode); });
  if (fd < 0) return Fail(PathError(errno, "open", path));
  if (flags & O_CREAT) {
    if (auto st = TightenTo(fd, mode); !st) {
      ::close(fd);
      return Fail(st.error());
    }
  }
  return std::unique_ptr<File>(std::make_unique<OSFile>(fd, path));
}

Result<std::vector<DirEntry>> OSFS::ReadDir(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError(errno, "open", path));
  // The entries are read straight from the descriptor: a DIR stream costs two more system calls
  // per folder (fstat, fcntl), which the walks over a whole recordings folder pay many thousand
  // times.
  alignas(struct dirent64) char buf[32768];
  std::vector<DirEntry> out;
  for (;;) {
    const ssize_t n = io::Retry([&] { return ::getdents64(fd, buf, sizeof buf); });
    if (n < 0) {
      const int code = errno;
      ::close(fd);
      return Fail(PathError(code, "readdir", path));
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + off);
      off += e->d_reclen;
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      DirEntry de{std::string(name), 0};
      switch (e->d_type) {
        case DT_DIR:
          de.type = S_IFDIR;
          break;
        case DT_REG:
          de.type = S_IFREG;
          break;
        case DT_LNK:
          de.type = S_IFLNK;
          break;
        case DT_FIFO:
          de.type = S_IFIFO;
          break;
        case DT_SOCK:
          de.type = S_IFSOCK;
          break;
        case DT_CHR:
          de.type = S_IFCHR;
          break;
        case DT_BLK:
          de.type = S_IFBLK;
          break;
        default: {
          struct stat st {};
          if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) de.type = st.st_mode & S_IFMT;
        }
      }
      out.push_back(std::move(de));
    }
  }
  ::close(fd);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Status OSFS::Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  const int code = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  // A folder reports its own failure from rmdir; anything else the one from unlink.
  const int rcode = errno;
  return Fail(PathError(rcode == ENOTDIR ? code : rcode, "remove", path));
}

Status OSFS::Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(PathError(errno, "rename " + from, to));
  return {};
}

Status FS::RemoveAll(const std::string& path) {
  auto fi = Lstat(path);
  if (!fi) {
    if (IsNotExist(fi.error())) return {};
    return Fail(fi.error());
  }
  if (fi->IsDir()) {
    auto entries = ReadDir(path);
    if (!entries) return Fail(entries.error());
    for (const DirEntry& e : *entries) {
      if (auto st = RemoveAll(path + "/" + e.name); !st) return st;
    }
  }
  return Remove(path);
}

namespace {

Status RemoveContents(int dir, const std::string& path);

// The entry `name` of the open folder `parent`, whatever it is now: a folder only when it opens
// as one without following a link.
Status RemoveEntryAt(int parent, const std::string& name, const std::string& path) {
  if (::unlinkat(parent, name.c_str(), 0) == 0) return {};
  const int code = errno;
  if (code == ENOENT) return {};
  // unlink(2) of a folder fails with EISDIR on Linux, EPERM elsewhere.
  if (code != EISDIR && code != EPERM) return Fail(PathError(code, "remove", path));
  const int sub = io::Retry(
      [&] { return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (sub < 0) {
    if (errno == ENOENT) return {};
    return Fail(PathError(errno == ENOTDIR || errno == ELOOP ? code : errno, "remove", path));
  }
  Status st = RemoveContents(sub, path);
  ::close(sub);
  if (!st) return st;
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return Fail(PathError(errno, "remove", path));
  return {};
}

// Everything inside the open folder `dir` (which stays open: the caller's).
Status RemoveContents(int dir, const std::string& path) {
  const int listing = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return Fail(PathError(errno, "readdir", path));
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    const int code = errno;
    ::close(listing);
    return Fail(PathError(code, "readdir", path));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  const int code = errno;
  ::closedir(d);
  if (code != 0) return Fail(PathError(code, "readdir", path));
  for (const std::string& n : names) {
    if (auto st = RemoveEntryAt(dir, n, path + "/" + n); !st) return st;
  }
  return {};
}

// The folder holding `path`'s last element, and that element; none for a path without one.
Result<std::pair<int, std::string>> OpenParent(const std::string& path) {
  const std::string base = BasePath(path);
  if (base.empty() || base == "." || base == ".." || base == "/")
    return Fail(PathError(EINVAL, "remove", path));
  const int parent =
      io::Retry([&] { return ::open(DirPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (parent < 0) return Fail(PathError(errno, "open", DirPath(path)));
  return std::pair<int, std::string>{parent, base};
}

}  // namespace

Status OSFS::RemoveAll(const std::string& path) {
  auto parent = OpenParent(path);
  if (!parent) {
    if (IsNotExist(parent.error())) return {};
    return Fail(parent.error());
  }
  Status st = RemoveEntryAt(parent->first, parent->second, path);
  ::close(parent->first);
  return st;
}

Status RemoveOwnedFolder(const std::string& path) {
  auto parent = OpenParent(path);
  if (!parent) {
    if (IsNotExist(parent.error())) return {};
    return Fail(parent.error());
  }
  io::Fd keep(parent->first);
  const std::string& name = parent->second;
  io::Fd dir(io::Retry(
      [&] { return ::openat(keep.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!dir.Valid()) {
    if (errno == ENOENT) return {};
    if (errno == ENOTDIR || errno == ELOOP) return Fail(PathError(ENOTDIR, "remove", path));
    return Fail(PathError(errno, "open", path));
  }
  struct stat st {};
  if (::fstat(dir.Get(), &st) != 0) return Fail(PathError(errno, "fstat", path));
  if (st.st_uid != ::geteuid()) return Fail(PathError(EPERM, "remove (not the user's own folder)", path));
  if (auto removed = RemoveContents(dir.Get(), path); !removed) return removed;
  if (::unlinkat(keep.Get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return Fail(PathError(errno, "remove", path));
  return {};
}

Status FS::RenameNoReplace(const std::string& from, const std::string& to) {
  return Fail(PathError(ENOSYS, "rename " + from, to));
}

Status OSFS::RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return Fail(PathError(errno, "rename " + from, to));
  return {};
}

Status OSFS::SyncDir(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError(errno, "open", path));
  const int rc = ::fsync(fd);
  const int code = errno;
  const int crc = ::close(fd);
  if (rc != 0) return Fail(PathError(code, "sync", path));
  if (crc != 0 && errno != EINTR) return Fail(PathError(errno, "close", path));
  return {};
}

namespace {

class ReadOnlyFS final : public FS {
 public:
  ReadOnlyFS(std::shared_ptr<FS> fs, std::vector<std::string> roots) : fs_(std::move(fs)) {
    for (const auto& r : roots) roots_.push_back(CleanPath(r));
  }

  Result<FileInfo> Lstat(const std::string& path) override { return fs_->Lstat(path); }
  Result<FileInfo> Stat(const std::string& path) override { return fs_->Stat(path); }
  Result<std::vector<DirEntry>> ReadDir(const std::string& path) override { return fs_->ReadDir(path); }
  Status Mkdir(const std::string& path, std::uint32_t mode) override {
    if (Guarded(path)) return Fail(ErrReadOnly);
    return fs_->Mkdir(path, mode);
  }
  Status MkdirAll(const std::string& path, std::uint32_t mode) override {
    if (Guarded(path)) return Fail(ErrReadOnly);
    return fs_->MkdirAll(path, mode);
  }
  Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags, std::uint32_t mode) override {
    const bool writes = (flags & (O_WRONLY | O_RDWR | O_APPEND | O_CREAT | O_TRUNC)) != 0;
    if (writes && Guarded(path)) return Fail(ErrReadOnly);
    return fs_->OpenFile(path, flags, mode);
  }
  Status Remove(const std::string& path) override {
    if (Guarded(path)) return Fail(ErrReadOnly);
    return fs_->Remove(path);
  }
  Status Rename(const std::string& from, const std::string& to) override {
    if (Guarded(from) || Guarded(to)) return Fail(ErrReadOnly);
    return fs_->Rename(from, to);
  }
  Status RenameNoReplace(const std::string& from, const std::string& to) override {
    if (Guarded(from) || Guarded(to)) return Fail(ErrReadOnly);
    return fs_->RenameNoReplace(from, to);
  }
  Status SyncDir(const std::string& path) override {
    if (Guarded(path)) return Fail(ErrReadOnly);
    return fs_->SyncDir(path);
  }
  // The underlying removal when nothing guarded lies in the way; otherwise entry by entry, so
  // everything up to the first guarded entry goes, as before.
  Status RemoveAll(const std::string& path) override {
    if (!Guarded(path) && !HoldsRoot(path)) return fs_->RemoveAll(path);
    return FS::RemoveAll(path);
  }

 private:
  bool HoldsRoot(const std::string& path) const {
    const std::string p = CleanPath(path);
    for (const auto& r : roots_) {
      if (p == "/" || (r.size() > p.size() && r.compare(0, p.size(), p) == 0 && r[p.size()] == '/'))
        return true;
    }
    return false;
  }

  bool Guarded(const std::string& path) const {
    const std::string p = CleanPath(path);
    for (const auto& r : roots_) {
      if (p == r) return true;
      if (r == "/") return true;
      if (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/') return true;
    }
    return false;
  }

  std::shared_ptr<FS> fs_;
  std::vector<std::string> roots_;
};

bool HasErrno(const Error& err, int code) {
  const Errno* e = As<Errno>(err);
  return e != nullptr && e->code == code;
}

}  // namespace

std::shared_ptr<FS> ReadOnly(std::shared_ptr<FS> fs, std::vector<std::string> roots) {
  return std::make_shared<ReadOnlyFS>(std::move(fs), std::move(roots));
}

bool IsNotExist(const Error& err) { return HasErrno(err, ENOENT); }
bool IsExist(const Error& err) { return HasErrno(err, EEXIST) || HasErrno(err, ENOTEMPTY); }

Error Unreadable(std::string file, Error cause) {
  std::string text = "store: " + file + " is unreadable";
  return Error::With(UnreadableError{std::move(file)}, std::move(text), std::move(cause));
}

}  // namespace quillon::store
