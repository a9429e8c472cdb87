/*
 * Exercises the settings store end to end on a real temporary folder. Each case builds a fresh
 * Env, writes config.json or leaves it out, then calls Load, Set, ValidatePath or ValidateDir. It
 * checks the returned Config, the refusal's kind and message, and the exact bytes left on disk.
 * Refusals are compared as protocol errors, so a change in wording shows up here. Cases that must
 * write nothing reread the file and compare it with the original text, or check that no file was
 * created.
 */
#include "core/config/config.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <tuple>
#include <vector>

#include "core/protocol/message.h"
#include "core/store/path.h"
#include "core/store/test_util.h"

namespace quillon::config {
namespace {

using store::testing::MakeDir;
using store::testing::ReadText;
using store::testing::Symlink;
using store::testing::TempDir;
using store::testing::WriteText;

// Each case gets its own temporary tree with separate home and data folders, so no run sees
// another's config.json. The options use the real file system, with no earlier settings file and
// no recordings override.
struct Env {
  TempDir t;
  // t is declared first because members are initialised in declaration order, so these paths can
  // be built under it.
  std::string home = t / "home";
  std::string data = t / "data";
  // opts copies home and data at construction, so it must be declared after them.
  Options opts{std::make_shared<store::OSFS>(), data, home, "", ""};

  Env() {
    MakeDir(home);
    MakeDir(data);
  }
  std::string ConfigPath() const { return data + "/config.json"; }
  std::string File() const { return ReadText(ConfigPath()); }
  void SetFile(std::string_view text) const { WriteText(ConfigPath(), text); }
  // Returns a new Store holding a copy of opts on every call, so a test can change opts (FS,
  // LegacyConfig, RecordingsOverride) between calls and the next store sees the change.
  Store store() const { return Store(opts); }
};

// Parses a literal change set. A parse failure is reported with its text and yields a default
// Value, so the case then fails on the store's result rather than crashing here.
json::Value J(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// The kind and message of a refusal.
std::pair<std::string, std::string> Refusal(const Error& err) {
  // Only protocol errors carry a kind. Anything else comes back under a marker kind with its text,
  // so a wrong error type fails the pair comparison and shows why.
  const auto* p = As<protocol::Error>(err);
  if (p == nullptr) return {"<not a protocol error>", err.Text()};
  return {p->Kind, p->Message};
}

// With no file, Load returns the defaults for this home. View lists members sorted by key, with
// absent optional texts as null.
TEST(ConfigLoadTest, NoFileGivesDefaults) {
  Env e;
  auto c = e.store().Load();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->RecordingsDir, e.home + "/Quillon Recordings");
  EXPECT_EQ(c->String(), "config(v1)");
  EXPECT_EQ(c->View().Encode(),
            "{\"config_version\":1,\"delete_audio_after_transcription\":false,\"ignored_keys\":[],"
            "\"recordings_dir\":\"" +
                e.home +
                "/Quillon Recordings\","
                "\"summary\":{\"automatic\":false,\"default_model\":null,\"oci_region\":null},"
                "\"transcription\":{\"diarize_system\":true,\"enabled\":true,\"engine\":\"whisper\","
                "\"language\":\"auto\","
                "\"max_attempts\":3,\"normalize_audio\":true,\"target_speech_dbfs\":-20,\"vad_filter\":true,"
                "\"word_timestamps\":true},"
                "\"ui\":{\"ask_before_recording\":true,\"check_updates\":true,\"consent_language\":null}}");
}

// The first Set writes only config_version and the changed keys, in sorted key order, indented by
// two spaces with a final newline, not the whole set of defaults.
TEST(ConfigSetTest, FirstChangeCreatesVersionedFile) {
  Env e;
  auto c = e.store().Set(J(R"({"ui":{"check_updates":false},"delete_audio_after_transcription":true})"));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_FALSE(c->UI.CheckUpdates);
  EXPECT_TRUE(c->DeleteAudioAfterTranscription);
  EXPECT_EQ(e.File(),
            "{\n  \"config_version\": 1,\n  \"delete_audio_after_transcription\": true,\n"
            "  \"ui\": {\n    \"check_updates\": false\n  }\n}\n");
}

TEST(ConfigSetTest, KeepsOrderUnknownKeysObsoleteKeysAndRawText) {
  Env e;
  e.SetFile(R"({"ui": {"check_updates": true, "zz": 1},
   "x": {"deep": [1, 2.50, "<a&b>"]},
   "transcription": {"target_speech_dbfs": -12.50, "model": "large-v3", "max_attempts": 2.0},
   "config_version": 1, "on_stop": "transcribe",
   "recordings_dir": "~/Rec//", "ui": {"check_updates": true, "ask_before_recording": false}})");
  auto before = e.store().Load();
  ASSERT_TRUE(before) << before.error().Text();
  // Obsolete keys are listed by dotted path. Keys this version does not know, such as x and ui.zz,
  // are not listed.
  EXPECT_EQ(before->IgnoredKeys, (std::vector<std::string>{"on_stop", "transcription.model"}));
  // "~/Rec//" is expanded against home and loses its trailing slashes on reading, while the file
  // keeps the raw text, as the comparison below shows.
  EXPECT_EQ(before->RecordingsDir, e.home + "/Rec");
  EXPECT_EQ(before->Transcription.TargetSpeechDB, -12.5);
  // 2.0 is accepted as the whole number 2.
  EXPECT_EQ(before->Transcription.MaxAttempts, 2);
  EXPECT_FALSE(before->UI.AskBeforeRecording);  // the repeated key's last value wins

