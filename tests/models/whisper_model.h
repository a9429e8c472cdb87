#pragma once
// Writes a tiny whisper model in the ggml file format that whisper.cpp loads: the real magic,
// hyper-parameters, mel filters, vocabulary and every tensor with the name and shape whisper.cpp
// expects, filled with seeded random weights. It recognises nothing; it exists so that tests and
// benchmarks can drive the real library end to end in well under a second per call.
#include <cstdint>
#include <string>

#include "common/error/error.h"

namespace quillon::testmodels {

// How the large weight matrices are stored: 16-bit floats, or ggml's 5-bit blocks (q5_0, the type
// of the product's model). Biases, norms and positions stay 32-bit and the convolutions 16-bit,
// as in the real files.
enum class WeightType { F16, Q5_0 };

struct WhisperModelOptions {
  // Model widths. The audio context (1,500 frames, 30 s) and the text context (448) are those of
  // the real models, so that token ids, language ids and timestamps mean what they mean there.
  int32_t audio_state = 64;
  int32_t audio_heads = 2;
  int32_t audio_layers = 1;
  int32_t text_state = 64;
  int32_t text_heads = 2;
  int32_t text_layers = 1;
  int32_t mels = 80;      // 128 for the large-v3 models
  int32_t vocab = 51865;  // multilingual: 99 languages; 51866 (100 languages) for large-v3
  WeightType weights = WeightType::F16;
  // When above 0, the decoder is steered to write about this many sure, varied text tokens per
  // window and then end it, as a trained model does with speech. At 0 it stays unsure and ends
  // after a few tokens, which keeps tests short.
  int32_t text_tokens = 0;
  uint32_t seed = 1;
  // When larger than the natural size, the file is grown to exactly this many bytes while staying
  // loadable (the extra bytes lengthen one vocabulary entry). Lets tests produce a model of the
  // size a check pins.
  uint64_t pad_to = 0;
};

// The widths of published models, for benchmarks: whisper's tiny and base (f16), and
// large-v3-turbo in q5_0 like the model the product downloads.
WhisperModelOptions TinyModel();
WhisperModelOptions BaseModel();
WhisperModelOptions LargeV3TurboModel();

// For __lsan_default_suppressions of tests that drive the real whisper library: whisper.cpp keeps
// a few MB when it refuses a model file halfway through its tensors (a ggml context and its
// buffer), which a sanitizer build reports as a leak of the library, not of ours. The library is
// built without frame pointers, so the report stops at these ggml functions; a context we failed
// to free would still show as the library's own allocations under whisper_init.
inline constexpr char kWhisperLeakSuppressions[] =
    "leak:ggml_init\nleak:ggml_aligned_malloc\nleak:ggml_backend_buffer_init\n";

// Creates (or replaces) the file at path, mode 0600, and returns its size in bytes.
Result<uint64_t> WriteWhisperModel(const std::string& path, const WhisperModelOptions& options = {});

}  // namespace quillon::testmodels
