#include "shell/update/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "common/io/io.h"
#include "common/process/process.h"
#include "core/libarchive/libarchive.h"
#include "core/store/files.h"
#include "core/store/fs.h"

namespace quillon::update {
namespace {

constexpr std::string_view kStagingInfix = ".update-";
constexpr std::size_t kMaxPath = 4096;

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

Error Errno(std::string what, int err) { return Error(what + ": " + std::strerror(err)); }

struct Source {
  std::string_view data;
  bool given = false;
};

la_ssize_t ReadWhole(archive*, void* self, const void** buf) {
  auto* s = static_cast<Source*>(self);
  if (s->given) return 0;
  s->given = true;
  *buf = s->data.data();
  return static_cast<la_ssize_t>(s->data.size());
}

// The entry's name as clean components; none for a name that is absolute, climbs or is empty.
std::optional<std::vector<std::string>> Components(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.size() > kMaxPath) return std::nullopt;
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= name.size()) {
    std::size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    std::string_view c = name.substr(i, j - i);
    if (c == "..") return std::nullopt;
    if (c.size() > 255) return std::nullopt;
    if (!c.empty() && c != ".") out.emplace_back(c);
    i = j + 1;
  }
  return out;
}

// A link target read lexically from the link's folder must stay inside the tree.
bool LinkStaysInside(const std::vector<std::string>& link, std::string_view target) {
  if (target.empty() || target.front() == '/' || target.size() > kMaxPath ||
      target.find('\0') != std::string_view::npos)
    return false;
  std::size_t depth = link.size() - 1;  // the folder that holds the link
  std::size_t i = 0;
  while (i <= target.size()) {
    std::size_t j = target.find('/', i);
    if (j == std::string_view::npos) j = target.size();
    std::string_view c = target.substr(i, j - i);
    if (c == "..") {
      if (depth == 0) return false;
      --depth;
    } else if (!c.empty() && c != ".") {
      ++depth;
    }
    i = j + 1;
  }
  return true;
}

// The folder holding the entry, opened one component at a time without following links; every
// folder on the way must already exist (an archive lists folders before what they hold, and
// missing ones are made here).
Result<Fd> OpenParent(int root, const std::vector<std::string>& parts) {
  Fd cur(dup(root));
  if (cur.fd < 0) return Fail(Errno("dup", errno));
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    if (mkdirat(cur.fd, parts[k].c_str(), 0755) != 0 && errno != EEXIST)
      return Fail(Errno("creating folder " + parts[k], errno));
    Fd next(openat(cur.fd, parts[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) return Fail(Errno("opening folder " + parts[k] + " (a link or a file?)", errno));
    cur = std::move(next);
  }
  return cur;
}

Status WriteEntry(archive* a, int dir, const std::string& name, bool executable, std::uint64_t size,
                  std::uint64_t& total, const ExtractLimits& limits) {
  Fd out(openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) return Fail(Errno("creating " + name, errno));
  std::vector<char> buf(1 << 16);
  std::uint64_t written = 0;
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n < 0) return Fail(Error(std::string("reading ") + name + ": " + archive_error_string(a)));
    if (n == 0) break;
    written += static_cast<std::uint64_t>(n);
    total += static_cast<std::uint64_t>(n);
    if (written > size || written > limits.file_bytes || total > limits.total_bytes)
      return Fail(Error(name + ": larger than allowed or announced"));
    if (auto st = io::WriteAll(out.fd, std::string_view(buf.data(), static_cast<std::size_t>(n))); !st)
      return Fail(Error::Wrap("writing " + name, st.error()));
  }
  if (written != size) return Fail(Error(name + ": shorter than announced"));
  if (fchmod(out.fd, executable ? 0755 : 0644) != 0) return Fail(Errno("mode of " + name, errno));
  return {};
}

// The folders beside the tree may sit in a place others can write to: only a folder of the user's
// own is removed, by descriptor, never through a link planted or swapped in meanwhile.
Status RemoveTree(const std::string& path) { return store::RemoveOwnedFolder(path); }

std::pair<std::string, std::string> Split(const std::string& root) {
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  auto slash = r.rfind('/');
  if (slash == std::string::npos) return {".", r};
  return {slash == 0 ? "/" : r.substr(0, slash), r.substr(slash + 1)};
}

}  // namespace

