#include "core/store/lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/store/errors.h"
#include "core/store/session.h"
#include "core/store/test_util.h"

namespace quillon::store {
namespace {

using testing::ModeOf;
using testing::Symlink;
using testing::TempDir;
using testing::WriteText;

// A child process that holds an exclusive flock on `path` until told to stop. Only system calls
// run in the child, so it is safe whatever threads the test process has.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    int ready[2], go[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(go), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
      const char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      char c;
      (void)!::read(go[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    char ok = 0;
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y');
    ::close(ready[0]);
    go_ = go[1];
  }
  ~LockHolder() {
    ::close(go_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
};

// Runs a shared non-blocking probe of `path` in a new process; true when the lock was busy.
bool ForeignProbeBusy(const std::string& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) ::_exit(2);
    ::_exit(::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 2);
  return WEXITSTATUS(status) == 1;
}

TEST(TryLockTest, LockBelongsToOneOpenFile) {
  TempDir t;
  const std::string path = t / "rec/.worker.lock";
  auto first = TryLock(path);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(t / "rec"), 0700u);
  auto second = TryLock(path);  // same process, another open file
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrLocked));
  EXPECT_EQ(second.error().Text(), "store: lock is held by another process");
  EXPECT_TRUE(ForeignProbeBusy(path));
  ASSERT_TRUE(first->Release());
  EXPECT_TRUE(first->Release());
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(ForeignProbeBusy(path));
  EXPECT_TRUE(TryLock(path));
}

TEST(TryLockTest, HeldByAnotherProcessAndRefusesLinks) {
  TempDir t;
  const std::string path = t / ".worker.lock";
  {
    LockHolder holder(path);
    auto r = TryLock(path);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrLocked));
  }
  EXPECT_TRUE(TryLock(path));

  WriteText(t / "target", "");
  Symlink(t / "target", t / "link.lock");
  auto l = TryLock(t / "link.lock");
  ASSERT_FALSE(l);
  EXPECT_FALSE(Is(l.error(), ErrLocked));
}

TEST(CaptureLockTest, ProbeSeesTheRecorderAndLeavesNothingBehind) {
  TempDir t;
  WriteText(t / "s/.brindle/session.json", "{}");
  auto s = Open(std::make_shared<OSFS>(), t / "s");
  ASSERT_TRUE(s);
  const std::string path = t / "s/.brindle/recording/.capture.lock";

  EXPECT_FALSE(*s->CaptureLockHeld());
  EXPECT_FALSE(std::filesystem::exists(path));  // the probe never creates it

  auto lock = AcquireCaptureLock(s->Dir);
  ASSERT_TRUE(lock);
  EXPECT_TRUE(*s->CaptureLockHeld());
  EXPECT_TRUE(ForeignProbeBusy(path));  // a shared probe from another process fails while held
  EXPECT_TRUE(Is(AcquireCaptureLock(s->Dir).error(), ErrLocked));
  ASSERT_TRUE(lock->ReleaseAndRemove(path));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(*s->CaptureLockHeld());
  EXPECT_TRUE(lock->ReleaseAndRemove(path));  // released: nothing to do

  {
    LockHolder recorder(path);
    EXPECT_TRUE(*s->CaptureLockHeld());
    EXPECT_TRUE(*s->CaptureLockHeld());  // the probe took no lock that would block itself
  }
  EXPECT_FALSE(*s->CaptureLockHeld());  // left on disk, unlocked: not held

  // A lock file someone else already removed still releases cleanly.
  auto again = AcquireCaptureLock(s->Dir);
  ASSERT_TRUE(again);
  std::filesystem::remove(path);
  EXPECT_TRUE(again->ReleaseAndRemove(path));
  EXPECT_FALSE(again->Held());
}

}  // namespace
}  // namespace quillon::store
