// The worker wire's decoders over arbitrary bytes: the parent's check of a child line and the
// child's reading and check of the request.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/worker/worker.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto line = quillon::worker::decodeLine(bytes)) {
    // An accepted line encodes again.
    if (!quillon::worker::encodeLine(*line)) __builtin_trap();
  }
  quillon::worker::Request r;
  if (quillon::worker::strictDecode(bytes, r) && r.validate()) {
    (void)quillon::worker::encodeRequest(r);
  }
  (void)quillon::worker::cutBytes(bytes, size / 2);
  return 0;
}
