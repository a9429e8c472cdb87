#include "capturelib/track.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <limits>
#include <numeric>

#include "capturelib/track_readback_test_util.h"
#include "core/store/test_util.h"
#include "tests/fixtures/audio_fixture.h"

namespace quillon::capturelib {
namespace {

using platform::AudioBuffer;
using platform::AudioFormat;
using store::testing::ReadText;
using store::testing::TempDir;
using testing::LoadTrack;
using testing::TrackStatus;

TEST(CaptureAudio, SampleMapping) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float in;
    std::int16_t out;
  } cases[] = {
      {1.0f, 32767},
      {-1.5f, -32768},
      {nan, 0},
      {-1.0f, -32768},
      {CaptureAudio::ceiling, 32767},
      {0.5f, 16384},
      {-0.5f, -16384},
      {1e30f, 32767},
      {-1e30f, -32768},
      {3.0f / 32768.0f, 3},
      {0.0f, 0},
      {-0.0f, 0},
      {2.0f, 32767},
      {std::nextafter(-1.0f, 0.0f), -32768},
  };
  for (const Case& c : cases) EXPECT_EQ(CaptureAudio::toInt16(c.in), c.out) << c.in;
  EXPECT_EQ(CaptureAudio::clamp(nan), 0.0f);
  EXPECT_EQ(CaptureAudio::clamp(-1.5f), -1.0f);
  EXPECT_EQ(CaptureAudio::clamp(1.0f), CaptureAudio::ceiling);
  EXPECT_EQ(describe({48000, 2, true, false}), "48000Hz/2ch");
  EXPECT_EQ(describe({44100.9, 1, true, false}), "44100Hz/1ch");
}

