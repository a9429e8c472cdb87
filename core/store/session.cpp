/*
 * Maps a session folder to the files it holds in each of its three layouts, and reads, writes and
 * probes those files through the FS abstraction. Open and List detect the layout once, from which
 * of session.json or meta.json is a regular file; the path methods then branch on Layout, so a
 * Session is a snapshot that must be reopened when the folder changes. Info and Meta read and
 * decode the JSON documents, while TrackPaths, HasAudio and the transcript checks use Lstat and
 * confinement, so links do not count as files. CreateSession builds a new layout-3 folder, and
 * AcquireCaptureLock and CaptureLockHeld coordinate through flock on one lock file, the probe
 * calling the OS directly.
 */
#include "core/store/session.h"

#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "common/io/io.h"
#include "core/store/files.h"
#include "core/store/path.h"

namespace quillon::store {

namespace {

constexpr std::string_view kMicTrack = "mic";
constexpr std::string_view kSystemTrack = "system";
constexpr std::string_view kReadableTranscript = "transcript.md";

// Lstat is used rather than a following stat, so a symlink to a regular file gives false; this is
// how Open refuses a folder whose session.json is only a link.
bool IsRegularNoFollow(FS& fs, const std::string& path) {
  auto info = fs.Lstat(path);
  return info && info->IsRegular();
}

}  // namespace

json::Value Encode(const CaptureOptions& o) {
  std::vector<json::Member> m;
  // Unset options are left out instead of being written as null, so Decode turns an unset optional
  // back into an unset one.
  if (o.Language) m.push_back({"language", json::Value::String(*o.Language)});
  if (o.DiarizeSystem) m.push_back({"diarize_system", json::Value::Bool(*o.DiarizeSystem)});
  if (o.NumSpeakers) m.push_back({"num_speakers", json::Value::Int(*o.NumSpeakers)});
  return json::Value::Object(std::move(m));
}

Status Decode(const json::Value& v, CaptureOptions& o, bool strict) {
  return json::ObjectReader(v, "store.CaptureOptions", strict)
      .Field("language", o.Language)
      .Field("diarize_system", o.DiarizeSystem)
      .Field("num_speakers", o.NumSpeakers)
      .Finish();
}

json::Value Encode(const SessionInfo& info) {
  return json::Value::Object({
      {"schema_version", json::Value::Int(info.SchemaVersion)},
      {"id", json::Value::String(info.ID)},
      {"created_at", json::Value::String(info.CreatedAt)},
      {"app_version", json::Value::String(info.AppVersion)},
      {"options", Encode(info.Options)},
  });
}

Status Decode(const json::Value& v, SessionInfo& info) {
  return json::ObjectReader(v, "store.SessionInfo")
      .Field("schema_version", info.SchemaVersion)
      .Field("id", info.ID)
      .Field("created_at", info.CreatedAt)
      .Field("app_version", info.AppVersion)
      .Field("options", info.Options)
      .Finish();
}

Status Decode(const json::Value& v, Meta& meta) {
  return json::ObjectReader(v, "store.Meta")
      .Field("schemaVersion", meta.SchemaVersion)
      .Field("state", meta.State)
      .Field("startedAt", meta.StartedAt)
      .Field("endedAt", meta.EndedAt)
      .Field("durationSeconds", meta.DurationSeconds)
      .Field("trackStartOffsets", meta.TrackStartOffsets)
      .Field("tracks", meta.Tracks)
      .Field("warnings", meta.Warnings)
      .Field("error", meta.Error)
      .Field("transcribed_at", meta.TranscribedAt)
      .Field("audio_deleted_at", meta.AudioDeletedAt)
      .Finish();
}

Result<json::Value> DecodeObjectValue(std::string_view bytes) {
  auto p = json::ParseObjectPrefix(bytes);
  // ParseObjectPrefix stops after the first object and leaves the remainder in Rest; for example
  // "{} {}" is refused as trailing data, while white space around a single object is accepted.
  if (!p) return Fail(Is(p.error(), json::ErrNotObject) ? Error("not an object") : p.error());
  if (!p->Rest.empty()) return Fail("trailing data");
  return std::move(p->Object);
}

std::string Session::InfoPath() const {
  // Layouts 1 and 2 both keep session.json at the folder root; only layout 3 moves it under the
  // state folder.
  return Layout == 3 ? JoinPath({Dir, kStateDir, "session.json"}) : JoinPath({Dir, "session.json"});
}

std::string Session::JobPath() const {
  return Layout == 3 ? JoinPath({Dir, kStateDir, "job.json"}) : JoinPath({Dir, "job.json"});
}

// Layout 1 keeps recording files directly in the folder. JoinPath({Dir}) still cleans Dir, so
// "/r/s/" becomes "/r/s".
std::string Session::RecordingPath() const {
  switch (Layout) {
    case 3:
      return JoinPath({Dir, kStateDir, "recording"});
    case 2:
      return JoinPath({Dir, "recording"});
    default:
      return JoinPath({Dir});
  }
}

std::string Session::MetaPath() const { return JoinPath({RecordingPath(), "meta.json"}); }

std::string Session::TranscriptRel(std::string_view name) const {
  if (Layout != 3) return JoinPath({"transcripts", name});
  // The one file a person opens sits beside the audio; the rest is the engine's.
  return name == kReadableTranscript ? JoinPath({name}) : JoinPath({kStateDir, "transcripts", name});
}

std::string Session::TranscriptFile(std::string_view name) const {
  return JoinPath({Dir, TranscriptRel(name)});
}

// The older layouts keep logs at the folder root, for example "/r/s/transcribe.log".
std::string Session::LogFile(std::string_view name) const {
  return Layout == 3 ? JoinPath({Dir, kStateDir, "logs", name}) : JoinPath({Dir, name});
}

// These are the files that must accompany transcript.json before TranscriptCompleteSince says yes:
// two in layout 3 and four in the older layouts.
std::vector<std::string> Session::CompanionPaths() const {
  if (Layout == 3) return {TranscriptFile(kReadableTranscript), TranscriptFile("transcript.speakers.txt")};
  return {TranscriptFile("transcript.txt"), TranscriptFile("transcript.srt"),
          TranscriptFile(kReadableTranscript), TranscriptFile("transcript.speakers.txt")};
}

Result<std::unique_ptr<File>> Session::OpenLog(std::string_view name) const {
  if (Layout == 3) {
    // Only layout 3 puts logs in a subfolder, which may not exist yet. It is created 0700 first,
    // because opening with O_CREAT fails when the parent folder is missing.
    if (auto st = FS->MkdirAll(JoinPath({Dir, kStateDir, "logs"}), 0700); !st) return Fail(st.error());
  }
  return FS->OpenFile(LogFile(name), O_WRONLY | O_APPEND | O_CREAT, 0600);
}

Result<SessionInfo> Session::Info() const {
  // Layout-1 folders have no session.json, so this is reported as not a session rather than as a
  // read failure.
  if (Layout == 1) return Fail(ErrNotSession);
  // A limit of 0 reads with the default limit; a file larger than kDefaultReadLimit fails with
  // ErrTooLarge before decoding.
  auto bytes = ReadFile(*FS, InfoPath(), 0);
  if (!bytes) return Fail(Unreadable("session.json", bytes.error()));
  SessionInfo info;
  if (auto st = DecodeObject(*bytes, info); !st) return Fail(Unreadable("session.json", st.error()));
  // Only versions 1 and 2 pass. A higher version is ErrNewer, and 0, which is also what a missing
  // key leaves, is "missing schema_version".
  if (info.SchemaVersion > 2) return Fail(Unreadable("session.json", ErrNewer));
  if (info.SchemaVersion <= 0) return Fail(Unreadable("session.json", Error("missing schema_version")));
  return info;
}

Result<MetaResult> Session::Meta() const {
  MetaResult out;
  auto bytes = ReadFile(*FS, MetaPath(), 0);
  if (!bytes) {
    // CreateSession writes no meta.json, so a layout-2 or layout-3 folder may lack it. In layout 1
    // that file is what made the folder a session, so its loss is an error.
    if (IsNotExist(bytes.error()) && (Layout == 2 || Layout == 3)) {
      out.absent = true;
      return out;
    }
    return Fail(Unreadable("meta.json", bytes.error()));
  }
  if (auto st = DecodeObject(*bytes, out.meta); !st) return Fail(Unreadable("meta.json", st.error()));
  return out;
}

// Tells whether a confined path names the state folder or something inside it. Dir is cleaned
// first so "/r/s/" compares as "/r/s". For example, with Dir "/r/s", "/r/s/.brindle/x" leaves rel
// ".brindle/x" and gives true, while "/r/s/.brindlex" gives false because the byte after the name
// must be "/". When Dir is "/", only the leading separator is dropped.
bool Session::insideStateDir(const std::string& path) const {
  const std::string dir = JoinPath({Dir});
  std::string_view rel = path;
  if (dir == "/") {
    rel.remove_prefix(1);
  } else if (rel.size() > dir.size() && rel.starts_with(dir) && rel[dir.size()] == '/') {
    rel.remove_prefix(dir.size() + 1);
  } else {
    return false;
  }
  return rel == kStateDir ||
         (rel.starts_with(kStateDir) && rel.size() > kStateDir.size() && rel[kStateDir.size()] == '/');
}

Result<std::map<std::string, std::string>> Session::TrackPaths(const store::Meta& meta) const {
  // Layout 2 keeps audio under recording/. Layouts 1 and 3 resolve tracks against the folder
  // itself, so layout-3 audio sits beside transcript.md and not in the state folder.
  const std::string base = Layout == 2 ? JoinPath({Dir, "recording"}) : Dir;
  std::map<std::string, std::string> out;
  // Only these two names are resolved; any other key in meta.Tracks is ignored.
  for (const std::string_view name : {kMicTrack, kSystemTrack}) {
    std::string rel;
    if (auto it = meta.Tracks.find(std::string(name)); it != meta.Tracks.end()) rel = it->second;
    // A missing or empty entry falls back to the default relative path.
    if (rel.empty()) rel = name == kMicTrack ? "audio/mic.caf" : "audio/system.caf";
    auto path = Confine(*FS, base, rel);
    // The relative path comes from meta.json, so any Confine failure is reported as that file
    // being unreadable, with ErrEscapes as the cause. In layout 3 a track inside the state folder,
    // such as ".brindle/job.json", is refused the same way.
    if (!path || (Layout == 3 && insideStateDir(*path))) return Fail(Unreadable("meta.json", ErrEscapes));
    out.emplace(name, std::move(*path));
  }
  return out;
}

Result<bool> Session::HasAudio() const {
  auto meta = Meta();
  if (!meta) return Fail(meta.error());
  auto paths = TrackPaths(meta->meta);
  if (!paths) return Fail(paths.error());
  // One non-empty regular track is enough. An Lstat failure only means that this track is missing.
  for (const auto& [name, path] : *paths) {
    auto info = FS->Lstat(path);
    if (info && info->IsRegular() && info->size > 0) return true;
  }
  return false;
}

bool Session::HasTranscript() const { return IsRegularNoFollow(*FS, TranscriptFile("transcript.json")); }

// transcript.json must not be older than t; an equal mtime passes. Each companion only has to
// exist as a regular file, and its age is not checked.
bool Session::TranscriptCompleteSince(Time t) const {
  auto info = FS->Lstat(TranscriptFile("transcript.json"));
  if (!info || !info->IsRegular() || info->mtime < t) return false;
  for (const auto& p : CompanionPaths()) {
    if (!IsRegularNoFollow(*FS, p)) return false;
  }
  return true;
}

Status Session::WriteFile(std::string_view rel, std::string_view data) const {
  if (Layout == 1) return Fail(ErrReadOnly);
  // The store:: qualifier is needed because this member's own name would otherwise hide the free
  // function.
  return store::WriteFile(*FS, JoinPath({Dir, rel}), data);
}

Result<bool> Session::CaptureLockHeld() const {
  // The file is opened read-only with O_NOFOLLOW and without O_CREAT, so the probe never creates
  // the lock file or follows a link to it.
  const std::string path = JoinPath({RecordingPath(), ".capture.lock"});
  const int fd =
      io::Retry([&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK); });
  if (fd < 0) {
    if (errno == ENOENT) return false;
    return Fail(Error::FromErrno(errno, "open " + path));
  }
  // The call takes a shared lock without blocking: success means no process holds it exclusively,
  // and EWOULDBLOCK means another process does. errno is saved at once because the unlock and
  // close that follow may overwrite it.
  const int rc = io::Retry([&] { return ::flock(fd, LOCK_SH | LOCK_NB); });
  const int code = errno;
  // The shared lock taken only to probe is released before close, so the probe holds nothing
  // afterwards.
  if (rc == 0) (void)::flock(fd, LOCK_UN);
  ::close(fd);
  if (rc == 0) return false;
  if (code == EWOULDBLOCK) return true;
  return Fail(Error::FromErrno(code, "lock " + path));
}

