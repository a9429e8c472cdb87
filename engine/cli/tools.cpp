/*
 * Runs the four tools, each turning parsed Options into one Output through Ok or Failed, so a
 * failure can still carry the measurements gathered so far. transcribe prepares the audio and
 * returns early for a non-valid track or a missing models folder; decodeTrack then loads the
 * recogniser, decodes and formats segments. diarize loads the audio, runs the separator under a
 * signal-cancellable context and samples peak memory at set progress points. process opens the
 * session, layers the command-line overrides and wraps the pipeline so it feeds the shared
 * ProgressLine. It then either runs once into --out over a read-only view of the session, or runs
 * in place through a job manager under the recordings folder's worker lock; runDoctor gathers the
 * check rows.
 */
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <expected>
#include <mutex>
#include <optional>
#include <thread>

#include "common/signals/signals.h"
#include "common/text/utf8.h"
#include "engine/audio/audio.h"
#include "engine/cli/internal.h"
#include "engine/diarize/diarize.h"
#include "engine/doctor/doctor.h"
#include "engine/jobs/manager.h"
#include "engine/models/models.h"

namespace quillon::cli {
namespace {

using Clock = std::chrono::steady_clock;
using json::Value;

// Reported as "model" in the transcribe result; nothing in this file passes it to the recogniser.
constexpr std::string_view kModel = "whisper-large-v3-turbo-q5_0";

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// OK stays false; the optional result lets a tool report what it measured before failing, as
// transcribe does when the models folder is missing.
Output Failed(std::string_view kind, std::string message, std::optional<Value> result = std::nullopt) {
  Output o;
  o.Result = std::move(result);
  o.Error = OutError{std::string(kind), std::move(message)};
  return o;
}

Output Ok(Value result) {
  Output o;
  o.OK = true;
  o.Result = std::move(result);
  return o;
}

// Rounds before storing, so the JSON holds the short value, e.g. Num(0.12345, 3) gives 0.123.
Value Num(double x, int digits) { return Value::Double(roundTo(x, digits)); }

// A pipeline that shows its progress on the progress line before passing it on.
class ShowingPipeline final : public jobs::Pipeline {
 public:
  // The line is held by reference and must outlive the pipeline; process creates both within one
  // call, with the line owned by its caller.
  ShowingPipeline(std::shared_ptr<jobs::Pipeline> inner, ProgressLine& line)
      : inner_(std::move(inner)), line_(line) {}
  quillon::Result<jobs::Result> Run(const Context& ctx, const jobs::Request& req,
                                    const jobs::ProgressFunc& progress) override {
    // The lambda captures by reference and is valid only during this Run call; each update is
    // shown first, then forwarded to the caller's callback when there is one (processOut passes
    // none).
    return inner_->Run(ctx, req, [&](const jobs::Progress& p) {
      line_.Show(p.Phase, p.Fraction);
      if (progress) progress(p);
    });
  }

 private:
  std::shared_ptr<jobs::Pipeline> inner_;
  ProgressLine& line_;
};

// A session may lack a track, but a file named on the command line that does not exist is a
// mistyped path, not an absent track: it fails, naming the path, in the tool's load-failure kind.
Output NoSuchFile(std::string kind, const std::string& path) {
  // The message is the text of an I/O audio error naming the path; transcribe passes kind "audio"
  // and diarize passes "failed".
  return Failed(std::move(kind), audio::Error(audio::KindIO, "no such file", path).AsError().Text());
}

// What transcribe reports, filled in as the tool goes.
struct transcription {
  audio::Track track;
  double prepareSeconds = 0, audioSeconds = 0, loadSeconds = 0, decodeSeconds = 0;
  bool forced = false, words = false;
  int chunks = 0;
  // Stays nullopt until decoding finishes, so silent tracks and early failures print "segments":
  // null rather than an empty array.
  std::optional<std::vector<Value>> decoded;