TEST(TrackGap, Frames) {
  struct Case {
    double elapsed, rate;
    std::int64_t written, want;
  } cases[] = {
      {799.0 / 16000, 16000, 0, 0},          // under 0.05 s
      {800.0 / 16000, 16000, 0, 800},        // exactly 0.05 s
      {10.0, 16000, 159'200, 800},           // the same gap after audio
      {2.5, 16000, 0, 40'000},               //
      {14400.0, 16000, 0, 230'400'000},      // exactly four hours
      {14400.0 + 1.0 / 16000, 16000, 0, 0},  // more than four hours: nothing at all
      {1.0, 16000, 20'000, 0},               // the track is ahead of the clock
      {1.0, 0, 0, 0},                        // no rate
      {std::nan(""), 16000, 0, 0},           //
      {-1.0, 16000, 0, 0},                   //
      {std::numeric_limits<double>::infinity(), 16000, 0, 0},
      {1e300, 16000, 0, 0},  // beyond any clock: no overflow
      {1.25, 2, 0, 3},       // 2.5 frames round half away from zero
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrackGap::frames(c.elapsed, c.rate, c.written), c.want) << c.elapsed << " " << c.written;
  }
}

// Buffers placed against the track's clock, in the order they arrive: each row is one arrival, with
// the plan it gets; the track's frames follow from the plans. 1600 frames are 0.1 s.
TEST(TrackTime, KeepsTheTrackOnTheClock) {
  struct Arrival {
    double elapsed;
    std::int64_t n, drop, fill;
    const char* what;
    bool restart = false;  // a gap fill ran just before
  };
  const std::vector<std::vector<Arrival>> runs = {
      {
          {0.00, 1600, 0, 0, "the first buffer sets the head start"},
          {0.10, 1600, 0, 0, "on time"},
          {0.20, 1600, 0, 0, "on time"},
          {0.22, 1600, 1280, 0, "late audio after the track is full: cut to the clock"},
          {0.40, 1600, 0, 0, "on time again"},
      },
      {
          {0.00, 1600, 0, 0, "first"},
          {0.10, 1600, 0, 0, "on time"},
          // A stall: 2 s later the held audio comes in bursts faster than the clock; nothing filled.
          {2.10, 8000, 0, 0, "catching up"},
          {2.40, 8000, 0, 0, "catching up"},
          {2.70, 8000, 0, 0, "catching up"},
          {2.80, 8000, 0, 0, "caught up"},
          {2.90, 1600, 0, 0, "on time"},
      },
      {
          {0.00, 1600, 0, 0, "first"},
          {0.10, 1600, 0, 0, "on time"},
          // A stall of which the server kept only 1 s: the track stops gaining 1 s short.
          {2.10, 16000, 0, 0, "the held second"},
          {2.20, 1600, 0, 0, "trailing, not gaining"},
          {2.50, 4800, 0, 0, "trailing, not gaining"},
          {2.70, 3200, 0, 16000, "still 1 s short after half a second: the lost second filled"},
          {2.80, 1600, 0, 0, "on time"},
      },
      {
          {0.00, 1600, 0, 0, "first"},
          {0.10, 1600, 0, 0, "on time"},
          // A restart filled the gap up to 1.1 s; the new stream's first buffer, 0.1 s of audio,
          // comes 0.15 s later: placed as the track's first buffer was.
          {1.25, 1600, 0, 800, "the new stream's first buffer", true},
          {1.35, 1600, 0, 0, "on time"},
      },
  };
  for (const auto& run : runs) {
    TrackTime t;
    std::int64_t have = 0;
    for (const Arrival& a : run) {
      if (a.restart) {
        have = t.target(1.1);
        t.restarted();
      }
      const TrackTime::Plan p = t.place(a.elapsed, have, a.n);
      EXPECT_EQ(p.drop, a.drop) << a.what << " at " << a.elapsed;
      EXPECT_EQ(p.fill, a.fill) << a.what << " at " << a.elapsed;
      have += p.fill + a.n - p.drop;
      EXPECT_LE(have, t.target(a.elapsed) + 320) << "ahead of the time at " << a.elapsed;
    }
  }
}

// Interleaved or planar float buffers for the converter.
struct Planar {
  std::vector<std::vector<float>> planes;
  std::vector<const float*> ptrs;
  AudioBuffer buffer;
  Planar(const AudioFormat& f, std::vector<std::vector<float>> p) : planes(std::move(p)) {
    for (auto& v : planes) ptrs.push_back(v.data());
    buffer.format = f;
    buffer.frames =
        static_cast<std::int64_t>(f.interleaved ? planes[0].size() / f.channels : planes[0].size());
    buffer.data = ptrs;
  }
};

std::vector<float> ConvertAll(TrackConverter& c, const AudioFormat& f, const std::vector<float>& mono,
                              std::size_t chunk) {
  std::vector<float> out;
  for (std::size_t i = 0; i < mono.size(); i += chunk) {
    std::vector<float> part(mono.begin() + static_cast<std::ptrdiff_t>(i),
                            mono.begin() + static_cast<std::ptrdiff_t>(std::min(mono.size(), i + chunk)));
    Planar p(f, {part});
    if (auto got = c.convert(p.buffer)) out.insert(out.end(), got->begin(), got->end());
  }
  return out;
}

TEST(TrackConverter, RefusesUnusableFormats) {
  EXPECT_EQ(TrackConverter::make({48000, 2, false, false}), nullptr);  // not float
  EXPECT_EQ(TrackConverter::make({0, 1, true, false}), nullptr);
  EXPECT_EQ(TrackConverter::make({48000, 0, true, false}), nullptr);
  EXPECT_EQ(TrackConverter::make({44100.5, 1, true, false}), nullptr);  // no rational converter
  EXPECT_NE(TrackConverter::make({44100, 1, true, false}), nullptr);
  EXPECT_NE(TrackConverter::make({8000, 6, true, true}), nullptr);
}

TEST(TrackConverter, SixteenKilohertzMonoIsCopiedAndClamped) {
  const AudioFormat f{16000, 1, true, false};
  auto c = TrackConverter::make(f);
  ASSERT_NE(c, nullptr);
  Planar p(f, {{0.25f, 1.0f, -1.5f, std::numeric_limits<float>::quiet_NaN(), -0.125f}});
  auto out = c->convert(p.buffer);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (std::vector<float>{0.25f, CaptureAudio::ceiling, -1.0f, 0.0f, -0.125f}));

  // Another rate or channel count than the converter's, and empty buffers, give nothing.
  Planar other(AudioFormat{48000, 1, true, false}, {{0.1f}});
  EXPECT_FALSE(c->convert(other.buffer));
  Planar stereo(AudioFormat{16000, 2, true, false}, {{0.1f}, {0.1f}});
  EXPECT_FALSE(c->convert(stereo.buffer));
  Planar empty(f, {{}});
  EXPECT_FALSE(c->convert(empty.buffer));
}

TEST(TrackConverter, MixesChannelsDown) {
  // Planar and interleaved stereo at 16 kHz: (L + R) / 2, exactly.
  for (bool interleaved : {false, true}) {
    const AudioFormat f{16000, 2, true, interleaved};
    auto c = TrackConverter::make(f);
    ASSERT_NE(c, nullptr);
    std::optional<Planar> p;
    if (interleaved) {
      p.emplace(f, std::vector<std::vector<float>>{{0.5f, 0.25f, -0.5f, -0.25f}});
    } else {
      p.emplace(f, std::vector<std::vector<float>>{{0.5f, -0.5f}, {0.25f, -0.25f}});
    }
    auto out = c->convert(p->buffer);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, (std::vector<float>{0.375f, -0.375f})) << interleaved;
  }
}

