#pragma once
// The user's settings, kept in "config.json" in the engine's data folder. Reading fills in the
// defaults and validates every value; a change set is applied to the file as an ordered document,
// so the file keeps its key order, the raw text of untouched values and every key this version
// does not know. Failures are protocol errors (invalid_value, forbidden_recordings_dir,
// config_write_failed) meant to be shown to the user as they are.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "common/json/json.h"
#include "core/config/languages.h"
#include "core/store/fs.h"

namespace quillon::config {

struct Transcription {
  bool Enabled = true;             // "enabled"
  std::string Language = "auto";   // "language"
  bool DiarizeSystem = true;       // "diarize_system"
  bool WordTimestamps = true;      // "word_timestamps"
  std::int64_t MaxAttempts = 3;    // "max_attempts"
  bool VADFilter = true;           // "vad_filter"
  bool NormalizeAudio = true;      // "normalize_audio"
  double TargetSpeechDB = -20;     // "target_speech_dbfs"
  std::string Engine = "whisper";  // "engine"
};

struct Summary {
  bool Automatic = false;                   // "automatic"
  std::optional<std::string> DefaultModel;  // "default_model"
  std::optional<std::string> OCIRegion;     // "oci_region"
};

struct UI {
  bool AskBeforeRecording = true;              // "ask_before_recording"
  std::optional<std::string> ConsentLanguage;  // "consent_language"
  bool CheckUpdates = true;                    // "check_updates"
};

struct Config {
  std::int64_t ConfigVersion = 1;              // "config_version"
  std::string RecordingsDir;                   // "recordings_dir"
  bool DeleteAudioAfterTranscription = false;  // "delete_audio_after_transcription"
  config::Transcription Transcription;         // "transcription"
  config::Summary Summary;                     // "summary"
  config::UI UI;                               // "ui"
  std::vector<std::string> IgnoredKeys;        // "ignored_keys": obsolete keys found in the file

  // Every member as a generic object (members sorted by key, absent optional texts as null).
  json::Value View() const;
  // "config(v<version>)".
  std::string String() const;
};

// The recognition engines, in their fixed order (the languages are the table in languages.h).
inline const std::vector<std::string_view> kEngines = {"whisper", "parakeet"};

struct Options {
  std::shared_ptr<store::FS> FS;
  std::string Dir;                 // data folder holding "config.json"
  std::string Home;                // for "~" and the defaults
  std::string LegacyConfig;        // the earlier product's settings file; empty: none
  std::string RecordingsOverride;  // replaces recordings_dir in every returned Config; never written
};

Config Defaults(std::string_view home);
std::string DefaultRecordingsDir(std::string_view home);

// The earlier product's recordings folders: three fixed ones under `home`, then the one named in
// its settings file when that can be read.
std::vector<std::string> LegacyRoots(store::FS& fs, std::string_view home, const std::string& legacy_config);
// The normalised folder, refused when it is or holds (or lies inside) one of `roots`, also after
// resolving links, or when something other than a folder is there.
Result<std::string> CheckRecordingsDir(std::string_view folder, std::string_view home,
                                       const std::vector<std::string>& roots);
// Refuses a folder that is, or directly holds, recordings of the earlier product.
Status CheckNoPreviousAppData(std::shared_ptr<store::FS> fs, const std::string& folder);
// "~", "~/..." expanded, absolute, lexically cleaned.
Result<std::string> NormalizeRecordingsDir(std::string_view folder, std::string_view home);

class Store {
 public:
  explicit Store(Options options) : opts_(std::move(options)) {}

  std::string Path() const;
  // The settings as they are now; no file gives the defaults.
  Result<Config> Load();
  // Applies a change set (an object from setting name to value) all or nothing.
  Result<Config> Set(const json::Value& changes);
  Result<std::string> ValidatePath(std::string_view folder);
  Result<std::string> ValidateDir(std::string_view folder);

 private:
  Options opts_;
  std::mutex mu_;
};

std::unique_ptr<Store> New(Options options);

}  // namespace quillon::config
