/*
 * Checks the logger only through its output. Most tests send lines to a Capture writer and fix the
 * clock with FixedTime, so each expected line is kHead plus fields plus "}\n". Table-driven cases
 * cover the key, event and value checks, field order, levels, timestamps, durations, escaping, and
 * error and crash type names. File tests each run in a fresh temporary folder. They check modes,
 * symlink refusal, permission narrowing, rotation with and without strict mode, counting of lost
 * lines, and close-on-exec. The last two tests drive one logger from many threads to show that
 * lines neither interleave nor reach the writer concurrently.
 */
#include "core/logx/logx.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/fixtures/tempdir.h"

namespace quillon::logx {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// 2024-03-05T07:08:09.123999Z: the microseconds show that milliseconds are truncated.
system_clock::time_point FixedTime() {
  // The 123999 µs fall just short of .124, so a rounding logger would produce a stamp that no
  // longer matches kHead.
  return system_clock::time_point(std::chrono::seconds(1709622489)) + std::chrono::microseconds(123999);
}

struct Capture {
  std::vector<std::string> lines;
  // The lambda captures this, so the Capture must outlive every logger that uses it. The vector
  // needs no lock because the logger calls the writer with its mutex held.
  Writer writer() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
};

// Loggers are often temporaries within one statement; the line has already reached cap when the
// logger is destroyed.
std::shared_ptr<Logger> TestLogger(Capture& cap, std::string_view proc = "engine") {
  return New(proc, WithWriter(cap.writer()), WithClock(FixedTime));
}

// The head written for proc "engine", level info and event "e" at FixedTime, left open so cases
// can append fields and "}\n".
constexpr std::string_view kHead =
    R"({"ts":"2024-03-05T07:08:09.123Z","level":"info","proc":"engine","event":"e")";

// A missing file reads as an empty string, because the failed stream yields no characters.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// O_TRUNC lets repeated calls replace the content. The fchmod after the open sets the exact mode
// even when the umask narrowed it at creation.
void WriteAll(const fs::path& p, std::string_view s, mode_t mode = 0600) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  ::fchmod(fd, mode);
  ::close(fd);
}

// lstat reports a symlink itself rather than its target, and the mask keeps only the permission
// and special bits.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class TempDir : public ::testing::Test {
 protected:
  fixtures::TempDir tmp_{"logx"};
  fs::path dir_ = tmp_.path();
};

// Each case gets its own logger and capture, so a failure names a single key. 32 bytes is the
// longest valid key, and reserved names come out with "x_" in front.
TEST(LogxFields, KeysAreCheckedAndReservedKeysPrefixed) {
  const struct {
    std::string key;
    std::string want;
  } cases[] = {
      {"count", "count"},
      {"a1_b2", "a1_b2"},
      {"Count", "x_invalid"},
      {"a-b", "x_invalid"},
      {"1abc", "x_invalid"},
      {"_abc", "x_invalid"},
      {"", "x_invalid"},
      {"a.b", "x_invalid"},
      {std::string(32, 'k'), std::string(32, 'k')},
      {std::string(33, 'k'), "x_invalid"},
      {"ts", "x_ts"},
      {"level", "x_level"},
      {"proc", "x_proc"},
      {"event", "x_event"},
      {"session", "x_session"},
  };
  for (const auto& c : cases) {
    Capture cap;
    TestLogger(cap)->Info("e", {Int(c.key, 7)});
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(cap.lines[0], std::string(kHead) + ",\"" + c.want + "\":7}\n") << "key " << c.key;
  }
}

// Unlike keys, events allow '.'. "e" plus 63 bytes reaches the default limit of 64 exactly, and
// one byte more is rejected.
TEST(LogxFields, EventNamesAreChecked) {
  const struct {
    std::string event;
    std::string want;
  } cases[] = {
      {"engine.hello", "engine.hello"},
      {"a_1.b2", "a_1.b2"},
      {"Engine.hello", "invalid_event"},
      {"engine-hello", "invalid_event"},
      {".engine", "invalid_event"},
      {"", "invalid_event"},
      {"e" + std::string(63, 'v'), "e" + std::string(63, 'v')},
      {"e" + std::string(64, 'v'), "invalid_event"},
  };
  for (const auto& c : cases) {
    Capture cap;
    TestLogger(cap)->Warn(c.event);
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(cap.lines[0], R"({"ts":"2024-03-05T07:08:09.123Z","level":"warn","proc":"engine","event":")" +
                                c.want + "\"}\n")
        << "event " << c.event;
  }
}

