#pragma once
// The registry of operation sequences that the GPU back-end may run as one fused kernel, the
// questions the back-end asks it (which pattern starts at a node, how far a chain of fusions
// reaches, which tensors must outlive a fused group) and the per-device fusion counters.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "speechlib/metal_fusion/graph.h"

namespace quillon::ggml_metal_fusion {

inline constexpr int kModePlan = 0;    // tensors may not be allocated yet
inline constexpr int kModeEncode = 1;  // tensors allocated; memory overlaps are tested

struct ggml_metal_fusion_pattern;
// The pattern's own test of the group's effective nodes; idxs and start locate the group in the
// graph (node indices without the empty nodes).
using ggml_metal_fusion_test = bool (*)(const ggml_metal_fusion_pattern& p, const Tensor* const* nodes,
                                        const Graph& g, const int* idxs, int start, int mode);

struct ggml_metal_fusion_pattern {
  int id;                          // the fusion kind, 1 to 10, shared by the variants of one kind
  std::vector<Op> effective;       // the operations without the empty ones
  std::vector<Op> full;            // as listed, view-like operations included
  std::vector<int> extra_outputs;  // effective positions used outside the group besides the last
  bool custom_only;                // only the pattern's own test applies
  ggml_metal_fusion_test test;     // null: passes
};

// The 27 patterns in registry order.
std::span<const ggml_metal_fusion_pattern> ggml_metal_fusion_registry();
// The effective operations' names joined with "+".
std::string ggml_metal_fusion_label(const ggml_metal_fusion_pattern& p);
int ggml_metal_fusion_get_id(const ggml_metal_fusion_pattern* p);

// The pattern starting at idxs[start], longest first, the first in registry order among equally
// long ones; *n_out gets the number of effective nodes it covers (1 when none matches).
const ggml_metal_fusion_pattern* ggml_metal_fusion_next(const Graph& g, const int* idxs, int n_idxs,
                                                        int start, int mode, int* n_out);
// Graph nodes, 1 to 16, that a chain of fusions starting at node covers.
int ggml_metal_fusion_max(const Graph& g, int node);

// Reports, for every group that could be fused, each tensor the group reads from outside as a
// dependency of the group's last node, so that the allocator keeps it until then.
using ggml_metal_add_alloc_dep = void (*)(void* user_data, const Tensor* node, const Tensor* dep);
void ggml_metal_fusion_add_alloc_deps(void* user_data, ggml_metal_add_alloc_dep add, const Graph& g);

// ggml's test that a group's intermediate results are used only inside it: every node not among
// `outputs` (graph node indices) must be computed, not be a graph output, have all its uses in
// later group nodes and, if a view, view only group nodes.
bool CanFuseSubgraph(const Graph& g, const int* idxs, int count, const Op* ops, const int* outputs,
                     int n_outputs);

// Per-device fusion switch and counters.
struct ggml_metal_fusion_info {
  std::vector<std::string> labels;
  std::vector<uint64_t> counts;
  bool enabled = true;
  bool stats = false;
  bool labels_built = false;
  int debug = 0;
};

ggml_metal_fusion_info* ggml_metal_fusion_info_init(bool enabled, int debug);
void ggml_metal_fusion_info_free(ggml_metal_fusion_info* info);
void ggml_metal_fusion_info_labels_init(ggml_metal_fusion_info* info);
bool ggml_metal_fusion_info_enabled(const ggml_metal_fusion_info* info);
bool ggml_metal_fusion_info_stats(const ggml_metal_fusion_info* info);
int ggml_metal_fusion_info_debug(const ggml_metal_fusion_info* info);
int ggml_metal_fusion_info_n_fusions(const ggml_metal_fusion_info* info);
const char* ggml_metal_fusion_info_label(ggml_metal_fusion_info* info, int i);
uint64_t ggml_metal_fusion_info_count(const ggml_metal_fusion_info* info, int i);
void ggml_metal_fusion_info_count_fusion(ggml_metal_fusion_info* info, const ggml_metal_fusion_pattern* p);
void ggml_metal_fusion_info_set_enabled(ggml_metal_fusion_info* info, bool enabled);
void ggml_metal_fusion_info_stats_init(ggml_metal_fusion_info* info);
void ggml_metal_fusion_info_stats_reset(ggml_metal_fusion_info* info);
// Without a label array: the number of patterns. Otherwise fills min(capacity, patterns) labels
// (and counts when that array is given) and returns that number.
int ggml_metal_fusion_info_stats_get(ggml_metal_fusion_info* info, const char** labels, uint64_t* counts,
                                     int capacity);

}  // namespace quillon::ggml_metal_fusion
