/*
 * Checks the track reader, the resampler and leveling against hand-built files and generated
 * speech. ReadCases builds a table of file shapes that ReadTable runs through Load. Each case
 * gives either the status, 16 kHz sample count and truncation it expects, or the exact error kind
 * and detail, and each writes its bytes into a fresh TempDir first. Other Load tests cover partial
 * frames, open failures, pass-through at 16 kHz, float decoding, stereo mixing and the audibility
 * gate, and compare the CAF module's read-back with Load. The Resampler, GatedSpeechGainDB and
 * Level tests use synthetic data; the Speech fixture runs espeak-ng and sox and skips when either
 * is missing.
 */
#include "engine/audio/audio.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <numbers>
#include <random>

#include "core/audio/caf.h"
#include "engine/audio/internal.h"
#include "tests/fixtures/audio_fixture.h"
#include "tests/fixtures/speech.h"
#include "tests/fixtures/tempdir.h"

extern char** environ;

namespace quillon::audio {
namespace {

namespace fx = quillon::fixtures;
using fx::Container;
using fx::DataSize;

using fx::TempDir;

// Sets only rate, channels, bit depth and the float flag. Endianness, WAVE and CAF options keep
// their fx::Format defaults, so callers change them afterwards when a case needs it.
fx::Format Fmt(double rate, int channels, int bits, bool is_float = false) {
  fx::Format f;
  f.rate = rate;
  f.channels = channels;
  f.bits = bits;
  f.is_float = is_float;
  return f;
}

// 0.1 s of a 440 Hz tone at 16 kHz, mono, 16-bit: loud enough to count as audible.
const std::vector<float>& Tone() {
  // A function-local static, so every case shares one buffer. 1,600 samples at 16 kHz is the
  // 1600-sample count that most Valid cases below expect.
  static const std::vector<float> t = fx::Sine(440, 16000, 1600, 0.5);
  return t;
}

// The reader over every shape of file a recording or a user can leave behind. `frames` is the
// number of 16 kHz samples expected for a track (the fixtures are 16 kHz unless they say otherwise).
struct ReadCase {
  // Also becomes the gtest parameter name, so it may hold only letters, digits and underscores.
  std::string name;
  // Builds the file bytes only when the test runs, not while the table is assembled at
  // instantiation.
  std::function<std::string()> bytes;
  Status status = Status::Valid;
  // Checked only for Valid cases. Every other status must come back with no samples at all.
  std::size_t frames = 0;
  bool truncated = false;
  // A non-empty kind marks an error case; status, frames and truncated are then ignored.
  std::string kind;    // set for an error
  std::string detail;  // set for an error
};

// Both helpers always encode Tone(), so a valid file made with them is expected to yield 1600
// samples.
std::string Caf(const fx::Format& f, const fx::Layout& l = {}) { return fx::MakeCAF(f, Tone(), l).bytes; }
std::string Wav(const fx::Format& f, const fx::Layout& l = {}) { return fx::MakeWAV(f, Tone(), l).bytes; }
// Changes only the declared data size and keeps every other layout field at its default.
fx::Layout Sized(DataSize d) {
  fx::Layout l;
  l.data_size = d;
  return l;
}

ReadCase Ok(std::string name, std::function<std::string()> bytes, Status status, std::size_t frames = 0,
            bool truncated = false) {
  // Leaving kind and detail empty is what makes ReadTable expect a track instead of an error.
  return ReadCase{std::move(name), std::move(bytes), status, frames, truncated, "", ""};
}
ReadCase Err(std::string name, std::function<std::string()> bytes, std::string kind, std::string detail) {
  // Status Absent and zero frames only fill the struct; ReadTable returns before reading them for
  // an error case.
  return ReadCase{std::move(name), std::move(bytes), Status::Absent,   0,
                  false,           std::move(kind),  std::move(detail)};
}

// The CAF file header is 8 bytes (type, version, flags) and the RIFF header 12 (tag, size, form
// type). Cutting at this size leaves a bare header, and cutting two bytes earlier cuts inside it.
std::size_t HeaderSize(Container c) { return c == Container::kCAF ? 8 : 12; }
std::string Prefix(Container c) { return c == Container::kCAF ? "caf_" : "wav_"; }

// Lambdas in the table capture formats and layouts by value, because they run long after this
// function has returned.
std::vector<ReadCase> ReadCases() {
  const fx::Format mono16 = Fmt(16000, 1, 16);
  // Copies the 16 kHz mono 16-bit format and applies one edit, so each error case differs from a
  // valid file in one field.
  auto with = [mono16](std::function<void(fx::Format&)> edit) {
    fx::Format f = mono16;
    edit(f);
    return f;
  };
  // The format is captured by value inside the byte builder, so it outlives this call.
  auto caf_error = [&](std::string name, fx::Format f, std::string kind, std::string detail) {
    return Err(
        std::move(name), [f] { return Caf(f); }, std::move(kind), std::move(detail));
  };
  auto wav_error = [&](std::string name, fx::Format f, std::string kind, std::string detail) {
    return Err(
        std::move(name), [f] { return Wav(f); }, std::move(kind), std::move(detail));
  };
  // Takes the file by value, so the cut never touches the caller's copy.
  auto cut = [](fx::AudioFile f, std::size_t n) { return f.CutAt(n).bytes; };
  // Replaces exactly with.size() bytes starting at the offset, so the file keeps its length and
  // only those bytes change.
  auto patch = [](std::string b, std::size_t at, std::string_view with) {
    return b.replace(at, with.size(), with);
  };

  fx::Layout extras;
  extras.extra_chunk = 5;
  extras.trailing_chunk = true;
  fx::Layout unknown_trailing = Sized(DataSize::kUnknown);
  unknown_trailing.trailing_chunk = true;
  fx::Layout wrong_order;
  wrong_order.data_before_description = true;
  fx::Layout upper;
  upper.caf_file_type = "CAFF";
  fx::Layout v2;
  v2.caf_version = 2;
  fx::Layout one_extra;
  one_extra.extra_chunk = 100;

  std::vector<ReadCase> cases;
  // What both containers must read alike: every accepted encoding, the layouts a recording or a
  // user leaves behind, and the same structural faults (each container naming its own chunk).
  struct Encoding {
    const char* name;
    int bits;
    bool is_float;
    bool little;
  };
  // Six encodings for CAF. The WAVE loop skips the three big-endian ones, so WAVE gets three valid
  // cases.
  const Encoding encodings[] = {{"int16", 16, false, true},     {"int32", 32, false, true},
                                {"float", 32, true, true},      {"int16_be", 16, false, false},
                                {"int32_be", 32, false, false}, {"float_be", 32, true, false}};
  for (Container c : {Container::kCAF, Container::kWAV}) {
    const std::string p = Prefix(c);
    // Binds the container, so one list of cases describes CAF and WAVE alike.
    auto make = [c](const fx::Format& f, const fx::Layout& l = {}) { return fx::Make(c, f, Tone(), l); };
    for (const Encoding& e : encodings) {
      if (c == Container::kWAV && !e.little) continue;  // WAVE samples are always little-endian
      fx::Format f = Fmt(16000, 1, e.bits, e.is_float);
      f.little_endian = e.little;
      // Each encoding of Tone() must decode to all 1600 samples with no truncation.
      cases.push_back(Ok(
          p + e.name, [=] { return make(f).bytes; }, Status::Valid, 1600));
    }
    // The kind is always "format"; only the detail depends on the container, because each names
    // its own chunk.
    auto both_error = [&](std::string name, std::function<std::string()> bytes, std::string caf_detail,
                          std::string wav_detail) {
      cases.push_back(Err(p + name, std::move(bytes), "format",
                          c == Container::kCAF ? std::move(caf_detail) : std::move(wav_detail)));
    };
    // Declared sizes that are zero, unknown or beyond the file still read every sample, but they
    // mark the track truncated.
    cases.insert(
        cases.end(),
        {
            Ok(
                p + "skips_other_chunks_and_stops_after_data", [=] { return make(mono16, extras).bytes; },
                Status::Valid, 1600),
            Ok(
                p + "cut_after_description", [=] { return cut(make(mono16), make(mono16).description_end); },
                Status::Empty),
            Ok(
                p + "cut_inside_a_sample",
                [=] {
                  auto f = make(mono16);
                  // 201 bytes of 16-bit mono data hold 100 whole frames plus one byte. That gives
                  // 100 samples, and the stray byte sets Truncated.
                  return cut(f, f.samples_begin + 201);
                },
                Status::Valid, 100, true),
            Ok(
                p + "data_size_unknown", [=] { return make(mono16, Sized(DataSize::kUnknown)).bytes; },
                Status::Valid, 1600, true),
            Ok(
                p + "data_size_zero", [=] { return make(mono16, Sized(DataSize::kZero)).bytes; },
                Status::Valid, 1600, true),
            Ok(
                p + "data_size_beyond_file", [=] { return make(mono16, Sized(DataSize::kTooLarge)).bytes; },
                Status::Valid, 1600, true),
            // One or two frames at 48 kHz make no sample at 16 kHz, but they are frames: silent.
            Ok(
                p + "too_short_for_one_sample",
                [=] { return fx::Make(c, Fmt(48000, 1, 16), fx::Sine(440, 48000, 2, 0.5)).bytes; },
                Status::Silent),
            Err(
                p + "inconvertible_rate", [=] { return make(with([](auto& f) { f.rate = 8001; })).bytes; },
                "unsupported", "sample rate 8001 is not convertible to 16000"),
        });
    both_error(
        "data_before_description", [=] { return make(mono16, wrong_order).bytes; },
        "CAF data chunk before desc", "WAV data chunk before fmt");
    // The header alone, with no chunk after it, is refused rather than read as an empty track.
    both_error(
        "header_only", [=] { return cut(make(mono16), HeaderSize(c)); },
        "CAF without audio description chunk", "WAV without fmt chunk");
    // Leaves 6 bytes of a CAF header or 10 of a RIFF one. The detail still names the container,
    // while the three-byte file at the end of the table gets the generic detail.
    both_error(
        "header_cut", [=] { return cut(make(mono16), HeaderSize(c) - 2); }, "CAF header cut short",
        "WAV header cut short");
    both_error(
        "description_cut", [=] { return cut(make(mono16), make(mono16).description_end - 6); },
        "CAF desc chunk cut short", "WAV fmt chunk cut short");
    // Cuts 22 bytes past the header, in a file that has an extra chunk. The CAF detail names that
    // chunk by its type, while the WAV detail names none.
    both_error(
        "chunk_cut_before_description", [=] { return cut(make(mono16, one_extra), HeaderSize(c) + 22); },
        "CAF chunk \"free\" cut short", "WAV chunk cut short");
  }
  cases.insert(
      cases.end(),
      {
          // CAF, as the capture library writes it and as a recording cut off leaves it.
          Ok(
              "caf_capture_track", [] { return fx::MakeCaptureTrack(Tone()).bytes; }, Status::Valid, 1600),
          Ok(
              "caf_cut_inside_edit_count",
              [=] {
                auto f = fx::MakeCAF(mono16, Tone());
                // A CAF data chunk starts with a 4-byte edit count before the samples. Stopping
                // inside that count gives an empty track, not an error.
                return cut(f, f.samples_begin - 2);
              },
              Status::Empty),
          // Undeclared data runs to the end of the file, whatever follows.
          Ok(
              "caf_data_size_unknown_reads_to_end", [=] { return Caf(mono16, unknown_trailing); },
              Status::Valid, 1610, true),
          Err(
              "caf_type_in_capitals", [=] { return Caf(mono16, upper); }, "format",
              "not a CAF version 1 file"),
          Err(
              "caf_version_2", [=] { return Caf(mono16, v2); }, "format", "not a CAF version 1 file"),
          Err(
              "caf_desc_size", [=] { return patch(Caf(mono16), 12, std::string("\0\0\0\0\0\0\0\x10", 8)); },
              "format", "bad CAF desc chunk size 16"),
          Err(
              "caf_chunk_of_unknown_length",
              [=] { return patch(Caf(mono16, one_extra), 12, std::string(8, '\xff')); }, "format",
              "CAF chunk \"free\" with unknown length before data"),
          Ok(
              "caf_chunk_cut_after_desc",
              [=] {
                auto f = fx::MakeCAF(mono16, Tone(), one_extra);
                // A chunk cut short after the description ends the track as empty instead of
                // raising the "cut short" error that the same cut before it gives.
                return cut(f, f.description_end + 30);
              },
              Status::Empty),
          Err(
              "caf_odd_chunk_type_quoted",
              [=] { return patch(cut(fx::MakeCAF(mono16, Tone(), one_extra), 30), 8, "a\"\x01\xff"); },
              "format", "CAF chunk \"a\\\"\\x01\\xff\" cut short"),
          caf_error("caf_not_lpcm", with([](auto& f) { f.caf_format_id = "ulaw"; }), "unsupported",
                    "CAF format \"ulaw\" (only linear PCM)"),
          caf_error("caf_fractional_rate", with([](auto& f) { f.rate = 44100.5; }), "unsupported",
                    "sample rate 44100.5"),
          caf_error("caf_rate_too_low", with([](auto& f) { f.rate = 7999; }), "unsupported",
                    "sample rate 7999"),
          caf_error("caf_rate_nan", with([](auto& f) { f.rate = std::nan(""); }), "unsupported",
                    "sample rate NaN"),
          caf_error("caf_rate_huge", with([](auto& f) { f.rate = 1e6; }), "unsupported", "sample rate 1e+06"),
          caf_error("caf_nine_channels", with([](auto& f) { f.channels = 9; }), "unsupported", "9 channels"),
          caf_error("caf_frames_per_packet", with([](auto& f) { f.caf_frames_per_packet = 2; }),
                    "unsupported", "2 frames per packet"),
          caf_error("caf_double_samples", Fmt(16000, 1, 64, true), "unsupported",
                    "sample format float=true bits=64"),
          caf_error("caf_24_bit", Fmt(16000, 1, 24), "unsupported", "sample format float=false bits=24"),
          caf_error("caf_bytes_per_packet", with([](auto& f) { f.bytes_per_frame = 6; }), "unsupported",
                    "6 bytes per packet for 1 channels of 16 bits"),

          // RIFF/WAVE.
          Ok(
              "wav_extensible_float",
              [=] {
                // Uses the comma operator to set three fields in one expression.
                return Wav(with([](auto& f) { f.bits = 32, f.is_float = true, f.wav_extensible = true; }));
              },
              Status::Valid, 1600),
          Err(
              "wav_not_wave", [=] { return patch(Wav(mono16), 8, "AVI "); }, "format",
              "not a RIFF/WAVE file"),
          Err(
              "wav_fmt_size", [=] { return patch(Wav(mono16), 16, std::string("\x0f\0\0\0", 4)); }, "format",
              "bad WAV fmt chunk size 15"),
          wav_error("wav_24_bit", Fmt(16000, 1, 24), "unsupported", "WAV format tag 1 with 24 bits"),
          wav_error("wav_8_bit", Fmt(16000, 1, 8), "unsupported", "WAV format tag 1 with 8 bits"),
          wav_error("wav_double", Fmt(16000, 1, 64, true), "unsupported", "WAV format tag 3 with 64 bits"),
          wav_error("wav_extensible_24_bit", with([](auto& f) { f.bits = 24, f.wav_extensible = true; }),
                    "unsupported", "WAV format tag 1 with 24 bits"),
          wav_error("wav_alaw", with([](auto& f) { f.wav_tag = 6; }), "unsupported",
                    "WAV format tag 6 with 16 bits"),
          wav_error("wav_rate_too_high", with([](auto& f) { f.rate = 192001; }), "unsupported",
                    "sample rate 192001"),
          wav_error("wav_no_channels", with([](auto& f) { f.channels = 0; }), "unsupported", "0 channels"),
          wav_error("wav_block_align", with([](auto& f) { f.channels = 2, f.bytes_per_frame = 6; }),
                    "unsupported", "WAV block align 6 for 2 channels of 16 bits"),

          // Neither.
          Ok(
              "empty_file", [] { return std::string(); }, Status::Empty),
          Err(
              "shorter_than_a_header", [] { return std::string("caf"); }, "format",
              "file shorter than a header"),
          Err(
              "ogg", [] { return std::string("OggS\0\0\0\0\0\0\0\0", 12); }, "format", "neither CAF nor WAV"),
      });
  return cases;
}

class ReadTable : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadTable, StatusOrExactError) {
  const ReadCase& c = GetParam();
  TempDir dir;
  std::string path = dir.Write("track", c.bytes());
  auto t = Load(path);
  if (!c.kind.empty()) {
    // The streamed status is built only when the assertion fails, that is when t holds a track, so
    // t can be dereferenced there.
    ASSERT_FALSE(t.has_value()) << "status " << String(t->Status);
    const audio::Error* e = quillon::As<audio::Error>(t.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Kind, c.kind);
    EXPECT_EQ(e->Message, c.detail);
    EXPECT_EQ(e->Path, path);
    // The whole text is fixed: prefix, kind, detail, then the path in parentheses, with no cause
    // for a format or unsupported error.
    EXPECT_EQ(t.error().Text(), "audio: " + c.kind + ": " + c.detail + " (" + path + ")");
    return;
  }
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(t->Path, path);
  EXPECT_EQ(String(t->Status), String(c.status));
  // Only Valid cases check sample count, truncation and the source description, because every
  // valid table file is 16 kHz mono.
  if (c.status == Status::Valid) {
    EXPECT_EQ(t->Samples.size(), c.frames);
    EXPECT_EQ(t->Truncated, c.truncated);
    EXPECT_EQ(t->SourceRate, 16000);
    EXPECT_EQ(t->SourceChannels, 1);
  } else {
    // This also holds for the table's Silent case, whose two 48 kHz frames make no 16 kHz sample.
    EXPECT_TRUE(t->Samples.empty());
  }
}

// Names each instance after its case, so a failure reports, for example,
// Files/ReadTable.StatusOrExactError/wav_alaw.
INSTANTIATE_TEST_SUITE_P(Files, ReadTable, testing::ValuesIn(ReadCases()),
                         [](const testing::TestParamInfo<ReadCase>& i) { return i.param.name; });

// Sample data of a few bytes, around one frame, in a file whose data chunk declares two frames:
// no whole frame is "empty"; one whole frame, with or without part of the next, is "silent" (a
// track of silence) and truncated; at 48 kHz such frames make no sample at 16 kHz yet still count.
TEST(Load, DataAroundOneFrame) {
  struct Shape {
    const char* name;
    fx::Format format;
    // An example: two frames at 48 kHz give 2 × 16000 / 48000, truncated to 0 samples.
    std::size_t samples_per_frame;  // 16 kHz samples that one input frame gives (0: none for 1 or 2)
  };
  const Shape shapes[] = {{"16kHz mono int16", Fmt(16000, 1, 16), 1},
                          {"48kHz stereo float", Fmt(48000, 2, 32, true), 0}};
  TempDir dir;
  for (Container c : {Container::kCAF, Container::kWAV}) {
    for (const Shape& s : shapes) {
      // Frame size in bytes: 2 for mono int16 and 8 for stereo float.
      const std::size_t frame = static_cast<std::size_t>(s.format.channels * s.format.bits / 8);
      const fx::AudioFile whole = fx::Make(c, s.format, fx::Silence(2, s.format.channels));
      // Byte counts around one and two frames. For mono int16, frame + 1 and 2 × frame − 1 are
      // both 3, so one count repeats.
      for (std::size_t n : {std::size_t{0}, frame - 1, frame, frame + 1, 2 * frame - 1, 2 * frame}) {
        // A partial frame is dropped. For stereo float, 15 bytes give 15 / 8 = 1 frame: silent,
        // truncated and no samples.
        const std::size_t frames = n / frame;
        // A fresh copy each round, so every cut starts from the whole two-frame file.
        fx::AudioFile f = whole;
        auto t = Load(dir.Write("t", f.CutAt(f.samples_begin + n).bytes));
        ASSERT_TRUE(t.has_value()) << t.error().Text();
        SCOPED_TRACE(testing::Message() << Prefix(c) << s.name << ", " << n << " data bytes");
        EXPECT_EQ(String(t->Status), frames == 0 ? "empty" : "silent");
        EXPECT_EQ(t->Samples.size(), frames * s.samples_per_frame);
        // Only the complete two frames that the data chunk declares leave the track untruncated.
        EXPECT_EQ(t->Truncated, n != 2 * frame);
      }
    }
  }
}

TEST(Load, MissingFileIsAbsentAndOtherOpenFailuresAreErrors) {
  TempDir dir;
  // A missing path is a track with status Absent and no source description, not an error.
  auto t = Load(dir / "nothing.caf");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Status, Status::Absent);
  EXPECT_EQ(t->SourceRate, 0);

