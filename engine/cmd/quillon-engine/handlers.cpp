// The method handlers of serve mode: each decodes and checks its parameters, calls one component
// and turns its result into a JSON object and its failure into a protocol error of a named kind.
#include <fmt/format.h>

#include <algorithm>

#include "common/version/version.h"
#include "engine/cmd/quillon-engine/app.h"
#include "engine/doctor/doctor.h"
#include "core/store/store.h"
#include "core/usage/usage.h"

namespace quillon::engine {
namespace {

using json::Value;
using protocol::Request;

// A protocol error of the given kind with the sentence protocol::Make gives it, returned as a
// failed result so a handler can return it directly.
Result<Value> Refuse(const protocol::Kind& kind) { return Fail(protocol::Make(kind).AsError()); }

// The message is passed through "{}" so any braces in it are printed as text and never read as
// format fields.
Result<Value> Refuse(const protocol::Kind& kind, std::string message) {
  return Fail(protocol::Errorf(kind, "{}", message).AsError());
}

// A package's error passed on with its own kind, which names a protocol kind as a text.
Result<Value> Relay(std::string_view kind, std::string message) {
  // CodeOf turns the kind text into a protocol code, and the text itself is carried in the error
  // unchanged, so a package's kind reaches the client even if the protocol has no Kind constant
  // for it.
  return Fail(protocol::Error{protocol::CodeOf(kind), std::move(message), std::string(kind), {}}.AsError());
}

// The sentence of the internal error answered while models_ is null, shared by modelsStatus,
// modelsDownload, modelsUseCatalog and doctorRun.
const std::string kNotReady = "The models are not ready yet.";

// A job error goes out with its own kind and sentence; anything else as an internal error.
Result<Value> Queued(const jobs::QueueResult& r) {
  if (!r) {
    if (const jobs::Error* je = As<jobs::Error>(r.error())) return Relay(je->Kind, je->Message);
    return Fail(r.error());
  }
  // On success the manager's boolean is sent as it is, so false is a normal answer and not an
  // error.
  return Value::Object({{"queued", Value::Bool(*r)}});
}

// Decode failures come back as DecodeParams made them. An id that store::ValidID refuses becomes
// invalid_params, so Enqueue and Retry only ever see ids that passed that check.
Status DecodeSessionID(const Request& req, std::string& id) {
  auto st = protocol::DecodeParams(
      req.Params, [&](const Value& v) { return json::ObjectReader(v).Field("session_id", id).Finish(); });
  if (!st) return st;
  if (!store::ValidID(id)) return Fail(protocol::Make(protocol::KindInvalidParams).AsError());
  return {};
}

// Keeps the order of items; an empty list gives an empty JSON array.
Value Strings(const std::vector<std::string>& items) {
  std::vector<Value> out;
  for (const std::string& s : items) out.push_back(Value::String(s));
  return Value::Array(std::move(out));
}

}  // namespace

// An unknown model name is the caller's mistake (invalid_params). A models::Error keeps its
// message and its kind when that kind is one of the five listed, otherwise it becomes
// internal_error. Errors of any other type pass through unchanged.
quillon::Error modelsError(const quillon::Error& err) {
  if (Is(err, models::ErrUnknownModel)) return protocol::Make(protocol::KindInvalidParams).AsError();
  if (const models::Error* me = As<models::Error>(err)) {
    static constexpr protocol::Kind own[] = {protocol::KindCanceled, protocol::KindDiskFull,
                                             protocol::KindNetworkError, protocol::KindDownloadDamaged,
                                             protocol::KindDownloadUnavailable};
    protocol::Kind kind = protocol::KindInternalError;
    // Matching is by the Name text; a kind not in the list leaves internal_error.
    for (const protocol::Kind& k : own)
      if (k.Name == me->Kind) kind = k;
    return protocol::Errorf(kind, "{}", me->Message).AsError();
  }
  return err;
}

void App::Register() {
  // Each method name is bound to a member handler; the lambdas capture this, so the handlers stay
  // valid only while this App exists.
  const std::pair<const char*, Handler> table[] = {
      {"config.get", &App::configGet},
      {"config.set", &App::configSet},
      {"recordings.validate_dir", &App::validateDir},
      {"session.recorded", &App::sessionRecorded},
      {"session.retry", &App::sessionRetry},
      {"jobs.list", &App::jobsList},
      {"models.status", &App::modelsStatus},
      {"models.download", &App::modelsDownload},
      {"models.cancel", &App::modelsCancel},
      {"models.use_catalog", &App::modelsUseCatalog},
      {"doctor.run", &App::doctorRun},
  };
  for (const auto& [name, fn] : table) {
    srv_.Handle(name, [this, fn](const Context& ctx, const Request& req) { return (this->*fn)(ctx, req); });
  }
}

Result<Value> App::configGet(const Context&, const Request&) {
  auto cfg = cfg_->Load();
  if (!cfg) return Fail(cfg.error());
  // Both choice lists are sent empty: this handler fills neither oci_regions nor summary_models.
  return Value::Object(
      {{"config", cfg->View()},
       {"choices", Value::Object({{"oci_regions", Value::Array()}, {"summary_models", Value::Array()}})}});
}

Result<Value> App::configSet(const Context&, const Request& req) {
  std::optional<Value> changes;
  auto st = protocol::DecodeParams(
      req.Params, [&](const Value& v) { return json::ObjectReader(v).Field("changes", changes).Finish(); });
  if (!st) return Fail(st.error());
  // A missing field or any value that is not an object (array, string, null) is refused before the
  // store is touched.
  if (!changes || !changes->IsObject()) return Refuse(protocol::KindInvalidParams);
  auto cfg = cfg_->Set(*changes);
  if (!cfg) return Fail(cfg.error());
  // The job manager, when there is one, is nudged only after Set succeeded; a failed Set returns
  // before this.
  if (mgr_) mgr_->Nudge();
  return Value::Object({{"config", cfg->View()}});
}

Result<Value> App::validateDir(const Context&, const Request& req) {
  std::string path;
  auto st = protocol::DecodeParams(
      req.Params, [&](const Value& v) { return json::ObjectReader(v).Field("path", path).Finish(); });
  if (!st) return Fail(st.error());
  // An empty path or one longer than 4096 bytes is refused before ValidateDir runs; the reply
  // carries the directory ValidateDir returned, not the path as it was sent.
  if (path.empty() || path.size() > 4096) return Refuse(protocol::KindInvalidParams);
  auto dir = cfg_->ValidateDir(path);
  if (!dir) return Fail(dir.error());
  return Value::Object({{"path", Value::String(*dir)}});
}

Result<Value> App::sessionRecorded(const Context& ctx, const Request& req) {
  std::string id;
  if (auto st = DecodeSessionID(req, id); !st) return Fail(st.error());
  // The id is checked before the wait, so a malformed request fails at once; waitReady returning
  // false is answered as a cancellation, and mgr_ is used only after the wait succeeded.
  if (!waitReady(ctx)) return Refuse(protocol::KindCanceled, "The request was cancelled.");
  return Queued(mgr_->Enqueue(id));
}

Result<Value> App::sessionRetry(const Context& ctx, const Request& req) {
  std::string id;
  if (auto st = DecodeSessionID(req, id); !st) return Fail(st.error());
  if (!waitReady(ctx)) return Refuse(protocol::KindCanceled, "The request was cancelled.");
  return Queued(mgr_->Retry(id));
}

Result<Value> App::jobsList(const Context& ctx, const Request&) {
  // Waits for readiness like the session handlers, then encodes each item with jobs::Encode in the
  // order List returns them.
  if (!waitReady(ctx)) return Refuse(protocol::KindCanceled, "The request was cancelled.");
  std::vector<Value> items;
  for (const jobs::ListItem& item : mgr_->List()) items.push_back(jobs::Encode(item));
  return Value::Object({{"jobs", Value::Array(std::move(items))}});
}

Result<Value> App::modelsStatus(const Context&, const Request&) {
  // Without the models component the answer is the not-ready internal error, not an empty list.
  if (!models_) return Refuse(protocol::KindInternalError, kNotReady);
  std::vector<Value> items;
  for (const models::Status& s : models_->Statuses()) {
    // present follows from state: only "verified" counts, so a model in any other state reports
    // present false.
    std::vector<json::Member> m = {{"name", Value::String(s.Name)},
                                   {"version", Value::String(s.Version)},
                                   {"present", Value::Bool(s.State == "verified")},
                                   {"state", Value::String(s.State)},
                                   {"license", Value::String(s.License)},
                                   {"size_bytes", Value::Int(s.SizeBytes)},
                                   {"download_bytes", Value::Int(s.DownloadBytes)}};
    // optional is written only when true; a client sees no field for a required model.
    if (s.Optional) m.push_back({"optional", Value::Bool(true)});
    items.push_back(Value::Object(std::move(m)));
  }
  // downloading is read from Running after the statuses were collected.
  return Value::Object(
      {{"models", Value::Array(std::move(items))}, {"downloading", Value::Bool(models_->Running())}});
}

Result<Value> App::modelsDownload(const Context&, const Request& req) {
  std::vector<std::string> names;
  auto st = protocol::DecodeParams(
      req.Params, [&](const Value& v) { return json::ObjectReader(v).Field("names", names).Finish(); });
  if (!st) return Fail(st.error());
  // A single name over 64 bytes rejects the whole request; an empty list passes here and is left
  // to Start.
  if (std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.size() > 64; })) {
    return Refuse(protocol::KindInvalidParams);
  }
  // Parameters are checked before readiness, so a bad request gets invalid_params even while the
  // models are not ready.
  if (!models_) return Refuse(protocol::KindInternalError, kNotReady);
  auto started = models_->Start(names);
  if (!started) return Fail(modelsError(started.error()));
  return Value::Object({{"started", Value::Bool(*started)}});
}

