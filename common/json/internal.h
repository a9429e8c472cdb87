#pragma once
// What the files of the JSON module share: byte classes and the text passes that both the
// free functions and the writer run. Not for use outside common/json.
#include <cstddef>
#include <string>
#include <string_view>

namespace quillon::json::internal {

inline constexpr char kHex[] = "0123456789abcdef";

inline bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

inline int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Compacts source text known to be valid JSON.
void CompactInto(std::string& out, std::string_view src, bool escape_html);
// Go's Indent over text known to be valid JSON.
void IndentInto(std::string& out, std::string_view src, std::string_view prefix, std::string_view indent);

}  // namespace quillon::json::internal