  // A path through a regular file is not "absent": something is wrong with it.
  std::string file = dir.Write("plain", "x");
  // Opening a path below a regular file fails with ENOTDIR, which must surface as an io error
  // carrying the errno as its cause.
  auto bad = Load(file + "/mic.caf");
  ASSERT_FALSE(bad.has_value());
  const audio::Error* e = quillon::As<audio::Error>(bad.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Kind, "io");
  EXPECT_EQ(e->Message, "open");
  ASSERT_NE(bad.error().Cause(), nullptr);
  ASSERT_NE(quillon::As<quillon::Errno>(bad.error()), nullptr);
  EXPECT_EQ(quillon::As<quillon::Errno>(bad.error())->code, ENOTDIR);
  // The system error's own text follows the path after a colon.
  EXPECT_EQ(bad.error().Text(), "audio: io: open (" + file + "/mic.caf): " + bad.error().Cause()->Text());
}

TEST(Load, FolderIsAFormatError) {
  TempDir dir;
  std::string folder = dir / "audio";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // Opening a directory succeeds, but it holds no audio, so the kind is format, not io.
  auto t = Load(folder);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Text(), "audio: format: is a directory (" + folder + ")");
}

TEST(Load, SixteenKilohertzPassesUnchanged) {
  std::vector<float> in;
  // Every value is a multiple of 1/32768, which both 16- and 32-bit integers hold exactly, so the
  // test can require equality.
  for (int k = -32768; k < 32768; k += 97) in.push_back(static_cast<float>(k) / 32768.0f);
  for (bool little : {true, false}) {
    for (int bits : {16, 32}) {
      fx::Format f = Fmt(16000, 1, bits);
      f.little_endian = little;
      TempDir dir;
      auto t = Load(dir.Write("a.caf", fx::MakeCAF(f, in).bytes));
      ASSERT_TRUE(t.has_value()) << t.error().Text();
      // At 16 kHz no resampling takes place, so the decoded floats come back bit for bit in both
      // byte orders.
      EXPECT_EQ(t->Samples, in) << "bits " << bits << " little " << little;
      EXPECT_FALSE(t->Truncated);
    }
  }
}

