/*
 * Runs the migration steps end to end against a home folder written by a fixture, a filesystem
 * whose chosen operations can be made to fail, and a shell script run as launchctl that logs every
 * call. Tests compare results, exact error texts and the script's call log, and most of them take
 * a tree digest of the earlier product's home before and after to show that it is left byte for
 * byte as it was. The command-line tests go through RunMigrate and compare the exact JSON line and
 * exit code.
 */
#include "engine/migrate/migrate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "core/config/config.h"
#include "engine/migrate/platform.h"
#include "core/store/errors.h"
#include "core/store/session.h"
#include "core/store/test_util.h"
#include "tests/fixtures/brindle.h"

namespace quillon::migrate {
namespace {

using namespace std::chrono_literals;
using store::testing::FaultyFS;
using store::testing::MakeDir;
using store::testing::ModeOf;
using store::testing::Names;
using store::testing::ReadText;
using store::testing::TempDir;
using store::testing::WriteText;

// A fixed instant for the manual clock, so that a session without a start time gets a created_at
// the test can build with FormatTime(kNow).
const store::Time kNow = store::Time{} + 1'780'000'000s;

// A stand-in for launchctl: a shell script that appends its arguments, one per line and then
// "--", to a file, and ends with the status written in another file (0 without one); with a file
// "hang" beside it, it never ends.
struct FakeTool {
  // One call to bootout with domain and label logs "bootout\ngui/501/<label>\n--\n", which is the
  // shape the tests compare against. The chmod makes the script executable so that ExecLaunchctl
  // can run it.
  explicit FakeTool(const std::string& dir) : dir(dir), path(dir + "/launchctl") {
    WriteText(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " + dir +
                        "/calls\necho -- >> " + dir + "/calls\n[ -f " + dir +
                        "/hang ] && exec sleep 30\nexit $(cat " + dir + "/status 2>/dev/null || echo 0)\n");
    ::chmod(path.c_str(), 0755);
  }
  // The log file only appears with the first run, so a tool that never ran reads as an empty log;
  // tests clear the log by removing the file.
  std::string Calls() const {
    return std::filesystem::exists(dir + "/calls") ? ReadText(dir + "/calls") : "";
  }
  // The script reads the status file only when it exits, so a code stays in force for every later
  // call until it is rewritten.
  void Status(int code) const { WriteText(dir + "/status", std::to_string(code)); }
  std::string dir, path;
};

// Members are built in declaration order, so the temporary folder t exists before the script and
// the fixture home are written inside it.
class MigrateTest : public ::testing::Test {
 protected:
  MigrateTest() : tool(t / "tool"), b(fixtures::WriteBrindleHome(t / "home")) {
    launchctl->Path = tool.path;
    env.FS = fs;
    env.Home = b.home;
    // UID 501 makes the launchctl domain "gui/501" that the call logs are compared against.
    env.UID = 501;
    env.Data = t / "data";
    env.Recordings = t / "rec";
    env.Clock = std::make_shared<store::ManualClock>(kNow);
    env.Launchctl = launchctl;
  }

