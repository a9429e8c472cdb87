// Seeds of onnx_fuzz: the outer fields of ONNX model files in every wire type the walk reads (a
// model with its version, producer, graph and opset), and each cut short.
#include <cstdint>
#include <string>

#include "tests/fixtures/fuzz_seeds.h"

namespace {

std::string Varint(std::uint64_t v) {
  std::string out;
  for (; v >= 0x80; v >>= 7) out += static_cast<char>((v & 0x7f) | 0x80);
  out += static_cast<char>(v);
  return out;
}
std::string Key(int field, int wire) { return Varint(static_cast<std::uint64_t>(field) << 3 | wire); }
std::string Bytes(int field, const std::string& body) { return Key(field, 2) + Varint(body.size()) + body; }

}  // namespace

int main(int argc, char** argv) {
  return quillon::fixtures::SeedsMain(argc, argv, [](quillon::fixtures::SeedWriter& w) {
    const std::string node = Bytes(1, "x") + Bytes(2, "y") + Bytes(4, "Relu");
    const std::string graph = Bytes(1, node) + Bytes(2, "g") + Bytes(5, std::string(64, '\x01'));
    const std::string model = Key(1, 0) + Varint(8) + Bytes(2, "pytorch") + Bytes(3, "2.1") +
                              Bytes(7, graph) + Bytes(8, Key(2, 0) + Varint(17));
    const std::string fixed = Key(1, 0) + Varint(7) + Key(9, 1) + std::string(8, '\0') + Key(10, 5) +
                              std::string(4, '\0') + Bytes(7, graph);
    for (const std::string& m : {model, fixed}) {
      w.Add(m);
      w.Add(m.substr(0, m.size() - 3));
      w.Add(m + Bytes(20, std::string(300, 'z')));
    }
  });
}