Result<Value> App::modelsCancel(const Context&, const Request&) {
  // With no models component this does nothing and still succeeds, so a client can always call it.
  if (models_) models_->Cancel();
  return Value::Object();
}

Result<Value> App::modelsUseCatalog(const Context&, const Request& req) {
  std::optional<std::int64_t> serial;
  std::vector<models::CatalogEntry> entries;
  auto st = protocol::DecodeParams(req.Params, [&](const Value& v) {
    return json::ObjectReader(v).Field("serial", serial).Field("models", entries).Finish();
  });
  if (!st) return Fail(st.error());
  // serial is optional and only a negative value is refused; it is used only in the log, where an
  // absent serial shows as -1.
  if (serial && *serial < 0) return Refuse(protocol::KindInvalidParams);
  if (!models_) return Refuse(protocol::KindInternalError, kNotReady);
  auto applied = models_->UseCatalog(entries);
  if (!applied) {
    // Each failure has a fixed answer. An invalid catalog is logged with its entry count and
    // refused as invalid_params. A running download is invalid_value with a hint to retry.
    // Anything else is internal_error with a fixed sentence, so the underlying error text is not
    // sent to the client.
    if (Is(applied.error(), models::ErrInvalidCatalog)) {
      log_->Warn("models.catalog_refused", {logx::Int("entries", static_cast<std::int64_t>(entries.size()))});
      return Refuse(protocol::KindInvalidParams);
    }
    if (Is(applied.error(), models::ErrDownloadInProgress)) {
      return Refuse(protocol::KindInvalidValue, "The models are being downloaded: try again when the download ends.");
    }
    return Refuse(protocol::KindInternalError, "The catalog of the models was not applied.");
  }
  log_->Info("models.catalog_used", {logx::Int("serial", serial.value_or(-1)),
                                     logx::Int("entries", static_cast<std::int64_t>(entries.size())),
                                     logx::Int("applied", static_cast<std::int64_t>(applied->size()))});
  return Value::Object({{"applied", Strings(*applied)}});
}

