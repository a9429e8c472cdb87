// Copying a child's standard error into its capped log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/process/process.h"
#include "shell/ipc/line.h"
#include "tests/engine/child.h"
#include "tests/shell/fake.h"

namespace quillon::ipc {
namespace {

using testing::read_text;

// Runs the copy over everything `bytes` holds, to its end.
void copy(const std::string& bytes, std::shared_ptr<eventlog::HelperLog> log) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  std::thread reader([&] { line::read_stderr_lines(p[0], log); });
  ASSERT_TRUE(process::WriteAll(p[1], bytes));
  ::close(p[1]);
  reader.join();
}

TEST(StderrLog, LinesAreCutMarkedAndCapped) {
  testing::TempDir dir;
  auto log = eventlog::open_helper_log(dir.path() + "/logs", "engine.stderr.log");
  ASSERT_TRUE(log.has_value());
  const std::string path = dir.path() + "/logs/engine.stderr.log";
  copy(std::string(8192, 'a') + "\n" + std::string(8193, 'b') + "\nplain\r\n\r\n" + std::string(20000, 'c') +
           "\nlast",
       *log);
  EXPECT_EQ(read_text(path),
            std::string(2048, 'a') + "\n[long line cut]\nplain\n\n[long line cut]\n[long line cut]\n");
  EXPECT_EQ((*log)->dropped, 0u);

  // The cap: a file of 262,140 bytes takes a 3-byte line and nothing after it, in later runs too.
  std::filesystem::resize_file(path, 262'140);
  auto again = eventlog::open_helper_log(dir.path() + "/logs", "engine.stderr.log");
  ASSERT_TRUE(again.has_value());
  copy("xyz\nmore\n", *again);
  EXPECT_EQ(std::filesystem::file_size(path), 262'144u);
  EXPECT_EQ((*again)->dropped, 5u);
  line::write_stderr_line(**again, "q");
  EXPECT_EQ((*again)->dropped, 7u);
  EXPECT_EQ(std::filesystem::file_size(path), 262'144u);
}

TEST(StderrLog, AnUnopenableLogDropsEverything) {
  testing::TempDir dir;
  std::ofstream(dir.path() + "/file") << "x";
  EXPECT_FALSE(eventlog::open_helper_log(dir.path() + "/file", "capture.stderr.log").has_value());
  auto none = std::make_shared<eventlog::HelperLog>();
  copy("one\ntwo\n", none);
  EXPECT_EQ(none->dropped, 8u);
}

}  // namespace
}  // namespace quillon::ipc
