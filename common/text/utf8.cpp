/*
 * Validates, repairs, cuts, trims and compares UTF-8 text, with character classes taken from
 * utf8proc's general categories. The functions decode one character at a time with DecodeRune. The
 * validators skip ASCII bytes without decoding them. An invalid byte is handled per function:
 * RepairUTF8 puts a replacement character in its place, ToLower copies it through, and EqualFold
 * compares it as kReplacement.
 */
#include "common/text/utf8.h"

#include <utf8proc.h>

namespace quillon::text {

namespace {

utf8proc_category_t Category(char32_t r) {
  // Values above U+10FFFF are not code points, so they count as unassigned instead of being passed
  // to utf8proc.
  if (r > 0x10FFFF) return UTF8PROC_CATEGORY_CN;
  return utf8proc_category(static_cast<utf8proc_int32_t>(r));
}

}  // namespace

bool ValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t size;
    if (DecodeRune(p + i, n - i, size) == kBadRune) return false;
    i += size;
  }
  return true;
}

std::string RepairUTF8(std::string_view s) {
  // Valid text is copied unchanged; otherwise each byte that does not start a decodable sequence
  // becomes one replacement character, and decoding goes on at the next byte.
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t size;
    if (p[i] < 0x80) {
      out += static_cast<char>(p[i++]);
    } else if (DecodeRune(p + i, n - i, size) == kBadRune) {
      AppendRune(out, kReplacement);
      ++i;
    } else {
      out.append(s.data() + i, size);
      i += size;
    }
  }
  return out;
}

std::string CutUTF8(std::string_view s, std::size_t limit) {
  // Text within the limit is returned as it is, even if it is invalid; longer text is repaired
  // first, so the result may hold replacement characters.
  if (s.size() <= limit) return std::string(s);
  std::string out = RepairUTF8(s);
  // Valid text: drop whole characters from the end, continuation bytes first, then the lead byte.
  while (out.size() > limit) {
    std::size_t end = out.size() - 1;
    while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) --end;
    out.resize(end);
  }
  return out;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
      return true;
    default:
      // Below U+0100 only the listed characters count, among them U+0085 and U+00A0; above that,
      // the space, line and paragraph separator categories count.
      if (r < 0x100) return false;
      const auto c = Category(r);
      return c == UTF8PROC_CATEGORY_ZS || c == UTF8PROC_CATEGORY_ZL || c == UTF8PROC_CATEGORY_ZP;
  }
}

bool IsLetter(char32_t r) {
  switch (Category(r)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

bool IsDigit(char32_t r) { return Category(r) == UTF8PROC_CATEGORY_ND; }

bool IsPunctOrSymbol(char32_t r) {
  switch (Category(r)) {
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

bool IsPrintable(char32_t r) {
  // The ASCII space is the one separator that counts; controls, format characters and all other
  // separators are not printable.
  if (r == ' ') return true;
  if (IsLetter(r) || IsPunctOrSymbol(r)) return true;
  switch (Category(r)) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

char32_t ToLower(char32_t r) {
  if (r > 0x10FFFF) return r;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    const Rune r = DecodeRune(s, b);
    if (!IsSpace(r.cp)) break;
    b += r.len;
  }
  return TrimRightSpace(s.substr(b));
}

std::string_view TrimRightSpace(std::string_view s) {
  std::size_t e = 0;
  for (std::size_t p = 0; p < s.size();) {
    const Rune r = DecodeRune(s, p);
    p += r.len;
    // e ends at the last character that is not a space, so a text of only spaces gives an empty
    // view.
    if (!IsSpace(r.cp)) e = p;
  }
  return s.substr(0, e);
}

std::string CollapseSpace(std::string_view s) {
  std::string out;
  bool pending = false;
  for (std::size_t p = 0; p < s.size();) {
    const Rune r = DecodeRune(s, p);
    if (IsSpace(r.cp)) {
      // Spaces before the first kept character are dropped; any later run becomes one ' ', written
      // only when another character follows it, so trailing spaces vanish.
      pending = !out.empty();
    } else {
      if (pending) out += ' ';
      pending = false;
      out.append(s.substr(p, r.len));
    }
    p += r.len;
  }
  return out;
}

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    if (r.cp == kBadRune) {
      out += s[i];
    } else {
      AppendRune(out, ToLower(r.cp));
    }
    i += r.len;
  }
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

// The folded form of one code point as the decoder compares member names.
inline char32_t FoldRune(char32_t r) {
  // ASCII folds by uppercasing a to z; other characters are lowercased, then uppercased.
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  return static_cast<char32_t>(utf8proc_toupper(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  const auto* pa = reinterpret_cast<const unsigned char*>(a.data());
  const auto* pb = reinterpret_cast<const unsigned char*>(b.data());
  std::size_t na = a.size(), nb = b.size(), i = 0, j = 0;
  while (i < na && j < nb) {
    unsigned char ca = pa[i], cb = pb[j];
    // Only two ASCII bytes skip decoding, because one ASCII byte may fold equal to a multi-byte
    // character: 'k' and U+212A both fold to 'K'.
    if (ca < 0x80 && cb < 0x80) {
      if (ca != cb && FoldRune(ca) != FoldRune(cb)) return false;
      ++i;
      ++j;
      continue;
    }
    std::size_t sa, sb;
    char32_t ra = DecodeRune(pa + i, na - i, sa);
    char32_t rb = DecodeRune(pb + j, nb - j, sb);
    if (ra == kBadRune) ra = kReplacement;
    if (rb == kBadRune) rb = kReplacement;
    if (ra != rb && FoldRune(ra) != FoldRune(rb)) return false;
    i += sa;
    j += sb;
  }
  return i == na && j == nb;
}

}  // namespace quillon::text