TEST(Load, SixteenBitDataEndingInAnOddByteDropsIt) {
  TempDir dir;
  auto f = fx::MakeCaptureTrack(Tone());
  // The appended byte is half of a 16-bit sample.
  std::string bytes = f.bytes + "\x7f";
  // Declared size covers the odd byte as well.
  bytes[f.samples_begin - 5] = static_cast<char>(bytes[f.samples_begin - 5] + 1);
  auto t = Load(dir.Write("odd.caf", bytes));
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(t->Samples.size(), 1600u);
  // The lone byte is dropped, and the track is still marked truncated.
  EXPECT_TRUE(t->Truncated);
}

TEST(Load, FloatGarbageDecodesAsZero) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> in = {0.25f, std::nanf(""), 1e7f, -inf, inf, -0.5f, 999999.0f};
  for (bool little : {true, false}) {
    fx::Format f = Fmt(16000, 1, 32, true);
    f.little_endian = little;
    TempDir dir;
    auto t = Load(dir.Write("f.caf", fx::MakeCAF(f, in).bytes));
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    // NaN, infinities and 1e7 decode as zero, while 999999 passes unchanged, so the cut-off lies
    // between those magnitudes.
    EXPECT_THAT(t->Samples, testing::ElementsAre(0.25f, 0.0f, 0.0f, 0.0f, 0.0f, -0.5f, 999999.0f));
  }
}

