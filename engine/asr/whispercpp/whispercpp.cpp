#include "engine/asr/whispercpp/whispercpp.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <mutex>
#include <utility>

#include "core/logx/logx.h"
#include "engine/asr/whispercpp/api.h"
#include "engine/asr/whispercpp/glue.h"

namespace quillon::whispercpp {
namespace {

const Error ErrClosed("whispercpp: model closed");
constexpr size_t kDetectSamples = 480000;  // 30 s at 16 kHz: the model's whole input window

std::mutex g_log_mu;
std::shared_ptr<logx::Logger> g_log;
std::string g_variant;  // written once, inside Ready's one-time initialiser

// The checked library, with the glue pointed at it, the library's log silenced and ggml's CPU
// back-ends loaded, all once per process. Silencing comes first: loading a back-end logs.
Result<const internal::Api*> Ready() {
  auto api = internal::Library();
  if (!api) return api;
  static std::once_flag once;
  std::call_once(once, [&] {
    brindle_use(*api);
    brindle_silence_logs();
    g_variant =
        internal::LoadBackends(**api, std::filesystem::path(internal::ModulePath()).parent_path().string());
    std::lock_guard l(g_log_mu);
    if (!g_log) return;
    if (g_variant.empty()) {
      g_log->Warn("whispercpp.no_cpu_backend");
    } else {
      g_log->Info("whispercpp.cpu_backend", {logx::Token("variant", g_variant)});
    }
  });
  return api;
}

whisper_token_data TokenData(const internal::Api& api, whisper_state* state, int segment, int token) {
  using Fn = internal::Padded<whisper_token_data> (*)(whisper_state*, int, int);
  const auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(api.whisper_full_get_token_data_from_state));
  return fn(state, segment, token).value;
}

std::string Text(const char* s) { return s ? std::string(s) : std::string(); }

}  // namespace

Model::Model(Model&& other) noexcept
    : api_(std::exchange(other.api_, nullptr)),
      ctx_(std::exchange(other.ctx_, nullptr)),
      states_(std::exchange(other.states_, {})),
      used_(std::exchange(other.used_, {})),
      flag_(std::exchange(other.flag_, nullptr)) {}

Model& Model::operator=(Model&& other) noexcept {
  if (this != &other) {
    Close();
    api_ = std::exchange(other.api_, nullptr);
    ctx_ = std::exchange(other.ctx_, nullptr);
    states_ = std::exchange(other.states_, {});
    used_ = std::exchange(other.used_, {});
    flag_ = std::exchange(other.flag_, nullptr);
  }
  return *this;
}

Result<Model> Load(const std::string& path, bool gpu, bool flashAttn) {
  auto api = Ready();
  if (!api) return Fail(api.error());
  if (g_variant.empty()) return Fail("whispercpp: no CPU back-end of the whisper library could be loaded");
  whisper_context* ctx = brindle_init(path.c_str(), gpu, flashAttn);
  if (ctx == nullptr) return Fail("whispercpp: whisper.cpp could not load the model");
  Model m;
  m.api_ = *api;
  m.ctx_ = ctx;
  m.flag_ = new int(0);
  if (auto st = m.SetStreams(1); !st) return Fail("whispercpp: whisper.cpp could not load the model");
  return m;
}

Status Model::SetStreams(int n) {
  if (ctx_ == nullptr) return Fail(ErrClosed);
  while (Streams() < n) {
    whisper_state* st = api_->whisper_init_state(ctx_);
    if (st == nullptr) return Fail("whispercpp: whisper.cpp could not create a decoding state");
    states_.push_back(st);
    used_.push_back(false);
  }
  return {};
}

Result<whisper_state*> Model::state(int stream) const {
  if (ctx_ == nullptr) return Fail(ErrClosed);
  if (stream < 0 || stream >= Streams()) return Fail(fmt::format("whispercpp: no stream {}", stream));
  return states_[static_cast<size_t>(stream)];
}

