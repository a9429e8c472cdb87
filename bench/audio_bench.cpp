// Cost of turning a long recording into 16 kHz mono: one hour (by default) of 48 kHz stereo float
// CAF through audio::Load, and the resampling step alone beside libsoxr at its "HQ" quality on the
// same decoded input, with the kernel the processor gets and with the baseline kernel. Prints CPU
// seconds per hour of audio.
//
//   audio_bench [--minutes N] [--dir DIR]
#include <fcntl.h>
#include <soxr.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "engine/audio/audio.h"
#include "engine/audio/internal.h"
#include "tests/fixtures/audio_fixture.h"

namespace {

using namespace quillon;
namespace fx = quillon::fixtures;

// The input format of the whole benchmark; the mono mix in step 2 reads exactly two interleaved
// samples per frame, so it depends on kChannels being 2.
constexpr int kRate = 48000;
constexpr int kChannels = 2;

// CPU time of the whole process across all its threads, so any worker threads inside audio::Load
// are counted in its figure.
double CPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
// Monotonic wall clock, used only for the wall-time line of audio::Load.
double WallSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Speech-like material: two tones and a little noise, different on each channel.
void Fill(std::vector<float>& block, std::size_t first_frame, unsigned& seed) {
  // first_frame keeps each tone's phase continuous across blocks, and the shared seed keeps the
  // noise sequence running from one block to the next.
  for (std::size_t i = 0; i < block.size() / kChannels; ++i) {
    double t = static_cast<double>(first_frame + i) / kRate;
    // The noise lies in [-0.5, 0.5]. The left channel adds it and the right one subtracts it, so
    // it roughly cancels in the mono average of step 2.
    float noise = static_cast<float>(rand_r(&seed)) / static_cast<float>(RAND_MAX) - 0.5f;
    block[kChannels * i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220 * t)) + 0.05f * noise;
    block[kChannels * i + 1] =
        static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 3150 * t)) - 0.05f * noise;
  }
}