std::string ReadableTranscript(FS& fs, const std::string& dir) {
  // Any entry with the state folder's name, even a file or a link, selects layout 3.
  const bool current = fs.Lstat(JoinPath({dir, kStateDir})).has_value();
  // This Session has no FS and is used only for its path methods, which never touch the file
  // system.
  const Session s{nullptr, dir, BasePath(dir), current ? 3 : 2};
  std::string path = s.TranscriptFile(kReadableTranscript);
  // In layout 3 the path is returned even when the file does not exist. The layout-2 place is
  // taken only when it holds a regular file; otherwise the oldest place at the folder root is
  // used.
  if (current || IsRegularNoFollow(fs, path)) return path;
  return JoinPath({dir, kReadableTranscript});
}

bool ValidID(std::string_view id) {
  // The leading-dot rule refuses ".", ".." and hidden entries such as the state folder. "/" is not
  // in the allowed set, so an id is always a single path element.
  if (id.empty() || id.size() > 64 || id[0] == '.') return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == ':' || c == '-';
  });
}

Result<Session> Open(std::shared_ptr<FS> fs, const std::string& dir) {
  Session s{fs, dir, BasePath(dir), 0};
  // Detection runs from the newest layout to the oldest, so a folder holding both session.json
  // files is layout 3. Each check uses Lstat, so a link or a directory in place of the file does
  // not match.
  if (IsRegularNoFollow(*fs, JoinPath({dir, kStateDir, "session.json"}))) {
    s.Layout = 3;
  } else if (IsRegularNoFollow(*fs, JoinPath({dir, "session.json"}))) {
    s.Layout = 2;
  } else if (IsRegularNoFollow(*fs, JoinPath({dir, "meta.json"}))) {
    s.Layout = 1;
  } else {
    return Fail(ErrNotSession);
  }
  return s;
}