TEST(TrackConverter, ResamplesWithoutHoldingAnythingBack) {
  for (int rate : {48000, 44100, 8000, 96000}) {
    const AudioFormat f{static_cast<double>(rate), 1, true, false};
    const auto mono = fixtures::DC(0.5f, static_cast<std::size_t>(rate));  // one second
    auto whole = TrackConverter::make(f);
    auto chunked = TrackConverter::make(f);
    ASSERT_TRUE(whole && chunked);
    const auto a = ConvertAll(*whole, f, mono, mono.size());
    const auto b = ConvertAll(*chunked, f, mono, 4096);
    // Every input sample is accounted for at once: after n frames, ceil(n x 16000 / rate) came out.
    EXPECT_EQ(a.size(), 16000u) << rate;
    EXPECT_EQ(b, a) << rate;  // chunking changes nothing
    // The filter delays the signal by a few milliseconds; after that a level stays the level.
    for (std::size_t i = 400; i < a.size(); ++i) ASSERT_NEAR(a[i], 0.5f, 1e-3) << rate << " " << i;
  }
  // 4096 frames of 48 kHz stereo: ceil(4096 / 3) frames.
  const AudioFormat f{48000, 2, true, false};
  auto c = TrackConverter::make(f);
  Planar p(f, {fixtures::DC(0.25f, 4096), fixtures::DC(0.25f, 4096)});
  auto out = c->convert(p.buffer);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 1366u);
}

// ---- track files ----

std::vector<float> Exact(std::initializer_list<int> values) {
  std::vector<float> out;
  for (int v : values) out.push_back(static_cast<float>(v) / 32768.0f);
  return out;
}

