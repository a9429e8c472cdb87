#include "engine/asr/whispercpp/api.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <mutex>

namespace quillon::whispercpp::internal {
namespace {

Status CheckContextDefaults(const Api& api) {
  using Fn = Padded<lib::whisper_context_params> (*)();
  const auto defaults = reinterpret_cast<Fn>(reinterpret_cast<void*>(api.whisper_context_default_params));
  const Padded<lib::whisper_context_params> got = defaults();
  const lib::whisper_context_params& c = got.value;
  if (c.gpu_device != 0 || c.dtw_token_timestamps || c.dtw_n_top != -1 || c.dtw_aheads.n_heads != 0 ||
      c.dtw_aheads.heads != nullptr || c.dtw_mem_size != size_t{128} * 1024 * 1024) {
    return Fail(
        "whispercpp: the whisper library does not match this program (whisper_context_default_params reads "
        "back "
        "wrong)");
  }
  return {};
}

template <class F>
Status Resolve(void* handle, const char* name, F& out) {
  void* sym = ::dlsym(handle, name);
  if (sym == nullptr) return Fail(fmt::format("whispercpp: the whisper library lacks {}", name));
  out = reinterpret_cast<F>(sym);
  return {};
}

Result<Api> Open(const std::string& path) {
  // The module was built as a Node add-on: it refers to the add-on host's functions, which the
  // whisper entry points never call. Lazy binding leaves them unresolved instead of failing the
  // open; local binding keeps its bundled ggml symbols away from anything else in the process.
  void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return Fail(fmt::format("whispercpp: cannot open the whisper library: {}", why ? why : path));
  }
  Api api{};
  Status st;
#define QUILLON_RESOLVE(name) \
  if (st) st = Resolve(handle, #name, api.name)
  QUILLON_RESOLVE(whisper_version);
  QUILLON_RESOLVE(whisper_context_default_params);
  QUILLON_RESOLVE(whisper_init_from_file_with_params);
  QUILLON_RESOLVE(whisper_free);
  QUILLON_RESOLVE(whisper_full_default_params);
  QUILLON_RESOLVE(whisper_full);
  QUILLON_RESOLVE(whisper_log_set);
  QUILLON_RESOLVE(whisper_full_n_segments);
  QUILLON_RESOLVE(whisper_full_get_segment_t0);
  QUILLON_RESOLVE(whisper_full_get_segment_t1);
  QUILLON_RESOLVE(whisper_full_get_segment_text);
  QUILLON_RESOLVE(whisper_full_get_segment_no_speech_prob);
  QUILLON_RESOLVE(whisper_full_n_tokens);
  QUILLON_RESOLVE(whisper_full_get_token_data);
  QUILLON_RESOLVE(whisper_full_get_token_text);
  QUILLON_RESOLVE(whisper_token_eot);
  QUILLON_RESOLVE(whisper_pcm_to_mel);
  QUILLON_RESOLVE(whisper_lang_max_id);
  QUILLON_RESOLVE(whisper_lang_auto_detect);
  QUILLON_RESOLVE(whisper_lang_str);
  QUILLON_RESOLVE(whisper_lang_id);
#undef QUILLON_RESOLVE
  if (st) {
    const char* version = api.whisper_version();
    if (version == nullptr || std::strcmp(version, lib::kWhisperVersion) != 0) {
      st = Fail(fmt::format("whispercpp: the whisper library is version {}, this program was written for {}",
                            version ? version : "(none)", lib::kWhisperVersion));
    }
  }
  if (st) st = CheckContextDefaults(api);
  if (st) st = CheckFullDefaults<lib::whisper_full_params>(api);
  if (!st) {
    ::dlclose(handle);
    return Fail(st.error());
  }
  // The handle is kept open for the life of the process: the library's worker threads and
  // callbacks must never outlive its code.
  return api;
}

}  // namespace

std::string ModulePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string exe = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  const size_t slash = exe.rfind('/');
  const std::string bin = slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
  return bin + "/../lib/quillon/libwhisper-node.so";
}

Result<const Api*> OpenLibrary(const std::string& path) {
  auto api = Open(path);
  if (!api) return Fail(api.error());
  return new Api(*api);  // kept for the life of the process, like the module itself
}

Result<const Api*> Library() {
  static std::once_flag once;
  static Result<const Api*> result = Fail("whispercpp: not loaded");
  std::call_once(once, [] { result = OpenLibrary(ModulePath()); });
  return result;
}

}  // namespace quillon::whispercpp::internal
