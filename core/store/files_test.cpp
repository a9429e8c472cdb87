#include "core/store/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <utility>

#include "core/logx/logx.h"
#include "core/store/clean.h"
#include "core/store/errors.h"
#include "core/store/path.h"
#include "core/store/test_util.h"

namespace quillon::store {
namespace {

using testing::FaultyFS;
using testing::MakeDir;
using testing::ModeOf;
using testing::Names;
using testing::ReadText;
using testing::Symlink;
using testing::TempDir;
using testing::WriteText;

TEST(WriteFileTest, CreatesFolderAndFileNarrowlyAndLeavesNoTemporary) {
  TempDir t;
  OSFS fs;
  const std::string path = t / "a/b/job.json";
  ASSERT_TRUE(WriteFile(fs, path, "{}\n"));
  EXPECT_EQ(ReadText(path), "{}\n");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(t / "a"), 0700u);
  EXPECT_EQ(ModeOf(t / "a/b"), 0700u);
  ASSERT_TRUE(WriteFile(fs, path, "second"));
  EXPECT_EQ(ReadText(path), "second");
  EXPECT_EQ(Names(t / "a/b"), std::vector<std::string>{"job.json"});
}

TEST(WriteFileTest, ReplacesALinkButFollowReplacesItsTarget) {
  TempDir t;
  OSFS fs;
  WriteText(t / "real/config.json", "old");
  MakeDir(t / "data");
  Symlink(t / "real/config.json", t / "data/config.json");

  ASSERT_TRUE(WriteFileFollow(fs, t / "data/config.json", "through"));
  EXPECT_EQ(ReadText(t / "real/config.json"), "through");
  EXPECT_TRUE(std::filesystem::is_symlink(t / "data/config.json"));
  EXPECT_EQ(Names(t / "real"), std::vector<std::string>{"config.json"});  // temporary lived beside the target
  auto back = ReadFileFollow(fs, t / "data/config.json", 0);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "through");

  ASSERT_TRUE(WriteFile(fs, t / "data/config.json", "replaced"));
  EXPECT_FALSE(std::filesystem::is_symlink(t / "data/config.json"));
  EXPECT_EQ(ReadText(t / "data/config.json"), "replaced");
  EXPECT_EQ(ReadText(t / "real/config.json"), "through");
}

TEST(WriteFileTest, FailureKeepsOldContentAndRemovesTemporary) {
  for (const char* op : {"write", "sync", "close", "rename"}) {
    SCOPED_TRACE(op);
    TempDir t;
    FaultyFS fs;
    const std::string path = t / "job.json";
    WriteText(path, "old");
    const Error boom = Error::FromErrno(ENOSPC, "boom");
    fs.fail = [&](std::string_view o, const std::string&) -> std::optional<Error> {
      if (o == op) return boom;
      return std::nullopt;
    };
    auto st = WriteFile(fs, path, "new content");
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), boom));
    EXPECT_EQ(ReadText(path), "old");
    EXPECT_EQ(Names(t.path()), std::vector<std::string>{"job.json"});
  }
}

TEST(WriteFileTest, FailedFolderFlushAfterRenameIsLoggedNotReported) {
  TempDir t;
  FaultyFS fs;
  fs.fail = [](std::string_view op, const std::string&) -> std::optional<Error> {
    if (op == "syncdir") return Error::FromErrno(EIO, "sync");
    return std::nullopt;
  };
  std::vector<std::string> lines;
  SetLogger(logx::New("engine", logx::WithWriter([&](std::string_view l) { lines.emplace_back(l); })));
  auto st = WriteFile(fs, t / "config.json", "new");
  SetLogger(nullptr);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(ReadText(t / "config.json"), "new");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"event\":\"store.dir_sync_failed\""), std::string::npos) << lines[0];
}

TEST(WriteFileTest, EightTakenNamesGiveTheExistsError) {
  TempDir t;
  FaultyFS fs;
  int opens = 0;
  fs.fail = [&](std::string_view op, const std::string&) -> std::optional<Error> {
    if (op != "open") return std::nullopt;
    ++opens;
    return Error::FromErrno(EEXIST, "open");
  };
  auto st = WriteFile(fs, t / "x.json", "data");
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsExist(st.error()));
  EXPECT_EQ(opens, 8);
}