  // Reads peak memory on each call, so a later call reports a later peak; rtf is decode time over
  // audio time and 0 for zero-length audio.
  Value JSON(const Options& o) const {
    return Value::Object({
        {"input", Value::Object({{"path", Value::String(o.Input)},
                                 {"status", Value::String(audio::String(track.Status))},
                                 {"source_rate", Value::Int(track.SourceRate)},
                                 {"source_channels", Value::Int(track.SourceChannels)},
                                 {"truncated", Value::Bool(track.Truncated)},
                                 {"gain_db", Num(track.GainDB, 2)},
                                 {"leveled", Value::Bool(track.Leveled)}})},
        {"model", Value::String(std::string(kModel))},
        {"language_setting", Value::String(o.Language)},
        {"language_forced", Value::Bool(forced)},
        {"audio_seconds", Num(audioSeconds, 3)},
        {"prepare_seconds", Num(prepareSeconds, 3)},
        {"load_seconds", Num(loadSeconds, 3)},
        {"decode_seconds", Num(decodeSeconds, 3)},
        {"rtf", Num(audioSeconds > 0 ? decodeSeconds / audioSeconds : 0, 4)},
        {"peak_rss_mb", Num(static_cast<double>(peakRSSBytes()) / 1'048'576, 1)},
        {"chunks", Value::Int(chunks)},
        {"words_available", Value::Bool(words)},
        {"segments", decoded ? Value::Array(*decoded) : Value::Null()},
    });
  }
};

// Loads the recogniser and decodes the prepared track of tr.
Output decodeTrack(const Deps& d, const Options& o, ProgressLine& line, transcription& tr) {
  // Only asr KindModelMissing maps to the model_missing kind; any other load or decode error is
  // "recognizer". The result includes the timings set so far.
  const auto recognizerError = [&](const quillon::Error& e) {
    const asr::Error* ae = As<asr::Error>(e);
    return Failed(
        ae != nullptr && ae->Kind == asr::KindModelMissing ? protocol::KindModelMissing.Name : "recognizer",
        e.Text(), tr.JSON(o));
  };
  auto t0 = Clock::now();
  line.Show("loading the model", 0);
  auto rec = d.Recognizer(asr::Config{"", o.Models, 0, o.Language, "", nullptr});
  // Timed before the check so a failed load still reports its load seconds.
  tr.loadSeconds = Since(t0);
  if (!rec) return recognizerError(rec.error());
  t0 = Clock::now();
  auto r = (*rec)->Transcribe(Context::Background(), tr.track.Samples,
                              [&](const asr::Progress& p) { line.Show("transcribing", p.Fraction); });
  tr.decodeSeconds = Since(t0);
  (void)(*rec)->Close();
  if (!r) return recognizerError(r.error());

  std::string wanted;
  for (char c : o.Language) {
    if (!std::isspace(static_cast<unsigned char>(c))) wanted += c;
  }
  // Compares the detected language with the option stripped of whitespace and lowercased: " FR"
  // and a detected "fr" give true; an empty detected language always gives false.
  tr.forced = !r->Language.empty() && r->Language == text::AsciiLower(wanted);
  tr.chunks = r->Chunks;
  // True only when there is at least one segment and every segment has tokens.
  tr.words = !r->Segments.empty() && std::all_of(r->Segments.begin(), r->Segments.end(),
                                                 [](const asr::Segment& s) { return !s.Tokens.empty(); });
  tr.decoded.emplace();
  for (const asr::Segment& s : r->Segments) {
    // Start, end and token count are always present; words and text are added only with
    // --with-text, each left out when empty.
    std::vector<json::Member> m = {{"start", Num(s.Start, 3)},
                                   {"end", Num(s.End, 3)},
                                   {"tokens", Value::Int(static_cast<std::int64_t>(s.Tokens.size()))}};
    if (o.WithText) {
      std::vector<Value> ws;
      for (const asr::Word& w : s.Words()) {
        ws.push_back(
            Value::Object({{"start", Num(w.Start, 3)},
                           {"end", Num(w.End, 3)},
                           {"word", Value::String(w.Word)},
                           {"probability", w.Probability ? Num(*w.Probability, 4) : Value::Null()}}));
      }
      if (!ws.empty()) m.push_back({"words", Value::Array(std::move(ws))});
      if (!s.Text.empty()) m.push_back({"text", Value::String(s.Text)});
    }
    tr.decoded->push_back(Value::Object(std::move(m)));
  }
  return Ok(tr.JSON(o));
}

// The fixed settings of the in-place run: the session's own folder, three attempts, audio kept.
jobs::Config InPlaceConfig(const std::string& recordings) { return {recordings, 3, false, true}; }

Value ElapsedMs(Clock::time_point t0) {
  return Value::Int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// A path given on the command line, relative to the working folder; empty when that is unknown.
std::string Absolute(const std::string& path) {
  // On getcwd failure the result is empty, which callers treat as an unusable path.
  if (store::IsAbsPath(path)) return path;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return {};
  return store::JoinPath({cwd, path});
}

// The SESSION argument, opened; nullopt when it is not a session folder.
std::optional<store::Session> sessionArg(const Deps& d, const std::string& arg) {
  const std::string dir = Absolute(arg);
  if (dir.empty()) return std::nullopt;
  // RealPath canonicalises the folder, so session.Dir is the resolved form that outArg's prefix
  // check compares against.
  auto session = store::Open(d.FS, store::RealPath(dir));
  if (!session) return std::nullopt;
  return std::move(*session);
}

// The --out folder, resolved and checked to lie outside the session.
std::expected<std::string, Output> outArg(const std::string& arg, const store::Session& session) {
  std::string out = Absolute(arg);
  if (out.empty()) return std::unexpected(Failed("usage", "--out is not a valid folder."));
  out = store::RealPath(out);
  // Both sides are resolved, so dir/../same-name/x counts as inside; the trailing "/" keeps a
  // sibling such as rec/2024-05-01T10-00-00b from matching rec/2024-05-01T10-00-00.
  if (out == session.Dir || out.starts_with(session.Dir + "/")) {
    return std::unexpected(Failed("usage", "--out must be outside the session folder."));
  }
  return out;
}

// One run of the pipeline into the folder out; the session itself is only read.
Output processOut(const Deps& d, const store::Session& session, const store::CaptureOptions& overrides,
                  jobs::Pipeline& pipe, const std::string& out, Clock::time_point t0) {
  // The output folder is created owner-only (0700) before the pipeline runs.
  if (!d.FS->MkdirAll(out, 0700)) return Failed("failed", "The output folder cannot be created.");
  store::CaptureOptions options;
  // Starts from the session's own options when its info can be read, then each set override
  // replaces one field: session en/3 with overrides fr and no-diarize gives {fr, false, 3}.
  if (auto info = session.Info()) options = info->Options;
  if (overrides.Language) options.Language = overrides.Language;
  if (overrides.NumSpeakers) options.NumSpeakers = overrides.NumSpeakers;
  if (overrides.DiarizeSystem) options.DiarizeSystem = overrides.DiarizeSystem;
  // The session itself is only read: every write inside it is refused.
  store::Session readOnly = session;
  // A copy, so the caller's session keeps its writable file system.
  readOnly.FS = store::ReadOnly(d.FS, {session.Dir});
  // A single attempt of one, writing into out.
  auto r = pipe.Run(Context::Background(), jobs::Request{readOnly, options, 1, 1, out}, nullptr);
  if (!r) {
    // A pipeline's jobs::Error keeps its kind and message; any other error gets the generic
    // failure.
    if (const jobs::Error* je = As<jobs::Error>(r.error())) return Failed(je->Kind, je->Message);
    return Failed("failed", "The transcription failed.");
  }
  return Ok(Value::Object({{"session_id", Value::String(session.ID)},
                           {"layout", Value::Int(session.Layout)},
                           {"out", Value::String(out)},
                           {"warnings", Value::Int(static_cast<std::int64_t>(r->Warnings.size()))},
                           {"elapsed_ms", ElapsedMs(t0)}}));
}

// The session run in place by a job manager of its own, under the recordings folder's worker lock.
Output processInPlace(const Deps& d, const store::Session& session, const store::CaptureOptions& overrides,
                      std::shared_ptr<jobs::Pipeline> pipe, bool retry, Clock::time_point t0) {
  // The lock sits in the session's parent folder, the same lock the app's engine takes; it is held
  // in `lock` until this function returns.
  const std::string recordings = store::DirPath(session.Dir);
  auto lock = store::TryLock(store::JoinPath({recordings, ".worker.lock"}));
  if (!lock) {
    // Only a lock already held means busy; any other lock failure is reported as a generic
    // failure.
    if (Is(lock.error(), store::ErrLocked)) {
      return Failed(
          "worker_busy",
          "Quillon is already working on this recordings folder (its engine holds .worker.lock). Close "
          "the app or use --out DIR.");
    }
    return Failed("failed", "The recordings folder cannot be used.");
  }
  jobs::Options jo;
  jo.FS = d.FS;
  jo.Clock = d.Clock;
  jo.Config = [recordings]() -> quillon::Result<jobs::Config> { return InPlaceConfig(recordings); };
  jo.Pipeline = pipe;
  jo.RescanInterval = store::Duration(-1);
  // Zero backoff lets all three attempts run back to back within this one call.
  jo.Backoff = [](std::int64_t) { return store::Duration::zero(); };
  auto mgr = jobs::New(std::move(jo));
  const jobs::SyncOutcome outcome = mgr->RunSyncWith(Context::Background(), session, overrides, retry);
  if (outcome.Err) {
    if (const jobs::Error* je = As<jobs::Error>(*outcome.Err)) return Failed(je->Kind, je->Message);
    // An unreadable state file gets its own protocol kind rather than the generic failure.
    if (store::IsUnreadable(*outcome.Err)) {
      return Failed(protocol::KindSessionUnreadable.Name, "A state file of this session cannot be read.");
    }
    return Failed("failed", "The session could not be processed.");
  }
  if (!outcome.Record) return Failed("failed", "The session could not be processed.");
  const jobs::Job& job = *outcome.Record;
  std::vector<json::Member> m = {{"session_id", Value::String(session.ID)},
                                 {"layout", Value::Int(session.Layout)},
                                 {"state", Value::String(job.State)},
                                 {"attempts", Value::Int(job.Attempts)},
                                 {"elapsed_ms", ElapsedMs(t0)}};
  // A complete job is ok; any other end state adds last_error_kind and fails as jobs_incomplete
  // with the job row as result.
  if (job.State == jobs::StateComplete) return Ok(Value::Object(std::move(m)));
  m.push_back({"last_error_kind", Value::String(job.LastErrorKind)});
  return Failed("jobs_incomplete", "The job did not complete.", Value::Object(std::move(m)));
}

}  // namespace

Output transcribe(const Deps& d, const Options& o, ProgressLine& line) {
  const auto t0 = Clock::now();
  auto track = audio::Prepare(o.Input, true, -20.0);
  if (!track) return Failed("audio", track.error().Text());
  // Absent here means the named file does not exist, which is a mistyped path, not a missing
  // track.
  if (track->Status == audio::Status::Absent) return NoSuchFile("audio", o.Input);
  transcription tr;
  tr.track = std::move(*track);
  tr.prepareSeconds = Since(t0);
  // Duration comes from the prepared sample count over audio::kTargetRate.
  tr.audioSeconds = static_cast<double>(tr.track.Samples.size()) / audio::kTargetRate;
  // Silent or otherwise non-valid audio succeeds with null segments and never loads a model.
  if (tr.track.Status != audio::Status::Valid) return Ok(tr.JSON(o));
  // Checked after preparing the audio so the failure still reports the input and its duration.
  if (o.Models.empty()) return Failed(protocol::KindModelMissing.Name, std::string(kNoModels), tr.JSON(o));
  return decodeTrack(d, o, line, tr);
}

Output diarize(const Deps& d, const Options& o, ProgressLine& line) {
  const auto t0 = Clock::now();
  auto track = audio::Load(o.Input);
  if (!track) return Failed("failed", track.error().Text());
  if (track->Status == audio::Status::Absent) return NoSuchFile("failed", o.Input);
  const double loadSeconds = Since(t0);
  const double duration = static_cast<double>(track->Samples.size()) / audio::kTargetRate;
  // An empty file fails as no_audio, its message naming the status, e.g. "The file holds no audio:
  // empty."
  if (track->Status == audio::Status::Absent || track->Status == audio::Status::Empty) {
    return Failed(protocol::KindNoAudio.Name,
                  "The file holds no audio: " + audio::String(track->Status) + ".");
  }

  diarize::Result res;
  int threads = 0;
  double seconds = 0;
  std::mutex mu;
  std::map<std::string, std::int64_t> rss;
  // Captures by reference and reads res, threads, seconds and rss when called, so the silent path
  // reports zero speakers, turns and threads.
  const auto result = [&]() {
    std::vector<json::Member> points;
    for (const auto& [k, v] : rss) points.push_back({k, Value::Int(v)});
    return Value::Object({
        {"audio_status", Value::String(audio::String(track->Status))},
        {"rttm", Value::String(diarize::RTTM("system", res.Turns))},
        {"speakers", Value::Int(res.Speakers)},
        {"turns", Value::Int(static_cast<std::int64_t>(res.Turns.size()))},
        {"duration_seconds", Value::Double(duration)},
        {"threshold", Value::Double(0.9)},
        {"num_speakers_forced", Value::Int(o.NumSpeakers)},
        {"threads", Value::Int(threads)},
        {"load_audio_seconds", Value::Double(loadSeconds)},
        {"diarize_seconds", Value::Double(seconds)},
        {"real_time_factor", Value::Double(duration > 0 ? seconds / duration : 0)},
        {"peak_rss_bytes", Value::Int(rss.contains("1") ? rss["1"] : 0)},
        {"rss_at_progress", Value::SortedObject(std::move(points))},
        {"native", Value::Bool(true)},
        {"voice_merge", res.Merge.JSON()},
    });
  };
  // Silent audio succeeds with empty counts and needs no models.
  if (track->Status == audio::Status::Silent) return Ok(result());
  if (o.Models.empty()) return Failed("models_unavailable", std::string(kNoModels));
  // Clamped to 1..8; hardware_concurrency returns 0 when unknown, which becomes 1.
  threads = static_cast<int>(std::min(8u, std::max(1u, std::thread::hardware_concurrency())));

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // SIGINT and SIGTERM cancel ctx, so an interrupted run ends through the diarizer's error path
  // instead of killing the process.
  SignalListener signals({SIGINT, SIGTERM}, cancel);
  const auto t1 = Clock::now();
  // Thresholds in ascending order; each is recorded once, at the first progress fraction that
  // reaches it, and then removed.
  std::vector<std::string> pending = {"0.25", "0.5"};
  auto diarizer = d.Diarizer(pipeline::DiarizeModels(o.Models));
  // The samples are moved out of the track; duration was computed beforehand.
  auto r = diarizer->Diarize(ctx, std::move(track->Samples), diarize::Params{static_cast<int>(o.NumSpeakers)},
                             [&](double fraction) {
                               line.Show("separating speakers", fraction);
                               // Progress may arrive from other threads, so pending and rss are
                               // touched only under mu.
                               std::lock_guard lk(mu);
                               while (!pending.empty() && fraction >= std::stod(pending.front())) {
                                 rss[pending.front()] = peakRSSBytes();
                                 pending.erase(pending.begin());
                               }
                             });
  seconds = Since(t1);
  signals.Stop();
  if (!r) {
    const diarize::Error* de = As<diarize::Error>(r.error());
    std::string kind = "failed";
    // Model errors become models_unavailable, canceled and no-audio errors keep their own kind,
    // and anything else is "failed".
    if (de != nullptr && de->Kind == diarize::KindModels) kind = "models_unavailable";
    if (de != nullptr && (de->Kind == diarize::KindCanceled || de->Kind == diarize::KindNoAudio))
      kind = de->Kind;
    return Failed(kind, r.error().Text());
  }
  res = std::move(*r);
  // Taken before writing rss and holding while result() reads it, in case a progress call is still
  // running.
  std::lock_guard lk(mu);
  rss["1"] = peakRSSBytes();
  return Ok(result());
}

Output process(const Deps& d, const Options& o, ProgressLine& line) {
  const auto t0 = Clock::now();
  auto session = sessionArg(d, o.Session);
  if (!session) return Failed(protocol::KindSessionNotFound.Name, "That folder is not a Quillon session.");

  store::CaptureOptions overrides;
  // Language overrides only when --language was given, so an explicit "auto" still replaces the
  // session's language.
  if (o.LanguageSet) overrides.Language = o.Language;
  if (o.NumSpeakers > 0) overrides.NumSpeakers = o.NumSpeakers;
  // Copied as is: unset keeps the session's setting.
  overrides.DiarizeSystem = o.DiarizeSystem;

  std::shared_ptr<jobs::Pipeline> inner = d.Pipeline;
  // A factory takes precedence over d.Pipeline and makes --models mandatory.
  if (d.PipelineFor) {
    if (o.Models.empty()) return Failed(protocol::KindModelMissing.Name, std::string(kNoModels));
    inner = d.PipelineFor(o.Models);
  }
  auto pipe = std::make_shared<ShowingPipeline>(inner, line);

  // --out is handled before the layout check, so a read-only earlier session can still be
  // processed elsewhere.
  if (!o.Out.empty()) {
    auto out = outArg(o.Out, *session);
    if (!out) return std::move(out.error());
    return processOut(d, *session, overrides, *pipe, *out, t0);
  }
  // A layout-1 session is never written in place.
  if (session->Layout == 1) {
    return Failed("read_only_session",
                  "This session comes from the previous version and is read only; use --out DIR to write the "
                  "results elsewhere.");
  }
  return processInPlace(d, *session, overrides, pipe, o.Retry, t0);
}

Output runDoctor(const Deps& d, const Options& o) {
  // Fixed row order: macos, engine, recorder, then the models rows.
  std::vector<doctor::Check> checks = {
      doctor::MacOS(), {"engine", true, "version " + d.Version}, doctor::Recorder()};
  if (o.Models.empty()) {
    checks.push_back({"models", false, std::string(kNoModels)});
  } else {
    models::Options mo;
    mo.dir = o.Models;
    auto mgr = models::New(std::move(mo));
    // Each model status becomes a check row; the manager is closed once they are read.
    for (doctor::Check& c : doctor::Models(mgr->Statuses())) checks.push_back(std::move(c));
    mgr->Close();
  }
  // The result is returned whether or not every row passed; one failing row makes the whole tool
  // fail.
  const bool ok = std::all_of(checks.begin(), checks.end(), [](const doctor::Check& c) { return c.OK; });
  Value result = Value::Object({{"ok", Value::Bool(ok)}, {"checks", doctor::JSON(checks)}});
  if (!ok) return Failed("failed", "one or more checks failed", std::move(result));
  return Ok(std::move(result));
}

}  // namespace quillon::cli
