/*
 * Reads and writes job.json and encodes the job notifications. readJob parses the record, refuses
 * newer schemas, unknown states and bad counters, and keeps any key it does not know in Extra.
 * MarshalJSON writes the known keys in a fixed order followed by those extras, so a rewrite keeps
 * them, and writeJob turns that compact text into indented output and refuses layout 1 sessions.
 * The snapshots are the fixed progress shown while queued, waiting for disk and complete, and
 * classify and SaveError turn errors into the kind and message stored as last_error_kind and
 * last_error.
 */
#include "engine/jobs/job.h"

#include <fmt/format.h>

#include <cerrno>
#include <set>

namespace quillon::jobs {

namespace {

// Every key MarshalJSON writes must be listed here, since a key left out would be copied into
// Extra on read and written twice.
const std::set<std::string, std::less<>> kKnownKeys = {
    "schema_version", "state",        "progress",       "attempts",         "max_attempts",
    "created_at",     "updated_at",   "last_error",     "last_error_kind",  "options",
    "started_at",     "completed_at", "transcribed_at", "audio_deleted_at",
};

// readJob treats any other state as unreadable.
bool ValidState(std::string_view s) {
  return s == StatePending || s == StateProcessing || s == StateComplete || s == StateFailed;
}

// Writes the same four keys in the same order as Encode(Progress), so the two must change
// together.
void WriteProgress(json::Writer& w, const Progress& p) {
  w.BeginObject();
  w.Key("phase").String(p.Phase);
  w.Key("fraction").Double(p.Fraction);
  w.Key("detail").String(p.Detail);
  w.Key("indeterminate").Bool(p.Indeterminate);
  w.EndObject();
}

// newJob stores options only when one of them is set, so a record with no choices has no options
// key.
bool HasAnyOption(const store::CaptureOptions& o) {
  return o.Language.has_value() || o.DiarizeSystem.has_value() || o.NumSpeakers.has_value();
}

}  // namespace

json::Value Encode(const Progress& p) {
  return json::Value::Object({
      {"phase", json::Value::String(p.Phase)},
      {"fraction", json::Value::Double(p.Fraction)},
      {"detail", json::Value::String(p.Detail)},
      {"indeterminate", json::Value::Bool(p.Indeterminate)},
  });
}

Status Decode(const json::Value& v, Progress& p) {
  return json::ObjectReader(v, "jobs.Progress")
      .Field("phase", p.Phase)
      .Field("fraction", p.Fraction)
      .Field("detail", p.Detail)
      .Field("indeterminate", p.Indeterminate)
      .Finish();
}

Progress QueuedSnapshot() { return {"queued", 0, "Waiting for the transcription worker", false}; }
Progress DiskSnapshot() { return {"waiting_for_disk", 0, "Waiting for free disk space", false}; }
Progress CompleteSnapshot() { return {"complete", 1, "Transcript ready", false}; }

quillon::Result<std::string> Job::MarshalJSON() const {
  json::Writer w(false);
  w.BeginObject();
  w.Key("schema_version").Int(SchemaVersion);
  w.Key("state").String(State);
  w.Key("progress");
  WriteProgress(w, Progress);
  w.Key("attempts").Int(Attempts);
  w.Key("max_attempts").Int(MaxAttempts);
  w.Key("created_at").String(CreatedAt);
  w.Key("updated_at").String(UpdatedAt);
  // last_error is always present, as null when unset, while the other optional keys are left out
  // when empty.
  w.Key("last_error");
  if (LastError) {
    w.String(*LastError);
  } else {
    w.Null();
  }
  if (!LastErrorKind.empty()) w.Key("last_error_kind").String(LastErrorKind);
  if (Options) w.Key("options").Write(store::Encode(*Options));
  if (!StartedAt.empty()) w.Key("started_at").String(StartedAt);
  if (!CompletedAt.empty()) w.Key("completed_at").String(CompletedAt);
  if (!TranscribedAt.empty()) w.Key("transcribed_at").String(TranscribedAt);
  if (!AudioDeletedAt.empty()) w.Key("audio_deleted_at").String(AudioDeletedAt);
  // std::map keeps the unknown keys in ascending byte order, after every known key.
  for (const auto& [key, value] : Extra) w.Key(key).Write(value);
  w.EndObject();
  if (!w.ok()) return Fail("jobs: the job record cannot be encoded");
  return w.Take();
}

Job newJob(store::Time now, std::int64_t max_attempts, const store::CaptureOptions& options) {
  Job j;
  j.SchemaVersion = 1;
  j.State = std::string(StatePending);
  j.Progress = QueuedSnapshot();
  j.Attempts = 0;
  j.MaxAttempts = max_attempts;
  j.CreatedAt = j.UpdatedAt = store::FormatTime(now);
  if (HasAnyOption(options)) j.Options = options;
  return j;
}

quillon::Result<std::optional<Job>> readJob(const store::Session& s) {
  // A missing file is not an error: it yields an empty optional, which callers read as no job.
  auto bytes = store::ReadFile(*s.FS, s.JobPath(), 0);
  if (!bytes) {
    if (store::IsNotExist(bytes.error())) return std::optional<Job>();
    return Fail(store::Unreadable("job.json", bytes.error()));
  }
  auto v = store::DecodeObjectValue(*bytes);
  if (!v) return Fail(store::Unreadable("job.json", v.error()));
  Job j;
  // Starts at 0 so a record without schema_version can be told apart; it is then counted as
  // version 1 below.
  j.SchemaVersion = 0;
  json::ObjectReader r(*v, "jobs.Job");
  r.Field("schema_version", j.SchemaVersion)
      .Field("state", j.State)
      .Field("progress", j.Progress)
      .Field("attempts", j.Attempts)
      .Field("max_attempts", j.MaxAttempts)
      .Field("created_at", j.CreatedAt)
      .Field("updated_at", j.UpdatedAt)
      .Field("last_error", j.LastError)
      .Field("last_error_kind", j.LastErrorKind)
      .Field("options", j.Options)
      .Field("started_at", j.StartedAt)
      .Field("completed_at", j.CompletedAt)
      .Field("transcribed_at", j.TranscribedAt)
      .Field("audio_deleted_at", j.AudioDeletedAt);
  if (auto st = r.Finish(); !st) return Fail(store::Unreadable("job.json", st.error()));
  // Records from a newer schema are refused rather than rewritten with fewer fields.
  if (j.SchemaVersion > 1) return Fail(store::Unreadable("job.json", store::ErrNewer));
  if (!ValidState(j.State)) return Fail(store::Unreadable("job.json", quillon::Error("bad state")));
  // A MaxAttempts of zero or less, or a negative Attempts, makes the record unreadable, and
  // pendingRecordLocked then quarantines the session.
  if (j.MaxAttempts <= 0 || j.Attempts < 0)
    return Fail(store::Unreadable("job.json", quillon::Error("bad counters")));
  for (const json::Member& m : v->Members()) {
    if (!kKnownKeys.contains(m.key)) j.Extra[m.key] = m.value;  // a later duplicate wins
  }
  if (j.SchemaVersion <= 0) j.SchemaVersion = 1;
  return std::optional<Job>(std::move(j));
}

Status writeJob(const store::Session& s, const Job& job) {
  if (s.Layout == 1) return Fail(store::ErrReadOnly);
  // The compact text is parsed again as a raw value and pretty-printed, so job.json on disk is
  // indented.
  auto compact = job.MarshalJSON();
  if (!compact) return Fail(compact.error());
  auto value = json::Value::Raw(*compact);
  if (!value) return Fail(value.error());
  auto data = store::MarshalIndent(*value);
  if (!data) return Fail(data.error());
  return store::WriteFile(*s.FS, s.JobPath(), *data);
}

json::Value Encode(const Update& u) {
  std::vector<json::Member> m = {
      {"session_id", json::Value::String(u.SessionID)},
      {"state", json::Value::String(u.State)},
      {"attempts", json::Value::Int(u.Attempts)},
      {"max_attempts", json::Value::Int(u.MaxAttempts)},
  };
  if (u.Progress) m.push_back({"progress", Encode(*u.Progress)});
  return json::Value::Object(std::move(m));
}

json::Value Encode(const Settled& s) {
  std::vector<json::Member> m = {
      {"session_id", json::Value::String(s.SessionID)},
      {"outcome", json::Value::String(s.Outcome)},
      {"attempts", json::Value::Int(s.Attempts)},
      {"max_attempts", json::Value::Int(s.MaxAttempts)},
  };
  // The error keys appear only when set, so a complete outcome carries neither.
  if (!s.LastErrorKind.empty()) m.push_back({"last_error_kind", json::Value::String(s.LastErrorKind)});
  if (!s.LastError.empty()) m.push_back({"last_error", json::Value::String(s.LastError)});
  return json::Value::Object(std::move(m));
}

std::string ReportedState(const Job& job) {
  // A pending job sitting in its back-off after a failure is shown as "retrying"; every other
  // state passes through unchanged.
  if (job.State == StatePending && job.Progress.Phase == "retrying") return "retrying";
  return job.State;
}

// Its not_implemented kind makes failAttemptLocked wait for the environment, so a build without a
// pipeline never uses up attempts.
quillon::Result<jobs::Result> Unavailable::Run(const Context&, const Request&, const ProgressFunc&) {
  return Fail(jobs::Error{protocol::KindNotImplemented.Name,
                          "The transcription pipeline is not available in this build."});
}

Classified classify(const quillon::Error* err) {
  // A null error still yields the internal-error kind, never an empty one.
  if (err == nullptr) return {std::string(protocol::KindInternalError.Name), "The attempt failed (nil)"};
  if (const auto* je = As<jobs::Error>(*err)) return {je->Kind, je->Message};
  if (store::IsUnreadable(*err))
    return {std::string(protocol::KindSessionUnreadable.Name),
            "A state file of this session cannot be read."};
  if (Is(*err, store::ErrEscapes))
    return {std::string(protocol::KindSessionUnreadable.Name), "A path in this session points outside it."};
  // Anything not recognised becomes an internal error that names only the error's type, not its
  // text.
  return {std::string(protocol::KindInternalError.Name),
          fmt::format("The attempt failed ({})", err->TypeName())};
}

jobs::Error SaveError(const quillon::Error* err) {
  // A full disk maps to the disk-full kind, which failAttemptLocked treats as an uncounted wait
  // rather than a failure.
  if (err != nullptr && IsDiskFull(*err)) {
    return {std::string(protocol::KindDiskFull.Name),
            "Not enough free disk space to transcribe the recording."};
  }
  return {std::string(protocol::KindTranscriptSaveError.Name),
          fmt::format("Could not save the transcript ({})",
                      err == nullptr ? std::string_view("nil") : err->TypeName())};
}

}  // namespace quillon::jobs