Result<Value> App::doctorRun(const Context&, const Request&) {
  // A failed Load does not stop the check: recordings becomes empty and is handed to RecordingsDir
  // like any other value.
  if (!models_ || !cfg_) return Refuse(protocol::KindInternalError, kNotReady);
  auto cfg = cfg_->Load();
  const std::string recordings = cfg ? cfg->RecordingsDir : std::string();
  std::vector<doctor::Check> checks = {doctor::MacOS(),
                                       {"engine", true, "version " + std::string(kVersion)},
                                       doctor::Recorder(),
                                       doctor::RecordingsDir(recordings)};
  // The model rows come after the fixed rows, built from one Statuses call.
  for (doctor::Check& c : doctor::Models(models_->Statuses())) checks.push_back(std::move(c));
  // This build offers no summaries, so their row never fails.
  checks.push_back({"summaries", true, "not included in this build"});
  int removed = 0;
  // Cleanup of orphan temporary files runs only when a recordings directory is known, on the real
  // filesystem and clock. Its row is always OK, so cleanup never makes the report fail.
  if (!recordings.empty()) {
    store::OSFS fs;
    store::RealClock clock;
    removed = store::CleanTemps(fs, clock, appDirs_, recordings);
  }
  checks.push_back({"cleanup", true, fmt::format("removed {} orphan temporary files", removed)});
  // ok is false as soon as any row failed; for example, one failed model row turns the whole
  // report false.
  const bool ok = std::all_of(checks.begin(), checks.end(), [](const doctor::Check& c) { return c.OK; });
  std::vector<json::Member> m = {{"ok", Value::Bool(ok)}, {"checks", doctor::JSON(checks)}};
  // usage is added only when a recordings directory is known, so its absence from the reply means
  // none was.
  if (!recordings.empty()) {
    m.push_back({"usage",
                 usage::Collect(std::make_shared<store::OSFS>(), recordings, std::chrono::system_clock::now())
                     .JSON()});
  }
  return Value::Object(std::move(m));
}

}  // namespace quillon::engine
