#include "shell/update/install.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "common/context/context.h"
#include "common/io/io.h"
#include "common/process/process.h"
#include "core/store/files.h"
#include "core/store/fs.h"
#include "shell/update/folder_access.h"
#include "shell/update/replaceable.h"
#include "shell/update/swapped.h"
#include "shell/update/update.h"

extern char** environ;

namespace quillon::update {
namespace {

constexpr std::string_view kStagingInfix = ".update-";

using io::Fd;

// The file `parts` names below the open folder `tree`, opened without following a link anywhere on
// the way: a tree whose bin is a link to somewhere else does not hold bin/quillon-shell.
Result<Fd> OpenInTree(int tree, const std::vector<std::string>& parts) {
  Fd cur(fcntl(tree, F_DUPFD_CLOEXEC, 0));
  if (!cur.Valid()) return Fail(Error::FromErrno(errno, "dup"));
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    Fd next(openat(cur.Get(), parts[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.Valid())
      return Fail(Error::FromErrno(errno, "opening folder " + parts[k] + " (a link or a file?)"));
    cur = std::move(next);
  }
  Fd file(openat(cur.Get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.Valid()) return Fail(Error::FromErrno(errno, "opening " + parts.back() + " (a link?)"));
  struct stat st {};
  if (fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode))
    return Fail(Error(parts.back() + " is not a file"));
  return file;
}

Result<Fd> OpenInTree(const std::string& tree, const std::vector<std::string>& parts) {
  Fd dir(open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.Valid()) return Fail(Error::FromErrno(errno, "opening " + tree));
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

Error SharedFolder(const std::string& folder) {
  return UpdateError{KindSharedFolder,
                     "other users can rename or remove what is in the folder of the install tree", folder};
}

Result<TreeParent> OpenTreeParent(const std::string& install_root) {
  auto [path, name] = Split(install_root);
  TreeParent p{Fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), path, name};
  if (!p.fd.Valid()) return Fail(Error::FromErrno(errno, "opening " + path));
  return p;
}

// The entry `name` of `dir` is a folder (not a link) of this process's user.
bool OwnFolderAt(int dir, const std::string& name) {
  struct stat st {};
  return fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == geteuid();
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
      if (n < 0) return Fail(Error::FromErrno(errno, "getrandom"));
      got += static_cast<std::size_t>(n);
    }
    std::string leaf = "." + name + std::string(kStagingInfix);
    for (unsigned char c : random) leaf += kChars[c % (sizeof kChars - 1)];
    if (mkdirat(parent, leaf.c_str(), 0700) == 0) return leaf;
    if (errno != EEXIST) return Fail(Error::FromErrno(errno, "making a folder beside " + name));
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

}  // namespace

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
  if (parent && open_to_others(parent->fd.Get())) return Fail(SharedFolder(parent->path));
  return {};
}

Status install_tree(const std::string& install_root, std::string_view archive, const ExtractLimits& limits,
                    const TreeCheck& check, const std::string& package_db) {
  auto parent = OpenTreeParent(install_root);
  if (!parent) return Fail(parent.error());
  const int dir = parent->fd.Get();
  // Where others may rename the user's folders, any of them could be renamed to the names used
  // here and be taken for the trees: nothing is made or swapped there.
  if (open_to_others(dir)) return Fail(SharedFolder(parent->path));
  const std::string& name = parent->name;

  Fd current(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat cur {};
  if (!current.Valid() || fstat(current.Get(), &cur) != 0)
    return Fail(Error(install_root + " is not a folder"));
  // Only a tree that is ours is ever swapped out.
  if (!HoldsShell(current.Get()))
    return Fail(Error(install_root + " is not an install tree of this program"));
  // Nor one the offer would not have made for this user.
  auto replaceable = [&] { return check_replaceable_at(dir, current.Get(), package_db); };
  if (auto st = replaceable(); !st)
    return Fail(Error::Wrap(install_root + " cannot be replaced", st.error()));

  auto staging_name = MakeStaging(dir, name);
  if (!staging_name) return Fail(staging_name.error());
  const std::string staging = parent->path + "/" + *staging_name;
  auto abandon = [&](Error e) -> Status {
    (void)store::RemoveOwnedFolder(staging);
    return Fail(std::move(e));
  };
  Fd fresh(openat(dir, staging_name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat made {};
  if (!fresh.Valid() || fstat(fresh.Get(), &made) != 0)
    return abandon(Error::FromErrno(errno, "opening " + staging));

  if (auto st = extract_tree_at(archive, fresh.Get(), limits); !st)
    return abandon(Error::Wrap("unpacking", st.error()));
  if (!HoldsShell(fresh.Get())) return abandon(Error("the archive holds no bin/quillon-shell"));
  if (check) {
    if (auto st = check(staging); !st) return abandon(Error::Wrap("the new tree", st.error()));
  }
  if (fchmod(fresh.Get(), cur.st_mode & 0755) != 0)
    return abandon(Error::FromErrno(errno, "mode of the new tree"));

  // The old tree is kept as .<name>.previous when that name is free or holds the user's own earlier
  // tree (no start since the last install); a name someone else made stays theirs, and the old tree
  // then keeps the name it is swapped to, which the next start removes all the same.
  const std::string previous_name = PreviousName(name);
  const bool previous_free = static_cast<bool>(store::RemoveOwnedFolder(parent->path + "/" + previous_name));
  // The tree may have changed hands while the new one was unpacked and checked.
  if (auto st = replaceable(); !st)
    return abandon(Error::Wrap(install_root + " cannot be replaced", st.error()));
  // Both names still hold what was checked: in a folder where only the user can rename the user's
  // things, nobody else can have changed them since.
  if (!same_at(dir, name.c_str(), cur.st_dev, cur.st_ino) ||
      !same_at(dir, staging_name->c_str(), made.st_dev, made.st_ino))
    return abandon(Error("the trees beside " + install_root + " changed during the install"));
  if (renameat2(dir, staging_name->c_str(), dir, name.c_str(), RENAME_EXCHANGE) != 0)
    return abandon(Error::FromErrno(errno, "swapping the trees"));
  // From here the new tree is in place; the old one only changes its name, and never onto a name
  // that appeared meanwhile.
  std::string kept = *staging_name;
  if (previous_free &&
      renameat2(dir, staging_name->c_str(), dir, previous_name.c_str(), RENAME_NOREPLACE) == 0)
    kept = previous_name;
  (void)fsync(dir);
  keep_swapped(Swapped{std::move(parent->fd), name, kept, cur.st_dev, cur.st_ino, made.st_ino});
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
  if (open_to_others(dir)) {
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

std::string running_install_root() {
  const std::string exe = process::SelfExecutable().value_or("/");
  auto [bin, _] = Split(exe);
  return Split(bin).first;
}

}  // namespace quillon::update
