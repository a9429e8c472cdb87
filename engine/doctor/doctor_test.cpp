/*
 * Table tests for each doctor row, comparing whole Check values, so the exact wording of each
 * sentence is fixed here. Recorder and recordings-folder cases build real files, folders, links
 * and modes under a temporary folder, and the operating-system cases go through osRow with given
 * versions and parsed release files. The last test also pins megabytes rounding and the JSON form.
 */
#include "engine/doctor/doctor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/store/test_util.h"

namespace quillon::doctor {
namespace {

using store::testing::MakeDir;
using store::testing::Symlink;
using store::testing::TempDir;
using store::testing::WriteText;

TEST(Doctor, OperatingSystemRow) {
  // Minimum 13 drives both the pass/fail cut and the "(13 or later is needed)" suffix expected
  // below.
  const platform::OSVersion mac{"macOS", "", 13};
  struct Case {
    std::string version;
    Check want;
  } cases[] = {
      {"13.0", {"macos", true, "macOS 13.0"}},
      {"15", {"macos", true, "macOS 15"}},
      {"12.7.4", {"macos", false, "macOS 12.7.4 is too old (13 or later is needed)"}},
      {"", {"macos", false, "unknown version of macOS (13 or later is needed)"}},
      {"beta", {"macos", false, "unknown version of macOS (13 or later is needed)"}},
  };
  for (const Case& c : cases) {
    platform::OSVersion os = mac;
    os.Version = c.version;
    EXPECT_EQ(osRow(os), c.want) << c.version;
  }
  // This machine's kind of system, read from its os-release file.
  const auto debian = platform::FromOSRelease(
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian "
      "GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n");
  EXPECT_EQ(osRow(debian), (Check{"macos", true, "Debian GNU/Linux 12"}));
  // The expected suffix shows this ID parses to a minimum of 12, so version 11 is too old.
  EXPECT_EQ(osRow(platform::FromOSRelease("NAME='Debian GNU/Linux'\nVERSION_ID=11\nID=debian\n")),
            (Check{"macos", false, "Debian GNU/Linux 11 is too old (12 or later is needed)"}));
  // A system without a known minimum passes with any version it names.
  EXPECT_EQ(osRow(platform::FromOSRelease("ID=arch\n")), (Check{"macos", false, "unknown version of arch"}));
  // No suffix is expected, so this ID parses with no minimum and version 40 passes.
  EXPECT_EQ(osRow(platform::FromOSRelease("NAME=Fedora Linux\nVERSION_ID=40\nID=fedora\n")),
            (Check{"macos", true, "Fedora Linux 40"}));
}

TEST(Doctor, RecorderBesideTheEngine) {
  TempDir tmp;
  const std::string engine = tmp / "bin/quillon-engine";
  const std::string capture = tmp / "bin/quillon-capture";
  MakeDir(tmp / "bin");
  MakeDir(tmp / "elsewhere");
  WriteText(tmp / "elsewhere/tool", "#!/bin/sh\n");
  ::chmod((tmp / "elsewhere/tool").c_str(), 0755);
  const std::string missing =
      "missing: the recorder (quillon-capture) is not in the app; install Quillon again";
  struct Case {
    std::string name;
    std::function<void()> make;
    Check want;
  } cases[] = {
      {"absent", [] {}, {"recorder", false, missing}},
      {"a folder", [&] { MakeDir(capture); }, {"recorder", false, missing}},
      {"a link to a folder", [&] { Symlink(tmp / "elsewhere", capture); }, {"recorder", false, missing}},
      {"a link to an executable",
       [&] { Symlink(tmp / "elsewhere/tool", capture); },
       {"recorder", true, "present"}},
      {"mode 0644",
       [&] {
         WriteText(capture, "x");
         ::chmod(capture.c_str(), 0644);
       },
       {"recorder", false, "the recorder is present but not executable; install Quillon again"}},
      {"mode 0744",
       [&] {
         WriteText(capture, "x");
         ::chmod(capture.c_str(), 0744);
       },
       {"recorder", true, "present"}},
      {"mode 0711",
       [&] {
         WriteText(capture, "x");
         ::chmod(capture.c_str(), 0711);
       },
       {"recorder", true, "present"}},
  };
  for (const Case& c : cases) {
    // Cleared before each case so no earlier file, folder or link leaks into the next.
    std::filesystem::remove_all(capture);
    c.make();
    EXPECT_EQ(recorderBeside(engine), c.want) << c.name;
  }
  EXPECT_EQ(recorderBeside(std::nullopt),
            (Check{"recorder", false, "the engine cannot tell where it is installed"}));
  // A relative engine path is refused before anything is looked up.
  EXPECT_EQ(recorderBeside("bin/quillon-engine").OK, false);
}

TEST(Doctor, RecordingsFolder) {
  TempDir tmp;
  MakeDir(tmp / "home");
  WriteText(tmp / "home/file", "x");
  MakeDir(tmp / "locked");
  ::chmod((tmp / "locked").c_str(), 0500);
  struct Case {
    std::string path;
    Check want;
  } cases[] = {
      {"", {"recordings_dir", false, "no recordings folder is set"}},
      {tmp / "home", {"recordings_dir", true, "writable"}},
      {tmp / "home/Quillon Recordings/deeper",
       {"recordings_dir", true, "does not exist yet; it will be created at the first recording"}},
      {tmp / "home/file/below",
       {"recordings_dir", false,
        "the recordings folder is a file, not a folder; choose another one in Settings"}},
      {tmp / "home/file",
       {"recordings_dir", false,
        "the recordings folder is a file, not a folder; choose another one in Settings"}},
  };
  for (const Case& c : cases) EXPECT_EQ(RecordingsDir(c.path), c.want) << c.path;
  // Root ignores permission bits, so the probe would succeed and the not-writable case is only
  // checked for other users.
  if (::geteuid() != 0) {
    // locked/new does not exist, so the walk stops at locked, whose probe open is refused.
    EXPECT_EQ(RecordingsDir(tmp / "locked/new"),
              (Check{"recordings_dir", false,
                     "the recordings folder is not writable; choose another one in Settings"}));
  }
  // The probe is removed again.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp / "home"), {}), 1);
}

TEST(Doctor, ModelAndSummaryRows) {
  EXPECT_EQ(megabytes(1'500'000'000), "1.5 GB");
  EXPECT_EQ(megabytes(26'000'000), "26 MB");
  // Just under the GB cut, 999.999999 MB rounds to 1000 with no decimals.
  EXPECT_EQ(megabytes(999'999'999), "1000 MB");
  // Three statuses cover verified, damaged and any other state; the last also has an empty check
  // id and is shown by its download size, 6,958,444 bytes as "7 MB".
  const std::vector<models::Status> statuses = {
      {"whisper", "1", "MIT", false, "model_whisper", "verified", 1'500'000'000, 1'500'000'000},
      {"campplus", "1", "MIT", false, "model_speakers", "damaged", 28'000'000, 28'000'000},
      {"seg", "1", "MIT", false, "", "missing", 0, 6'958'444},
  };
  EXPECT_EQ(
      Models(statuses),
      (std::vector<Check>{
          {"model_whisper", true, "present and verified (1.5 GB)"},
          {"model_speakers", false, "damaged: a file does not match its checksum; download the models again"},
          {"model", false, "missing: download it from \"Set up models and permissions…\" in Settings (7 MB)"},
      }));
  EXPECT_EQ(Summaries({}), (Check{"summaries", true, "start-up check passed"}));
  EXPECT_EQ(Summaries({"no key", "no model"}),
            (Check{"summaries", false, "summaries are unavailable: no key; no model"}));
  // The empty detail is left out of the first object.
  EXPECT_EQ(JSON({{"a", true, ""}, {"b", false, "why"}}).Encode(),
            R"([{"id":"a","ok":true},{"id":"b","ok":false,"detail":"why"}])");
}

}  // namespace
}  // namespace quillon::doctor