TEST(WriteFileTest, ConcurrentReaderSeesOnlyWholeFiles) {
  TempDir t;
  OSFS fs;
  const std::string path = t / "state.json";
  const std::string a(64 * 1024, 'a'), b(96 * 1024, 'b');
  ASSERT_TRUE(WriteFile(fs, path, a));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      const std::string got = ReadText(path);
      if (got != a && got != b) ++bad;
    }
  });
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(WriteFile(fs, path, i % 2 ? a : b));
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(OSFSTest, OpenRefusesLinksAndNarrowsExistingFiles) {
  TempDir t;
  OSFS fs;
  WriteText(t / "target", "x");
  Symlink(t / "target", t / "link");
  EXPECT_FALSE(fs.OpenFile(t / "link", O_RDONLY, 0));
  EXPECT_FALSE(fs.OpenFile(t / "link", O_WRONLY | O_CREAT | O_APPEND, 0600));

  WriteText(t / "transcribe.log", "line\n");
  ::chmod((t / "transcribe.log").c_str(), 0644);
  {
    auto f = fs.OpenFile(t / "transcribe.log", O_WRONLY | O_APPEND | O_CREAT, 0600);
    ASSERT_TRUE(f);
  }
  EXPECT_EQ(ModeOf(t / "transcribe.log"), 0600u);
  ::chmod((t / "transcribe.log").c_str(), 0644);
  ASSERT_TRUE(fs.OpenFile(t / "transcribe.log", O_RDONLY, 0600));  // no create: unchanged
  EXPECT_EQ(ModeOf(t / "transcribe.log"), 0644u);
}

TEST(ReadFileTest, BoundIsExactAndDefaultsToOneMebibyte) {
  TempDir t;
  OSFS fs;
  WriteText(t / "ten", std::string(10, 'x'));
  WriteText(t / "eleven", std::string(11, 'x'));
  WriteText(t / "mib", std::string(kDefaultReadLimit, 'x'));
  WriteText(t / "mib1", std::string(kDefaultReadLimit + 1, 'x'));
  EXPECT_TRUE(ReadFile(fs, t / "ten", 10));
  auto r = ReadFile(fs, t / "eleven", 10);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTooLarge));
  EXPECT_EQ(r.error().Text(), "store: file too large");
  EXPECT_TRUE(ReadFile(fs, t / "mib", 0));
  EXPECT_TRUE(Is(ReadFile(fs, t / "mib1", -5).error(), ErrTooLarge));
  EXPECT_TRUE(IsNotExist(ReadFile(fs, t / "missing", 0).error()));
}

TEST(ReadFileTest, FifoIsRefusedWithoutBlocking) {
  TempDir t;
  OSFS fs;
  ASSERT_EQ(::mkfifo((t / "job.json").c_str(), 0600), 0);
  auto r = ReadFile(fs, t / "job.json", 0);  // would hang forever if it opened the FIFO for reading
  EXPECT_FALSE(r);
}

