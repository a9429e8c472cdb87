/*
 * Exercises session folders on a real temporary file system through OSFS. The tests cover layout
 * detection, the per-layout path table, the readable-transcript lookup, id validation, listing,
 * the JSON readers, track confinement, the audio and transcript probes, writes, logs and session
 * creation. Most tests build folders with WriteText, which creates the parent folders, and then
 * open them fresh, because a Session records its layout only when it is opened.
 */
#include "core/store/session.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "core/store/files.h"
#include "core/store/path.h"
#include "core/store/test_util.h"

namespace quillon::store {
namespace {

using testing::MakeDir;
using testing::ModeOf;
using testing::ReadText;
using testing::SetMtime;
using testing::Symlink;
using testing::TempDir;
using testing::WriteText;

std::shared_ptr<FS> OS() { return std::make_shared<OSFS>(); }

// A failed open is flagged, but a default Session is still returned so the test body can run on;
// its Layout of 0 then fails the comparisons that follow.
Session MustOpen(const std::string& dir) {
  auto s = Open(OS(), dir);
  EXPECT_TRUE(s) << dir;
  return s ? *s : Session{};
}

TEST(LayoutTest, DetectionOrderAndLinks) {
  TempDir t;
  WriteText(t / "both/.brindle/session.json", "{}");
  WriteText(t / "both/session.json", "{}");
  WriteText(t / "two/session.json", "{}");
  WriteText(t / "one/meta.json", "{}");
  WriteText(t / "target.json", "{}");
  MakeDir(t / "linked");
  // linked has only a link for session.json, so it must not open. linked1 has the same link plus a
  // real meta.json, so it falls back to layout 1.
  Symlink(t / "target.json", t / "linked/session.json");
  MakeDir(t / "linked1");
  Symlink(t / "target.json", t / "linked1/session.json");
  WriteText(t / "linked1/meta.json", "{}");
  // A directory named session.json is not a regular file and does not count.
  MakeDir(t / "dirnotfile/session.json");

  // both holds the layout-2 and the layout-3 file, and the newer layout wins.
  EXPECT_EQ(MustOpen(t / "both").Layout, 3);
  EXPECT_EQ(MustOpen(t / "two").Layout, 2);
  EXPECT_EQ(MustOpen(t / "one").Layout, 1);
  EXPECT_EQ(MustOpen(t / "linked1").Layout, 1);
  EXPECT_EQ(MustOpen(t / "both").ID, "both");
  // missing has no folder at all and gets the same ErrNotSession as the two refused folders.
  for (const char* dir : {"linked", "dirnotfile", "missing"}) {
    auto s = Open(OS(), t / dir);
    ASSERT_FALSE(s) << dir;
    EXPECT_TRUE(Is(s.error(), ErrNotSession));
    EXPECT_EQ(s.error().Text(), "store: not a session folder");
  }
}

TEST(LayoutTest, PathTable) {
  struct Want {
    int layout;
    const char *info, *job, *rec, *meta, *log, *transcript;
    std::vector<std::string> companions;
  };
  const Want wants[] = {
      {3,
       "/r/s/.brindle/session.json",
       "/r/s/.brindle/job.json",
       "/r/s/.brindle/recording",
       "/r/s/.brindle/recording/meta.json",
       "/r/s/.brindle/logs/transcribe.log",
       "/r/s/.brindle/transcripts/t.json",
       {"/r/s/transcript.md", "/r/s/.brindle/transcripts/transcript.speakers.txt"}},
      {2,
       "/r/s/session.json",
       "/r/s/job.json",
       "/r/s/recording",
       "/r/s/recording/meta.json",
       "/r/s/transcribe.log",
       "/r/s/transcripts/t.json",
       {"/r/s/transcripts/transcript.txt", "/r/s/transcripts/transcript.srt",
        "/r/s/transcripts/transcript.md", "/r/s/transcripts/transcript.speakers.txt"}},
      {1,
       "/r/s/session.json",
       "/r/s/job.json",
       "/r/s",
       "/r/s/meta.json",
       "/r/s/transcribe.log",
       "/r/s/transcripts/t.json",
       {"/r/s/transcripts/transcript.txt", "/r/s/transcripts/transcript.srt",
        "/r/s/transcripts/transcript.md", "/r/s/transcripts/transcript.speakers.txt"}},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.layout);
    // Dir is given with a trailing "/" to show that the paths come out cleaned; layout 1's
    // RecordingPath is "/r/s", not "/r/s/". A null FS is enough because these methods never touch
    // it.
    const Session s{nullptr, "/r/s/", "s", w.layout};
    EXPECT_EQ(s.InfoPath(), w.info);
    EXPECT_EQ(s.JobPath(), w.job);
    EXPECT_EQ(s.RecordingPath(), w.rec);
    EXPECT_EQ(s.MetaPath(), w.meta);
    EXPECT_EQ(s.LogFile("transcribe.log"), w.log);
    EXPECT_EQ(s.TranscriptFile("t.json"), w.transcript);
    EXPECT_EQ(s.CompanionPaths(), w.companions);
  }
}

// transcript.md is where the writer puts it: beside the audio in the current layout, in
// transcripts/ in the older ones. A reader with only the folder finds it the same way, and in the
// oldest sessions at the folder root.
TEST(LayoutTest, TheTranscriptAPersonOpens) {
  for (const auto& [layout, rel] :
       {std::pair{3, "transcript.md"}, {2, "transcripts/transcript.md"}, {1, "transcripts/transcript.md"}}) {
    const Session s{nullptr, "/r/s/", "s", layout};
    EXPECT_EQ(s.TranscriptRel("transcript.md"), rel) << layout;
    EXPECT_EQ(s.TranscriptFile("transcript.md"), std::string("/r/s/") + rel) << layout;
  }
  EXPECT_EQ((Session{nullptr, "/r/s", "s", 3}.TranscriptRel("transcript.json")),
            ".brindle/transcripts/transcript.json");

  TempDir t;
  WriteText(t / "cur/.brindle/session.json", "{}");
  // cur has a stray transcript.md inside the state folder's transcripts/. The lookup must ignore
  // it and answer the root path, even though no file exists there.
  WriteText(t / "cur/.brindle/transcripts/transcript.md", "not the engine's");
  WriteText(t / "old/transcripts/transcript.md", "#");
  WriteText(t / "oldest/transcript.md", "#");
  WriteText(t / "outside.md", "#");
  MakeDir(t / "linked/transcripts");
  // linked has a link where the layout-2 transcript would be, so the lookup falls back to the
  // folder root. missing has no folder and also gets the root path.
  Symlink(t / "outside.md", t / "linked/transcripts/transcript.md");
  // The link in linked/transcripts is not followed.
  const std::pair<const char*, const char*> cases[] = {
      {"cur", "cur/transcript.md"},         {"old", "old/transcripts/transcript.md"},
      {"oldest", "oldest/transcript.md"},   {"linked", "linked/transcript.md"},
      {"missing", "missing/transcript.md"},
  };
  OSFS fs;
  // An OSFS value is used here because ReadableTranscript takes an FS reference, not a shared
  // pointer.
  for (const auto& [dir, want] : cases) EXPECT_EQ(ReadableTranscript(fs, t / dir), t / want) << dir;
  // A session the writer wrote, opened, agrees.
  EXPECT_EQ(ReadableTranscript(fs, t / "cur"), MustOpen(t / "cur").TranscriptFile("transcript.md"));
}

TEST(SessionIDTest, Validity) {
  // "x..y" passes because only a leading dot is refused.
  for (const char* ok : {"2026-03-01T09-15-02", "2026-03-01T09-15-02-2", "a", "A_b.c:d-e", "x..y"}) {
    EXPECT_TRUE(ValidID(ok)) << ok;
  }
  const std::string too_long(65, 'a');
  // The rejects cover empty, leading dot, 65 bytes, a space, non-ASCII bytes, a separator and
  // "..".
  for (const std::string& bad : {std::string(), std::string(".hidden"), too_long, std::string("a b"),
                                 std::string("caf\xc3\xa9"), std::string("a/b"), std::string("..")}) {
    EXPECT_FALSE(ValidID(bad)) << bad;
    // Each bad id must also be refused by OpenID, giving ErrNotSession in an empty root.
    TempDir t;
    auto s = OpenID(OS(), t.path(), bad);
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), ErrNotSession));
  }
  // 64 bytes is the upper bound, one byte shorter than too_long.
  EXPECT_TRUE(ValidID(std::string(64, 'a')));
}

