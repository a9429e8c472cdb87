// Fuzzes what the engine does with untrusted input lines: framing, classification, and the
// encoding of the reply each line gets.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/protocol/linereader.h"
#include "core/protocol/message.h"

namespace {

using namespace quillon;

class BytesSource : public protocol::ByteSource {
 public:
  BytesSource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (pos_ == size_) return Fail(protocol::ErrEOF);
    // Odd chunk sizes exercise lines that span reads.
    std::size_t k = std::min<std::size_t>({n, size_ - pos_, std::size_t{1} + (pos_ * 7) % 97});
    std::memcpy(buf, data_ + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  BytesSource src(data, size);
  // A small limit so that the too-long path is reached often.
  protocol::LineReader reader(src, 256);
  for (;;) {
    auto line = reader.Next();
    if (!line) break;
    if (line->too_long) {
      if (!line->bytes.empty() || line->length <= 256) std::abort();
      continue;
    }
    protocol::Parsed p = protocol::ParseLine(line->bytes);
    if (p.Env.has_value() == p.Err.has_value()) std::abort();
    json::Value id = p.Env ? p.Env->ID.value_or(json::Value()) : p.ErrID;
    auto reply = protocol::marshalResponse(id, std::nullopt, p.Err);
    if (!reply || !json::Valid(*reply)) std::abort();
    if (p.Env && p.Env->Err) {
      // An error read from the wire writes back to something that reads the same.
      auto again = protocol::Error::UnmarshalJSON(p.Env->Err->MarshalJSON());
      if (!again || again->Kind != p.Env->Err->Kind || again->Code != p.Env->Err->Code) std::abort();
    }
  }
  return 0;
}