TEST(LogxFields, StringValuesMustBeIdentifiers) {
  const struct {
    std::string value;
    std::string want;
  } cases[] = {
      {"AZaz09_.:-", "AZaz09_.:-"},
      {"a b", "[invalid]"},
      {"/tmp/x", "[invalid]"},
      {"", "[invalid]"},
      {"caf\xc3\xa9", "[invalid]"},
      {"a\"b", "[invalid]"},
      {std::string(64, 'v'), std::string(64, 'v')},
      {std::string(65, 'v'), "[invalid]"},
  };
  for (const auto& c : cases) {
    Capture cap;
    // Token, Kind and Session share the identifier check, so each value appears three times. The
    // expected text also shows the session written first even though it is listed last.
    TestLogger(cap)->Info("e", {Token("t", c.value), Kind(c.value), Session(c.value)});
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(cap.lines[0], std::string(kHead) + ",\"session\":\"" + c.want + "\",\"t\":\"" + c.want +
                                "\",\"kind\":\"" + c.want + "\"}\n")
        << "value " << c.value;
  }
}

TEST(LogxLine, HeadSessionsAndFieldOrder) {
  Capture cap;
  auto log = TestLogger(cap);
  // Both sessions are written, in list order, before every other field, and the other fields keep
  // their own order. Bool writes true or false, and Int keeps the sign.
  log->Log(Level::Error, "jobs.attempt",
           {Int("n", -5), Session("s1"), Bool("ok", true), Bool("dev", false), Session("s2"),
            Token("phase", "merging")});
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_EQ(cap.lines[0],
            R"({"ts":"2024-03-05T07:08:09.123Z","level":"error","proc":"engine","event":"jobs.attempt",)"
            R"("session":"s1","session":"s2","n":-5,"ok":true,"dev":false,"phase":"merging"})"
            "\n");

  // The span form takes the same fields as the braced list.
  const std::vector<Field> fields{Int("a", 1), Session("s")};
  log->Info("e", fields);
  ASSERT_EQ(cap.lines.size(), 2u);
  EXPECT_EQ(cap.lines[1], std::string(kHead) + R"(,"session":"s","a":1})"
                                               "\n");
}

TEST(LogxLine, LevelsAndDebugDropped) {
  Capture cap;
  auto log = TestLogger(cap);
  log->Log(Level::Debug, "e");
  // A negative level is dropped just like Debug, while the out-of-range 7 below is written as
  // "error".
  log->Log(static_cast<Level>(-1), "e");
  EXPECT_TRUE(cap.lines.empty());

  const struct {
    Level level;
    std::string name;
  } cases[] = {{Level::Info, "info"},
               {Level::Warn, "warn"},
               {Level::Error, "error"},
               {static_cast<Level>(7), "error"}};
  for (const auto& c : cases) {
    cap.lines.clear();
    log->Log(c.level, "e");
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_NE(cap.lines[0].find("\"level\":\"" + c.name + "\""), std::string::npos) << cap.lines[0];
  }
}