TEST(ListTest, OnlyRealSessionsInByteOrder) {
  TempDir t;
  auto missing = List(OS(), t / "nope");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  // These ids sort differently by bytes than by a case-insensitive order.
  for (const char* id : {"b", "a", "Z", "9"})
    WriteText(t / (std::string(id) + "/.brindle/session.json"), "{}");
  WriteText(t / "old/meta.json", "{}");
  MakeDir(t / "nolayout");
  // .hidden and "with space" hold session files but fail ValidID. nolayout and plainfile are not
  // sessions, and alias is a link to a session.
  WriteText(t / ".hidden/session.json", "{}");
  WriteText(t / "with space/session.json", "{}");
  WriteText(t / "plainfile", "x");
  Symlink(t / "a", t / "alias");
  auto list = List(OS(), t.path());
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& s : *list) ids.push_back(s.ID);
  // The expected order is digits, then upper case, then lower case; old comes last and is the
  // layout-1 session.
  EXPECT_EQ(ids, (std::vector<std::string>{"9", "Z", "a", "b", "old"}));
  EXPECT_EQ(list->back().Layout, 1);

  WriteText(t / "afile", "x");
  // A root that is a regular file is a ReadDir error, not an empty list.
  EXPECT_FALSE(List(OS(), t / "afile"));
}