TEST(Load, StereoIsTheResampledMeanOfBothChannels) {
  // Left a tone, right a constant: a reader that took one channel or summed without halving fails.
  const std::size_t frames = 48000;
  // The expected mix is computed in float as (left + right) × 0.5, the same way for every frame.
  std::vector<float> stereo(frames * 2), mean(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    stereo[2 * i] =
        static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 300 * static_cast<double>(i) / 48000));
    stereo[2 * i + 1] = 0.25f;
    mean[i] = (stereo[2 * i] + stereo[2 * i + 1]) * 0.5f;
  }
  // The expected samples come from a resampler built just as New builds it by default and fed the
  // mixed signal, so equality below is exact, not approximate.
  auto rs = Resampler::New(48000, 16000);
  ASSERT_TRUE(rs.has_value());
  std::vector<float> want;
  rs->Push(mean, want);
  rs->Drain(want);

  for (Container c : {Container::kCAF, Container::kWAV}) {
    TempDir dir;
    auto t = Load(dir.Write("s", fx::Make(c, Fmt(48000, 2, 32, true), stereo).bytes));
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    EXPECT_EQ(t->SourceRate, 48000);
    EXPECT_EQ(t->SourceChannels, 2);
    // One second at 48 kHz, 48000 frames, gives 48000 × 16000 / 48000 = 16000 samples.
    ASSERT_EQ(t->Samples.size(), 16000u);
    EXPECT_EQ(t->Samples, want);
  }
}