  TempDir t;
  FakeTool tool;
  fixtures::BrindleHome b;
  std::shared_ptr<FaultyFS> fs = std::make_shared<FaultyFS>();
  std::shared_ptr<ExecLaunchctl> launchctl = std::make_shared<ExecLaunchctl>();
  Env env;
};

// Renders each session as "id=outcome", adding ":bytes" when nonzero and ":kind" when an error is
// set, each followed by a space; a copied session of 10 bytes gives "a=copied:10 ". Sessions stay
// in the order the step returned them.
std::string Outcomes(const RecordingsResult& r) {
  std::string s;
  for (const auto& x : r.Sessions) {
    s += x.ID + "=" + x.Outcome;
    if (x.Bytes != 0) s += ":" + std::to_string(x.Bytes);
    if (!x.Error.empty()) s += ":" + x.Error;
    s += " ";
  }
  return s;
}

// Turning off runs one bootout even though the tool exits 3, and Agent() then reads Disabled while
// still finding the project; a second off sees the agent already off and logs no call; turning on
// runs bootstrap with the domain and the plist path. The final digest equals the first, so the
// rename and its reverse restore the home exactly.
TEST_F(MigrateTest, AgentOffAndOnWithTheExactToolArguments) {
  const auto before = fixtures::TreeDigest(b.home);
  EXPECT_EQ(env.Agent().State, AgentState::Active);
  EXPECT_EQ(env.Agent().Project, b.home + "/Projects/brindle");

  // launchctl reports an agent that is not loaded as a failure: the agent goes off all the same.
  tool.Status(3);
  auto off = env.DisableAgent();
  EXPECT_FALSE(off.Err) << off.Err->Text();
  EXPECT_EQ(off.Value, AgentState::Disabled);
  EXPECT_EQ(tool.Calls(), "bootout\ngui/501/com.norvik.brindle\n--\n");
  EXPECT_EQ(env.Agent().State, AgentState::Disabled);
  EXPECT_EQ(env.Agent().Project, b.home + "/Projects/brindle");

  // Again: nothing to do, the tool is not run.
  off = env.DisableAgent();
  EXPECT_FALSE(off.Err);
  EXPECT_EQ(off.Value, AgentState::Disabled);
  EXPECT_EQ(tool.Calls(), "bootout\ngui/501/com.norvik.brindle\n--\n");

  tool.Status(0);
  auto on = env.EnableAgent();
  EXPECT_FALSE(on.Err);
  EXPECT_EQ(on.Value, AgentState::Active);
  EXPECT_EQ(tool.Calls(),
            "bootout\ngui/501/com.norvik.brindle\n--\nbootstrap\ngui/501\n" + b.plist + "\n--\n");
  EXPECT_EQ(fixtures::TreeDigest(b.home), before);
}

// Each case rebuilds the home in its own TempDir and resets the tool path, the fault hook and the
// call log, so no case sees another's leftovers. The digest comparison shows that every refusal
// leaves the home as it was, and the state checked is the one the step reports after its attempt.
TEST_F(MigrateTest, AgentRefusalsChangeNothing) {
  const auto disabled = [&] { return b.plist + ".disabled"; };
  struct Case {
    const char* what;
    std::function<void()> setup;
    bool off;
    AgentState state;
    std::string error;
  } cases[] = {
      {"both copies, off", [&] { WriteText(disabled(), "other"); }, true, AgentState::Active,
       "both the LaunchAgent and its .disabled copy exist; nothing was changed"},
      {"both copies, on", [&] { WriteText(disabled(), "other"); }, false, AgentState::Active, ""},
      {"no tool, off", [&] { launchctl->Path = t / "missing/launchctl"; }, true, AgentState::Active,
       "the previous app could not be stopped: launchctl cannot be run: " + t / "missing/launchctl" +
           ": No such file or directory"},
      {"no tool, on",
       [&] {
         // Starts from the disabled state, so turning on needs the tool, which cannot be found.
         std::filesystem::rename(b.plist, disabled());
         launchctl->Path = t / "missing/launchctl";
       },
       false, AgentState::Disabled,
       "the LaunchAgent was left turned off: launchctl cannot be run: " + t / "missing/launchctl" +
           ": No such file or directory"},
      {"rename refused",
       [&] {
         // Only the no-replace rename fails; the bootout before it has already run, which is why
         // this case alone expects a logged call.
         fs->fail = [](std::string_view op, const std::string&) -> std::optional<Error> {
           if (op == "renamenoreplace") return Error::FromErrno(EACCES, "rename");
           return std::nullopt;
         };
       },
       true, AgentState::Active, "the LaunchAgent could not be renamed: rename: Permission denied"},
      {"absent, on", [&] { std::filesystem::remove(b.plist); }, false, AgentState::Absent,
       "there is no LaunchAgent of the previous app to turn on"},
      {"absent, off", [&] { std::filesystem::remove(b.plist); }, true, AgentState::Absent, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir again;
    b = fixtures::WriteBrindleHome(again / "home");
    env.Home = b.home;
    launchctl->Path = tool.path;
    fs->fail = nullptr;
    std::filesystem::remove(tool.dir + "/calls");
    c.setup();
    const auto before = fixtures::TreeDigest(b.home);
    // Cases with off set call DisableAgent, the others EnableAgent.
    auto r = c.off ? env.DisableAgent() : env.EnableAgent();
    EXPECT_EQ(r.Value, c.state);
    EXPECT_EQ(r.Err ? r.Err->Text() : "", c.error);
    EXPECT_EQ(fixtures::TreeDigest(b.home), before);
    // A refusal rename is tried only after the tool; otherwise nothing ran at all.
    EXPECT_EQ(tool.Calls(),
              std::string(c.what) == "rename refused" ? "bootout\ngui/501/com.norvik.brindle\n--\n" : "");
  }
}

// A bootstrap that exits 5 is reported, yet the plist stays renamed back and the state reads
// Active.
TEST_F(MigrateTest, AgentOnReportsARefusalOrASilentTool) {
  std::filesystem::rename(b.plist, b.plist + ".disabled");
  tool.Status(5);
  auto on = env.EnableAgent();
  EXPECT_EQ(on.Value, AgentState::Active);
  ASSERT_TRUE(on.Err);
  EXPECT_EQ(on.Err->Text(), "the plist is back but launchctl refused it: launchctl: exit status 5");
  EXPECT_TRUE(std::filesystem::exists(b.plist));

  // A tool that never answers is killed at the limit; for a boot-out that is no failure.
  WriteText(tool.dir + "/hang", "");
  // Keeps the test short: the hanging script would otherwise sleep 30 seconds on each call.
  launchctl->Limit = 200ms;
  // The first EnableAgent has put the plist back, so it is renamed again to start once more from
  // the disabled state.
  std::filesystem::rename(b.plist, b.plist + ".disabled");
  on = env.EnableAgent();
  ASSERT_TRUE(on.Err);
  EXPECT_EQ(on.Err->Text(),
            "the plist is back but launchctl refused it: launchctl: no answer within the time limit");
  // The bootout also hangs and is killed, yet the step reports Disabled without an error.
  auto off = env.DisableAgent();
  EXPECT_FALSE(off.Err);
  EXPECT_EQ(off.Value, AgentState::Disabled);
}

// Of the fixture's keys, three pass the settings store's checks and come back sorted; the language
// is refused by the store and lands in Skipped beside on_stop and recordings_dir, which are never
// imported. A second run finds config.json present, reports Existing with both lists empty and
// leaves the file byte for byte unchanged.
TEST_F(MigrateTest, ConfigImportsKeyByKeyAndOnlyOnce) {
  const auto before = fixtures::TreeDigest(b.home);
  auto r = env.ImportConfig();
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_TRUE(r.Value.Found);
  EXPECT_FALSE(r.Value.Existing);
  EXPECT_EQ(r.Value.Imported,
            (std::vector<std::string>{"delete_audio_after_transcription", "summary.default_model",
                                      "transcription.max_attempts"}));
  // "de" is no transcription language of this system.
  EXPECT_EQ(r.Value.Skipped,
            (std::vector<std::string>{"on_stop", "recordings_dir", "transcription.language"}));
  // A store with its own OSFS and no earlier settings path, so it reads only what the import wrote
  // under Data.
  config::Store settings(config::Options{std::make_shared<store::OSFS>(), env.Data, b.home, "", ""});
  auto c = settings.Load();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_TRUE(c->DeleteAudioAfterTranscription);
  EXPECT_EQ(c->Transcription.MaxAttempts, 5);
  // The refused language leaves the default "auto" in place, and the recordings folder keeps its
  // default under the home folder.
  EXPECT_EQ(c->Transcription.Language, "auto");
  // The "<", ">" and "&" in the model name come back unchanged through the store's write and read.
  EXPECT_EQ(c->Summary.DefaultModel, "claude <fast> & cheap");
  EXPECT_EQ(c->RecordingsDir, b.home + "/Quillon Recordings");

  // Snapshot taken before the second run and compared after it.
  const std::string written = ReadText(env.Data + "/config.json");
  r = env.ImportConfig();
  EXPECT_FALSE(r.Err);
  EXPECT_TRUE(r.Value.Found && r.Value.Existing);
  EXPECT_TRUE(r.Value.Imported.empty() && r.Value.Skipped.empty());
  EXPECT_EQ(ReadText(env.Data + "/config.json"), written);
  EXPECT_EQ(fixtures::TreeDigest(b.home), before);
}

// Each iteration removes the data folder and rewrites the settings file as "{}" before the case's
// setup, so output from an earlier case never counts as Existing. A missing file, an array or
// broken JSON count as not found with no error; null counts as found with no keys.
TEST_F(MigrateTest, ConfigFilesThatAreNotSettings) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    bool found;
    std::vector<std::string> imported;
    std::string error;
  } cases[] = {
      {"missing", [&] { std::filesystem::remove(b.config); }, false, {}, ""},
      {"an array", [&] { WriteText(b.config, "[1]"); }, false, {}, ""},
      {"not JSON", [&] { WriteText(b.config, "{\"a\":"); }, false, {}, ""},
      {"null", [&] { WriteText(b.config, "null"); }, true, {}, ""},
      {"a link to a file",
       [&] {
         // FindExact matches case, so "Enabled" is not "enabled" and only the language is
         // imported; "fr" passes the store's check where the fixture's "de" did not.
         WriteText(t / "elsewhere.json", "{\"transcription\": {\"language\": \"fr\", \"Enabled\": false}}");
         std::filesystem::remove(b.config);
         std::filesystem::create_symlink(t / "elsewhere.json", b.config);
       },
       true,
       {"transcription.language"},
       ""},
      {"unreadable",
       [&] {
         // Only opening the settings file fails; the error is not "does not exist", so it becomes
         // the step's error and nothing is found.
         fs->fail = [&](std::string_view op, const std::string& p) -> std::optional<Error> {
           if (op == "open" && p == b.config) return Error::FromErrno(EACCES, "open " + p);
           return std::nullopt;
         };
       },
       false,
       {},
       "open " + b.config + ": Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs->fail = nullptr;
    std::filesystem::remove_all(env.Data);
    std::filesystem::remove(b.config);
    WriteText(b.config, "{}");
    c.setup();
    auto r = env.ImportConfig();
    EXPECT_EQ(r.Value.Found, c.found);
    EXPECT_EQ(r.Value.Imported, c.imported);
    EXPECT_EQ(r.Err ? r.Err->Text() : "", c.error);
    // config.json exists exactly in the case where a key was accepted.
    EXPECT_EQ(std::filesystem::exists(env.Data + "/config.json"), !c.imported.empty());
  }
}

// With the fixture as written, the settings' own folder comes first and the agent project's
// recordings second. The setup then creates two of the fixed folders and puts a file where the
// project's recordings folder was.
TEST_F(MigrateTest, OldRecordingsFolders) {
  EXPECT_EQ(env.OldRecordingsDirs(), (std::vector<std::string>{b.calls, b.project_recordings}));
  // A relative folder in the settings counts for nothing, nor does a file where a folder is looked
  // for; a folder named twice is listed once; "~" alone is the home folder.
  MakeDir(b.home + "/brindle/recordings");
  MakeDir(b.home + "/Projects/brindle-beta/recordings");
  std::filesystem::remove_all(b.project_recordings);
  WriteText(b.project_recordings, "x");
  const std::vector<std::string> fixed = {b.home + "/brindle/recordings",
                                          b.home + "/Projects/brindle-beta/recordings"};
  WriteText(b.config, "{\"recordings_dir\": \"Calls\"}");
  // "Calls" is not absolute, and the project path now names a file, so only the two fixed folders
  // that exist remain.
  EXPECT_EQ(env.OldRecordingsDirs(), fixed);
  WriteText(b.config, "{\"recordings_dir\": \"~/brindle/./recordings/\"}");
  // "~/" is joined to Home and CleanPath drops "./" and the trailing slash, giving the first fixed
  // folder; the repeat is skipped, so it is listed once.
  EXPECT_EQ(env.OldRecordingsDirs(), fixed);
  WriteText(b.config, "{\"recordings_dir\": \"~\"}");
  EXPECT_EQ(env.OldRecordingsDirs().front(), b.home);
}

// The dry run reports the same outcomes as the real run but does not even create the recordings
// folder. The real run copies three sessions; a third run finds them by name, and the home is
// unchanged throughout.
TEST_F(MigrateTest, RecordingsDryRunRealRunAndRepeat) {
  const auto before = fixtures::TreeDigest(b.home);
  // Names sort byte-wise, digits before capitals before lower case, so this session, then "B",
  // then "a" is the order both in want and in the folder listing.
  const std::string full = "2024-05-01T10-00-00";
  const std::string want = full + "=copied:" + std::to_string(b.copied_bytes[full]) +
                           " B=copied a=copied:10 bad=failed:unreadable_file c3=not_a_session "
                           "empty=not_a_session meta-link=not_a_session ";

  auto dry = env.CopyRecordings(b.calls, true);
  ASSERT_FALSE(dry.Err) << dry.Err->Text();
  EXPECT_EQ(dry.Value.Source, "Calls");
  EXPECT_EQ(Outcomes(dry.Value), want);
  EXPECT_FALSE(std::filesystem::exists(env.Recordings));

  auto real = env.CopyRecordings(b.calls, false);
  ASSERT_FALSE(real.Err);
  EXPECT_EQ(Outcomes(real.Value), want);
  EXPECT_EQ(Names(env.Recordings), (std::vector<std::string>{full, "B", "a"}));

  const std::string s = env.Recordings + "/" + full;
  auto opened = store::Open(std::make_shared<store::OSFS>(), s);
  ASSERT_TRUE(opened);
  // The copy opens as a layout-3 session.
  EXPECT_EQ(opened->Layout, 3);
  EXPECT_EQ(Names(s + "/audio"), (std::vector<std::string>{"mic.caf", "system.caf"}));
  EXPECT_EQ(ReadText(s + "/audio/system.caf"), ReadText(b.calls + "/" + full + "/audio/system.caf"));
  EXPECT_EQ(Names(s + "/.brindle/transcripts"),
            (std::vector<std::string>{"transcript.json", "transcript.rttm", "transcript.txt"}));
  EXPECT_EQ(ReadText(s + "/transcript.md"), "# Transcript\n\nhello\n");
  EXPECT_EQ(Names(s + "/summaries"), std::vector<std::string>{"summary.md"});
  // meta.json comes out with sorted keys and two-space indent, yet "2.50" keeps its written form
  // and "<x>" is not escaped.
  EXPECT_EQ(ReadText(s + "/.brindle/recording/meta.json"),
            "{\n  \"alpha\": {\n    \"b\": \"<x>\"\n  },\n  \"schemaVersion\": 1,\n"
            "  \"startedAt\": \"2024-05-01T10:00:00Z\",\n  \"state\": \"recorded\",\n"
            "  \"zeta\": [\n    1,\n    2.50\n  ]\n}\n");
  // id is the folder name and app_version the fixed "migrated".
  EXPECT_EQ(ReadText(s + "/.brindle/session.json"),
            "{\n  \"schema_version\": 2,\n  \"id\": \"2024-05-01T10-00-00\",\n"
            "  \"created_at\": \"2024-05-01T10:05:00.000000+00:00\",\n  \"app_version\": \"migrated\",\n"
            "  \"options\": {\n    \"language\": \"it\"\n  }\n}\n");
  EXPECT_EQ(ReadText(s + "/.brindle/job.json"), ReadText(b.calls + "/" + full + "/job.json"));
  // Copies are owner-only: 0600 for files, 0700 for folders.
  EXPECT_EQ(ModeOf(s + "/audio/mic.caf"), 0600u);
  EXPECT_EQ(ModeOf(s + "/audio"), 0700u);

  // Linked folders pulled in nothing; the start time stands in for a missing job, the clock for
  // a missing start time; a job.json that is not an object stays behind.
  EXPECT_EQ(Names(env.Recordings + "/B"), (std::vector<std::string>{".brindle"}));
  EXPECT_EQ(Names(env.Recordings + "/B/.brindle"), (std::vector<std::string>{"recording", "session.json"}));
  EXPECT_NE(
      ReadText(env.Recordings + "/B/.brindle/session.json").find("\"created_at\": \"2024-01-02T03:04:05Z\""),
      std::string::npos);
  EXPECT_NE(ReadText(env.Recordings + "/B/.brindle/recording/meta.json").find("\"state\": \"recorded\""),
            std::string::npos);
  const std::string a_info = ReadText(env.Recordings + "/a/.brindle/session.json");
  EXPECT_NE(a_info.find("\"created_at\": \"" + store::FormatTime(kNow) + "\""), std::string::npos);
  EXPECT_NE(a_info.find("\"options\": {}"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(env.Recordings + "/a/.brindle/job.json"));

  // Already copied sessions report already_here without bytes; "bad" is tried again and fails the
  // same way.
  auto again = env.CopyRecordings(b.calls, false);
  EXPECT_EQ(Outcomes(again.Value),
            full +
                "=already_here B=already_here a=already_here bad=failed:unreadable_file c3=not_a_session "
                "empty=not_a_session meta-link=not_a_session ");
  EXPECT_EQ(fixtures::TreeDigest(b.home), before);
}

// Each case makes one operation fail on one path of the first session; that session reports failed
// with its kind, while B and a still copy. The recordings folder is removed after each case so the
// next one starts empty.
TEST_F(MigrateTest, FailedSessionsLeaveNothingBehind) {
  const std::string full = b.calls + "/2024-05-01T10-00-00";
  // Builds a hook that fails only the given operation on that exact path, with an errno error
  // reading "<op> <path>"; ErrKind turns EACCES into "permission" and ENOSPC or EIO into "io".
  const auto on = [](std::string_view want_op, std::string want_path, int code) {
    return [=](std::string_view op, const std::string& p) -> std::optional<Error> {
      if (op == want_op && p == want_path) return Error::FromErrno(code, std::string(op) + " " + p);
      return std::nullopt;
    };
  };
  struct Case {
    const char* what;
    std::function<std::optional<Error>(std::string_view, const std::string&)> fail;
    std::string outcome;
  } cases[] = {
      {"unreadable audio file", on("open", full + "/audio/mic.caf", EACCES), "failed:permission"},
      // An audio folder that cannot be listed is a failure, not a session without audio.
      {"unreadable audio folder", on("readdir", full + "/audio", EACCES), "failed:permission"},
      {"disk full", on("write", env.Recordings + "/.migrating-2024-05-01T10-00-00/audio/system.caf", ENOSPC),
       "failed:io"},
      {"flush failed", on("sync", env.Recordings + "/.migrating-2024-05-01T10-00-00/transcript.md", EIO),
       "failed:io"},
  };
  const auto before = fixtures::TreeDigest(b.home);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs->fail = c.fail;
    auto r = env.CopyRecordings(b.calls, false);
    ASSERT_FALSE(r.Err);
    ASSERT_FALSE(r.Value.Sessions.empty());
    EXPECT_EQ(Outcomes({"", {r.Value.Sessions[0]}}), "2024-05-01T10-00-00=" + c.outcome + " ");
    // No folder of the failed session is listed: only B and a.
    EXPECT_EQ(Names(env.Recordings), (std::vector<std::string>{"B", "a"}));
    std::filesystem::remove_all(env.Recordings);
  }
  EXPECT_EQ(fixtures::TreeDigest(b.home), before);
}

// The counter lives in the test and is captured by reference, so the hook can tell the second read
// of mic.caf from the first.
TEST_F(MigrateTest, CopiesAreCheckedAgainstTheirOriginals) {
  // The original changes under the copy: same size, other bytes. The copy must not count.
  const std::string mic = b.calls + "/2024-05-01T10-00-00/audio/mic.caf";
  int reads = 0;
  fs->fail = [&](std::string_view op, const std::string& p) -> std::optional<Error> {
    // On that second read the original is overwritten with 1000 'z', so the copy's bytes no longer
    // match it.
    if (op == "read" && p == mic && ++reads == 2) WriteText(mic, std::string(1000, 'z'));
    return std::nullopt;
  };
  auto r = env.CopyRecordings(b.calls, false);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Value.Sessions[0].Outcome, "failed");
  EXPECT_EQ(r.Value.Sessions[0].Error, "io");
  // The failed copy counts as "io" and nothing of it is listed.
  EXPECT_EQ(Names(env.Recordings), (std::vector<std::string>{"B", "a"}));
}

// A leftover file in the session's staging folder is written first; the hook then makes the
// destination, empty, just as the no-replace rename is tried. The session reports already_here and
// the empty folder stays empty.
TEST_F(MigrateTest, TheFinalRenameNeverReplacesWhatAppeared) {
  const std::string dest = env.Recordings + "/2024-05-01T10-00-00";
  // A leftover of an interrupted run is cleared first.
  WriteText(env.Recordings + "/.migrating-2024-05-01T10-00-00/audio/partial.caf", "half");
  fs->fail = [&](std::string_view op, const std::string& p) -> std::optional<Error> {
    // Someone (the user, another copy) makes the folder just before the rename; empty, it is what
    // a plain rename would silently replace.
    if (op == "renamenoreplace" && p == dest) MakeDir(dest);
    return std::nullopt;
  };
  auto r = env.CopyRecordings(b.calls, false);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Value.Sessions[0].Outcome, "already_here");
  EXPECT_TRUE(Names(dest).empty());
  EXPECT_EQ(Names(env.Recordings), (std::vector<std::string>{"2024-05-01T10-00-00", "B", "a"}));
}

