// The back-end side: device creation from the environment, the encoding loop with its counters,
// the graph-optimisation entry and the procedures by name.
#include "speechlib/metal/metal.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "speechlib/metal_tuning/tuning.h"

namespace quillon::ggml_metal {
namespace {

using namespace ggml_metal_fusion;
using enum Op;
using speechlib::platform::FixedMetalDevice;

// Creates devices from a fixed hardware description, with the environment and the log held by the
// fixture, so each test can check what DeviceInit and DeviceFree logged.
class Backend : public ::testing::Test {
 protected:
  // env_ is a member because the getenv lambda returns pointers into its strings, and those must
  // outlive the call. Each Make replaces the previous environment.
  DevicePtr Make(std::map<std::string, std::string> env, const char* name = "Apple M2 Max", int family = 8) {
    env_ = std::move(env);
    return DeviceInit(
        FixedMetalDevice(name, family),
        [this](const char* v) -> const char* {
          const auto it = env_.find(v);
          return it == env_.end() ? nullptr : it->second.c_str();
        },
        [this](LogLevel level, std::string_view m) {
          // Each message is prefixed "D " or "I " by level and appended, so a test compares the
          // whole sequence at once.
          log_ += (level == LogLevel::kDebug ? "D " : "I ") + std::string(m);
        });
  }

  // Two norm chains and a product with bias: NORM, MUL, ADD, NORM, MUL, ADD, MUL_MAT, ADD.
  static void Build(Graph& g) {
    // Only the operations become graph nodes, indices 0 to 7: NORM 0, MUL 1, ADD 2, then 3 to 5
    // for the second chain, MUL_MAT 6 and ADD 7. The expected groups and the {6, 7} node list rely
    // on this order.
    Tensor* cur = g.Leaf(Type::F32, {64, 8});
    for (int i = 0; i < 2; ++i) {
      cur = g.Binary(MUL, g.Unary1(NORM, cur), g.Leaf(Type::F32, {64}));
      cur = g.Binary(ADD, cur, g.Leaf(Type::F32, {64}));
    }
    g.Binary(ADD, g.MulMat(g.Leaf(Type::F16, {64, 32}), cur), g.Leaf(Type::F32, {32, 8}));
    // Reports the product's path as possible and chosen; ProductWithBias needs both to fuse
    // MUL_MAT with ADD when encoding.
    g.mat_mul_path = [](const Tensor&) { return MatMulPath{true, true}; };
    // Static, so the buffer outlives every graph placed in it.
    static const Buffer buf;
    g.PlaceAll(&buf, 0x1000);
  }

  // One label, or "-" for a single node, per encoded operation, each followed by a space.
  static std::string Groups(const std::vector<Encoded>& encoded) {
    std::string s;
    for (const Encoded& e : encoded) s += (e.pattern ? ggml_metal_fusion_label(*e.pattern) : "-") + " ";
    return s;
  }

