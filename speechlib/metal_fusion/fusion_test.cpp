// The fusion registry on small graphs built the way ggml builds them.
#include "speechlib/metal_fusion/fusion.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quillon::ggml_metal_fusion {
namespace {

using enum Op;

// The graph's non-empty nodes, as the back-end hands them to the registry.
std::vector<int> Idxs(const Graph& g) {
  std::vector<int> idxs;
  for (size_t i = 0; i < g.nodes.size(); ++i) {
    if (!IsEmpty(g.nodes[i]->op)) idxs.push_back(static_cast<int>(i));
  }
  return idxs;
}

// Registry position of the pattern matched at the first node (-1: none) and its length.
std::pair<int, int> NextAt(const Graph& g, int start = 0, int mode = kModePlan) {
  const std::vector<int> idxs = Idxs(g);
  int n = 0;
  const auto* p = ggml_metal_fusion_next(g, idxs.data(), static_cast<int>(idxs.size()), start, mode, &n);
  return {p ? static_cast<int>(p - ggml_metal_fusion_registry().data()) : -1, n};
}

constexpr std::pair<int, int> kNone = {-1, 1};

// Normalised x of width 64 over 8 tokens, times w, plus b (both row vectors).
struct NormGraph {
  Graph g;
  Tensor *x, *w, *b, *norm, *mul, *add;
  explicit NormGraph(Op op = NORM) {
    x = g.Leaf(Type::F32, {64, 8});
    w = g.Leaf(Type::F32, {64});
    b = g.Leaf(Type::F32, {64});
    norm = g.Unary1(op, x);
    mul = g.Binary(MUL, norm, w);
    add = g.Binary(ADD, mul, b);
  }
};

TEST(FusionRegistry, PatternsInOrder) {
  const auto reg = ggml_metal_fusion_registry();
  ASSERT_EQ(reg.size(), 27u);
  const char* labels[] = {"NORM+MUL",
                          "NORM+MUL+ADD",
                          "NORM+SCALE",
                          "RMS_NORM+MUL",
                          "RMS_NORM+MUL+ADD",
                          "RMS_NORM+SCALE",
                          "ADD+ADD",
                          "ADD+ADD+ADD",
                          "ADD+ADD+ADD+ADD",
                          "ADD+ADD+ADD+ADD+ADD",
                          "ADD+ADD+ADD+ADD+ADD+ADD",
                          "ADD+ADD+ADD+ADD+ADD+ADD+ADD",
                          "MUL+SIN+SQR+MUL+ADD",
                          "GATED_DELTA_NET+CPY",
                          "SOFT_MAX+ARGSORT+GET_ROWS",
                          "SOFT_MAX+ARGSORT+GET_ROWS+SCALE",
                          "SOFT_MAX+ARGSORT+GET_ROWS+SUM_ROWS+CLAMP+DIV",
                          "SOFT_MAX+ARGSORT+GET_ROWS+SUM_ROWS+CLAMP+DIV+SCALE",
                          "MUL+ADD",
                          "MUL+ADD+ADD",
                          "MUL+ADD+ADD+ADD",
                          "MUL+ADD+ADD+ADD+ADD",
                          "MUL+ADD+ADD+ADD+ADD+ADD",
                          "MUL+ADD+ADD+ADD+ADD+ADD+ADD",
                          "MUL+ADD+ADD+ADD+ADD+ADD+ADD+ADD",
                          "SSM_CONV+UNARY",
                          "MUL_MAT+ADD"};
  const int ids[] = {1, 2, 3, 1, 2, 3, 4, 4, 4, 4, 4, 4, 5, 6, 7, 7, 7, 7, 8, 8, 8, 8, 8, 8, 8, 9, 10};
  for (size_t i = 0; i < reg.size(); ++i) {
    EXPECT_EQ(ggml_metal_fusion_label(reg[i]), labels[i]) << i;
    EXPECT_EQ(ggml_metal_fusion_get_id(&reg[i]), ids[i]) << i;
    EXPECT_EQ(reg[i].custom_only, i == 13 || (i >= 14 && i <= 24)) << i;
    EXPECT_EQ(reg[i].extra_outputs, (i >= 14 && i <= 17) ? std::vector<int>{1} : std::vector<int>{}) << i;
  }
  EXPECT_EQ(reg[16].full, (std::vector<Op>{SOFT_MAX, RESHAPE, ARGSORT, VIEW, GET_ROWS, RESHAPE, SUM_ROWS,
                                           CLAMP, DIV, RESHAPE}));
  EXPECT_EQ(reg[20].full, (std::vector<Op>{MUL, VIEW, VIEW, VIEW, VIEW, ADD, ADD, ADD}));
}

TEST(FusionRegistry, NormChains) {
  {
    NormGraph n;  // the longer match wins
    EXPECT_EQ(NextAt(n.g), std::make_pair(1, 3));
  }
  {
    NormGraph n(RMS_NORM);
    EXPECT_EQ(NextAt(n.g), std::make_pair(4, 3));
  }
  {
    Graph g;
    Tensor* x = g.Leaf(Type::F32, {64, 8});
    g.Binary(MUL, g.Unary1(NORM, x), g.Leaf(Type::F32, {64}));
    EXPECT_EQ(NextAt(g), std::make_pair(0, 2));
  }
  {
    Graph g;
    g.Unary1(SCALE, g.Unary1(RMS_NORM, g.Leaf(Type::F32, {64, 8})));
    EXPECT_EQ(NextAt(g), std::make_pair(5, 2));
  }
  {
    NormGraph n;  // a bias of another width: only NORM+MUL
    n.b->ne[0] = 32;
    EXPECT_EQ(NextAt(n.g), std::make_pair(0, 2));
  }
  {
    NormGraph n;  // the weight as first operand: not a chain of the norm
    std::swap(n.mul->src[0], n.mul->src[1]);
    EXPECT_EQ(NextAt(n.g), kNone);
  }
  {
    NormGraph n;  // the normalised value read elsewhere too
    n.g.Binary(ADD, n.norm, n.x);
    EXPECT_EQ(NextAt(n.g), kNone);
  }
  {
    NormGraph n;  // the product is wanted as a result of the graph
    n.mul->flags |= kFlagOutput;
    EXPECT_EQ(NextAt(n.g), std::make_pair(0, 2));
  }
}

// count ADDs of x and equal addends.
struct AddChain {
  Graph g;
  std::vector<Tensor*> adds;
  std::vector<Tensor*> addends;
  // A view of an unrelated tensor is placed among the nodes after `view_after` ADDs.
  explicit AddChain(int count, int view_after = -1) {
    Tensor* cur = g.Leaf(Type::F32, {32, 4});
    for (int i = 0; i < count; ++i) {
      if (i == view_after) g.View(g.Leaf(Type::F32, {8}), {4}, {16, 16, 16}, 0);
      addends.push_back(g.Leaf(Type::F32, {32, 4}));
      cur = g.Binary(ADD, cur, addends.back());
      adds.push_back(cur);
    }
  }
};

TEST(FusionRegistry, EqualAddends) {
  for (int count = 2; count <= 7; ++count) {
    AddChain c(count);
    EXPECT_EQ(NextAt(c.g), std::make_pair(4 + count, count));
  }
  {
    AddChain c(9);  // no pattern is longer than seven
    EXPECT_EQ(NextAt(c.g), std::make_pair(11, 7));
  }
  {
    AddChain c(3);  // the second addend laid out with other strides
    c.addends[1]->nb[1] *= 2;
    c.addends[1]->nb[2] *= 2;
    c.addends[1]->nb[3] *= 2;
    EXPECT_EQ(NextAt(c.g), kNone);
  }
  {
    AddChain c(3);  // while encoding, all addends must share a buffer
    const Buffer a, b;
    c.g.PlaceAll(&a, 0x1000);
    EXPECT_EQ(NextAt(c.g, 0, kModeEncode), std::make_pair(7, 3));
    c.addends[2]->buffer = &b;
    EXPECT_EQ(NextAt(c.g, 0, kModeEncode), std::make_pair(6, 2));
    EXPECT_EQ(NextAt(c.g, 0, kModePlan), std::make_pair(7, 3));
  }
}

// y = x + b * sin(a * x)^2 over a [time, channels] signal.
struct Snake {
  Graph g;
  Tensor *x, *a, *b, *add;
  explicit Snake(Type type = Type::F32) {
    x = g.Leaf(type, {100, 16});
    a = g.Leaf(Type::F32, {1, 16});
    b = g.Leaf(Type::F32, {1, 16});
    Tensor* m = g.Binary(MUL, x, a);
    Tensor* s = g.Unary1(SQR, g.Unary1(SIN, m));
    add = g.Binary(ADD, x, g.Binary(MUL, s, b));
  }
};

TEST(FusionRegistry, PeriodicActivation) {
  EXPECT_EQ(NextAt(Snake().g), std::make_pair(12, 5));
  EXPECT_EQ(NextAt(Snake(Type::F16).g), std::make_pair(12, 5));
  {
    Snake s;  // the sum adds something other than x
    s.add->src[0] = s.b;
    EXPECT_EQ(NextAt(s.g), kNone);
  }
  {
    Snake s;  // a one value per sample instead of per channel
    s.a->ne[0] = 100;
    s.a->ne[1] = 1;
    EXPECT_EQ(NextAt(s.g), kNone);
  }
  {
    Snake s;  // a three-dimensional signal
    s.x->ne[2] = 2;
    for (Tensor* t : s.g.nodes) t->ne[2] = 2;
    EXPECT_EQ(NextAt(s.g), kNone);
  }
}

// GATED_DELTA_NET over S_v 4, H 2, T tokens, 1 sequence, K snapshots, with its state copied out.
struct DeltaNet {
  Graph g;
  Tensor *gdn, *view, *dst, *cpy;
  DeltaNet(int tokens, int snapshots) {
    Tensor* q = g.Leaf(Type::F32, {4, 2, tokens, 1});
    Tensor* k = g.Leaf(Type::F32, {4, 2, tokens, 1});
    Tensor* v = g.Leaf(Type::F32, {4, 2, tokens, 1});
    Tensor* gate = g.Leaf(Type::F32, {1, 2, tokens, 1});
    Tensor* beta = g.Leaf(Type::F32, {1, 2, tokens, 1});
    Tensor* state = g.Leaf(Type::F32, {4, 4, 2, 1});
    gdn = g.Node(GATED_DELTA_NET, Type::F32, {8, tokens + snapshots * 4}, {q, k, v, gate, beta, state});
    gdn->op_params[0] = snapshots;
    const size_t kept = static_cast<size_t>(std::min(tokens, snapshots));
    view = g.View(gdn, {32, 1, static_cast<int64_t>(kept), 1}, {128, 128, 128 * kept},
                  RowSize(Type::F32, 8 * tokens));
    dst = g.Leaf(Type::F32, {32, 1, static_cast<int64_t>(kept), 1});
    cpy = g.Cpy(view, dst);
  }
};

TEST(FusionRegistry, StateCopy) {
  EXPECT_EQ(NextAt(DeltaNet(5, 3).g), std::make_pair(13, 2));
  EXPECT_EQ(NextAt(DeltaNet(2, 3).g), std::make_pair(13, 2));
  {
    DeltaNet d(5, 3);  // the copy starts inside the attention output
    d.view->view_offs -= 4;
    EXPECT_EQ(NextAt(d.g), kNone);
  }
  {
    DeltaNet d(5, 3);  // a destination for more snapshots than exist
    d.dst->ne[2] = 4;
    EXPECT_EQ(NextAt(d.g), kNone);
  }
  {
    DeltaNet d(5, 3);  // the result is wanted by the caller
    d.gdn->flags |= kFlagOutput;
    EXPECT_EQ(NextAt(d.g), kNone);
  }
  {
    DeltaNet d(5, 3);  // encoding needs the destination in memory
    const Buffer buf;
    d.g.PlaceAll(&buf, 0x1000);
    EXPECT_EQ(NextAt(d.g, 0, kModeEncode), std::make_pair(13, 2));
    d.dst->buffer = nullptr;
    d.dst->data = 0;
    EXPECT_EQ(NextAt(d.g, 0, kModeEncode), kNone);
  }
}

// Expert selection over 8 experts and 5 tokens, 2 chosen, optionally normalised and scaled; the
// chosen ids are read afterwards by an expert product.
struct TopK {
  Graph g;
  Tensor *logits, *sm, *ids, *last;
  TopK(bool normalise, bool scale, int64_t experts = 8) {
    logits = g.Leaf(Type::F32, {experts, 5});
    sm = g.Unary1(SOFT_MAX, logits);
    Tensor* probs = g.Reshape(sm, {1, experts, 5});
    Tensor* sorted = g.Node(ARGSORT, Type::I32, {experts, 5}, {sm});
    ids = g.View(sorted, {2, 5}, {sorted->nb[1], sorted->nb[2], sorted->nb[3]}, 0);
    last = g.Node(GET_ROWS, Type::F32, {1, 2, 5}, {probs, ids});
    if (normalise) {
      Tensor* flat = g.Reshape(last, {2, 5});
      Tensor* sum = g.Node(SUM_ROWS, Type::F32, {1, 5}, {flat});
      Tensor* clamp = g.Unary1(CLAMP, sum);
      last = g.Reshape(g.Binary(DIV, flat, clamp), {1, 2, 5});
    }
    if (scale) last = g.Unary1(SCALE, last);
    g.Node(MUL_MAT, Type::F32, {16, 2, 5},
           {g.Leaf(Type::F32, {16, 16, 8}), ids});  // reads the ids afterwards
  }
};

TEST(FusionRegistry, ExpertSelection) {
  struct Case {
    bool normalise, scale;
    std::pair<int, int> want;
  };
  for (const Case& c : {Case{false, false, {14, 3}}, Case{false, true, {15, 4}}, Case{true, false, {16, 6}},
                        Case{true, true, {17, 7}}}) {
    TopK t(c.normalise, c.scale);
    EXPECT_EQ(NextAt(t.g), c.want) << c.normalise << c.scale;
    const Buffer buf;
    t.g.PlaceAll(&buf, 0x1000);
    EXPECT_EQ(NextAt(t.g, 0, kModeEncode), c.want) << c.normalise << c.scale;
  }
  {
    TopK t(false, false);  // a mask on the soft-max
    t.sm->src[1] = t.logits;
    EXPECT_EQ(NextAt(t.g), kNone);
  }
  {
    TopK t(false, false);  // a soft-max with a temperature
    t.sm->SetParamF(0, 0.5f);
    EXPECT_EQ(NextAt(t.g), kNone);
  }
  {
    TopK t(false, false, 1025);  // too many experts
    EXPECT_EQ(NextAt(t.g), kNone);
  }
  {
    TopK t(true, false);  // the probabilities read elsewhere too
    t.g.Binary(ADD, t.sm, t.logits);
    EXPECT_EQ(NextAt(t.g), kNone);
  }
  {
    TopK t(false, false);  // encoding needs the ids in memory
    t.g.PlaceAll(nullptr, 0);
    EXPECT_EQ(NextAt(t.g, 0, kModeEncode), kNone);
  }
}

// The weighted sum of k experts of width 16 over 3 tokens.
struct ExpertSumGraph {
  Graph g;
  Tensor* mul;
  std::vector<Tensor*> views;
  explicit ExpertSumGraph(int k) {
    Tensor* experts = g.Leaf(Type::F32, {16, k, 3});
    mul = g.Binary(MUL, experts, g.Leaf(Type::F32, {1, k, 3}));
    for (int i = 0; i < k; ++i)
      views.push_back(g.View(mul, {16, 3}, {mul->nb[2], mul->nb[3]}, i * mul->nb[1]));
    Tensor* sum = g.Binary(ADD, views[0], views[1]);
    for (int i = 2; i < k; ++i) sum = g.Binary(ADD, sum, views[i]);
  }
};

TEST(FusionRegistry, ExpertSum) {
  for (int k = 2; k <= 8; ++k) {
    ExpertSumGraph e(k);
    EXPECT_EQ(NextAt(e.g), std::make_pair(16 + k, k)) << k;
  }
  {
    ExpertSumGraph e(3);  // a view that skips an expert
    e.views[2]->view_offs += e.mul->nb[1];
    EXPECT_EQ(NextAt(e.g), kNone);
  }
  {
    ExpertSumGraph e(3);  // the sums in another order
    std::swap(e.g.nodes[5]->src[0], e.g.nodes[5]->src[1]);
    EXPECT_EQ(NextAt(e.g), kNone);
  }
}

TEST(FusionRegistry, ConvolutionAndSilu) {
  for (auto [act, want] : {std::pair{Unary::SILU, std::make_pair(25, 2)}, std::pair{Unary::GELU, kNone}}) {
    Graph g;
    Tensor* conv =
        g.Node(SSM_CONV, Type::F32, {32, 4}, {g.Leaf(Type::F32, {35, 32}), g.Leaf(Type::F32, {4, 32})});
    g.Unary1(UNARY, conv)->op_params[0] = static_cast<int32_t>(act);
    EXPECT_EQ(NextAt(g), want);
  }
}

// W [64 -> 32] times x [64, 8], plus a bias of the product's shape.
struct Linear {
  Graph g;
  Buffer weights{true};
  Buffer work;
  Tensor *w, *x, *bias, *mm, *add;
  Linear() {
    w = g.Leaf(Type::F16, {64, 32});
    x = g.Leaf(Type::F32, {64, 8});
    bias = g.Leaf(Type::F32, {32, 8});
    mm = g.MulMat(w, x);
    add = g.Binary(ADD, mm, bias);
    g.mat_mul_path = [](const Tensor&) { return MatMulPath{true, true}; };
    g.PlaceAll(&work, 0x10000);
    w->buffer = &weights;
  }
};

TEST(FusionRegistry, ProductWithBias) {
  {
    Linear l;
    EXPECT_EQ(NextAt(l.g), std::make_pair(26, 2));
    EXPECT_EQ(NextAt(l.g, 0, kModeEncode), std::make_pair(26, 2));
  }
  {
    Linear l;  // the bias among the weights
    l.bias->buffer = &l.weights;
    EXPECT_EQ(NextAt(l.g), kNone);
  }
  {
    Linear l;  // the device has no matrix-multiply-accumulate path
    l.g.mat_mul_path = [](const Tensor&) { return MatMulPath{}; };
    EXPECT_EQ(NextAt(l.g), kNone);
  }
  {
    Linear l;  // the path is open but not taken for these sizes: only planning fuses
    l.g.mat_mul_path = [](const Tensor&) { return MatMulPath{true, false}; };
    EXPECT_EQ(NextAt(l.g), std::make_pair(26, 2));
    EXPECT_EQ(NextAt(l.g, 0, kModeEncode), kNone);
  }
  {
    Linear l;  // a broadcast bias row: planned, refused while encoding
    l.bias->ne[1] = 1;
    l.add->src[1] = l.bias;
    EXPECT_EQ(NextAt(l.g), std::make_pair(26, 2));
    EXPECT_EQ(NextAt(l.g, 0, kModeEncode), kNone);
  }
  {
    Linear l;  // the sum written over the product's input
    l.add->data = l.x->data;
    EXPECT_EQ(NextAt(l.g, 0, kModeEncode), kNone);
  }
  {
    Linear l;  // the sum in place of the bias is fine; partly over it is not
    l.add->data = l.bias->data;
    EXPECT_EQ(NextAt(l.g, 0, kModeEncode), std::make_pair(26, 2));
    l.add->data = l.bias->data + 64;
    EXPECT_EQ(NextAt(l.g, 0, kModeEncode), kNone);
  }
}

TEST(FusionRegistry, EncodingRefusesOutputsOverSources) {
  const Buffer buf;
  {
    NormGraph n;  // the sum partly over the normalised value: an earlier group node, never materialised
    n.g.PlaceAll(&buf, 0x1000);
    n.add->data = n.norm->data + 64;
    EXPECT_EQ(NextAt(n.g, 0, kModeEncode), std::make_pair(1, 3));
  }
  // The first node reads the result of another operation, and the group's output lies partly
  // over it: the fused kernel would overwrite its own input.
  Graph g;
  Tensor* src = g.Unary1(SQR, g.Leaf(Type::F32, {64, 8}));
  Tensor* mul = g.Binary(MUL, g.Unary1(NORM, src), g.Leaf(Type::F32, {64}));
  g.PlaceAll(&buf, 0x1000);
  EXPECT_EQ(NextAt(g, 1, kModeEncode), std::make_pair(0, 2));
  mul->data = src->data + 256;
  EXPECT_EQ(NextAt(g, 1, kModePlan), std::make_pair(0, 2));
  EXPECT_EQ(NextAt(g, 1, kModeEncode), kNone);
  mul->data = src->data;  // in place over it: fine
  EXPECT_EQ(NextAt(g, 1, kModeEncode), std::make_pair(0, 2));
}

TEST(FusionRegistry, FusionSpan) {
  NormGraph n;
  Graph& g = n.g;
  Tensor* mm = g.MulMat(g.Leaf(Type::F16, {64, 32}), n.add);
  g.Binary(ADD, mm, g.Leaf(Type::F32, {32, 8}));
  g.mat_mul_path = [](const Tensor&) { return MatMulPath{true, true}; };
  EXPECT_EQ(ggml_metal_fusion_max(g, 0), 5);  // NORM+MUL+ADD, then MUL_MAT+ADD
  EXPECT_EQ(ggml_metal_fusion_max(g, 3), 2);
  EXPECT_EQ(ggml_metal_fusion_max(g, 4), 1);  // nothing starts at the last ADD

  ExpertSumGraph e(3);
  EXPECT_EQ(ggml_metal_fusion_max(e.g, 1), 1);  // a view
  EXPECT_EQ(ggml_metal_fusion_max(e.g, 0), 6);  // MUL, its three views, two ADDs

  AddChain c(20);  // sixteen nodes at most are looked at: seven, seven, two
  EXPECT_EQ(ggml_metal_fusion_max(c.g, 0), 16);
  AddChain d(16, 8);  // an unrelated view among them: the last two ADDs would reach node 17
  EXPECT_EQ(ggml_metal_fusion_max(d.g, 0), 15);
  EXPECT_EQ(ggml_metal_fusion_max(d.g, -1), 1);
  EXPECT_EQ(ggml_metal_fusion_max(d.g, 8), 1);  // the view
  EXPECT_EQ(ggml_metal_fusion_max(d.g, 17), 1);
}

TEST(FusionRegistry, AllocationDependencies) {
  using Dep = std::pair<const Tensor*, const Tensor*>;
  std::vector<Dep> deps;
  const auto collect = [](void* ud, const Tensor* node, const Tensor* dep) {
    static_cast<std::vector<Dep>*>(ud)->push_back({node, dep});
  };
  {
    NormGraph n;  // reads x, w, b from outside; the chain's own results are not reported
    ggml_metal_fusion_add_alloc_deps(&deps, collect, n.g);
    EXPECT_EQ(deps, (std::vector<Dep>{{n.add, n.x}, {n.add, n.w}, {n.add, n.b}}));
  }
  {
    Linear l;  // matched by operations alone: the bias among the weights does not matter here
    l.bias->buffer = &l.weights;
    deps.clear();
    ggml_metal_fusion_add_alloc_deps(&deps, collect, l.g);
    EXPECT_EQ(deps, (std::vector<Dep>{{l.add, l.w}, {l.add, l.x}, {l.add, l.bias}}));
  }
  {
    ExpertSumGraph e(2);  // the full list with its views: MUL, VIEW, VIEW, ADD
    deps.clear();
    ggml_metal_fusion_add_alloc_deps(&deps, collect, e.g);
    const Tensor* last = e.g.nodes.back();
    EXPECT_EQ(deps, (std::vector<Dep>{{last, e.mul->src[0]}, {last, e.mul->src[1]}}));
  }
  {
    AddChain c(9);  // longest first: seven ADDs, then two, whose first reads the seventh
    deps.clear();
    ggml_metal_fusion_add_alloc_deps(&deps, collect, c.g);
    ASSERT_EQ(deps.size(), 8u + 3u);
    EXPECT_EQ(deps[0].first, c.adds[6]);
    EXPECT_EQ(deps[8].first, c.adds[8]);
    EXPECT_EQ(deps[8].second, c.adds[6]);
  }
}

TEST(FusionInfo, CountersAndLabels) {
  ggml_metal_fusion_info* info = ggml_metal_fusion_info_init(true, 0);
  const auto* norm_mul_add = &ggml_metal_fusion_registry()[1];
  EXPECT_TRUE(ggml_metal_fusion_info_enabled(info));
  EXPECT_FALSE(ggml_metal_fusion_info_stats(info));
  EXPECT_FALSE(info->labels_built);
  ggml_metal_fusion_info_count_fusion(info, norm_mul_add);  // counting off
  EXPECT_EQ(ggml_metal_fusion_info_count(info, 1), 0u);
  EXPECT_EQ(ggml_metal_fusion_info_stats_get(info, nullptr, nullptr, 0), 27);
  EXPECT_EQ(ggml_metal_fusion_info_n_fusions(info), 27);

  ggml_metal_fusion_info_stats_init(info);
  EXPECT_TRUE(info->labels_built);
  ggml_metal_fusion_info_count_fusion(info, norm_mul_add);
  ggml_metal_fusion_info_count_fusion(info, norm_mul_add);
  const char* labels[27];
  uint64_t counts[27];
  EXPECT_EQ(ggml_metal_fusion_info_stats_get(info, labels, counts, 3), 3);
  EXPECT_STREQ(labels[1], "NORM+MUL+ADD");
  EXPECT_EQ(counts[1], 2u);
  EXPECT_EQ(ggml_metal_fusion_info_stats_get(info, labels, nullptr, 100), 27);
  EXPECT_STREQ(labels[26], "MUL_MAT+ADD");
  EXPECT_STREQ(ggml_metal_fusion_info_label(info, 13), "GATED_DELTA_NET+CPY");
  EXPECT_EQ(ggml_metal_fusion_info_label(info, 27), nullptr);
  ggml_metal_fusion_info_stats_reset(info);
  EXPECT_EQ(ggml_metal_fusion_info_count(info, 1), 0u);
  ggml_metal_fusion_info_set_enabled(info, false);
  EXPECT_FALSE(ggml_metal_fusion_info_enabled(info));
  ggml_metal_fusion_info_free(info);

  info = ggml_metal_fusion_info_init(false, 2);  // a debug level turns counting on
  EXPECT_TRUE(ggml_metal_fusion_info_stats(info));
  EXPECT_TRUE(info->labels_built);
  EXPECT_EQ(ggml_metal_fusion_info_debug(info), 2);
  ggml_metal_fusion_info_free(info);
}

}  // namespace
}  // namespace quillon::ggml_metal_fusion
