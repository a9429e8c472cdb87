// whisper.cpp at this machine's speed, on generated random-weight models of the published widths:
//   whisper_bench [--models tiny,base,large-v3-turbo] [--runs 5] [--threads 1,4,8] [--audio 600]
//                 [--text-tokens 80]
// For each model it prints the CPU variant ggml chose, the encoder's milliseconds per 30 s window
// (median of --runs after one warm-up) at each thread count, and what the whisper recogniser does
// with --audio seconds of spoken sentences at its own settings (beam 5, 4 threads): language
// detection and transcription times, the real-time factor, the time spent inside whisper_full,
// the detector's time, and the recogniser's own overhead as a share of whisper_full.
//
// The models are written into a temporary folder and removed at the end. Random weights decode
// differently from trained ones (fewer tokens per window), so the decoder's share of the real-time
// factor is lower than with the real model; the encoder figures are those of the real widths.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/context/context.h"
#include "engine/asr/segment.h"
#include "engine/asr/whisper.h"
#include "engine/asr/whispercpp/api.h"
#include "engine/asr/whispercpp/glue.h"
#include "engine/asr/whispercpp/whispercpp.h"
#include "tests/fixtures/speech.h"
#include "tests/fixtures/tempdir.h"
#include "tests/models/whisper_model.h"