TEST(ResolveLinkTest, Cases) {
  TempDir t;
  OSFS fs;
  WriteText(t / "file", "x");
  MakeDir(t / "dir");
  Symlink(t / "file", t / "good");
  Symlink(t / "nowhere", t / "dangling");
  Symlink(t / "cycle2", t / "cycle1");
  Symlink(t / "cycle1", t / "cycle2");
  Symlink(t / "dir", t / "todir");
  Symlink("good", t / "chain");  // relative, through another link

  EXPECT_EQ(*ResolveLink(fs, t / "missing"), t / "missing");
  EXPECT_EQ(*ResolveLink(fs, t / "file"), t / "file");
  EXPECT_EQ(*ResolveLink(fs, t / "good"), std::filesystem::canonical(t / "file").string());
  EXPECT_EQ(*ResolveLink(fs, t / "chain"), std::filesystem::canonical(t / "file").string());
  for (const char* bad : {"dangling", "cycle1", "todir"}) {
    auto r = ResolveLink(fs, t / bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(Is(r.error(), ErrBrokenLink)) << bad;
    EXPECT_EQ(r.error().Text(), "store: link is broken, cyclic or not a regular file");
  }
}

TEST(ConfineTest, RefusesEveryWayOut) {
  TempDir t;
  OSFS fs;
  MakeDir(t / "audio");
  MakeDir(t / "outside");
  Symlink(t / "outside", t / "linked");
  const struct {
    std::string rel;
    const char* want;  // nullptr: refused with ErrEscapes
  } cases[] = {
      {"audio/mic.caf", "audio/mic.caf"},
      {"new/deeper/file", "new/deeper/file"},  // not existing yet is fine
      {"./audio//x/../mic.caf", "audio/mic.caf"},
      {"a/../b", "b"},
      {"", nullptr},
      {"/etc/passwd", nullptr},
      {".", nullptr},
      {"..", nullptr},
      {"a/../..", nullptr},
      {"a/../../x", nullptr},
      {"../x", nullptr},
      {std::string("au\0dio", 6), nullptr},
      {"linked/mic.caf", nullptr},
      {"linked", nullptr},
  };
  for (const auto& c : cases) {
    auto r = Confine(fs, t.path(), c.rel);
    if (c.want == nullptr) {
      ASSERT_FALSE(r) << c.rel;
      EXPECT_TRUE(Is(r.error(), ErrEscapes)) << c.rel;
    } else {
      ASSERT_TRUE(r) << c.rel;
      EXPECT_EQ(*r, t / c.want);
    }
  }
}

TEST(RealPathTest, ResolvesTheExistingPartOnly) {
  TempDir t;
  MakeDir(t / "real/sub");
  Symlink(t / "real", t / "link");
  const std::string real = std::filesystem::canonical(t / "real").string();
  EXPECT_EQ(RealPath(t / "link/sub"), real + "/sub");
  EXPECT_EQ(RealPath(t / "link/not/yet/"), real + "/not/yet");
  EXPECT_EQ(RealPath(t / "link/../link"), real);  // lexical: ".." applies before resolving
  EXPECT_EQ(RealPath("/"), "/");
}

TEST(ReadOnlyTest, RefusesWritesUnderRootsOnly) {
  TempDir t;
  WriteText(t / "src/meta.json", "{}");
  MakeDir(t / "out");
  auto fs = ReadOnly(std::make_shared<OSFS>(), {t / "src/"});
  EXPECT_TRUE(fs->OpenFile(t / "src/meta.json", O_RDONLY, 0));
  EXPECT_TRUE(fs->Lstat(t / "src/meta.json"));
  for (int flags : {O_WRONLY, O_RDWR, O_RDONLY | O_APPEND, O_RDONLY | O_CREAT, O_RDONLY | O_TRUNC}) {
    auto f = fs->OpenFile(t / "src/meta.json", flags, 0600);
    ASSERT_FALSE(f) << flags;
    EXPECT_TRUE(Is(f.error(), ErrReadOnly));
  }
  EXPECT_TRUE(Is(fs->Remove(t / "src/meta.json").error(), ErrReadOnly));
  EXPECT_TRUE(Is(fs->Remove(t / "src").error(), ErrReadOnly));
  EXPECT_TRUE(Is(fs->Rename(t / "src/meta.json", t / "out/m").error(), ErrReadOnly));
  EXPECT_TRUE(Is(fs->Rename(t / "out/m", t / "src/./x/../m").error(), ErrReadOnly));
  EXPECT_TRUE(Is(fs->RenameNoReplace(t / "out/m", t / "src/m").error(), ErrReadOnly));
  EXPECT_TRUE(Is(fs->MkdirAll(t / "src/x", 0700).error(), ErrReadOnly));
  EXPECT_TRUE(Is(fs->SyncDir(t / "src").error(), ErrReadOnly));
  EXPECT_TRUE(Is(WriteFile(*fs, t / "src/transcripts/t.json", "x").error(), ErrReadOnly));
  EXPECT_TRUE(Is(RemoveAll(*fs, t / "src").error(), ErrReadOnly));
  // A removal of a folder that holds a guarded one stops there.
  EXPECT_TRUE(Is(RemoveAll(*fs, t.path()).error(), ErrReadOnly));
  EXPECT_EQ(ReadText(t / "src/meta.json"), "{}");
  // Siblings sharing the prefix are not guarded.
  EXPECT_TRUE(WriteFile(*fs, t / "src2/x", "y"));
  EXPECT_TRUE(WriteFile(*fs, t / "out/x", "y"));
  EXPECT_TRUE(RemoveAll(*fs, t / "src2"));
  EXPECT_FALSE(std::filesystem::exists(t / "src2"));
}

// A folder whose entries fill the read buffer several times over is listed whole, sorted, with
// each entry's type and without the dot entries.
TEST(OSFSTest, ReadDirListsABigFolderWholeWithTypes) {
  TempDir t;
  OSFS fs;
  std::vector<std::string> want;
  for (int i = 0; i < 1500; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "%04d-a-name-long-enough-to-fill-the-read-buffer-soon", i);
    want.push_back(name);
    WriteText(t / want.back(), "");
  }
  MakeDir(t / "zz-folder");
  Symlink("zz-folder", t / "zz-link");
  auto entries = fs.ReadDir(t.path());
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), want.size() + 2);
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ((*entries)[i].name, want[i]);
    ASSERT_TRUE((*entries)[i].IsRegular()) << want[i];
  }
  EXPECT_TRUE(entries->at(want.size()).IsDir());
  EXPECT_TRUE(entries->at(want.size() + 1).IsSymlink());
  EXPECT_FALSE(fs.ReadDir(t / "missing").has_value());
  EXPECT_FALSE(fs.ReadDir(t / want[0]).has_value());
}

