/*
 * Keeps a fixed registry of fusible op sequences and picks, at a position in a graph's list of
 * non-empty nodes, the longest one that applies. A match needs the nodes' ops to equal the
 * pattern's effective list. Generic patterns also need a chain with no uses leaving the group,
 * while custom ones rely on their own test. In encode mode the memory that the fused output writes
 * must not overlap sources still to be read; plan mode skips address checks. The same registry,
 * matched on full op lists, yields allocator dependencies. ggml_metal_fusion_info holds a
 * per-device switch and per-pattern counters indexed by registry position.
 */
#include "speechlib/metal_fusion/fusion.h"

#include <algorithm>

namespace quillon::ggml_metal_fusion {
namespace {

using Pattern = ggml_metal_fusion_pattern;

// Largest group a pattern may have, and the size of the fixed node and index arrays. The longest
// full list, the eight-expert ExpertSum with 1 + 8 + 7 ops, fills it exactly.
constexpr int kMaxGroup = 16;
// Most graph nodes, empty ones included, that ggml_metal_fusion_max looks across from its start.
constexpr int kMaxSpan = 16;

bool OneOf(Type t, std::initializer_list<Type> types) {
  return std::find(types.begin(), types.end(), t) != types.end();
}

// The tensor of a two-operand node that is not `known`, or null when `known` is neither operand.
const Tensor* Other(const Tensor* node, const Tensor* known) {
  if (node->src[0] == known) return node->src[1];
  if (node->src[1] == known) return node->src[0];
  return nullptr;
}

bool Shape(const Tensor* t, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
  return t->ne[0] == ne0 && t->ne[1] == ne1 && t->ne[2] == ne2 && t->ne[3] == ne3;
}

// Both allocated in one buffer with intersecting ranges.
bool Overlap(const Tensor& a, const Tensor& b) {
  // Half-open byte ranges: a at 0x1000 with 0x100 bytes and b at 0x1100 do not overlap, since
  // 0x1100 < 0x1100 fails. Unallocated tensors, and tensors in different buffers, never overlap.
  if (!Allocated(a) || !Allocated(b) || BufferOf(a) != BufferOf(b)) return false;
  const uintptr_t a0 = AddressOf(a), a1 = a0 + NBytes(a);
  const uintptr_t b0 = AddressOf(b), b1 = b0 + NBytes(b);
  return a0 < b1 && b0 < a1;
}

// While encoding, a fused kernel writes `out` while it still reads the group's sources: a source
// that shares memory with `out` would be overwritten before it is read. In-place results (the
// same start) and views between them are how ggml chains work and are fine; so is a source that
// is an earlier group node, which the fused kernel never materialises.
bool MemoryOk(const Tensor* const* nodes, int n, const Tensor* out) {
  // Null sources and sources whose op is NONE are not checked. A source passes when it has the
  // same start address as out, is in a view relation with it either way, or does not overlap it.
  // An overlapping source passes only as a view of an earlier group node.
  for (int k = 0; k < n; ++k) {
    for (const Tensor* s : nodes[k]->src) {
      if (s == nullptr || s->op == Op::NONE) continue;
      if (AddressOf(*s) == AddressOf(*out) || IsViewOf(s, out) || IsViewOf(out, s)) continue;
      if (!Overlap(*s, *out)) continue;
      bool earlier = false;
      for (int j = 0; j < k && !earlier; ++j) earlier = IsViewOf(s, nodes[j]);
      if (!earlier) return false;
    }
  }
  return true;
}

// Consecutive graph nodes from `first` that hold exactly the pattern's full list, whose non-empty
// ones are exactly the group's nodes.
bool FullRange(const Pattern& p, const Tensor* const* nodes, const Graph& g, int first) {
  // nodes holds only the group's non-empty tensors, while g.nodes also has the empty ones, so k
  // advances only on non-empty ops. The range must also end inside the graph.
  const int n = static_cast<int>(p.full.size());
  if (first < 0 || first + n > static_cast<int>(g.nodes.size())) return false;
  int k = 0;
  for (int j = 0; j < n; ++j) {
    const Tensor* t = g.nodes[first + j];
    if (t->op != p.full[j]) return false;
    if (!IsEmpty(t->op) && t != nodes[k++]) return false;
  }
  return k == static_cast<int>(p.effective.size());
}

// Takes the pattern's whole full list as consecutive graph nodes from first and checks them with
// CanFuseSubgraph, keeping the listed graph indices as outputs; p.full must fit kMaxGroup.
bool SubgraphOfRange(const Pattern& p, const Graph& g, int first, std::initializer_list<int> outputs) {
  int idxs[kMaxGroup];
  const int n = static_cast<int>(p.full.size());
  for (int j = 0; j < n; ++j) idxs[j] = first + j;
  return CanFuseSubgraph(g, idxs, n, p.full.data(), outputs.begin(), static_cast<int>(outputs.size()));
}

// ---- pattern tests

bool NormChain(const Pattern& p, const Tensor* const* nodes, const Graph&, const int*, int, int) {
  // The SCALE pattern (id 3) needs exactly an F32 scale of the norm with no second operand. The
  // other norm patterns need each node to take its predecessor as first operand, plus a second
  // operand with the norm's row width and contiguous rows, all results F32.
  const int n = static_cast<int>(p.effective.size());
  if (n < 2) return false;
  if (p.id == 3) {
    const Tensor* s = nodes[1];
    return n == 2 && s->op == Op::SCALE && s->src[0] == nodes[0] && s->src[1] == nullptr &&
           s->type == Type::F32;
  }
  for (int i = 1; i < n; ++i) {
    const Tensor* node = nodes[i];
    const Tensor* b = node->src[1];
    if (node->src[0] != nodes[i - 1] || b == nullptr) return false;
    if (b->ne[0] != nodes[0]->ne[0] || !IsContiguousRows(*b) || node->type != Type::F32) return false;
  }
  return true;
}

// Every addend, including the first node's, must match the first addend in type, shape and
// strides, and each node takes the previous one as its first operand. In encode mode all addends
// must also share one buffer.
bool EqualAddends(const Pattern& p, const Tensor* const* nodes, const Graph&, const int*, int, int mode) {
  const Tensor* first = nodes[0]->src[1];
  if (first == nullptr) return false;
  for (size_t i = 0; i < p.effective.size(); ++i) {
    const Tensor* b = nodes[i]->src[1];
    if (i > 0 && nodes[i]->src[0] != nodes[i - 1]) return false;
    if (b == nullptr || b->type != first->type || !SameShape(*b, *first) || !SameStrides(*b, *first))
      return false;
    if (mode == kModeEncode && BufferOf(*b) != BufferOf(*first)) return false;
  }
  return true;
}

// y = x + b * sin(a * x)^2
bool PeriodicActivation(const Pattern&, const Tensor* const* nodes, const Graph&, const int*, int, int) {
  // Node order follows the pattern: MUL, SIN, SQR, MUL, ADD.
  const Tensor* m1 = nodes[0];
  const Tensor* m2 = nodes[3];
  const Tensor* add = nodes[4];
  // x is the operand of the first MUL that has the MUL's shape, trying the first operand first; a
  // is then the MUL's other operand.
  const Tensor* x = m1->src[0] && SameShape(*m1->src[0], *m1)   ? m1->src[0]
                    : m1->src[1] && SameShape(*m1->src[1], *m1) ? m1->src[1]
                                                                : nullptr;
  if (x == nullptr) return false;
  const Tensor* a = Other(m1, x);
  const Tensor* b = Other(m2, nodes[2]);
  if (a == nullptr || b == nullptr || Other(add, m2) != x) return false;
  if (!OneOf(x->type, {Type::F32, Type::F16, Type::BF16})) return false;
  for (int i = 0; i < 5; ++i) {
    if (nodes[i]->type != x->type) return false;
  }
  // a and b are F32 with one value per row of x: for an x of 64 by 8, both are 1 by 8.
  if (a->type != Type::F32 || b->type != Type::F32 || !SameShape(*a, *b) || a->ne[0] != 1 ||
      a->ne[1] != x->ne[1]) {
    return false;
  }
  // x, the result, a and b must all be at most two-dimensional and contiguous.
  for (const Tensor* t : {x, add, a, b}) {
    if (t->ne[2] != 1 || t->ne[3] != 1 || !IsContiguous(*t)) return false;
  }
  return true;
}

// The recurrent state part of a GATED_DELTA_NET result copied out by the CPY that follows it: the
// result packs the attention output (v's elements) and then the state snapshots; the copy takes
// min(tokens, snapshot count) snapshots of every sequence's state.
bool StateCopy(const Pattern&, const Tensor* const* nodes, const Graph&, const int*, int, int mode) {
  const Tensor* gdn = nodes[0];
  const Tensor* cpy = nodes[1];
  const Tensor* v = gdn->src[2];
  const Tensor* state = gdn->src[5];
  const Tensor* view = cpy->src[0];
  const Tensor* dst = cpy->src[1];
  if (v == nullptr || state == nullptr || view == nullptr || dst == nullptr) return false;
  if (gdn->type != Type::F32 || (gdn->flags & kFlagOutput) || (cpy->flags & kFlagOutput)) return false;
  // The state starts after the attention output: with v of 64 by 4 by 8 by 1, it starts after 2048
  // F32 elements.
  const size_t state_offset = RowSize(Type::F32, v->ne[0] * v->ne[1] * v->ne[2] * v->ne[3]);
  if (view->op != Op::VIEW || view->view_src != gdn || !IsContiguous(*view) ||
      view->view_offs != state_offset) {
    return false;
  }
  const int64_t ne0 = state->ne[0] * state->ne[1] * state->ne[2];
  // op_params[0] caps the snapshots: with v->ne[2] of 8 and a cap of 3, 3 are copied.
  const int64_t snapshots = std::min<int64_t>(v->ne[2], gdn->op_params[0]);
  // dst must be a dense F32 block with one row of ne0 values per sequence (state->ne[3]) and
  // snapshot.
  if (dst->type != Type::F32 || !Shape(dst, ne0, state->ne[3], snapshots, 1) || dst->nb[0] != 4 ||
      dst->nb[1] != RowSize(Type::F32, ne0)) {
    return false;
  }
  // Plan mode does not need dst placed yet.
  return mode != kModeEncode || Allocated(*dst);
}

// Soft-max over the expert scores, the top experts by arg-sort, their weights gathered, and in
// the longer variants normalised by their sum and scaled.
bool ExpertSelection(const Pattern& p, const Tensor* const* nodes, const Graph& g, const int* idxs, int start,
                     int mode) {
  const int first = idxs[start];
  // Custom patterns skip the generic chain test, so FullRange first ties the raw graph range to
  // the matched nodes; G indexes positions in the full list.
  if (!FullRange(p, nodes, g, first)) return false;
  const auto G = [&](int j) { return g.nodes[first + j]; };
  const int n = static_cast<int>(p.full.size());
  const Tensor* sm = G(0);
  const Tensor* in = sm->src[0];
  // Only a plain soft-max passes: first float parameter 1, second 0, and no second or third
  // operand.
  if (in == nullptr || sm->ParamF(0) != 1.0f || sm->ParamF(1) != 0.0f || sm->src[1] || sm->src[2])
    return false;
  if (in->type != Type::F32 || sm->type != Type::F32 || !SameShape(*in, *sm)) return false;
  const Tensor* ids = G(3);
  const int64_t n_expert = in->ne[0];
  const int64_t n_tokens = in->ne[1];
  const int64_t n_used = ids->ne[0];
  // Between 1 and 1024 experts, with 1 to n_expert of them used per token.
  if (n_expert < 1 || n_expert > 1024 || n_used < 1 || n_used > n_expert) return false;
  const Tensor* probs = G(1);
  const Tensor* sorted = G(2);
  const Tensor* weights = G(4);
  if (probs->src[0] != sm || !Shape(probs, 1, n_expert, n_tokens, 1)) return false;
  if (sorted->src[0] != sm || sorted->type != Type::I32 || !SameShape(*sorted, *sm)) return false;
  if (ids->view_src != sorted || ids->ne[1] != n_tokens) return false;
  if (weights->src[0] != probs || weights->src[1] != ids || !Shape(weights, 1, n_used, n_tokens, 1))
    return false;
  const Tensor* last = weights;
  // Ten or more ops means a normalised variant (10 ops, or 11 with SCALE); the plain variants have
  // 5 or 6.
  if (n >= 10) {
    const Tensor* flat = G(5);
    const Tensor* sum = G(6);
    const Tensor* clamp = G(7);
    const Tensor* div = G(8);
    const Tensor* back = G(9);
    if (flat->src[0] != weights || !Shape(flat, n_used, n_tokens, 1, 1)) return false;
    if (sum->src[0] != flat || !Shape(sum, 1, n_tokens, 1, 1)) return false;
    if (clamp->src[0] != sum || !SameShape(*clamp, *sum)) return false;
    if (div->src[0] != flat || div->src[1] != clamp || !SameShape(*div, *flat)) return false;
    if (back->src[0] != div || !Shape(back, 1, n_used, n_tokens, 1)) return false;
    last = back;
  }
  // A scaled variant ends in a SCALE of the last result, which then becomes the value checked for
  // allocation.
  if (p.full.back() == Op::SCALE) {
    if (G(n - 1)->src[0] != last) return false;
    last = G(n - 1);
  }
  // The selected ids are read after the group (by the expert products): they stay an output.
  if (!SubgraphOfRange(p, g, first, {first + n - 1, first + 3})) return false;
  return mode != kModeEncode || (Allocated(*in) && Allocated(*ids) && Allocated(*last));
}

// The weighted sum of k expert outputs: the product by the weights, then one view per expert and
// the views added up.
bool ExpertSum(const Pattern& p, const Tensor* const* nodes, const Graph& g, const int* idxs, int start,
               int mode) {
  const int first = idxs[start];
  if (!FullRange(p, nodes, g, first)) return false;
  // full is one MUL, k VIEWs and k - 1 ADDs, so its size halved is k: for k = 3, 6 / 2.
  const int k = static_cast<int>(p.full.size()) / 2;
  const Tensor* mul = g.nodes[first];
  const Tensor* experts = mul->src[0];
  const Tensor* w = mul->src[1];
  if (experts == nullptr || w == nullptr || mul->type != Type::F32) return false;
  const int64_t width = experts->ne[0];
  const int64_t tokens = experts->ne[2];
  if (!Shape(experts, width, k, tokens, 1) || !Shape(w, 1, k, tokens, 1) || !SameShape(*mul, *experts))
    return false;
  for (int i = 0; i < k; ++i) {
    const Tensor* v = g.nodes[first + 1 + i];
    // View i starts at expert i's row and steps by mul's token stride, so it picks expert i across
    // all tokens.
    if (v->view_src != mul || v->view_offs != static_cast<size_t>(i) * mul->nb[1] || v->ne[0] != width ||
        v->ne[1] != tokens || v->nb[1] != mul->nb[2]) {
      return false;
    }
  }
  const Tensor* prev = nullptr;
  // The first ADD sums views 0 and 1, and each later ADD adds the next view to the running sum.
  // With k = 3, the ADDs are at first + 4 and first + 5.
  for (int i = 0; i < k - 1; ++i) {
    const Tensor* add = g.nodes[first + 1 + k + i];
    const Tensor* lhs = i == 0 ? g.nodes[first + 1] : prev;
    if (add->src[0] != lhs || add->src[1] != g.nodes[first + 2 + i]) return false;
    prev = add;
  }
  if (prev->type != Type::F32 || !Shape(prev, width, tokens, 1, 1)) return false;
  if (!IsContiguous(*experts) || !IsContiguous(*w) || !IsContiguous(*prev)) return false;
  // Only the last ADD, at first + 2k - 1, may be used outside the group.
  if (!SubgraphOfRange(p, g, first, {first + 2 * k - 1})) return false;
  return mode != kModeEncode || (Allocated(*experts) && Allocated(*w) && Allocated(*prev));
}

bool ConvSilu(const Pattern&, const Tensor* const* nodes, const Graph&, const int*, int, int) {
  const Tensor* conv = nodes[0];
  const Tensor* act = nodes[1];
  // The UNARY kind is in op_params[0]; only SiLU with no second operand fuses.
  return act->op_params[0] == static_cast<int32_t>(Unary::SILU) && act->src[1] == nullptr &&
         conv->type == Type::F32 && act->type == Type::F32 && IsContiguousRows(*act);
}

bool ProductWithBias(const Pattern&, const Tensor* const* nodes, const Graph& g, const int*, int, int mode) {
  const Tensor* mm = nodes[0];
  const Tensor* add = nodes[1];
  // Exactly one ADD operand must be the product; both or neither are rejected.
  if ((add->src[0] == mm) == (add->src[1] == mm)) return false;
  const Tensor* bias = Other(add, mm);
  if (bias == nullptr || bias->type != Type::F32 || add->type != Type::F32) return false;
  // A bias among the weights is left to the plain addition.
  if (const Buffer* b = BufferOf(*bias); b != nullptr && b->weights) return false;
  const MatMulPath path = g.mat_mul_path ? g.mat_mul_path(*mm) : MatMulPath{};
  if (!path.possible) return false;
  // Plan mode stops here: shape, layout, the chosen path and memory are checked only when
  // encoding.
  if (mode != kModeEncode) return true;
  if (!SameShape(*bias, *mm) || !IsContiguous(*bias) || !IsContiguous(*mm) || !IsContiguous(*add) ||
      !path.chosen) {
    return false;
  }
  for (const Tensor* operand : {mm->src[0], mm->src[1]}) {
    if (operand != nullptr && Overlap(*add, *operand)) return false;
  }
  // The result may reuse the bias in place (same start) but otherwise must not touch it; it must
  // not touch the product's operands either.
  return AddressOf(*add) == AddressOf(*bias) || !Overlap(*add, *bias);
}

// Order matters: at equal length, the first registered pattern wins in ggml_metal_fusion_next, and
// counters and labels follow this order, so index 1 is NORM+MUL+ADD and there are 27 patterns.
// Each pattern's effective list is its full list without the empty ops.
std::vector<Pattern> Build() {
  std::vector<Pattern> r;
  const auto add = [&r](int id, std::vector<Op> full, std::vector<int> extra, bool custom,
                        ggml_metal_fusion_test t) {
    std::vector<Op> eff;
    for (Op op : full) {
      if (!IsEmpty(op)) eff.push_back(op);
    }
    r.push_back({id, std::move(eff), std::move(full), std::move(extra), custom, t});
  };
  using enum Op;
  for (Op norm : {NORM, RMS_NORM}) {
    add(1, {norm, MUL}, {}, false, NormChain);
    add(2, {norm, MUL, ADD}, {}, false, NormChain);
    add(3, {norm, SCALE}, {}, false, NormChain);
  }
  // Addition chains of 2 to 7 nodes share id 4.
  for (int n = 2; n <= 7; ++n) add(4, std::vector<Op>(n, ADD), {}, false, EqualAddends);
  add(5, {MUL, SIN, SQR, MUL, ADD}, {}, false, PeriodicActivation);
  add(6, {GATED_DELTA_NET, CPY}, {}, true, StateCopy);
  const std::vector<Op> select = {SOFT_MAX, RESHAPE, ARGSORT, VIEW, GET_ROWS};
  std::vector<Op> normalised = select;
  normalised.insert(normalised.end(), {RESHAPE, SUM_ROWS, CLAMP, DIV, RESHAPE});
  for (const std::vector<Op>& base : {select, normalised}) {
    // Extra output 1 makes encode-mode MemoryOk also check the memory of the second effective
    // node.
    add(7, base, {1}, true, ExpertSelection);
    std::vector<Op> scaled = base;
    scaled.push_back(SCALE);
    add(7, scaled, {1}, true, ExpertSelection);
  }
  for (int k = 2; k <= 8; ++k) {
    std::vector<Op> ops = {MUL};
    ops.insert(ops.end(), k, VIEW);
    ops.insert(ops.end(), k - 1, ADD);
    add(8, ops, {}, true, ExpertSum);
  }
  add(9, {SSM_CONV, UNARY}, {}, false, ConvSilu);
  add(10, {MUL_MAT, ADD}, {}, false, ProductWithBias);
  return r;
}

const std::vector<Pattern>& Registry() {
  // Built once before first use; read-only afterwards.
  static const std::vector<Pattern> registry = Build();
  return registry;
}

// ggml's test that each node after the first takes its predecessor as an operand and keeps its shape.
bool Chained(const Tensor* const* nodes, int n) {
  for (int i = 1; i < n; ++i) {
    const Tensor* prev = nodes[i - 1];
    if (nodes[i]->src[0] != prev && nodes[i]->src[1] != prev) return false;
    if (!SameShape(*nodes[i], *prev)) return false;
  }
  return true;
}

// Registry index of p. p must point into the registry, as every pattern returned by
// ggml_metal_fusion_next does.
size_t PositionOf(const Pattern* p) { return static_cast<size_t>(p - Registry().data()); }

}  // namespace

std::span<const ggml_metal_fusion_pattern> ggml_metal_fusion_registry() { return Registry(); }

std::string ggml_metal_fusion_label(const ggml_metal_fusion_pattern& p) {
  std::string label;
  for (Op op : p.effective) {
    if (!label.empty()) label += '+';
    label += OpName(op);
  }
  return label;
}

// 0 for no pattern; registered ids start at 1.
int ggml_metal_fusion_get_id(const ggml_metal_fusion_pattern* p) { return p ? p->id : 0; }

// idxs are graph indices; any one out of range fails the whole check. Each node needs op ops[i]
// and the compute flag. A node listed in outputs may be used anywhere. Any other node must not be
// a graph output, its uses by later group nodes must equal all its uses in the graph, and every
// tensor it views, at each level, must be a group node.
bool CanFuseSubgraph(const Graph& g, const int* idxs, int count, const Op* ops, const int* outputs,
                     int n_outputs) {
  const int n_nodes = static_cast<int>(g.nodes.size());
  const auto in_group = [&](const Tensor* t) {
    for (int i = 0; i < count; ++i) {
      if (g.nodes[idxs[i]] == t) return true;
    }
    return false;
  };
  for (int i = 0; i < count; ++i) {
    if (idxs[i] < 0 || idxs[i] >= n_nodes) return false;
  }
  for (int i = 0; i < count; ++i) {
    const Tensor* node = g.nodes[idxs[i]];
    if (node->op != ops[i] || !(node->flags & kFlagCompute)) return false;
    if (std::find(outputs, outputs + n_outputs, idxs[i]) != outputs + n_outputs) continue;
    if (node->flags & kFlagOutput) return false;
    int uses = 0;
    for (int j = i + 1; j < count; ++j) {
      const Tensor* other = g.nodes[idxs[j]];
      uses += static_cast<int>(std::count(other->src, other->src + kMaxSrc, node));
    }
    if (uses != g.UseCount(node)) return false;
    for (const Tensor* v = node->view_src; v != nullptr; v = v->view_src) {
      if (!in_group(v)) return false;
    }
  }
  return true;
}

const ggml_metal_fusion_pattern* ggml_metal_fusion_next(const Graph& g, const int* idxs, int n_idxs,
                                                        int start, int mode, int* n_out) {
  // best starts at 1, so only patterns of 2 or more nodes are tried, and each later candidate must
  // be strictly longer: the longest wins, and among equals the first registered. *n_out stays 1
  // when nothing matches or start is negative.
  int best = 1;
  const Pattern* result = nullptr;
  if (start >= 0) {
    for (const Pattern& p : Registry()) {
      const int len = static_cast<int>(p.effective.size());
      if (len <= best || len > kMaxGroup || start + len > n_idxs) continue;
      const Tensor* nodes[kMaxGroup];
      bool match = true;
      // Candidates are the next len entries of idxs, all of them non-empty nodes.
      for (int i = 0; i < len && match; ++i) {
        nodes[i] = g.nodes[idxs[start + i]];
        match = nodes[i]->op == p.effective[i];
      }
      if (!match) continue;
      // A generic pattern needs a chain whose only values visible outside are its last node and
      // its extra outputs. Custom patterns leave all of that to their test.
      if (!p.custom_only) {
        if (!Chained(nodes, len)) continue;
        int outputs[kMaxGroup];
        int n_outputs = 0;
        outputs[n_outputs++] = idxs[start + len - 1];
        for (int e : p.extra_outputs) outputs[n_outputs++] = idxs[start + e];
        if (!CanFuseSubgraph(g, idxs + start, len, p.effective.data(), outputs, n_outputs)) continue;
      }
      if (p.test != nullptr && !p.test(p, nodes, g, idxs, start, mode)) continue;
      // When encoding, the last node and each extra output must each pass MemoryOk against all
      // group sources.
      if (mode == kModeEncode) {
        bool ok = MemoryOk(nodes, len, nodes[len - 1]);
        for (int e : p.extra_outputs) ok = ok && MemoryOk(nodes, len, nodes[e]);
        if (!ok) continue;
      }
      result = &p;
      best = len;
    }
  }
  if (n_out != nullptr) *n_out = best;
  return result;
}

int ggml_metal_fusion_max(const Graph& g, int node) {
  const int n_nodes = static_cast<int>(g.nodes.size());
  // An invalid or empty start node spans just itself.
  if (node < 0 || node >= n_nodes || IsEmpty(g.nodes[node]->op)) return 1;
  int idxs[kMaxSpan];
  int n = 0;
  // Gathers up to 16 non-empty indices from node onward, however many empty nodes lie between
  // them.
  for (int i = node; i < n_nodes && n < kMaxSpan; ++i) {
    if (!IsEmpty(g.nodes[i]->op)) idxs[n++] = i;
  }
  int pos = 0;
  int last = -1;
  // Takes fusions greedily in plan mode and stops at the first position that does not fuse, or at
  // the first group that reaches past 16 raw nodes. For NORM, MUL, ADD, NORM, MUL, ADD, MUL_MAT,
  // ADD from node 0, the groups end at 2, 5 and 7, giving 8.
  while (pos < n) {
    int len = 1;
    if (ggml_metal_fusion_next(g, idxs, n, pos, kModePlan, &len) == nullptr) break;
    if (idxs[pos + len - 1] - node + 1 > kMaxSpan) break;
    last = idxs[pos + len - 1];
    pos += len;
  }
  // 1 when the first position does not fuse.
  return last < 0 ? 1 : std::min(last - node + 1, kMaxSpan);
}

void ggml_metal_fusion_add_alloc_deps(void* user_data, ggml_metal_add_alloc_dep add, const Graph& g) {
  const int n_nodes = static_cast<int>(g.nodes.size());
  // Matches full op lists on raw nodes, empty ones included, without the pattern tests. The
  // longest match from i wins, the first registered among equals, and an unmatched node adds
  // nothing.
  for (int i = 0; i < n_nodes;) {
    const Pattern* best = nullptr;
    for (const Pattern& p : Registry()) {
      const int len = static_cast<int>(p.full.size());
      if ((best != nullptr && len <= static_cast<int>(best->full.size())) || i + len > n_nodes) continue;
      bool match = true;
      for (int j = 0; j < len && match; ++j) match = g.nodes[i + j]->op == p.full[j];
      if (match) best = &p;
    }
    if (best == nullptr) {
      ++i;
      continue;
    }
    const int len = static_cast<int>(best->full.size());
    const Tensor* last = g.nodes[i + len - 1];
    std::vector<const Tensor*> seen;
    // Each distinct source from outside the group is reported once, as a dependency of the group's
    // last node. A node is marked seen only after its own sources, so later nodes' uses of it are
    // skipped. For NORM, MUL, ADD this gives x, the MUL's weight and the ADD's bias: 3.
    for (int j = 0; j < len; ++j) {
      const Tensor* node = g.nodes[i + j];
      for (const Tensor* s : node->src) {
        if (s == nullptr || std::find(seen.begin(), seen.end(), s) != seen.end()) continue;
        seen.push_back(s);
        add(user_data, last, s);
      }
      seen.push_back(node);
    }
    i += len;
  }
}

ggml_metal_fusion_info* ggml_metal_fusion_info_init(bool enabled, int debug) {
  auto* info = new ggml_metal_fusion_info;
  // One counter per registry pattern, in registry order.
  info->counts.assign(Registry().size(), 0);
  info->enabled = enabled;
  info->debug = debug;
  // A debug level above 0 turns counting on and builds the labels now.
  if (debug > 0) ggml_metal_fusion_info_stats_init(info);
  return info;
}

void ggml_metal_fusion_info_free(ggml_metal_fusion_info* info) { delete info; }

void ggml_metal_fusion_info_labels_init(ggml_metal_fusion_info* info) {
  // Labels are built once and kept, so the pointers handed out stay valid until the info is freed.
  if (info->labels_built) return;
  info->labels.clear();
  for (const Pattern& p : Registry()) info->labels.push_back(ggml_metal_fusion_label(p));
  info->labels_built = true;
}

bool ggml_metal_fusion_info_enabled(const ggml_metal_fusion_info* info) { return info->enabled; }
bool ggml_metal_fusion_info_stats(const ggml_metal_fusion_info* info) { return info->stats; }
int ggml_metal_fusion_info_debug(const ggml_metal_fusion_info* info) { return info->debug; }
int ggml_metal_fusion_info_n_fusions(const ggml_metal_fusion_info* info) {
  return static_cast<int>(info->counts.size());
}

const char* ggml_metal_fusion_info_label(ggml_metal_fusion_info* info, int i) {
  if (i < 0 || i >= ggml_metal_fusion_info_n_fusions(info)) return nullptr;
  ggml_metal_fusion_info_labels_init(info);
  return info->labels[static_cast<size_t>(i)].c_str();
}

uint64_t ggml_metal_fusion_info_count(const ggml_metal_fusion_info* info, int i) {
  if (i < 0 || i >= ggml_metal_fusion_info_n_fusions(info)) return 0;
  return info->counts[static_cast<size_t>(i)];
}

void ggml_metal_fusion_info_count_fusion(ggml_metal_fusion_info* info, const ggml_metal_fusion_pattern* p) {
  // Does nothing when counting is off, or for a single-node operation (null pattern).
  if (!info->stats || p == nullptr) return;
  ++info->counts[PositionOf(p)];
}

void ggml_metal_fusion_info_set_enabled(ggml_metal_fusion_info* info, bool enabled) {
  info->enabled = enabled;
}

void ggml_metal_fusion_info_stats_init(ggml_metal_fusion_info* info) {
  info->stats = true;
  ggml_metal_fusion_info_labels_init(info);
}

// Counting stays as it was; only the counts go to 0.
void ggml_metal_fusion_info_stats_reset(ggml_metal_fusion_info* info) {
  std::fill(info->counts.begin(), info->counts.end(), 0);
}

int ggml_metal_fusion_info_stats_get(ggml_metal_fusion_info* info, const char** labels, uint64_t* counts,
                                     int capacity) {
  const int n = ggml_metal_fusion_info_n_fusions(info);
  // Null labels ask only for the number of patterns.
  if (labels == nullptr) return n;
  ggml_metal_fusion_info_labels_init(info);
  // Fills min(capacity, n) entries, none for a capacity of 0 or below; counts may be null.
  const int filled = std::clamp(capacity, 0, n);
  for (int i = 0; i < filled; ++i) {
    labels[i] = info->labels[static_cast<size_t>(i)].c_str();
    if (counts != nullptr) counts[i] = info->counts[static_cast<size_t>(i)];
  }
  return filled;
}

}  // namespace quillon::ggml_metal_fusion