Result<Session> OpenID(std::shared_ptr<FS> fs, const std::string& root, std::string_view id) {
  if (!ValidID(id)) return Fail(ErrNotSession);
  return Open(std::move(fs), JoinPath({root, id}));
}

Result<std::vector<Session>> List(std::shared_ptr<FS> fs, const std::string& root) {
  auto entries = fs->ReadDir(root);
  if (!entries) {
    // A missing root means there are no sessions yet; any other read failure is passed up.
    if (IsNotExist(entries.error())) return std::vector<Session>{};
    return Fail(entries.error());
  }
  std::vector<Session> out;
  for (const auto& e : *entries) {
    // Links to folders are skipped so a session is not listed twice under another name. Folders
    // that Open refuses are dropped without an error.
    if (!e.IsDir() || e.IsSymlink() || !ValidID(e.name)) continue;
    if (auto s = Open(fs, JoinPath({root, e.name}))) out.push_back(std::move(*s));
  }
  // std::string compares by char, which gives byte order for these ASCII ids, for example "9" <
  // "Z" < "a".
  std::sort(out.begin(), out.end(), [](const Session& a, const Session& b) { return a.ID < b.ID; });
  return out;
}

Result<Session> CreateSession(std::shared_ptr<FS> fs, Clock& clock, const std::string& recordings,
                              std::string_view app_version, const CaptureOptions& options) {
  if (auto st = fs->MkdirAll(recordings, 0700); !st) return Fail(st.error());
  const Time now = clock.Now();
  // The id keeps whole seconds only; the sub-second part appears only in created_at through
  // FormatTime(now) below.
  const std::string base = FormatSeconds(now, "%Y-%m-%dT%H-%M-%S", false);

  std::string name;
  std::string dir;
  bool made = false;
  // Mkdir is used rather than MkdirAll, so an existing name shows up as IsExist and the next
  // suffix is tried. n = 1 uses the bare name, so suffixes run from -2 to -1000.
  for (int n = 1; n <= 1000 && !made; ++n) {
    name = n == 1 ? base : base + "-" + std::to_string(n);
    dir = JoinPath({recordings, name});
    if (auto st = fs->Mkdir(dir, 0700)) {
      made = true;
    } else if (!IsExist(st.error())) {
      return Fail(st.error());
    }
  }
  if (!made) return Fail(ErrNoFreeName);
  if (auto st = fs->Mkdir(JoinPath({dir, kStateDir}), 0700); !st) return Fail(st.error());
  if (auto st = fs->Mkdir(JoinPath({dir, kStateDir, "recording"}), 0700); !st) return Fail(st.error());
  // The document's schema version, 2, is separate from the folder layout, 3; Info accepts versions
  // 1 and 2.
  const SessionInfo info{2, name, FormatTime(now), std::string(app_version), options};
  if (auto st = WriteJSON(*fs, JoinPath({dir, kStateDir, "session.json"}), Encode(info)); !st)
    return Fail(st.error());
  return Session{std::move(fs), dir, name, 3};
}

Result<Lock> AcquireCaptureLock(const std::string& session_dir) {
  // This is the same file CaptureLockHeld probes through RecordingPath for a layout-3 Session.
  return TryLock(JoinPath({session_dir, kStateDir, "recording", ".capture.lock"}));
}

}  // namespace quillon::store
