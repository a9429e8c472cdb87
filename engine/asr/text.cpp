/*
 * Classifies and walks UTF-8 text one code point at a time through utf8proc: Decode reads a rune,
 * Append writes one, the predicates sort code points by Unicode category, and TrimSpace combines
 * Decode with IsSpace. An invalid byte decodes as -1, which every predicate rejects, so callers
 * can step over bad input one byte at a time.
 */
#include "engine/asr/text.h"

#include <utf8proc.h>

namespace quillon::asr::text {

Rune Decode(std::string_view s, size_t pos) {
  utf8proc_int32_t cp = 0;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                                  static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
  // A negative length from utf8proc marks an invalid sequence; reporting length 1 lets a loop move
  // past that one byte and go on.
  if (n <= 0) return {-1, 1};
  return {cp, static_cast<size_t>(n)};
}

void Append(std::string& out, int32_t cp) {
  utf8proc_uint8_t buf[4];
  // utf8proc writes at most 4 bytes and returns how many it wrote.
  const auto n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

bool IsSpace(int32_t cp) {
  if (cp < 0) return false;
  // Tab through carriage return and NEL are control characters, outside the Z categories, so they
  // are listed by value.
  if ((cp >= '\t' && cp <= '\r') || cp == 0x85) return true;
  const auto c = utf8proc_category(cp);
  return c == UTF8PROC_CATEGORY_ZS || c == UTF8PROC_CATEGORY_ZL || c == UTF8PROC_CATEGORY_ZP;
}

bool IsLetter(int32_t cp) {
  if (cp < 0) return false;
  const auto c = utf8proc_category(cp);
  return c == UTF8PROC_CATEGORY_LU || c == UTF8PROC_CATEGORY_LL || c == UTF8PROC_CATEGORY_LT ||
         c == UTF8PROC_CATEGORY_LM || c == UTF8PROC_CATEGORY_LO;
}

bool IsDigit(int32_t cp) { return cp >= 0 && utf8proc_category(cp) == UTF8PROC_CATEGORY_ND; }

bool IsPunctOrSymbol(int32_t cp) {
  if (cp < 0) return false;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

int32_t ToLower(int32_t cp) { return utf8proc_tolower(cp); }

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    const Rune r = Decode(s, b);
    if (!IsSpace(r.cp)) break;
    b += r.len;
  }
  size_t e = b;
  for (size_t p = b; p < s.size();) {
    const Rune r = Decode(s, p);
    p += r.len;
    // e ends after the last rune that is not space, and an invalid byte counts as content.
    // Example: "  ab \n" gives b = 2, e = 4, hence "ab".
    if (!IsSpace(r.cp)) e = p;
  }
  return s.substr(b, e - b);
}

}  // namespace quillon::asr::text