namespace {

namespace fs = std::filesystem;
namespace wc = quillon::whispercpp;
namespace testmodels = quillon::testmodels;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 16000;
constexpr int kWindow = 30 * kRate;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// whisper_full as the recogniser calls it through the glue, timed, with its encoder passes counted:
// whisper.cpp encodes again whenever a window's text ends early, so one call can hold several.
const wc::internal::Api* g_real = nullptr;
Clock::duration g_full{};
int g_full_calls = 0;
int g_encoder_passes = 0;

struct EncoderHook {
  whisper_encoder_begin_callback callback;
  void* user_data;
};

bool CountingEncoderBegin(whisper_context* ctx, whisper_state* state, void* user_data) {
  const auto* hook = static_cast<const EncoderHook*>(user_data);
  ++g_encoder_passes;
  return hook->callback == nullptr || hook->callback(ctx, state, hook->user_data);
}

int TimedFull(whisper_context* ctx, whisper_state* state, whisper_full_params p, const float* samples,
              int n) {
  EncoderHook hook{p.encoder_begin_callback, p.encoder_begin_callback_user_data};
  p.encoder_begin_callback = CountingEncoderBegin;
  p.encoder_begin_callback_user_data = &hook;
  const auto t0 = Clock::now();
  const int code = g_real->whisper_full_with_state(ctx, state, p, samples, n);
  g_full += Clock::now() - t0;
  ++g_full_calls;
  return code;
}

// Spoken sentences with short pauses, repeated to exactly `seconds`: the kind of track a meeting
// gives, with speech for the detector to find.
std::vector<float> SpeechTrack(const fs::path& dir, double seconds) {
  const char* sentences[] = {
      "Please send your quarterly numbers before Thursday at noon.",
      "We moved the release to the second week of March because of the audit.",
      "Can everyone hear me, or should I switch to the other microphone?",
      "The customer asked for a shorter contract and a lower monthly price.",
  };
  std::vector<std::vector<float>> spoken;
  for (size_t i = 0; i < std::size(sentences); ++i) {
    auto s = quillon::fixtures::Speak(sentences[i], dir, "s" + std::to_string(i));
    if (s.empty()) return {};
    spoken.push_back(std::move(s));
  }
  const size_t total = static_cast<size_t>(seconds * kRate);
  std::vector<float> track;
  for (size_t i = 0; track.size() < total; ++i) {
    const auto& s = spoken[i % spoken.size()];
    track.insert(track.end(), s.begin(), s.end());
    quillon::fixtures::AppendQuiet(track, 0.8);
  }
  track.resize(total);
  return track;
}

struct Preset {
  const char* name;
  testmodels::WhisperModelOptions options;
};

int Bench(const Preset& preset, const fs::path& dir, const std::vector<int>& threads, int runs,
          const std::vector<float>& track) {
  const wc::internal::Api& api = *g_real;
  double encoder_ms_at_4 = 0;  // the recogniser's own thread count
  const fs::path models = dir / preset.name;
  fs::create_directories(models);
  fs::copy_file(QUILLON_SILERO_VAD_MODEL, models / "silero_vad.onnx");
  // Named as the product's model, so that the recogniser loads it.
  const fs::path path = models / "ggml-large-v3-turbo-q5_0.bin";
  const auto g0 = Clock::now();
  auto size = testmodels::WriteWhisperModel(path.string(), preset.options);
  if (!size) {
    std::fprintf(stderr, "%s\n", size.error().Text().c_str());
    return 1;
  }
  const auto& o = preset.options;
  std::printf(
      "\n%s: width %d, %d encoder + %d decoder layers, %d mel bands, %s, %.0f MB (generated in %.1f s)\n",
      preset.name, o.audio_state, o.audio_layers, o.text_layers, o.mels,
      o.weights == testmodels::WeightType::Q5_0 ? "q5_0" : "f16", static_cast<double>(*size) / 1e6,
      Seconds(Clock::now() - g0));

  // The encoder alone, over one 30 s window of speech.
  {
    whisper_context* ctx = brindle_init(path.c_str(), true, true);
    whisper_state* state = ctx != nullptr ? api.whisper_init_state(ctx) : nullptr;
    if (state == nullptr) {
      std::fprintf(stderr, "%s: the library did not load the model\n", preset.name);
      return 1;
    }
    void* handle = ::dlopen(wc::internal::ModulePath().c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    const auto encode = reinterpret_cast<decltype(&::whisper_encode_with_state)>(
        handle ? ::dlsym(handle, "whisper_encode_with_state") : nullptr);
    if (encode == nullptr) {
      std::fprintf(stderr, "whisper_encode_with_state not found\n");
      return 1;
    }
    if (api.whisper_pcm_to_mel_with_state(ctx, state, track.data(),
                                          std::min<int>(kWindow, static_cast<int>(track.size())), 4) != 0) {
      std::fprintf(stderr, "whisper_pcm_to_mel failed\n");
      return 1;
    }
    // The best run beside the median: on a machine busy with other work the best is the closer
    // to what the encoder needs.
    std::printf("  encoder, ms per 30 s window (median / best of %d):", runs);
    double first = 0;
    encoder_ms_at_4 = 0;
    for (const int n : threads) {
      encode(ctx, state, 0, n);  // warm-up: buffers, caches, thread start
      std::vector<double> ms;
      for (int r = 0; r < runs; ++r) {
        const auto t0 = Clock::now();
        if (encode(ctx, state, 0, n) != 0) {
          std::fprintf(stderr, "whisper_encode failed\n");
          return 1;
        }
        ms.push_back(Seconds(Clock::now() - t0) * 1000);
      }
      const double m = Median(ms);
      if (first == 0) first = m;
      if (n == 4) encoder_ms_at_4 = m;
      std::printf("  %d thread%s %.0f / %.0f (%.2fx)", n, n == 1 ? "" : "s", m,
                  *std::min_element(ms.begin(), ms.end()), first / m);
    }
    std::printf("\n");
    api.whisper_free_state(state);
    api.whisper_free(ctx);
  }

  // The recogniser over the whole track, as a session with one track runs it.
  quillon::asr::Config cfg;
  cfg.ModelsDir = models.string();
  auto rec = quillon::asr::loadWhisper(cfg, static_cast<int64_t>(*size));
  if (!rec) {
    std::fprintf(stderr, "%s\n", rec.error().Text().c_str());
    return 1;
  }
  auto* detector = dynamic_cast<quillon::asr::SessionDetector*>(rec->get());
  const auto ctx = quillon::Context::Background();
  g_full = {};
  g_full_calls = 0;
  g_encoder_passes = 0;
  const auto t0 = Clock::now();
  const std::vector<std::span<const float>> tracks{track};
  auto lang = detector->DetectLanguage(ctx, tracks);
  const auto t1 = Clock::now();
  const auto detect_full = g_full;
  auto result = (*rec)->Transcribe(ctx, track, nullptr);
  const auto t2 = Clock::now();
  if (!lang || !result) {
    std::fprintf(stderr, "%s\n", (!lang ? lang.error() : result.error()).Text().c_str());
    return 1;
  }
  (void)(*rec)->Close();
  const double full = Seconds(g_full - detect_full);

  // The detector's share of a transcription: passes over the track on their own (median of three).
  quillon::asr::Options opts;
  auto vad = quillon::asr::newVAD(models.string(), opts);
  if (!vad) {
    std::fprintf(stderr, "%s\n", vad.error().Text().c_str());
    return 1;
  }
  int spans = 0;
  std::vector<double> vad_runs;
  for (int r = 0; r < 3; ++r) {
    spans = 0;
    const auto v0 = Clock::now();
    (void)quillon::asr::segmentSpeech(ctx, **vad, opts, track, [&](const quillon::asr::span&) {
      ++spans;
      return quillon::Status{};
    });
    vad_runs.push_back(Seconds(Clock::now() - v0));
  }
  const double vad_s = Median(vad_runs);

  const double audio = static_cast<double>(track.size()) / kRate;
  const double detect = Seconds(t1 - t0), transcribe = Seconds(t2 - t1);
  const double own = transcribe - full - vad_s;
  size_t tokens = 0;
  for (const auto& seg : result->Segments) tokens += seg.Tokens.size();
  std::printf(
      "  recogniser, %.0f s of speech (%d spans, %d windows, %zu segments, %zu tokens kept): detect %.1f s "
      "(\"%s\"), transcribe %.1f s, real-time factor %.3f\n",
      audio, spans, result->Chunks, result->Segments.size(), tokens, detect, lang->Language.c_str(),
      transcribe, (detect + transcribe) / audio);
  std::printf(
      "    inside whisper_full %.2f s in %d calls with %d encoder passes; detector %.2f s; recogniser's own "
      "%.3f s "
      "= %.2f %% of whisper_full\n",
      full, g_full_calls, g_encoder_passes, vad_s, own, 100 * own / full);
  if (encoder_ms_at_4 > 0) {
    // What a trained model approaches when each window is encoded once, before its decoder steps;
    // language detection encodes up to three windows more.
    const int detect_windows = std::min(3, static_cast<int>((track.size() + kWindow - 1) / kWindow));
    const double encoder_only = (result->Chunks + detect_windows) * encoder_ms_at_4 / 1000;
    std::printf(
        "    encoder passes alone, one per window and per detection window: %.1f s, real-time factor %.3f\n",
        encoder_only, encoder_only / audio);
  }
  fs::remove_all(models);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures appear as they are measured, also in a pipe
  std::vector<std::string> names{"tiny", "base", "large-v3-turbo"};
  std::vector<int> threads{1, 4, 8};
  int runs = 5;
  double audio = 600;
  // About what a trained model writes for 28 s of speech (some 3 tokens a second).
  int text_tokens = 80;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--models") {
      names = Split(value);
    } else if (flag == "--threads") {
      threads.clear();
      for (const auto& t : Split(value)) threads.push_back(std::max(1, std::atoi(t.c_str())));
    } else if (flag == "--runs") {
      runs = std::max(1, std::atoi(value.c_str()));
    } else if (flag == "--audio") {
      audio = std::max(1.0, std::atof(value.c_str()));
    } else if (flag == "--text-tokens") {
      text_tokens = std::max(0, std::atoi(value.c_str()));
    } else {
      std::fprintf(stderr,
                   "usage: %s [--models tiny,base,large-v3-turbo] [--runs 5] [--threads 1,4,8] [--audio 600] "
                   "[--text-tokens 80]\n",
                   argv[0]);
      return 2;
    }
  }
  const std::map<std::string, testmodels::WhisperModelOptions> presets{
      {"tiny", testmodels::TinyModel()},
      {"base", testmodels::BaseModel()},
      {"large-v3-turbo", testmodels::LargeV3TurboModel()}};