TEST(OSFSTest, RenameNoReplaceRefusesEveryExistingTarget) {
  TempDir t;
  OSFS fs;
  MakeDir(t / "staged/inner");
  // A plain rename would silently replace an empty folder.
  MakeDir(t / "empty");
  WriteText(t / "file", "x");
  for (const char* target : {"empty", "file"}) {
    auto st = fs.RenameNoReplace(t / "staged", t / target);
    ASSERT_FALSE(st) << target;
    EXPECT_TRUE(IsExist(st.error()));
  }
  EXPECT_EQ(Names(t / "staged"), std::vector<std::string>{"inner"});
  EXPECT_EQ(ReadText(t / "file"), "x");
  ASSERT_TRUE(fs.RenameNoReplace(t / "staged", t / "new"));
  EXPECT_EQ(Names(t / "new"), std::vector<std::string>{"inner"});
}

TEST(RemoveAllTest, RemovesTreesWithoutFollowingLinks) {
  TempDir t;
  OSFS fs;
  WriteText(t / "outside/keep", "k");
  WriteText(t / "tree/a/b/file", "x");
  Symlink(t / "outside", t / "tree/a/link");
  ASSERT_TRUE(RemoveAll(fs, t / "tree"));
  EXPECT_FALSE(std::filesystem::exists(t / "tree"));
  EXPECT_EQ(ReadText(t / "outside/keep"), "k");
  EXPECT_TRUE(RemoveAll(fs, t / "missing"));
}

// `depth` nested folders "d" in `top` with a file in the deepest, made by descriptor: a path that
// long is far beyond what the system takes.
void Nest(const std::string& top, int depth) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << top;
  for (int i = 0; i < depth && fd >= 0; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0700), 0) << "level " << i;
    const int sub = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = sub;
  }
  ASSERT_GE(fd, 0);
  const int f = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_GE(f, 0);
  ::close(f);
  ::close(fd);
}

