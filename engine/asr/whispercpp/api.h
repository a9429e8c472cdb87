#pragma once
// The whisper library opened at run time: its functions, resolved once per process with the types
// of its own header, and the check that the library is the release that header belongs to.
//
// The library is opened rather than linked so that only a process that transcribes maps it, and a
// missing or mismatched library is an error of the attempt, not a program that cannot start.
#include <fmt/format.h>
#include <ggml-backend.h>
#include <whisper.h>

#include <cstring>
#include <string>

#include "common/error/error.h"

namespace quillon::whispercpp::internal {

// The release whose header this binding is compiled with.
inline constexpr const char kWhisperVersion[] = "1.9.1";

struct Api {
  decltype(&::whisper_version) whisper_version;
  decltype(&::whisper_context_default_params) whisper_context_default_params;
  // Every call works on a state of its own: the model's weights are shared, read only, by the
  // states, so windows decode side by side, one state each.
  decltype(&::whisper_init_from_file_with_params_no_state) whisper_init_from_file_with_params_no_state;
  decltype(&::whisper_init_state) whisper_init_state;
  decltype(&::whisper_free_state) whisper_free_state;
  decltype(&::whisper_free) whisper_free;
  decltype(&::whisper_full_default_params) whisper_full_default_params;
  decltype(&::whisper_full_with_state) whisper_full_with_state;
  decltype(&::whisper_log_set) whisper_log_set;
  decltype(&::whisper_full_n_segments_from_state) whisper_full_n_segments_from_state;
  decltype(&::whisper_full_get_segment_t0_from_state) whisper_full_get_segment_t0_from_state;
  decltype(&::whisper_full_get_segment_t1_from_state) whisper_full_get_segment_t1_from_state;
  decltype(&::whisper_full_get_segment_text_from_state) whisper_full_get_segment_text_from_state;
  decltype(&::whisper_full_get_segment_no_speech_prob_from_state)
      whisper_full_get_segment_no_speech_prob_from_state;
  decltype(&::whisper_full_n_tokens_from_state) whisper_full_n_tokens_from_state;
  decltype(&::whisper_full_get_token_data_from_state) whisper_full_get_token_data_from_state;
  decltype(&::whisper_full_get_token_text_from_state) whisper_full_get_token_text_from_state;
  decltype(&::whisper_token_eot) whisper_token_eot;
  decltype(&::whisper_pcm_to_mel_with_state) whisper_pcm_to_mel_with_state;
  decltype(&::whisper_lang_max_id) whisper_lang_max_id;
  decltype(&::whisper_lang_auto_detect_with_state) whisper_lang_auto_detect_with_state;
  decltype(&::whisper_lang_str) whisper_lang_str;
  decltype(&::whisper_lang_id) whisper_lang_id;
  // ggml, reached through the whisper library's own dependency: it does not load a CPU back-end
  // by itself.
  decltype(&::ggml_backend_load_all_from_path) ggml_backend_load_all_from_path;
  decltype(&::ggml_backend_reg_by_name) ggml_backend_reg_by_name;
  decltype(&::ggml_backend_reg_get_proc_address) ggml_backend_reg_get_proc_address;
};

// The speech libraries' folder, lib/quillon beside the running program's bin folder, and the
// whisper library in it.
std::string LibraryDir();
std::string ModulePath();

// Opens the library at ModulePath() once per process and checks it; later calls return the same
// table or the same error. The table stays valid for the life of the process.
Result<const Api*> Library();

// Opens and checks the library at path, without caching; for tests and the benchmark.
Result<const Api*> OpenLibrary(const std::string& path);

// Loads ggml's back-ends found in dir (the folder of the library) and names the CPU variant ggml
// chose for this processor ("zen4", "haswell", "sse42", "x64", ...); empty when no CPU back-end
// could be loaded. Meant to run once per process, before the first model is loaded.
std::string LoadBackends(const Api& api, const std::string& dir);

// A record the library fills by value is received into this, so that a library built from another
// header, whose record is larger than ours, writes into the spare bytes instead of past the end of
// ours before the check below can refuse it.
template <class T>
struct Padded {
  T value;
  unsigned char spare[512];
};

// Reads whisper_full_default_params for both strategies through the record layout P and fails
// when any default does not read back as the pinned library has it. A layout that differs from
// the library's shifts some of these fields, so they read back as other values. Used with the real
// layout at load and, in tests, with a deliberately wrong one.
// A flag read through a layout that may be wrong can hold any byte; it is read as a byte, never
// as a bool, so a wrong layout stays a reported mismatch rather than undefined behaviour.
inline int FlagByte(const bool& b) { return *reinterpret_cast<const unsigned char*>(&b); }

template <class P>
Status CheckFullDefaults(const Api& api) {
  // Both record types are returned through a hidden pointer to caller memory (x86-64 returns
  // records this large in memory), so calling through the padded type is the same call with a
  // larger landing area.
  using Fn = Padded<P> (*)(whisper_sampling_strategy);
  const auto defaults = reinterpret_cast<Fn>(reinterpret_cast<void*>(api.whisper_full_default_params));
  for (const auto strategy : {WHISPER_SAMPLING_GREEDY, WHISPER_SAMPLING_BEAM_SEARCH}) {
    const bool beam = strategy == WHISPER_SAMPLING_BEAM_SEARCH;
    const Padded<P> got = defaults(strategy);
    const P& p = got.value;
    std::string bad;
    const auto expect = [&bad](const char* field, auto actual, auto want) {
      if (bad.empty() && !(actual == static_cast<decltype(actual)>(want))) {
        bad = fmt::format("{} is {}, expected {}", field, actual, want);
      }
    };
    expect("strategy", static_cast<int>(p.strategy), static_cast<int>(strategy));
    expect("n_max_text_ctx", p.n_max_text_ctx, 16384);
    expect("no_context", FlagByte(p.no_context), 1);
    expect("thold_pt", p.thold_pt, 0.01f);
    expect("thold_ptsum", p.thold_ptsum, 0.01f);
    expect("prompt_n_tokens", p.prompt_n_tokens, 0);
    expect("suppress_blank", FlagByte(p.suppress_blank), 1);
    expect("max_initial_ts", p.max_initial_ts, 1.0f);
    expect("length_penalty", p.length_penalty, -1.0f);
    expect("temperature_inc", p.temperature_inc, 0.2f);
    expect("entropy_thold", p.entropy_thold, 2.4f);
    expect("logprob_thold", p.logprob_thold, -1.0f);
    expect("no_speech_thold", p.no_speech_thold, 0.6f);
    expect("greedy.best_of", p.greedy.best_of, beam ? -1 : 5);
    expect("beam_search.beam_size", p.beam_search.beam_size, beam ? 5 : -1);
    expect("beam_search.patience", p.beam_search.patience, -1.0f);
    expect("encoder_begin_callback", reinterpret_cast<const void*>(p.encoder_begin_callback), nullptr);
    expect("abort_callback", reinterpret_cast<const void*>(p.abort_callback), nullptr);
    expect("grammar_penalty", p.grammar_penalty, 100.0f);
    expect("vad", FlagByte(p.vad), 0);
    expect("vad_params.threshold", p.vad_params.threshold, 0.5f);
    expect("vad_params.min_speech_duration_ms", p.vad_params.min_speech_duration_ms, 250);
    expect("vad_params.min_silence_duration_ms", p.vad_params.min_silence_duration_ms, 100);
    expect("vad_params.speech_pad_ms", p.vad_params.speech_pad_ms, 30);
    expect("vad_params.samples_overlap", p.vad_params.samples_overlap, 0.1f);
    // The one pointer we read through is looked at only once every number is right, so a wrong
    // layout cannot make the check itself follow a garbage pointer.
    if (bad.empty() && (p.language == nullptr || std::strcmp(p.language, "en") != 0)) {
      bad = "language is not \"en\"";
    }
    if (!bad.empty()) {
      return Fail(fmt::format(
          "whispercpp: the whisper library does not match this program (whisper_full_default_params, {}: {})",
          beam ? "beam search" : "greedy", bad));
    }
  }
  return {};
}

}  // namespace quillon::whispercpp::internal