// Writes a CAF header that declares frames * 2 * 4 data bytes, then the samples in one-second
// blocks. For example, 100,000 frames are written as 48,000, 48,000 and 4,000 frames.
bool WriteInput(const std::string& path, std::size_t frames) {
  fx::Format f;
  f.rate = kRate;
  f.channels = kChannels;
  f.bits = 32;
  f.is_float = true;
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  std::string header = fx::MakeHeader(fx::Container::kCAF, f, frames * kChannels * 4);
  std::fwrite(header.data(), 1, header.size(), out);
  std::vector<float> block(static_cast<std::size_t>(kRate) * kChannels);
  unsigned seed = 1;
  for (std::size_t done = 0; done < frames; done += kRate) {
    block.resize(std::min<std::size_t>(kRate, frames - done) * kChannels);
    Fill(block, done, seed);
    std::string bytes = fx::EncodeSamples(f, block);
    std::fwrite(bytes.data(), 1, bytes.size(), out);
  }
  // Only the close result decides success; the fwrite return values are not checked.
  return std::fclose(out) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  double minutes = 60;
  std::string dir = std::filesystem::temp_directory_path().string();
  // Arguments are read in flag/value pairs, so an unknown flag is skipped together with its value,
  // and a trailing lone argument is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--minutes") == 0) minutes = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
  }
  // The default of 60 minutes gives 60 * 60 * 48000 = 172,800,000 frames, which is about 1.38 GB
  // of stereo float.
  const auto frames = static_cast<std::size_t>(minutes * 60 * kRate);
  const double hours = minutes / 60;
  // The process id in the name keeps simultaneous runs from writing the same file.
  const std::string path = dir + "/audio_bench_" + std::to_string(getpid()) + ".caf";
  std::printf("input: %.1f min of %d Hz stereo float CAF (%.2f GB) at %s\n", minutes, kRate,
              static_cast<double>(frames) * kChannels * 4 / 1e9, path.c_str());
  if (!WriteInput(path, frames)) {
    std::perror("writing the input");
    return 1;
  }

  // 1. The whole reader: read, decode, mix to mono, resample.
  double c0 = CPUSeconds(), w0 = WallSeconds();
  auto track = audio::Load(path);
  double load_cpu = CPUSeconds() - c0, load_wall = WallSeconds() - w0;
  if (!track) {
    std::fprintf(stderr, "%s\n", track.error().Text().c_str());
    std::filesystem::remove(path);
    return 1;
  }
  // The output count is kept for the report, and the samples are then released before step 2 reads
  // the file again.
  std::size_t load_out = track->Samples.size();
  track->Samples = {};

  // 2. Resampling alone, ours (both kernels) and soxr HQ (one thread), fed the same mono blocks.
  auto ours = audio::Resampler::New(kRate, audio::kTargetRate);
  auto base = audio::Resampler::New(kRate, audio::kTargetRate, audio::Kernel::kBaseline);
  soxr_error_t err = nullptr;
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  soxr_runtime_spec_t rt = soxr_runtime_spec(1);
  soxr_t sox = soxr_create(kRate, audio::kTargetRate, 1, &err, nullptr, &q, &rt);
  if (!ours || !base || sox == nullptr) {
    // Only soxr sets err, so a null err means one of the two Resampler::New calls failed.
    std::fprintf(stderr, "resampler: %s\n", err != nullptr ? err : "ours");
    return 1;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Each read takes up to 65536 interleaved stereo frames, which is 65536 mono samples after the
  // mix.
  std::vector<float> raw(65536 * kChannels), mono(65536), out_ours, out_sox(65536);
  out_ours.reserve(65536);
  double ours_cpu = 0, base_cpu = 0, sox_cpu = 0;
  std::size_t ours_n = 0, base_n = 0, sox_n = 0;
  ::lseek(fd, static_cast<off_t>(fx::MakeHeader(fx::Container::kCAF, fx::Format{}, 0).size()), SEEK_SET);
  for (;;) {
    ssize_t got = ::read(fd, raw.data(), raw.size() * sizeof(float));
    if (got <= 0) break;
    // Whole stereo frames in this read.
    std::size_t n = static_cast<std::size_t>(got) / (sizeof(float) * kChannels);
    for (std::size_t i = 0; i < n; ++i) mono[i] = (raw[2 * i] + raw[2 * i + 1]) * 0.5f;
    // All three resamplers get the same mono block in turn, and each is timed on its own.
    double t = CPUSeconds();
    out_ours.clear();
    ours->Push(std::span<const float>(mono.data(), n), out_ours);
    ours_n += out_ours.size();
    double u = CPUSeconds();
    std::size_t used = 0;
    // soxr_process may take only part of the input when the output buffer fills up, so it is
    // called again until the whole block is consumed.
    while (used < n) {
      std::size_t idone = 0, odone = 0;
      soxr_process(sox, mono.data() + used, n - used, &idone, out_sox.data(), out_sox.size(), &odone);
      used += idone;
      sox_n += odone;
    }
    double v = CPUSeconds();
    out_ours.clear();
    base->Push(std::span<const float>(mono.data(), n), out_ours);
    base_n += out_ours.size();
    double w = CPUSeconds();
    ours_cpu += u - t;
    sox_cpu += v - u;
    base_cpu += w - v;
  }
  ::close(fd);
  // Flushes each resampler's buffered tail, and that time is added to each total.
  double t = CPUSeconds();
  out_ours.clear();
  ours->Drain(out_ours);
  ours_n += out_ours.size();
  double u = CPUSeconds();
  for (;;) {
    std::size_t odone = 0;
    // A null input tells soxr that the input has ended. It is called repeatedly until it gives no
    // more output.
    soxr_process(sox, nullptr, 0, nullptr, out_sox.data(), out_sox.size(), &odone);
    sox_n += odone;
    if (odone == 0) break;
  }
  double v = CPUSeconds();
  out_ours.clear();
  base->Drain(out_ours);
  base_n += out_ours.size();
  double w = CPUSeconds();
  ours_cpu += u - t;
  sox_cpu += v - u;
  base_cpu += w - v;
  soxr_delete(sox);
  std::filesystem::remove(path);

  // Scales CPU seconds to one hour of audio. For example, 3 s over 30 minutes (hours = 0.5) prints
  // 6 s.
  auto line = [hours](const std::string& what, double cpu, std::size_t samples) {
    std::printf("%-48s %6.2f s CPU per hour of audio, %zu samples out\n", what.c_str(), cpu / hours, samples);
  };
  line("audio::Load (read, decode, mix, resample):", load_cpu, load_out);
  std::printf("%-48s %6.2f s per hour of audio\n", "  wall time of the same:", load_wall / hours);
  // ours was created without an explicit kernel, so the kernel it actually chose is reported here.
  line(std::string("resampling alone, ours (") +
           (ours->kernel() == audio::Kernel::kAVX2 ? "AVX2" : "baseline") + " kernel):",
       ours_cpu, ours_n);
  line("resampling alone, ours (baseline kernel):", base_cpu, base_n);
  line(std::string("resampling alone, ") + soxr_version() + " HQ:", sox_cpu, sox_n);
  return 0;
}
