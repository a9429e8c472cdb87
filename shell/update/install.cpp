#include "shell/update/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/context/context.h"
#include "common/io/io.h"
#include "common/process/process.h"
#include "core/libarchive/libarchive.h"
#include "core/store/files.h"
#include "core/store/fs.h"
#include "shell/update/update.h"

extern char** environ;

namespace quillon::update {
namespace {

constexpr std::string_view kStagingInfix = ".update-";
// A shell started by an update's watcher finds there "<descriptor>:<the watcher's pid>".
constexpr const char* kWatchVariable = "QUILLON_UPDATE_WATCH";
constexpr int kWatchFd = 3;
// Left by the watcher in a new tree it took back out.
constexpr const char* kRolledBackMark = ".rolled-back";
constexpr std::size_t kMaxPath = 4096;

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

using io::Fd;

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

// A link target must name something in the link's own folder or below it: relative, with no ".."
// anywhere. A target that climbs could pass through links made earlier and land outside the tree
// however the names add up; the tree itself only needs links beside their libraries.
bool LinkStaysInside(std::string_view target) {
  if (target.empty() || target.front() == '/' || target.size() > kMaxPath ||
      target.find('\0') != std::string_view::npos)
    return false;
  std::size_t i = 0;
  while (i <= target.size()) {
    std::size_t j = target.find('/', i);
    if (j == std::string_view::npos) j = target.size();
    if (target.substr(i, j - i) == "..") return false;
    i = j + 1;
  }
  return true;
}

// The folder holding the entry, opened one component at a time without following links; every
// folder on the way must already exist (an archive lists folders before what they hold, and
// missing ones are made here).
Result<Fd> OpenParent(int root, const std::vector<std::string>& parts) {
  Fd cur(fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!cur.Valid()) return Fail(Errno("dup", errno));
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    if (mkdirat(cur.Get(), parts[k].c_str(), 0755) != 0 && errno != EEXIST)
      return Fail(Errno("creating folder " + parts[k], errno));
    Fd next(openat(cur.Get(), parts[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.Valid()) return Fail(Errno("opening folder " + parts[k] + " (a link or a file?)", errno));
    cur = std::move(next);
  }
  return cur;
}

Status WriteEntry(archive* a, int dir, const std::string& name, bool executable, std::uint64_t size,
                  std::uint64_t& total, const ExtractLimits& limits) {
  Fd out(openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.Valid()) return Fail(Errno("creating " + name, errno));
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
    if (auto st = io::WriteAll(out.Get(), std::string_view(buf.data(), static_cast<std::size_t>(n))); !st)
      return Fail(Error::Wrap("writing " + name, st.error()));
  }
  if (written != size) return Fail(Error(name + ": shorter than announced"));
  if (fchmod(out.Get(), executable ? 0755 : 0644) != 0) return Fail(Errno("mode of " + name, errno));
  return {};
}

// The file `parts` names below the open folder `tree`, opened without following a link anywhere on
// the way: a tree whose bin is a link to somewhere else does not hold bin/quillon-shell.
Result<Fd> OpenInTree(int tree, const std::vector<std::string>& parts) {
  Fd cur(fcntl(tree, F_DUPFD_CLOEXEC, 0));
  if (!cur.Valid()) return Fail(Errno("dup", errno));
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    Fd next(openat(cur.Get(), parts[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.Valid()) return Fail(Errno("opening folder " + parts[k] + " (a link or a file?)", errno));
    cur = std::move(next);
  }
  Fd file(openat(cur.Get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.Valid()) return Fail(Errno("opening " + parts.back() + " (a link?)", errno));
  struct stat st {};
  if (fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode))
    return Fail(Error(parts.back() + " is not a file"));
  return file;
}

Result<Fd> OpenInTree(const std::string& tree, const std::vector<std::string>& parts) {
  Fd dir(open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.Valid()) return Fail(Errno("opening " + tree, errno));
  return OpenInTree(dir.Get(), parts);
}

bool HoldsShell(int tree) { return static_cast<bool>(OpenInTree(tree, {"bin", "quillon-shell"})); }

#if defined(__x86_64__)
constexpr std::uint16_t kElfMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t kElfMachine = EM_AARCH64;
#else
#error "the ELF machine of this processor is needed"
#endif
static_assert(sizeof(void*) == 8, "the programs are checked as 64-bit ELF files");

// An executable this machine runs: a 64-bit little-endian ELF program or position-independent
// executable for this processor.
Status CheckElf(int fd, const std::string& name) {
  Elf64_Ehdr h{};
  auto n = io::ReadAt(fd, &h, sizeof h, 0);
  if (!n || *n != sizeof h || std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0)
    return Fail(Error(name + " is not an ELF program"));
  if (h.e_ident[EI_CLASS] != ELFCLASS64 || h.e_ident[EI_DATA] != ELFDATA2LSB || h.e_machine != kElfMachine ||
      (h.e_type != ET_EXEC && h.e_type != ET_DYN))
    return Fail(Error(name + " is a program for another machine"));
  return {};
}

// The folder holding an install tree, held open: every name beside the tree is used relative to it.
struct TreeParent {
  Fd fd;
  std::string path;  // for messages, and for what only takes a path (a program to run)
  std::string name;  // the tree's own name in it
};

std::pair<std::string, std::string> Split(const std::string& root) {
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  auto slash = r.rfind('/');
  if (slash == std::string::npos) return {".", r};
  return {slash == 0 ? "/" : r.substr(0, slash), r.substr(slash + 1)};
}

// A buffer for the system's account lookups, grown while they ask for more.
template <class Lookup>
bool LookUp(Lookup&& lookup) {
  std::vector<char> buf(16 * 1024);
  for (;;) {
    const int r = lookup(buf);
    if (r != ERANGE || buf.size() >= (1u << 20)) return r == 0;
    buf.resize(buf.size() * 2);
  }
}

// The group is the user's private one: the user's primary group, named after the user, with no
// other member listed (Debian's user private groups). Anyone else in it could write where the
// group may.
bool PrivateGroup(gid_t gid, uid_t user) {
  // The texts of an entry live in the lookup's buffer: what is needed is copied out inside it.
  std::string user_name;
  bool primary = false;
  (void)LookUp([&](std::vector<char>& b) {
    passwd pw{};
    passwd* found_pw = nullptr;
    const int r = getpwuid_r(user, &pw, b.data(), b.size(), &found_pw);
    if (r == 0 && found_pw != nullptr) {
      user_name = pw.pw_name;
      primary = pw.pw_gid == gid;
    }
    return r;
  });
  if (!primary) return false;
  bool alone = false;
  (void)LookUp([&](std::vector<char>& b) {
    group gr{};
    group* found_gr = nullptr;
    const int r = getgrgid_r(gid, &gr, b.data(), b.size(), &found_gr);
    if (r == 0 && found_gr != nullptr) {
      alone = user_name == gr.gr_name;
      for (char** m = gr.gr_mem; alone && m != nullptr && *m != nullptr; ++m) alone = user_name == *m;
    }
    return r;
  });
  return alone;
}

// Whether others can rename or remove the user's entries in the open folder `dir`; a folder that
// cannot be looked at counts as one they can.
bool OpenToOthers(int dir) {
  struct stat st {};
  if (fstat(dir, &st) != 0) return true;
  FolderAccess access;
  access.owner = st.st_uid;
  access.mode = st.st_mode;
  // An access list of its own makes the group bits its mask: named users may write where they say.
  access.access_list = fgetxattr(dir, "system.posix_acl_access", nullptr, 0) > 0;
  access.private_group = (st.st_mode & S_IWGRP) != 0 && PrivateGroup(st.st_gid, geteuid());
  return others_can_rename_in(access, geteuid());
}

Error SharedFolder(const std::string& folder) {
  return UpdateError{KindSharedFolder,
                     "other users can rename or remove what is in the folder of the install tree", folder};
}

Result<TreeParent> OpenTreeParent(const std::string& install_root) {
  auto [path, name] = Split(install_root);
  TreeParent p{Fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), path, name};
  if (!p.fd.Valid()) return Fail(Errno("opening " + path, errno));
  return p;
}

// The entry `name` of `dir` is a folder (not a link) of this process's user.
bool OwnFolderAt(int dir, const std::string& name) {
  struct stat st {};
  return fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == geteuid();
}

// The entry `name` of `dir` (a link not followed) is still the folder of device `dev` and inode `ino`.
bool SameAt(int dir, const char* name, dev_t dev, ino_t ino) {
  struct stat st {};
  return fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev && st.st_ino == ino;
}

// A new folder ".<name>.update-XXXXXX" (six letters or digits) in `parent`, 0700: made with mkdirat,
// which fails on any name that is there already, so whoever else may make names beside the tree
// never hands this one over.
Result<std::string> MakeStaging(int parent, const std::string& name) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    std::size_t got = 0;
    while (got < sizeof random) {
      const ssize_t n = io::Retry([&] { return getrandom(random + got, sizeof random - got, 0); });
      if (n < 0) return Fail(Errno("getrandom", errno));
      got += static_cast<std::size_t>(n);
    }
    std::string leaf = "." + name + std::string(kStagingInfix);
    for (unsigned char c : random) leaf += kChars[c % (sizeof kChars - 1)];
    if (mkdirat(parent, leaf.c_str(), 0700) == 0) return leaf;
    if (errno != EEXIST) return Fail(Errno("making a folder beside " + name, errno));
  }
  return Fail(Error("no free name for a folder beside " + name));
}