TEST(SessionInfoTest, AcceptsVersionsOneAndTwoOnly) {
  // In the last row, a "}" inside a string must not end the object early, so the x after the real
  // end is trailing data.
  const struct {
    const char* body;
    const char* cause;  // nullptr: accepted
  } cases[] = {
      {R"({"schema_version":2,"id":"x","options":{"language":"fr","num_speakers":0}})", nullptr},
      {R"(  {"schema_version":1, "extra": [1,2]}  )", nullptr},
      {R"({"schema_version":3})", "store: file is newer than this engine understands"},
      {R"({"schema_version":0})", "missing schema_version"},
      {R"({"id":"x"})", "missing schema_version"},
      {"", "not an object"},
      {"[1]", "not an object"},
      {"{} {}", "trailing data"},
      {R"({"a":"}"} x)", "trailing data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    TempDir t;
    WriteText(t / "s/.brindle/session.json", c.body);
    auto info = MustOpen(t / "s").Info();
    if (c.cause == nullptr) {
      ASSERT_TRUE(info) << info.error().Text();
      continue;
    }
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().Text(), "store: session.json is unreadable");
    EXPECT_TRUE(IsUnreadable(info.error()));
    ASSERT_NE(info.error().Cause(), nullptr);
    // The outer error names the file, and the cause carries the specific reason.
    EXPECT_EQ(info.error().Cause()->Text(), c.cause);
    EXPECT_EQ(As<UnreadableError>(info.error())->File, "session.json");
  }

  TempDir t;
  WriteText(t / "s/.brindle/session.json",
            R"({"schema_version":2,"options":{"language":"fr","num_speakers":0}})");
  auto info = MustOpen(t / "s").Info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Options.Language, "fr");
  // An explicit 0 is kept as set, which is distinct from an absent value.
  EXPECT_EQ(info->Options.NumSpeakers, 0);
  EXPECT_FALSE(info->Options.DiarizeSystem.has_value());

  WriteText(t / "new/.brindle/session.json", R"({"schema_version":3})");
  EXPECT_TRUE(Is(MustOpen(t / "new").Info().error(), ErrNewer));
  // The padding alone is as long as the limit, so the whole body exceeds kDefaultReadLimit and
  // fails with ErrTooLarge.
  WriteText(t / "big/.brindle/session.json", "{\"pad\":\"" + std::string(kDefaultReadLimit, ' ') + "\"}");
  EXPECT_TRUE(Is(MustOpen(t / "big").Info().error(), ErrTooLarge));
  WriteText(t / "old/meta.json", "{}");
  // Layout-1 folders have no session.json, so Info reports ErrNotSession.
  EXPECT_TRUE(Is(MustOpen(t / "old").Info().error(), ErrNotSession));
}

