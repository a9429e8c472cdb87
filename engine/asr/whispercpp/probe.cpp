// Loads a whisper model through the binding and runs one recognition with one thread, then prints
// the CPU variant ggml chose and the segment count:
//   whispercpp_probe <model>
// Run under an emulated processor by the tests, to show the library works without AVX.
#include <cmath>
#include <cstdio>
#include <vector>

#include "engine/asr/whispercpp/whispercpp.h"

int main(int argc, char** argv) {
  namespace wc = quillon::whispercpp;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <model>\n", argv[0]);
    return 2;
  }
  auto model = wc::Load(argv[1], true);
  if (!model) {
    std::fprintf(stderr, "%s\n", model.error().Text().c_str());
    return 1;
  }
  std::vector<float> samples(2 * 16000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * static_cast<float>(std::sin(0.17 * i));
  wc::Params p;
  p.Language = "en";
  p.Threads = 1;
  p.BeamSize = 1;
  p.NoSpeechThold = 0.6f;
  p.LogprobThold = -1;
  p.EntropyThold = 2.4f;
  p.TemperatureInc = 0.2f;
  auto segments = model->Transcribe(samples, p);
  if (!segments) {
    std::fprintf(stderr, "%s\n", segments.error().Text().c_str());
    return 1;
  }
  std::printf("variant=%s\nsegments=%zu\n", wc::CpuVariant().c_str(), segments->size());
  return 0;
}