// The names beside the tree `name` that an update keeps an old tree under: where this version keeps
// it until the next start, and where an earlier version's watcher set it aside.
std::string PreviousName(std::string_view name) { return "." + std::string(name) + ".previous"; }
std::string RollbackName(std::string_view name) { return "." + std::string(name) + ".rollback"; }

bool IsStagingName(std::string_view entry, std::string_view name) {
  const std::string prefix = "." + std::string(name) + std::string(kStagingInfix);
  return entry.size() == prefix.size() + 6 && entry.starts_with(prefix);
}

// The tree this process swapped in and has not started yet, and the old one beside it.
struct Swapped {
  Fd parent;
  std::string root_name;  // the tree's name, now the new tree's
  std::string old_name;   // where the old tree is kept
  dev_t dev = 0;
  ino_t old_tree = 0, new_tree = 0;
};

std::mutex g_swapped_mu;
std::optional<Swapped> g_swapped;

}  // namespace

bool others_can_rename_in(const FolderAccess& folder, uid_t user) {
  // The owner of a folder may rename anything in it, sticky bit or not.
  if (folder.owner != user && folder.owner != 0) return true;
  // With the sticky bit only the owner of an entry (and the folder's owner) may rename or remove
  // it: others may add names of their own, which are never taken for the user's.
  if ((folder.mode & S_ISVTX) != 0) return false;
  if ((folder.mode & S_IWOTH) != 0) return true;
  if ((folder.mode & S_IWGRP) != 0) return folder.access_list || !folder.private_group;
  return false;
}