TEST(MetaTest, AbsentUnreadableAndDecoded) {
  TempDir t;
  WriteText(t / "s3/.brindle/session.json", "{}");
  // A fresh layout-3 folder has no meta.json; this is reported as absent, not as an error.
  auto m = MustOpen(t / "s3").Meta();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->absent);

  WriteText(t / "s1/meta.json", "{}");
  const Session s1 = MustOpen(t / "s1");
  // The file is removed after opening, so the Session still says layout 1, and Meta must report an
  // error that is both unreadable and not-exist.
  std::filesystem::remove(t / "s1/meta.json");
  auto gone = s1.Meta();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "store: meta.json is unreadable");
  EXPECT_TRUE(IsNotExist(gone.error()));

  WriteText(t / "s2/session.json", "{}");
  WriteText(t / "s2/recording/meta.json",
            R"({"schemaVersion":1,"state":"recorded","durationSeconds":12.5,"trackStartOffsets":{"mic":0.25},
                "tracks":{"mic":"audio/mic.caf"},"warnings":["w1","w2"],"unknown":{"x":1}})");
  // The unknown key in the document above is accepted by the non-strict decode.
  auto m2 = MustOpen(t / "s2").Meta();
  ASSERT_TRUE(m2);
  EXPECT_FALSE(m2->absent);
  EXPECT_EQ(m2->meta.State, "recorded");
  EXPECT_EQ(m2->meta.DurationSeconds, 12.5);
  EXPECT_EQ(m2->meta.TrackStartOffsets.at("mic"), 0.25);
  EXPECT_EQ(m2->meta.Warnings, (std::vector<std::string>{"w1", "w2"}));

  // A string where a number belongs fails decoding and makes the file unreadable.
  WriteText(t / "s2/recording/meta.json", R"({"durationSeconds":"long"})");
  EXPECT_TRUE(IsUnreadable(MustOpen(t / "s2").Meta().error()));
}

TEST(TrackPathsTest, ConfinedToTheSession) {
  TempDir t;
  WriteText(t / "s/.brindle/session.json", "{}");
  const Session s = MustOpen(t / "s");
  Meta m;
  auto def = s.TrackPaths(m);
  ASSERT_TRUE(def);
  EXPECT_EQ(def->at("mic"), t / "s/audio/mic.caf");
  EXPECT_EQ(def->at("system"), t / "s/audio/system.caf");
  // The empty mic entry falls back to the default. The extra key pointing outside is ignored
  // because only mic and system are resolved.
  m.Tracks = {{"mic", ""}, {"system", "other/sys.caf"}, {"extra", "/etc/passwd"}};
  auto custom = s.TrackPaths(m);
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->at("mic"), t / "s/audio/mic.caf");
  EXPECT_EQ(custom->at("system"), t / "s/other/sys.caf");
  EXPECT_EQ(custom->size(), 2u);

  // These are escapes by "..", by an absolute path, and by three routes into the state folder, one
  // of them reached only after cleaning "a/../.brindle/x".
  for (const char* bad : {"../x.caf", "/abs/mic.caf", ".brindle/job.json", ".brindle", "a/../.brindle/x"}) {
    Meta b;
    b.Tracks["mic"] = bad;
    auto r = s.TrackPaths(b);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "store: meta.json is unreadable");
    EXPECT_TRUE(Is(r.error(), ErrEscapes)) << bad;
  }
  MakeDir(t / "elsewhere");
  // With no Tracks, the default paths resolve through s/audio, which is now a link to an outside
  // folder, and confinement refuses it.
  Symlink(t / "elsewhere", t / "s/audio");
  auto linked = s.TrackPaths(Meta{});
  ASSERT_FALSE(linked);
  EXPECT_TRUE(Is(linked.error(), ErrEscapes));

  WriteText(t / "v2/session.json", "{}");
  EXPECT_EQ(MustOpen(t / "v2").TrackPaths(Meta{})->at("mic"), t / "v2/recording/audio/mic.caf");
  // ".brindle" is only the state folder in layout 3.
  Meta in_state;
  in_state.Tracks["mic"] = ".brindle/mic.caf";
  // Layout 2 resolves against recording/, so the same name is an ordinary path there.
  EXPECT_TRUE(MustOpen(t / "v2").TrackPaths(in_state));
}