  auto after = e.store().Set(J(R"({"ui": {"check_updates": false, "consent_language": "<fr>"}})"));
  ASSERT_FALSE(after);  // "<fr>" is not a consent language: nothing written
  after = e.store().Set(J(R"({"ui": {"check_updates": false}, "summary": {"default_model": "m<1>&"}})"));
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(after->Summary.DefaultModel, "m<1>&");
  // The two ui objects collapse into one at the first one's place, holding the last one's members,
  // so zz is gone. x, the raw numbers 2.50, -12.50 and 2.0, "~/Rec//" and the obsolete keys stay
  // as they were, and summary is appended at the end.
  EXPECT_EQ(e.File(), R"({
  "ui": {
    "check_updates": false,
    "ask_before_recording": false
  },
  "x": {
    "deep": [
      1,
      2.50,
      "<a&b>"
    ]
  },
  "transcription": {
    "target_speech_dbfs": -12.50,
    "model": "large-v3",
    "max_attempts": 2.0
  },
  "config_version": 1,
  "on_stop": "transcribe",
  "recordings_dir": "~/Rec//",
  "summary": {
    "default_model": "m\u003c1\u003e\u0026"
  }
}
)");
  // Reading the rewritten file again reports the same obsolete keys, showing that the write kept
  // them.
  auto again = e.store().Load();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->IgnoredKeys, before->IgnoredKeys);
}

