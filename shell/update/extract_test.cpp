#include "shell/update/extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "shell/update/update_testutil.h"
#include "tests/fixtures/tempdir.h"

namespace quillon::update {
namespace {

namespace fs = std::filesystem;
using testutil::InstallTree;
using testutil::Slurp;
using testutil::Tar;
using testutil::TarEntry;

unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(ExtractTest, UnpacksFoldersFilesAndInnerLinksWithSaneModes) {
  fixtures::TempDir dir;
  auto entries = InstallTree("new");
  entries.push_back({"lib/quillon/setuid-tool", "x", 04755});
  entries.push_back({"lib/quillon/world-writable", "w", 0666});
  entries.push_back({"lib/libcapture.so", "", 0777, 'l', "quillon/libbrindle_capture.so"});
  entries.push_back({"./share/doc/readme", "hello", 0644});  // folders on the way are made
  for (bool gzip : {true, false}) {
    fixtures::TempDir out;
    auto st = extract_tree(Tar(entries, gzip), out.path());
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(Slurp(out / "bin/quillon-shell"), "shell new");
    EXPECT_EQ(Mode(out / "bin/quillon-shell"), 0755u);
    EXPECT_EQ(Mode(out / "lib/quillon/libbrindle_capture.so"), 0644u);
    EXPECT_EQ(Mode(out / "lib/quillon/setuid-tool"), 0755u);
    EXPECT_EQ(Mode(out / "lib/quillon/world-writable"), 0644u);
    EXPECT_EQ(Mode(out / "lib"), 0755u);
    EXPECT_EQ(fs::read_symlink(out / "lib/libcapture.so"), "quillon/libbrindle_capture.so");
    EXPECT_EQ(Slurp(out / "share/doc/readme"), "hello");
  }
}

TEST(ExtractTest, RefusesWhatCouldLeaveTheTreeOrSurprise) {
  struct Case {
    std::string name;
    std::vector<TarEntry> entries;
    ExtractLimits limits{};
  };
  const std::vector<Case> cases = {
      {"absolute name", {{"/etc/passwd", "x"}}},
      {"climbing name", {{"../outside", "x"}}},
      {"climbing inside a name", {{"bin/../../outside", "x"}}},
      {"absolute link", {{"bin", "", 0755, 'd'}, {"bin/sh", "", 0777, 'l', "/bin/sh"}}},
      {"link that climbs out", {{"bin", "", 0755, 'd'}, {"bin/up", "", 0777, 'l', "../../etc"}}},
      // Each link stays inside by its names, the chain does not: top is the tree, esc its parent.
      {"chain of links that climbs out",
       {{"d1/d2/d3/d4", "", 0755, 'd'},
        {"d1/d2/d3/d4/top", "", 0777, 'l', "../../../.."},
        {"esc", "", 0777, 'l', "d1/d2/d3/d4/top/../OUTSIDE"}}},
      {"link that climbs and comes back", {{"lib", "", 0755, 'd'}, {"lib/x", "", 0777, 'l', "../lib/y"}}},
      {"file written through a link",
       {{"lnk", "", 0777, 'l', "bin"}, {"bin", "", 0755, 'd'}, {"lnk/evil", "x"}}},
      {"hard link", {{"a", "x"}, {"b", "", 0644, 'h', "a"}}},
      {"fifo", {{"pipe", "", 0644, 'p'}}},
      {"the same file twice", {{"a", "x"}, {"a", "y"}}},
      {"a folder over a file", {{"a", "x"}, {"a", "", 0755, 'd'}}},
      {"too many entries", {{"a", "1"}, {"b", "2"}, {"c", "3"}}, ExtractLimits{2, 1 << 20, 1 << 20}},
      {"a file too large", {{"a", std::string(100, 'x')}}, ExtractLimits{10, 99, 1 << 20}},
      {"too much in all",
       {{"a", std::string(60, 'x')}, {"b", std::string(60, 'x')}},
       ExtractLimits{10, 100, 100}},
  };
  for (const Case& c : cases) {
    fixtures::TempDir parent;
    fs::create_directory(parent / "tree");
    auto st = extract_tree(Tar(c.entries), parent / "tree", c.limits);
    EXPECT_FALSE(st) << c.name;
    // Nothing was ever written outside the tree.
    std::vector<std::string> outside;
    for (const auto& e : fs::directory_iterator(parent.path())) outside.push_back(e.path().filename());
    EXPECT_EQ(outside, std::vector<std::string>{"tree"}) << c.name;
  }
  fixtures::TempDir out;
  EXPECT_FALSE(extract_tree("this is not an archive at all", out.path()));
}

// A file announced larger than the limits is refused on its header: nothing of it is written.
TEST(ExtractTest, AnOversizedFileIsRefusedBeforeAByteIsWritten) {
  const ExtractLimits limits{10, 100 << 10, 150 << 10};
  struct Case {
    std::string name;
    std::vector<TarEntry> entries;
    std::string refused;
  } cases[] = {
      {"one file", {{"big", std::string(300 << 10, 'x')}}, "big"},
      {"the sum", {{"a", std::string(90 << 10, 'x')}, {"b", std::string(90 << 10, 'x')}}, "b"},
  };
  for (const Case& c : cases) {
    fixtures::TempDir out;
    EXPECT_FALSE(extract_tree(Tar(c.entries, false), out.path(), limits)) << c.name;
    EXPECT_FALSE(fs::exists(out / c.refused)) << c.name;
  }
}

}  // namespace
}  // namespace quillon::update
