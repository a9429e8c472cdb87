#pragma once
// The job record kept in a session's job.json, the payloads that tell the shell about jobs, and
// the contract between the job manager and the transcription pipeline.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "core/protocol/kinds.h"
#include "core/store/store.h"

namespace quillon::jobs {

inline constexpr std::string_view StatePending = "pending";
inline constexpr std::string_view StateProcessing = "processing";
inline constexpr std::string_view StateComplete = "complete";
inline constexpr std::string_view StateFailed = "failed";

// Byte limits of texts sent to the shell.
inline constexpr std::size_t kDetailLimit = 120;
inline constexpr std::size_t kSettledErrorLimit = 300;

struct Progress {
  std::string Phase;
  double Fraction = 0;
  std::string Detail;
  bool Indeterminate = false;
  friend bool operator==(const Progress&, const Progress&) = default;
};
json::Value Encode(const Progress& p);
Status Decode(const json::Value& v, Progress& p);

Progress QueuedSnapshot();
Progress DiskSnapshot();
Progress CompleteSnapshot();

struct Job {
  std::int64_t SchemaVersion = 1;
  std::string State;
  jobs::Progress Progress;
  std::int64_t Attempts = 0;
  std::int64_t MaxAttempts = 0;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::optional<std::string> LastError;
  std::string LastErrorKind;
  std::optional<store::CaptureOptions> Options;
  std::string StartedAt;
  std::string CompletedAt;
  std::string TranscribedAt;
  std::string AudioDeletedAt;
  // Keys this format does not know, with their values as read.
  std::map<std::string, json::Value> Extra;

  // Compact JSON: the known keys in their fixed order, then the kept unknown keys by name.
  quillon::Result<std::string> MarshalJSON() const;
};

Job newJob(store::Time now, std::int64_t max_attempts, const store::CaptureOptions& options);
// No file is not an error (nullopt); every other problem is a store::UnreadableError "job.json".
quillon::Result<std::optional<Job>> readJob(const store::Session& s);
Status writeJob(const store::Session& s, const Job& job);

// The params of "job.updated" and one element of "jobs.list".
struct Update {
  std::string SessionID;
  std::string State;
  std::int64_t Attempts = 0;
  std::int64_t MaxAttempts = 0;
  std::optional<jobs::Progress> Progress;
};
using ListItem = Update;
json::Value Encode(const Update& u);

// The params of "job.settled".
struct Settled {
  std::string SessionID;
  std::string Outcome;
  std::int64_t Attempts = 0;
  std::int64_t MaxAttempts = 0;
  std::string LastErrorKind;
  std::string LastError;
};
json::Value Encode(const Settled& s);

// The state shown to the shell: a pending job waiting after a failure shows as "retrying".
std::string ReportedState(const Job& job);

// Receives the job notifications. Called with the manager's lock held: return quickly and never
// call back into the manager.
class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual void Settled(const jobs::Settled& s) = 0;
  virtual void Updated(const jobs::Update& u) = 0;
};

class Discard final : public Emitter {
 public:
  void Settled(const jobs::Settled&) override {}
  void Updated(const jobs::Update&) override {}
};

// A failure named for the user: a protocol kind and one sentence; its text is "<kind>: <message>".
struct ErrorTag {
  static constexpr std::string_view kTypeName = "jobs.Error";
  static constexpr std::string_view kPrefix = "";
};
using Error = PackageError<ErrorTag>;

struct Request {
  store::Session Session;
  store::CaptureOptions Options;
  std::int64_t Attempt = 0;
  std::int64_t MaxAttempts = 0;
  std::string OutDir;  // empty: write into the session
};

struct Result {
  std::vector<std::string> Warnings;
};

// May be called from any thread of the pipeline.
using ProgressFunc = std::function<void(const jobs::Progress&)>;

class Pipeline {
 public:
  virtual ~Pipeline() = default;
  virtual quillon::Result<jobs::Result> Run(const Context& ctx, const Request& req,
                                            const ProgressFunc& progress) = 0;
};

// The pipeline of a build without transcription.
class Unavailable final : public Pipeline {
 public:
  quillon::Result<jobs::Result> Run(const Context&, const Request&, const ProgressFunc&) override;
};

struct Classified {
  std::string Kind;
  std::string Message;
};
Classified classify(const quillon::Error* err);
inline Classified classify(const quillon::Error& err) { return classify(&err); }

// For the pipeline when the transcript cannot be written.
jobs::Error SaveError(const quillon::Error* err);

}  // namespace quillon::jobs
