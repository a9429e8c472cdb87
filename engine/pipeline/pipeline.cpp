// One run of the pipeline over one session.
#include "engine/pipeline/pipeline.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <tuple>

#include "common/text/utf8.h"
#include "core/config/languages.h"
#include "core/store/files.h"
#include "core/store/fs.h"
#include "engine/asr/parakeet.h"
#include "engine/audio/audio.h"
#include "engine/pipeline/internal.h"
#include "engine/pipeline/language.h"

namespace quillon::pipeline {

namespace {

// A language probability below this triggers the run's single uncertain-language warning.
constexpr double kSureLanguage = 0.8;

// The caller receives only these general messages; the specific error kind goes to the log.
const jobs::Error kUnreadableAudio{protocol::KindSessionUnreadable.Name,
                                   "An audio file of this session cannot be read."};
const jobs::Error kModelMissing{protocol::KindModelMissing.Name,
                                "A speech model is missing or damaged. Repair the models and try again."};

// A progress report: the caller's function, the current phase and the last fraction reported, so
// that the fraction never goes back. Recognisers may call back from threads of their own.
class reporter {
 public:
  explicit reporter(jobs::ProgressFunc out) : out_(std::move(out)) {}

  // Entering a phase raises the fraction to at least the last one reported, so a phase with a
  // lower start never moves progress back. Every call emits, even when the fraction is unchanged.
  void enter(std::string_view phase, double fraction, std::string_view detail, bool indeterminate) {
    std::lock_guard lock(mu_);
    phase_ = std::string(phase);
    last_ = std::max(last_, fraction);
    emit({phase_, last_, std::string(detail), indeterminate});
  }

  // A callback's own fraction f, mapped into the band.
  void inBand(const band& b, std::string_view detail, double f) {
    // Non-finite fractions are dropped; the rest are clamped to 0..1 before being mapped into the
    // band.
    if (!std::isfinite(f)) return;
    f = std::clamp(f, 0.0, 1.0);
    const double v = b.at(f);
    std::lock_guard lock(mu_);
    // Throttles callback reports to steps of at least 0.01 of the overall fraction. With last at
    // 0.100, a mapped 0.105 is held back and 0.110 is emitted; the callback's own completion (f ≥
    // 1) is always emitted.
    if (v >= last_ + 0.01 || f >= 1) {
      last_ = std::max(last_, v);
      emit({phase_, last_, std::string(detail), false});
    }
  }

 private:
  // emit runs with mu_ held, so reports reach out_ one at a time in non-decreasing order; out_
  // must not call back into this reporter.
  void emit(const jobs::Progress& p) {
    if (out_) out_(p);
  }

  std::mutex mu_;
  jobs::ProgressFunc out_;
  std::string phase_;
  double last_ = 0;
};

// A prepared track.
struct prepared {
  std::string name;
  std::string path;
  audio::Track track;
  double offset = 0;
  std::string label() const { return name == "mic" ? "microphone" : name; }
  // Only Valid tracks are transcribed; Silent tracks still count as heard in the track report.
  bool valid() const { return track.Status == audio::Status::Valid; }
};

// An audio error's own kind, or else the error's type name, for the log line.
std::string kindOfAudio(const quillon::Error& err) {
  if (const auto* a = As<audio::Error>(err)) return a->Kind;
  return std::string(err.TypeName());
}

// Empty for anything that is not an asr::Error, so asrFailure then matches no asr kind.
std::string asrKind(const quillon::Error& err) {
  if (const auto* a = As<asr::Error>(err)) return a->Kind;
  return {};
}

std::string diarizeKind(const quillon::Error& err) {
  if (const auto* d = As<diarize::Error>(err)) return d->Kind;
  return std::string(err.TypeName());
}

std::string joinCodes(const std::vector<std::string>& codes, std::string_view sep) {
  std::string out;
  for (const std::string& c : codes) {
    if (!out.empty()) out += sep;
    out += c;
  }
  return out;
}

// Go's %.3f over a list of numbers: "[0.120 0.250]".
std::string listOf(const std::optional<std::vector<double>>& xs) {
  std::string out = "[";
  if (xs) {
    for (std::size_t i = 0; i < xs->size(); ++i) out += fmt::format("{}{:.3f}", i ? " " : "", (*xs)[i]);
  }
  return out + "]";
}

// A space follows every text, so neighbouring segments never fuse into one word for detect().
std::string textsOf(std::span<const Segment> segments) {
  std::string out;
  for (const Segment& s : segments) out += s.Text + " ";
  return out;
}

// How a track is transcribed: its phase, the detail of its reports and its band of the fraction.
struct turn {
  std::string_view phase;
  std::string_view detail;
  band b;
};
// The two transcription bands sit between loading_models at 0.05 and speaker separation, which
// starts at 0.54.
const turn kMicTurn{"transcribing_microphone", "Transcribing microphone track", {0.08, 0.30}};
const turn kSystemTurn{"transcribing_system", "Transcribing system track", {0.30, 0.52}};

// Closes the recogniser once, whichever way the run leaves.
struct closer {
  std::unique_ptr<asr::Recognizer> rec;
  void close() {
    // Close's status is ignored; resetting afterwards makes a second close, such as the
    // destructor's, do nothing.
    if (rec) (void)rec->Close();
    rec.reset();
  }
  ~closer() { close(); }
};

// Holds the state of one Pipeline::Run call. It keeps deps, request and session by reference, so
// it must not outlive them. Warnings pile up in warnings_ and finish copies them into the
// transcript; tracks_ holds the microphone at index 0 and the system track at index 1.
class run {
 public:
  run(const Pipeline& p, const Context& ctx, const jobs::Request& req, const jobs::ProgressFunc& progress)
      : d_(p.deps()), ctx_(ctx), req_(req), sess_(req.Session), rep_(progress) {}

