#include "core/store/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <thread>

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
