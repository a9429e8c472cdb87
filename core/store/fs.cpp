#include "core/store/fs.h"

#include <dirent.h>
#include <stdio.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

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
  if (!fi->IsDir()) return Remove(path);
  // Without recursion, holding one path and one listing: down into the first folder a listing
  // shows, up when a folder is empty, listing the folder above again (what went is no longer in
  // it). Entries go in listing order, each before the next, so a failure leaves all after it.
  std::string cur = path;
  for (;;) {
    auto entries = ReadDir(cur);
    if (entries) {
      bool down = false;
      for (const DirEntry& e : *entries) {
        std::string sub = cur + "/" + e.name;
        if (e.IsDir()) {
          cur = std::move(sub);
          down = true;
          break;
        }
        if (auto st = Remove(sub); !st && !IsNotExist(st.error())) return st;
      }
      if (down) continue;
      if (auto st = Remove(cur); !st && (cur == path || !IsNotExist(st.error()))) return st;
    } else if (cur == path || !IsNotExist(entries.error())) {
      return Fail(entries.error());
    }
    if (cur == path) return {};
    cur.erase(cur.rfind('/'));
  }
}

namespace {

// What ".." must lead back to. Folders have no hard links: the same device and inode is the same
// folder, wherever it has been moved.
struct FolderID {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const FolderID&, const FolderID&) = default;
};

// A place below the folder being emptied, for a message: the walk keeps no path of the levels in
// between, and makes the text only for a failure.
struct Place {
  Place(const std::string& top, std::size_t depth = 0, std::string_view name = {})
      : top(top), depth(depth), name(name) {}

  const std::string& top;
  std::size_t depth;
  std::string_view name;

  std::string Text() const {
    std::string out = top;
    if (depth > 0) out += "/\u2026";
    if (!name.empty()) {
      out += '/';
      out += name;
    }
    return out;
  }
};

Result<FolderID> IdentityOf(int fd, const Place& where) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(PathError(errno, "fstat", where.Text()));
  return FolderID{st.st_dev, st.st_ino};
}