TEST(Load, AudibilityThreshold) {
  // A block's mean square must exceed 1e-6 (-60 dBFS); float samples avoid quantisation.
  struct Case {
    float dc;
    Status want;
  };
  // 0.00099 squared is 9.8e-7, under 1e-6, so the track is silent; 0.00101 squared is 1.02e-6, so
  // it is valid.
  for (Case c : {Case{0.0f, Status::Silent}, Case{0.00099f, Status::Silent}, Case{0.00101f, Status::Valid}}) {
    // Two seconds: five blocks of 6400 samples.
    std::vector<float> in(16000 * 2, 0.0f);
    // One 0.4 s block at the level under test, in the middle of silence.
    std::fill(in.begin() + 6400, in.begin() + 12800, c.dc);
    TempDir dir;
    auto t = Load(dir.Write("a.caf", fx::MakeCAF(Fmt(16000, 1, 32, true), in).bytes));
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(String(t->Status), String(c.want)) << c.dc;
    EXPECT_EQ(t->Samples.size(), in.size());
  }
}

TEST(Load, FortyFourOneKilohertzIsAccepted) {
  TempDir dir;
  auto t = Load(dir.Write("a.wav", fx::MakeWAV(Fmt(44100, 1, 16), fx::Sine(1000, 44100, 44100, 0.5)).bytes));
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  // 44100 input samples give 44100 × 16000 / 44100 = 16000 samples.
  EXPECT_EQ(t->Samples.size(), 16000u);
  EXPECT_EQ(t->Status, Status::Valid);
}