// Runs `body` in a child process, on a thread with a 512 KiB stack; "" when it returned "", else
// what it returned or how the child ended.
std::string OnSmallStackInChild(const std::function<std::string()>& body) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    std::string said;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 512 * 1024);
    auto run = [](void* arg) -> void* {
      auto* p = static_cast<std::pair<const std::function<std::string()>*, std::string*>*>(arg);
      *p->second = (*p->first)();
      return nullptr;
    };
    std::pair<const std::function<std::string()>*, std::string*> arg{&body, &said};
    pthread_t th;
    if (pthread_create(&th, &attr, run, &arg) != 0) ::_exit(3);
    pthread_join(th, nullptr);
    (void)!::write(out[1], said.data(), said.size());
    ::_exit(said.empty() ? 0 : 1);
  }
  ::close(out[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return "the child died of signal " + std::to_string(WTERMSIG(status));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return said.empty() ? "the child failed" : said;
  return "";
}

long PeakKiB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// A temporary folder in memory-backed /dev/shm where there is one (on a disk, the journal makes a
// tree of 100,000 levels take minutes on a busy machine), else in the system's. A tree a failed
// removal left may be too deep for std::filesystem; rm(1) takes it.
class MemoryDir {
 public:
  MemoryDir() {
    std::string base = "/dev/shm";
    struct statfs sfs {};
    if (::statfs(base.c_str(), &sfs) != 0 || sfs.f_type != TMPFS_MAGIC || ::access(base.c_str(), W_OK) != 0)
      base = std::filesystem::temp_directory_path().string();
    std::string tmpl = base + "/quillon-deep-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~MemoryDir() {
    if (!path_.empty()) (void)std::system(("rm -rf -- '" + path_ + "'").c_str());
  }
  MemoryDir(const MemoryDir&) = delete;
  MemoryDir& operator=(const MemoryDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A tree far deeper than any path: each remover takes it whole on a small stack, and its memory
// does not grow with the depth. The walk by path goes as deep as a path may be.
TEST(RemoveAllTest, RemovesDeepTreesOnASmallStackInBoundedMemory) {
  struct Case {
    const char* name;
    int depth;  // 0: as deep as a path may be
    std::function<Status(const std::string&)> remove;
    bool bounded = true;  // whether the peak memory is held to a bound
  };
  const Case cases[] = {
      {"OSFS::RemoveAll", 100'000,
       [](const std::string& p) {
         OSFS fs;
         return RemoveAll(fs, p);
       }},
      {"RemoveOwnedFolder", 100'000, [](const std::string& p) { return RemoveOwnedFolder(p); }},
      // FaultyFS walks by path (FS::RemoveAll): "/d" a level, up to the longest path there is. It
      // holds one path, a few KiB at most, but makes a new one for every step, which memory
      // checkers keep after it is freed: only its stack is held to a bound.
      {"FS::RemoveAll", 0,
       [](const std::string& p) {
         FaultyFS fs;
         return RemoveAll(fs, p);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string top = dir.path() + "/tree";
    MakeDir(top);
    const int depth = c.depth > 0 ? c.depth : static_cast<int>(PATH_MAX - 3 - top.size()) / 2;
    ASSERT_GT(depth, 1000);
    Nest(top, depth);
    const std::string failure = OnSmallStackInChild([&]() -> std::string {
      const long before = PeakKiB();
      if (auto st = c.remove(top); !st) return st.error().Text().substr(0, 300);
      const long grown = PeakKiB() - before;
      // 16 bytes a level is 1.6 MB at this depth; a path a level would be gigabytes.
      if (c.bounded && grown > 16 * 1024) return "the peak memory grew by " + std::to_string(grown) + " KiB";
      return "";
    });
    EXPECT_EQ(failure, "");
    struct stat st {};
    EXPECT_NE(::lstat(top.c_str(), &st), 0);
  }
}

// Someone who can write inside the tree moves a folder of it elsewhere while the walk is inside
// it: the walk does not climb into the folder's new place, and removes nothing of it.
TEST(RemoveAllTest, ClimbsBackOnlyIntoTheFolderItCameFrom) {
  MemoryDir dir;
  ASSERT_FALSE(dir.path().empty());
  const auto t = [&](std::string_view rel) { return dir.path() + "/" + std::string(rel); };
  constexpr int kFiles = 8;
  for (int i = 0; i < kFiles; ++i) WriteText(t("elsewhere/keep" + std::to_string(i)), "k");
  const std::string top = t("tree");
  // The folder that moves, two levels down, and where it moves to.
  const std::string from = top + "/d/d";
  const std::string to = t("elsewhere/d");
  int removed = 0;
  for (int round = 0; round < 100; ++round) {
    for (const auto& p : {top, to}) std::filesystem::remove_all(p);
    MakeDir(top);
    Nest(top, 60);
    std::atomic<bool> stop{false};
    std::thread mover([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        (void)::rename(from.c_str(), to.c_str());
        (void)::rename(to.c_str(), from.c_str());
      }
    });
    OSFS fs;
    const Status st = round % 2 == 0 ? RemoveAll(fs, top) : RemoveOwnedFolder(top);
    stop = true;
    mover.join();
    removed += st ? 1 : 0;
    for (int i = 0; i < kFiles; ++i) {
      ASSERT_EQ(ReadText(t("elsewhere/keep" + std::to_string(i))), "k")
          << "round " << round << ": " << (st ? std::string("removed") : st.error().Text());
    }
  }
  EXPECT_GT(removed, 0);
}

TEST(HashFileTest, DigestAndCancellation) {
  TempDir t;
  OSFS fs;
  WriteText(t / "abc", "abc");
  EXPECT_EQ(HashFile(fs, t / "abc", nullptr).value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(Is(HashFile(fs, t / "abc", &ctx).error(), ErrCanceled));
  EXPECT_TRUE(IsNotExist(HashFile(fs, t / "missing", nullptr).error()));
}

TEST(MarshalIndentTest, StateFileForm) {
  auto v = json::Value::Object({{"a", json::Value::String("<b> & c")}, {"n", json::Value::Array({})}});
  auto out = store::MarshalIndent(v);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "{\n  \"a\": \"<b> & c\",\n  \"n\": []\n}\n");
}

}  // namespace
}  // namespace quillon::store