// Every case fails at the folder level with no session results; the error texts differ by cause.
// The "another case" pair differs from the source only in letter case and a trailing slash, and is
// still refused.
TEST_F(MigrateTest, FolderRefusals) {
  struct Case {
    const char* what;
    std::string source, recordings, error;
  } cases[] = {
      {"relative source", "Calls", t / "rec", "both folders must be absolute paths"},
      {"relative recordings", b.calls, "rec", "both folders must be absolute paths"},
      {"recordings inside the source", b.calls, b.calls + "/quillon",
       "Quillon's recordings folder is the previous one or contains it"},
      {"the same folder, another case", b.calls, b.home + "/calls/",
       "Quillon's recordings folder is the previous one or contains it"},
      {"recordings is a file", b.calls, t / "afile",
       "Quillon's recordings folder is the previous one or contains it"},
      {"missing source", b.home + "/nothing", t / "rec",
       "the previous recordings folder cannot be read: missing"},
  };
  // The file must exist for the case where the recordings folder is a file.
  WriteText(t / "afile", "");
  const auto before = fixtures::TreeDigest(b.home);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    env.Recordings = c.recordings;
    auto r = env.CopyRecordings(c.source, false);
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->Text(), c.error);
    EXPECT_TRUE(r.Value.Sessions.empty());
  }
  // No case ever creates the recordings folder.
  EXPECT_FALSE(std::filesystem::exists(t / "rec"));
  EXPECT_EQ(fixtures::TreeDigest(b.home), before);
}

