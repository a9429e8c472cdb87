#include "engine/asr/whispercpp/api.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <string_view>

#include "common/dl/dl.h"
#include "common/process/process.h"

namespace quillon::whispercpp::internal {
namespace {

Status CheckContextDefaults(const Api& api) {
  using Fn = Padded<whisper_context_params> (*)();
  const auto defaults = reinterpret_cast<Fn>(reinterpret_cast<void*>(api.whisper_context_default_params));
  const Padded<whisper_context_params> got = defaults();
  const whisper_context_params& c = got.value;
  if (c.gpu_device != 0 || c.dtw_token_timestamps || c.dtw_n_top != -1 || c.dtw_aheads.n_heads != 0 ||
      c.dtw_aheads.heads != nullptr || c.dtw_mem_size != size_t{128} * 1024 * 1024) {
    return Fail(
        "whispercpp: the whisper library does not match this program (whisper_context_default_params reads "
        "back wrong)");
  }
  return {};
}

Result<Api> Open(const std::string& path) {
  // Local binding keeps the library's ggml symbols away from anything else in the process; they
  // are still found through the handle, which searches the library's own dependencies.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return Fail(fmt::format("whispercpp: cannot open the whisper library: {}", why ? why : path));
  }
  Api api{};
  dl::Binder bind(handle, "whispercpp: the whisper library");
#define QUILLON_RESOLVE(name) bind.Bind(api.name, #name)
  QUILLON_RESOLVE(whisper_version);
  QUILLON_RESOLVE(whisper_context_default_params);
  QUILLON_RESOLVE(whisper_init_from_file_with_params_no_state);
  QUILLON_RESOLVE(whisper_init_state);
  QUILLON_RESOLVE(whisper_free_state);
  QUILLON_RESOLVE(whisper_free);
  QUILLON_RESOLVE(whisper_full_default_params);
  QUILLON_RESOLVE(whisper_full_with_state);
  QUILLON_RESOLVE(whisper_log_set);
  QUILLON_RESOLVE(whisper_full_n_segments_from_state);
  QUILLON_RESOLVE(whisper_full_get_segment_t0_from_state);
  QUILLON_RESOLVE(whisper_full_get_segment_t1_from_state);
  QUILLON_RESOLVE(whisper_full_get_segment_text_from_state);
  QUILLON_RESOLVE(whisper_full_get_segment_no_speech_prob_from_state);
  QUILLON_RESOLVE(whisper_full_n_tokens_from_state);
  QUILLON_RESOLVE(whisper_full_get_token_data_from_state);
  QUILLON_RESOLVE(whisper_full_get_token_text_from_state);
  QUILLON_RESOLVE(whisper_token_eot);
  QUILLON_RESOLVE(whisper_pcm_to_mel_with_state);
  QUILLON_RESOLVE(whisper_lang_max_id);
  QUILLON_RESOLVE(whisper_lang_auto_detect_with_state);
  QUILLON_RESOLVE(whisper_lang_str);
  QUILLON_RESOLVE(whisper_lang_id);
  QUILLON_RESOLVE(ggml_backend_load_all_from_path);
  QUILLON_RESOLVE(ggml_backend_reg_by_name);
  QUILLON_RESOLVE(ggml_backend_reg_get_proc_address);
#undef QUILLON_RESOLVE
  Status st = bind.Check();
  if (st) {
    const char* version = api.whisper_version();
    if (version == nullptr || std::strcmp(version, kWhisperVersion) != 0) {
      st = Fail(fmt::format("whispercpp: the whisper library is version {}, this program was written for {}",
                            version ? version : "(none)", kWhisperVersion));
    }
  }
  if (st) st = CheckContextDefaults(api);
  if (st) st = CheckFullDefaults<whisper_full_params>(api);
  if (!st) {
    ::dlclose(handle);
    return Fail(st.error());
  }
  // The handle is kept open for the life of the process: the library's worker threads and
  // callbacks must never outlive its code.
  return api;
}

}  // namespace

std::string LibraryDir() {
  const std::string exe = process::SelfExecutable().value_or("");
  const size_t slash = exe.rfind('/');
  const std::string bin = slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
  return bin + "/../lib/quillon";
}

std::string ModulePath() { return LibraryDir() + "/libwhisper.so.1"; }

Result<const Api*> OpenLibrary(const std::string& path) {
  auto api = Open(path);
  if (!api) return Fail(api.error());
  return new Api(*api);  // kept for the life of the process, like the library itself
}

Result<const Api*> Library() {
  static std::once_flag once;
  static Result<const Api*> result = Fail("whispercpp: not loaded");
  std::call_once(once, [] { result = OpenLibrary(ModulePath()); });
  return result;
}

std::string LoadBackends(const Api& api, const std::string& dir) {
  api.ggml_backend_load_all_from_path(dir.c_str());
  ggml_backend_reg_t cpu = api.ggml_backend_reg_by_name("CPU");
  if (cpu == nullptr) return {};
  // ggml keeps no name for the variant it picked, but every function of the registered back-end
  // lives in the file it came from: libggml-cpu-<variant>.so.
  void* fn = api.ggml_backend_reg_get_proc_address(cpu, "ggml_backend_get_features");
  Dl_info info{};
  if (fn == nullptr || ::dladdr(fn, &info) == 0 || info.dli_fname == nullptr) return "unknown";
  std::string_view file = info.dli_fname;
  if (const size_t slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  constexpr std::string_view kPrefix = "libggml-cpu-", kSuffix = ".so";
  if (!file.starts_with(kPrefix) || !file.ends_with(kSuffix) ||
      file.size() == kPrefix.size() + kSuffix.size()) {
    return "cpu";  // a build with the one CPU back-end of its compiler's target
  }
  return std::string(file.substr(kPrefix.size(), file.size() - kPrefix.size() - kSuffix.size()));
}

}  // namespace quillon::whispercpp::internal
