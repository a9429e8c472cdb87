/*
 * Decodes padded standard Base64 by shifting each character's six bits into an accumulator and
 * emitting three bytes per full group; the one or two trailing "=" are counted first and left out
 * of the loop, and the partial last group they mark becomes one or two bytes.
 */
#include "common/text/base64.h"

#include <cstdint>

namespace quillon::text {
namespace {

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view text, Base64Tail tail) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  // An "=" anywhere before the padding is not of the alphabet, and so refused here.
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    const int v = Sextet(text[i]);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (i % 4 == 3) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
    }
  }
  const bool checked = tail == Base64Tail::Zero;
  // Two "=" leave 12 bits, eight for one byte and four unused; e.g. "Zg==" gives 25 and 32, so acc
  // is 0x660 and the byte is 0x66, "f".
  if (pad == 2) {
    if (checked && (acc & 0xf) != 0) return std::nullopt;
    out.push_back(static_cast<char>(acc >> 4));
  } else if (pad == 1) {
    if (checked && (acc & 0x3) != 0) return std::nullopt;
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>(acc >> 2));
  }
  return out;
}

}  // namespace quillon::text
