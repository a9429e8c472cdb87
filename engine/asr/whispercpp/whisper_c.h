#pragma once
// Declarations of the parts of the whisper.cpp C interface the binding calls, written for the
// prebuilt module of the pinned release (kWhisperVersion, a 1.9 development build). The module
// ships no header and is opened at run time, so the functions appear here as pointer types.
//
// Two records cross the interface by value (whisper_context_params, whisper_full_params) and
// one comes back by value (whisper_token_data): their member order, types and sizes must be the
// library's exactly. The load-time check (api.cpp) reads the library's defaults through these
// layouts and refuses a library whose defaults do not read back as expected.
#include <cfloat>
#include <cstddef>
#include <cstdint>

namespace quillon::whispercpp::lib {

inline constexpr const char kWhisperVersion[] = "1.9.3-dev";

struct whisper_context;  // opaque
struct whisper_state;    // opaque
using whisper_token = int32_t;

enum whisper_sampling_strategy : int32_t { WHISPER_SAMPLING_GREEDY = 0, WHISPER_SAMPLING_BEAM_SEARCH = 1 };

struct whisper_ahead {
  int32_t n_text_layer;
  int32_t n_head;
};

struct whisper_aheads {
  size_t n_heads;
  const whisper_ahead* heads;
};

struct whisper_context_params {
  bool use_gpu;
  bool flash_attn;
  int32_t gpu_device;
  bool dtw_token_timestamps;  // experimental per-token alignment; unused here
  int32_t dtw_aheads_preset;  // an enum in the library
  int32_t dtw_n_top;
  whisper_aheads dtw_aheads;
  size_t dtw_mem_size;
};

struct whisper_token_data {
  whisper_token id;
  whisper_token tid;  // the timestamp token forced with this one
  float p;            // probability
  float plog;         // log-probability
  float pt;
  float ptsum;
  int64_t t0;  // token start and end in hundredths of a second, only with token timestamps
  int64_t t1;
  int64_t t_dtw;
  float vlen;
};

using whisper_new_segment_callback = void (*)(whisper_context*, whisper_state*, int n_new, void* user_data);
using whisper_progress_callback = void (*)(whisper_context*, whisper_state*, int progress, void* user_data);
// Returning false skips the encoder pass and ends the recognition.
using whisper_encoder_begin_callback = bool (*)(whisper_context*, whisper_state*, void* user_data);
// Returning true stops the computation in progress.
using ggml_abort_callback = bool (*)(void* user_data);
using whisper_logits_filter_callback = void (*)(whisper_context*, whisper_state*,
                                                const whisper_token_data* tokens, int n_tokens, float* logits,
                                                void* user_data);
using ggml_log_callback = void (*)(int level, const char* text, void* user_data);

struct whisper_vad_params {
  float threshold;
  int32_t min_speech_duration_ms;
  int32_t min_silence_duration_ms;
  float max_speech_duration_s;
  int32_t speech_pad_ms;
  float samples_overlap;
};

struct whisper_full_params {
  whisper_sampling_strategy strategy;
  int32_t n_threads;
  int32_t n_max_text_ctx;
  int32_t offset_ms;
  int32_t duration_ms;

  bool translate;
  bool no_context;  // do not carry text of one call over as the prompt of the next
  bool no_timestamps;
  bool single_segment;
  bool print_special;
  bool print_progress;
  bool print_realtime;
  bool print_timestamps;

  bool token_timestamps;
  float thold_pt;
  float thold_ptsum;
  int32_t max_len;
  bool split_on_word;
  int32_t max_tokens;

  bool debug_mode;
  int32_t audio_ctx;

  bool tdrz_enable;

  const char* suppress_regex;

  const char* initial_prompt;
  bool carry_initial_prompt;  // newer than the 1.7 headers; shifts everything after it by 8 bytes
  const whisper_token* prompt_tokens;
  int32_t prompt_n_tokens;

  const char* language;  // a code, or "auto" to detect
  bool detect_language;  // detect only, do not transcribe

  bool suppress_blank;
  bool suppress_nst;  // non-speech tokens

  float temperature;
  float max_initial_ts;
  float length_penalty;

  float temperature_inc;
  float entropy_thold;
  float logprob_thold;
  float no_speech_thold;

  struct {
    int32_t best_of;
  } greedy;

  struct {
    int32_t beam_size;
    float patience;
  } beam_search;

  whisper_new_segment_callback new_segment_callback;
  void* new_segment_callback_user_data;
  whisper_progress_callback progress_callback;
  void* progress_callback_user_data;
  whisper_encoder_begin_callback encoder_begin_callback;
  void* encoder_begin_callback_user_data;
  ggml_abort_callback abort_callback;
  void* abort_callback_user_data;
  whisper_logits_filter_callback logits_filter_callback;
  void* logits_filter_callback_user_data;

  const void* const* grammar_rules;
  size_t n_grammar_rules;
  size_t i_start_rule;
  float grammar_penalty;

  bool vad;
  const char* vad_model_path;
  whisper_vad_params vad_params;
};

// Layout of the library's records on x86-64 (the build's only target).
static_assert(sizeof(whisper_context_params) == 48);
static_assert(sizeof(whisper_token_data) == 56);
static_assert(sizeof(whisper_full_params) == 304);
static_assert(offsetof(whisper_full_params, carry_initial_prompt) == 80);
static_assert(offsetof(whisper_full_params, language) == 104);
static_assert(offsetof(whisper_full_params, temperature_inc) == 128);
static_assert(offsetof(whisper_full_params, encoder_begin_callback) == 192);
static_assert(offsetof(whisper_full_params, abort_callback) == 208);
static_assert(offsetof(whisper_full_params, vad_params) == 280);

// The functions the binding resolves in the module.
using fn_whisper_version = const char* (*)();
using fn_whisper_context_default_params = whisper_context_params (*)();
using fn_whisper_init_from_file_with_params = whisper_context* (*)(const char* path, whisper_context_params);
using fn_whisper_free = void (*)(whisper_context*);
using fn_whisper_full_default_params = whisper_full_params (*)(whisper_sampling_strategy);
using fn_whisper_full = int (*)(whisper_context*, whisper_full_params, const float* samples, int n_samples);
using fn_whisper_log_set = void (*)(ggml_log_callback, void* user_data);
using fn_whisper_full_n_segments = int (*)(whisper_context*);
using fn_whisper_full_get_segment_t = int64_t (*)(whisper_context*, int segment);
using fn_whisper_full_get_segment_text = const char* (*)(whisper_context*, int segment);
using fn_whisper_full_get_segment_no_speech_prob = float (*)(whisper_context*, int segment);
using fn_whisper_full_n_tokens = int (*)(whisper_context*, int segment);
using fn_whisper_full_get_token_data = whisper_token_data (*)(whisper_context*, int segment, int token);
using fn_whisper_full_get_token_text = const char* (*)(whisper_context*, int segment, int token);
using fn_whisper_token_eot = whisper_token (*)(whisper_context*);
using fn_whisper_pcm_to_mel = int (*)(whisper_context*, const float* samples, int n_samples, int n_threads);
using fn_whisper_lang_max_id = int (*)();
using fn_whisper_lang_auto_detect = int (*)(whisper_context*, int offset_ms, int n_threads,
                                            float* lang_probs);
using fn_whisper_lang_str = const char* (*)(int id);
using fn_whisper_lang_id = int (*)(const char* lang);

}  // namespace quillon::whispercpp::lib