  quillon::Result<jobs::Result> Run() {
    set_ = d_.Settings();
    choices();
    // The log goes to the output directory when one is given, else to the session directory unless
    // its Layout is 1; with neither, logDir_ stays empty and logf writes nothing.
    if (!req_.OutDir.empty()) {
      logDir_ = req_.OutDir;
    } else if (sess_.Layout != 1) {
      logDir_ = sess_.Dir;
    }
    auto t = build();
    if (!t) return Fail(t.error());
    // A cancellation that build did not surface still stops the run before anything is written.
    if (auto e = ctx_.Err()) return Fail(*e);
    if (auto st = save(*t); !st) return Fail(st.error());
    return jobs::Result{t->Warnings};
  }

 private:
  void choices() {
    // An engine other than whisper or parakeet falls back to whisper.
    engine_ = set_.Engine == asr::EngineWhisper || set_.Engine == asr::EngineParakeet
                  ? set_.Engine
                  : std::string(asr::EngineWhisper);
    std::string chosen = set_.Language;
    // A non-blank request language overrides the settings; the choice is then trimmed and
    // lower-cased, so " EN " becomes "en", and an empty choice becomes "auto".
    if (req_.Options.Language && !text::TrimSpace(*req_.Options.Language).empty()) {
      chosen = *req_.Options.Language;
    }
    language_ = text::AsciiLower(text::TrimSpace(chosen));
    if (language_.empty()) language_ = "auto";
  }