// The command line, through the package's entry.
struct Ran {
  int code;
  std::string out, err;
};
// With no tool given, the real ExecLaunchctl is passed; the step sees it through the Launchctl
// interface.
Ran Migrate(std::vector<std::string> args, std::shared_ptr<Launchctl> tool = nullptr) {
  std::ostringstream out, err;
  if (!tool) tool = std::make_shared<ExecLaunchctl>();
  const int code = RunMigrate(args, out, err, "0.3.0", tool);
  return {code, out.str(), err.str()};
}

// Every case exits 2 and prints one failed JSON line whose command is "migrate " plus the step. A
// missing or unknown step adds the usage text to standard error; malformed options add the option
// list instead.
TEST_F(MigrateTest, CommandLineArgumentsAndExitCodes) {
  const std::string h = "--home=" + b.home;
  const auto failed = [](const std::string& command, const std::string& error) {
    return "{\"ok\":false,\"command\":\"migrate" + command + "\",\"version\":\"0.3.0\",\"error\":\"" + error +
           "\"}\n";
  };
  struct Case {
    std::vector<std::string> args;
    std::string out;
    bool usage;    // the usage text on standard error
    bool options;  // the option list on standard error
  } cases[] = {
      {{}, failed(" ", "a step is required"), true, false},
      {{"agent", "--off"}, failed(" agent", "--home must be an absolute path"), false, false},
      {{"agent", "--home", "home", "--off"},
       failed(" agent", "--home must be an absolute path"),
       false,
       false},
      {{"bogus", h}, failed(" bogus", "unknown step"), true, false},
      {{"agent", h}, failed(" agent", "choose --off or --on"), false, false},
      {{"agent", h, "--off", "-on"}, failed(" agent", "choose --off or --on"), false, false},
      {{"agent", h, "--off", "extra"}, failed(" agent", "wrong arguments"), false, true},
      {{"agent", h, "--of"}, failed(" agent", "wrong arguments"), false, true},
      {{"agent", h, "--off", "--uid", "x"}, failed(" agent", "wrong arguments"), false, true},
      {{"agent", h, "--off", "--uid=+-5"}, failed(" agent", "wrong arguments"), false, true},
      {{"agent", h, "--off", "--uid"}, failed(" agent", "wrong arguments"), false, true},
      {{"agent", h, "--off=maybe"}, failed(" agent", "wrong arguments"), false, true},
      {{"agent", "-h"}, failed(" agent", "wrong arguments"), false, true},
      {{"config", h}, failed(" config", "--data is required"), false, false},
      {{"recordings", h, "--dry-run"}, failed(" recordings", "--recordings is required"), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    const Ran r = Migrate(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err.find("usage:\n") == 0, c.usage) << r.err;
    EXPECT_EQ(r.err.find("options:\n") != std::string::npos, c.options) << r.err;
    if (c.usage) {
      // Pins the usage text's exact length, so any change to it shows here.
      EXPECT_EQ(r.err.size(), 440u);
    }
  }
  // Options that a step does not use are accepted; one dash or two, "=" or the next argument; a
  // lone "--" ends them.
  const Ran ok =
      Migrate({"agent", "-home", b.home, "--off=false", "--on=true", "--dry-run", "--", "--data", "x"});
  EXPECT_EQ(ok.code, 2);  // "--data" and "x" are left over
  // "=+7" is accepted as the uid where "=+-5" was refused; --on=true turns the agent on and it
  // reports active.
  const Ran on = Migrate({"agent", "-home", b.home, "--off=false", "--on=true", "--dry-run", "-uid=+7"});
  EXPECT_EQ(on.code, 0) << on.out;
  EXPECT_EQ(on.out,
            "{\"ok\":true,\"command\":\"migrate "
            "agent\",\"version\":\"0.3.0\",\"result\":{\"state\":\"active\"}}\n");
}

// Inventory compares against the default recordings folder under the home folder and ignores
// "/elsewhere": "a" already has a folder there, so the settings' folder counts 2 sessions. It
// writes nothing, so no "B" appears.
TEST_F(MigrateTest, CommandLineResults) {
  // Inventory counts against the default recordings folder: a session already there is not counted.
  MakeDir(b.home + "/Quillon Recordings/a");
  const Ran inv = Migrate({"inventory", "--home", b.home, "--recordings", "/elsewhere"});
  EXPECT_EQ(inv.code, 0);
  const std::int64_t calls_bytes = b.copied_bytes["2024-05-01T10-00-00"];
  EXPECT_EQ(inv.out,
            "{\"ok\":true,\"command\":\"migrate inventory\",\"version\":\"0.3.0\",\"result\":{"
            "\"agent\":{\"state\":\"active\",\"project\":\"" +
                b.home +
                "/Projects/brindle\"},\"config_found\":true,\"found\":true,\"python_env\":true,"
                "\"recordings\":[{\"path\":\"" +
                b.calls + "\",\"sessions\":2,\"bytes\":" + std::to_string(calls_bytes) + "},{\"path\":\"" +
                b.project_recordings + "\",\"sessions\":1,\"bytes\":300}]}}\n");
  EXPECT_FALSE(std::filesystem::exists(b.home + "/Quillon Recordings/B"));

  // The config step reports the same lists as ImportConfig.
  const Ran cfg = Migrate({"config", "--home", b.home, "--data", t / "data"});
  EXPECT_EQ(cfg.code, 0);
  EXPECT_EQ(cfg.out,
            "{\"ok\":true,\"command\":\"migrate config\",\"version\":\"0.3.0\",\"result\":{\"found\":true,"
            "\"imported\":[\"delete_audio_after_transcription\",\"summary.default_model\","
            "\"transcription.max_attempts\"],\"skipped\":[\"on_stop\",\"recordings_dir\","
            "\"transcription.language\"],\"existing\":false}}\n");

  // One session of one folder: the first failure of a folder fails the step, later folders still run.
  const Ran rec =
      Migrate({"recordings", "--home", b.home, "--recordings", t / "rec", "--from", b.calls + "/B/.."});
  EXPECT_EQ(rec.code, 0);
  EXPECT_NE(
      rec.out.find("\"result\":{\"dry_run\":false,\"folders\":[{\"source\":\"Calls\",\"sessions\":[{\"id\":"
                   "\"2024-05-01T10-00-00\",\"outcome\":\"copied\",\"bytes\":"),
      std::string::npos)
      << rec.out;
  // The recordings folder lies inside the first source, so that folder fails with null sessions
  // while the second folder still runs as a dry run; the first failure becomes the error, ok is
  // false and the exit code is 1.
  const Ran bad = Migrate({"recordings", "--home", b.home, "--recordings", b.calls + "/sub", "--dry-run"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(
      bad.out,
      "{\"ok\":false,\"command\":\"migrate recordings\",\"version\":\"0.3.0\",\"result\":{\"dry_run\":true,"
      "\"folders\":[{\"source\":\"Calls\",\"sessions\":null},{\"source\":\"recordings\",\"sessions\":[{"
      "\"id\":\"2023-12-24T09-00-00\",\"outcome\":\"copied\",\"bytes\":300}]}]},"
      "\"error\":\"Quillon's recordings folder is the previous one or contains it\"}\n");

  // Texts are written with "<", ">" and "&" escaped.
  MakeDir(b.home + "/Old <&>");
  const Ran odd =
      Migrate({"recordings", "--home", b.home, "--recordings", t / "rec", "--from", b.home + "/Old <&>"});
  EXPECT_EQ(
      odd.out,
      "{\"ok\":true,\"command\":\"migrate recordings\",\"version\":\"0.3.0\",\"result\":{"
      "\"dry_run\":false,\"folders\":[{\"source\":\"Old \\u003c\\u0026\\u003e\",\"sessions\":null}]}}\n");
}

}  // namespace
}  // namespace quillon::migrate