// The entry `where.name` of the open folder `dir`: removed (an invalid descriptor back), or, when
// it is a folder with something in it, opened without following a link for the walk to go down
// into. A folder the walk has emptied already (`emptied`, when given) that has filled again
// meanwhile fails as rmdir would, rather than be walked again and again.
Result<io::Fd> RemoveOrOpen(int dir, const FolderID* emptied, const Place& where) {
  const std::string_view name = where.name;  // NUL-terminated: a dirent's name
  if (::unlinkat(dir, name.data(), 0) == 0) return io::Fd();
  const int code = errno;
  if (code == ENOENT) return io::Fd();
  // unlink(2) of a folder fails with EISDIR on Linux, EPERM elsewhere.
  if (code != EISDIR && code != EPERM) return Fail(PathError(code, "remove", where.Text()));
  if (::unlinkat(dir, name.data(), AT_REMOVEDIR) == 0) return io::Fd();
  const int rcode = errno;
  if (rcode == ENOENT) return io::Fd();
  if (rcode == ENOTDIR) return Fail(PathError(code, "remove", where.Text()));
  if (rcode != ENOTEMPTY && rcode != EEXIST) return Fail(PathError(rcode, "remove", where.Text()));
  io::Fd sub(
      io::Retry([&] { return ::openat(dir, name.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!sub.Valid()) {
    if (errno == ENOENT) return io::Fd();
    return Fail(PathError(errno == ENOTDIR || errno == ELOOP ? rcode : errno, "remove", where.Text()));
  }
  if (emptied != nullptr) {
    auto id = IdentityOf(sub.Get(), where);
    if (!id) return Fail(id.error());
    if (*id == *emptied) return Fail(PathError(ENOTEMPTY, "remove", where.Text()));
  }
  return sub;
}

constexpr std::size_t kListingBytes = 8192;

// Everything inside the open folder `top` (the caller's, left open), without recursion, in memory
// that grows with the depth only by the 16 bytes of a folder's identity per level: no path,
// listing or descriptor is kept per level. Besides `top`, at most one descriptor is open between
// steps (the current folder, when below `top`), and two during a step down or up: the folder
// entered is opened before the one left is closed.
//
// Why a tree changed meanwhile by someone who can write inside it never takes the walk outside:
// - Down: a folder is opened from the descriptor of the one holding it, with O_NOFOLLOW and
//   O_DIRECTORY, so a link (planted, or swapped in for a folder) is never entered; it is removed
//   as a link. Every removal is by name relative to the descriptor of the folder holding it.
// - Up: ".." of the current folder, opened by descriptor, must be the very folder the walk came
//   down from (its device and inode, noted on the way down). A folder moved away while the walk
//   is inside it has another ".." now: the walk stops with an error instead of clearing whatever
//   holds the folder there. The last step up returns to `top` by the caller's descriptor.
// So only entries of folders entered from `top` by descriptor, one level at a time, are removed.
//
// Back in a folder, the walk lists it again from the start: what was removed is gone from the
// listing, and the folder just emptied comes first and is removed. That costs one listing read per
// folder that had something in it, and keeps nothing per level but the identities.
Status RemoveContents(int top, const std::string& path) {
  std::vector<FolderID> ids;  // from `top` down to the current folder
  {
    auto id = IdentityOf(top, {path});
    if (!id) return Fail(id.error());
    ids.push_back(*id);
  }
  io::Fd below;      // the current folder when the walk is below `top`
  FolderID emptied;  // the folder the walk has just come up from, when `up` is set
  bool up = false;
  const auto listing = std::make_unique<char[]>(kListingBytes);
  for (;;) {
    const int cur = below.Valid() ? below.Get() : top;
    const std::size_t depth = ids.size() - 1;
    const ssize_t n = io::Retry([&] { return ::getdents64(cur, listing.get(), kListingBytes); });
    if (n < 0) return Fail(PathError(errno, "readdir", Place{path, depth}.Text()));
    if (n == 0) {
      if (depth == 0) return {};
      emptied = ids.back();
      up = true;
      ids.pop_back();
      if (depth == 1) {
        below.Close();
        if (::lseek(top, 0, SEEK_SET) < 0) return Fail(PathError(errno, "readdir", path));
        continue;
      }
      const Place above{path, depth - 1};
      io::Fd parent(io::Retry([&] { return ::openat(cur, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
      if (!parent.Valid()) return Fail(PathError(errno, "open", above.Text()));
      auto id = IdentityOf(parent.Get(), above);
      if (!id) return Fail(id.error());
      if (*id != ids.back()) return Fail(Error("remove " + path + ": a folder inside was moved meanwhile"));
      below = std::move(parent);
      continue;
    }
    for (ssize_t off = 0; off < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(listing.get() + off);
      off += e->d_reclen;
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      auto sub = RemoveOrOpen(cur, up ? &emptied : nullptr, {path, depth, name});
      if (!sub) return Fail(sub.error());
      if (!sub->Valid()) continue;
      auto id = IdentityOf(sub->Get(), {path, depth + 1});
      if (!id) return Fail(id.error());
      ids.push_back(*id);
      below = std::move(*sub);
      up = false;
      break;
    }
  }
}

// The folder holding `path`'s last element, and that element; none for a path without one.
Result<std::pair<io::Fd, std::string>> OpenParent(const std::string& path) {
  std::string base = BasePath(path);
  if (base.empty() || base == "." || base == ".." || base == "/")
    return Fail(PathError(EINVAL, "remove", path));
  io::Fd parent(io::Retry([&] { return ::open(DirPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!parent.Valid()) return Fail(PathError(errno, "open", DirPath(path)));
  return std::pair<io::Fd, std::string>{std::move(parent), std::move(base)};
}

// The folder `name` of the open folder `parent`, opened without following a link; an invalid
// descriptor when nothing is there.
Result<io::Fd> OpenFolderAt(int parent, const std::string& name, int unlink_code, const std::string& path) {
  io::Fd dir(io::Retry(
      [&] { return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (dir.Valid() || errno == ENOENT) return dir;
  if (errno == ENOTDIR || errno == ELOOP) return Fail(PathError(unlink_code, "remove", path));
  return Fail(PathError(errno, "open", path));
}

// `top`, emptied, then removed from `parent` as `name`.
Status RemoveFolderAt(int parent, const std::string& name, int top, const std::string& path) {
  if (auto st = RemoveContents(top, path); !st) return st;
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return Fail(PathError(errno, "remove", path));
  return {};
}

}  // namespace

Status OSFS::RemoveAll(const std::string& path) {
  auto parent = OpenParent(path);
  if (!parent) {
    if (IsNotExist(parent.error())) return {};
    return Fail(parent.error());
  }
  const int at = parent->first.Get();
  const std::string& name = parent->second;
  if (::unlinkat(at, name.c_str(), 0) == 0) return {};
  const int code = errno;
  if (code == ENOENT) return {};
  if (code != EISDIR && code != EPERM) return Fail(PathError(code, "remove", path));
  auto dir = OpenFolderAt(at, name, code, path);
  if (!dir) return Fail(dir.error());
  if (!dir->Valid()) return {};
  return RemoveFolderAt(at, name, dir->Get(), path);
}

Status RemoveOwnedFolder(const std::string& path) {
  auto parent = OpenParent(path);
  if (!parent) {
    if (IsNotExist(parent.error())) return {};
    return Fail(parent.error());
  }
  const int at = parent->first.Get();
  const std::string& name = parent->second;
  auto dir = OpenFolderAt(at, name, ENOTDIR, path);
  if (!dir) return Fail(dir.error());
  if (!dir->Valid()) return {};
  struct stat st {};
  if (::fstat(dir->Get(), &st) != 0) return Fail(PathError(errno, "fstat", path));
  if (st.st_uid != ::geteuid()) return Fail(PathError(EPERM, "remove (not the user's own folder)", path));
  return RemoveFolderAt(at, name, dir->Get(), path);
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