  bool whisper() const { return engine_ == asr::EngineWhisper; }
  std::string model() const { return std::string(whisper() ? ModelWhisper : ModelParakeet); }

  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) {
    if (logDir_.empty()) return;
    const std::string line = fmt::format("[{}] {}\n", store::FormatTime(d_.Clock->Now()),
                                         fmt::format(f, std::forward<Args>(args)...));
    // The log file is opened, appended and closed for each line, so lines already written survive
    // a later failure; a file that cannot be opened drops the line silently.
    quillon::Result<std::unique_ptr<store::File>> file =
        req_.OutDir.empty() ? sess_.OpenLog("transcribe.log")
                            : sess_.FS->OpenFile(store::JoinPath({req_.OutDir, "transcribe.log"}),
                                                 O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (!file) return;
    (void)(*file)->Write(std::string_view(line));
    (void)(*file)->Close();
  }

  // Every warning is also logged.
  void warn(std::string text) {
    logf("{}", text);
    warnings_.push_back(std::move(text));
  }

  void warnIfUncertain(const std::string& language, double probability) {
    // Fires at most once per run, and only for a real language code whose probability is below
    // kSureLanguage; the negated comparison also skips a NaN probability.
    if (uncertainWarned_ || language.empty() || language == "auto" || !(probability < kSureLanguage)) return;
    uncertainWarned_ = true;
    warn(
        fmt::format("Language uncertain (p = {:.2f}): if the text is in the wrong language, transcribe again "
                    "choosing the "
                    "language",
                    probability));
  }

  // Callers reach this only after ctx_ reports it is done.
  std::unexpected<quillon::Error> canceled() { return Fail(*ctx_.Err()); }

  // Reads both tracks, transcribes those that hold audio, separates the remote speakers and merges
  // the two timelines.
  quillon::Result<Transcript> build() {
    if (auto st = readTracks(); !st) return Fail(st.error());
    Transcript t = startTranscript();
    // With no Valid track, a Silent one gives an empty transcript with a warning; otherwise the
    // run fails with no-audio.
    if (!tracks_[0].valid() && !tracks_[1].valid()) {
      if (auto st = nothingToTranscribe(); !st) return Fail(st.error());
      finish(t, nullptr, nullptr, {});
      return t;
    }
    auto results = transcribeTracks();
    if (!results) return Fail(results.error());
    auto& [micResult, sysResult] = *results;

    std::vector<diarize::Turn> turns;
    // Separation runs only when the system track was transcribed. Its prepared samples are freed
    // first, because diarizeSystem reads the file again with audio::Load.
    if (sysResult) {
      std::vector<float>().swap(tracks_[1].track.Samples);
      auto r = diarizeSystem(t, *sysResult);
      if (!r) return Fail(r.error());
      turns = std::move(*r);
    }
    finish(t, micResult ? &*micResult : nullptr, sysResult ? &*sysResult : nullptr, turns);
    return t;
  }

  // The meta data, the recording's warnings and both tracks, prepared.
  quillon::Status readTracks() {
    auto meta = sess_.Meta();
    if (!meta) return Fail(meta.error());
    meta_ = meta->meta;
    auto paths = sess_.TrackPaths(meta_);
    if (!paths) return Fail(paths.error());

    // The recording's own warnings come first in the warnings list.
    for (std::string& w : recordingWarnings(meta_.Warnings)) warn(std::move(w));

    rep_.enter("loading_models", 0.05, "Reading the audio", true);
    // This order sets tracks_[0] to the microphone and tracks_[1] to the system track, which the
    // rest of run depends on.
    for (const char* name : {"mic", "system"}) {
      prepared p;
      p.name = name;
      p.path = paths->at(name);
      auto track = audio::Prepare(p.path, set_.NormalizeAudio, set_.TargetSpeechDB);
      // One unreadable track fails the whole run, even when the other one could be read.
      if (!track) {
        logf("Cannot read the {} track ({})", p.label(), kindOfAudio(track.error()));
        return Fail(kUnreadableAudio);
      }
      p.track = std::move(*track);
      p.offset = offsetOf(meta_, p.name);
      tracks_.push_back(std::move(p));
      // Cancellation is checked after each track is prepared.
      if (ctx_.Done()) return canceled();
    }
    return {};
  }

  // The transcript's frame: the session, the model and a report of each track.
  Transcript startTranscript() {
    Transcript t;
    t.Source = sess_.ID;
    t.Model = model();
    for (const prepared& p : tracks_) {
      // Seconds is the sample count divided by audio::kTargetRate for valid and silent tracks, and
      // zero for any other status; the segment count starts at 0 and is set by finish.
      const bool heard = p.track.Status == audio::Status::Valid || p.track.Status == audio::Status::Silent;
      t.Tracks.push_back({p.name, audio::String(p.track.Status), p.track.Truncated, p.track.GainDB, 0,
                          heard ? static_cast<double>(p.track.Samples.size()) / audio::kTargetRate : 0.0,
                          p.offset});
      if (p.track.Truncated) {
        logf(
            "The {} track ends early (the recording was interrupted); its audio was read up to the last "
            "whole block",
            p.label());
      }
    }
    return t;
  }

  // Neither track holds audio to transcribe: silence gives an empty transcript, no audio fails.
  quillon::Status nothingToTranscribe() {
    const bool anySilent =
        tracks_[0].track.Status == audio::Status::Silent || tracks_[1].track.Status == audio::Status::Silent;
    if (!anySilent) {
      logf("The session has no readable audio tracks");
      return Fail(jobs::Error{protocol::KindNoAudio.Name, "This session has no recorded audio."});
    }
    for (const prepared& p : tracks_)
      logf("The {} track is not transcribed ({})", p.label(), audio::String(p.track.Status));
    warn("No speech was detected in the recording.");
    return {};
  }

  using trackResults = std::pair<std::optional<trackResult>, std::optional<trackResult>>;

  // Loads the recogniser, settles the session's language and transcribes the tracks that hold audio
  // (nullopt for the others); the recogniser is closed and the microphone audio freed on return.
  quillon::Result<trackResults> transcribeTracks() {
    prepared& mic = tracks_[0];
    prepared& sys = tracks_[1];
    for (const prepared& p : tracks_) {
      if (!p.valid()) logf("The {} track is not transcribed ({})", p.label(), audio::String(p.track.Status));
    }
    // New supplies ASRCheck only together with its default recogniser, so an injected recogniser
    // skips this file check unless the caller also gives one.
    if (d_.ASRCheck) {
      if (auto st = d_.ASRCheck(engine_, d_.ModelsDir, set_.WhisperBytes); !st) {
        logf("A speech model file is missing or damaged");
        return Fail(kModelMissing);
      }
    }
    // The same check as the doctor's: the file the model list in use pins, by its digest.
    if (engine_ == asr::EngineWhisper && !set_.WhisperSHA256.empty()) {
      if (auto st = CheckWhisperDigest(d_.ModelsDir, set_.WhisperSHA256, ctx_); !st) {
        logf("A speech model file is missing or damaged");
        return Fail(kModelMissing);
      }
    }
    rep_.enter("loading_models", 0.05, "Loading the speech models", true);
    logf("Speech recogniser: {}, language setting {}", model(), language_);

    // Declared before loading, so every return below closes the recogniser.
    closer rec;
    {
      asr::Config cfg;
      cfg.Engine = engine_;
      cfg.ModelsDir = d_.ModelsDir;
      cfg.Threads = 0;
      cfg.Language = language_;
      cfg.PreferredLanguage = set_.PreferredLanguage;
      cfg.WhisperBytes = set_.WhisperBytes;
      auto r = d_.Recognizer(cfg);
      if (!r) return Fail(asrFailure(r.error()));
      rec.rec = std::move(*r);
    }
    // Runs before any track so that a session-wide detection is logged, and its uncertainty
    // warned, before the per-track checks.
    if (auto st = detectSessionLanguage(*rec.rec); !st) return Fail(st.error());

    std::optional<trackResult> micResult, sysResult;
    // A recogniser that is a TrackQueue transcribes both tracks through one queue; any other
    // transcribes the microphone and then the system track in turn.
    if (auto* queue = dynamic_cast<asr::TrackQueue*>(rec.rec.get())) {
      auto r = transcribeQueued(*queue);
      if (!r) return Fail(r.error());
      std::tie(micResult, sysResult) = std::move(*r);
    } else {
      if (auto r = transcribe(*rec.rec, mic, kMicTurn); !r) {
        return Fail(r.error());
      } else {
        micResult = std::move(*r);
      }
      if (auto r = transcribe(*rec.rec, sys, kSystemTurn); !r) {
        return Fail(r.error());
      } else {
        sysResult = std::move(*r);
      }
    }
    // Closed here so the model is released before speaker separation; the microphone samples are
    // freed as well, since nothing after this reads them.
    rec.close();
    std::vector<float>().swap(mic.track.Samples);
    return trackResults{std::move(micResult), std::move(sysResult)};
  }

  quillon::Status detectSessionLanguage(asr::Recognizer& rec) {
    // Works only in auto mode with a recogniser that can detect across tracks. A failed detection
    // that is not a cancellation is logged, and each track then detects its own language.
    if (language_ != "auto") return {};
    auto* detector = dynamic_cast<asr::SessionDetector*>(&rec);
    if (detector == nullptr) return {};
    std::vector<std::span<const float>> samples;
    for (const prepared& p : tracks_) {
      // The spans point into tracks_, whose samples stay alive for the whole call.
      if (p.valid()) samples.emplace_back(p.track.Samples);
    }
    auto d = detector->DetectLanguage(ctx_, samples);
    if (!d) {
      if (ctx_.Done()) return canceled();
      logf("Language detection of the session failed ({}); each track detects its own", asrKind(d.error()));
      return {};
    }
    logf("Language detected for the session: {} (probability {:.2f})", d->Language, d->Probability);
    warnIfUncertain(d->Language, d->Probability);
    return {};
  }

  // nullopt: the track is not valid and was skipped.
  quillon::Result<std::optional<trackResult>> transcribe(asr::Recognizer& rec, const prepared& p,
                                                         const turn& tn) {
    // An invalid track yields an empty optional, not an error.
    if (!p.valid()) return std::optional<trackResult>();
    if (auto st = beginTrack(p, tn); !st) return Fail(st.error());
    // The callback may run on the recogniser's threads; tn refers to kMicTurn or kSystemTurn,
    // which live for the whole program.
    auto r = rec.Transcribe(ctx_, p.track.Samples, [this, &tn](const asr::Progress& pr) {
      rep_.inBand(tn.b, tn.detail, pr.Fraction);
    });
    if (!r) return Fail(asrFailure(r.error()));
    return std::optional<trackResult>(transcribed(p, *r));
  }

  // Both tracks with the recogniser's one queue of windows: the same reports, log lines and
  // results as transcribing them in turn, in the same order.
  quillon::Result<trackResults> transcribeQueued(asr::TrackQueue& queue) {
    // Maps the queue's index k back to a track, its turn and its result slot. k counts only valid
    // tracks, so with an invalid microphone k = 0 is the system track.
    struct entry {
      const prepared* p;
      const turn* tn;
      std::optional<trackResult>* out;
    };
    trackResults results;
    std::vector<entry> entries;
    std::vector<std::span<const float>> samples;
    for (const auto& [p, tn, out] :
         {entry{&tracks_[0], &kMicTurn, &results.first}, entry{&tracks_[1], &kSystemTurn, &results.second}}) {
      if (!p->valid()) continue;
      entries.push_back({p, tn, out});
      samples.emplace_back(p->track.Samples);
    }
    std::optional<quillon::Error> ours;  // an error of the run's own, not the recogniser's
    asr::TrackEvents ev;
    // A Begin failure, which is a cancellation, is kept in ours so that the run returns its own
    // error rather than whatever the queue reports after Begin fails.
    ev.Begin = [&](size_t k) -> Status {
      auto st = beginTrack(*entries[k].p, *entries[k].tn);
      if (!st) ours = st.error();
      return st;
    };
    ev.OnProgress = [&](size_t k, const asr::Progress& pr) {
      rep_.inBand(entries[k].tn->b, entries[k].tn->detail, pr.Fraction);
    };
    ev.Done = [&](size_t k, asr::Result&& r) -> Status {
      *entries[k].out = transcribed(*entries[k].p, r);
      return {};
    };
    if (auto st = queue.TranscribeTracks(ctx_, samples, ev); !st) {
      if (ours) return Fail(*ours);
      return Fail(asrFailure(st.error()));
    }
    return results;
  }

  // What the run does before a track is transcribed.
  Status beginTrack(const prepared& p, const turn& tn) {
    if (ctx_.Done()) return canceled();
    rep_.enter(tn.phase, tn.b.from, tn.detail, false);
    logf("Transcribing {} track", p.label());
    return {};
  }

  // The recogniser's result as the track's segments, with its log lines and warnings.
  trackResult transcribed(const prepared& p, const asr::Result& r) {
    trackResult out;
    // language is the stop-word guess over all segment texts, while decoded and probability come
    // from the recogniser; finish prefers decoded.
    out.segments = trackSegments(r.Segments, set_.WordTimestamps);
    out.speakers.assign(out.segments.size(), -1);
    out.language = detect(textsOf(out.segments));
    out.decoded = r.Language;
    out.probability = r.LanguageProbability;

    logf("Transcribed the {} track: {} segments", p.label(), out.segments.size());
    if (!r.Language.empty()) {
      logf("The {} track was decoded in {} ({}, probability {:.2f})", p.label(), r.Language,
           whisper() && language_ != "auto" ? "forced" : "detected", r.LanguageProbability.value_or(0));
    }
    if (r.Dropped > 0 || r.Collapsed > 0) {
      logf("The {} track: {} invented segments removed, {} repetitions cut", p.label(), r.Dropped,
           r.Collapsed);
    }
    // Per-track uncertainty is checked only for whisper in auto mode, and warnIfUncertain still
    // stops after the run's first such warning, including one from session detection.
    if (whisper() && language_ == "auto" && r.LanguageProbability) {
      warnIfUncertain(r.Language, *r.LanguageProbability);
    }
    checkLanguage(p, out);
    return out;
  }

  quillon::Error asrFailure(const quillon::Error& err) {
    const std::string kind = asrKind(err);
    // A cancel kind becomes the context's own error only when the context is really done;
    // model-load and model-missing kinds become kModelMissing; anything else is logged and passed
    // on unchanged.
    if (kind == asr::KindCanceled && ctx_.Done()) return *ctx_.Err();
    if (kind == asr::KindModelLoad || kind == asr::KindModelMissing) {
      logf("The speech recogniser could not load its models ({})", kind);
      return kModelMissing;
    }
    logf("The speech recogniser failed ({})", kind);
    return err;
  }

  void checkLanguage(const prepared& p, const trackResult& r) {
    std::vector<std::string> texts;
    for (const Segment& s : r.segments) texts.push_back(s.Text);
    const switches sw = languageSwitches(texts, r.language);
    // The check is always logged; a warning follows only when segments differ and the language was
    // not forced on whisper.
    logf("Language check of the {} track: {} of {} segments differ from the track's language ({})", p.label(),
         sw.differing, r.segments.size(), r.language);
    if (sw.differing > 0 && (!whisper() || language_ == "auto")) {
      warn(fmt::format(
          "{} of {} segments of the {} track appear to be in a different language ({}) from the rest "
          "of the track ({}): the transcription may have switched language.",
          sw.differing, r.segments.size(), p.label(), joinCodes(sw.codes, ", "), r.language));
    }
  }

  quillon::Result<std::vector<diarize::Turn>> diarizeSystem(Transcript& t, trackResult& sys) {
    // The request's option overrides the settings.
    const bool on = req_.Options.DiarizeSystem.value_or(set_.DiarizeSystem);
    if (!on) {
      logf("Speaker separation is off");
      return std::vector<diarize::Turn>{};
    }
    if (ctx_.Done()) return canceled();
    const band b{0.54, 0.90};
    const std::string detail = "Separating remote speakers";
    rep_.enter("diarizing_system", b.from, detail, false);

    const diarize::Models models = DiarizeModels(d_.ModelsDir);
    std::optional<quillon::Error> failure;
    if (d_.DiarizerCheck) {
      // A failed model check is held rather than returned, so it goes through the same handling as
      // a failure of the separator itself.
      if (auto st = d_.DiarizerCheck(models); !st) failure = st.error();
    }
    auto track = audio::Load(tracks_[1].path);
    if (!track) return Fail(kUnreadableAudio);

    diarize::Result result;
    if (!failure) {
      logf("Separating remote speakers");
      // A requested speaker count above zero is passed on, capped at 1 << 20 (1048576); anything
      // else passes 0.
      const int speakers = req_.Options.NumSpeakers && *req_.Options.NumSpeakers > 0
                               ? static_cast<int>(std::min<std::int64_t>(*req_.Options.NumSpeakers, 1 << 20))
                               : 0;
      auto separator = d_.Diarizer(models);
      auto r = separator->Diarize(ctx_, std::move(track->Samples), diarize::Params{speakers, 0, 0, 0},
                                  [this, b, &detail](double f) { rep_.inBand(b, detail, f); });
      if (r) {
        result = std::move(*r);
      } else {
        failure = r.error();
      }
    }

    if (failure) {
      if (ctx_.Done()) return canceled();
      // A failure that is not definitive fails the run. A definitive one skips separation with a
      // warning and no turns, so every system segment keeps speaker -1.
      if (!diarize::Definitive(*failure)) {
        logf("Speaker separation failed ({})", diarizeKind(*failure));
        return Fail(*failure);
      }
      logf("Speaker separation is not possible here ({})", diarizeKind(*failure));
      warn(fmt::format("Speaker separation was skipped. {} Remote participants are all labelled REMOTE.",
                       "A speaker separation model is missing or damaged."));
      rep_.enter("diarization_complete", 0.90, "Speaker separation skipped", false);
      return std::vector<diarize::Turn>{};
    }

    // The separator's raw turns are kept on the transcript, and each system segment takes the
    // speaker with the most overlap.
    t.Diarized = true;
    t.RawSystemTurns = result.Turns;
    logf("Speaker separation found {} voice(s)", result.Speakers);
    logMerge(result.Merge);
    sys.speakers = assignSpeakers(sys.segments, result.Turns);
    rep_.enter("diarization_complete", 0.90, "Remote speakers separated", false);
    return std::move(result.Turns);
  }

  void logMerge(const diarize::MergeInfo& m) {
    // Outcomes other than done or failed log nothing.
    if (m.Outcome == diarize::MergeDone) {
      logf(
          "Voice merge: {} voice(s) became {} in {:.1f} s (threshold {:.2f}, merged at {}, nearest left "
          "{:.3f})",
          m.Before, m.After, m.Seconds, m.Threshold, listOf(m.Distances), m.Nearest);
    } else if (m.Outcome == diarize::MergeFailed) {
      logf("Voice merge failed: the voices stay as separated");
    }
  }

  void finish(Transcript& t, const trackResult* mic, const trackResult* sys,
              std::span<const diarize::Turn> turns) {
    rep_.enter("merging", 0.92, "Merging microphone and system timelines", false);
    // Offsets come from meta_ through offsetOf, the same source readTracks used for each track.
    merged m = merge(mic, offsetOf(meta_, "mic"), sys, offsetOf(meta_, "system"), turns);
    t.Segments.insert(t.Segments.end(), m.segments.begin(), m.segments.end());
    t.Diarization = std::move(m.turns);
    // Tracks[0] and Tracks[1] exist because startTranscript pushed one report per prepared track,
    // microphone first.
    t.Tracks[0].Segments = mic ? static_cast<std::int64_t>(mic->segments.size()) : 0;
    t.Tracks[1].Segments = sys ? static_cast<std::int64_t>(sys->segments.size()) : 0;

    std::vector<std::string> codes;
    double sum = 0;
    int reported = 0;
    for (const trackResult* r : {mic, sys}) {
      // A track that was not transcribed, or that has no segments and no decoded language, adds no
      // code.
      if (r == nullptr || (r->segments.empty() && r->decoded.empty())) continue;
      // The recogniser's language wins over the stop-word guess. For example, a microphone decoded
      // as "it" plus a system track guessed "en" gives "it,en"; a repeated code is listed once.
      const std::string code = !r->decoded.empty() ? r->decoded : r->language == "auto" ? "" : r->language;
      if (!code.empty() && std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
      // The transcript's probability is the mean over the tracks that report one, so 0.9 and 0.7
      // give 0.8.
      if (r->probability) {
        sum += *r->probability;
        ++reported;
      }
    }
    if (!codes.empty()) t.Language = joinCodes(codes, ",");
    if (reported > 0) t.LanguageProbability = sum / reported;

    // A language forced on whisper becomes the setting; otherwise the setting is the stop-word
    // guess over the merged text, which may be "auto".
    if (whisper() && config::IsSpokenLanguage(language_)) {
      t.LanguageSetting = language_;
    } else {
      t.LanguageSetting = detect(textsOf(t.Segments));
    }

    // meta.json is outside input: only a finite, positive duration counts.
    double duration = 0;
    if (std::isfinite(meta_.DurationSeconds) && meta_.DurationSeconds > 0) {
      duration = meta_.DurationSeconds;
    } else {
      // Without a usable duration in meta, the longest heard track plus its offset is used.
      for (const TrackReport& r : t.Tracks) {
        if (r.Status == "valid" || r.Status == "silent") duration = std::max(duration, r.Seconds + r.Offset);
      }
    }
    // The duration is never shorter than the last segment's end.
    for (const Segment& s : t.Segments) duration = std::max(duration, s.End);
    t.Duration = duration;
    t.Warnings = warnings_;
  }

  quillon::Status save(const Transcript& t) {
    rep_.enter("writing_outputs", 0.95, "Writing transcript files", false);
    auto st = d_.Writer->Write(ctx_, req_, t);
    if (st) return {};
    // A write that failed because of cancellation returns the cancellation itself; any other
    // failure is logged and wrapped as a save error.
    if (auto e = ctx_.Err(); e && Is(st.error(), *e)) return Fail(*e);
    logf("Transcript save failed ({})", st.error().TypeName());
    return Fail(jobs::SaveError(&st.error()));
  }

  const Deps& d_;
  Context ctx_;
  const jobs::Request& req_;
  const store::Session& sess_;
  reporter rep_;
  Settings set_;
  std::string logDir_;
  std::string engine_;
  std::string language_;
  std::vector<std::string> warnings_;
  bool uncertainWarned_ = false;
  store::Meta meta_;
  std::vector<prepared> tracks_;
};

}  // namespace

Settings DefaultSettings() { return Settings{}; }

Settings SettingsFromConfig(const config::Config& cfg) {
  Settings s;
  const config::Transcription& t = cfg.Transcription;
  s.DiarizeSystem = t.DiarizeSystem;
  s.WordTimestamps = t.WordTimestamps;
  s.NormalizeAudio = t.NormalizeAudio;
  s.TargetSpeechDB = t.TargetSpeechDB;
  s.Language = t.Language;
  s.Engine = t.Engine;
  // PreferredLanguage is the configured language when it is set and not "auto", else the UI's
  // consent language, else empty.
  if (!t.Language.empty() && t.Language != "auto") {
    s.PreferredLanguage = t.Language;
  } else {
    s.PreferredLanguage = cfg.UI.ConsentLanguage.value_or("");
  }
  return s;
}

quillon::Result<jobs::Result> Pipeline::Run(const Context& ctx, const jobs::Request& req,
                                            const jobs::ProgressFunc& progress) {
  // Without a writer the run fails before any audio is read.
  if (!deps_.Writer) {
    return Fail(jobs::Error{protocol::KindNotImplemented.Name,
                            "The transcript writer is not available in this build."});
  }
  run r(*this, ctx, req, progress);
  return r.Run();
}

std::unique_ptr<Pipeline> New(Deps d) {
  // Each check gets its default only together with its default loader, so an injected recogniser
  // or diarizer keeps whatever check the caller gave, possibly none.
  if (!d.Settings) d.Settings = DefaultSettings;
  if (!d.Recognizer) {
    d.Recognizer = asr::Load;
    if (!d.ASRCheck) d.ASRCheck = CheckASRModels;
  }
  if (!d.Diarizer) {
    d.Diarizer = [](const diarize::Models& m) { return diarize::New(m); };
    if (!d.DiarizerCheck) d.DiarizerCheck = CheckDiarizerModels;
  }
  if (!d.Clock) d.Clock = std::make_shared<store::RealClock>();
  return std::make_unique<Pipeline>(std::move(d));
}

diarize::Models DiarizeModels(std::string_view modelsDir) {
  return {store::JoinPath({modelsDir, "sherpa-onnx-pyannote-segmentation-3-0", "model.onnx"}),
          store::JoinPath({modelsDir, "3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx"})};
}

Status CheckASRModels(std::string_view engine, std::string_view modelsDir, std::int64_t whisperBytes) {
  // Whisper's size check uses the configured byte count when it is positive, and
  // asr::WhisperModelBytes otherwise; every .onnx file of the engine then gets diarize's
  // model-file check.
  if (auto st = asr::CheckModels(engine, modelsDir, whisperBytes > 0 ? whisperBytes : asr::WhisperModelBytes);
      !st)
    return st;
  for (const std::string& f : asr::ModelFiles(engine, modelsDir)) {
    if (f.ends_with(".onnx")) {
      if (auto st = diarize::CheckModelFile(f); !st) return st;
    }
  }
  return {};
}

Status CheckWhisperDigest(std::string_view modelsDir, std::string_view sha256, const Context& ctx) {
  store::OSFS fs;
  // ctx is passed to the hash. A failed read returns the hash's own error, and a digest that
  // differs returns kModelMissing.
  auto digest = store::HashFile(fs, store::JoinPath({modelsDir, asr::WhisperModelFile}), &ctx);
  if (!digest) return Fail(digest.error());
  if (*digest != sha256) return Fail(kModelMissing);
  return {};
}

Status CheckDiarizerModels(const diarize::Models& models) {
  // The segmentation model is checked first; the first failing file's status is returned.
  if (auto st = diarize::CheckModelFile(models.Segmentation); !st) return st;
  return diarize::CheckModelFile(models.Embedding);
}

}  // namespace quillon::pipeline