namespace {

Status ExtractInto(std::string_view data, int root, const ExtractLimits& limits) {
  if (auto st = libarchive::ArchiveLibrary().Open(); !st) return st;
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
    auto parent = OpenParent(root, *parts);
    if (!parent) return Fail(parent.error());
    const std::string& leaf = parts->back();
    if (type == AE_IFDIR) {
      if (mkdirat(parent->Get(), leaf.c_str(), 0755) != 0) {
        struct stat st {};
        if (errno != EEXIST || fstatat(parent->Get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode))
          return Fail(Errno("creating folder " + std::string(raw), errno == 0 ? EEXIST : errno));
      }
    } else if (type == AE_IFREG) {
      if (!archive_entry_size_is_set(e) || archive_entry_size(e) < 0)
        return Fail(Error(std::string(raw) + ": no size"));
      // Refused on its announcement, before a byte of it is written.
      const auto announced = static_cast<std::uint64_t>(archive_entry_size(e));
      if (announced > limits.file_bytes ||
          announced > limits.total_bytes - std::min(total, limits.total_bytes))
        return Fail(Error(std::string(raw) + ": larger than allowed"));
      const bool exec = (archive_entry_perm(e) & 0111) != 0;
      if (auto st = WriteEntry(a.get(), parent->Get(), leaf, exec,
                               static_cast<std::uint64_t>(archive_entry_size(e)), total, limits);
          !st)
        return st;
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(e);
      if (target == nullptr || !LinkStaysInside(target))
        return Fail(Error(std::string(raw) + ": a link must be relative and stay in its folder or below"));
      if (symlinkat(target, parent->Get(), leaf.c_str()) != 0)
        return Fail(Errno("link " + std::string(raw), errno));
    } else {
      return Fail(Error(std::string(raw) + ": only folders, files and links are allowed"));
    }
  }
  if (syncfs(root) != 0) return Fail(Errno("flushing the unpacked tree", errno));
  return {};
}

}  // namespace

