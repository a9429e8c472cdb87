// The separator on sherpa-onnx: one separation at a time in the process, run by a background task
// that owns everything it touches, so that a caller who gives up can return at once.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "common/thread/thread.h"
#include "engine/asr/sherpa_onnx_c.h"
#include "engine/diarize/diarize.h"
#include "engine/diarize/internal.h"

namespace quillon::diarize {

namespace {

// Samples per second that every buffer here is taken to be at: it turns sample counts into seconds
// and is handed to the embedding stream, so 480000 samples count as 30 s.
constexpr int32_t kRate = 16000;
const char kLoadFailed[] = "sherpa-onnx could not load the models (unsupported or damaged file)";

// An explicit positive Threads wins; otherwise the hardware count is clamped to 1..8, so a machine
// that reports 0 gets 1 thread and one with 16 cores gets 8.
int threadsOf(const Params& p) {
  if (p.Threads > 0) return p.Threads;
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
}

// Sole owner of one speaker-embedding extractor handle, which copying is deleted to keep; Close
// frees it and nulls the pointer, so the destructor's later Close does nothing.
class sherpaEmbedder final : public Embedder {
 public:
  explicit sherpaEmbedder(const SherpaOnnxSpeakerEmbeddingExtractor* p) : p_(p) {}
  ~sherpaEmbedder() override { Close(); }
  sherpaEmbedder(const sherpaEmbedder&) = delete;
  sherpaEmbedder& operator=(const sherpaEmbedder&) = delete;

  // Each call builds a fresh stream, feeds every sample at kRate, marks the input finished, checks
  // readiness and copies dim floats out of the library's array; the stream and the array are freed
  // by their deleters on every return path.
  quillon::Result<std::vector<float>> Embed(std::span<const float> samples) override {
    if (samples.empty()) return Fail("no samples");
    // The merge hands over at most 30 s at a time, far below the library's int32 count.
    if (samples.size() > static_cast<size_t>(INT32_MAX)) return Fail("too much audio for an embedding");
    const auto destroyStream = [](const SherpaOnnxOnlineStream* s) { SherpaOnnxDestroyOnlineStream(s); };
    std::unique_ptr<const SherpaOnnxOnlineStream, decltype(destroyStream)> s(
        SherpaOnnxSpeakerEmbeddingExtractorCreateStream(p_), destroyStream);
    if (!s) return Fail("sherpa-onnx could not create an embedding stream");
    SherpaOnnxOnlineStreamAcceptWaveform(s.get(), kRate, samples.data(),
                                         static_cast<int32_t>(samples.size()));
    SherpaOnnxOnlineStreamInputFinished(s.get());
    if (SherpaOnnxSpeakerEmbeddingExtractorIsReady(p_, s.get()) == 0)
      return Fail("too little audio for an embedding");
    // The extractor says how long its embeddings are; the array is the library's to free.
    const int32_t dim = SherpaOnnxSpeakerEmbeddingExtractorDim(p_);
    const auto destroyEmbedding = [](const float* v) {
      SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding(v);
    };
    std::unique_ptr<const float, decltype(destroyEmbedding)> v(
        SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding(p_, s.get()), destroyEmbedding);
    // Checked after the array is wrapped, so it is still freed when dim is zero or negative.
    if (!v || dim <= 0) return Fail("sherpa-onnx gave no embedding");
    return std::vector<float>(v.get(), v.get() + dim);
  }

  void Close() override {
    if (p_ != nullptr) SherpaOnnxDestroySpeakerEmbeddingExtractor(p_);
    p_ = nullptr;
  }

