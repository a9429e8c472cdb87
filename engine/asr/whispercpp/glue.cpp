/*
 * Forwards calls to the library table set by brindle_use, which must come first since every other
 * function dereferences it unchecked. brindle_full starts from the library's defaults for the
 * chosen strategy, overrides the binding's settings and wires one int flag to both the abort and
 * encoder-begin callbacks; brindle_set_flag writes that flag with release order and LoadFlag reads
 * it with acquire.
 */
#include "engine/asr/whispercpp/glue.h"

#include <atomic>

namespace {

const quillon::whispercpp::internal::Api* g_api = nullptr;

// The flag is written by the thread that asks for the abort and read by the library's worker
// threads, so every access is atomic.
int LoadFlag(void* flag) {
  return std::atomic_ref<int>(*static_cast<int*>(flag)).load(std::memory_order_acquire);
}

// Returning false once the flag is set skips the next encoder pass and ends the recognition, so a
// stop also lands between passes.
bool EncoderBegin(whisper_context*, whisper_state*, void* flag) { return !brindle_abort(flag); }

void DropLog(ggml_log_level, const char*, void*) {}

}  // namespace

extern "C" {

void brindle_use(const quillon::whispercpp::internal::Api* api) { g_api = api; }

whisper_context* brindle_init(const char* path, bool gpu, bool flash_attn) {
  whisper_context_params params = g_api->whisper_context_default_params();
  params.use_gpu = gpu;
  params.flash_attn = flash_attn;
  return g_api->whisper_init_from_file_with_params_no_state(path, params);
}

int brindle_full(whisper_context* ctx, whisper_state* state, const float* samples, int n_samples,
                 const char* language, int n_threads, int beam_size, bool token_timestamps,
                 float no_speech_thold, float logprob_thold, float entropy_thold, float temperature_inc,
                 int* abort_flag) {
  whisper_full_params p = g_api->whisper_full_default_params(beam_size > 1 ? WHISPER_SAMPLING_BEAM_SEARCH
                                                                           : WHISPER_SAMPLING_GREEDY);
  p.n_threads = n_threads;
  p.translate = false;
  p.no_context = true;
  p.single_segment = false;
  p.print_special = false;
  p.print_progress = false;
  p.print_realtime = false;
  p.print_timestamps = false;
  p.token_timestamps = token_timestamps;
  p.language = language;
  p.detect_language = false;
  p.suppress_blank = true;
  p.suppress_nst = true;
  p.temperature_inc = temperature_inc;
  p.entropy_thold = entropy_thold;
  p.logprob_thold = logprob_thold;
  p.no_speech_thold = no_speech_thold;
  if (beam_size > 1) p.beam_search.beam_size = beam_size;
  p.abort_callback = brindle_abort;
  // Both callbacks share the same flag, so one store to it stops either kind of pass.
  p.abort_callback_user_data = abort_flag;
  p.encoder_begin_callback = EncoderBegin;
  p.encoder_begin_callback_user_data = abort_flag;
  return g_api->whisper_full_with_state(ctx, state, p, samples, n_samples);
}

bool brindle_abort(void* abort_flag) { return LoadFlag(abort_flag) != 0; }

void brindle_set_flag(int* abort_flag, int value) {
  // Release store pairs with the acquire load in LoadFlag on the library's worker threads.
  std::atomic_ref<int>(*abort_flag).store(value, std::memory_order_release);
}

void brindle_silence_logs(void) { g_api->whisper_log_set(DropLog, nullptr); }

}  // extern "C"
