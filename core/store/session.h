#pragma once
// Session folders: the three layouts sessions have had, where each logical file lives in them,
// and the documents the engine reads from them.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "common/json/json.h"
#include "core/store/clock.h"
#include "core/store/errors.h"
#include "core/store/fs.h"
#include "core/store/lock.h"

namespace quillon::store {

// Recording options as given to the capture program; each is absent unless given.
struct CaptureOptions {
  std::optional<std::string> Language;      // "language"
  std::optional<bool> DiarizeSystem;        // "diarize_system"
  std::optional<std::int64_t> NumSpeakers;  // "num_speakers"
  friend bool operator==(const CaptureOptions&, const CaptureOptions&) = default;
};
// Members present only when set, in declaration order.
json::Value Encode(const CaptureOptions& o);
// Strict decoding refuses members other than the three.
Status Decode(const json::Value& v, CaptureOptions& o, bool strict = false);

// session.json.
struct SessionInfo {
  std::int64_t SchemaVersion = 0;  // "schema_version"
  std::string ID;                  // "id"
  std::string CreatedAt;           // "created_at"
  std::string AppVersion;          // "app_version"
  CaptureOptions Options;          // "options"
};
json::Value Encode(const SessionInfo& info);
Status Decode(const json::Value& v, SessionInfo& info);

// meta.json as the engine reads it; missing keys leave zero values.
struct Meta {
  std::int64_t SchemaVersion = 0;                   // "schemaVersion"
  std::string State;                                // "state"
  std::string StartedAt;                            // "startedAt"
  std::string EndedAt;                              // "endedAt"
  double DurationSeconds = 0;                       // "durationSeconds"
  std::map<std::string, double> TrackStartOffsets;  // "trackStartOffsets"
  std::map<std::string, std::string> Tracks;        // "tracks"
  std::vector<std::string> Warnings;                // "warnings"
  std::string Error;                                // "error"
  std::string TranscribedAt;                        // "transcribed_at"
  std::string AudioDeletedAt;                       // "audio_deleted_at"
};
Status Decode(const json::Value& v, Meta& meta);

struct MetaResult {
  store::Meta meta;
  // The file does not exist in a layout-2 or layout-3 session (meta is then empty).
  bool absent = false;
};

// The one JSON object in `bytes`: white space around it allowed, anything else refused with "not
// an object" or "trailing data"; a syntax error is returned as the parser reports it.
Result<json::Value> DecodeObjectValue(std::string_view bytes);
template <class T>
Status DecodeObject(std::string_view bytes, T& target) {
  auto v = DecodeObjectValue(bytes);
  if (!v) return Fail(v.error());
  return Decode(*v, target);
}

inline constexpr std::string_view kStateDir = ".brindle";

// A session folder, its layout detected once when opened. A plain value: open it again for fresh
// facts.
struct Session {
  std::shared_ptr<store::FS> FS;
  std::string Dir;  // as given
  std::string ID;   // last element of Dir
  int Layout = 0;   // 1, 2 or 3

  std::string InfoPath() const;
  std::string JobPath() const;
  std::string RecordingPath() const;
  std::string MetaPath() const;
  // Where the transcript file `name` lies, relative to the folder: in the current layout the
  // readable transcript.md at the folder root and every other one in the state folder's
  // transcripts/, in the older layouts all in transcripts/.
  std::string TranscriptRel(std::string_view name) const;
  std::string TranscriptFile(std::string_view name) const;
  std::string LogFile(std::string_view name) const;
  std::vector<std::string> CompanionPaths() const;

  // The per-session log `name`, opened for appending and created 0600.
  Result<std::unique_ptr<File>> OpenLog(std::string_view name) const;
  Result<SessionInfo> Info() const;
  Result<MetaResult> Meta() const;
  // Confined absolute paths of the tracks "mic" and "system".
  Result<std::map<std::string, std::string>> TrackPaths(const store::Meta& meta) const;
  Result<bool> HasAudio() const;
  bool HasTranscript() const;
  bool TranscriptCompleteSince(Time t) const;
  // Atomic write of `rel`, relative to the session folder; layout 1 is refused with ErrReadOnly.
  Status WriteFile(std::string_view rel, std::string_view data) const;
  // Whether another process holds the capture lock; never creates the lock file.
  Result<bool> CaptureLockHeld() const;

 private:
  bool insideStateDir(const std::string& path) const;
};

// The transcript a person opens (transcript.md) of the session folder `dir`, for a reader that knows
// only the folder, which need not hold a whole session: a folder holding the state folder (any kind
// of entry) is taken for the current layout; in the older ones the file lies in transcripts/ when it
// is a regular file there, else at the folder root, as in the oldest sessions.
std::string ReadableTranscript(FS& fs, const std::string& dir);

// 1-64 bytes of A-Z a-z 0-9 _ . : -, not beginning with ".".
bool ValidID(std::string_view id);

Result<Session> Open(std::shared_ptr<FS> fs, const std::string& dir);
Result<Session> OpenID(std::shared_ptr<FS> fs, const std::string& root, std::string_view id);
// Sessions directly inside `root`, by id in byte order; a missing root is an empty list.
Result<std::vector<Session>> List(std::shared_ptr<FS> fs, const std::string& root);

// A new layout-3 session in `recordings`, named by the clock's local time
// ("2006-01-02T15-04-05", then "-2" ... "-1000" when taken), with its session.json written.
Result<Session> CreateSession(std::shared_ptr<FS> fs, Clock& clock, const std::string& recordings,
                              std::string_view app_version, const CaptureOptions& options);
// The exclusive capture lock of the layout-3 session folder `session_dir`, held while it records.
Result<Lock> AcquireCaptureLock(const std::string& session_dir);

}  // namespace quillon::store
