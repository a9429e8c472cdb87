/*
 * Checks shell.log end to end: line format, the rules for event names, field keys and values, file
 * modes, rotation and failure counting, each by writing through create and reading the file back.
 * without_ts drops the changing time stamp so whole lines can be compared exactly.
 */
#include "shell/eventlog/eventlog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include "common/json/json.h"
#include "tests/engine/child.h"
#include "tests/shell/fake.h"

namespace quillon::eventlog {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using testing::lines_of;
using testing::read_text;

// The line without its time stamp, which is checked on its own.
std::string without_ts(const std::string& line) {
  // Each line must parse as JSON; it is then cut at ',"level"', leaving everything after the ts
  // member.
  auto v = json::Parse(line);
  EXPECT_TRUE(v.has_value()) << line;
  return line.substr(line.find(",\"level\""));
}

TEST(EventLog, LineFormatAndFieldRules) {
  TempDir dir;
  auto log = create(dir.path() + "/logs");
  const std::string k33(33, 'k');
  // Debug is below what is written, so the seven writes give six lines.
  write(*log, Level::Debug, "skipped");
  write(*log, Level::Info, "engine.ready", {bool_field("summaries", false)});
  // Upper-case and empty names become invalid_event, while the 100-byte name is kept because the
  // name limit is off.
  write(*log, Level::Warn, "Engine-Ready");
  write(*log, Level::Error, "");
  write(*log, Level::Info, std::string(100, 'a'));
  // session is reserved and becomes x_session; upper case, a leading digit, a dash and 33 bytes
  // all become x_invalid, while 32 lower-case bytes pass.
  write(*log, Level::Info, "keys",
        {int_field("reason", -5), int_field("session", 1), int_field("Upper", 2), int_field("9x", 3),
         int_field("a-b", 4), int_field(k33, 5), int_field(std::string(32, 'k'), 6)});
  // 64 dashes pass but a space, empty and 65 bytes are [invalid]; 1,999,999,999 ns truncates to
  // 1999; a 30-byte name plus "_ms" is 33 bytes, so x_invalid; the session goes right after the
  // event whatever its place; only quote, backslash, newline and control bytes are escaped,
  // leaving '<' and U+2028 as they are.
  write(*log, Level::Info, "ids",
        {field_id("a", std::string(64, '-')), field_id("b", "two words"), field_id("c", ""),
         field_id("d", std::string(65, 'x')), millis_field("wait", std::chrono::nanoseconds(1'999'999'999)),
         millis_field(std::string(30, 'w'), std::chrono::seconds(1)),
         text_field("t", "q\"\\\n\x01<\xE2\x80\xA8"), session_field("2024-01-01T10-00-00"),
         bool_field("on", true)});

  auto lines = lines_of(read_text(dir.path() + "/logs/shell.log"));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(without_ts(lines[0]),
            R"(,"level":"info","proc":"shell","event":"engine.ready","summaries":false})");
  EXPECT_EQ(without_ts(lines[1]), R"(,"level":"warn","proc":"shell","event":"invalid_event"})");
  EXPECT_EQ(without_ts(lines[2]), R"(,"level":"error","proc":"shell","event":"invalid_event"})");
  EXPECT_EQ(without_ts(lines[3]),
            ",\"level\":\"info\",\"proc\":\"shell\",\"event\":\"" + std::string(100, 'a') + "\"}");
  EXPECT_EQ(without_ts(lines[4]),
            R"(,"level":"info","proc":"shell","event":"keys","reason":-5,"x_session":1,"x_invalid":2,)"
            R"("x_invalid":3,"x_invalid":4,"x_invalid":5,")" +
                std::string(32, 'k') + R"(":6})");
  EXPECT_EQ(without_ts(lines[5]),
            ",\"level\":\"info\",\"proc\":\"shell\",\"event\":\"ids\",\"session\":\"2024-01-01T10-00-00\","
            "\"a\":\"" +
                std::string(64, '-') +
                "\",\"b\":\"[invalid]\",\"c\":\"[invalid]\",\"d\":\"[invalid]\",\"wait_ms\":1999,\"x_"
                "invalid\":1000,"
                "\"t\":\"q\\\"\\\\\\n\\u0001<\xE2\x80\xA8\",\"on\":true}");
  // "ts" comes first: UTC with milliseconds, "2006-01-02T15:04:05.000Z".
  const std::string ts = lines[0].substr(7, 24);
  EXPECT_TRUE(lines[0].starts_with("{\"ts\":\"")) << lines[0];
  // Each '0' in the pattern accepts any digit; every other character must match exactly.
  for (std::size_t i = 0; i < ts.size(); ++i) {
    const char want = std::string_view("0000-00-00T00:00:00.000Z")[i];
    EXPECT_TRUE(want == '0' ? std::isdigit(static_cast<unsigned char>(ts[i])) != 0 : ts[i] == want) << ts;
  }

  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/logs").c_str(), &st), 0);
  // The folder is created 0700 and the file 0600.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir.path() + "/logs/shell.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(EventLog, RotatesBeforeTheLineThatWouldPassTheLimit) {
  TempDir dir;
  const std::string path = dir.path() + "/shell.log";
  {
    // 80 bytes short of 5 MiB (5,242,880), so the next line, well over 80 bytes, would pass the
    // limit: the file moves to .1, .1 moves to .2, the old .2 is lost and the line starts a fresh
    // file.
    std::ofstream(path) << std::string(5'242'800, 'o');
    std::ofstream(path + ".1") << "one";
    std::ofstream(path + ".2") << "two";
  }
  auto log = create(dir.path());
  write(*log, Level::Info, "big", {text_field("pad", std::string(40, 'p'))});
  EXPECT_EQ(read_text(path + ".1"), std::string(5'242'800, 'o'));
  EXPECT_EQ(read_text(path + ".2"), "one");
  auto lines = lines_of(read_text(path));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"event\":\"big\""), std::string::npos);
}

