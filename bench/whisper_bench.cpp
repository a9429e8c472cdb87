// The whisper binding's own cost around whisper_full: building the parameter record, the abort
// check and reading segments and tokens back, measured on a generated random-weight model.
//   whisper_bench [runs]
// Prints, per buffer length, the median wall time of Transcribe, of whisper_full inside it, and
// their difference (the binding's overhead).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "engine/asr/whispercpp/api.h"
#include "engine/asr/whispercpp/glue.h"
#include "engine/asr/whispercpp/whispercpp.h"
#include "tests/models/whisper_model.h"

namespace {

namespace wc = quillon::whispercpp;
using Clock = std::chrono::steady_clock;

const wc::internal::Api* g_real = nullptr;
Clock::duration g_inside{};

int TimedFull(whisper_context* ctx, whisper_full_params p, const float* samples, int n) {
  const auto t0 = Clock::now();
  const int code = g_real->whisper_full(ctx, p, samples, n);
  g_inside = Clock::now() - t0;
  return code;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  char tmpl[] = "/tmp/whisper-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  const std::string path = dir + "/ggml-tiny-random.bin";
  auto size = quillon::testmodels::WriteWhisperModel(path);
  if (!size) {
    std::fprintf(stderr, "%s\n", size.error().Text().c_str());
    return 1;
  }
  auto api = wc::internal::Library();
  if (!api) {
    std::fprintf(stderr, "%s\n", api.error().Text().c_str());
    return 1;
  }
  g_real = *api;
  const auto load0 = Clock::now();
  auto model = wc::Load(path, false);
  const double load_ms = std::chrono::duration<double, std::milli>(Clock::now() - load0).count();
  if (!model) {
    std::fprintf(stderr, "%s\n", model.error().Text().c_str());
    return 1;
  }
  wc::internal::Api timed = *g_real;
  timed.whisper_full = TimedFull;
  brindle_use(&timed);

  wc::Params p;
  p.Language = "en";
  p.Threads = 4;
  p.BeamSize = 5;
  p.TokenTimestamps = true;
  p.NoSpeechThold = 0.6f;
  p.LogprobThold = -1;
  p.EntropyThold = 2.4f;
  p.TemperatureInc = 0.2f;

  std::printf("whisper %s, model %llu bytes, load %.1f ms, %d runs, beam 5, 4 threads\n",
              wc::Version().c_str(), static_cast<unsigned long long>(*size), load_ms, runs);
  std::printf("%8s %12s %14s %14s %10s %8s\n", "audio_s", "transcribe_ms", "whisper_full_ms", "overhead_us",
              "segments", "tokens");
  for (const double seconds : {5.0, 30.0, 120.0}) {
    std::vector<float> samples(static_cast<size_t>(seconds * 16000));
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * static_cast<float>(std::sin(0.07 * i));
    std::vector<double> total, inside;
    size_t segments = 0, tokens = 0;
    for (int r = 0; r < runs; ++r) {
      const auto t0 = Clock::now();
      auto segs = model->Transcribe(samples, p);
      const auto t1 = Clock::now();
      if (!segs) {
        std::fprintf(stderr, "%s\n", segs.error().Text().c_str());
        return 1;
      }
      total.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      inside.push_back(std::chrono::duration<double, std::micro>(g_inside).count());
      segments = segs->size();
      tokens = 0;
      for (const auto& s : *segs) tokens += s.Tokens.size();
    }
    std::vector<double> over(total.size());
    for (size_t i = 0; i < total.size(); ++i) over[i] = total[i] - inside[i];
    std::printf("%8.0f %12.1f %14.1f %14.1f %10zu %8zu\n", seconds, Median(total) / 1000,
                Median(inside) / 1000, Median(over), segments, tokens);
  }
  brindle_use(g_real);
  model->Close();
  std::filesystem::remove_all(dir);
  return 0;
}
