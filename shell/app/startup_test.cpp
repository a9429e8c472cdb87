/*
 * Tests the startup helpers against real files in a temporary folder: the build stamp made from
 * the executable's size and modification time, where a helper program is looked for, the check for
 * a mounted disk image or a translocated copy, owner-only folder creation, and the single-instance
 * lock. Each test makes its own TempDir, so the tests share no files. The lock test depends on the
 * order of its steps, because each take is judged by whether an earlier holder's descriptor is
 * still open.
 */
#include "shell/app/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/fixtures/tempdir.h"

namespace quillon::app {
namespace {

using fixtures::TempDir;

TEST(BuildStamp, SizeAndWholeSecondsOfTheExecutable) {
  TempDir dir;
  std::string exe = dir.path() + "/quillon-shell";
  std::ofstream(exe) << std::string(812, 'x');
  // A modification time before the epoch stamps as zero seconds. An 812-byte file set to 90 gives
  // "812-90", and the same file set to -5 gives "812-0".
  struct {
    long sec;
    std::string want;
  } cases[] = {{90, "812-90"}, {-5, "812-0"}};
  for (const auto& c : cases) {
    // Both the access and modification times are set, with zero microseconds, so the whole-seconds
    // part of the stamp is exactly c.sec.
    struct timeval times[2] = {{c.sec, 0}, {c.sec, 0}};
    ASSERT_EQ(::utimes(exe.c_str(), times), 0);
    EXPECT_EQ(build_stamp(exe), c.want);
  }
  // A path that does not exist and an unknown executable both give an empty stamp rather than an
  // error.
  EXPECT_EQ(build_stamp(dir.path() + "/missing"), "");
  EXPECT_EQ(build_stamp(std::nullopt), "");
}

TEST(SidecarPath, BesideTheExecutableOrTheBareName) {
  EXPECT_EQ(sidecar_path(std::string("/opt/q/bin/quillon-shell"), "quillon-engine"), "/opt/q/bin/quillon-engine");
  // With no executable path, or with a bare name that has no folder part, the sidecar's bare name
  // comes back unchanged.
  EXPECT_EQ(sidecar_path(std::nullopt, "quillon-capture"), "quillon-capture");
  EXPECT_EQ(sidecar_path(std::string("quillon-shell"), "quillon-capture"), "quillon-capture");
}

TEST(DiskImageGuard, OnlyMountedImagesAndTranslocatedCopies) {
  EXPECT_TRUE(on_disk_image("/Volumes/Quillon/Quillon.app/Contents/MacOS/quillon-shell"));
  EXPECT_TRUE(on_disk_image("/private/var/folders/x/AppTranslocation/ABC/d/Quillon.app/Contents/MacOS/q"));
  // "Volumes" counts only as the root folder; the same word deeper in a home path is not a disk
  // image.
  EXPECT_FALSE(on_disk_image("/home/u/Volumes/Quillon.app/Contents/MacOS/quillon-shell"));
  EXPECT_FALSE(on_disk_image("/usr/bin/quillon-shell"));
}

TEST(PrivateDirs, CreatedOwnerOnlyWhateverTheUmask) {
  TempDir dir;
  mode_t old = ::umask(0222);  // would leave a created folder without write permission
  // The umask is restored right after the call and before any assertion, so an early return cannot
  // leave it changed for later tests.
  auto st = make_private_dirs(dir.path() + "/a/b/c");
  ::umask(old);
  ASSERT_TRUE(st) << st.error().Text();
  for (std::string p : {"/a", "/a/b", "/a/b/c"}) {
    struct stat info {};
    ASSERT_EQ(::stat((dir.path() + p).c_str(), &info), 0);
    // Every level of the path must be exactly 0700, not only the last one.
    EXPECT_EQ(info.st_mode & 07777, 0700u) << p;
  }
  std::ofstream(dir.path() + "/file") << "x";
  // An existing file in the folder's place, or as one of its parents, makes the call fail.
  EXPECT_FALSE(make_private_dirs(dir.path() + "/file"));
  EXPECT_FALSE(make_private_dirs(dir.path() + "/file/sub"));
}

TEST(InstanceLock, SecondHolderIsToldBusyAndTheLockEndsWithItsHolder) {
  TempDir dir;
  InstanceLock first = take_instance_lock(dir.path());
  ASSERT_EQ(first.outcome, InstanceLock::Outcome::Held);
  struct stat info {};
  ASSERT_EQ(::stat((dir.path() + "/instance.lock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  InstanceLock second = take_instance_lock(dir.path());
  EXPECT_EQ(second.outcome, InstanceLock::Outcome::Busy);
  // A busy take carries no descriptor, so there is nothing for the caller to close.
  EXPECT_EQ(second.fd, -1);

  ::close(first.fd);
  // Closing the first holder's descriptor releases the lock, so a new take holds it again.
  InstanceLock third = take_instance_lock(dir.path());
  EXPECT_EQ(third.outcome, InstanceLock::Outcome::Held);
  ::close(third.fd);

  // A link planted in place of the lock file is not followed.
  TempDir other;
  ASSERT_EQ(::symlink((dir.path() + "/instance.lock").c_str(), (other.path() + "/instance.lock").c_str()), 0);
  EXPECT_EQ(take_instance_lock(other.path()).outcome, InstanceLock::Outcome::Unavailable);
  // A folder that does not exist gives Unavailable, not Busy.
  EXPECT_EQ(take_instance_lock(dir.path() + "/missing").outcome, InstanceLock::Outcome::Unavailable);
}

}  // namespace
}  // namespace quillon::app