TEST(LogxLine, TimestampLayoutIsUtcWithTruncatedMillis) {
  const struct {
    system_clock::time_point t;
    std::string want;
  } cases[] = {
      {FixedTime(), "2024-03-05T07:08:09.123Z"},
      {system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
      {system_clock::time_point(std::chrono::milliseconds(999)), "1970-01-01T00:00:00.999Z"},
      // Before the epoch the fraction still counts up from the earlier second.
      {system_clock::time_point(-std::chrono::microseconds(1500)), "1969-12-31T23:59:59.998Z"},
  };
  for (const auto& c : cases) {
    Capture cap;
    New("p", WithWriter(cap.writer()), WithClock([&] { return c.t; }))->Info("e");
    ASSERT_EQ(cap.lines.size(), 1u);
    // 33 bytes is the 7 of {"ts":" plus the 24-character stamp plus the 2 of ", so only the ts
    // value and its delimiters are compared.
    EXPECT_EQ(cap.lines[0].substr(0, 33), "{\"ts\":\"" + c.want + "\",");
  }
}

// Floating durations truncate toward zero, so 1.9999 ms gives 1 and -1.5 gives -1. duration_cast
// truncates integral ones the same way: -1500 µs gives -1 and 2999999 ns gives 2. NaN is written
// as 0.
TEST(LogxLine, DurationsInWholeMillisecondsTowardZero) {
  using namespace std::chrono;
  const struct {
    Field field;
    std::string want;
  } cases[] = {
      {Dur("wait", duration<double, std::milli>(1.9999)), R"("wait_ms":1)"},
      {Dur("wait", duration<double, std::milli>(-1.5)), R"("wait_ms":-1)"},
      {Dur("wait", microseconds(-1500)), R"("wait_ms":-1)"},
      {Dur("wait", nanoseconds(2'999'999)), R"("wait_ms":2)"},
      {Dur("wait", seconds(3)), R"("wait_ms":3000)"},
      {Dur("wait", duration<double>(std::numeric_limits<double>::quiet_NaN())), R"("wait_ms":0)"},
      // The "_ms" suffix counts toward the key's length limit.
      {Dur(std::string(30, 'k'), milliseconds(1)), R"("x_invalid":1)"},
  };
  for (const auto& c : cases) {
    Capture cap;
    TestLogger(cap)->Info("e", {c.field});
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(cap.lines[0], std::string(kHead) + "," + c.want + "}\n");
  }
}

TEST(LogxLine, ProcIsEscapedLikeProtocolOutput) {
  Capture cap;
  TestLogger(cap, "a<b>&\"\\\n\xff")->Info("e");
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_NE(cap.lines[0].find(R"("proc":"a\u003cb\u003e\u0026\"\\\n\ufffd",)"), std::string::npos)
      << cap.lines[0];
}

// The cases below expect Error::With on these types to report kTypeName as the type name. The '*'
// in the second name fails the identifier check.
struct NamedError {
  static constexpr std::string_view kTypeName = "disk_full";
};
struct BadlyNamedError {
  static constexpr std::string_view kTypeName = "*os.PathError";
};

TEST(LogxFields, ErrTypeNamesTheErrorType) {
  const Error plain("x: failed");
  const Error wrapped = Error::Wrap("outer", Error::With(NamedError{}, "inner"));
  const struct {
    Field field;
    std::string want;
  } cases[] = {
      {ErrType(static_cast<const Error*>(nullptr)), "nil"},
      {ErrType(std::optional<Error>()), "nil"},
      {ErrType(&plain), "error"},
      {ErrType(std::optional<Error>(Error::FromErrno(ENOSPC, "write"))), "errno"},
      {ErrType(Error::With(NamedError{}, "full")), "disk_full"},
      {ErrType(Error::With(BadlyNamedError{}, "x")), "[invalid]"},
      {ErrType(wrapped), "wrap"},  // the outer error's own type, not the chain's
  };
  for (const auto& c : cases) {
    Capture cap;
    TestLogger(cap)->Info("e", {c.field});
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(cap.lines[0], std::string(kHead) + R"(,"err_type":")" + c.want + "\"}\n");
  }
}

}  // namespace
}  // namespace quillon::logx

namespace logxtest {
// Declared outside the quillon namespaces so that its demangled name is simply "logxtest::Boom".
struct Boom {};
}  // namespace logxtest