TEST(ConfigSetTest, RefusalsNameTheSettingAndWriteNothing) {
  const std::string original = "{\"config_version\": 1, \"transcription\": {\"language\": \"en\"}}";
  // config_version and obsolete keys such as on_stop and transcription.model can only be read, so
  // a change set naming them is refused as unknown. 1e10 is refused as not a whole number, while
  // 1e400, beyond a double's range, counts as no number at all.
  const struct {
    const char* change;
    const char* message;
  } cases[] = {
      {"{}", "There is nothing to change."},
      {R"({"transcription": {"max_attempts": 101}})",
       "The setting \"transcription.max_attempts\" must be at most 100."},
      {R"({"transcription": {"max_attempts": 2.5}})",
       "The setting \"transcription.max_attempts\" must be a whole number."},
      {R"({"transcription": {"max_attempts": 1e10}})",
       "The setting \"transcription.max_attempts\" must be a whole number."},
      {R"({"transcription": {"max_attempts": "3"}})",
       "The setting \"transcription.max_attempts\" must be a number."},
      {R"({"transcription": {"target_speech_dbfs": -60.5}})",
       "The setting \"transcription.target_speech_dbfs\" must be between -60 and 0."},
      {R"({"transcription": {"target_speech_dbfs": 1e400}})",
       "The setting \"transcription.target_speech_dbfs\" must be a number."},
      {R"({"transcription": {"language": "de"}})",
       "The setting \"transcription.language\" must be one of it, en, es, fr, auto."},
      {R"({"transcription": {"engine": "vosk"}})",
       "The setting \"transcription.engine\" must be one of whisper, parakeet."},
      {R"({"transcription": {"engine": null}})", "The setting \"transcription.engine\" must be a string."},
      {R"({"transcription": {"enabled": "yes"}})",
       "The setting \"transcription.enabled\" must be true or false."},
      {R"({"transcription": {"model": "x"}})", "Unknown setting."},
      {R"({"transcription": {}})", "There is nothing to change in \"transcription\"."},
      {R"({"transcription": []})", "The setting \"transcription\" must be an object."},
      {R"({"ui": {"consent_language": "auto"}})",
       "The setting \"ui.consent_language\" must be one of it, en, es, fr."},
      {R"({"ui": {"check_updates": null}})", "The setting \"ui.check_updates\" must be true or false."},
      {R"({"delete_audio_after_transcription": 1})",
       "The setting \"delete_audio_after_transcription\" must be true or false."},
      {R"({"recordings_dir": 7})", "The setting \"recordings_dir\" must be a string."},
      {R"({"recordings_dir": "  "})", "The recordings folder must not be empty."},
      {R"({"recordings_dir": "rel/dir"})", "The recordings folder must be an absolute path."},
      {R"({"recordings_dir": "/a\u0000b"})", "The recordings folder is not a valid path."},
      {R"({"config_version": 1})", "Unknown setting."},
      {R"({"on_stop": "x"})", "Unknown setting."},
      {R"({"nonsense": 1})", "Unknown setting."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    // A fresh Env per case, so a stray write in one case cannot reach the next one.
    Env e;
    e.SetFile(original);
    auto r = e.store().Set(J(c.change));
    ASSERT_FALSE(r);
    EXPECT_EQ(Refusal(r.error()), std::make_pair(std::string("invalid_value"), std::string(c.message)));
    EXPECT_EQ(e.File(), original);
  }
}

TEST(ConfigSetTest, ValuesReadBackByTheirRules) {
  Env e;
  ASSERT_TRUE(e.store().Set(J(R"({"transcription": {"max_attempts": 0, "language": null,
                                   "target_speech_dbfs": -60}, "ui": {"consent_language": ""},
                                   "summary": {"oci_region": "", "default_model": "llm"}})")));
  // The raw 0 stays in the file; it becomes 1 only when the file is read.
  EXPECT_NE(e.File().find("\"max_attempts\": 0"), std::string::npos) << e.File();
  auto c = e.store().Load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Transcription.MaxAttempts, 1);
  EXPECT_EQ(c->Transcription.Language, "auto");
  EXPECT_EQ(c->Transcription.TargetSpeechDB, -60);
  EXPECT_FALSE(c->UI.ConsentLanguage);
  EXPECT_FALSE(c->Summary.OCIRegion);
  EXPECT_EQ(c->Summary.DefaultModel, "llm");
  // A second Set overwrites values already in the file, and Load then confirms the new ones.
  ASSERT_TRUE(e.store().Set(J(R"({"transcription": {"target_speech_dbfs": 0, "language": "fr"},
                                   "ui": {"consent_language": "it"}})")));
  c = e.store().Load();
  EXPECT_EQ(c->Transcription.Language, "fr");
  EXPECT_EQ(c->UI.ConsentLanguage, "it");
}

// Every row of the language table is a value of transcription.language, and every row but "auto"
// one of ui.consent_language; nothing else is, whether it comes in a change set or stands in the
// file. Iterating the table keeps a new row covered without a new case.
TEST(ConfigSetTest, LanguageSettingsAcceptExactlyTheTableCodes) {
  // The expected messages are built from the table, so adding a row changes them without any edit
  // to this test.
  const std::string languageRefusal =
      "The setting \"transcription.language\" must be one of " + JoinLanguageCodes(", ", true) + ".";
  const std::string consentRefusal =
      "The setting \"ui.consent_language\" must be one of " + JoinLanguageCodes(", ", false) + ".";
  // Builds a one-setting change set {block: {key: code}}. Its Encode also serves as a hand-written
  // file further down.
  const auto change = [](std::string_view block, std::string_view key, std::string_view code) {
    return json::Value::Object(
        {{std::string(block),
          json::Value::Object({{std::string(key), json::Value::String(std::string(code))}})}});
  };

  for (const Language& l : kLanguages) {
    SCOPED_TRACE(l.code);
    Env e;
    auto c = e.store().Set(change("transcription", "language", l.code));
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(c->Transcription.Language, l.code);
    c = e.store().Set(change("ui", "consent_language", l.code));
    // auto is a transcription language but no consent language, so the second Set is refused and
    // this row stops there.
    if (l.code == kAutoLanguage) {
      ASSERT_FALSE(c);
      EXPECT_EQ(Refusal(c.error()).second, consentRefusal);
      continue;
    }
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(c->UI.ConsentLanguage, l.code);
    // Load confirms that both values were written, not only placed in the returned Config.
    c = e.store().Load();
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(c->Transcription.Language, l.code);
    EXPECT_EQ(c->UI.ConsentLanguage, l.code);
  }

  // Codes compare exactly: no case folding, no trimming, no region. ("" is refused as a language
  // but means "none" as the consent language.) A code the table lacks today may be a row tomorrow.
  std::vector<std::string> refused;
  for (const char* code : {"de", "xx", "start:it"}) {
    if (FindLanguage(code) == nullptr) refused.emplace_back(code);
  }
  // Each row yields three near-misses: its code in upper case, padded with spaces, and followed by
  // a dash and the upper-cased code.
  for (const Language& l : kLanguages) {
    std::string upper(l.code);
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    refused.insert(refused.end(),
                   {upper, " " + std::string(l.code) + " ", std::string(l.code) + "-" + upper});
  }
  for (const std::string& code : refused) {
    SCOPED_TRACE(code);
    // Both settings are tried with the same code, each in a fresh Env and against its own expected
    // message.
    for (const auto& [block, key, refusal] : {std::tuple{"transcription", "language", &languageRefusal},
                                              std::tuple{"ui", "consent_language", &consentRefusal}}) {
      Env e;
      auto r = e.store().Set(change(block, key, code));
      ASSERT_FALSE(r);
      EXPECT_EQ(Refusal(r.error()), std::make_pair(std::string("invalid_value"), *refusal));
      // The refused Set creates no file where none existed.
      EXPECT_FALSE(std::filesystem::exists(e.ConfigPath()));
      // A hand-edited file holding the code is refused on reading too.
      e.SetFile(change(block, key, code).Encode());
      r = e.store().Load();
      ASSERT_FALSE(r);
      EXPECT_EQ(Refusal(r.error()).second, *refusal);
    }
  }
  // The empty code is checked only for transcription.language, since the consent setting accepts
  // it.
  Env e;
  auto r = e.store().Set(change("transcription", "language", ""));
  ASSERT_FALSE(r);
  EXPECT_EQ(Refusal(r.error()).second, languageRefusal);
}

TEST(ConfigSetTest, AllOrNothingAcrossKeys) {
  Env e;
  e.SetFile("{\"config_version\":1}");
  // "delete_audio..." sorts before "transcription" and is applied first, but the refusal of the
  // second key leaves it unwritten.
  auto r =
      e.store().Set(J(R"({"transcription": {"engine": "x"}, "delete_audio_after_transcription": true})"));
  ASSERT_FALSE(r);
  // The file keeps its compact original text, so there was neither a partial write nor a reformat.
  EXPECT_EQ(e.File(), "{\"config_version\":1}");
  // The first refusal in sorted order is the one reported.
  r = e.store().Set(J(R"({"ui": {"check_updates": 1}, "recordings_dir": 5})"));
  EXPECT_EQ(Refusal(r.error()).second, "The setting \"recordings_dir\" must be a string.");
}

// A file with config_version 2 is read normally, unknown block included. Set refuses it with
// config_write_failed before changing anything.
TEST(ConfigSetTest, NewerVersionIsReadButNeverRewritten) {
  Env e;
  const std::string newer =
      "{\"config_version\": 2, \"future\": {\"a\": 1},\n \"ui\": {\"check_updates\": false}}\n";
  e.SetFile(newer);
  auto c = e.store().Load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ConfigVersion, 2);
  EXPECT_FALSE(c->UI.CheckUpdates);
  auto r = e.store().Set(J(R"({"ui": {"check_updates": true}})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(
      Refusal(r.error()),
      std::make_pair(
          std::string("config_write_failed"),
          std::string("The settings file was written by a newer version of Quillon and is left unchanged.")));
  EXPECT_EQ(e.File(), newer);
}

// Set reads the file before applying changes, so each broken file is refused by Load and by Set
// with the same invalid_value message. When the case supplies text, the file stays as written.
TEST(ConfigLoadTest, BrokenFilesAreReportedOnReadAndOnChange) {
  const struct {
    const char* content;  // nullptr: a folder stands at the path
    const char* message;
  } cases[] = {
      {"[1]", "The settings file is not a valid JSON object."},
      {"{} {}", "The settings file is not a valid JSON object."},
      {"", "The settings file is not a valid JSON object."},
      {"{\"transcription\": {\"max_attempts\": 500}}",
       "The setting \"transcription.max_attempts\" must be at most 100."},
      {"{\"ui\": \"x\"}", "The setting \"ui\" must be an object."},
      {"{\"config_version\": \"1\"}", "The setting \"config_version\" must be a number."},
      {nullptr, "The settings file cannot be read."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Env e;
    if (c.content) {
      e.SetFile(c.content);
    } else {
      MakeDir(e.ConfigPath());
    }
    auto l = e.store().Load();
    ASSERT_FALSE(l);
    EXPECT_EQ(Refusal(l.error()), std::make_pair(std::string("invalid_value"), std::string(c.message)));
    auto s = e.store().Set(J(R"({"ui": {"check_updates": true}})"));
    ASSERT_FALSE(s);
    EXPECT_EQ(Refusal(s.error()).second, c.message);
    if (c.content) {
      EXPECT_EQ(e.File(), c.content);
    }
  }
}

// Set writes through a symlink at config.json to its target. When the data folder is read-only,
// Set reports config_write_failed and the old text stays.
TEST(ConfigSetTest, LinkedFileIsWrittenThroughAndWriteFailureIsReported) {
  Env e;
  WriteText(e.t / "dotfiles/config.json", "{\"config_version\":1}");
  Symlink(e.t / "dotfiles/config.json", e.ConfigPath());
  ASSERT_TRUE(e.store().Set(J(R"({"delete_audio_after_transcription": true})")));
  // The link itself survives, so the new text went to its target instead of replacing the link
  // with a plain file.
  EXPECT_TRUE(std::filesystem::is_symlink(e.ConfigPath()));
  EXPECT_NE(ReadText(e.t / "dotfiles/config.json").find("true"), std::string::npos);

  Env ro;
  ro.SetFile("{\"config_version\":1}");
  // The read-only wrapper over the data folder lets Set read the file but makes its write fail.
  ro.opts.FS = store::ReadOnly(std::make_shared<store::OSFS>(), {ro.data});
  auto r = ro.store().Set(J(R"({"delete_audio_after_transcription": true})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(Refusal(r.error()),
            std::make_pair(std::string("config_write_failed"),
                           std::string("The settings could not be saved; the previous ones are unchanged.")));
  EXPECT_EQ(ro.File(), "{\"config_version\":1}");
}

// The override replaces recordings_dir in every returned Config, yet Set still writes the
// requested folder.
TEST(ConfigSetTest, RecordingsOverrideIsReturnedButNeverWritten) {
  Env e;
  e.opts.RecordingsOverride = "~/override/";
  auto c = e.store().Set(J(R"({"recordings_dir": "~/Mine/"})"));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->RecordingsDir, e.home + "/override");
  // The file holds the change set's folder with "~" expanded and the trailing slash removed, not
  // the override.
  EXPECT_NE(e.File().find("\"recordings_dir\": \"" + e.home + "/Mine\""), std::string::npos) << e.File();
  EXPECT_EQ(e.store().Load()->RecordingsDir, e.home + "/override");
  // The override is normalised on each Load, so a relative one makes Load fail.
  e.opts.RecordingsOverride = "relative";
  EXPECT_FALSE(e.store().Load());
}

TEST(RecordingsDirTest, EarlierProductFoldersAreRefused) {
  Env e;
  // Creates one of the fixed roots under home, with a subfolder inside it.
  MakeDir(e.home + "/brindle/recordings/2024-01-01");
  MakeDir(e.t / "legacy-custom");
  // The earlier settings file names one more root, legacy-custom, with a trailing slash.
  WriteText(e.t / "brindle-config.json", "{\"Recordings_Dir\": \"" + e.t / "legacy-custom/" + "\"}");
  e.opts.LegacyConfig = e.t / "brindle-config.json";
  // alias points into the fixed root, so any path through it resolves inside the root.
  Symlink(e.home + "/brindle/recordings", e.t / "alias");
  // linked-legacy under home points at the root named by the earlier settings file.
  Symlink(e.t / "legacy-custom", e.home + "/linked-legacy");
  // A plain file, which is refused as invalid_value rather than as a forbidden folder.
  WriteText(e.t / "plainfile", "x");
  const std::string kUsed =
      "This folder is used by the previous version of Brindle (or contains it). Choose another folder.";
  // Paths are related by whole components: the two accepted folders near a root only share a text
  // prefix with it. "/" holds every root, and folders that differ only in letter case count as the
  // same.
  const struct {
    std::string folder;
    std::string kind;  // empty: accepted
  } cases[] = {
      {"~/brindle/recordings", "forbidden_recordings_dir"},
      {"~/brindle/recordings/2024-01-01/x", "forbidden_recordings_dir"},
      {"~/brindle", "forbidden_recordings_dir"},  // contains it
      {"/", "forbidden_recordings_dir"},
      {"~/BRINDLE/Recordings", "forbidden_recordings_dir"},  // letters differ only in case
      {"~/Projects/brindle-beta/recordings/", "forbidden_recordings_dir"},
      {e.t / "alias/sub", "forbidden_recordings_dir"},      // link resolving into it
      {e.t / "legacy-custom", "forbidden_recordings_dir"},  // named by the earlier settings file
      {"~/linked-legacy", "forbidden_recordings_dir"},
      {e.t / "plainfile", "invalid_value"},
      {"~/brindle-old/recordings", ""},
      {"~/Projects/brindle/recordings2", ""},
      {"~/Quillon Recordings", ""},
  };
  // One store checks every case, and ValidatePath returns the folder normalised but as given.
  auto s = e.store();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto r = s.ValidatePath(c.folder);
    if (c.kind.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      // Every accepted case starts with "~", so the expected value is home plus the rest, cleaned.
      EXPECT_EQ(*r, store::CleanPath(e.home + c.folder.substr(1)));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(Refusal(r.error()).first, c.kind);
    if (c.kind == "forbidden_recordings_dir") {
      EXPECT_EQ(Refusal(r.error()).second, kUsed);
    }
  }
  // The folder check returns the folder as given (normalised), not its resolved form.
  Symlink(e.t / "legacy-custom", e.t / "harmless-link-target");
  MakeDir(e.t / "real-rec");
  Symlink(e.t / "real-rec", e.t / "rec-link");
  // "rec-link/" comes back without its slash and unresolved, not as real-rec.
  EXPECT_EQ(*s.ValidatePath(e.t / "rec-link/"), e.t / "rec-link");
}

// Paths are lower-cased letter by letter. É lowers to é, so ÉTÉ/rec lies inside été. ß is not
// expanded to ss, so Straße stays apart from strasse.
TEST(RecordingsDirTest, RelatedFoldersCompareLowerCasedNotFolded) {
  Env e;
  const std::string base = e.t / "nowhere";
  const struct {
    std::string folder, root;
    bool refused;
  } cases[] = {
      {base + "/ÉTÉ/rec", base + "/été", true},
      {base + "/Straße", base + "/strasse", false},  // folding would equate these
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    // The root is passed directly, and neither path is created, so only the text comparison
    // decides.
    auto r = CheckRecordingsDir(c.folder, e.home, {c.root});
    EXPECT_EQ(!r, c.refused);
  }
}

// ValidateDir refuses a folder holding a .menubar.log file, holding meta.json itself, or holding a
// subfolder with meta.json, as c does. A .menubar.log folder, subfolders without meta.json or with
// a dot-named name, and a missing folder all pass.
TEST(RecordingsDirTest, EarlierProductDataIsRefused) {
  Env e;
  const std::string kHolds =
      "This folder holds recordings of the previous version of Brindle. Choose another folder.";
  const std::string a = e.t / "a", b = e.t / "b", c = e.t / "c", d = e.t / "d", f = e.t / "f";
  WriteText(a + "/.menubar.log", "");
  MakeDir(b + "/.menubar.log");
  WriteText(c + "/2024-05-01T10-00-00/meta.json", "{}");
  WriteText(d + "/meta.json", "{}");
  WriteText(f + "/2024-05-01T10-00-00/.brindle/session.json", "{}");
  WriteText(f + "/.hidden/meta.json", "{}");
  auto s = e.store();
  for (const auto& dir : {a, c, d}) {
    auto r = s.ValidateDir(dir);
    ASSERT_FALSE(r) << dir;
    EXPECT_EQ(Refusal(r.error()), std::make_pair(std::string("forbidden_recordings_dir"), kHolds));
  }
  for (const auto& dir : {b, f, e.t / "missing"}) EXPECT_TRUE(s.ValidateDir(dir)) << dir;
  // config.set goes through the same check.
  auto r = s.Set(J("{\"recordings_dir\": \"" + c + "\"}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(Refusal(r.error()).second, kHolds);
  EXPECT_FALSE(std::filesystem::exists(e.ConfigPath()));
}

}  // namespace
}  // namespace quillon::config
