/*
 * Checks CleanTemps and CleanLogs against a real folder tree in a temporary directory. Each case
 * writes files with chosen ages relative to one fixed instant, runs a clean-up through a
 * ManualClock set to that instant and an OSFS, then compares which files survive with the returned
 * count. Symlinks into a folder outside the recordings tree check that links are neither followed
 * nor removed.
 */
#include "core/store/clean.h"

#include <gtest/gtest.h>

#include "core/store/test_util.h"

namespace quillon::store {
namespace {

using namespace std::chrono_literals;
using testing::MakeDir;
using testing::SetMtime;
using testing::Symlink;
using testing::TempDir;
using testing::WriteText;

// A fixed instant makes every age below exact, because the clean-ups read time only through the
// ManualClock.
const Time kNow = std::chrono::system_clock::from_time_t(1'800'000'000);

TEST(CleanTempsTest, AgeDepthAndNameRules) {
  TempDir t;
  const std::string rec = t / "rec";
  // A name in the store's temporary form: a leading dot, a base name, a dot, 12 lowercase hex
  // digits and ".tmp".
  const std::string tmp = ".job.json.0123456789ab.tmp";
  struct File {
    std::string rel;
    std::chrono::seconds age;
    bool removed;
  };
  // 601s is one second past the 10-minute limit and 9min is one minute short of it, so both sides
  // of the age check are covered.
  const std::vector<File> files = {
      {"s1/.brindle/" + tmp, 11min, true},
      {"s1/.brindle/.session.json.abcdef012345.tmp", 601s, true},
      {"s1/" + tmp, 9min, false},
      {"s1/job.tmp", 1h, false},  // no leading dot
      {"s1/.tmp", 1h, false},     // too short
      {"s1/.reserve", 1h, false},
      {"s1/.notes.tmp", 1h, false},           // not our temporary form
      {"s1/.x.0123456789AB.tmp", 1h, false},  // upper-case digits are not ours
      {"s1/.x.0123456789a.tmp", 1h, false},   // 11 digits
      {"s1/a/b/c/d/" + tmp, 1h, true},        // four levels below the session
      {"s1/a/b/c/d/e/" + tmp, 1h, false},     // five
      {"notasession/" + tmp, 1h, true},       // every recent folder is walked
      {tmp, 1h, true},                        // directly in the recordings folder
      {"old/" + tmp, 1h, false},              // session folder untouched for 8 days
      {"data/a/b/c/d/" + tmp, 1h, true},      // an extra folder, depth 4
  };
  for (const auto& f : files) {
    // Paths under "data/" sit in the test root, whose t / "data" is passed as an extra folder; all
    // other paths sit under the recordings folder.
    const std::string p = (f.rel.starts_with("data/") ? t.path() : rec) + "/" + f.rel;
    WriteText(p, "x");
    SetMtime(p, kNow - f.age);
  }
  MakeDir(t / "outside");
  WriteText(t / ("outside/" + tmp), "x");
  SetMtime(t / ("outside/" + tmp), kNow - 1h);
  // Both links point at a folder that holds an old temporary file. CleanFolder skips symlink
  // entries before it treats them as directories, so that file must survive.
  Symlink(t / "outside", rec + "/s1/linked");
  Symlink(t / "outside", rec + "/linkedsession");
  // A link whose own name has the temporary form must stay, because symlinks are skipped before
  // the name is checked.
  Symlink(t / ("outside/" + tmp), rec + "/s1/.link.0123456789ab.tmp");
  // Folder times are set after the files are written, since writing into a folder changes its
  // mtime. At 8 days "old" lies past the 7-day limit and is not walked; at 6 days s1 and
  // notasession stay inside it.
  SetMtime(rec + "/old", kNow - 8 * 24h);
  for (const char* d : {"s1", "notasession"}) SetMtime(rec + "/" + d, kNow - 6 * 24h);

  ManualClock clock(kNow);
  OSFS fs;
  const int removed = CleanTemps(fs, clock, {t / "data"}, rec);
  int want = 0;
  for (const auto& f : files) {
    const std::string p = (f.rel.starts_with("data/") ? t.path() : rec) + "/" + f.rel;
    EXPECT_EQ(!std::filesystem::exists(p), f.removed) << f.rel;
    want += f.removed;
  }
  EXPECT_EQ(removed, want);
  EXPECT_TRUE(std::filesystem::exists(t / ("outside/" + tmp)));
  EXPECT_TRUE(std::filesystem::is_symlink(rec + "/s1/.link.0123456789ab.tmp"));

  // A missing extra folder or a missing recordings folder gives nothing to read, so the result is
  // zero and no error.
  EXPECT_EQ(CleanTemps(fs, clock, {t / "missing"}, ""), 0);
  EXPECT_EQ(CleanTemps(fs, clock, {}, t / "missing"), 0);
}

TEST(CleanLogsTest, OnlyOldLogsOfLayoutThree) {
  TempDir t;
  const std::string rec = t / "rec";
  // Only the session laid out as v3 is expected to have its logs cleaned; the old logs in the v2
  // and v1 folders must stay.
  WriteText(rec + "/v3/.brindle/session.json", "{}");
  WriteText(rec + "/v2/session.json", "{}");
  WriteText(rec + "/v1/meta.json", "{}");
  // 31 and 40 days exceed the 30-day limit and 29 does not. A file in a sub-folder of logs is
  // never reached, because only the log folder itself is listed.
  const struct {
    std::string rel;
    std::chrono::hours age;
    bool removed;
  } files[] = {
      {"v3/.brindle/logs/transcribe.log", 31 * 24h, true},
      {"v3/.brindle/logs/recorder.log.1", 40 * 24h, true},  // names are not examined
      {"v3/.brindle/logs/recent.log", 29 * 24h, false},
      {"v3/.brindle/logs/sub/old.log", 40 * 24h, false},
      {"v2/transcribe.log", 40 * 24h, false},
      {"v2/.brindle/logs/transcribe.log", 40 * 24h, false},
      {"v1/transcribe.log", 40 * 24h, false},
  };
  for (const auto& f : files) {
    WriteText(rec + "/" + f.rel, "x");
    SetMtime(rec + "/" + f.rel, kNow - f.age);
  }
  WriteText(t / "target.log", "x");
  SetMtime(t / "target.log", kNow - 40 * 24h);
  // The expected count of 2 means this link to an old file is not removed, and the target outside
  // the tree must survive.
  Symlink(t / "target.log", rec + "/v3/.brindle/logs/link.log");
  ManualClock clock(kNow);
  EXPECT_EQ(CleanLogs(std::make_shared<OSFS>(), clock, rec), 2);
  for (const auto& f : files) EXPECT_EQ(!std::filesystem::exists(rec + "/" + f.rel), f.removed) << f.rel;
  EXPECT_TRUE(std::filesystem::exists(t / "target.log"));
  EXPECT_EQ(CleanLogs(std::make_shared<OSFS>(), clock, ""), 0);
  EXPECT_EQ(CleanLogs(std::make_shared<OSFS>(), clock, t / "missing"), 0);
}

}  // namespace
}  // namespace quillon::store