 private:
  const SherpaOnnxSpeakerEmbeddingExtractor* p_;
};

// A null handle from the library becomes a failure; otherwise ownership of the handle passes to
// the new embedder.
quillon::Result<std::unique_ptr<Embedder>> newSherpaEmbedder(const std::string& model, int threads) {
  SherpaOnnxSpeakerEmbeddingExtractorConfig c{};
  c.model = model.c_str();
  c.num_threads = threads;
  c.debug = 0;
  c.provider = "cpu";
  const SherpaOnnxSpeakerEmbeddingExtractor* p = SherpaOnnxCreateSpeakerEmbeddingExtractor(&c);
  if (p == nullptr) return Fail("sherpa-onnx could not load the embedding model");
  return std::unique_ptr<Embedder>(std::make_unique<sherpaEmbedder>(p));
}

// The progress handler of one native call. The library calls back from inside the call only, so
// the handler lives on the caller's stack for exactly as long as the call.
using nativeProgress = std::function<void(int32_t processed, int32_t total)>;

// C trampoline: arg is the nativeProgress whose address brindle_process passed in, and exceptions
// are swallowed so none unwinds through the library's C frames.
int32_t onNativeProgress(int32_t processed, int32_t total, void* arg) {
  // Nothing may cross back into the library; the return value would not stop it anyway.
  try {
    (*static_cast<nativeProgress*>(arg))(processed, total);
  } catch (...) {
  }
  return 0;
}

// Passes the handler's address as the opaque user argument, which the library hands back to
// onNativeProgress.
const SherpaOnnxOfflineSpeakerDiarizationResult* brindle_process(
    const SherpaOnnxOfflineSpeakerDiarization* sd, const float* samples, int32_t n, nativeProgress* handler) {
  return SherpaOnnxOfflineSpeakerDiarizationProcessWithCallback(sd, samples, n, onNativeProgress, handler);
}

// The native separation: turns as the library found them, unsorted ids.
quillon::Result<std::vector<Turn>> separate(const Models& models, std::span<const float> samples,
                                            const Params& p, reporter& rep) {
  const int threads = threadsOf(p);
  SherpaOnnxOfflineSpeakerDiarizationConfig c{};
  c.segmentation.pyannote.model = models.Segmentation.c_str();
  c.segmentation.num_threads = threads;
  c.segmentation.provider = "cpu";
  c.embedding.model = models.Embedding.c_str();
  c.embedding.num_threads = threads;
  c.embedding.provider = "cpu";
  c.clustering.num_clusters = p.NumSpeakers;
  // A Threshold of 0 picks 0.9; Diarize has already rejected values outside 0..2.
  c.clustering.threshold = p.Threshold > 0 ? p.Threshold : 0.9f;
  c.min_duration_on = 0.3f;
  c.min_duration_off = 0.5f;

  // Progress plan: 0.02 before loading, 0.05 once loaded, a creep from 0.05 toward 0.30 until the
  // library reports, 0.30..0.92 from its callbacks, 0.93 once segments are read, 0.93..0.99 for
  // merging and 1.0 at the end.
  rep.set(0.02);
  // Our declarations of the records match one release only; another could read them differently.
  if (auto st = asr::CheckSherpaOnnx(); !st) return Fail(MakeError(KindModels, kLoadFailed, st.error()));
  const auto destroy = [](const SherpaOnnxOfflineSpeakerDiarization* sd) {
    SherpaOnnxDestroyOfflineSpeakerDiarization(sd);
  };
  std::unique_ptr<const SherpaOnnxOfflineSpeakerDiarization, decltype(destroy)> sd(
      SherpaOnnxCreateOfflineSpeakerDiarization(&c), destroy);
  if (!sd) return Fail(MakeError(KindModels, kLoadFailed));

  rep.set(0.05);
  const double seconds = static_cast<double>(samples.size()) / kRate;
  std::optional<reporter::creep> creep;
  // tau grows with the audio: one hour (3600 s) gives tau 90 s, so after 90 s without a callback
  // the bar stands near 0.05 + 0.25 × 0.632 ≈ 0.21.
  creep.emplace(rep, 0.05, 0.30, std::max(1.0, 0.025 * seconds));
  // The first real report destroys the creep and maps processed/total onto 0.30..0.92, so half
  // done shows 0.61; a non-positive total is skipped to avoid dividing by zero.
  nativeProgress handler = [&](int32_t processed, int32_t total) {
    if (total <= 0) return;
    creep.reset();
    rep.set(0.30 + 0.62 * static_cast<double>(processed) / total);
  };
  const auto destroyResult = [](const SherpaOnnxOfflineSpeakerDiarizationResult* r) {
    SherpaOnnxOfflineSpeakerDiarizationDestroyResult(r);
  };
  // The result is freed whether or not it holds segments.
  std::unique_ptr<const SherpaOnnxOfflineSpeakerDiarizationResult, decltype(destroyResult)> res(
      brindle_process(sd.get(), samples.data(), static_cast<int32_t>(samples.size()), &handler),
      destroyResult);
  // Also ends the creep when the library never called back, before any return below.
  creep.reset();
  if (!res) return Fail(MakeError(KindInternal, "sherpa-onnx gave no separation result"));

  std::vector<Turn> turns;
  // A count of zero or less leaves turns empty, which is returned as success.
  const int32_t n = SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments(res.get());
  if (n > 0) {
    const auto destroySegments = [](const SherpaOnnxOfflineSpeakerDiarizationSegment* s) {
      SherpaOnnxOfflineSpeakerDiarizationDestroySegment(s);
    };
    // The sorted array is a separate allocation with its own deleter; it is indexed 0..n-1 by the
    // count taken from the result.
    std::unique_ptr<const SherpaOnnxOfflineSpeakerDiarizationSegment, decltype(destroySegments)> segs(
        SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime(res.get()), destroySegments);
    if (!segs) return Fail(MakeError(KindInternal, "sherpa-onnx gave no separation segments"));
    turns.reserve(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i)
      turns.push_back({segs.get()[i].start, segs.get()[i].end, segs.get()[i].speaker});
  }
  rep.set(0.93);
  return turns;
}

// Separates, cleans the turns, then merges voices only when the speaker count is not fixed
// (NumSpeakers <= 0) and MergeThreshold is not negative; a negative value skips the merge, 0 picks
// 0.3.
quillon::Result<Result> run(const Context& ctx, const Models& models, std::span<const float> samples,
                            const Params& p, reporter& rep) {
  auto raw = separate(models, samples, p, rep);
  if (!raw) return Fail(raw.error());
  Result out;
  out.Turns = Clean(*raw);
  if (p.NumSpeakers <= 0 && p.MergeThreshold >= 0) {
    const float threshold = p.MergeThreshold == 0 ? 0.3f : p.MergeThreshold;
    const int threads = threadsOf(p);
    const std::string embedding = models.Embedding;
    // The factory lets MergeVoices build its own embedder from the embedding model; merge progress
    // is 0.93 + 0.06 × done/total, so 5 of 10 shows 0.96, and max(total, 1) guards a zero total.
    MergeResult m = MergeVoices(
        ctx, out.Turns, samples, threshold, [&] { return newSherpaEmbedder(embedding, threads); },
        [&](int done, int total) { rep.set(0.93 + 0.06 * done / std::max(total, 1)); });
    out.Turns = std::move(m.Turns);
    out.Merge = std::move(m.Info);
  } else {
    out.Merge = MergeInfo{};
  }
  // Speakers becomes the highest speaker id plus one, so ids 0 and 2 give 3.
  for (const Turn& t : out.Turns) out.Speakers = std::max(out.Speakers, t.Speaker + 1);
  out.Duration = static_cast<double>(samples.size()) / kRate;
  rep.set(1.0);
  return out;
}

// What a call and its background task share; the task's share keeps it alive after the call.
struct callState {
  // Guards outcome and abandoned; cv wakes the waiting caller when the task publishes or the
  // context is cancelled.
  std::mutex mu;
  std::condition_variable cv;
  // Empty until the task publishes its result.
  std::optional<quillon::Result<Result>> outcome;
  // Set by a caller that stopped waiting; read by the task once it holds the separation lock, so a
  // queued task it gave up on does not run.
  bool abandoned = false;
};

// Keeps the model paths; each Diarize validates its input, starts one detached task and waits for
// its outcome, cancellation or the context's deadline.
class sherpaDiarizer final : public Diarizer {
 public:
  explicit sherpaDiarizer(Models m) : models_(std::move(m)) {}