TEST(EventLog, RotationWithoutAnOlderGenerationAndOversizedFirstLine) {
  TempDir dir;
  const std::string path = dir.path() + "/shell.log";
  auto log = create(dir.path());
  // An empty file takes a line larger than the limit whole.
  write(*log, Level::Info, "huge", {text_field("pad", std::string(kMaxLogSize + 10, 'h'))});
  EXPECT_FALSE(fs::exists(path + ".1"));
  EXPECT_GT(fs::file_size(path), kMaxLogSize);
  write(*log, Level::Info, "next");
  EXPECT_TRUE(fs::exists(path + ".1"));
  EXPECT_FALSE(fs::exists(path + ".2"));
  EXPECT_EQ(lines_of(read_text(path)).size(), 1u);
}

TEST(EventLog, FailuresAreCountedAndRetried) {
  TempDir dir;
  const std::string folder = dir.path() + "/logs";
  auto log = create(folder);
  write(*log, Level::Info, "first");
  // The fill line pushes the file holding "first" into .1 and starts a new file over the limit, so
  // each later write must rotate.
  write(*log, Level::Info, "fill", {text_field("pad", std::string(kMaxLogSize, 'f'))});
  ASSERT_TRUE(fs::exists(folder + "/shell.log.1"));
  // A folder in the place of the oldest generation makes every rotation fail until it is gone.
  fs::create_directories(folder + "/shell.log.2/x");
  write(*log, Level::Info, "lost");
  write(*log, Level::Info, "lost");
  // Each failed rotation loses its line and adds one to FailedWrites.
  EXPECT_EQ(log->FailedWrites(), 2u);
  fs::remove_all(folder + "/shell.log.2");
  write(*log, Level::Info, "kept");
  // After the blocker is gone the rotation succeeds and the count stays as it was, with "first"
  // now two generations back.
  EXPECT_EQ(log->FailedWrites(), 2u);
  auto lines = lines_of(read_text(folder + "/shell.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"kept\""), std::string::npos);
  EXPECT_NE(read_text(folder + "/shell.log.2").find("\"first\""), std::string::npos);

  // A log whose folder cannot be made writes nothing and says nothing.
  std::ofstream(dir.path() + "/file") << "x";
  // The folder path runs through a regular file, so the log keeps its discarding writer, whose
  // writes are not counted as failures.
  auto none = create(dir.path() + "/file/logs");
  write(*none, Level::Error, "nowhere");
  EXPECT_EQ(none->FailedWrites(), 0u);
}

}  // namespace
}  // namespace quillon::eventlog