namespace quillon::logx {
namespace {

// Several messages contain "secret", and whole-line matches prove that no message text is written,
// only the type name. A null pointer gives "nil", and std::string's demangled name carries
// template arguments, so it fails the identifier check.
TEST(LogxRecovered, LogsOnlyTheCrashType) {
  const struct {
    std::exception_ptr crash;
    std::string want;
  } cases[] = {
      {std::make_exception_ptr(std::runtime_error("secret /home/u/x")), "std::runtime_error"},
      {std::make_exception_ptr(std::out_of_range("secret")), "std::out_of_range"},
      {std::make_exception_ptr(logxtest::Boom{}), "logxtest::Boom"},
      {std::make_exception_ptr(42), "int"},
      {std::make_exception_ptr(std::string("secret")), "[invalid]"},  // a template name
      {nullptr, "nil"},
  };
  for (const auto& c : cases) {
    Capture cap;
    TestLogger(cap)->Recovered("engine.panic", c.crash);
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(cap.lines[0],
              R"({"ts":"2024-03-05T07:08:09.123Z","level":"error","proc":"engine","event":"engine.panic",)"
              R"("panic_type":")" +
                  c.want + "\"}\n");
  }
}

using LogxFile = TempDir;

// Compares each link in /proc/self/fd with the path, so it works only where Linux provides that
// folder. A false result also proves that no descriptor to the file remains open.
bool HasCloexecFdFor(const fs::path& target, bool& cloexec) {
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) != target) continue;
    const int flags = ::fcntl(std::stoi(e.path().filename().string()), F_GETFD);
    cloexec = flags >= 0 && (flags & FD_CLOEXEC) != 0;
    return true;
  }
  return false;
}

TEST_F(LogxFile, SetFileSwitchesOutputAndCloseSwitchesBack) {
  Capture cap;
  auto log = TestLogger(cap);
  const fs::path folder = dir_ / "a" / "logs";
  // A limit of 0 selects kDefaultFileLimit. Both missing levels, "a" and "a/logs", are created,
  // each with mode 0700.
  ASSERT_TRUE(log->SetFile(folder.string(), "engine.log", 0));
  EXPECT_EQ(ModeOf(dir_ / "a"), 0700u);
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ModeOf(folder / "engine.log"), 0600u);
  bool cloexec = false;
  ASSERT_TRUE(HasCloexecFdFor(folder / "engine.log", cloexec));
  EXPECT_TRUE(cloexec) << "the log file would leak into child processes";

  log->Info("e", {Int("n", 1)});
  // Once a file is set, the capture writer receives nothing.
  EXPECT_TRUE(cap.lines.empty());
  EXPECT_EQ(ReadAll(folder / "engine.log"), std::string(kHead) + ",\"n\":1}\n");

  // A second SetFile moves to the new file and closes the old one.
  ASSERT_TRUE(log->SetFile(folder.string(), "other.log", 0));
  // The replaced RotatingFile is destroyed when SetFile returns, so no descriptor to the first
  // file remains.
  EXPECT_FALSE(HasCloexecFdFor(folder / "engine.log", cloexec));
  log->Info("e", {Int("n", 2)});
  EXPECT_EQ(ReadAll(folder / "other.log"), std::string(kHead) + ",\"n\":2}\n");

  ASSERT_TRUE(log->Close());
  EXPECT_FALSE(HasCloexecFdFor(folder / "other.log", cloexec));
  log->Info("e", {Int("n", 3)});
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_EQ(cap.lines[0], std::string(kHead) + ",\"n\":3}\n");
  EXPECT_TRUE(log->Close());  // closing twice is harmless
}

TEST_F(LogxFile, SetFileRefusesASymlinkAndKeepsTheOutput) {
  Capture cap;
  auto log = TestLogger(cap);
  WriteAll(dir_ / "target", "keep");
  fs::create_symlink(dir_ / "target", dir_ / "engine.log");
  auto st = log->SetFile(dir_.string(), "engine.log", 0);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("logx: open"), std::string::npos) << st.error().Text();
  ASSERT_NE(As<Errno>(st.error()), nullptr);
  // O_NOFOLLOW turns the symlink into ELOOP. The target keeps its content, and output stays on the
  // capture writer.
  EXPECT_EQ(As<Errno>(st.error())->code, ELOOP);

  log->Info("e");
  EXPECT_EQ(cap.lines.size(), 1u);
  EXPECT_EQ(ReadAll(dir_ / "target"), "keep");
}

