// Cost of the capture library's audio path, the work done on the platform's audio threads for every
// buffer: conversion to 16 kHz mono (mix-down, resampling, clamp) and the write to the track file.
// One hour (by default) of system audio, 48 kHz stereo in 10 ms buffers, and of microphone audio,
// 48 kHz mono in 4096-frame buffers. Prints CPU seconds per hour of audio and per buffer; then
// what flushing the tracks to the disk costs: a track file flushes its data (fdatasync) every
// TrackFile::kSyncEvery seconds while it records, so an hour of a recording holds 3600 / that many
// flushes per track, each of that many seconds of audio.
//
//   capture_bench [--minutes N] [--dir DIR]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "capturelib/track.h"

namespace {

using namespace quillon;
using capturelib::TrackConverter;
using capturelib::TrackFile;
using capturelib::platform::AudioBuffer;
using capturelib::platform::AudioFormat;

double CPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Measure {
  double cpu = 0;
  std::int64_t buffers = 0;
  std::int64_t frames = 0;
};

// Feeds `seconds` of a tone in buffers of `block` frames through a converter into a track file.
Measure Run(const AudioFormat& f, std::int64_t block, double seconds, const std::string& path) {
  auto file = TrackFile::create(path);
  auto conv = TrackConverter::make(f);
  if (!file || !conv) {
    std::fprintf(stderr, "capture_bench: cannot set up %s\n", path.c_str());
    std::exit(1);
  }
  std::vector<std::vector<float>> planes(f.channels, std::vector<float>(static_cast<std::size_t>(block)));
  std::vector<const float*> ptrs;
  for (auto& p : planes) ptrs.push_back(p.data());
  const auto total = static_cast<std::int64_t>(seconds * f.sampleRate);
  Measure r;
  double spent = 0;
  for (std::int64_t k = 0; k < total; k += block) {
    for (std::size_t c = 0; c < planes.size(); ++c) {
      for (std::int64_t i = 0; i < block; ++i) {
        planes[c][static_cast<std::size_t>(i)] = static_cast<float>(
            0.3 * std::sin(2 * std::numbers::pi * (220.0 + 100.0 * static_cast<double>(c)) *
                           static_cast<double>(k + i) / f.sampleRate));
      }
    }
    AudioBuffer b;
    b.format = f;
    b.frames = block;
    b.data = ptrs;
    const double t0 = CPUSeconds();
    if (auto out = conv->convert(b)) {
      if (!(*file)->write(*out)) {
        std::fprintf(stderr, "capture_bench: write failed\n");
        std::exit(1);
      }
    }
    spent += CPUSeconds() - t0;
    ++r.buffers;
  }
  const double t0 = CPUSeconds();
  (void)(*file)->close();
  spent += CPUSeconds() - t0;
  r.cpu = spent;
  r.frames = (*file)->frames();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  double minutes = 60;
  std::string dir = std::filesystem::temp_directory_path().string();
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--minutes") == 0) minutes = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
  }
  const double seconds = minutes * 60;
  const std::string base = dir + "/capture_bench." + std::to_string(::getpid());
  struct Case {
    const char* name;
    AudioFormat format;
    std::int64_t block;
  } cases[] = {
      {"system 48 kHz stereo, 480-frame buffers", {48000, 2, true, false}, 480},
      {"microphone 48 kHz mono, 4096-frame buffers", {48000, 1, true, false}, 4096},
      {"microphone 16 kHz mono, 4096-frame buffers", {16000, 1, true, false}, 4096},
  };
  std::printf("%.0f minutes of audio per track\n", minutes);
  for (const Case& c : cases) {
    const std::string path = base + ".caf";
    const Measure r = Run(c.format, c.block, seconds, path);
    std::filesystem::remove(path);
    std::printf("%-44s %7.2f CPU s per hour  %6.1f us per buffer  %lld frames written\n", c.name,
                r.cpu * 3600 / seconds, r.cpu / static_cast<double>(r.buffers) * 1e6,
                static_cast<long long>(r.frames));
  }

  // The flushes of a real-time recording, timed on the folder given: each one after appending the
  // audio of one flush interval (16 kHz, 16-bit) to a file.
  {
    const std::string path = base + ".sync";
    const double every = static_cast<double>(TrackFile::kSyncEvery.count());
    const std::vector<char> chunk(static_cast<std::size_t>(every * 16000 * 2), '\0');
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      std::fprintf(stderr, "capture_bench: cannot open %s\n", path.c_str());
      return 1;
    }
    constexpr int kFlushes = 60;
    double cpu = 0, wall = 0, worst = 0;
    for (int i = 0; i < kFlushes; ++i) {
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
        std::fprintf(stderr, "capture_bench: write failed\n");
        return 1;
      }
      const double c0 = CPUSeconds();
      const auto w0 = std::chrono::steady_clock::now();
      if (::fdatasync(fd) != 0) {
        std::fprintf(stderr, "capture_bench: fdatasync failed\n");
        return 1;
      }
      const double w = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
      cpu += CPUSeconds() - c0;
      wall += w;
      worst = std::max(worst, w);
    }
    ::close(fd);
    std::filesystem::remove(path);
    const double perHour = 2 * 3600 / every;  // two tracks
    std::printf(
        "flush every %.0f s (%d flushes of %.0f KiB): %.2f ms wait each (worst %.2f), %.3f ms CPU each\n",
        every, kFlushes, static_cast<double>(chunk.size()) / 1024, wall / kFlushes * 1e3, worst * 1e3,
        cpu / kFlushes * 1e3);
    std::printf("per hour of recording, both tracks (%.0f flushes): %.2f s waited, %.3f CPU s\n", perHour,
                wall / kFlushes * perHour, cpu / kFlushes * perHour);
  }
  return 0;
}
