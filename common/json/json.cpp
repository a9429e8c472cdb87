/*
 * Parses JSON text into Value trees, validates, compacts and indents JSON text, writes Values and
 * scalars through Writer, and decodes Values into C++ scalars, with messages worded as Go's
 * encoding/json words them. Parser::Run walks the input with an explicit stack of Frames instead
 * of recursion. When the parser is built over a shared copy of the document, each Value keeps that
 * copy along with its own offset and length, and Writer::Write copies that text straight out
 * unless key sorting or minimal escaping needs the tree rebuilt. Writer tracks, for each open
 * container, whether anything is written yet and whether a key is waiting for its value, and uses
 * this to place commas, colons and line breaks.
 */
#include "common/json/json.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <utility>

#include "common/text/quote.h"
#include "common/text/utf8.h"

namespace quillon::json {

using text::AppendRune;
using text::DecodeRune;
using text::kBadRune;
using text::kReplacement;
using text::ValidUTF8;

namespace {

// Run refuses the bracket that would open one container more than this, reporting the offset one
// past it.
constexpr std::size_t kMaxDepth = 10000;
constexpr char kHex[] = "0123456789abcdef";

inline bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that may be copied into a string literal as they are.
struct SafeTables {
  std::array<bool, 256> plain{};  // without HTML escaping
  std::array<bool, 256> html{};   // with HTML escaping
  constexpr SafeTables() {
    // Only printable ASCII other than '"' and '\\' is copied as is; control bytes and every byte
    // from 0x80 up stay false, so Quote escapes the former and checks the latter as UTF-8.
    for (int c = 0x20; c < 0x80; ++c) plain[c] = html[c] = c != '"' && c != '\\';
    html['<'] = html['>'] = html['&'] = false;
  }
};
constexpr SafeTables kSafe;

// Bytes that end the fast scan of a string in the parser.
struct StringStopTable {
  // Bytes from 0x80 up do not stop the scan; ScanString ORs them into `high` to learn whether the
  // body is all ASCII.
  std::array<bool, 256> stop{};
  constexpr StringStopTable() {
    for (int c = 0; c < 0x20; ++c) stop[c] = true;
    stop['"'] = stop['\\'] = true;
  }
};
constexpr StringStopTable kStringStop;

// Go's quoting of a byte in scanner messages: the byte read as a code point and quoted.
std::string QuoteChar(unsigned char c) {
  std::string s = "'";
  text::AppendQuotedRune(s, c, '\'');
  s += '\'';
  return s;
}

// The error text carries the "json: " prefix, while the SyntaxError detail keeps the bare message
// together with the byte offset.
Error MakeSyntaxError(std::size_t offset, std::string message) {
  std::string text = "json: " + message;
  return Error::With(SyntaxError{offset, std::move(message)}, std::move(text));
}

// Checks the number grammar; returns the length of the number at the start of `s` or 0.
std::size_t ScanNumber(std::string_view s) {
  // For example, "-0.5e+3" gives 7 and "1." gives 0. "012" gives 1, because a leading zero ends
  // the integer part, so IsNumberLiteral rejects it.
  std::size_t i = 0, n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i >= n) return 0;
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < n && IsDigit(s[i])) ++i;
  } else {
    return 0;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (i >= n || !IsDigit(s[i])) return 0;
    while (i < n && IsDigit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n || !IsDigit(s[i])) return 0;
    while (i < n && IsDigit(s[i])) ++i;
  }
  return i;
}

bool IsNumberLiteral(std::string_view s) { return !s.empty() && ScanNumber(s) == s.size(); }

// This only tells integers apart from other valid literals: the text must already be a number, and
// "1e3" counts as not an integer even though its value is one.
bool IsIntegerLiteral(std::string_view s) { return s.find_first_of(".eE") == std::string_view::npos; }

// A valid number literal as a double. from_chars reports both overflow and underflow as out of
// range; underflow rounds to zero (as Go does), only overflow is a failure.
bool ParseDouble(std::string_view lit, double& out) {
  // Fast path: from_chars takes the whole literal. Any other failure than an out-of-range result
  // is final; an out-of-range result goes on to decide between underflow and overflow.
  auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), out);
  if (ec == std::errc() && p == lit.data() + lit.size()) return true;
  if (ec != std::errc::result_out_of_range) return false;
  bool neg = !lit.empty() && lit[0] == '-';
  std::string_view s = neg ? lit.substr(1) : lit;
  std::size_t dot = s.find('.');
  std::size_t e = s.find_first_of("eE");
  std::string_view mant = s.substr(0, e);
  std::string_view int_part = mant.substr(0, std::min(dot, mant.size()));
  std::string_view frac_part = dot == std::string_view::npos ? std::string_view() : mant.substr(dot + 1);
  long long exp10 = 0;
  if (e != std::string_view::npos) {
    std::size_t i = e + 1;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    for (; i < s.size(); ++i) {
      // The exponent stops growing near 10^9, so a long run of exponent digits cannot overflow
      // exp10.
      if (exp10 < 1000000000LL) exp10 = exp10 * 10 + (s[i] - '0');
    }
    if (eneg) exp10 = -exp10;
  }
  // mag is the power of ten of the first nonzero digit. For "123e400" it is 2 + 400 = 402, an
  // overflow, so the parse fails. For "0.0012e-400" it is -3 - 400, an underflow, so the result is
  // zero with the literal's sign.
  long long mag = 0;
  std::size_t nz = int_part.find_first_not_of('0');
  if (nz != std::string_view::npos) {
    mag = static_cast<long long>(int_part.size() - nz - 1) + exp10;
  } else {
    std::size_t fz = frac_part.find_first_not_of('0');
    // When every digit is zero, as in "0.000e999", the result is zero whatever the exponent.
    if (fz == std::string_view::npos) {
      out = neg ? -0.0 : 0.0;
      return true;
    }
    mag = -static_cast<long long>(fz + 1) + exp10;
  }
  if (mag > 0) return false;
  out = neg ? -0.0 : 0.0;
  return true;
}

