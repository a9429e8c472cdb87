#pragma once
// The small C layer between the binding and the whisper library: it builds the library's
// parameter records, installs the abort and encoder-begin callbacks and silences the library's
// log. Called only by the binding, after brindle_use has been given the checked library.
#include "engine/asr/whispercpp/api.h"

extern "C" {

// The library every other glue function calls; set once before any of them is used.
void brindle_use(const quillon::whispercpp::internal::Api* api);

// Library context for the model at path (NUL-terminated UTF-8), without a state, or null.
whisper_context* brindle_init(const char* path, bool gpu, bool flash_attn);

// Runs a full recognition on one state of ctx with the binding's fixed settings; returns the
// library's code.
int brindle_full(whisper_context* ctx, whisper_state* state, const float* samples, int n_samples,
                 const char* language, int n_threads, int beam_size, bool token_timestamps,
                 float no_speech_thold, float logprob_thold, float entropy_thold, float temperature_inc,
                 int* abort_flag);

// Whether the abort flag is set; also the library's abort callback.
bool brindle_abort(void* abort_flag);

void brindle_set_flag(int* abort_flag, int value);

// Installs a log callback that drops every message of the library (and of its ggml).
void brindle_silence_logs(void);

}  // extern "C"
