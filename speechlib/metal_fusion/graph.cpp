/*
 * Implements the tensor helpers and the graph builder: sizes, strides and contiguity follow ggml's
 * rules, and buffers and addresses are found by walking view_src links up to the tensor that owns
 * memory. Graph stores every tensor in a deque, and Node appends each computed tensor to nodes, so
 * build order is execution order. Reshape, View and Cpy results own no memory. PlaceAll gives
 * addresses to owners only, and a tensor made after it keeps data 0, so Allocated reports it as
 * unallocated.
 */
#include "speechlib/metal_fusion/graph.h"

#include <algorithm>
#include <bit>
#include <cassert>

namespace quillon::ggml_metal_fusion {

const char* OpName(Op op) {
  switch (op) {
    case Op::NONE:
      return "NONE";
    case Op::ADD:
      return "ADD";
    case Op::MUL:
      return "MUL";
    case Op::DIV:
      return "DIV";
    case Op::SQR:
      return "SQR";
    case Op::SIN:
      return "SIN";
    case Op::SCALE:
      return "SCALE";
    case Op::CLAMP:
      return "CLAMP";
    case Op::NORM:
      return "NORM";
    case Op::RMS_NORM:
      return "RMS_NORM";
    case Op::SOFT_MAX:
      return "SOFT_MAX";
    case Op::ARGSORT:
      return "ARGSORT";
    case Op::GET_ROWS:
      return "GET_ROWS";
    case Op::SUM_ROWS:
      return "SUM_ROWS";
    case Op::MUL_MAT:
      return "MUL_MAT";
    case Op::CPY:
      return "CPY";
    case Op::RESHAPE:
      return "RESHAPE";
    case Op::VIEW:
      return "VIEW";
    case Op::PERMUTE:
      return "PERMUTE";
    case Op::TRANSPOSE:
      return "TRANSPOSE";
    case Op::GATED_DELTA_NET:
      return "GATED_DELTA_NET";
    case Op::SSM_CONV:
      return "SSM_CONV";
    case Op::UNARY:
      return "UNARY";
  }
  // Reached only for a value outside the enumerators, since every Op is listed above.
  return "?";
}

bool IsEmpty(Op op) {
  return op == Op::NONE || op == Op::RESHAPE || op == Op::VIEW || op == Op::PERMUTE || op == Op::TRANSPOSE;
}

// Quantized types give the bytes of one 32-value block, so a Q8_0 row of 64 values takes 2 * 34 =
// 68 bytes in RowSize.
size_t TypeSize(Type t) {
  switch (t) {
    case Type::F32:
      return 4;
    case Type::F16:
      return 2;
    case Type::BF16:
      return 2;
    case Type::I32:
      return 4;
    case Type::Q4_0:
      return 18;
    case Type::Q8_0:
      return 34;
  }
  return 0;
}

int64_t BlockSize(Type t) { return t == Type::Q4_0 || t == Type::Q8_0 ? 32 : 1; }

// Divides by the block size before multiplying, so ne should be a whole number of blocks.
size_t RowSize(Type t, int64_t ne) { return TypeSize(t) * static_cast<size_t>(ne / BlockSize(t)); }

float Tensor::ParamF(int i) const { return std::bit_cast<float>(op_params[i]); }
void Tensor::SetParamF(int i, float v) { op_params[i] = std::bit_cast<int32_t>(v); }

// Recurses to the root of the view chain, so a view's own buffer field is never read.
const Buffer* BufferOf(const Tensor& t) { return t.view_src ? BufferOf(*t.view_src) : t.buffer; }

uintptr_t AddressOf(const Tensor& t) {
  if (t.view_src == nullptr) return t.data;
  const uintptr_t base = AddressOf(*t.view_src);
  // An unallocated root gives 0 rather than view_offs, so a view of an unplaced tensor also reads
  // as unallocated.
  return base == 0 ? 0 : base + t.view_offs;
}

bool Allocated(const Tensor& t) { return BufferOf(t) != nullptr && AddressOf(t) != 0; }

size_t NBytes(const Tensor& t) {
  for (const int64_t n : t.ne) {
    // Any empty dimension means no bytes at all.
    if (n <= 0) return 0;
  }
  // From the first byte to the end of the last element, strides as they are (ggml's rule).
  size_t bytes;
  int first;
  // F32 with ne {4,3,1,1} and nb {4,16,48,48}: 4 + 3*4 + 2*16 = 48. Q8_0 with ne {64,2,1,1}: two
  // blocks of nb[0] = 34 give 68, dimension 0 is then skipped, and 1*68 more gives 136.
  if (BlockSize(t.type) == 1) {
    bytes = TypeSize(t.type);
    first = 0;
  } else {
    bytes = static_cast<size_t>(t.ne[0] / BlockSize(t.type)) * t.nb[0];
    first = 1;
  }
  for (int i = first; i < 4; ++i) bytes += static_cast<size_t>(t.ne[i] - 1) * t.nb[i];
  return bytes;
}

bool SameShape(const Tensor& a, const Tensor& b) { return std::equal(a.ne, a.ne + 4, b.ne); }
bool SameStrides(const Tensor& a, const Tensor& b) { return std::equal(a.nb, a.nb + 4, b.nb); }

bool IsContiguous(const Tensor& t) {
  size_t next = TypeSize(t.type);
  // A row of exactly one element or one block may have any stride.
  if (t.ne[0] != BlockSize(t.type) && t.nb[0] != next) return false;
  next *= static_cast<size_t>(t.ne[0] / BlockSize(t.type));
  for (int i = 1; i < 4; ++i) {
    // Dimensions of size 1 are never stepped over, so their strides are free: F32 ne {8,1,2,1}
    // needs nb[2] = 32, while nb[1] may be anything.
    if (t.ne[i] != 1) {
      if (t.nb[i] != next) return false;
      next *= static_cast<size_t>(t.ne[i]);
    }
  }
  return true;
}

bool IsContiguousRows(const Tensor& t) { return t.ne[0] == BlockSize(t.type) || t.nb[0] == TypeSize(t.type); }

// Follows view_src only, not src, so a CPY result is a view of its destination but not of its
// source.
bool IsViewOf(const Tensor* t, const Tensor* base) {
  for (; t != nullptr; t = t->view_src) {
    if (t == base) return true;
  }
  return false;
}

Tensor* Graph::Make(Type type, std::initializer_list<int64_t> ne) {
  assert(ne.size() >= 1 && ne.size() <= 4);
  // deque::emplace_back leaves earlier elements in place, which keeps every Tensor* returned
  // before valid.
  Tensor& t = tensors_.emplace_back();
  t.type = type;
  std::copy(ne.begin(), ne.end(), t.ne);
  t.nb[0] = TypeSize(type);
  // Unspecified trailing dimensions stay 1 from the default, so all four strides come out
  // contiguous.
  t.nb[1] = RowSize(type, t.ne[0]);
  t.nb[2] = t.nb[1] * static_cast<size_t>(t.ne[1]);
  t.nb[3] = t.nb[2] * static_cast<size_t>(t.ne[2]);
  return &t;
}

Tensor* Graph::Leaf(Type type, std::initializer_list<int64_t> ne) { return Make(type, ne); }

Tensor* Graph::Node(Op op, Type type, std::initializer_list<int64_t> ne,
                    std::initializer_list<Tensor*> srcs) {
  assert(srcs.size() <= kMaxSrc);
  Tensor* t = Make(type, ne);
  t->op = op;
  // Leaves keep flags 0 and never enter nodes.
  t->flags = kFlagCompute;
  std::copy(srcs.begin(), srcs.end(), t->src);
  nodes.push_back(t);
  return t;
}

Tensor* Graph::Unary1(Op op, Tensor* a) {
  Tensor* t = Node(op, a->type, {a->ne[0], a->ne[1], a->ne[2], a->ne[3]}, {a});
  // For these two ops, op_params[0] starts as the bits of 1.0f instead of 0.
  if (op == Op::SCALE || op == Op::SOFT_MAX) t->SetParamF(0, 1.0f);
  return t;
}

Tensor* Graph::Binary(Op op, Tensor* a, Tensor* b) {
  return Node(op, a->type, {a->ne[0], a->ne[1], a->ne[2], a->ne[3]}, {a, b});
}

Tensor* Graph::MulMat(Tensor* a, Tensor* b) {
  // a with ne {K, N} and b with ne {K, M, B2, B3} give {N, M, B2, B3}; agreement of ne[0] is not
  // checked.
  return Node(Op::MUL_MAT, Type::F32, {a->ne[1], b->ne[1], b->ne[2], b->ne[3]}, {a, b});
}

Tensor* Graph::Reshape(Tensor* a, std::initializer_list<int64_t> ne) {
  Tensor* t = Node(Op::RESHAPE, a->type, ne, {a});
  // Shares a's memory, while the strides set by Node stay contiguous for the new shape rather than
  // being taken from a.
  t->view_src = a;
  return t;
}

Tensor* Graph::View(Tensor* a, std::initializer_list<int64_t> ne, std::initializer_list<size_t> nb,
                    size_t offset) {
  Tensor* t = Node(Op::VIEW, a->type, ne, {a});
  // nb supplies strides 1 to 3 only; stride 0 is always one element of a's type.
  t->nb[0] = TypeSize(a->type);
  std::copy(nb.begin(), nb.end(), t->nb + 1);
  t->view_src = a;
  t->view_offs = offset;
  return t;
}

Tensor* Graph::Cpy(Tensor* a, Tensor* b) {
  // Takes b's shape and strides and lives at b's address, so the copy writes into b while a is
  // only read.
  Tensor* t = Node(Op::CPY, b->type, {b->ne[0], b->ne[1], b->ne[2], b->ne[3]}, {a, b});
  std::copy(b->nb, b->nb + 4, t->nb);
  t->view_src = b;
  return t;
}

int Graph::UseCount(const Tensor* t) const {
  int n = 0;
  // Counts every slot, so ADD(x, x) counts x twice; view_src links are not uses.
  for (const Tensor* node : nodes) n += static_cast<int>(std::count(node->src, node->src + kMaxSrc, t));
  return n;
}

int Graph::Index(const Tensor* t) const {
  // Linear search; a tensor listed twice reports its first position.
  const auto it = std::find(nodes.begin(), nodes.end(), t);
  return it == nodes.end() ? -1 : static_cast<int>(it - nodes.begin());
}

void Graph::PlaceAll(const Buffer* buffer, uintptr_t base) {
  uintptr_t at = base;
  for (Tensor& t : tensors_) {
    // Views live in their source's memory and get no place of their own.
    if (t.view_src != nullptr) continue;
    t.buffer = buffer;
    t.data = at;
    // Each owner starts 256 bytes apart or a multiple of that from base: 100 bytes advance 256,
    // 300 advance 512, and an empty tensor advances 0.
    at += (NBytes(t) + 255) / 256 * 256;
  }
}

}  // namespace quillon::ggml_metal_fusion