TEST_F(LogxFile, SetFileFailsWhenTheFolderIsAFile) {
  Capture cap;
  auto log = TestLogger(cap);
  WriteAll(dir_ / "plain", "x");
  // MakeFolders reaches the "plain" prefix, finds a regular file there and fails, so the writer
  // stays in use.
  EXPECT_FALSE(log->SetFile((dir_ / "plain" / "logs").string(), "engine.log", 0));
  log->Info("e");
  EXPECT_EQ(cap.lines.size(), 1u);
}

TEST_F(LogxFile, OpenNarrowsAnExistingFileToOwnerReadWrite) {
  Capture cap;
  auto log = TestLogger(cap);
  WriteAll(dir_ / "engine.log", "old\n", 0644);
  ASSERT_EQ(ModeOf(dir_ / "engine.log"), 0644u);
  ASSERT_TRUE(log->SetFile(dir_.string(), "engine.log", 0));
  EXPECT_EQ(ModeOf(dir_ / "engine.log"), 0600u);
  log->Info("e");
  // The earlier content is kept, and the new line is appended after it.
  EXPECT_EQ(ReadAll(dir_ / "engine.log"), "old\n" + std::string(kHead) + "}\n");
}

TEST_F(LogxFile, RotationKeepsTwoGenerationsAndNeverSplitsALine) {
  Capture cap;
  auto log = TestLogger(cap);
  const std::string line = std::string(kHead) + ",\"n\":1}\n";
  // Together these bounds make a line fit into an empty 100-byte file but not into one already
  // holding 60 bytes.
  ASSERT_GT(line.size() + 60, 100u);
  ASSERT_LE(line.size(), 100u);

  // An existing 60-byte file counts toward the limit: the next line rotates first.
  const std::string old(59, 'o');
  // SetFile counts the 60 bytes already present, so the first line rotates them to ".1" before it
  // is written.
  WriteAll(dir_ / "engine.log", old + "\n");
  ASSERT_TRUE(log->SetFile(dir_.string(), "engine.log", 100));
  log->Info("e", {Int("n", 1)});
  EXPECT_EQ(ReadAll(dir_ / "engine.log.1"), old + "\n");
  EXPECT_EQ(ReadAll(dir_ / "engine.log"), line);
  EXPECT_EQ(ModeOf(dir_ / "engine.log"), 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "engine.log.2"));

  // Many lines: never more than the file and two older generations, each holding whole lines.
  for (int i = 0; i < 20; ++i) log->Info("e", {Int("n", i % 10)});
  // n stays one digit, so every line has the same length, and from now on each line rotates the
  // previous one out. Every file therefore holds exactly one line, and the oldest ".2" is replaced
  // each time.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"engine.log", "engine.log.1", "engine.log.2"}));
  for (const auto& n : names) {
    const std::string s = ReadAll(dir_ / n);
    EXPECT_EQ(s.size(), line.size()) << n;
    EXPECT_EQ(s.back(), '\n') << n;
  }
  EXPECT_TRUE(cap.lines.empty());
}

TEST_F(LogxFile, LinesFitUnderTheLimitAreAppended) {
  Capture cap;
  auto log = TestLogger(cap);
  ASSERT_TRUE(log->SetFile(dir_.string(), "engine.log", 1000));
  for (int i = 0; i < 5; ++i) log->Info("e");
  // Each line is kHead plus "}\n", and five of them stay far below 1000 bytes, so no ".1" appears.
  EXPECT_EQ(ReadAll(dir_ / "engine.log").size(), 5 * (kHead.size() + 2));
  EXPECT_FALSE(fs::exists(dir_ / "engine.log.1"));
}

TEST_F(LogxFile, LineLongerThanTheLimitIsWrittenWholeIntoAnEmptyFile) {
  Capture cap;
  auto log = TestLogger(cap);
  ASSERT_TRUE(log->SetFile(dir_.string(), "engine.log", 10));
  log->Info("e", {Int("n", 1)});
  EXPECT_EQ(ReadAll(dir_ / "engine.log"), std::string(kHead) + ",\"n\":1}\n");
  // The file already holds a line over the limit, so the next line rotates it out even though the
  // new line is too long on its own.
  log->Info("e", {Int("n", 2)});
  EXPECT_EQ(ReadAll(dir_ / "engine.log"), std::string(kHead) + ",\"n\":2}\n");
  EXPECT_EQ(ReadAll(dir_ / "engine.log.1"), std::string(kHead) + ",\"n\":1}\n");
}