Result<std::vector<Segment>> Model::Transcribe(std::span<const float> samples, const Params& params,
                                               int stream) {
  auto st = state(stream);
  if (!st) return Fail(st.error());
  whisper_state* ws = *st;
  if (samples.empty()) return std::vector<Segment>{};
  // whisper.cpp seeds the first decoder's sampler once per state, not per call: a window that falls
  // back to sampling would depend on how many windows the state decoded before it, and so on
  // which stream it ran. A state that has decoded is replaced by a new one.
  const auto k = static_cast<size_t>(stream);
  if (used_[k]) {
    whisper_state* fresh = api_->whisper_init_state(ctx_);
    if (fresh == nullptr) return Fail("whispercpp: whisper.cpp could not create a decoding state");
    api_->whisper_free_state(ws);
    states_[k] = ws = fresh;
  }
  used_[k] = true;
  // The library counts samples in an int; over 37 hours at 16 kHz it would wrap.
  if (samples.size() > static_cast<size_t>(INT_MAX)) return Fail("whispercpp: too many samples for one call");
  const int code = brindle_full(ctx_, ws, samples.data(), static_cast<int>(samples.size()),
                                params.Language.c_str(), params.Threads > 0 ? params.Threads : 1,
                                params.BeamSize, params.TokenTimestamps, params.NoSpeechThold,
                                params.LogprobThold, params.EntropyThold, params.TemperatureInc, flag_);
  // A stop asked for before an encoder pass ends the call with success; only the flag tells.
  if (brindle_abort(flag_)) return Fail(ErrAborted);
  if (code != 0) return Fail(fmt::format("whispercpp: whisper_full failed (code {})", code));

  const whisper_token eot = api_->whisper_token_eot(ctx_);
  const int n_segments = api_->whisper_full_n_segments_from_state(ws);
  std::vector<Segment> out;
  out.reserve(static_cast<size_t>(std::max(n_segments, 0)));
  for (int i = 0; i < n_segments; ++i) {
    Segment seg;
    seg.Start = static_cast<double>(api_->whisper_full_get_segment_t0_from_state(ws, i)) / 100;
    seg.End = static_cast<double>(api_->whisper_full_get_segment_t1_from_state(ws, i)) / 100;
    seg.Text = Text(api_->whisper_full_get_segment_text_from_state(ws, i));
    seg.NoSpeechProb = api_->whisper_full_get_segment_no_speech_prob_from_state(ws, i);
    const int n_tokens = api_->whisper_full_n_tokens_from_state(ws, i);
    for (int j = 0; j < n_tokens; ++j) {
      const whisper_token_data d = TokenData(*api_, ws, i, j);
      if (d.id >= eot) continue;  // special and timestamp tokens
      Token tok;
      tok.ID = d.id;
      tok.Text = Text(api_->whisper_full_get_token_text_from_state(ctx_, ws, i, j));
      tok.P = d.p;
      tok.LogP = d.plog;
      if (params.TokenTimestamps) {
        tok.Start = static_cast<double>(d.t0) / 100;
        tok.End = static_cast<double>(d.t1) / 100;
      }
      seg.Tokens.push_back(std::move(tok));
    }
    out.push_back(std::move(seg));
  }
  return out;
}

Result<std::map<std::string, double>> Model::DetectLanguage(std::span<const float> samples, int threads,
                                                            int stream) {
  auto st = state(stream);
  if (!st) return Fail(st.error());
  whisper_state* const ws = *st;
  if (samples.empty()) return Fail("whispercpp: no audio to detect the language of");
  const int n_threads = threads > 0 ? threads : 1;
  const int n = static_cast<int>(std::min(samples.size(), kDetectSamples));
  if (const int code = api_->whisper_pcm_to_mel_with_state(ctx_, ws, samples.data(), n, n_threads);
      code != 0) {
    return Fail(fmt::format("whispercpp: whisper_pcm_to_mel failed (code {})", code));
  }
  const int max_id = api_->whisper_lang_max_id();
  std::vector<float> probs(static_cast<size_t>(max_id) + 1);
  if (const int code = api_->whisper_lang_auto_detect_with_state(ctx_, ws, 0, n_threads, probs.data());
      code < 0) {
    return Fail(fmt::format("whispercpp: whisper_lang_auto_detect failed (code {})", code));
  }
  std::map<std::string, double> out;
  for (int i = 0; i <= max_id; ++i) out[Text(api_->whisper_lang_str(i))] = probs[static_cast<size_t>(i)];
  return out;
}

void Model::Abort() {
  if (flag_ != nullptr) brindle_set_flag(flag_, 1);
}

void Model::ClearAbort() {
  if (flag_ != nullptr) brindle_set_flag(flag_, 0);
}

void Model::Close() {
  for (whisper_state* st : states_) api_->whisper_free_state(st);
  states_.clear();
  used_.clear();
  if (ctx_ != nullptr) api_->whisper_free(ctx_);
  delete flag_;
  ctx_ = nullptr;
  flag_ = nullptr;
}

bool KnownLanguage(const std::string& code) {
  if (code.empty()) return false;
  auto api = Ready();
  if (!api) return false;
  return (*api)->whisper_lang_id(code.c_str()) >= 0;
}

std::string Version() {
  // Only the library itself: ggml's back-ends wait for the first model. The library stays mapped
  // once opened (its C++ unique symbols keep it from being unloaded), but it is small; the
  // speech runtime that is not (sherpa-onnx's) is never opened for its version.
  auto api = internal::Library();
  if (!api) return {};
  return Text((*api)->whisper_version());
}

std::string CpuVariant() {
  if (!Ready()) return {};
  return g_variant;
}

std::string LibraryDir() { return internal::LibraryDir(); }

void SetLog(std::shared_ptr<logx::Logger> log) {
  std::lock_guard l(g_log_mu);
  g_log = std::move(log);
}

}  // namespace quillon::whispercpp
