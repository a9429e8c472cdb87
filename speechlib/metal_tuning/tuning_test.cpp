/*
 * Pins the tuning behaviour: bucket edges, baselines per head pair, the shape and content of the
 * measured table, the order of fallbacks in fa_vec_pick, the override, kernel names, and the
 * mapping of a device to its family and token. Key and Decode turn each 64-bit table key back into
 * its fields, so rows can be counted, compared and kept in ordered maps. The override test changes
 * process-wide state and clears it before returning, so later picks in the same run read the table
 * again.
 */
#include "speechlib/metal_tuning/tuning.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>

namespace quillon::ggml_metal_tuning {
namespace {

using Cfg = fa_vec_cfg_t;

struct Key {
  int family, type, dk, dv, length, rows;
  // Defaulted <=> orders keys field by field, which std::map needs.
  auto operator<=>(const Key&) const = default;
};
// Inverse of fa_vec_key's byte layout, shifting before masking.
Key Decode(uint64_t k) {
  return {int(k & 0xff),         int(k >> 8 & 0xff),  int(k >> 16 & 0xffff),
          int(k >> 32 & 0xffff), int(k >> 48 & 0xff), int(k >> 56 & 0xff)};
}

TEST(Tuning, Buckets) {
  // Each pair is a length and its expected bucket, with both sides of every edge plus negative and
  // very large values.
  const std::pair<int64_t, int> ne11[] = {{-5, 0},   {0, 0},     {1023, 0},  {1024, 1},     {4095, 1},
                                          {4096, 2}, {16383, 2}, {16384, 3}, {1LL << 40, 3}};
  for (auto [n, b] : ne11) EXPECT_EQ(fa_vec_ne11_bucket(n), b) << n;
  // Query-row counts: one below and one above each edge, up to a large count.
  const std::pair<int64_t, int> ne01[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {32, 4}};
  for (auto [n, b] : ne01) EXPECT_EQ(fa_vec_ne01_bucket(n), b) << n;
}

TEST(Tuning, BaselinePerHeadSizePair) {
  // The first eleven match kHeadPairs; the last three are unlisted and must fall back to ne 4,
  // including 64/96, the swapped shape of a listed pair.
  const std::tuple<int, int, int> cases[] = {
      {32, 32, 4},   {64, 64, 2},   {96, 64, 4},   {96, 96, 4},   {128, 128, 1}, {192, 128, 2}, {192, 192, 2},
      {256, 256, 1}, {320, 256, 2}, {512, 512, 1}, {576, 512, 2}, {80, 80, 4},   {64, 96, 4},   {128, 64, 4}};
  for (auto [dk, dv, ne] : cases) {
    EXPECT_EQ(fa_vec_baseline_ne(dk, dv), ne) << dk << "/" << dv;
    EXPECT_EQ(fa_vec_baseline_cfg(dk, dv), (Cfg{1, static_cast<uint8_t>(ne)}));
  }
}

TEST(Tuning, TableHasTheMeasuredShape) {
  const auto table = fa_vec_table();
  // Exact counts: the per-family and per-configuration totals below each add up to this 1033 and
  // must change together with it.
  ASSERT_EQ(table.size(), 1033u);
  std::map<int, int> per_family;
  std::map<std::pair<int, int>, int> per_cfg;
  std::set<uint64_t> keys;
  std::set<std::tuple<int, int, int, int>> covered;
  int wildcard = 0;
  for (const fa_vec_entry& e : table) {
    // Keys must be unique, since Find stops at the first match.
    EXPECT_TRUE(keys.insert(e.key).second) << "duplicate key " << std::hex << e.key;
    const Key k = Decode(e.key);
    const Cfg c = Cfg::from_bits(e.cfg);
    ++per_family[k.family];
    ++per_cfg[{c.q, c.ne}];
    covered.insert({k.family, k.type, k.dk, k.dv});
    if (k.length == kAnyLength) {
      ++wildcard;
      // Wildcard rows are only 0 or 1.
      EXPECT_LE(k.rows, 1);
    } else {
      EXPECT_LE(k.length, 3);
      EXPECT_LE(k.rows, 4);
    }
    // Every row must name a variant that the kernel library holds.
    EXPECT_TRUE(fa_vec_kernel_exists(k.type, k.dk, k.dv, c)) << fa_vec_kernel_name(k.type, k.dk, k.dv, c);
  }
  EXPECT_EQ(per_family, (std::map<int, int>{{7, 195}, {8, 218}, {9, 254}, {10, 366}}));
  EXPECT_EQ(wildcard, 318);
  EXPECT_EQ(per_cfg, (std::map<std::pair<int, int>, int>{{{1, 4}, 448},
                                                         {{2, 4}, 312},
                                                         {{4, 4}, 114},
                                                         {{1, 2}, 75},
                                                         {{2, 2}, 40},
                                                         {{4, 2}, 24},
                                                         {{1, 1}, 16},
                                                         {{4, 1}, 4}}));
  // Each family from 7 to 10 needs at least one row for every key type and each of these ten head
  // pairs; 96/64 is not required.
  for (int family : {7, 8, 9, 10}) {
    for (int type : {kTypeF16, kTypeQ4_0, kTypeQ4_1, kTypeQ5_0, kTypeQ5_1, kTypeQ8_0}) {
      for (auto [dk, dv] : {std::pair{32, 32},
                            {64, 64},
                            {96, 96},
                            {128, 128},
                            {192, 128},
                            {192, 192},
                            {256, 256},
                            {320, 256},
                            {512, 512},
                            {576, 512}}) {
        EXPECT_TRUE(covered.contains({family, type, dk, dv}))
            << family << " " << type << " " << dk << "/" << dv;
      }
    }
  }
}

TEST(Tuning, MeasuredRowsForWhisperHeads) {
  constexpr int A = kAnyLength;
  const std::map<Key, Cfg> want = {
      {{7, 1, 64, 64, A, 0}, {1, 4}},  {{7, 1, 64, 64, A, 1}, {1, 4}},  {{8, 1, 64, 64, 1, 0}, {1, 4}},
      {{8, 1, 64, 64, 2, 0}, {1, 4}},  {{8, 1, 64, 64, A, 1}, {1, 4}},  {{8, 1, 64, 64, 1, 2}, {1, 2}},
      {{8, 1, 64, 64, 3, 2}, {1, 2}},  {{8, 1, 64, 64, 3, 3}, {2, 4}},  {{8, 1, 64, 64, 3, 4}, {1, 2}},
      {{9, 1, 64, 64, 2, 0}, {1, 4}},  {{9, 1, 64, 64, 3, 0}, {1, 4}},  {{9, 1, 64, 64, A, 1}, {2, 4}},
      {{9, 1, 64, 64, 1, 2}, {1, 4}},  {{9, 1, 64, 64, 2, 2}, {1, 4}},  {{10, 1, 64, 64, 2, 0}, {1, 4}},
      {{10, 1, 64, 64, 3, 0}, {2, 4}}, {{10, 1, 64, 64, A, 1}, {2, 4}}, {{10, 1, 64, 64, 1, 1}, {2, 2}},
      {{10, 1, 64, 64, 3, 2}, {4, 4}}, {{10, 1, 64, 64, 3, 3}, {2, 2}}, {{10, 1, 64, 64, 3, 4}, {4, 4}},
  };
  std::map<Key, Cfg> got;
  // Collects every F16 64/64 row, so any added, missing or changed row for these heads fails the
  // comparison.
  for (const fa_vec_entry& e : fa_vec_table()) {
    const Key k = Decode(e.key);
    if (k.type == kTypeF16 && k.dk == 64 && k.dv == 64) got[k] = Cfg::from_bits(e.cfg);
  }
  EXPECT_EQ(got, want);
}

TEST(Tuning, PickOrder) {
  struct Case {
    int64_t family, type, dk, dv, ne11, ne01;
    Cfg want;
  };
  // The 64/64 baseline is {1,2}. In the second case 1024 is bucket 1 and one query row is rows 0,
  // and family 10 has neither (1,0) nor (any,0); the third finds (1,1) = {2,2}, and 20000 rows
  // with 3 queries find (3,2) = {4,4}.
  const Case cases[] = {
      {10, kTypeF16, 64, 64, 1023, 2, {1, 2}},   // short cache: baseline even with an entry
      {10, kTypeF16, 64, 64, 1024, 1, {1, 2}},   // neither an exact nor a one-row wildcard entry
      {10, kTypeF16, 64, 64, 1024, 2, {2, 2}},   // exact entry
      {10, kTypeF16, 64, 64, 20000, 3, {4, 4}},  // exact entry, longest bucket
      {10, kTypeF16, 64, 64, 5000, 3, {2, 4}},   // no exact entry: the many-rows wildcard entry
      {7, kTypeF16, 64, 64, 2000, 1, {1, 4}},    // one-row wildcard entry
      {8, kTypeF16, 64, 64, 2000, 3, {1, 2}},
      {8, kTypeF16, 64, 64, 100000, 4, {2, 4}},
      {11, kTypeF16, 64, 64, 20000, 3, {1, 2}},             // unknown family
      {10, kTypeF16, 80, 80, 20000, 3, {1, 4}},             // unlisted head sizes
      {10, 0, 64, 64, 20000, 3, {1, 2}},                    // F32 keys: not in the table
      {10, kTypeF16 + (1 << 8), 64, 64, 20000, 3, {1, 2}},  // too large for its byte: no aliasing
      {10 + (1 << 8), kTypeF16, 64, 64, 20000, 3, {1, 2}},
  };
  // Family 7 at 2000 rows falls to (any,0) = {1,4}; family 8 finds (1,2) = {1,2} and (3,3) =
  // {2,4}. Family 11 and F32 keys have no rows, 80/80 takes its own baseline {1,4}, and the last
  // two carry values that fa_vec_key would mask to F16 or family 10, yet they still get the
  // baseline.
  for (const Case& c : cases) {
    EXPECT_EQ(fa_vec_pick(c.family, c.type, c.dk, c.dv, c.ne11, c.ne01), c.want)
        << c.family << " " << c.type << " " << c.dk << "/" << c.dv << " " << c.ne11 << " " << c.ne01;
  }
}

TEST(Tuning, OverrideWinsUntilCleared) {
  // {2,2} differs from every answer these calls give without the override, so its effect shows.
  fa_vec_set_override({2, 2});
  EXPECT_EQ(fa_vec_pick(10, kTypeF16, 64, 64, 20000, 3), (Cfg{2, 2}));
  // Wins even for a short cache and for an unknown family with unlisted head sizes.
  EXPECT_EQ(fa_vec_pick(10, kTypeF16, 64, 64, 10, 1), (Cfg{2, 2}));
  EXPECT_EQ(fa_vec_pick(3, kTypeQ8_0, 80, 80, 10, 1), (Cfg{2, 2}));
  // Clearing restores the table answer and the short-cache baseline.
  fa_vec_clear_override();
  EXPECT_EQ(fa_vec_pick(10, kTypeF16, 64, 64, 20000, 3), (Cfg{4, 4}));
  EXPECT_EQ(fa_vec_pick(10, kTypeF16, 64, 64, 10, 1), (Cfg{1, 2}));
}

TEST(Tuning, KernelNames) {
  // Pick and name together: the {4,4} choice gets a suffix.
  EXPECT_EQ(fa_vec_kernel_name(kTypeF16, 64, 64, fa_vec_pick(10, kTypeF16, 64, 64, 20000, 3)),
            "kernel_flash_attn_ext_vec_f16_dk64_dv64_q4_ne4");
  // {1,2} is the baseline of both 64/64 and 576/512, so no suffix; {1,4} differs from the 64/64
  // baseline and gets one.
  EXPECT_EQ(fa_vec_kernel_name(kTypeF16, 64, 64, {1, 2}), "kernel_flash_attn_ext_vec_f16_dk64_dv64");
  EXPECT_EQ(fa_vec_kernel_name(kTypeF16, 64, 64, {1, 4}), "kernel_flash_attn_ext_vec_f16_dk64_dv64_q1_ne4");
  EXPECT_EQ(fa_vec_kernel_name(kTypeQ5_1, 576, 512, {1, 2}), "kernel_flash_attn_ext_vec_q5_1_dk576_dv512");
  EXPECT_EQ(fa_vec_kernel_name(kTypeQ8_0, 128, 128, {2, 1}),
            "kernel_flash_attn_ext_vec_q8_0_dk128_dv128_q2_ne1");
  const std::pair<int, const char*> names[] = {{kTypeF16, "f16"},   {kTypeQ4_0, "q4_0"}, {kTypeQ4_1, "q4_1"},
                                               {kTypeQ5_0, "q5_0"}, {kTypeQ5_1, "q5_1"}, {kTypeQ8_0, "q8_0"}};
  for (auto [type, name] : names) EXPECT_STREQ(fa_vec_type_name(type), name);
  EXPECT_EQ(fa_vec_type_name(0), nullptr);
  // 96/64 is listed and {4,1} is valid; q 3 is invalid, 80/80 is unlisted and type 0 is unnamed.
  EXPECT_TRUE(fa_vec_kernel_exists(kTypeQ4_1, 96, 64, {4, 1}));
  EXPECT_FALSE(fa_vec_kernel_exists(kTypeF16, 64, 64, {3, 4}));
  EXPECT_FALSE(fa_vec_kernel_exists(kTypeF16, 80, 80, {1, 4}));
  EXPECT_FALSE(fa_vec_kernel_exists(0, 64, 64, {1, 4}));
}

TEST(Tuning, DeviceFamilyAndToken) {
  using speechlib::platform::FixedMetalDevice;
  EXPECT_EQ(gpu_family(FixedMetalDevice("Apple M2 Max", 8)), 8);
  // gpu_family never returns more than 10, since its scan starts there.
  EXPECT_EQ(gpu_family(FixedMetalDevice("Apple M5", 12)), 10);
  EXPECT_EQ(gpu_family(FixedMetalDevice("llvmpipe", 0)), 0);

  // A name maps only when it is "Apple " plus a listed chip exactly: M4 Ultra is not in the list,
  // and a trailing space, a missing prefix or lower case each give GENERIC.
  const std::pair<const char*, const char*> tokens[] = {
      {"Apple M1", "GGML_METAL_DEVICE_M1"},
      {"Apple M2 Max", "GGML_METAL_DEVICE_M2_MAX"},
      {"Apple M3 Ultra", "GGML_METAL_DEVICE_M3_ULTRA"},
      {"Apple A18 Pro", "GGML_METAL_DEVICE_A18_PRO"},
      {"Apple M4 Ultra", "GGML_METAL_DEVICE_GENERIC"},  // not a listed chip
      {"Apple M2 Max ", "GGML_METAL_DEVICE_GENERIC"},
      {"M2 Max", "GGML_METAL_DEVICE_GENERIC"},
      {"apple m2 max", "GGML_METAL_DEVICE_GENERIC"},
      {"", "GGML_METAL_DEVICE_GENERIC"},
  };
  for (auto [name, token] : tokens) EXPECT_EQ(device_token(name), token) << name;
  // Numbers are list positions plus one.
  EXPECT_EQ(device_number("Apple M1"), 1);
  EXPECT_EQ(device_number("Apple M4 Max"), 15);
  EXPECT_EQ(device_number("Apple M5"), 16);
  EXPECT_EQ(device_number("Apple A18 Pro"), 20);
  EXPECT_EQ(device_number("Intel Iris"), 0);
}

}  // namespace
}  // namespace quillon::ggml_metal_tuning
