#pragma once
// A small model of a ggml compute graph: tensors with their operation, type, sizes, strides,
// sources, view links, flags, operation parameters and place in a GPU buffer, and the graph's
// nodes in execution order. It carries exactly what the fusion registry looks at, so that the
// registry's rules can be exercised without a GPU back-end.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <vector>

namespace quillon::ggml_metal_fusion {

enum class Op : uint8_t {
  NONE,
  ADD,
  MUL,
  DIV,
  SQR,
  SIN,
  SCALE,
  CLAMP,
  NORM,
  RMS_NORM,
  SOFT_MAX,
  ARGSORT,
  GET_ROWS,
  SUM_ROWS,
  MUL_MAT,
  CPY,
  RESHAPE,
  VIEW,
  PERMUTE,
  TRANSPOSE,
  GATED_DELTA_NET,
  SSM_CONV,
  UNARY,
};
const char* OpName(Op op);
// Operations that only reinterpret another tensor's memory, and NONE: the back-end runs nothing
// for them.
bool IsEmpty(Op op);

enum class Type : uint8_t { F32, F16, BF16, I32, Q4_0, Q8_0 };
// Bytes of one block and values per block.
size_t TypeSize(Type t);
int64_t BlockSize(Type t);
size_t RowSize(Type t, int64_t ne);

// op_params[0] of a UNARY node.
enum class Unary : int32_t { GELU = 1, SILU = 2 };

struct Buffer {
  bool weights = false;  // holds model weights
};

inline constexpr int kMaxSrc = 10;
inline constexpr uint32_t kFlagOutput = 1u << 0;   // the caller reads the result
inline constexpr uint32_t kFlagCompute = 1u << 1;  // the node is computed

struct Tensor {
  Op op = Op::NONE;
  Type type = Type::F32;
  int64_t ne[4] = {1, 1, 1, 1};
  size_t nb[4] = {0, 0, 0, 0};
  Tensor* src[kMaxSrc] = {};
  Tensor* view_src = nullptr;
  size_t view_offs = 0;
  // Where the tensor lives; a view lives where its source does, at its offset.
  const Buffer* buffer = nullptr;
  uintptr_t data = 0;  // 0: not allocated
  uint32_t flags = 0;
  int32_t op_params[16] = {};

  float ParamF(int i) const;
  void SetParamF(int i, float v);
};

// The buffer and address of a tensor, through its view links; null and 0 when not allocated.
const Buffer* BufferOf(const Tensor& t);
uintptr_t AddressOf(const Tensor& t);
bool Allocated(const Tensor& t);
size_t NBytes(const Tensor& t);
bool SameShape(const Tensor& a, const Tensor& b);
bool SameStrides(const Tensor& a, const Tensor& b);
bool IsContiguous(const Tensor& t);
bool IsContiguousRows(const Tensor& t);
// Whether `t` is `base` or reaches it through its view links.
bool IsViewOf(const Tensor* t, const Tensor* base);

// How the device would run a matrix product: whether the matrix-multiply-accumulate path is open
// to it at all, and whether the product will take it for its sizes. The device decides; a graph
// carries its answer.
struct MatMulPath {
  bool possible = false;
  bool chosen = false;
};

class Graph {
 public:
  Graph() = default;
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  // A leaf (not a node) with contiguous strides.
  Tensor* Leaf(Type type, std::initializer_list<int64_t> ne);
  // A node computing `op` over `srcs`, with contiguous strides, appended to the execution order.
  Tensor* Node(Op op, Type type, std::initializer_list<int64_t> ne, std::initializer_list<Tensor*> srcs);

  // The usual operations, shaped as ggml shapes them.
  Tensor* Unary1(Op op,
                 Tensor* a);  // same type and shape: NORM, RMS_NORM, SIN, SQR, SOFT_MAX, CLAMP, SCALE, UNARY
  Tensor* Binary(Op op, Tensor* a, Tensor* b);  // ADD, MUL, DIV: a's type and shape
  Tensor* MulMat(Tensor* a, Tensor* b);         // [a.ne1, b.ne1, b.ne2, b.ne3], F32
  Tensor* Reshape(Tensor* a, std::initializer_list<int64_t> ne);
  Tensor* View(Tensor* a, std::initializer_list<int64_t> ne, std::initializer_list<size_t> nb, size_t offset);
  Tensor* Cpy(Tensor* a, Tensor* b);  // a view of b

  std::vector<Tensor*> nodes;
  std::function<MatMulPath(const Tensor& product)> mat_mul_path;

  // How many times the nodes take `t` as a source.
  int UseCount(const Tensor* t) const;
  int Index(const Tensor* t) const;  // position among the nodes, -1 when not a node

  // Gives every tensor that owns memory a distinct place in `buffer`, in creation order.
  void PlaceAll(const Buffer* buffer, uintptr_t base);

 private:
  Tensor* Make(Type type, std::initializer_list<int64_t> ne);
  std::deque<Tensor> tensors_;
};

}  // namespace quillon::ggml_metal_fusion
