/*
 * Builds a double-quoted, escaped copy of a string by decoding it one UTF-8 character at a time:
 * an undecodable byte becomes \xNN, and each decoded character goes through AppendQuotedRune,
 * which picks a backslash, the character itself, a named escape or a hex escape.
 */
#include "common/text/quote.h"

#include <cstdio>

#include "common/text/utf8.h"

namespace quillon::text {

namespace {

void AppendHex(std::string& out, const char* fmt, unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, fmt, v);
  out += buf;
}

}  // namespace

void AppendQuotedRune(std::string& out, char32_t r, char quote) {
  if (r == static_cast<unsigned char>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (r < 0x80 ? (r >= 0x20 && r != 0x7f) : IsPrintable(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\v':
      out += "\\v";
      break;
    default:
      // Controls below the space and DEL get two hex digits; other characters that are not
      // printable get four or eight, by whether they fit below U+10000.
      if (r < ' ' || r == 0x7f) {
        AppendHex(out, "\\x%02x", static_cast<unsigned>(r));
      } else if (r < 0x10000) {
        AppendHex(out, "\\u%04x", static_cast<unsigned>(r));
      } else {
        AppendHex(out, "\\U%08x", static_cast<unsigned>(r));
      }
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    if (r.cp == kBadRune) {
      AppendHex(out, "\\x%02x", static_cast<unsigned char>(s[i]));
    } else {
      AppendQuotedRune(out, r.cp, '"');
    }
    i += r.len;
  }
  out.push_back('"');
  return out;
}

}  // namespace quillon::text
