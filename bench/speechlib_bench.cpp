// Costs of the speech-library additions on this CPU:
//   speechlib_bench [runs]
// - half-precision conversion of one encoder pass of a large-v3-turbo model (128 x 3000 mel values
//   in, 1500 x 1280 encoder values out), against the compiler's _Float16 conversion;
// - one tuning-table pick, for an exact entry, a wildcard-length entry and a miss (two full scans);
// - the fusion registry over a graph of transformer-like blocks, per node, planning and encoding.
// Prints medians; never fails.
#include <stdlib.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include "speechlib/metal/metal.h"
#include "speechlib/metal_fusion/fusion.h"
#include "speechlib/metal_tuning/tuning.h"
#include "speechlib/quendrix/fp16.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fusion = quillon::ggml_metal_fusion;
namespace tuning = quillon::ggml_metal_tuning;

// Runs fn the given number of times and returns the middle of the sorted wall-clock times in
// seconds. With an even count it takes the upper middle: for 4 runs it returns index 2, the third
// fastest. runs must be at least 1, or the index reads an empty vector.
double MedianSeconds(int runs, const std::function<void()>& fn) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    fn();
    t.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// Volatile, so results stored here count as used and the timed work is kept.
volatile uint64_t g_sink;

// Times both directions of float-to-half conversion on 128 x 3000 = 384000 mel values and 1500 x
// 1280 = 1920000 output values. The fixed seed gives every call the same inputs.
void Fp16(int runs) {
  std::mt19937 rng(1);
  std::normal_distribution<float> dist(0.0f, 2.0f);
  std::vector<float> mel(128 * 3000), out(1500 * 1280);
  for (float& v : mel) v = dist(rng);
  std::vector<uint16_t> mel_h(mel.size()), out_h(out.size());
  // The half inputs for the outward direction are made once, before timing, from fresh normal
  // draws.
  for (size_t i = 0; i < out_h.size(); ++i) out_h[i] = quillon::quendrix::FloatToHalf(dist(rng));

  const double ours_in = MedianSeconds(runs, [&] { quillon::quendrix::FloatsToHalves(mel, mel_h); });
  const double ours_out = MedianSeconds(runs, [&] { quillon::quendrix::HalvesToFloats(out_h, out); });
  // Reference: converts one value at a time through _Float16, reinterpreting the bits with
  // bit_cast.
  const double cc_in = MedianSeconds(runs, [&] {
    for (size_t i = 0; i < mel.size(); ++i) mel_h[i] = std::bit_cast<uint16_t>(static_cast<_Float16>(mel[i]));
  });
  const double cc_out = MedianSeconds(runs, [&] {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(std::bit_cast<_Float16>(out_h[i]));
  });
  // Reads one element of each result into the sink so the converted buffers are used.
  g_sink = mel_h[7] + static_cast<uint64_t>(out[9]);
  std::printf("fp16  mel in  (384000 values):  ours %.3f ms   _Float16 %.3f ms\n", ours_in * 1e3,
              cc_in * 1e3);
  std::printf("fp16  out     (1920000 values): ours %.3f ms   _Float16 %.3f ms\n", ours_out * 1e3,
              cc_out * 1e3);
}

// Times kPicks calls per case and reports the median divided by kPicks, in nanoseconds per pick.
void Pick(int runs) {
  struct Case {
    const char* what;
    int64_t family, ne11, ne01;
  };
  const Case cases[] = {
      {"exact entry", 10, 20000, 3}, {"wildcard entry", 10, 5000, 3}, {"miss (baseline)", 10, 1024, 1}};
  constexpr int kPicks = 100000;
  for (const Case& c : cases) {
    const double s = MedianSeconds(runs, [&] {
      uint64_t acc = 0;
      for (int i = 0; i < kPicks; ++i)
        acc += tuning::fa_vec_pick(c.family, tuning::kTypeF16, 64, 64, c.ne11 + (i & 1), c.ne01).q;
      g_sink = acc;
    });
    std::printf("pick  %-16s %.1f ns\n", c.what, s / kPicks * 1e9);
  }
}

// Builds 32 layers of 3 parts, each norm, mul, add, matmul, add, sqr and a residual add, so that
// each part's output x feeds the next part.
void Fusion(int runs) {
  fusion::Graph g;
  fusion::Buffer buf;
  fusion::Tensor* x = g.Leaf(fusion::Type::F32, {1280, 448});
  for (int layer = 0; layer < 32; ++layer) {
    for (int part = 0; part < 3; ++part) {
      fusion::Tensor* n =
          g.Binary(fusion::Op::MUL, g.Unary1(fusion::Op::NORM, x), g.Leaf(fusion::Type::F32, {1280}));
      n = g.Binary(fusion::Op::ADD, n, g.Leaf(fusion::Type::F32, {1280}));
      fusion::Tensor* h = g.MulMat(g.Leaf(fusion::Type::F16, {1280, 1280}), n);
      h = g.Binary(fusion::Op::ADD, h, g.Leaf(fusion::Type::F32, {1280, 448}));
      x = g.Binary(fusion::Op::ADD, x, g.Unary1(fusion::Op::SQR, h));
    }
  }
  // Every tensor gets the same matmul path.
  g.mat_mul_path = [](const fusion::Tensor&) { return fusion::MatMulPath{true, true}; };
  g.PlaceAll(&buf, 0x10000);
  quillon::speechlib::platform::FixedMetalDevice hw("Apple M2 Max", 8);
  // The lookup callback returns null for every name, and the log callback discards all messages.
  auto device = quillon::ggml_metal::DeviceInit(
      hw, [](const char*) -> const char* { return nullptr; },
      [](quillon::ggml_metal::LogLevel, std::string_view) {});
  const double plan = MedianSeconds(runs, [&] {
    int acc = 0;
    // Asks for the fusion span starting at each node index in turn and sums the spans into the
    // sink.
    for (int i = 0; i < static_cast<int>(g.nodes.size()); ++i) acc += fusion::ggml_metal_fusion_max(g, i);
    g_sink = static_cast<uint64_t>(acc);
  });
  size_t groups = 0;
  // groups holds the operation count from the last timed encode.
  const double encode =
      MedianSeconds(runs, [&] { groups = quillon::ggml_metal::EncodeGraph(*device, g).size(); });
  std::printf("fusion graph of %zu nodes -> %zu GPU operations\n", g.nodes.size(), groups);
  std::printf("fusion span at every node: %.2f us per node\n",
              plan / static_cast<double>(g.nodes.size()) * 1e6);
  std::printf("fusion encode loop:        %.2f us per node\n",
              encode / static_cast<double>(g.nodes.size()) * 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  // The run count comes from the first argument, is clamped to at least 1, so a non-numeric value
  // gives 1, and defaults to 15.
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 15;
  Fp16(runs);
  Pick(runs);
  Fusion(runs);
  return 0;
}
