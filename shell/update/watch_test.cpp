#include "shell/update/watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace quillon::update {
namespace {

// The watch a shell takes from its environment at start: only the write end of a pipe whose
// watcher is this process's parent. The variable goes either way, so that nothing the shell starts
// inherits it, and a pipe whose watcher is gone is closed rather than kept open for the shell's life.
TEST(WatchTest, OnlyThePipeOfTheParentsWatchIsTakenAndTheVariableNeverStays) {
  struct Case {
    std::string name;
    bool write_end;
    pid_t watcher;
    bool taken, closed;
  } cases[] = {
      {"the parent's watch", true, getppid(), true, false},
      {"a watcher that ended before this start", true, getpid(), false, true},
      {"the first process, never a watcher", true, 1, false, true},
      {"the read end", false, getppid(), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int ends[2];
    ASSERT_EQ(pipe2(ends, 0), 0);
    const int mine = c.write_end ? ends[0] : ends[1];
    const int given = c.write_end ? ends[1] : ends[0];
    ASSERT_EQ(
        setenv("QUILLON_UPDATE_WATCH", (std::to_string(given) + ":" + std::to_string(c.watcher)).c_str(), 1),
        0);
    take_watch();
    EXPECT_EQ(getenv("QUILLON_UPDATE_WATCH"), nullptr);
    EXPECT_EQ(watched(), c.taken);
    const int flags = fcntl(given, F_GETFD);
    EXPECT_EQ(flags < 0, c.closed);
    if (c.taken) {
      EXPECT_TRUE(flags & FD_CLOEXEC);
      // The report moves the standard error to /dev/null: the test's own is put back after.
      const int err = dup(STDERR_FILENO);
      report_started();
      report_started();
      dup2(err, STDERR_FILENO);
      close(err);
      EXPECT_FALSE(watched());
      EXPECT_LT(fcntl(given, F_GETFD), 0);
      char got[4] = {};
      EXPECT_EQ(read(mine, got, sizeof got), 1);  // once, and the end closed after it
      EXPECT_EQ(got[0], '1');
    } else if (!c.closed) {
      close(given);
    }
    close(mine);
  }
}

}  // namespace
}  // namespace quillon::update