TEST(TrackFile, IsByteExactWhileOpenAndAfterClose) {
  TempDir dir;
  const std::string path = dir / "mic.caf";
  auto file = TrackFile::create(path);
  ASSERT_TRUE(file) << file.error().Text();
  const auto a = Exact({0, 1, -1, 32767, -32768, 12345});
  const auto b = Exact({-2, 7});
  ASSERT_TRUE((*file)->write(a));
  ASSERT_TRUE((*file)->writeSilence(3, 2));
  ASSERT_TRUE((*file)->write(b));
  EXPECT_EQ((*file)->frames(), 11);

  std::vector<float> all = a;
  all.insert(all.end(), 3, 0.0f);
  all.insert(all.end(), b.begin(), b.end());
  // While recording, every buffer is already in the file and the data size says "to the end".
  fixtures::Layout open;
  open.data_size = fixtures::DataSize::kUnknown;
  EXPECT_EQ(ReadText(path), fixtures::MakeCAF(fixtures::Format{}, all, open).bytes);
  auto track = LoadTrack(path);
  ASSERT_TRUE(track) << track.error().Text();
  EXPECT_EQ(track->Samples, all);

  ASSERT_TRUE((*file)->close());
  EXPECT_EQ(ReadText(path), fixtures::MakeCaptureTrack(all).bytes);
  EXPECT_EQ(store::testing::ModeOf(path), 0600u);
  track = LoadTrack(path);
  ASSERT_TRUE(track);
  EXPECT_EQ(track->Status, TrackStatus::Valid);
  EXPECT_EQ(track->SourceRate, 16000);
  EXPECT_EQ(track->SourceChannels, 1);
  EXPECT_EQ(track->Samples, all);
  EXPECT_FALSE(track->Truncated);
}

TEST(TrackFile, AnEmptyTrackIsAValidFile) {
  TempDir dir;
  auto file = TrackFile::create(dir / "system.caf");
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->close());
  EXPECT_EQ(ReadText(dir / "system.caf"), fixtures::MakeCaptureTrack({}).bytes);
  auto track = LoadTrack(dir / "system.caf");
  ASSERT_TRUE(track);
  EXPECT_EQ(track->Status, TrackStatus::Empty);
}

TEST(TrackFile, ALinkIsNotFollowed) {
  TempDir dir;
  store::testing::WriteText(dir / "target", "keep");
  store::testing::Symlink(dir / "target", dir / "mic.caf");
  EXPECT_FALSE(TrackFile::create(dir / "mic.caf"));
  EXPECT_EQ(ReadText(dir / "target"), "keep");
}

// A full disk, by the file-size limit: the write that does not fit fails, leaves no half sample
// behind, and the audio after it stays aligned.
TEST(TrackFile, AFailedWriteLeavesTheFileAligned) {
  TempDir dir;
  const std::string path = dir / "mic.caf";
  auto file = TrackFile::create(path);
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->write(Exact({1, 2})));

  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit = old;
  limit.rlim_cur = TrackFile::kHeaderBytes + 4 + 3;  // room for one and a half samples more
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  auto failed = (*file)->write(Exact({3, 4, 5}));
  auto silence = (*file)->writeSilence(5, 2);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("write " + path), std::string::npos) << failed.error().Text();
  ASSERT_FALSE(silence);
  EXPECT_EQ((*file)->frames(), 2);
  EXPECT_EQ(std::filesystem::file_size(path), static_cast<std::uintmax_t>(TrackFile::kHeaderBytes + 4));
  ASSERT_TRUE((*file)->write(Exact({6})));
  ASSERT_TRUE((*file)->close());
  auto track = LoadTrack(path);
  ASSERT_TRUE(track);
  EXPECT_EQ(track->Samples, Exact({1, 2, 6}));
}

// Silence goes out in chunks of at most one second; when the disk fills up, the whole chunks
// written before stay.
TEST(TrackFile, SilenceIsWrittenInChunks) {
  TempDir dir;
  const std::string path = dir / "system.caf";
  auto file = TrackFile::create(path);
  ASSERT_TRUE(file);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit = old;
  limit.rlim_cur = TrackFile::kHeaderBytes + 2 * 24'000;  // room for 1.5 s
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  auto st = (*file)->writeSilence(40'000, 16'000);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(st);
  EXPECT_EQ((*file)->frames(), 16'000);
  ASSERT_TRUE((*file)->writeSilence(40'000, 16'000));
  EXPECT_EQ((*file)->frames(), 56'000);
}

}  // namespace
}  // namespace quillon::capturelib
