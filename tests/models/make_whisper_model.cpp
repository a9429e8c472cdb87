// Writes a tiny random-weight whisper model for manual runs and benchmarks:
//   make_whisper_model <path> [pad-to-bytes]
#include <cstdio>
#include <cstdlib>

#include "tests/models/whisper_model.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <path> [pad-to-bytes]\n", argv[0]);
    return 2;
  }
  quillon::testmodels::WhisperModelOptions options;
  if (argc == 3) options.pad_to = std::strtoull(argv[2], nullptr, 10);
  auto size = quillon::testmodels::WriteWhisperModel(argv[1], options);
  if (!size) {
    std::fprintf(stderr, "%s\n", size.error().Text().c_str());
    return 1;
  }
  std::printf("%llu\n", static_cast<unsigned long long>(*size));
  return 0;
}