Status extract_tree(std::string_view data, const std::string& dest, const ExtractLimits& limits) {
  if (auto st = libarchive::ArchiveLibrary().Open(); !st) return st;
  Fd root(open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.fd < 0) return Fail(Errno("opening " + dest, errno));
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  if (!a) return Fail("the archive reader could not be made");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_filter_bzip2(a.get());
  archive_read_support_format_tar(a.get());
  Source src{data};
  if (archive_read_open(a.get(), &src, nullptr, ReadWhole, nullptr) != ARCHIVE_OK)
    return Fail(Error(std::string("not a tar archive: ") + archive_error_string(a.get())));

  std::uint64_t entries = 0, total = 0;
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK)
      return Fail(Error(std::string("reading the archive: ") + archive_error_string(a.get())));
    if (++entries > limits.entries) return Fail("the archive holds too many entries");
    const char* raw = archive_entry_pathname(e);
    auto parts = raw != nullptr ? Components(raw) : std::nullopt;
    if (!parts) return Fail(Error(std::string("refused name: ") + (raw != nullptr ? raw : "(none)")));
    if (archive_entry_hardlink(e) != nullptr)
      return Fail(Error(std::string(raw) + ": hard links are refused"));
    const auto type = archive_entry_filetype(e);
    if (parts->empty()) {
      if (type == AE_IFDIR) continue;  // "./" itself
      return Fail(Error(std::string(raw) + ": not a name"));
    }
    auto parent = OpenParent(root.fd, *parts);
    if (!parent) return Fail(parent.error());
    const std::string& leaf = parts->back();
    if (type == AE_IFDIR) {
      if (mkdirat(parent->fd, leaf.c_str(), 0755) != 0) {
        struct stat st {};
        if (errno != EEXIST || fstatat(parent->fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode))
          return Fail(Errno("creating folder " + std::string(raw), errno == 0 ? EEXIST : errno));
      }
    } else if (type == AE_IFREG) {
      if (!archive_entry_size_is_set(e) || archive_entry_size(e) < 0)
        return Fail(Error(std::string(raw) + ": no size"));
      const bool exec = (archive_entry_perm(e) & 0111) != 0;
      if (auto st = WriteEntry(a.get(), parent->fd, leaf, exec,
                               static_cast<std::uint64_t>(archive_entry_size(e)), total, limits);
          !st)
        return st;
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(e);
      if (target == nullptr || !LinkStaysInside(*parts, target))
        return Fail(Error(std::string(raw) + ": a link must be relative and stay inside the tree"));
      if (symlinkat(target, parent->fd, leaf.c_str()) != 0)
        return Fail(Errno("link " + std::string(raw), errno));
    } else {
      return Fail(Error(std::string(raw) + ": only folders, files and links are allowed"));
    }
  }
  if (syncfs(root.fd) != 0) return Fail(Errno("flushing the unpacked tree", errno));
  return {};
}

std::string previous_tree_path(const std::string& install_root) {
  auto [parent, name] = Split(install_root);
  return parent + "/." + name + ".previous";
}

Status install_tree(const std::string& install_root, std::string_view archive, const ExtractLimits& limits) {
  auto [parent, name] = Split(install_root);
  struct stat cur {};
  if (lstat(install_root.c_str(), &cur) != 0 || !S_ISDIR(cur.st_mode))
    return Fail(Error(install_root + " is not a folder"));
  // Only a tree that is ours is ever swapped out.
  struct stat shell {};
  if (lstat((install_root + "/bin/quillon-shell").c_str(), &shell) != 0 || !S_ISREG(shell.st_mode))
    return Fail(Error(install_root + " is not an install tree of this program"));

  std::string tmpl = parent + "/." + name + std::string(kStagingInfix) + "XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return Fail(Errno("making a folder beside " + install_root, errno));
  const std::string staging(buf.data());
  auto abandon = [&](Error e) -> Status {
    (void)RemoveTree(staging);
    return Fail(std::move(e));
  };

  if (auto st = extract_tree(archive, staging, limits); !st)
    return abandon(Error::Wrap("unpacking", st.error()));
  struct stat fresh {};
  if (lstat((staging + "/bin/quillon-shell").c_str(), &fresh) != 0 || !S_ISREG(fresh.st_mode))
    return abandon(Error("the archive holds no bin/quillon-shell"));
  if (chmod(staging.c_str(), cur.st_mode & 0755) != 0) return abandon(Errno("mode of the new tree", errno));

  // A previous tree still there (no start since the last install) makes room first.
  const std::string previous = previous_tree_path(install_root);
  if (auto st = RemoveTree(previous); !st)
    return abandon(Error::Wrap("removing the previous tree", st.error()));
  if (renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, install_root.c_str(), RENAME_EXCHANGE) != 0)
    return abandon(Errno("swapping the trees", errno));
  // From here the new tree is in place; the old one only changes its name.
  if (rename(staging.c_str(), previous.c_str()) != 0) (void)RemoveTree(staging);
  Fd dir(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd >= 0) fsync(dir.fd);
  return {};
}

void remove_previous_install(const std::string& install_root) {
  auto [parent, name] = Split(install_root);
  (void)RemoveTree(previous_tree_path(install_root));
  const std::string prefix = "." + name + std::string(kStagingInfix);
  DIR* d = opendir(parent.c_str());
  if (d == nullptr) return;
  std::vector<std::string> left;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n.starts_with(prefix) && n.size() == prefix.size() + 6) left.emplace_back(n);
  }
  closedir(d);
  for (const auto& n : left) (void)RemoveTree(parent + "/" + n);
}

std::string running_install_root() {
  const std::string exe = process::SelfExecutable().value_or("/");
  auto [bin, _] = Split(exe);
  return Split(bin).first;
}

void remove_previous_install() { remove_previous_install(running_install_root()); }

}  // namespace quillon::update