TEST(HasAudioTest, NeedsANonEmptyRegularTrack) {
  TempDir t;
  WriteText(t / "s/.brindle/session.json", "{}");
  const Session s = MustOpen(t / "s");
  EXPECT_FALSE(*s.HasAudio());
  // Empty regular files do not count as audio.
  WriteText(t / "s/audio/mic.caf", "");
  WriteText(t / "s/audio/system.caf", "");
  EXPECT_FALSE(*s.HasAudio());
  WriteText(t / "real.caf", "caff");
  std::filesystem::remove(t / "s/audio/mic.caf");
  Symlink(t / "real.caf", t / "s/audio/mic.caf");
  // A linked track is never audio: confinement refuses the link itself.
  auto linked = s.HasAudio();
  ASSERT_FALSE(linked);
  EXPECT_TRUE(Is(linked.error(), ErrEscapes));
  std::filesystem::remove(t / "s/audio/mic.caf");
  // Only system is now non-empty and regular, and one track is enough.
  WriteText(t / "s/audio/system.caf", "caff");
  EXPECT_TRUE(*s.HasAudio());
  // An unreadable meta.json makes HasAudio fail instead of answering false.
  WriteText(t / "s/.brindle/recording/meta.json", "not json");
  EXPECT_TRUE(IsUnreadable(s.HasAudio().error()));
}

TEST(TranscriptTest, CompleteNeedsEveryFileAndFreshness) {
  TempDir t;
  WriteText(t / "s/.brindle/session.json", "{}");
  const Session s = MustOpen(t / "s");
  // since is an hour in the past, so files written now count as fresh.
  const Time since = std::chrono::system_clock::now() - std::chrono::hours(1);
  EXPECT_FALSE(s.HasTranscript());
  WriteText(t / "s/.brindle/transcripts/transcript.json", "{}");
  EXPECT_TRUE(s.HasTranscript());
  // transcript.json alone is not complete; layout 3 also needs transcript.md and
  // transcript.speakers.txt.
  EXPECT_FALSE(s.TranscriptCompleteSince(since));
  WriteText(t / "s/transcript.md", "#");
  // An empty companion counts, because only its being a regular file is checked.
  WriteText(t / "s/.brindle/transcripts/transcript.speakers.txt", "");
  EXPECT_TRUE(s.TranscriptCompleteSince(since));
  // Setting the mtime one second before since makes transcript.json stale, while HasTranscript
  // still holds because it ignores age.
  SetMtime(t / "s/.brindle/transcripts/transcript.json", since - std::chrono::seconds(1));
  EXPECT_FALSE(s.TranscriptCompleteSince(since));
  EXPECT_TRUE(s.HasTranscript());
}

TEST(SessionWriteTest, LayoutOneIsReadOnlyOthersWriteAtomically) {
  TempDir t;
  WriteText(t / "v1/meta.json", "{}");
  auto st = MustOpen(t / "v1").WriteFile("transcripts/transcript.json", "{}");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrReadOnly));
  // The refusal happens before anything is written, so no folder is created.
  EXPECT_FALSE(std::filesystem::exists(t / "v1/transcripts"));

  WriteText(t / "v3/.brindle/session.json", "{}");
  // rel is relative to the session folder, so a layout-3 caller must include the state-folder
  // prefix itself.
  ASSERT_TRUE(MustOpen(t / "v3").WriteFile(".brindle/transcripts/transcript.json", "{}"));
  EXPECT_EQ(ReadText(t / "v3/.brindle/transcripts/transcript.json"), "{}");
}