TEST_F(LogxFile, FailedReopenLosesTheLineAndIsRetriedAtTheNext) {
  Capture cap;
  auto log = TestLogger(cap);
  const fs::path folder = dir_ / "logs";
  // With a limit of 1, every line after the first rotates the file.
  ASSERT_TRUE(log->SetFile(folder.string(), "engine.log", 1));
  log->Info("e", {Int("n", 1)});

  // With the folder gone, the rotation before the next line cannot open a new file.
  fs::rename(folder, dir_ / "moved");
  // By default the failed renames in the missing folder are ignored, but Reopen cannot create the
  // file there, so n=2 is lost and counted. n=1 stays in the moved folder.
  log->Info("e", {Int("n", 2)});
  fs::create_directory(folder);
  // fd is -1, so this line reopens the file in the recreated folder. The new file has size 0, so
  // nothing rotates and no ".1" is created.
  log->Info("e", {Int("n", 3)});

  EXPECT_EQ(ReadAll(dir_ / "moved" / "engine.log"), std::string(kHead) + ",\"n\":1}\n");
  EXPECT_EQ(ReadAll(folder / "engine.log"), std::string(kHead) + ",\"n\":3}\n");
  EXPECT_FALSE(fs::exists(folder / "engine.log.1"));
  EXPECT_TRUE(cap.lines.empty()) << "a lost file line must not fall back to another output";
}

TEST_F(LogxFile, AGenerationThatCannotMove) {
  // A folder in the place of ".2" keeps ".1" from moving.
  {  // Default: the failed rename is ignored, the file rotates onto ".1" and no line is lost.
    Capture cap;
    auto log = TestLogger(cap);
    ASSERT_TRUE(log->SetFile(dir_.string(), "engine.log", 1));
    log->Info("e", {Int("n", 1)});
    log->Info("e", {Int("n", 2)});  // n=1 moves to .1
    fs::create_directories(dir_ / "engine.log.2" / "x");
    // Unlinking the non-empty folder and renaming ".1" onto it both fail. Renaming the file onto
    // ".1" replaces n=1 with n=2, so a generation is lost, but no line is.
    log->Info("e", {Int("n", 3)});
    EXPECT_EQ(log->FailedWrites(), 0u);
    EXPECT_EQ(ReadAll(dir_ / "engine.log.1"), std::string(kHead) + ",\"n\":2}\n");
    EXPECT_EQ(ReadAll(dir_ / "engine.log"), std::string(kHead) + ",\"n\":3}\n");
    log->Close();
    // Empties the folder so that the strict case starts with no older generations.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  {  // Strict: nothing rotates and the lines are lost and counted until the generation can move.
    Capture cap;
    auto log = New("engine", WithWriter(cap.writer()), WithClock(FixedTime), WithStrictRotation());
    ASSERT_TRUE(log->SetFile(dir_.string(), "engine.log", 1));
    log->Info("e", {Int("n", 1)});
    log->Info("e", {Int("n", 2)});
    fs::create_directories(dir_ / "engine.log.2" / "x");
    log->Info("e", {Int("n", 3)});
    // n=3 fails at the rename of ".1". n=4 reopens the full file, whose size forces the same
    // failing rotation, so two lines are counted.
    log->Info("e", {Int("n", 4)});
    EXPECT_EQ(log->FailedWrites(), 2u);
    EXPECT_EQ(ReadAll(dir_ / "engine.log.1"), std::string(kHead) + ",\"n\":1}\n");
    fs::remove_all(dir_ / "engine.log.2");
    // With ".2" free, the retried rotation moves n=1 to ".2" and n=2 to ".1", and n=5 starts a new
    // file. The count stays at 2.
    log->Info("e", {Int("n", 5)});
    EXPECT_EQ(log->FailedWrites(), 2u);
    EXPECT_EQ(ReadAll(dir_ / "engine.log.2"), std::string(kHead) + ",\"n\":1}\n");
    EXPECT_EQ(ReadAll(dir_ / "engine.log.1"), std::string(kHead) + ",\"n\":2}\n");
    EXPECT_EQ(ReadAll(dir_ / "engine.log"), std::string(kHead) + ",\"n\":5}\n");
    EXPECT_TRUE(cap.lines.empty());
  }
}