Status extract_tree(std::string_view data, const std::string& dest, const ExtractLimits& limits) {
  Fd root(open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.Valid()) return Fail(Errno("opening " + dest, errno));
  return ExtractInto(data, root.Get(), limits);
}

std::string previous_tree_path(const std::string& install_root) {
  auto [parent, name] = Split(install_root);
  return parent + "/" + PreviousName(name);
}

Status check_new_tree(const std::string& tree, std::string_view version, std::chrono::milliseconds limit) {
  for (const char* name : {"quillon-shell", "quillon-engine", "quillon-capture"}) {
    auto fd = OpenInTree(tree, {"bin", name});
    if (!fd) return Fail(Error::Wrap(std::string("bin/") + name, fd.error()));
    if (auto st = CheckElf(fd->Get(), std::string("bin/") + name); !st) return st;
  }
  process::Command cmd;
  cmd.Program = tree + "/bin/quillon-shell";
  cmd.Args = {"--version"};
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) cmd.Env.emplace_back(*e);
  auto deadline = Context::WithTimeout(Context::Background(), limit);
  process::RunOptions options;
  options.StdoutLimit = 4096;
  options.StderrLimit = 4096;
  auto run = process::Run(deadline.ctx, std::move(cmd), options);
  if (!run) return Fail(Error::Wrap("bin/quillon-shell --version", run.error()));
  if (run->Stopped || !run->Status.Success())
    return Fail(Error("bin/quillon-shell --version ended with " + run->Status.Text()));
  const std::string& out = run->Stdout.Kept;
  const std::string first = out.substr(0, out.find('\n'));
  if (first != "quillon-shell " + std::string(version))
    return Fail(Error("bin/quillon-shell is not version " + std::string(version)));
  return {};
}

Status check_install_folder(const std::string& install_root) {
  auto parent = OpenTreeParent(install_root);
  if (parent && OpenToOthers(parent->fd.Get())) return Fail(SharedFolder(parent->path));
  return {};
}