// The CAF module's read-back of a track file agrees with the reader on the files a recording
// leaves behind, and refuses what is not a track.
TEST(TrackFile, ReadBackAgreesWithTheReader) {
  struct Case {
    const char* name;
    std::function<std::string()> bytes;
    bool truncated;
    const char* error;  // set when the read-back refuses the file
  };
  // The default format is the one the read-back takes as a track. A 48 kHz file is refused as "not
  // the track format".
  const fx::Format track;
  auto cut = [](fx::AudioFile f, std::size_t n) { return f.CutAt(n).bytes; };
  fx::Layout extra;
  extra.extra_chunk = 3;
  const Case cases[] = {
      {"closed", [] { return fx::MakeCaptureTrack(Tone()).bytes; }, false, nullptr},
      {"recording", [] { return fx::MakeCAF(fx::Format{}, Tone(), Sized(DataSize::kUnknown)).bytes; }, true,
       nullptr},
      {"other_chunks", [=] { return fx::MakeCAF(track, Tone(), extra).bytes; }, false, nullptr},
      {"cut_inside_a_sample",
       [=] {
         auto f = fx::MakeCaptureTrack(Tone());
         return cut(f, f.samples_begin + 201);
       },
       true, nullptr},
      {"cut_after_description",
       [=] {
         auto f = fx::MakeCaptureTrack(Tone());
         // The read-back accepts a file cut right after its description and marks it truncated,
         // while Load calls it empty. Both hold no samples.
         return cut(f, f.description_end);
       },
       true, nullptr},
      {"version_2",
       [] {
         fx::Layout l;
         l.caf_version = 2;
         return fx::MakeCAF(fx::Format{}, Tone(), l).bytes;
       },
       false, "caf: not a CAF version 1 file"},
      {"other_format", [] { return fx::MakeCAF(Fmt(48000, 1, 16), Tone()).bytes; }, false,
       "caf: not the track format"},
      {"data_before_description",
       [] {
         fx::Layout l;
         l.data_before_description = true;
         return fx::MakeCAF(fx::Format{}, Tone(), l).bytes;
       },
       false, "caf: data before the description"},
      {"header_only", [=] { return cut(fx::MakeCaptureTrack(Tone()), 8); }, false, "caf: no description"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write("t.caf", c.bytes());
    auto got = caf::ReadTrackFile(path);
    if (c.error != nullptr) {
      ASSERT_FALSE(got.has_value());
      // The read-back's errors carry the prefix "caf" and the path in parentheses.
      EXPECT_EQ(got.error().Text(), std::string(c.error) + " (" + path + ")");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    auto loaded = Load(path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
    // On every accepted file, both readers must produce identical samples.
    EXPECT_EQ(got->samples, loaded->Samples);
    EXPECT_EQ(got->truncated, c.truncated);
  }
}

TEST(StatusText, Names) {
  EXPECT_EQ(String(Status::Absent), "absent");
  EXPECT_EQ(String(Status::Empty), "empty");
  EXPECT_EQ(String(Status::Silent), "silent");
  EXPECT_EQ(String(Status::Valid), "valid");
  // A value outside the four statuses prints its number.
  EXPECT_EQ(String(static_cast<Status>(7)), "Status(7)");
}

TEST(Formatting, GoStyleFloats) {
  EXPECT_EQ(FormatFloat(44100.5), "44100.5");
  EXPECT_EQ(FormatFloat(7999), "7999");
  EXPECT_EQ(FormatFloat(192001), "192001");
  // Six-digit values print in full and seven-digit ones switch to exponent form with at least two
  // exponent digits.
  EXPECT_EQ(FormatFloat(1234567), "1.234567e+06");
  EXPECT_EQ(FormatFloat(0.00001), "1e-05");
  EXPECT_EQ(FormatFloat(-0.5), "-0.5");
  EXPECT_EQ(FormatFloat(-std::numeric_limits<double>::infinity()), "-Inf");
}

// ---- Resampler ----

const int kRates[] = {8000, 11025, 12000, 22050, 24000, 32000, 44100, 48000, 88200, 96000, 192000};

TEST(Resampler, OutputCountIsExact) {
  for (int rate : kRates) {
    for (std::size_t n : {0u, 1u, 2u, 3u, 7u, 441u, 1000u, 44101u}) {
      auto rs = Resampler::New(rate, 16000);
      ASSERT_TRUE(rs.has_value()) << rate;
      std::vector<float> in(n, 0.5f), out;
      rs->Push(in, out);
      rs->Drain(out);
      // The count is n × 16000 / rate, rounded down. For example, 7 samples at 48 kHz give 2, and
      // 44101 at 44100 give 16000.
      EXPECT_EQ(out.size(), n * 16000 / static_cast<std::size_t>(rate)) << rate << " Hz, " << n << " samples";
    }
  }
}

TEST(Resampler, DCStaysDC) {
  for (int rate : kRates) {
    auto rs = Resampler::New(rate, 16000);
    ASSERT_TRUE(rs.has_value());
    // One second of constant input at each rate.
    std::vector<float> in(static_cast<std::size_t>(rate), -0.7f), out;
    rs->Push(in, out);
    rs->Drain(out);
    // Away from both ends, where the window reaches outside the input.
    for (std::size_t i = 100; i + 100 < out.size(); ++i)
      ASSERT_NEAR(out[i], -0.7f, 2e-6) << rate << " Hz at " << i;
  }
}

// The kernels this processor can run: the baseline always, AVX2 where it has it.
std::vector<Kernel> Kernels() {
  // The baseline kernel is always listed, so the chunking test runs on every processor.
  std::vector<Kernel> k = {Kernel::kBaseline};
  if (HasAVX2()) k.push_back(Kernel::kAVX2);
  return k;
}

TEST(Resampler, ChunkingDoesNotChangeTheOutput) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> noise(-1, 1);
  for (Kernel kernel : Kernels()) {
    for (int rate : {8000, 22050, 44100, 48000, 16000}) {
      SCOPED_TRACE(kernel == Kernel::kAVX2 ? "AVX2 kernel" : "baseline kernel");
      std::vector<float> in(static_cast<std::size_t>(rate) / 2);
      for (float& v : in) v = noise(rng);
      auto whole = Resampler::New(rate, 16000, kernel);
      std::vector<float> a;
      whole->Push(in, a);
      whole->Drain(a);

      auto single = Resampler::New(rate, 16000, kernel);
      std::vector<float> b;
      // One sample per push, the finest possible split.
      for (float v : in) single->Push(std::span<const float>(&v, 1), b);
      single->Drain(b);

      auto ragged = Resampler::New(rate, 16000, kernel);
      std::vector<float> c;
      // Lengths include zero, so empty pushes must leave the state as it was.
      std::uniform_int_distribution<std::size_t> len(0, 5000);
      for (std::size_t at = 0; at < in.size();) {
        std::size_t k = std::min(len(rng), in.size() - at);
        ragged->Push(std::span<const float>(in).subspan(at, k), c);
        at += k;
      }
      ragged->Drain(c);

      // Exact equality: output may not depend on how the input was split, for either kernel.
      EXPECT_EQ(a, b) << rate;
      EXPECT_EQ(a, c) << rate;
    }
  }
}

// The AVX2 kernel rounds once per multiply-add and sums in another order than the baseline: the two
// agree within 1e-5 (-100 dBFS, a third of one 16-bit step) on full-scale noise, at every rate.
TEST(Resampler, KernelsAgreeWithinTolerance) {
  if (!HasAVX2()) GTEST_SKIP() << "no AVX2 and FMA here";
  // The default kernel must be AVX2 wherever AVX2 is present.
  EXPECT_EQ(Resampler::New(48000, 16000)->kernel(), Kernel::kAVX2);  // chosen by default
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> noise(-1, 1);
  for (int rate : kRates) {
    std::vector<float> in(static_cast<std::size_t>(rate) / 4);
    for (float& v : in) v = noise(rng);
    std::vector<float> base, fast;
    auto b = Resampler::New(rate, 16000, Kernel::kBaseline);
    auto f = Resampler::New(rate, 16000, Kernel::kAVX2);
    b->Push(in, base);
    b->Drain(base);
    f->Push(in, fast);
    f->Drain(fast);
    ASSERT_EQ(base.size(), fast.size()) << rate;
    float worst = 0;
    for (std::size_t i = 0; i < base.size(); ++i) worst = std::max(worst, std::fabs(base[i] - fast[i]));
    EXPECT_LE(worst, 1e-5f) << rate << " Hz";
    // A difference of zero would mean the AVX2 path never ran.
    EXPECT_GT(worst, 0.0f) << rate << " Hz: the two kernels are expected to differ in their rounding";
  }
}

TEST(Resampler, KeepsTheTimingOfATone) {
  // Output n must lie at input time n / 16000 s: a 1 kHz tone comes out as the same tone, no delay.
  for (int rate : {44100, 48000, 8000, 22050}) {
    auto rs = Resampler::New(rate, 16000);
    std::vector<float> in = fx::Sine(1000, rate, static_cast<std::size_t>(rate), 0.5), out;
    rs->Push(in, out);
    rs->Drain(out);
    // Skips 200 outputs at each end, where the filter reaches past the input.
    for (std::size_t n = 200; n + 200 < out.size(); ++n) {
      double want = 0.5 * std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(n) / 16000);
      ASSERT_NEAR(out[n], want, 2e-3) << rate << " Hz at " << n;
    }
  }
}

TEST(Resampler, RemovesWhatWouldAlias) {
  // 12 kHz is above the 8 kHz Nyquist limit of the output; without filtering it folds to 4 kHz.
  auto rs = Resampler::New(48000, 16000);
  // One second of a 12 kHz tone at 48 kHz.
  std::vector<float> in = fx::Sine(12000, 48000, 48000, 0.5), out;
  rs->Push(in, out);
  rs->Drain(out);
  double ms = 0;
  for (std::size_t i = 200; i + 200 < out.size(); ++i) ms += out[i] * out[i];
  // Divides by the number of samples actually summed: the output length minus the 400 skipped at
  // the ends.
  ms /= static_cast<double>(out.size() - 400);
  // The input tone's amplitude of 0.5 gives a mean square of 0.125, and the residue must stay more
  // than 60 dB below it.
  EXPECT_LT(10 * std::log10(ms / 0.125), -60) << "alias energy relative to the input tone";
}

TEST(Resampler, RefusesRatesItCannotConvert) {
  auto a = Resampler::New(8001, 16000);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().Text(), "sample rate 8001 is not convertible to 16000");
  auto b = Resampler::New(0, 16000);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().Text(), "bad sample rates 0 -> 16000");
  // Equal rates build a resampler that passes samples through.
  EXPECT_TRUE(Resampler::New(16000, 16000)->PassThrough());
}