TEST(LogxLine, MinimalEscapingTextAndLongEventNames) {
  Capture cap;
  const std::string event = "e" + std::string(99, 'v');
  // A limit of 0 accepts the 100-byte event. Minimal escaping leaves '<', U+2028 and proc "a<b"
  // raw, but still escapes the byte 0x01 and the quote.
  New("a<b", WithWriter(cap.writer()), WithClock(FixedTime), WithMinimalEscaping(), WithEventNameLimit(0))
      ->Info(event, {Text("t", "<\x01\xE2\x80\xA8\"")});
  // A default logger rejects the same event and escapes '<' inside a Text value, which shows both
  // options apply only to their own logger.
  TestLogger(cap)->Info(event, {Text("t", "<")});
  ASSERT_EQ(cap.lines.size(), 2u);
  EXPECT_EQ(cap.lines[0], R"({"ts":"2024-03-05T07:08:09.123Z","level":"info","proc":"a<b","event":")" +
                              event + "\",\"t\":\"<\\u0001\xE2\x80\xA8\\\"\"}\n");
  EXPECT_EQ(
      cap.lines[1],
      R"({"ts":"2024-03-05T07:08:09.123Z","level":"info","proc":"engine","event":"invalid_event","t":"\u003c"})"
      "\n");
}

TEST_F(LogxFile, LinesFromManyThreadsNeverInterleave) {
  // With no options the real wall clock is used. The 2400 short lines stay well under the 5 MiB
  // default, so all of them remain in one file.
  auto log = New("engine");
  ASSERT_TRUE(log->SetFile(dir_.string(), "engine.log", 0));
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        log->Info("load.line", {Int("thread", t), Int("i", i), Token("pad", std::string(60, 'p'))});
      }
    });
  }
  for (auto& th : threads) th.join();

  std::istringstream in(ReadAll(dir_ / "engine.log"));
  std::vector<int> next(kThreads, 0);
  std::string l;
  int count = 0;
  while (std::getline(in, l)) {
    ++count;
    ASSERT_EQ(l.rfind("{\"ts\":\"", 0), 0u) << l;
    int t = -1, i = -1;
    const auto p = l.find(R"(,"event":"load.line","thread":)");
    ASSERT_NE(p, std::string::npos) << l;
    ASSERT_EQ(std::sscanf(l.c_str() + p, R"(,"event":"load.line","thread":%d,"i":%d,)", &t, &i), 2) << l;
    ASSERT_TRUE(t >= 0 && t < kThreads) << l;
    // Each thread's indices must rise by one from 0, so a missing line or one out of its thread's
    // order shows up here.
    EXPECT_EQ(i, next[t]++) << "lines of one thread out of order";
    // Every line ends in the 60-byte pad, so a split or merged line fails this check.
    EXPECT_TRUE(l.ends_with(std::string(60, 'p') + "\"}")) << l;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(LogxConcurrency, WriterIsNeverCalledConcurrently) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::atomic<int> calls{0};
  auto log = New("engine", WithWriter([&](std::string_view) {
                   // inside is non-zero while another call is running, and the 200 yields widen
                   // the window in which an overlap could be seen.
                   if (inside.fetch_add(1) != 0) overlap = true;
                   for (int spin = 0; spin < 200; ++spin) std::this_thread::yield();
                   inside.fetch_sub(1);
                   calls.fetch_add(1);
                 }));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) log->Info("e", {Int("i", i)});
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlap);
  // 8 threads times 50 lines: every line must reach the writer exactly once.
  EXPECT_EQ(calls, 400);
}

}  // namespace
}  // namespace quillon::logx