// Go's unquote of the body of a string literal (between the quotes), already checked by the
// scanner: escapes decoded, broken surrogates and invalid UTF-8 replaced by U+FFFD.
void Unquote(std::string_view body, std::string& out) {
  // The scanner has already checked the body, so each backslash is followed by a complete escape
  // and reading p[i + 1] stays in range.
  out.clear();
  out.reserve(body.size());
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  std::size_t n = body.size(), i = 0;
  auto u4 = [&](std::size_t at) -> int {
    if (at + 6 > n || p[at] != '\\' || p[at + 1] != 'u') return -1;
    int v = 0;
    for (std::size_t k = at + 2; k < at + 6; ++k) {
      int h = HexValue(p[k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  };
  while (i < n) {
    unsigned char c = p[i];
    if (c == '\\') {
      unsigned char e = p[i + 1];
      switch (e) {
        case 'b':
          out += '\b';
          i += 2;
          break;
        case 'f':
          out += '\f';
          i += 2;
          break;
        case 'n':
          out += '\n';
          i += 2;
          break;
        case 'r':
          out += '\r';
          i += 2;
          break;
        case 't':
          out += '\t';
          i += 2;
          break;
        case 'u': {
          char32_t r = static_cast<char32_t>(u4(i));
          i += 6;
          if (r >= 0xD800 && r < 0xE000) {
            int r2 = u4(i);
            if (r < 0xDC00 && r2 >= 0xDC00 && r2 < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(r2) - 0xDC00);
              i += 6;
            } else {
              r = kReplacement;
            }
          }
          AppendRune(out, r);
          break;
        }
        default:  // '"', '\\', '/'
          out += static_cast<char>(e);
          i += 2;
      }
      continue;
    }
    // Runs of plain ASCII are appended in one piece. A byte from 0x80 up is decoded as UTF-8, and
    // a sequence that does not decode is written as the three bytes of U+FFFD.
    std::size_t start = i;
    while (i < n && p[i] != '\\' && p[i] < 0x80) ++i;
    if (i > start) {
      out.append(body.data() + start, i - start);
      continue;
    }
    if (i < n && p[i] >= 0x80) {
      std::size_t size;
      char32_t r = DecodeRune(p + i, n - i, size);
      if (r == kBadRune) {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(body.data() + i, size);
      }
      i += size;
    }
  }
}

// Compacts source text known to be valid JSON.
void CompactInto(std::string& out, std::string_view src, bool escape_html) {
  // Drops white space outside strings and copies everything else, copying strings with their
  // escapes untouched. Nothing checks bounds inside a string, so `src` must be valid JSON, as
  // every caller shown checks first.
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
      // An escaped character is skipped together with its backslash, so \" does not end the
      // string.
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
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8. Clearing the low bit of the last
        // byte matches both, and that byte's low hex digit gives the escape's last digit.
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

const char* KindName(Type t) {
  switch (t) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return "boolean";
    case Type::Number:
      return "number";
    case Type::String:
      return "string";
    case Type::Array:
      return "array";
    case Type::Object:
      return "object";
  }
  return "value";
}

std::unexpected<Error> KindMismatch(const Value& v, std::string_view target) {
  return Fail(std::string("json: cannot decode ") + (v.IsArray() || v.IsObject() ? "an " : "a ") +
              KindName(v.type()) + " into " + std::string(target));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Parser

class Parser {
 public:
  // With a document the parser builds the tree over it; without one it only validates `text`.
  Parser(std::string_view text, std::shared_ptr<const std::string> doc)
      : doc_(std::move(doc)), s_(text), build_(doc_ != nullptr) {}

  // Run reads from i_ and leaves i_ where it stopped, so each Parser serves one run.
  Result<Value> Run();
  // Stop after the first value, leaving what follows it unread (from end() on).
  void StopAfterValue() { prefix_ = true; }
  // After a successful run with StopAfterValue, this is the index just past the value and any
  // white space after it.
  std::size_t end() const { return i_; }

 private:
  // One open container: the offset of its opening bracket, the children read so far, and, for an
  // object, the name of the member whose value comes next.
  struct Frame {
    bool is_object;
    std::uint32_t start;
    std::vector<Value> items;
    std::vector<Member> members;
    std::string key;
  };

  const unsigned char* P() const { return reinterpret_cast<const unsigned char*>(s_.data()); }
  void SkipSpace() {
    while (i_ < s_.size() && IsSpace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  // Offsets in messages count the bad byte itself: for "[x" the 'x' at index 1 is reported at
  // offset 2. At the end of input, the offset is the input's length.
  std::unexpected<Error> Bad(std::string_view context) {
    if (i_ >= s_.size()) return Fail(MakeSyntaxError(s_.size(), "unexpected end of JSON input"));
    return Fail(MakeSyntaxError(i_ + 1, "invalid character " + QuoteChar(static_cast<unsigned char>(s_[i_])) +
                                            " " + std::string(context)));
  }
  // At the end of the input inside a number or literal the scanner is fed one space, so the error
  // names that space, as Go reports it.
  std::unexpected<Error> BadAtEnd(std::string_view context) {
    return Fail(MakeSyntaxError(s_.size(), "invalid character ' ' " + std::string(context)));
  }
  // When only validating, every value is a default Null, so nothing is allocated. Offsets fit in
  // 32 bits because Run refuses larger input.
  Value Leaf(Type t, std::size_t start) {
    Value v;
    if (!build_) return v;
    v.type_ = t;
    v.src_ = doc_;
    v.src_off_ = static_cast<std::uint32_t>(start);
    v.src_len_ = static_cast<std::uint32_t>(i_ - start);
    return v;
  }
  // The container of frame `f`, which ends just before i_.
  Value Close(Frame& f) {
    Value v;
    if (!build_) return v;
    v.type_ = f.is_object ? Type::Object : Type::Array;
    v.src_ = doc_;
    v.src_off_ = f.start;
    // Close is called after the closing bracket is consumed, so the span covers both brackets.
    v.src_len_ = static_cast<std::uint32_t>(i_ - f.start);
    if (f.is_object) {
      v.members_ = std::move(f.members);
    } else {
      v.items_ = std::move(f.items);
    }
    return v;
  }
  Status ScanString(std::string& out);
  Result<Value> ScanNumberValue();
  Result<Value> ScanLiteral();

  // The document shared by the Values being built; null when only validating.
  std::shared_ptr<const std::string> doc_;
  std::string_view s_;
  bool build_;
  // Set by StopAfterValue, which allows text after the top-level value.
  bool prefix_ = false;
  std::size_t i_ = 0;
};

// Scans to the closing quote, checking each escape. A body with no escapes that is ASCII or valid
// UTF-8 is copied as it is; any other body goes through Unquote.
Status Parser::ScanString(std::string& out) {
  // s_[i_] is the opening quote.
  std::size_t body = ++i_;
  const unsigned char* p = P();
  std::size_t n = s_.size();
  bool escapes = false;
  unsigned char high = 0;
  for (;;) {
    while (i_ < n && !kStringStop.stop[p[i_]]) high |= p[i_++];
    // Input that ends inside a string gives "unexpected end of JSON input".
    if (i_ >= n) return Bad("");
    unsigned char c = p[i_];
    if (c == '"') break;
    // A raw control byte, such as a newline, must be escaped inside a string.
    if (c < 0x20) return Bad("in string literal");
    // A backslash.
    escapes = true;
    ++i_;
    if (i_ >= n) return Bad("");
    switch (p[i_]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++i_;
        break;
      case 'u':
        ++i_;
        for (int k = 0; k < 4; ++k, ++i_) {
          if (i_ >= n) return Bad("");
          if (HexValue(p[i_]) < 0) return Bad("in \\u hexadecimal character escape");
        }
        break;
      default:
        return Bad("in string escape code");
    }
  }
  std::string_view text = s_.substr(body, i_ - body);
  ++i_;  // closing quote
  if (!build_) return {};
  if (!escapes && (high < 0x80 || ValidUTF8(text))) {
    out.assign(text);
  } else {
    Unquote(text, out);
  }
  return {};
}

// Run calls this only at '-' or a digit. A leading 0 takes no further digits, so "01" scans as 0
// and the parser then rejects the '1' that follows. The literal's text is kept in str_ so that
// Int64, Uint64 and Float64 can read it exactly.
Result<Value> Parser::ScanNumberValue() {
  std::size_t start = i_, n = s_.size();
  const unsigned char* p = P();
  if (p[i_] == '-') {
    ++i_;
    // Input that ends right after the sign, as in "-", reports a space: "invalid character ' ' in
    // numeric literal" at the input's length.
    if (i_ >= n) return BadAtEnd("in numeric literal");
    if (!IsDigit(p[i_])) return Bad("in numeric literal");
  }
  if (p[i_] == '0') {
    ++i_;
  } else {
    while (i_ < n && IsDigit(p[i_])) ++i_;
  }
  if (i_ < n && p[i_] == '.') {
    ++i_;
    if (i_ >= n) return BadAtEnd("after decimal point in numeric literal");
    if (!IsDigit(p[i_])) return Bad("after decimal point in numeric literal");
    while (i_ < n && IsDigit(p[i_])) ++i_;
  }
  if (i_ < n && (p[i_] == 'e' || p[i_] == 'E')) {
    ++i_;
    if (i_ < n && (p[i_] == '+' || p[i_] == '-')) ++i_;
    if (i_ >= n) return BadAtEnd("in exponent of numeric literal");
    if (!IsDigit(p[i_])) return Bad("in exponent of numeric literal");
    while (i_ < n && IsDigit(p[i_])) ++i_;
  }
  Value v = Leaf(Type::Number, start);
  if (build_) v.str_.assign(s_.substr(start, i_ - start));
  return v;
}

// The first byte picks the word, and the remaining bytes must match it. "nul" fails at the end of
// input, and "nulx" names 'x' and says 'l' was expected.
Result<Value> Parser::ScanLiteral() {
  std::size_t start = i_;
  std::string_view word;
  Type t = Type::Null;
  bool b = false;
  switch (s_[i_]) {
    case 't':
      word = "true";
      t = Type::Bool;
      b = true;
      break;
    case 'f':
      word = "false";
      t = Type::Bool;
      break;
    default:
      word = "null";
  }
  ++i_;
  for (std::size_t k = 1; k < word.size(); ++k, ++i_) {
    if (i_ < s_.size() && s_[i_] == word[k]) continue;
    const std::string context = "in literal " + std::string(word) + " (expecting '" + word[k] + "')";
    return i_ >= s_.size() ? BadAtEnd(context) : Bad(context);
  }
  Value v = Leaf(t, start);
  v.bool_ = b;
  return v;
}

// Each turn of the outer loop reads the start of one value. A scalar or an empty container is
// finished at once, while '{' or '[' pushes a Frame and goes round again for its first child. The
// inner loop then attaches the finished value to the innermost frame, and either reads a comma and
// the next key or closes that frame, passing the container outward as the new finished value.
Result<Value> Parser::Run() {
  // Source offsets are 32-bit, so larger documents are refused before any scanning.
  if (s_.size() > std::numeric_limits<std::uint32_t>::max()) {
    return Fail(MakeSyntaxError(0, "document too large"));
  }
  std::vector<Frame> stack;
  Value done;
  const unsigned char* p = P();
  const std::size_t n = s_.size();

  // Expects a member name (a string) at i_, then the colon.
  auto read_key = [&](Frame& f) -> Status {
    // This is also reached after a comma, so {"a":1,} fails here.
    if (i_ >= n || p[i_] != '"') return Bad("looking for beginning of object key string");
    if (auto st = ScanString(f.key); !st) return st;
    SkipSpace();
    if (i_ >= n || p[i_] != ':') return Bad("after object key");
    ++i_;
    return {};
  };

  for (;;) {
    // A value starts here.
    SkipSpace();
    if (i_ >= n) return Bad("");
    unsigned char c = p[i_];
    bool have_value = true;
    switch (c) {
      case '{':
      case '[': {
        // stack.size() is the depth before this bracket; at kMaxDepth this bracket would be one
        // level too many.
        if (stack.size() >= kMaxDepth) return Fail(MakeSyntaxError(i_ + 1, "exceeded max depth"));
        Frame& f = stack.emplace_back();
        f.is_object = c == '{';
        f.start = static_cast<std::uint32_t>(i_);
        ++i_;
        SkipSpace();
        char close = f.is_object ? '}' : ']';
        // An empty container is finished here and falls through to the completion loop, as a
        // scalar does.
        if (i_ < n && p[i_] == static_cast<unsigned char>(close)) {
          ++i_;
          done = Close(f);
          stack.pop_back();
          break;
        }
        // Objects hold a few members (a word has four): room for them up front saves the first
        // regrowths.
        if (f.is_object) {
          if (build_) f.members.reserve(4);
          if (auto st = read_key(f); !st) return Fail(st.error());
        }
        // The frame now waits for its first child, which for an object comes after the key and
        // colon read above.
        have_value = false;
        break;
      }
      case '"': {
        std::size_t start = i_;
        std::string text;
        if (auto st = ScanString(text); !st) return Fail(st.error());
        done = Leaf(Type::String, start);
        done.str_ = std::move(text);
        break;
      }
      case 't':
      case 'f':
      case 'n': {
        auto v = ScanLiteral();
        if (!v) return v;
        done = std::move(*v);
        break;
      }
      default: {
        if (c != '-' && !IsDigit(c)) return Bad("looking for beginning of value");
        auto v = ScanNumberValue();
        if (!v) return v;
        done = std::move(*v);
      }
    }
    if (!have_value) continue;

    // A value is complete: hand it to its container, closing containers as they end.
    for (;;) {
      if (stack.empty()) {
        SkipSpace();
        // Only white space may follow the top-level value, unless StopAfterValue was called.
        if (i_ < n && !prefix_) return Bad("after top-level value");
        return done;
      }
      Frame& f = stack.back();
      if (build_) {
        if (f.is_object) {
          // The key is moved out here; read_key fills it again before the next member.
          f.members.push_back(Member{std::move(f.key), std::move(done)});
        } else {
          f.items.push_back(std::move(done));
        }
      }
      SkipSpace();
      // Running out of input after a child inside a container gives the generic end-of-input
      // error.
      if (i_ >= n) return Bad("");
      unsigned char d = p[i_];
      if (d == ',') {
        ++i_;
        if (f.is_object) {
          SkipSpace();
          if (auto st = read_key(f); !st) return Fail(st.error());
        }
        break;  // next value
      }
      if (d != (f.is_object ? '}' : ']')) {
        // For example, "[1 2]" fails here "after array element".
        return Bad(f.is_object ? "after object key:value pair" : "after array element");
      }
      ++i_;
      done = Close(f);
      stack.pop_back();
    }
  }
}

// Copies the text, so the resulting Values can share it and outlive the caller's buffer.
Result<Value> Parse(std::string_view text) { return Parse(std::string(text)); }

// The document is held by a shared_ptr that each built Value copies, so the text lives as long as
// any of them; the parser scans that same copy.
Result<Value> Parse(std::string&& text) {
  auto doc = std::make_shared<const std::string>(std::move(text));
  Parser parser(*doc, doc);
  return parser.Run();
}

// Parses one object at the start of `text` and returns it with the rest of `text` that follows the
// object and its trailing white space. Anything but '{' as the first non-space byte is
// ErrNotObject, before any parsing. parser.end() indexes a copy with the same bytes as `text`, so
// it indexes `text` as well.
Result<ObjectPrefix> ParseObjectPrefix(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || text[start] != '{') return Fail(ErrNotObject);
  auto doc = std::make_shared<const std::string>(text);
  Parser parser(*doc, doc);
  parser.StopAfterValue();
  auto v = parser.Run();
  if (!v) return Fail(v.error());
  return ObjectPrefix{std::move(*v), text.substr(parser.end())};
}

bool Valid(std::string_view text) {
  // Validation runs the parser without building, so that both can never disagree.
  Parser parser(text, nullptr);
  return parser.Run().has_value();
}

// ---------------------------------------------------------------------------------------------
// Value

Value Value::Null() { return Value(); }

Value Value::Array() { return Array(std::vector<Value>()); }

Value Value::Object() { return Object(std::vector<Member>()); }

Value Value::Bool(bool b) {
  Value v;
  v.type_ = Type::Bool;
  v.bool_ = b;
  return v;
}

// 24 bytes hold the longest int64 text, the 20 characters of -9223372036854775808.
Value Value::Int(std::int64_t n) {
  Value v;
  v.type_ = Type::Number;
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  v.str_.assign(buf, r.ptr);
  return v;
}

Value Value::Uint(std::uint64_t n) {
  Value v;
  v.type_ = Type::Number;
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  v.str_.assign(buf, r.ptr);
  return v;
}

Value Value::Double(double d) {
  Value v;
  v.type_ = Type::Number;
  AppendDouble(v.str_, d);  // stays empty (unencodable) for NaN and infinities
  return v;
}

// Text that is not one whole valid literal, such as "1." or " 1", leaves str_ empty, which Writer
// treats like a non-finite double.
Value Value::Number(std::string_view literal) {
  Value v;
  v.type_ = Type::Number;
  if (IsNumberLiteral(literal)) v.str_.assign(literal);
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.type_ = Type::String;
  v.str_ = std::move(s);
  return v;
}

Value Value::Array(std::vector<Value> items) {
  Value v;
  v.type_ = Type::Array;
  v.items_ = std::move(items);
  return v;
}

Value Value::Object(std::vector<Member> members) {
  Value v;
  v.type_ = Type::Object;
  v.members_ = std::move(members);
  return v;
}

Value Value::SortedObject(std::vector<Member> members) {
  Value v = Object(std::move(members));
  v.sorted_ = true;
  return v;
}

Result<Value> Value::Raw(std::string_view text) { return Parse(text); }

std::string_view Value::NumberText() const {
  return type_ == Type::Number ? std::string_view(str_) : std::string_view();
}

// Only literals without '.', 'e' or 'E' qualify, so "1.0" and "1e3" give nullopt. So do values
// past the int64 range and numbers with no text.
std::optional<std::int64_t> Value::Int64() const {
  if (type_ != Type::Number || str_.empty() || !IsIntegerLiteral(str_)) return std::nullopt;
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(str_.data(), str_.data() + str_.size(), n);
  if (ec != std::errc() || p != str_.data() + str_.size()) return std::nullopt;
  return n;
}

// from_chars takes no '-' sign for an unsigned type, so "-1" and even "-0" give nullopt.
std::optional<std::uint64_t> Value::Uint64() const {
  if (type_ != Type::Number || str_.empty() || !IsIntegerLiteral(str_)) return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(str_.data(), str_.data() + str_.size(), n);
  if (ec != std::errc() || p != str_.data() + str_.size()) return std::nullopt;
  return n;
}

std::optional<double> Value::Float64() const {
  if (type_ != Type::Number || str_.empty()) return std::nullopt;
  double d = 0;
  if (!ParseDouble(str_, d)) return std::nullopt;
  return d;
}

// Write copies the parsed source text whenever src_ is set, so the source is dropped before the
// value can be changed through the returned reference.
std::string& Value::MutableStr() {
  DropSource();
  return str_;
}

std::vector<Value>& Value::MutableItems() {
  DropSource();
  return items_;
}

std::vector<Member>& Value::MutableMembers() {
  DropSource();
  return members_;
}

// Names match regardless of case, and the search runs from the end, so with members "a" and then
// "A", the later "A" is found.
const Value* Value::Find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (EqualFold(it->key, key)) return &it->value;
  }
  return nullptr;
}

// Same search from the end as Find, but the bytes must match exactly.
const Value* Value::FindExact(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

void Value::Set(std::string_view key, Value v) {
  DropSource();
  // A null becomes an object; otherwise the member would never be written.
  if (type_ == Type::Null) type_ = Type::Object;
  // Replaces the value of the last member whose name matches regardless of case, keeping that
  // member's spelling of the key. A member is appended only when none matches.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (EqualFold(it->key, key)) {
      it->value = std::move(v);
      return;
    }
  }
  members_.push_back(Member{std::string(key), std::move(v)});
}

std::string_view Value::Source() const {
  if (!src_) return {};
  return std::string_view(*src_).substr(src_off_, src_len_);
}

// An empty string means the value could not be encoded, such as a number made from NaN.
std::string Value::Encode(bool escape_html) const {
  Writer w(escape_html);
  w.Write(*this);
  if (!w.ok()) return {};
  return w.Take();
}

bool operator==(const Value& a, const Value& b) {
  // Iterative, so that deeply nested documents compare without deep recursion.
  std::vector<std::pair<const Value*, const Value*>> todo{{&a, &b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    // Numbers compare by their literal text, so 1 and 1.0 differ. Object members compare in order,
    // and neither sorted_ nor the source text is compared.
    if (x->type_ != y->type_) return false;
    switch (x->type_) {
      case Type::Null:
        break;
      case Type::Bool:
        if (x->bool_ != y->bool_) return false;
        break;
      case Type::Number:
      case Type::String:
        if (x->str_ != y->str_) return false;
        break;
      case Type::Array:
        if (x->items_.size() != y->items_.size()) return false;
        for (std::size_t i = 0; i < x->items_.size(); ++i) todo.emplace_back(&x->items_[i], &y->items_[i]);
        break;
      case Type::Object:
        if (x->members_.size() != y->members_.size()) return false;
        for (std::size_t i = 0; i < x->members_.size(); ++i) {
          if (x->members_[i].key != y->members_[i].key) return false;
          todo.emplace_back(&x->members_[i].value, &y->members_[i].value);
        }
        break;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Text forms

std::string Compact(std::string_view src, bool escape_html) {
  // Invalid input, empty text included, gives an empty string.
  std::string out;
  if (!Valid(src)) return out;
  CompactInto(out, src, escape_html);
  return out;
}

namespace {

// Go's Indent over text known to be valid JSON.
void IndentInto(std::string& out, std::string_view src, std::string_view prefix, std::string_view indent) {
  // `open` counts brackets not yet closed, while `depth` counts indentation levels and rises only
  // once a container turns out to have contents. With indent "  ", {"a":[1,2]} becomes "{", then
  // "a": [ indented once, then 1, and 2 indented twice, then "]" indented once, and "}" at the
  // margin.
  out.reserve(out.size() + src.size() + src.size() / 2);
  const auto* p = reinterpret_cast<const unsigned char*>(src.data());
  std::size_t n = src.size(), i = 0, depth = 0, open = 0;
  bool need_indent = false, started = false;
  // "\n", the prefix and as many indents as the deepest level so far; each line break appends a
  // leading part of it.
  std::string breaks = "\n";
  breaks.append(prefix);
  // The line break for the current depth: breaks grows by whole indents when a deeper level is
  // first reached, and then its first len bytes are appended.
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
    // The first token inside a non-empty container starts a new line one level deeper.
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      ++depth;
      newline();
    }
    started = true;
    switch (c) {
      case '"': {
        std::size_t start = i++;
        // Strings are copied whole, skipping escaped characters so that \" does not end them.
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
        // A container closed right after it opens never raised depth, so it stays "{}" or "[]".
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

}  // namespace

// Invalid input gives an empty string.
std::string Indent(std::string_view src, std::string_view prefix, std::string_view indent) {
  std::string out;
  if (Valid(src)) IndentInto(out, src, prefix, indent);
  return out;
}

// Writes with two-space indents and no HTML escaping, and ends the text with a newline.
Result<std::string> MarshalIndent(const Value& v) {
  Writer w(false, "  ");
  // A parsed document's text tells how much room its indented form needs.
  w.out_.reserve(v.Source().size() + v.Source().size() / 2);
  w.Write(v);
  // The failure comes from a number with no text: a double that is NaN or infinite, or a literal
  // that Value::Number refused.
  if (!w.ok()) return Fail("json: unsupported value: NaN, infinity or an invalid number");
  w.out_ += '\n';
  return w.Take();
}

namespace {

// Go's quoting (with or without HTML escaping), or the minimal one: the same escapes of '"', '\\'
// and control characters, but U+2028 and U+2029 left as they are and invalid bytes written as the
// character U+FFFD rather than its escape.
void Quote(std::string& out, std::string_view s, bool escape_html, bool minimal) {
  // Minimal quoting never escapes '<', '>' or '&', whatever escape_html says.
  const auto& safe = escape_html && !minimal ? kSafe.html : kSafe.plain;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  // `start` marks the first byte not yet copied, so runs of bytes that need no escape are appended
  // in one piece.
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
    // Each byte that does not decode becomes one replacement, and the scan moves on by a single
    // byte, so two bad bytes give two replacements.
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

// Non-finite values write nothing and return false. Magnitudes from 1e-6 up to, but not including,
// 1e21 use plain decimal notation, and the rest use scientific notation, each in the shortest form
// that reads back as the same double: 0.000001 stays as it is, while 1e21 becomes 1e+21.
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

namespace {
// The folded form of one code point as the decoder compares member names.
inline char32_t FoldRune(char32_t r) {
  // ASCII folds to upper case. Other code points go to lower case and then to upper case, so two
  // forms that share a lower case fold equal.
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  return static_cast<char32_t>(utf8proc_toupper(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
}
}  // namespace

// Compares code point by code point, so names that match may differ in byte length. Bytes that do
// not decode compare as U+FFFD, and both strings must run out together: "ab" matches "AB", but
// "ab" does not match "abc".
bool EqualFold(std::string_view a, std::string_view b) {
  const auto* pa = reinterpret_cast<const unsigned char*>(a.data());
  const auto* pb = reinterpret_cast<const unsigned char*>(b.data());
  std::size_t na = a.size(), nb = b.size(), i = 0, j = 0;
  while (i < na && j < nb) {
    unsigned char ca = pa[i], cb = pb[j];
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

// ---------------------------------------------------------------------------------------------
// Writer

Writer::Writer(const Options& o)
    : escape_html_(o.escape_html),
      minimal_(o.minimal_escaping),
      sort_keys_(o.sort_keys),
      nonfinite_null_(o.nonfinite_as_null),
      wipe_(o.wipe_on_grow) {
  // At least kInitialSize bytes are reserved, even when a smaller initial capacity is asked for.
  out_.reserve(std::max(o.initial_capacity, kInitialSize));
}

// Callers reserve an upper bound of what they are about to append. With wipe_on_grow, growth then
// happens here: the text is copied into a new buffer of at least twice the capacity, and the old
// bytes are zeroed before the swap hands that buffer back to be freed. Without it, or when there
// is room already, nothing is done.
void Writer::Reserve(std::size_t n) {
  if (!wipe_ || out_.capacity() - out_.size() >= n) return;
  std::string grown;
  grown.reserve(std::max(out_.size() + n, 2 * out_.capacity()));
  grown.append(out_);
  explicit_bzero(out_.data(), out_.size());
  out_.swap(grown);
}

void Writer::AppendQuoted(std::string_view s) {
  // Six bytes per input byte is the longest escape (\u00xx), so nothing reallocates below.
  Reserve(6 * s.size() + 2);
  // Minimal escaping takes precedence over HTML escaping.
  if (minimal_) {
    AppendMinimalString(out_, s);
  } else {
    AppendString(out_, s, escape_html_);
  }
}

void Writer::NewLine(std::size_t depth) {
  // breaks_ is "\n" and as many indents as the deepest level so far; a line break is a prefix.
  const std::size_t len = 1 + depth * indent_.size();
  if (breaks_.size() < len) {
    if (breaks_.empty()) breaks_ = "\n";
    while (breaks_.size() < len) breaks_ += indent_;
  }
  out_.append(breaks_, 0, len);
}

// Runs before every key and every value. Nothing is written right after a key or at the top level.
// Inside a container, a comma goes before each element but the first, and with indenting each
// element starts a line at the container's depth. first_.back() is 1 until the container's first
// element and 0 after it.
void Writer::Sep() {
  Reserve(1);
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (first_.back() == 0) out_ += ',';
    first_.back() = 0;
    if (!indent_.empty()) NewLine(first_.size());
  }
}

// Sep places the new container as an element of its parent; the new level is then pushed, marked
// as empty.
Writer& Writer::Open(char bracket) {
  Sep();
  Reserve(1);
  out_ += bracket;
  first_.push_back(1);
  return *this;
}

Writer& Writer::Close(char bracket) {
  // Closing with nothing open, or right after a key that has no value, marks the output failed,
  // but the bracket is still written.
  if (first_.empty() || after_key_) ok_ = false;
  if (!first_.empty()) {
    // An empty container stays "{}" or "[]"; a filled one closes on a line of its own.
    if (!indent_.empty() && first_.back() == 0) NewLine(first_.size() - 1);
    first_.pop_back();
  }
  Reserve(1);
  out_ += bracket;
  return *this;
}

Writer& Writer::BeginObject() { return Open('{'); }
Writer& Writer::EndObject() { return Close('}'); }
Writer& Writer::BeginArray() { return Open('['); }
Writer& Writer::EndArray() { return Close(']'); }

Writer& Writer::Key(std::string_view k) {
  Sep();
  AppendQuoted(k);
  Reserve(2);
  // Indented output puts a space after the colon, as in "a": 1.
  out_ += indent_.empty() ? ":" : ": ";
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  Sep();
  AppendQuoted(s);
  return *this;
}

Writer& Writer::Int(std::int64_t n) {
  Sep();
  Reserve(24);
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::Uint(std::uint64_t n) {
  Sep();
  Reserve(24);
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::Double(double d) {
  // When asked, non-finite doubles become null. Otherwise they mark the output failed and write
  // nothing, because AppendDouble returns before appending.
  if (nonfinite_null_ && !std::isfinite(d)) return Null();
  Sep();
  Reserve(64);
  if (!AppendDouble(out_, d)) ok_ = false;
  return *this;
}

Writer& Writer::Bool(bool b) {
  Sep();
  Reserve(5);
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  Sep();
  Reserve(4);
  out_ += "null";
  return *this;
}

// Sorting keys or minimal escaping needs the text's members and strings, so the text is parsed and
// written as a tree. Otherwise it is validated and its compact form is copied, with HTML escaping
// applied. Invalid text marks the output failed after the separator has been written.
Writer& Writer::Raw(std::string_view json_text) {
  if (sort_keys_ || minimal_) {
    auto v = Parse(json_text);
    if (!v) {
      Sep();
      ok_ = false;
      return *this;
    }
    return Write(*v);
  }
  Sep();
  if (!Valid(json_text)) {
    ok_ = false;
    return *this;
  }
  if (indent_.empty()) {
    // Six bytes per input byte bound what HTML escaping can make of it.
    Reserve(6 * json_text.size());
    CompactInto(out_, json_text, escape_html_);
  } else {
    std::string compact;
    CompactInto(compact, json_text, escape_html_);
    // Compacting first leaves only tokens and no white space for IndentAt to lay out.
    IndentAt(compact);
  }
  return *this;
}

// Bytes go out as they are given, with no separator and no check that they are JSON.
Writer& Writer::Append(std::string_view bytes) {
  Reserve(bytes.size());
  out_.append(bytes);
  return *this;
}

// Indents text as if it were nested at the current depth: the prefix is one indent per open
// container, so its inner lines line up with the writer's own.
void Writer::IndentAt(std::string_view compact) {
  std::string prefix;
  for (std::size_t i = 0; i < first_.size(); ++i) prefix += indent_;
  IndentInto(out_, compact, prefix, indent_);
}

Writer& Writer::Write(const Value& v) {
  // A parsed value is copied from its source text unless keys must be sorted or strings quoted
  // minimally.
  if (v.src_ && !sort_keys_ && !minimal_) {
    Sep();
    // A parsed value's text is exact (no white space around it); without HTML escaping its strings
    // are copied as they are, so indenting it directly equals indenting its compact form.
    if (indent_.empty()) {
      Reserve(6 * v.src_len_);
      CompactInto(out_, v.Source(), escape_html_);
    } else if (!escape_html_) {
      IndentAt(v.Source());
    } else {
      std::string compact;
      CompactInto(compact, v.Source(), escape_html_);
      IndentAt(compact);
    }
    return *this;
  }
  switch (v.type_) {
    case Type::Null:
      return Null();
    case Type::Bool:
      return Bool(v.bool_);
    case Type::Number:
      // An empty str_ is a number that cannot be written: NaN, an infinity or a refused literal.
      if (v.str_.empty() && nonfinite_null_) return Null();
      Sep();
      if (v.str_.empty()) {
        ok_ = false;
      } else {
        Reserve(v.str_.size());
        out_ += v.str_;
      }
      return *this;
    case Type::String:
      return String(v.str_);
    case Type::Array:
      BeginArray();
      for (const Value& item : v.items_) Write(item);
      return EndArray();
    case Type::Object: {
      BeginObject();
      // Keys sort by their bytes, and the stable sort keeps members with equal keys in their
      // order. Only the written order changes; the value's members stay as they are.
      if ((v.sorted_ || sort_keys_) && v.members_.size() > 1) {
        std::vector<std::size_t> order(v.members_.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t x, std::size_t y) { return v.members_[x].key < v.members_[y].key; });
        for (std::size_t k : order) Key(v.members_[k].key).Write(v.members_[k].value);
      } else {
        for (const Member& m : v.members_) Key(m.key).Write(m.value);
      }
      return EndObject();
    }
  }
  return *this;
}

// ---------------------------------------------------------------------------------------------
// Decoding

Status Decode(const Value& v, std::string& out) {
  // Null succeeds without touching `out`, as in every Decode below.
  if (v.IsNull()) return {};
  if (!v.IsString()) return KindMismatch(v, "a string");
  out = v.Str();
  return {};
}

Status Decode(const Value& v, bool& out) {
  if (v.IsNull()) return {};
  if (!v.IsBool()) return KindMismatch(v, "a boolean");
  out = v.AsBool();
  return {};
}

Status Decode(const Value& v, std::int64_t& out) {
  if (v.IsNull()) return {};
  if (!v.IsNumber()) return KindMismatch(v, "an integer");
  auto n = v.Int64();
  if (!n) return Fail("json: cannot decode number " + std::string(v.NumberText()) + " into a 64-bit integer");
  out = *n;
  return {};
}

Status Decode(const Value& v, std::int32_t& out) {
  if (v.IsNull()) return {};
  if (!v.IsNumber()) return KindMismatch(v, "an integer");
  auto n = v.Int64();
  // A value outside the int32 range, such as 2147483648, fails rather than being truncated.
  if (!n || *n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max()) {
    return Fail("json: cannot decode number " + std::string(v.NumberText()) + " into a 32-bit integer");
  }
  out = static_cast<std::int32_t>(*n);
  return {};
}

Status Decode(const Value& v, std::uint64_t& out) {
  if (v.IsNull()) return {};
  if (!v.IsNumber()) return KindMismatch(v, "an unsigned integer");
  // "-1" fails here, because Uint64 takes no sign.
  auto n = v.Uint64();
  if (!n) {
    return Fail("json: cannot decode number " + std::string(v.NumberText()) +
                " into an unsigned 64-bit integer");
  }
  out = *n;
  return {};
}

Status Decode(const Value& v, double& out) {
  if (v.IsNull()) return {};
  if (!v.IsNumber()) return KindMismatch(v, "a number");
  auto d = v.Float64();
  if (!d) return Fail("json: cannot decode number " + std::string(v.NumberText()) + " into a double");
  out = *d;
  return {};
}

Status Decode(const Value& v, Value& out) {
  out = v;
  return {};
}

ObjectReader::ObjectReader(const Value& v, const char* into, bool strict) : strict_(strict) {
  // A null object reads like one with no members and sets no error; any other non-object keeps its
  // error until Finish.
  if (v.IsNull()) return;
  if (!v.IsObject()) {
    status_ = KindMismatch(v, into);
    return;
  }
  obj_ = &v;
  used_.assign(v.Members().size(), false);
}

bool ObjectReader::Has(std::string_view key) const { return obj_ && obj_->Find(key) != nullptr; }

Status ObjectReader::Finish() const {
  // Strict mode names only the first member whose flag is still unset.
  if (!status_) return status_;
  if (strict_ && obj_) {
    for (std::size_t i = 0; i < used_.size(); ++i) {
      if (!used_[i]) {
        std::string text = "json: unknown field ";
        AppendString(text, obj_->Members()[i].key, false);
        return Fail(std::move(text));
      }
    }
  }
  return {};
}

}  // namespace quillon::json
