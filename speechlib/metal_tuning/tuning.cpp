/*
 * Chooses the flash-attention vector kernel configuration and names its variants. fa_vec_pick
 * tries, in order, the process-wide override, a short-cache cutoff, a range check on the key
 * fields, an exact table entry for the length and rows buckets, and a wildcard entry for any
 * length split into one or several query rows, then falls back to the baseline of the head-size
 * pair. The table and the head-pair list are fixed arrays scanned linearly, and the override is
 * the only mutable state. The device helpers map a Metal device to its highest Apple GPU family
 * and its name to a chip number and token.
 */
#include "speechlib/metal_tuning/tuning.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cctype>

namespace quillon::ggml_metal_tuning {
namespace {

// Short local names for the key-type constants.
constexpr int F16 = kTypeF16;
constexpr int Q4_0 = kTypeQ4_0;
constexpr int Q4_1 = kTypeQ4_1;
constexpr int Q5_0 = kTypeQ5_0;
constexpr int Q5_1 = kTypeQ5_1;
constexpr int Q8_0 = kTypeQ8_0;

// Packs one row into fa_vec_key's layout and the q-low, ne-high configuration word; the uint8_t
// casts drop anything above 255.
constexpr fa_vec_entry E(int family, int k_type, int dk, int dv, int length_bucket, int rows_bucket, int q,
                         int ne) {
  return {fa_vec_key(family, k_type, dk, dv, length_bucket, rows_bucket),
          fa_vec_cfg_t{static_cast<uint8_t>(q), static_cast<uint8_t>(ne)}.bits()};
}

// Find returns the first matching key, so a duplicated key would hide every later row with it.
constexpr fa_vec_entry kTable[] = {
#include "speechlib/metal_tuning/fa_vec_table.inc"
};

struct HeadPair {
  int dk;
  int dv;
  int ne;
};
// The pairs the kernel library is built for, with the baseline ne of each.
constexpr HeadPair kHeadPairs[] = {{32, 32, 4},   {64, 64, 2},   {96, 64, 4},   {96, 96, 4},
                                   {128, 128, 1}, {192, 128, 2}, {192, 192, 2}, {256, 256, 1},
                                   {320, 256, 2}, {512, 512, 1}, {576, 512, 2}};

// Null for any pair not listed, which fa_vec_baseline_ne turns into ne 4 and fa_vec_kernel_exists
// rejects.
const HeadPair* FindPair(int64_t dk, int64_t dv) {
  for (const HeadPair& p : kHeadPairs) {
    if (p.dk == dk && p.dv == dv) return &p;
  }
  return nullptr;
}

// Set and flag in one word, so that a reader never sees one without the other. Relaxed order is
// enough: the override is changed between graph computations, not during one.
constexpr uint32_t kOverrideSet = 1u << 16;
// Bit 16 is the set flag and bits 0 to 15 hold fa_vec_cfg_t::bits(), so the two never overlap; 0
// means no override.
std::atomic<uint32_t> g_override{0};

const fa_vec_entry* Find(uint64_t key) {
  for (const fa_vec_entry& e : kTable) {
    if (e.key == key) return &e;
  }
  return nullptr;
}

// device_number is the position plus one, so M1 is 1 and A18 Pro is 20, and inserting a name
// renumbers every chip after it.
constexpr std::array<std::string_view, 20> kChips = {"M1",     "M1 Pro",   "M1 Max",   "M1 Ultra", "M2",
                                                     "M2 Pro", "M2 Max",   "M2 Ultra", "M3",       "M3 Pro",
                                                     "M3 Max", "M3 Ultra", "M4",       "M4 Pro",   "M4 Max",
                                                     "M5",     "M5 Pro",   "M5 Max",   "M5 Ultra", "A18 Pro"};

}  // namespace

int fa_vec_baseline_ne(int64_t dk, int64_t dv) {
  const HeadPair* p = FindPair(dk, dv);
  // Unlisted pairs such as 80/80 fall back to ne 4.
  return p ? p->ne : 4;
}

fa_vec_cfg_t fa_vec_baseline_cfg(int64_t dk, int64_t dv) {
  return {1, static_cast<uint8_t>(fa_vec_baseline_ne(dk, dv))};
}

int fa_vec_ne11_bucket(int64_t ne11) {
  // Below 1024 is 0, up to 4095 is 1, up to 16383 is 2, and anything larger is 3; negatives fall
  // in 0.
  if (ne11 < 1024) return 0;
  if (ne11 < 4096) return 1;
  if (ne11 < 16384) return 2;
  return 3;
}

int fa_vec_ne01_bucket(int64_t ne01) {
  // 0 or 1 query rows give 0, 2 to 4 give 1 to 3, and 5 or more give 4.
  if (ne01 < 2) return 0;
  if (ne01 <= 4) return static_cast<int>(ne01) - 1;
  return 4;
}

fa_vec_cfg_t fa_vec_pick(int64_t family, int64_t k_type, int64_t dk, int64_t dv, int64_t ne11, int64_t ne01) {
  const uint32_t o = g_override.load(std::memory_order_relaxed);
  // Returned before any other check, even for short caches or unlisted head sizes.
  if (o & kOverrideSet) return fa_vec_cfg_t::from_bits(static_cast<uint16_t>(o));
  const fa_vec_cfg_t baseline = fa_vec_baseline_cfg(dk, dv);
  // Caches shorter than 1024 rows always take the baseline.
  if (ne11 < 1024) return baseline;
  // Values that do not fit their key bytes would alias other entries; nothing was measured there.
  if (family < 0 || family > 0xff || k_type < 0 || k_type > 0xff || dk < 0 || dk > 0xffff || dv < 0 ||
      dv > 0xffff) {
    return baseline;
  }
  const int f = static_cast<int>(family);
  const int t = static_cast<int>(k_type);
  const int rows = fa_vec_ne01_bucket(ne01);
  if (const fa_vec_entry* e = Find(
          fa_vec_key(f, t, static_cast<int>(dk), static_cast<int>(dv), fa_vec_ne11_bucket(ne11), rows))) {
    return fa_vec_cfg_t::from_bits(e->cfg);
  }
  if (const fa_vec_entry* e =
          Find(fa_vec_key(f, t, static_cast<int>(dk), static_cast<int>(dv), kAnyLength, rows > 0 ? 1 : 0))) {
    return fa_vec_cfg_t::from_bits(e->cfg);
  }
  return baseline;
}

void fa_vec_set_override(fa_vec_cfg_t cfg) {
  g_override.store(kOverrideSet | cfg.bits(), std::memory_order_relaxed);
}

void fa_vec_clear_override() { g_override.store(0, std::memory_order_relaxed); }

std::span<const fa_vec_entry> fa_vec_table() { return kTable; }

const char* fa_vec_type_name(int64_t k_type) {
  switch (k_type) {
    case kTypeF16:
      return "f16";
    case kTypeQ4_0:
      return "q4_0";
    case kTypeQ4_1:
      return "q4_1";
    case kTypeQ5_0:
      return "q5_0";
    case kTypeQ5_1:
      return "q5_1";
    case kTypeQ8_0:
      return "q8_0";
    default:
      return nullptr;
  }
}

std::string fa_vec_kernel_name(int64_t k_type, int64_t dk, int64_t dv, fa_vec_cfg_t cfg) {
  const char* type = fa_vec_type_name(k_type);
  std::string name = fmt::format("kernel_flash_attn_ext_vec_{}_dk{}_dv{}", type ? type : "unknown", dk, dv);
  // The baseline name has no suffix: for 64/64, {1,4} gets "_q1_ne4" while {1,2} gets none.
  if (cfg != fa_vec_baseline_cfg(dk, dv)) name += fmt::format("_q{}_ne{}", cfg.q, cfg.ne);
  return name;
}

bool fa_vec_cfg_valid(fa_vec_cfg_t cfg) {
  const auto ok = [](uint8_t v) { return v == 1 || v == 2 || v == 4; };
  return ok(cfg.q) && ok(cfg.ne);
}

bool fa_vec_kernel_exists(int64_t k_type, int64_t dk, int64_t dv, fa_vec_cfg_t cfg) {
  // Requires a named key type, a listed head pair and q and ne each 1, 2 or 4.
  return fa_vec_type_name(k_type) != nullptr && FindPair(dk, dv) != nullptr && fa_vec_cfg_valid(cfg);
}

int gpu_family(const speechlib::platform::MetalDevice& device) {
  // Scans downward, so the first supported family is the highest and nothing above 10 is reported.
  for (int n = 10; n >= 1; --n) {
    if (device.SupportsAppleFamily(n)) return n;
  }
  return 0;
}

int device_number(std::string_view name) {
  constexpr std::string_view kPrefix = "Apple ";
  // Matching is exact and case-sensitive, so a trailing space or a lower-case name gives 0.
  if (!name.starts_with(kPrefix)) return 0;
  name.remove_prefix(kPrefix.size());
  for (size_t i = 0; i < kChips.size(); ++i) {
    if (name == kChips[i]) return static_cast<int>(i) + 1;
  }
  return 0;
}

std::string device_token(std::string_view name) {
  const int n = device_number(name);
  if (n == 0) return "GGML_METAL_DEVICE_GENERIC";
  std::string token = "GGML_METAL_DEVICE_";
  for (const char c : kChips[n - 1]) {
    // Spaces become underscores and letters are upper-cased, so "Apple M2 Max" gives
    // GGML_METAL_DEVICE_M2_MAX.
    token += c == ' ' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return token;
}

}  // namespace quillon::ggml_metal_tuning
