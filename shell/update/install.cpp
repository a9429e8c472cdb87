#include "shell/update/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

extern char** environ;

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

// The file `parts` names below the folder `tree`, opened without following a link anywhere on the
// way: a tree whose bin is a link to somewhere else does not hold bin/quillon-shell.
Result<Fd> OpenInTree(const std::string& tree, const std::vector<std::string>& parts) {
  Fd cur(open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (cur.fd < 0) return Fail(Errno("opening " + tree, errno));
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    Fd next(openat(cur.fd, parts[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) return Fail(Errno("opening folder " + parts[k] + " (a link or a file?)", errno));
    cur = std::move(next);
  }
  Fd file(openat(cur.fd, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.fd < 0) return Fail(Errno("opening " + parts.back() + " (a link?)", errno));
  struct stat st {};
  if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return Fail(Error(parts.back() + " is not a file"));
  return file;
}

bool HoldsShell(const std::string& tree) {
  return static_cast<bool>(OpenInTree(tree, {"bin", "quillon-shell"}));
}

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

std::mutex g_swapped_mu;
std::optional<std::string> g_swapped;  // the tree this process swapped in, not yet started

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
      // Refused on its announcement, before a byte of it is written.
      const auto announced = static_cast<std::uint64_t>(archive_entry_size(e));
      if (announced > limits.file_bytes ||
          announced > limits.total_bytes - std::min(total, limits.total_bytes))
        return Fail(Error(std::string(raw) + ": larger than allowed"));
      const bool exec = (archive_entry_perm(e) & 0111) != 0;
      if (auto st = WriteEntry(a.get(), parent->fd, leaf, exec,
                               static_cast<std::uint64_t>(archive_entry_size(e)), total, limits);
          !st)
        return st;
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(e);
      if (target == nullptr || !LinkStaysInside(target))
        return Fail(Error(std::string(raw) + ": a link must be relative and stay in its folder or below"));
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

Status check_new_tree(const std::string& tree, std::string_view version, std::chrono::milliseconds limit) {
  for (const char* name : {"quillon-shell", "quillon-engine", "quillon-capture"}) {
    auto fd = OpenInTree(tree, {"bin", name});
    if (!fd) return Fail(Error::Wrap(std::string("bin/") + name, fd.error()));
    if (auto st = CheckElf(fd->fd, std::string("bin/") + name); !st) return st;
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

Status install_tree(const std::string& install_root, std::string_view archive, const ExtractLimits& limits,
                    const TreeCheck& check) {
  auto [parent, name] = Split(install_root);
  struct stat cur {};
  if (lstat(install_root.c_str(), &cur) != 0 || !S_ISDIR(cur.st_mode))
    return Fail(Error(install_root + " is not a folder"));
  // Only a tree that is ours is ever swapped out.
  if (!HoldsShell(install_root)) return Fail(Error(install_root + " is not an install tree of this program"));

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
  if (!HoldsShell(staging)) return abandon(Error("the archive holds no bin/quillon-shell"));
  if (check) {
    if (auto st = check(staging); !st) return abandon(Error::Wrap("the new tree", st.error()));
  }
  if (chmod(staging.c_str(), cur.st_mode & 0755) != 0) return abandon(Errno("mode of the new tree", errno));

  // A previous tree still there (no start since the last install) makes room first.
  const std::string previous = previous_tree_path(install_root);
  if (auto st = RemoveTree(previous); !st)
    return abandon(Error::Wrap("removing the previous tree", st.error()));
  if (renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, install_root.c_str(), RENAME_EXCHANGE) != 0)
    return abandon(Errno("swapping the trees", errno));
  // From here the new tree is in place; the old one only changes its name.
  const bool kept = rename(staging.c_str(), previous.c_str()) == 0;
  if (!kept) (void)RemoveTree(staging);
  Fd dir(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd >= 0) fsync(dir.fd);
  std::lock_guard lock(g_swapped_mu);
  if (kept) g_swapped = install_root;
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

std::string rollback_tree_path(const std::string& install_root) {
  auto [parent, name] = Split(install_root);
  return parent + "/." + name + ".rollback";
}

namespace {

// What the watcher may call: it is a fork of a process with threads, so only calls that are safe
// after fork, and no allocation.
void Nap(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1'000'000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

bool Gone(const char* path) {
  struct stat st {};
  return lstat(path, &st) != 0 && errno == ENOENT;
}

// A child as the system starts it: no signal blocked or ignored, the standard descriptors on
// /dev/null, nothing else open.
void CleanSlate() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) (void)sigaction(sig, &dfl, nullptr);
  const int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    for (int fd = 0; fd < 3; ++fd) (void)dup2(null, fd);
  }
  (void)close_range(3, ~0U, 0);
}

[[noreturn]] void Watch(const char* root, const char* previous, const char* parked, const char* mark,
                        char* const argv[], pid_t parent, long grace_ms) {
  CleanSlate();
  // The new shell can only take the instance lock once this process's parent has ended.
  for (long waited = 0; getppid() == parent && waited < 300'000; waited += 20) Nap(20);

  bool started = false, restart = false;
  const pid_t shell = fork();
  if (shell == 0) {
    execve(argv[0], argv, environ);
    _exit(127);
  }
  if (shell > 0) {
    for (long waited = 0;; waited += 50) {
      // The new shell's start-up clears the stand-in folder at the old tree's place.
      if (Gone(previous)) {
        started = true;
        break;
      }
      int status = 0;
      if (waitpid(shell, &status, WNOHANG) == shell) {
        started = Gone(previous);
        break;
      }
      if (waited >= grace_ms) {
        kill(shell, SIGKILL);
        while (waitpid(shell, &status, 0) < 0 && errno == EINTR) {
        }
        // It came up at the last moment: it runs again, from the new tree.
        started = restart = Gone(previous);
        break;
      }
      Nap(50);
    }
  }
  if (started) {
    // The old tree goes where the next start removes it.
    (void)renameat2(AT_FDCWD, parked, AT_FDCWD, previous, RENAME_NOREPLACE);
    if (!restart) _exit(0);
  } else if (renameat2(AT_FDCWD, parked, AT_FDCWD, root, RENAME_EXCHANGE) == 0) {
    // The old tree is back; the new one goes where the old shell's start removes it.
    (void)rmdir(previous);
    (void)renameat2(AT_FDCWD, parked, AT_FDCWD, previous, RENAME_NOREPLACE);
    // The old shell finds this at its start and says that the update failed.
    const int fd = open(mark, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) (void)close(fd);
  }
  execve(argv[0], argv, environ);
  _exit(127);
}

}  // namespace

bool relaunch_installed(const std::string& executable, std::chrono::milliseconds grace) {
  std::optional<std::string> root;
  {
    std::lock_guard lock(g_swapped_mu);
    root.swap(g_swapped);
  }
  if (!root || executable.empty()) return false;
  const std::string previous = previous_tree_path(*root);
  const std::string parked = rollback_tree_path(*root);
  const std::string mark = rolled_back_mark_path(*root);
  // The old tree waits where no start-up clean-up reaches it; an empty folder stands in its place,
  // and the new shell clearing that folder at start-up is the sign that it started.
  (void)RemoveTree(parked);  // left by a watch that was cut short
  if (renameat2(AT_FDCWD, previous.c_str(), AT_FDCWD, parked.c_str(), RENAME_NOREPLACE) != 0) return false;
  auto unpark = [&] {
    (void)rmdir(previous.c_str());
    (void)renameat2(AT_FDCWD, parked.c_str(), AT_FDCWD, previous.c_str(), RENAME_NOREPLACE);
  };
  if (mkdir(previous.c_str(), 0700) != 0) {
    unpark();
    return false;
  }
  std::string exe = executable;
  char* const argv[] = {exe.data(), nullptr};
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    unpark();
    return false;
  }
  if (pid == 0)
    Watch(root->c_str(), previous.c_str(), parked.c_str(), mark.c_str(), argv, parent, grace.count());
  return true;
}

std::string running_install_root() {
  const std::string exe = process::SelfExecutable().value_or("/");
  auto [bin, _] = Split(exe);
  return Split(bin).first;
}

void remove_previous_install() { remove_previous_install(running_install_root()); }

std::string rolled_back_mark_path(const std::string& install_root) {
  auto [parent, name] = Split(install_root);
  return parent + "/." + name + ".rolled-back";
}

bool take_rolled_back_mark(const std::string& install_root) {
  const std::string mark = rolled_back_mark_path(install_root);
  struct stat st {};
  // Only a file of the user's own counts: the tree's parent may be writable by others.
  if (lstat(mark.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) return false;
  return unlink(mark.c_str()) == 0;
}

bool take_rolled_back_mark() { return take_rolled_back_mark(running_install_root()); }

}  // namespace quillon::update