// ---- Level ----

double DB(double db) { return std::pow(10.0, db / 10); }  // dB to a mean square

// Each gain is derived from the mean of the kept blocks' mean squares, not from their dB levels.
TEST(GatedSpeechGain, Table) {
  struct Case {
    std::string name;
    std::vector<double> ms;
    double target;
    double want;
  };
  const Case cases[] = {
      {"no blocks", {}, -23, 0},
      {"all below the absolute gate", {1e-6, 0, 5e-7}, -23, 0},
      {"one block at -20 to -20", {DB(-20)}, -20, 0},
      {"down by 3 dB", {DB(-20), DB(-20)}, -23, -3},
      {"silence and quiet noise are gated out", {0, DB(-20), 1e-7, DB(-20), DB(-45), 0}, -23, -3},
      {"mean of the kept mean squares",
       {DB(-20), DB(-26)},
       -20,
       -20 - 10 * std::log10((DB(-20) + DB(-26)) / 2)},
      {"boost limited to 30 dB", {DB(-55)}, -10, 30},
      {"cut limited to 20 dB", {DB(0)}, -40, -20},
  };
  for (const Case& c : cases) EXPECT_NEAR(GatedSpeechGainDB(c.ms, c.target), c.want, 1e-9) << c.name;
}

// Sets only status and samples. Path, source description and level fields keep their defaults.
Track ValidTrack(std::vector<float> samples) {
  Track t;
  t.Status = Status::Valid;
  t.Samples = std::move(samples);
  return t;
}

TEST(Level, AppliesOnlyWhenAskedAndWorthIt) {
  // A full-scale-ish square wave at -20 dBFS (mean square 0.01).
  std::vector<float> quiet(32000, 0.1f);
  for (std::size_t i = 0; i < quiet.size(); i += 2) quiet[i] = -0.1f;

  Track off = ValidTrack(quiet);
  // With normalize off, nothing is measured: gain 0, not applied, and the samples are left as they
  // were.
  EXPECT_EQ(Level(off, false, -10), std::make_pair(0.0, false));
  EXPECT_EQ(off.GainDB, 0);
  EXPECT_EQ(off.Samples, quiet);

  Track silent = ValidTrack(quiet);
  silent.Status = Status::Silent;
  // Only a valid track is leveled. A silent one returns (0, false) whatever its samples.
  EXPECT_EQ(Level(silent, true, -10), std::make_pair(0.0, false));

  Track close = ValidTrack(quiet);
  // A −0.4 dB gain is under 0.5 dB, so it is recorded in GainDB but not applied.
  auto [g, applied] = Level(close, true, -20.4);
  EXPECT_NEAR(g, -0.4, 1e-4);
  EXPECT_FALSE(applied);
  EXPECT_NEAR(close.GainDB, -0.4, 1e-4);
  EXPECT_FALSE(close.Leveled);
  EXPECT_EQ(close.Samples, quiet);

  Track raised = ValidTrack(quiet);
  auto [g2, applied2] = Level(raised, true, -14);
  EXPECT_NEAR(g2, 6, 1e-4);
  EXPECT_TRUE(applied2);
  EXPECT_TRUE(raised.Leveled);
  // +6 dB scales by 10^(6/20), about 1.995, so 0.1 becomes about 0.1995.
  EXPECT_NEAR(raised.Samples[1], 0.1f * std::pow(10.0f, 6 / 20.0f), 1e-6);
}