  std::map<std::string, std::string> env_;
  std::string log_;
};

TEST_F(Backend, FusesAndCountsWithDebug) {
  DevicePtr d = Make({{"GGML_METAL_FUSION_DEBUG", "1"}});
  // Init logs only the fusion switch, not the debug level.
  EXPECT_EQ(log_, "I ggml_metal_init: use fusion         = true\n");
  EXPECT_EQ(d->family, 8);
  EXPECT_EQ(d->token, "GGML_METAL_DEVICE_M2_MAX");
  Graph g;
  Build(g);
  const auto encoded = EncodeGraph(*d, g);
  EXPECT_EQ(Groups(encoded), "NORM+MUL+ADD NORM+MUL+ADD MUL_MAT+ADD ");
  EXPECT_EQ(encoded[2].nodes, (std::vector<int>{6, 7}));
  // Debug 1 turned counting on, so no parallel command buffers are given even though 2 were
  // requested.
  EXPECT_EQ(ParallelCommandBuffers(*d, 2), 0);
  log_.clear();
  // Resetting runs DeviceFree, which writes the stats log.
  d.reset();
  // Only the patterns that fused, each with its label.
  EXPECT_EQ(log_,
            "D ggml_metal_free: fusion stats:\n"
            "D ggml_metal_free: - NORM+MUL+ADD: 2\n"
            "D ggml_metal_free: - MUL_MAT+ADD: 1\n");
}

TEST_F(Backend, DisabledFusesNothing) {
  // The disable variable's presence switches fusion off even with an empty value, while debug 1
  // still turns counting on.
  DevicePtr d = Make({{"GGML_METAL_FUSION_DISABLE", ""}, {"GGML_METAL_FUSION_DEBUG", "1"}});
  EXPECT_EQ(log_, "I ggml_metal_init: use fusion         = false\n");
  Graph g;
  Build(g);
  EXPECT_EQ(Groups(EncodeGraph(*d, g)), "- - - - - - - - ");
  log_.clear();
  d.reset();
  // Only the header: nothing fused, so every count is 0, and zero counts are skipped.
  EXPECT_EQ(log_, "D ggml_metal_free: fusion stats:\n");
}

TEST_F(Backend, WithoutDebugNothingIsCounted) {
  // "0" and "-3" parse to levels not above 0, and "abc" does not parse and gives 0, so each leaves
  // counting off.
  for (const char* level : {"0", "abc", "-3"}) {
    // A device named "Intel UHD" with family 0 gets the generic token.
    DevicePtr d = Make({{"GGML_METAL_FUSION_DEBUG", level}}, "Intel UHD", 0);
    EXPECT_EQ(d->token, "GGML_METAL_DEVICE_GENERIC");
    EXPECT_EQ(d->family, 0);
    Graph g;
    Build(g);
    // Fusion itself stays on; only counting depends on the level.
    EXPECT_EQ(Groups(EncodeGraph(*d, g)), "NORM+MUL+ADD NORM+MUL+ADD MUL_MAT+ADD ");
    // Index 1 is NORM+MUL+ADD, which fused twice here but was not counted.
    EXPECT_EQ(ggml_metal_fusion_info_count(d->fusion, 1), 0u);
    EXPECT_EQ(ParallelCommandBuffers(*d, 2), 2);
    log_.clear();
    d.reset();
    EXPECT_EQ(log_, "") << level;
  }
}

TEST_F(Backend, GraphOptimizeNeedsTheAllocatorCallback) {
  DevicePtr d = Make({});
  Graph g;
  Build(g);
  // Both a null params and params without the callback fail.
  EXPECT_FALSE(GraphOptimize(*d, g, nullptr).has_value());
  AllocParams params;
  EXPECT_FALSE(GraphOptimize(*d, g, &params).has_value());
  int deps = 0;
  params.user_data = &deps;
  params.add_alloc_dep = [](void* ud, const Tensor*, const Tensor*) { ++*static_cast<int*>(ud); };
  ASSERT_TRUE(GraphOptimize(*d, g, &params).has_value());
  EXPECT_EQ(deps, 3 + 3 + 3);  // x, w, b of each chain; W, input, bias of the product
}

TEST_F(Backend, Procedures) {
  // Creating this device makes "M3 Pro" the device that Token answers for.
  DevicePtr d = Make({{"GGML_METAL_FUSION_DEBUG", "1"}}, "Apple M3 Pro", 9);
  for (const char* name :
       {"ggml_backend_metal_tuning_set_fa_vec_override", "ggml_backend_metal_tuning_clear_fa_vec_override",
        "ggml_backend_metal_tuning_fa_vec_ne11_bucket", "ggml_backend_metal_tuning_fa_vec_ne01_bucket",
        "ggml_backend_metal_tuning_fa_vec_baseline_ne", "ggml_backend_metal_tuning_device_token",
        "ggml_backend_fusion_get", "ggml_backend_fusion_stats_init", "ggml_backend_fusion_stats_reset",
        "ggml_backend_fusion_stats_get", "ggml_backend_fusion_set_enabled"}) {
    EXPECT_NE(GetProcAddress(name), nullptr) << name;
  }
  EXPECT_EQ(GetProcAddress("ggml_backend_metal_tuning"), nullptr);
  EXPECT_EQ(GetProcAddress(""), nullptr);

  namespace tuning = ggml_metal_tuning;
  const auto set =
      reinterpret_cast<bool (*)(int, int)>(GetProcAddress("ggml_backend_metal_tuning_set_fa_vec_override"));
  const auto clear =
      reinterpret_cast<void (*)()>(GetProcAddress("ggml_backend_metal_tuning_clear_fa_vec_override"));
  EXPECT_TRUE(set(2, 2));
  EXPECT_EQ(tuning::fa_vec_pick(10, tuning::kTypeF16, 64, 64, 20000, 3), (tuning::fa_vec_cfg_t{2, 2}));
  EXPECT_FALSE(set(3, 2));    // no such kernel variant: the override stays as it was
  EXPECT_FALSE(set(258, 2));  // would wrap to 2
  EXPECT_EQ(tuning::fa_vec_pick(10, tuning::kTypeF16, 64, 64, 20000, 3), (tuning::fa_vec_cfg_t{2, 2}));
  clear();
  EXPECT_EQ(tuning::fa_vec_pick(10, tuning::kTypeF16, 64, 64, 20000, 3), (tuning::fa_vec_cfg_t{4, 4}));
  EXPECT_EQ(reinterpret_cast<int (*)(int64_t)>(
                GetProcAddress("ggml_backend_metal_tuning_fa_vec_ne11_bucket"))(5000),
            2);
  EXPECT_EQ(
      reinterpret_cast<int (*)(int64_t)>(GetProcAddress("ggml_backend_metal_tuning_fa_vec_ne01_bucket"))(3),
      2);
  EXPECT_EQ(reinterpret_cast<int (*)(int, int)>(
                GetProcAddress("ggml_backend_metal_tuning_fa_vec_baseline_ne"))(128, 128),
            1);
  EXPECT_STREQ(
      reinterpret_cast<const char* (*)()>(GetProcAddress("ggml_backend_metal_tuning_device_token"))(),
      "GGML_METAL_DEVICE_M3_PRO");

  auto* info = reinterpret_cast<ggml_metal_fusion_info* (*)(Device*)>(
      GetProcAddress("ggml_backend_fusion_get"))(d.get());
  ASSERT_EQ(info, d->fusion);
  const auto get = reinterpret_cast<int (*)(ggml_metal_fusion_info*, const char**, uint64_t*, int)>(
      GetProcAddress("ggml_backend_fusion_stats_get"));
  // Null labels ask only for the count: 27 registry patterns (6 norm chains, 6 addition chains,
  // one periodic activation, one state copy, 4 expert selections, 7 expert sums, one convolution
  // with SiLU and one product with bias).
  EXPECT_EQ(get(info, nullptr, nullptr, 0), 27);
  Graph g;
  Build(g);
  EncodeGraph(*d, g);
  const char* labels[27];
  uint64_t counts[27];
  ASSERT_EQ(get(info, labels, counts, 27), 27);
  // counts[1] is NORM+MUL+ADD, fused once per chain.
  EXPECT_EQ(counts[1], 2u);
  // Resetting zeroes the counts but leaves counting on.
  reinterpret_cast<void (*)(ggml_metal_fusion_info*)>(GetProcAddress("ggml_backend_fusion_stats_reset"))(
      info);
  get(info, labels, counts, 27);
  EXPECT_EQ(counts[1], 0u);
  // With fusion disabled through the procedure, the next encoding takes single nodes only.
  reinterpret_cast<void (*)(ggml_metal_fusion_info*, bool)>(
      GetProcAddress("ggml_backend_fusion_set_enabled"))(info, false);
  EXPECT_EQ(Groups(EncodeGraph(*d, g)), "- - - - - - - - ");
}

}  // namespace
}  // namespace quillon::ggml_metal