  quillon::Result<Result> Diarize(const Context& ctx, std::vector<float> samples, const Params& p,
                                  const Progress& progress) override {
    if (p.NumSpeakers < 0) return Fail(MakeError(KindUsage, "the number of speakers cannot be negative"));
    // Written as a negated range so a NaN threshold is rejected too.
    if (!(p.Threshold >= 0 && p.Threshold <= 2)) {
      return Fail(MakeError(KindUsage, "the clustering threshold must be between 0 and 2"));
    }
    // Negative merge thresholds pass: run treats them as "do not merge".
    if (p.MergeThreshold > 2) return Fail(MakeError(KindUsage, "the merge threshold cannot be above 2"));
    if (p.Threads < 0) return Fail(MakeError(KindUsage, "the number of threads cannot be negative"));
    if (samples.empty()) return Fail(MakeError(KindNoAudio, "the track holds no samples"));
    // The library takes the sample count as int32.
    if (samples.size() > static_cast<size_t>(INT32_MAX)) {
      return Fail(MakeError(KindUsage, "the track is too long to separate in one go"));
    }
    if (ctx.Done()) return Fail(MakeError(KindCanceled, "diarization canceled", *ctx.Err()));
    if (auto st = CheckModelFile(models_.Segmentation); !st) return Fail(st.error());
    if (auto st = CheckModelFile(models_.Embedding); !st) return Fail(st.error());

    // Both are shared with the task, so either side may finish last.
    auto state = std::make_shared<callState>();
    auto rep = std::make_shared<reporter>(progress);
    // The task owns the samples, the reporter and the models: the caller's buffers and progress
    // function may be gone by the time a task it gave up on finishes.
    auto task = [state, rep, ctx, models = models_, p, samples = std::move(samples)] {
      quillon::Result<Result> outcome = Fail(MakeError(KindInternal, "the separation did not run"));
      {
        // Serialises separations across the process; abandonment is checked only after this lock
        // is held, so a task that waited behind another still sees a caller that gave up
        // meanwhile.
        std::lock_guard busy(separationLock());
        bool abandoned;
        {
          std::lock_guard l(state->mu);
          abandoned = state->abandoned;
        }
        if (abandoned) {
          outcome = Fail(MakeError(KindCanceled, "diarization canceled before it started"));
        } else {
          // Exceptions become KindInternal errors, so the caller always gets an outcome and none
          // escapes the thread, which would terminate the process.
          try {
            outcome = run(ctx, models, samples, p, *rep);
          } catch (const std::exception& e) {
            outcome = Fail(MakeError(KindInternal, std::string("panic: ") + e.what(),
                                     quillon::Error(CurrentExceptionType())));
          } catch (...) {
            outcome =
                Fail(MakeError(KindInternal, "panic: unknown fault", quillon::Error(CurrentExceptionType())));
          }
        }
      }
      // The separation lock is released first; the outcome is then published under mu and every
      // waiter woken.
      std::lock_guard l(state->mu);
      state->outcome = std::move(outcome);
      state->cv.notify_all();
    };
    try {
      // Detached: nothing joins it, and the shared state keeps its data alive for as long as it
      // runs.
      NamedThread("diarize", std::move(task)).detach();
    } catch (const std::system_error& e) {
      return Fail(MakeError(KindInternal, "the separation could not start", quillon::Error(e.what())));
    }

    // Registered before the lock is taken: a context already cancelled runs it at once.
    auto reg = ctx.OnCancel([state] {
      std::lock_guard l(state->mu);
      state->cv.notify_all();
    });
    std::unique_lock l(state->mu);
    // Re-checked on every wakeup, so a spurious wakeup or the cancel callback's notify ends the
    // wait only when there is a result or the context is done.
    const auto ready = [&] { return state->outcome.has_value() || ctx.Done(); };
    // With a deadline, each wait returns by that time at the latest and the loop re-checks ready.
    if (auto deadline = ctx.Deadline()) {
      while (!ready()) state->cv.wait_until(l, *deadline);
    } else {
      state->cv.wait(l, ready);
    }
    // Read and marked under the same lock the task publishes under, so the task either publishes
    // before this check or finds abandoned true once it holds the separation lock.
    const bool finished = state->outcome.has_value();
    if (!finished) state->abandoned = true;
    l.unlock();
    // reporter calls the progress function while holding its own lock, so once stop returns no
    // callback is running and none follows after Diarize returns.
    rep->stop();

    // A context that is done wins even over a finished result; without an error of its own,
    // ErrCanceled is used.
    if (!finished || ctx.Done())
      return Fail(MakeError(KindCanceled, "diarization canceled", ctx.Err().value_or(ErrCanceled)));
    return std::move(*state->outcome);
  }

