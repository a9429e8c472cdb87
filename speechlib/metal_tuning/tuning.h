#pragma once
// The configuration of the GPU flash-attention vector kernel (few query rows against a long
// key/value cache: whisper's decoding), chosen from a table measured per Apple GPU family, key
// type, head sizes and size buckets, with a fixed baseline per head-size pair and a process-wide
// override for experiments.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "speechlib/platform/metal_device.h"

namespace quillon::ggml_metal_tuning {

// ggml's numbering of the key tensor types the vector kernels are built for.
inline constexpr int kTypeF16 = 1;
inline constexpr int kTypeQ4_0 = 2;
inline constexpr int kTypeQ4_1 = 3;
inline constexpr int kTypeQ5_0 = 6;
inline constexpr int kTypeQ5_1 = 7;
inline constexpr int kTypeQ8_0 = 8;

struct fa_vec_cfg_t {
  uint8_t q = 1;   // query rows per threadgroup: 1, 2 or 4
  uint8_t ne = 4;  // the kernel's per-lane element count: 1, 2 or 4

  // As a 16-bit value: q the low byte, ne the high byte.
  constexpr uint16_t bits() const { return static_cast<uint16_t>(q | (ne << 8)); }
  static constexpr fa_vec_cfg_t from_bits(uint16_t b) {
    return {static_cast<uint8_t>(b & 0xff), static_cast<uint8_t>(b >> 8)};
  }
  friend bool operator==(const fa_vec_cfg_t&, const fa_vec_cfg_t&) = default;
};

int fa_vec_baseline_ne(int64_t dk, int64_t dv);
fa_vec_cfg_t fa_vec_baseline_cfg(int64_t dk, int64_t dv);
int fa_vec_ne11_bucket(int64_t ne11);  // ne11: key/value rows
int fa_vec_ne01_bucket(int64_t ne01);  // ne01: query rows

fa_vec_cfg_t fa_vec_pick(int64_t family, int64_t k_type, int64_t dk, int64_t dv, int64_t ne11, int64_t ne01);

// The override wins over every pick until cleared. Meant to be changed between graph
// computations, never during one.
void fa_vec_set_override(fa_vec_cfg_t cfg);
void fa_vec_clear_override();

// The table: a 64-bit key (bytes from the lowest: family, key type, dk (2 bytes), dv (2 bytes),
// length bucket or kAnyLength, rows bucket or, for kAnyLength, 1 for more than one query row) and
// a configuration.
inline constexpr int kAnyLength = 0xff;
constexpr uint64_t fa_vec_key(int family, int k_type, int dk, int dv, int length_bucket, int rows_bucket) {
  return static_cast<uint64_t>(family & 0xff) | static_cast<uint64_t>(k_type & 0xff) << 8 |
         static_cast<uint64_t>(dk & 0xffff) << 16 | static_cast<uint64_t>(dv & 0xffff) << 32 |
         static_cast<uint64_t>(length_bucket & 0xff) << 48 | static_cast<uint64_t>(rows_bucket & 0xff) << 56;
}
struct fa_vec_entry {
  uint64_t key;
  uint16_t cfg;
};
std::span<const fa_vec_entry> fa_vec_table();

// Kernel variants: "kernel_flash_attn_ext_vec_<type>_dk<dk>_dv<dv>" for the baseline, with
// "_q<q>_ne<ne>" added for any other configuration.
const char* fa_vec_type_name(int64_t k_type);  // "f16", "q4_0", ...; null for other types
std::string fa_vec_kernel_name(int64_t k_type, int64_t dk, int64_t dv, fa_vec_cfg_t cfg);
// Whether the back-end's kernel library holds that variant.
bool fa_vec_kernel_exists(int64_t k_type, int64_t dk, int64_t dv, fa_vec_cfg_t cfg);
// Whether a configuration names a built variant at all (q and ne each 1, 2 or 4).
bool fa_vec_cfg_valid(fa_vec_cfg_t cfg);

// The highest N from 10 down to 1 for which the device supports the GPU family Apple N; 0 for none.
int gpu_family(const speechlib::platform::MetalDevice& device);
// 1 to 20 for "Apple " followed by exactly one of the known chip names, else 0.
int device_number(std::string_view name);
// "GGML_METAL_DEVICE_" + the chip name in capitals with "_" for spaces; "GGML_METAL_DEVICE_GENERIC"
// for any other name.
std::string device_token(std::string_view name);

}  // namespace quillon::ggml_metal_tuning