  auto api = wc::internal::Library();
  if (!api) {
    std::fprintf(stderr, "%s\n", api.error().Text().c_str());
    return 1;
  }
  const std::string variant = wc::CpuVariant();  // loads ggml's back-ends
  if (variant.empty()) {
    std::fprintf(stderr, "no CPU back-end of ggml could be loaded\n");
    return 1;
  }
  g_real = *api;
  wc::internal::Api timed = *g_real;
  timed.whisper_full_with_state = TimedFull;
  brindle_use(&timed);

  const quillon::fixtures::TempDir tmp("whisper-bench");
  const fs::path dir = tmp.path();
  std::printf("whisper.cpp %s, CPU variant %s, %u logical processors\n", wc::Version().c_str(),
              variant.c_str(), std::thread::hardware_concurrency());
  const std::vector<float> track = SpeechTrack(dir, audio);
  int rc = track.empty() ? 1 : 0;
  if (track.empty()) std::fprintf(stderr, "espeak-ng or sox failed\n");
  for (const auto& name : names) {
    if (rc != 0) break;
    const auto it = presets.find(name);
    if (it == presets.end()) {
      std::fprintf(stderr, "unknown model %s\n", name.c_str());
      rc = 2;
      break;
    }
    testmodels::WhisperModelOptions options = it->second;
    options.text_tokens = text_tokens;
    rc = Bench({it->first.c_str(), options}, dir, threads, runs, track);
  }
  brindle_use(g_real);
  return rc;
}
