#include <array>
#include <charconv>
#include <cmath>

#include "common/json/internal.h"
#include "common/json/json.h"
#include "common/text/utf8.h"

namespace quillon::json {

using internal::CompactInto;
using internal::IndentInto;
using internal::IsSpace;
using internal::kHex;
using text::DecodeRune;
using text::kBadRune;

namespace {

// Bytes that may be copied into a string literal as they are.
struct SafeTables {
  std::array<bool, 256> plain{};  // without HTML escaping
  std::array<bool, 256> html{};   // with HTML escaping
  constexpr SafeTables() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = html[c] = c != '"' && c != '\\';
    html['<'] = html['>'] = html['&'] = false;
  }
};
constexpr SafeTables kSafe;

}  // namespace

namespace internal {

void CompactInto(std::string& out, std::string_view src, bool escape_html) {
  out.reserve(out.size() + src.size());
  const auto* p = reinterpret_cast<const unsigned char*>(src.data());
  std::size_t n = src.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (IsSpace(c)) {
      ++i;
      continue;
    }
    if (c != '"') {
      std::size_t start = i;
      while (i < n && !IsSpace(p[i]) && p[i] != '"') ++i;
      out.append(src.data() + start, i - start);
      continue;
    }
    // A string: copy up to the closing quote, escaping what HTML escaping asks for.
    std::size_t start = i++;
    for (;;) {
      unsigned char d = p[i];
      if (d == '"') {
        ++i;
        break;
      }
      if (d == '\\') {
        i += 2;
        continue;
      }
      if (escape_html) {
        if (d == '<' || d == '>' || d == '&') {
          out.append(src.data() + start, i - start);
          char b[6] = {'\\', 'u', '0', '0', kHex[d >> 4], kHex[d & 0xF]};
          out.append(b, 6);
          start = ++i;
          continue;
        }
        if (d == 0xE2 && i + 2 < n && p[i + 1] == 0x80 && (p[i + 2] & ~1) == 0xA8) {
          out.append(src.data() + start, i - start);
          char b[6] = {'\\', 'u', '2', '0', '2', kHex[p[i + 2] & 0xF]};
          out.append(b, 6);
          i += 3;
          start = i;
          continue;
        }
      }
      ++i;
    }
    out.append(src.data() + start, i - start);
  }
}

void IndentInto(std::string& out, std::string_view src, std::string_view prefix, std::string_view indent) {
  out.reserve(out.size() + src.size() + src.size() / 2);
  const auto* p = reinterpret_cast<const unsigned char*>(src.data());
  std::size_t n = src.size(), i = 0, depth = 0, open = 0;
  bool need_indent = false, started = false;
  // "\n", the prefix and as many indents as the deepest level so far; each line break appends a
  // leading part of it.
  std::string breaks = "\n";
  breaks.append(prefix);
  auto newline = [&] {
    std::size_t len = 1 + prefix.size() + depth * indent.size();
    while (breaks.size() < len) breaks.append(indent);
    out.append(breaks, 0, len);
  };
  while (i < n) {
    unsigned char c = p[i];
    if (IsSpace(c)) {
      // Leading white space is dropped and trailing white space kept, as Go's Indent does.
      if (started && open == 0) out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      ++depth;
      newline();
    }
    started = true;
    switch (c) {
      case '"': {
        std::size_t start = i++;
        for (;;) {
          unsigned char d = p[i];
          if (d == '"') break;
          i += d == '\\' ? 2 : 1;
        }
        ++i;
        out.append(src.data() + start, i - start);
        continue;
      }
      case '{':
      case '[':
        ++open;
        need_indent = true;  // delayed, so that empty containers stay "{}" and "[]"
        out += static_cast<char>(c);
        break;
      case ',':
        out += ',';
        newline();
        break;
      case ':':
        out.append(": ", 2);
        break;
      case '}':
      case ']':
        --open;
        if (need_indent) {
          need_indent = false;
        } else {
          --depth;
          newline();
        }
        out += static_cast<char>(c);
        break;
      default: {
        // A number or literal, copied whole.
        std::size_t start = i;
        while (i < n && !IsSpace(p[i]) && p[i] != ',' && p[i] != ']' && p[i] != '}' && p[i] != ':') ++i;
        out.append(src.data() + start, i - start);
        continue;
      }
    }
    ++i;
  }
}

}  // namespace internal

std::string Compact(std::string_view src, bool escape_html) {
  std::string out;
  if (!Valid(src)) return out;
  CompactInto(out, src, escape_html);
  return out;
}

std::string Indent(std::string_view src, std::string_view prefix, std::string_view indent) {
  std::string out;
  if (Valid(src)) IndentInto(out, src, prefix, indent);
  return out;
}

namespace {

// Go's quoting (with or without HTML escaping), or the minimal one: the same escapes of '"', '\\'
// and control characters, but U+2028 and U+2029 left as they are and invalid bytes written as the
// character U+FFFD rather than its escape.
void Quote(std::string& out, std::string_view s, bool escape_html, bool minimal) {
  const auto& safe = escape_html && !minimal ? kSafe.html : kSafe.plain;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0, start = 0;
  out.reserve(out.size() + n + 2);
  out += '"';
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      if (safe[c]) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        default: {
          char b[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(b, 6);
        }
      }
      start = ++i;
      continue;
    }
    std::size_t size;
    char32_t r = DecodeRune(p + i, n - i, size);
    if (r == kBadRune) {
      out.append(s.data() + start, i - start);
      out += minimal ? "\xEF\xBF\xBD" : "\\ufffd";
      start = ++i;
      continue;
    }
    if (!minimal && (r == 0x2028 || r == 0x2029)) {
      out.append(s.data() + start, i - start);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += size;
      start = i;
      continue;
    }
    i += size;
  }
  out.append(s.data() + start, n - start);
  out += '"';
}

}  // namespace

void AppendString(std::string& out, std::string_view s, bool escape_html) {
  Quote(out, s, escape_html, false);
}

void AppendMinimalString(std::string& out, std::string_view s) { Quote(out, s, false, true); }

bool AppendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  double abs = std::fabs(d);
  bool exp_form = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d,
                         exp_form ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t len = static_cast<std::size_t>(r.ptr - buf);
  // Go writes e-07 as e-7 (negative two-digit exponents lose their leading zero).
  if (exp_form && len >= 4 && buf[len - 4] == 'e' && buf[len - 3] == '-' && buf[len - 2] == '0') {
    buf[len - 2] = buf[len - 1];
    --len;
  }
  out.append(buf, len);
  return true;
}

}  // namespace quillon::json