TEST(Level, LimitsAndClamps) {
  std::vector<float> loud(32000);
  for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = (i % 2 != 0) ? 0.9f : -0.9f;
  Track down = ValidTrack(loud);
  // ±0.9 has a level of about −0.9 dBFS. Reaching −60 would need about −59 dB, which is limited to
  // −20 and scales 0.9 to 0.09.
  EXPECT_EQ(Level(down, true, -60).first, -20);
  EXPECT_NEAR(down.Samples[1], 0.09f, 1e-6);

  std::vector<float> faint(32000);
  for (std::size_t i = 0; i < faint.size(); ++i) faint[i] = (i % 2 != 0) ? 0.002f : -0.002f;
  faint[5] = 0.5f;  // a click that the boost drives past full scale
  Track up = ValidTrack(faint);
  // ±0.002 sits near −54 dBFS. The +54 dB needed is limited to +30, a factor of 10^1.5 (about
  // 31.6).
  EXPECT_EQ(Level(up, true, 0).first, 30);
  EXPECT_NEAR(up.Samples[1], 0.002f * std::pow(10.0f, 1.5f), 1e-6);
  // 0.5 × 31.6 is about 15.8, which is clamped to full scale.
  EXPECT_EQ(up.Samples[5], 1.0f);
}

// ---- Real speech, spoken by espeak-ng and reshaped by sox ----

class Speech : public testing::Test {
 protected:
  void SetUp() override {
    // Both tools are looked up on PATH; if either is missing, every Speech test skips.
    espeak_ = fixtures::FindTool("espeak-ng");
    sox_ = fixtures::FindTool("sox");
    if (espeak_.empty() || sox_.empty())
      GTEST_SKIP() << "needs espeak-ng and sox on PATH (scripts/setup installs them)";
    speech_ = dir_ / "speech.wav";
    // espeak-ng writes the spoken sentence as a WAVE file, which is the source for every variant.
    ASSERT_EQ(
        fixtures::RunTool({espeak_, "-w", speech_,
                           "The quick brown fox jumps over the lazy dog. We will meet again on Tuesday."}),
        0);
  }
  // Follows sox's argument order: input, then output format options, then the output path, then
  // effects.
  std::string Sox(const std::string& out, std::vector<std::string> effects,
                  std::vector<std::string> format = {}) {
    std::vector<std::string> argv = {sox_, speech_};
    argv.insert(argv.end(), format.begin(), format.end());
    argv.push_back(dir_ / out);
    argv.insert(argv.end(), effects.begin(), effects.end());
    EXPECT_EQ(fixtures::RunTool(argv), 0) << out;
    return dir_ / out;
  }
  // The gated level of a track, in dBFS.
  static double SpeechLevel(const Track& t) { return -GatedSpeechGainDB(BlockMeanSquares(t.Samples), 0); }

  TempDir dir_;
  std::string espeak_, sox_, speech_;
};

TEST_F(Speech, NormalisesToTheTarget) {
  auto t = Prepare(speech_, true, -26);
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(t->Status, Status::Valid);
  // espeak-ng's output is expected at 22050 Hz, so the path goes through the resampler.
  EXPECT_EQ(t->SourceRate, 22050);
  EXPECT_TRUE(t->Leveled);
  EXPECT_NEAR(SpeechLevel(*t), -26, 0.2);
}

TEST_F(Speech, SilenceAroundQuietSpeechDoesNotChangeItsLevel) {
  // 24 dB quieter with 4 s of silence on each side: the gate must ignore the silence, so the gain
  // rises by the same 24 dB and the result lands on the target again.
  auto plain = Prepare(speech_, true, -26);
  // Lowers the speech by 24 dB and adds 4 s of silence at each end.
  auto padded = Prepare(Sox("padded.wav", {"vol", "-24dB", "pad", "4", "4"}), true, -26);
  ASSERT_TRUE(plain.has_value() && padded.has_value());
  // The gain must grow by 24 dB, within 1 dB, so the added silence cannot have pulled the measured
  // level down.
  EXPECT_NEAR(padded->GainDB - plain->GainDB, 24, 1.0);
  EXPECT_NEAR(SpeechLevel(*padded), -26, 1.0);
}

TEST_F(Speech, FortyEightKilohertzStereoFloatCAFReadsLikeTheOriginal) {
  // A CAF written by another program (with its own extra chunks, big-endian floats).
  std::string caf = Sox("speech.caf", {}, {"-r", "48000", "-c", "2", "-e", "floating-point", "-b", "32"});
  auto original = Load(speech_);
  auto converted = Load(caf);
  ASSERT_TRUE(original.has_value() && converted.has_value()) << (converted ? "" : converted.error().Text());
  EXPECT_EQ(converted->SourceRate, 48000);
  EXPECT_EQ(converted->SourceChannels, 2);
  EXPECT_FALSE(converted->Truncated);
  // The two resampling paths may differ in length by at most 16 samples, which is 1 ms at 16 kHz.
  EXPECT_NEAR(static_cast<double>(converted->Samples.size()), static_cast<double>(original->Samples.size()),
              16);
  EXPECT_NEAR(SpeechLevel(*converted), SpeechLevel(*original), 0.1);
}

TEST_F(Speech, ExtremeLevelsAreLimited) {
  // At −40 dB the speech needs more than the 30 dB limit to reach −10, so the gain stops at 30.
  auto faint = Prepare(Sox("faint.wav", {"vol", "-40dB"}), true, -10);
  ASSERT_TRUE(faint.has_value());
  EXPECT_EQ(faint->GainDB, 30);
  EXPECT_TRUE(faint->Leveled);

  // The target of −60 needs more cut than allowed, so the gain stops at −20.
  auto loud = Prepare(speech_, true, -60);
  ASSERT_TRUE(loud.has_value());
  EXPECT_EQ(loud->GainDB, -20);
  // After the cut, every sample must lie within full scale.
  for (float s : loud->Samples) ASSERT_LE(std::fabs(s), 1.0f);
}

}  // namespace
}  // namespace quillon::audio
