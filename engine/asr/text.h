#pragma once
// Small Unicode helpers over UTF-8 text, shared by word splitting and the cleaning step.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillon::asr::text {

// The rune at s[pos] and its length in bytes; an invalid byte decodes as -1 with length 1.
struct Rune {
  int32_t cp;
  size_t len;
};
Rune Decode(std::string_view s, size_t pos);
void Append(std::string& out, int32_t cp);

// Unicode White_Space.
bool IsSpace(int32_t cp);
bool IsLetter(int32_t cp);
bool IsDigit(int32_t cp);  // decimal digits (Nd)
bool IsPunctOrSymbol(int32_t cp);
int32_t ToLower(int32_t cp);

// s without leading and trailing white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace quillon::asr::text