TEST(OpenLogTest, AppendsAndCreatesTheLogFolderInLayoutThree) {
  TempDir t;
  WriteText(t / "s/.brindle/session.json", "{}");
  const Session s = MustOpen(t / "s");
  // Each open appends, so the second open does not truncate the first line.
  for (const char* line : {"one\n", "two\n"}) {
    auto f = s.OpenLog("transcribe.log");
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->Write(std::string_view(line)));
    ASSERT_TRUE((*f)->Close());
  }
  EXPECT_EQ(ReadText(t / "s/.brindle/logs/transcribe.log"), "one\ntwo\n");
  // The folder is created 0700 by MkdirAll and the file with create mode 0600.
  EXPECT_EQ(ModeOf(t / "s/.brindle/logs"), 0700u);
  EXPECT_EQ(ModeOf(t / "s/.brindle/logs/transcribe.log"), 0600u);
}

TEST(CreateSessionTest, NamesByLocalTimeWithCounters) {
  TempDir t;
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // TZ was forced to UTC just above, so the local-time name matches this instant.
  const Time at = *ParseTime("2026-03-05T14:03:22.123456Z");
  ManualClock clock(at);
  const std::string root = t / "Quillon Recordings";
  CaptureOptions opts;
  opts.Language = "fr";
  opts.NumSpeakers = 0;
  auto s = CreateSession(OS(), clock, root, "0.3.0", opts);
  ASSERT_TRUE(s) << s.error().Text();
  // The fractional seconds are dropped from the id but kept in created_at.
  EXPECT_EQ(s->ID, "2026-03-05T14-03-22");
  EXPECT_EQ(s->Dir, root + "/2026-03-05T14-03-22");
  EXPECT_EQ(s->Layout, 3);
  EXPECT_EQ(ModeOf(root), 0700u);
  EXPECT_EQ(ModeOf(s->Dir + "/.brindle/recording"), 0700u);
  // Options appear only where set: num_speakers 0 is written, and diarize_system is not.
  EXPECT_EQ(ReadText(s->Dir + "/.brindle/session.json"),
            "{\n  \"schema_version\": 2,\n  \"id\": \"2026-03-05T14-03-22\",\n"
            "  \"created_at\": \"2026-03-05T14:03:22.123456+00:00\",\n  \"app_version\": \"0.3.0\",\n"
            "  \"options\": {\n    \"language\": \"fr\",\n    \"num_speakers\": 0\n  }\n}\n");
  auto reopened = Open(OS(), s->Dir);
  ASSERT_TRUE(reopened);
  auto info = reopened->Info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Options, opts);

  // The clock has not moved, so the bare name is taken and -2 is used.
  auto second = CreateSession(OS(), clock, root, "0.3.0", {});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ID, "2026-03-05T14-03-22-2");
  EXPECT_TRUE(ValidID(second->ID));
  // Filling -3 through -999 leaves -1000, the last candidate, for the next create, and the create
  // after that finds no free name.
  for (int n = 3; n <= 999; ++n) MakeDir(root + "/2026-03-05T14-03-22-" + std::to_string(n));
  auto last = CreateSession(OS(), clock, root, "0.3.0", {});
  ASSERT_TRUE(last);
  EXPECT_EQ(last->ID, "2026-03-05T14-03-22-1000");
  auto none = CreateSession(OS(), clock, root, "0.3.0", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "store: no free session folder name");

  WriteText(t / "file", "x");
  // The recordings folder lies under a regular file, so MkdirAll fails before any name is tried.
  EXPECT_FALSE(CreateSession(OS(), clock, t / "file/sub", "0.3.0", {}));
}

}  // namespace
}  // namespace quillon::store