 private:
  Models models_;
};

}  // namespace

// Heap-allocated and never freed, by design.
std::mutex& separationLock() {
  // Never destroyed: a task the caller gave up on may still hold it while the process exits.
  static std::mutex* mu = new std::mutex;
  return *mu;
}

// Shared by the task and the creep thread, hence the lock; values are clamped to 0..1 and dropped
// after stop, when not above the last one, or when below 1 and less than 0.001 above it: after
// 0.5, 0.5005 is dropped while 1.0 always gets through.
void reporter::set(double f) {
  if (!fn_) return;
  f = std::clamp(f, 0.0, 1.0);
  std::lock_guard l(mu_);
  if (!live_ || !(f > last_)) return;
  if (f < 1 && f - last_ < 0.001) return;
  last_ = f;
  fn_(f);
}

void reporter::stop() {
  std::lock_guard l(mu_);
  live_ = false;
}

// Without a progress function no thread starts; otherwise it wakes each second and reports from +
// (to − from)(1 − e^(−t/tau)), which nears `to` without reaching it: from 0.05 to 0.30 with tau
// 10, it shows about 0.21 after 10 s.
reporter::creep::creep(reporter& r, double from, double to, double tau) {
  if (!r.fn_) return;
  tau = std::max(tau, 1.0);
  t_ = NamedThread("diarize-creep", [this, &r, from, to, tau] {
    const auto t0 = std::chrono::steady_clock::now();
    std::unique_lock l(mu_);
    while (!cv_.wait_for(l, std::chrono::seconds(1), [this] { return stopped_; })) {
      const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      // The creep's own lock is released around set, which takes the reporter's lock, so stop is
      // never held up behind a slow progress function.
      l.unlock();
      r.set(from + (to - from) * (1 - std::exp(-t / tau)));
      l.lock();
    }
  });
}

// stopped_ is set under the lock before the notify so the thread cannot miss it; the join then
// ensures the thread no longer touches this creep or the reporter.
void reporter::creep::stop() {
  {
    std::lock_guard l(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  if (t_.joinable()) t_.join();
}

std::unique_ptr<Diarizer> New(Models models) { return std::make_unique<sherpaDiarizer>(std::move(models)); }

}  // namespace quillon::diarize
