/*
 * Connects a device to the fusion registry and the tuning table. DeviceInit reads the environment
 * into a Device, records its token as the one Token answers with, and creates its fusion info.
 * EncodeGraph walks a graph's non-empty nodes and asks the registry for the longest fusion at each
 * one. DeviceFree logs the counted fusions before it frees everything. The kProcs entries forward
 * to tuning and fusion functions; GetProcAddress hands them out by name as untyped pointers, and
 * each caller must cast a pointer back to its exact signature.
 */
#include "speechlib/metal/metal.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <mutex>

#include "speechlib/metal_tuning/tuning.h"

namespace quillon::ggml_metal {
namespace {

namespace fusion = ggml_metal_fusion;
namespace tuning = ggml_metal_tuning;

// The registry has one device; the procedures without a device argument answer for it.
std::mutex g_mu;
// Token answers with this until the first DeviceInit. Each later DeviceInit replaces it, so the
// most recently created device wins; guarded by g_mu.
std::string g_token = "GGML_METAL_DEVICE_GENERIC";

// Null (unset) and text that does not start with an integer give 0. from_chars reads only the
// leading number, so "12abc" gives 12 and "-3" gives -3; -3 leaves counting off, since only levels
// above 0 turn it on.
int DebugLevel(const char* text) {
  if (text == nullptr) return 0;
  int level = 0;
  const char* end = text + std::strlen(text);
  const auto [ptr, ec] = std::from_chars(text, end, level);
  return ec == std::errc() ? level : 0;
}

// ---- procedures

// Refuses a configuration the kernel library has no variant for, rather than have the next
// flash-attention operation ask for a kernel that does not exist.
bool SetOverride(int q, int ne) {
  // Narrowing to uint8_t and comparing back catches values that wrap: 258 becomes 2 and q != cfg.q
  // rejects it, as does -1, which becomes 255.
  const tuning::fa_vec_cfg_t cfg{static_cast<uint8_t>(q), static_cast<uint8_t>(ne)};
  // A refused configuration leaves the override already in place unchanged.
  if (q != cfg.q || ne != cfg.ne || !tuning::fa_vec_cfg_valid(cfg)) return false;
  tuning::fa_vec_set_override(cfg);
  return true;
}
void ClearOverride() { tuning::fa_vec_clear_override(); }
int Ne11Bucket(int64_t ne11) { return tuning::fa_vec_ne11_bucket(ne11); }
int Ne01Bucket(int64_t ne01) { return tuning::fa_vec_ne01_bucket(ne01); }
int BaselineNe(int dk, int dv) { return tuning::fa_vec_baseline_ne(dk, dv); }
const char* Token() {
  std::lock_guard lock(g_mu);
  return g_token.c_str();
}

// A null backend gives null.
fusion::ggml_metal_fusion_info* FusionGet(Device* backend) { return backend ? backend->fusion : nullptr; }
void FusionStatsInit(fusion::ggml_metal_fusion_info* info) {
  fusion::ggml_metal_fusion_info_stats_init(info);
}
void FusionStatsReset(fusion::ggml_metal_fusion_info* info) {
  fusion::ggml_metal_fusion_info_stats_reset(info);
}
int FusionStatsGet(fusion::ggml_metal_fusion_info* info, const char** labels, uint64_t* counts,
                   int capacity) {
  return fusion::ggml_metal_fusion_info_stats_get(info, labels, counts, capacity);
}
void FusionSetEnabled(fusion::ggml_metal_fusion_info* info, bool enabled) {
  fusion::ggml_metal_fusion_info_set_enabled(info, enabled);
}

// Name-to-function entry; fn is untyped and must be cast back to the procedure's own signature
// before it is called.
struct Proc {
  std::string_view name;
  void* fn;
};

// Deduces each procedure's function type so that every kProcs entry converts its own procedure to
// void*.
template <class F>
void* Fn(F* f) {
  return reinterpret_cast<void*>(f);
}

const Proc kProcs[] = {
    {"ggml_backend_metal_tuning_set_fa_vec_override", Fn(SetOverride)},
    {"ggml_backend_metal_tuning_clear_fa_vec_override", Fn(ClearOverride)},
    {"ggml_backend_metal_tuning_fa_vec_ne11_bucket", Fn(Ne11Bucket)},
    {"ggml_backend_metal_tuning_fa_vec_ne01_bucket", Fn(Ne01Bucket)},
    {"ggml_backend_metal_tuning_fa_vec_baseline_ne", Fn(BaselineNe)},
    {"ggml_backend_metal_tuning_device_token", Fn(Token)},
    {"ggml_backend_fusion_get", Fn(FusionGet)},
    {"ggml_backend_fusion_stats_init", Fn(FusionStatsInit)},
    {"ggml_backend_fusion_stats_reset", Fn(FusionStatsReset)},
    {"ggml_backend_fusion_stats_get", Fn(FusionStatsGet)},
    {"ggml_backend_fusion_set_enabled", Fn(FusionSetEnabled)},
};

}  // namespace

// Logs only when the debug level is above 0, and then only patterns with a nonzero count. The info
// is freed after the logging because the labels point into it.
void DeviceFree::operator()(Device* d) const {
  if (d == nullptr) return;
  fusion::ggml_metal_fusion_info* info = d->fusion;
  if (info != nullptr && fusion::ggml_metal_fusion_info_debug(info) > 0) {
    d->log(LogLevel::kDebug, fmt::format("{}: fusion stats:\n", "ggml_metal_free"));
    for (int i = 0; i < fusion::ggml_metal_fusion_info_n_fusions(info); ++i) {
      const uint64_t n = fusion::ggml_metal_fusion_info_count(info, i);
      if (n == 0) continue;
      d->log(LogLevel::kDebug, fmt::format("{}: - {}: {}\n", "ggml_metal_free",
                                           fusion::ggml_metal_fusion_info_label(info, i), n));
    }
  }
  fusion::ggml_metal_fusion_info_free(info);
  delete d;
}

DevicePtr DeviceInit(const speechlib::platform::MetalDevice& hw, const Getenv& getenv, Log log) {
  DevicePtr d(new Device);
  d->name = hw.Name();
  d->family = tuning::gpu_family(hw);
  d->token = tuning::device_token(d->name);
  d->log = std::move(log);
  // Presence alone disables fusion: an empty value, as in the test, also switches it off.
  const bool enabled = getenv("GGML_METAL_FUSION_DISABLE") == nullptr;
  d->fusion = fusion::ggml_metal_fusion_info_init(enabled, DebugLevel(getenv("GGML_METAL_FUSION_DEBUG")));
  {
    // Under g_mu because Token reads it.
    std::lock_guard lock(g_mu);
    g_token = d->token;
  }
  d->log(LogLevel::kInfo,
         fmt::format("{}: use fusion         = {}\n", "ggml_metal_init", enabled ? "true" : "false"));
  return d;
}

// Only non-empty nodes are encoded; idxs maps positions among them back to graph indices. At each
// position the longest registry match is taken, with len set to its effective length. With fusion
// disabled or no match, a single node is taken. For NORM, MUL, ADD, NORM, MUL, ADD, MUL_MAT, ADD
// this gives {0,1,2}, {3,4,5}, {6,7}.
std::vector<Encoded> EncodeGraph(Device& device, const fusion::Graph& g) {
  std::vector<int> idxs;
  for (size_t i = 0; i < g.nodes.size(); ++i) {
    if (!fusion::IsEmpty(g.nodes[i]->op)) idxs.push_back(static_cast<int>(i));
  }
  std::vector<Encoded> out;
  const int n = static_cast<int>(idxs.size());
  for (int i = 0; i < n;) {
    int len = 1;
    const fusion::ggml_metal_fusion_pattern* p = nullptr;
    if (fusion::ggml_metal_fusion_info_enabled(device.fusion)) {
      p = fusion::ggml_metal_fusion_next(g, idxs.data(), n, i, fusion::kModeEncode, &len);
    }
    // Does nothing for a null pattern or when counting is off, so it is called for every
    // operation.
    fusion::ggml_metal_fusion_info_count_fusion(device.fusion, p);
    // Empty nodes inside a fused span are not listed; nodes holds only the graph indices of the
    // non-empty ones.
    out.push_back({p, std::vector<int>(idxs.begin() + i, idxs.begin() + i + len)});
    i += len;
  }
  return out;
}

int ParallelCommandBuffers(const Device& device, int requested) {
  return fusion::ggml_metal_fusion_info_stats(device.fusion) ? 0 : requested;
}

// Both params and its callback are required; an empty Status means success. Dependencies come from
// the registry's full op lists, not from the fusion tests.
Status GraphOptimize(Device&, const fusion::Graph& g, const AllocParams* params) {
  if (params == nullptr || params->add_alloc_dep == nullptr) {
    return Fail("ggml_metal: graph optimisation needs the allocator's dependency callback");
  }
  fusion::ggml_metal_fusion_add_alloc_deps(params->user_data, params->add_alloc_dep, g);
  return {};
}

// Linear exact-name search over kProcs: prefixes and the empty name find nothing.
void* GetProcAddress(std::string_view name) {
  for (const Proc& p : kProcs) {
    if (p.name == name) return p.fn;
  }
  return nullptr;
}

}  // namespace quillon::ggml_metal
