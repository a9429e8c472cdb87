#pragma once
// The outside neural-engine encoder of a whisper state: when QUENDRIX_ENCODER names a prepared
// encoder folder, the state's encoder pass is run by a program compiled for the neural engine
// through the dispatch library that QUENDRIX_DYLIB names, instead of the ggml encoder graphs.
// C linkage, so that the speech library's own C and C++ sources can call it alike.
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct whisper_quendrix;

// Loads the encoder in folder `path` for a model whose mel input holds n_mel values and whose
// encoder output holds n_out values. A folder whose ports.txt announces other counts is refused,
// since the encoder output is written into a tensor of exactly n_out values. Null on failure, with
// the reason as one "quendrix: " line on the standard error stream.
struct whisper_quendrix* whisper_quendrix_init(const char* path, size_t n_mel, size_t n_out);

// Releases the compiled program, the dispatch library and the buffers; null is allowed.
void whisper_quendrix_free(struct whisper_quendrix* q);

// Runs the encoder on n_frames x n_bins mel values and writes n_out floats into out. False, with
// out untouched, when the mel does not have the size the encoder was compiled for.
bool whisper_quendrix_encode(struct whisper_quendrix* q, int64_t n_frames, int64_t n_bins, const float* mel,
                             float* out);

#ifdef __cplusplus
}
#endif
