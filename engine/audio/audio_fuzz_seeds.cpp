// Seeds of audio_fuzz: CAF and WAVE files of every accepted encoding, and the same files cut after
// their description, inside a sample, with undeclared or overstated data sizes, with chunks around
// the audio, and at the edges of the accepted rates and channel counts.
#include <vector>

#include "tests/fixtures/audio_fixture.h"
#include "tests/fixtures/fuzz_seeds.h"

namespace {

using namespace quillon::fixtures;

struct Encoding {
  int bits;
  bool is_float;
  bool little;
};

void AddVariants(SeedWriter& w, Container c, const Format& f, const std::vector<float>& samples) {
  const AudioFile whole = Make(c, f, samples);
  w.Add(whole.bytes);
  w.Add(AudioFile(whole).CutAt(whole.description_end).bytes);
  w.Add(
      AudioFile(whole).CutAt(whole.samples_begin + (whole.samples_end - whole.samples_begin) / 2 + 1).bytes);
  for (DataSize d : {DataSize::kZero, DataSize::kUnknown, DataSize::kTooLarge}) {
    w.Add(Make(c, f, samples, Layout{.data_size = d}).bytes);
  }
  w.Add(Make(c, f, samples, Layout{.extra_chunk = 7, .trailing_chunk = true}).bytes);
}

}  // namespace

int main(int argc, char** argv) {
  return SeedsMain(argc, argv, [](SeedWriter& w) {
    const Encoding encodings[] = {{16, false, true},  {32, false, true},  {32, true, true},
                                  {16, false, false}, {32, false, false}, {32, true, false}};
    for (Container c : {Container::kCAF, Container::kWAV}) {
      for (const Encoding& e : encodings) {
        if (c == Container::kWAV && !e.little) continue;  // WAVE samples are always little-endian
        for (int channels : {1, 2}) {
          Format f{.rate = channels == 1 ? 16000.0 : 48000.0,
                   .channels = channels,
                   .bits = e.bits,
                   .is_float = e.is_float,
                   .little_endian = e.little};
          AddVariants(w, c, f, Sine(440, f.rate, 96, 0.5, channels));
        }
      }
      // The edges of what is accepted: lowest and highest rates, a ratio with many phases, eight
      // channels, and a description that is refused.
      for (double rate : {8000.0, 44100.0, 192000.0}) {
        w.Add(Make(c, Format{.rate = rate}, Sine(300, rate, 64, 0.3)).bytes);
      }
      w.Add(Make(c, Format{.channels = 8}, Sine(300, 16000, 16, 0.3, 8)).bytes);
      w.Add(Make(c, Format{.bits = 24}, Sine(300, 16000, 16, 0.3)).bytes);
      w.Add(Make(c, Format{}, Sine(300, 16000, 16, 0.3), Layout{.data_before_description = true}).bytes);
    }
    w.Add(MakeWAV(Format{.bits = 32, .is_float = true, .wav_extensible = true}, Sine(300, 16000, 64, 0.3))
              .bytes);
    w.Add(MakeCaptureTrack(Sine(300, 16000, 256, 0.3)).bytes);
  });
}