Status install_tree(const std::string& install_root, std::string_view archive, const ExtractLimits& limits,
                    const TreeCheck& check) {
  auto parent = OpenTreeParent(install_root);
  if (!parent) return Fail(parent.error());
  const int dir = parent->fd.Get();
  // Where others may rename the user's folders, any of them could be renamed to the names used
  // here and be taken for the trees: nothing is made or swapped there.
  if (OpenToOthers(dir)) return Fail(SharedFolder(parent->path));
  const std::string& name = parent->name;

  Fd current(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat cur {};
  if (!current.Valid() || fstat(current.Get(), &cur) != 0)
    return Fail(Error(install_root + " is not a folder"));
  // Only a tree that is ours is ever swapped out.
  if (!HoldsShell(current.Get()))
    return Fail(Error(install_root + " is not an install tree of this program"));

  auto staging_name = MakeStaging(dir, name);
  if (!staging_name) return Fail(staging_name.error());
  const std::string staging = parent->path + "/" + *staging_name;
  auto abandon = [&](Error e) -> Status {
    (void)store::RemoveOwnedFolder(staging);
    return Fail(std::move(e));
  };
  Fd fresh(openat(dir, staging_name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat made {};
  if (!fresh.Valid() || fstat(fresh.Get(), &made) != 0) return abandon(Errno("opening " + staging, errno));

  if (auto st = ExtractInto(archive, fresh.Get(), limits); !st)
    return abandon(Error::Wrap("unpacking", st.error()));
  if (!HoldsShell(fresh.Get())) return abandon(Error("the archive holds no bin/quillon-shell"));
  if (check) {
    if (auto st = check(staging); !st) return abandon(Error::Wrap("the new tree", st.error()));
  }
  if (fchmod(fresh.Get(), cur.st_mode & 0755) != 0) return abandon(Errno("mode of the new tree", errno));

  // The old tree is kept as .<name>.previous when that name is free or holds the user's own earlier
  // tree (no start since the last install); a name someone else made stays theirs, and the old tree
  // then keeps the name it is swapped to, which the next start removes all the same.
  const std::string previous_name = PreviousName(name);
  const bool previous_free = static_cast<bool>(store::RemoveOwnedFolder(parent->path + "/" + previous_name));
  // Both names still hold what was checked: in a folder where only the user can rename the user's
  // things, nobody else can have changed them since.
  if (!SameAt(dir, name.c_str(), cur.st_dev, cur.st_ino) ||
      !SameAt(dir, staging_name->c_str(), made.st_dev, made.st_ino))
    return abandon(Error("the trees beside " + install_root + " changed during the install"));
  if (renameat2(dir, staging_name->c_str(), dir, name.c_str(), RENAME_EXCHANGE) != 0)
    return abandon(Errno("swapping the trees", errno));
  // From here the new tree is in place; the old one only changes its name, and never onto a name
  // that appeared meanwhile.
  std::string kept = *staging_name;
  if (previous_free &&
      renameat2(dir, staging_name->c_str(), dir, previous_name.c_str(), RENAME_NOREPLACE) == 0)
    kept = previous_name;
  (void)fsync(dir);
  Swapped swapped{std::move(parent->fd), name, kept, cur.st_dev, cur.st_ino, made.st_ino};
  std::lock_guard lock(g_swapped_mu);
  g_swapped = std::move(swapped);
  return {};
}

CleanUp remove_previous_install(const std::string& install_root) {
  CleanUp out;
  auto parent = OpenTreeParent(install_root);
  if (!parent) return out;
  const int dir = parent->fd.Get();
  const std::string& name = parent->name;
  // What an update may have left, the old tree's name first: a watcher of an earlier version takes
  // its going as the sign that the new shell started. .<name>.rollback is where such a watcher set
  // the old tree aside; when it stopped before it was done, this start is the one it waited for.
  std::vector<std::string> left;
  const std::string previous = PreviousName(name), rollback = RollbackName(name);
  for (const std::string& fixed : {previous, rollback}) {
    struct stat st {};
    if (fstatat(dir, fixed.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) left.push_back(fixed);
  }
  if (Fd listing(fcntl(dir, F_DUPFD_CLOEXEC, 0)); listing.Valid()) {
    if (DIR* d = fdopendir(listing.Get())) {
      (void)listing.Release();
      while (const dirent* e = readdir(d)) {
        if (IsStagingName(e->d_name, name)) left.emplace_back(e->d_name);
      }
      closedir(d);
    }
  }
  if (left.empty()) return out;
  // Where others may rename the user's folders, a folder under one of these names need not be
  // what an update left: nothing is removed.
  if (OpenToOthers(dir)) {
    out.shared_folder = true;
    return out;
  }
  // An earlier version's watcher may be waiting for this start: it takes the going of its empty
  // stand-in at .<name>.previous as the sign, then renames the old tree it set aside at
  // .<name>.rollback back to that name; and when the stand-in seems not to go (another user in a
  // sticky folder may make the name again at once) it swaps .rollback back into place. Either way
  // it needs .rollback whole: this start removes the stand-in only (rmdir fails on a folder that
  // holds anything, such as a failed tree), and leaves the rest to the next start.
  if (OwnFolderAt(dir, previous) && OwnFolderAt(dir, rollback) &&
      unlinkat(dir, previous.c_str(), AT_REMOVEDIR) == 0)
    return out;
  for (const std::string& entry : left) {
    Fd tree(openat(dir, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!tree.Valid() || fstat(tree.Get(), &st) != 0 || st.st_uid != geteuid()) continue;
    // A watcher that put the old tree back left its mark in the failed one: taken once, so that
    // the failure is told once.
    struct stat mark {};
    if (fstatat(tree.Get(), kRolledBackMark, &mark, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(mark.st_mode) &&
        mark.st_uid == geteuid() && unlinkat(tree.Get(), kRolledBackMark, 0) == 0)
      out.rolled_back = true;
    (void)store::RemoveOwnedFolder(parent->path + "/" + entry);
  }
  return out;
}

namespace {

// What the watcher may call: it is a fork of a process with threads, so only calls that are safe
// after fork, and no allocation; everything it needs is made before the fork.
void Nap(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1'000'000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

long NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1'000'000L;
}

// A child as the system starts it: no signal blocked or ignored, the standard descriptors on
// /dev/null, nothing else open but `keep` (negative entries are none).
void CleanSlate(int keep_a, int keep_b) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) (void)sigaction(sig, &dfl, nullptr);
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    for (int fd = 0; fd < 3; ++fd) (void)dup2(null, fd);
  }
  int keep[2] = {std::min(keep_a, keep_b), std::max(keep_a, keep_b)};
  unsigned from = 3;
  for (int k : keep) {
    if (k < static_cast<int>(from)) continue;
    if (k > static_cast<int>(from)) (void)close_range(from, static_cast<unsigned>(k) - 1, 0);
    from = static_cast<unsigned>(k) + 1;
  }
  (void)close_range(from, ~0U, 0);
}

// Whether the shell wrote its byte before it ended, without waiting for one.
bool Reported(int fd) {
  pollfd p{fd, POLLIN, 0};
  char byte = 0;
  return poll(&p, 1, 0) > 0 && read(fd, &byte, 1) == 1;
}

void WriteDecimal(char* at, long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < 23);
  while (n > 0) *at++ = digits[--n];
  *at = '\0';
}

struct WatchPlan {
  int parent_fd = -1;  // the tree's folder
  const char* root_name = nullptr;
  const char* old_name = nullptr;
  dev_t dev = 0;
  ino_t old_tree = 0, new_tree = 0;
  int error_log = -1;  // the new shell's standard error, or none
  char* const* argv = nullptr;
  char* const* plain_env = nullptr;    // for any other start
  char* const* watched_env = nullptr;  // for the watched start, with watch_value filled in
  char* watch_value = nullptr;         // where the watcher writes "<fd>:<its pid>"
  pid_t parent = 0;
  long grace_ms = 0;
};

[[noreturn]] void Watch(const WatchPlan& p) {
  CleanSlate(p.parent_fd, p.error_log);
  // The new shell can only take the instance lock once this process's parent has ended.
  for (long waited = 0; getppid() == p.parent && waited < 300'000; waited += 20) Nap(20);

  // The new shell says that it started by writing to a pipe only this watcher gave it. Nothing
  // anyone else can make or remove beside the tree counts as that sign.
  int report[2] = {-1, -1};
  if (pipe2(report, O_CLOEXEC) != 0) {
    execve(p.argv[0], p.argv, p.plain_env);
    _exit(127);
  }
  p.watch_value[0] = static_cast<char>('0' + kWatchFd);
  p.watch_value[1] = ':';
  WriteDecimal(p.watch_value + 2, static_cast<long>(getpid()));
  const pid_t shell = fork();
  if (shell == 0) {
    if (p.error_log >= 0) (void)dup2(p.error_log, STDERR_FILENO);
    if (report[1] == kWatchFd) {
      (void)fcntl(kWatchFd, F_SETFD, 0);
    } else {
      (void)dup2(report[1], kWatchFd);
    }
    execve(p.argv[0], p.argv, p.watched_env);
    _exit(127);
  }
  if (shell < 0) {
    execve(p.argv[0], p.argv, p.plain_env);
    _exit(127);
  }
  (void)close(report[1]);

  bool started = false, restart = false, listening = true;
  const long since = NowMs();
  for (;;) {
    if (listening) {
      pollfd wait{report[0], POLLIN, 0};
      if (poll(&wait, 1, 50) > 0) {
        char byte = 0;
        const ssize_t n = read(report[0], &byte, 1);
        if (n == 1) {
          started = true;
          break;
        }
        // Every writer is gone: the shell's end decides.
        if (n == 0) listening = false;
      }
    } else {
      Nap(50);
    }
    int status = 0;
    if (waitpid(shell, &status, WNOHANG) == shell) {
      started = Reported(report[0]);
      break;
    }
    if (NowMs() - since >= p.grace_ms) {
      kill(shell, SIGKILL);
      while (waitpid(shell, &status, 0) < 0 && errno == EINTR) {
      }
      // It came up at the last moment: it runs again, from the new tree.
      started = restart = Reported(report[0]);
      break;
    }
  }
  // Started: the old tree stays where it is kept, for the next start to remove.
  if (started && !restart) _exit(0);
  if (!started && SameAt(p.parent_fd, p.old_name, p.dev, p.old_tree) &&
      SameAt(p.parent_fd, p.root_name, p.dev, p.new_tree) &&
      renameat2(p.parent_fd, p.old_name, p.parent_fd, p.root_name, RENAME_EXCHANGE) == 0) {
    // The old tree is back. The failed one, now under the old one's name, carries the mark that
    // the old shell's start finds when it removes it, and says that the update failed.
    const int failed = openat(p.parent_fd, p.old_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (failed >= 0 && fstat(failed, &st) == 0 && st.st_ino == p.new_tree) {
      const int mark =
          openat(failed, kRolledBackMark, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (mark >= 0) (void)close(mark);
    }
    if (failed >= 0) (void)close(failed);
    (void)fsync(p.parent_fd);
  }
  execve(p.argv[0], p.argv, p.plain_env);
  _exit(127);
}

}  // namespace

bool relaunch_installed(const std::string& executable, std::chrono::milliseconds grace,
                        const std::string& error_log) {
  std::optional<Swapped> swapped;
  {
    std::lock_guard lock(g_swapped_mu);
    swapped.swap(g_swapped);
  }
  if (!swapped || executable.empty()) return false;
  // Everything the watcher uses is made here: after the fork it may not allocate. The watch's
  // variable is never passed on, should it be in the environment again.
  const std::string variable = std::string(kWatchVariable) + "=";
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with(variable)) env.emplace_back(*e);
  }
  std::string watch_entry = variable + std::string(32, '\0');
  std::vector<char*> plain_env, watched_env;
  for (std::string& e : env) plain_env.push_back(e.data());
  watched_env = plain_env;
  watched_env.push_back(watch_entry.data());
  plain_env.push_back(nullptr);
  watched_env.push_back(nullptr);
  std::string exe = executable;
  char* const argv[] = {exe.data(), nullptr};
  Fd log;
  if (!error_log.empty()) {
    log = Fd(open(error_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  }

  WatchPlan plan;
  plan.parent_fd = swapped->parent.Get();
  plan.root_name = swapped->root_name.c_str();
  plan.old_name = swapped->old_name.c_str();
  plan.dev = swapped->dev;
  plan.old_tree = swapped->old_tree;
  plan.new_tree = swapped->new_tree;
  plan.error_log = log.Get();
  plan.argv = argv;
  plan.plain_env = plain_env.data();
  plan.watched_env = watched_env.data();
  plan.watch_value = watch_entry.data() + variable.size();
  plan.parent = getpid();
  plan.grace_ms = static_cast<long>(grace.count());
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) Watch(plan);
  return true;
}

namespace {

// The write end of the pipe the watcher of this start waits on; -1 when there is none (left).
std::atomic<int> g_watch{-1};

}  // namespace

void take_watch() {
  const char* value = getenv(kWatchVariable);
  if (value == nullptr) return;
  const std::string text = value;
  (void)unsetenv(kWatchVariable);
  // "<descriptor>:<the watcher's pid>".
  char* end = nullptr;
  errno = 0;
  const long fd = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != ':' || fd < 3 || fd > 1024) return;
  // Only the write end of a pipe can be the watcher's: whatever else has that number is left be.
  struct stat st {};
  const int flags = fcntl(static_cast<int>(fd), F_GETFL);
  if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISFIFO(st.st_mode) || flags < 0 ||
      (flags & O_ACCMODE) != O_WRONLY)
    return;
  // Only the watcher's own child is watched: a parent that is not the named watcher means it ended
  // before this start (or that this start only inherited the variable), and nobody reads the pipe.
  const char* pid_text = end + 1;
  errno = 0;
  const long pid = std::strtol(pid_text, &end, 10);
  if (errno != 0 || end == pid_text || *end != '\0' || pid <= 1 || pid != static_cast<long>(getppid())) {
    (void)close(static_cast<int>(fd));
    return;
  }
  (void)fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  const int old = g_watch.exchange(static_cast<int>(fd));
  if (old >= 0 && old != fd) (void)close(old);
}

bool watched() { return g_watch.load() >= 0; }

void report_started() {
  const int descriptor = g_watch.exchange(-1);
  if (descriptor < 0) return;
  // The watch ends here: what the shell writes on its standard error from now on would only grow
  // the log folder's file for as long as it runs.
  Fd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (null.Valid()) (void)dup2(null.Get(), STDERR_FILENO);
  (void)io::Write(descriptor, "1");
  (void)close(descriptor);
}

std::string running_install_root() {
  const std::string exe = process::SelfExecutable().value_or("/");
  auto [bin, _] = Split(exe);
  return Split(bin).first;
}

}  // namespace quillon::update
