#pragma once
// UTF-8 and the Unicode character classes every text of the system is judged by: one decoder, one
// definition of white space, one trimming, one cut on a character boundary.
//
// Decoding is strict: overlong forms, surrogates and values past U+10FFFF are invalid, and each
// byte of an invalid sequence is decoded on its own as kBadRune, so that callers deal with one
// offending byte at a time. The classes answer false for kBadRune.
#include <cstddef>
#include <string>
#include <string_view>

namespace quillon::text {

inline constexpr char32_t kBadRune = static_cast<char32_t>(-1);
inline constexpr char32_t kReplacement = 0xFFFD;

// The code point at p (n > 0 bytes available) and its length in `size`; kBadRune with size 1 for
// an invalid sequence.
inline char32_t DecodeRune(const unsigned char* p, std::size_t n, std::size_t& size) {
  const unsigned char c = p[0];
  size = 1;
  if (c < 0x80) return c;
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return kBadRune;
    size = 2;
    return (char32_t(c & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return kBadRune;
    size = 3;
    return (char32_t(c & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return kBadRune;
    size = 4;
    return (char32_t(c & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
           (p[3] & 0x3F);
  }
  return kBadRune;
}

struct Rune {
  char32_t cp;
  std::size_t len;
};
// The code point starting at s[pos] (pos < s.size()).
inline Rune DecodeRune(std::string_view s, std::size_t pos) {
  Rune r{};
  r.cp = DecodeRune(reinterpret_cast<const unsigned char*>(s.data()) + pos, s.size() - pos, r.len);
  return r;
}

// Appends the UTF-8 form of a valid code point.
inline void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    const char b[2] = {static_cast<char>(0xC0 | (r >> 6)), static_cast<char>(0x80 | (r & 0x3F))};
    out.append(b, 2);
  } else if (r < 0x10000) {
    const char b[3] = {static_cast<char>(0xE0 | (r >> 12)), static_cast<char>(0x80 | ((r >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (r & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[4] = {static_cast<char>(0xF0 | (r >> 18)), static_cast<char>(0x80 | ((r >> 12) & 0x3F)),
                       static_cast<char>(0x80 | ((r >> 6) & 0x3F)), static_cast<char>(0x80 | (r & 0x3F))};
    out.append(b, 4);
  }
}

bool ValidUTF8(std::string_view s);
// Each byte that does not start a valid UTF-8 sequence becomes U+FFFD.
std::string RepairUTF8(std::string_view s);
// `s` cut on a character boundary to at most `limit` bytes, nothing appended. Malformed UTF-8
// counts as U+FFFD once the text has to be cut.
std::string CutUTF8(std::string_view s, std::size_t limit);

// Unicode's White_Space property (what Go's unicode.IsSpace and strings.TrimSpace use).
bool IsSpace(char32_t r);
// Letters (L*), decimal digits (Nd), punctuation and symbols (P*, S*).
bool IsLetter(char32_t r);
bool IsDigit(char32_t r);
bool IsPunctOrSymbol(char32_t r);
// Letters, marks, numbers, punctuation, symbols and the ASCII space (Go's strconv.IsPrint).
bool IsPrintable(char32_t r);
// The simple lower-case mapping; r itself when it has none.
char32_t ToLower(char32_t r);

// `s` without white space on both ends; invalid bytes are not white space.
std::string_view TrimSpace(std::string_view s);
// `s` without white space at its end.
std::string_view TrimRightSpace(std::string_view s);
// Each run of white space as one ASCII space, none at either end.
std::string CollapseSpace(std::string_view s);
// True when `s` holds nothing but white space (an invalid byte is not).
bool IsBlank(std::string_view s);
// Each character lower-cased on its own (no folding: "straße" stays apart from "strasse"); invalid
// bytes are kept as they are.
std::string ToLower(std::string_view s);
// Only "A" to "Z" lowered, every other byte kept, whatever the locale: for names that are ASCII
// by definition (URL schemes and hosts, file extensions, language codes, file magic).
std::string AsciiLower(std::string_view s);
// Equal without regard to letter case as Go's JSON decoder matches member names: each character
// compared by its simple case folding, invalid bytes as U+FFFD.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace quillon::text
