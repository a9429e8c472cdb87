/*
 * A single-pass JSON parser that either only checks text or builds a Value tree whose nodes record
 * spans of a shared copy of the document. Run keeps its own stack of Frames for open arrays and
 * objects, so deep nesting does not use the call stack. Each scalar is read by ScanString,
 * ScanNumberValue or ScanLiteral, then handed to the innermost frame, and a frame becomes a Value
 * when its closing bracket is read. Errors are SyntaxErrors whose offsets and messages follow Go's
 * encoding/json scanner. Parse, ParseObjectPrefix and Valid are the entry points, and Valid passes
 * no document, so nothing is built.
 */
#include <array>
#include <limits>
#include <memory>

#include "common/json/internal.h"
#include "common/json/json.h"
#include "common/text/quote.h"
#include "common/text/utf8.h"

namespace quillon::json {

using internal::HexValue;
using internal::IsDigit;
using internal::IsSpace;
using text::AppendRune;
using text::DecodeRune;
using text::kBadRune;
using text::kReplacement;
using text::ValidUTF8;

namespace {

// Bounds the size of Run's frame stack; opening one more container fails with "exceeded max depth"
// instead of growing it.
constexpr std::size_t kMaxDepth = 10000;

// Bytes that end the fast scan of a string in the parser.
struct StringStopTable {
  std::array<bool, 256> stop{};
  constexpr StringStopTable() {
    // Only control bytes, the quote and the backslash stop ScanString's fast loop, so UTF-8 bytes
    // of 0x80 and above pass through it with one table test each.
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

// The SyntaxError keeps the bare message, while the Error's text adds the "json: " prefix.
Error MakeSyntaxError(std::size_t offset, std::string message) {
  std::string text = "json: " + message;
  return Error::With(SyntaxError{offset, std::move(message)}, std::move(text));
}

// Go's unquote of the body of a string literal (between the quotes), already checked by the
// scanner: escapes decoded, broken surrogates and invalid UTF-8 replaced by U+FFFD.
void Unquote(std::string_view body, std::string& out) {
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
      // The scanner has checked that every backslash is followed by an escape letter, so p[i + 1]
      // is inside the body.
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
    // Runs of ASCII bytes without a backslash are appended in one call.
    std::size_t start = i;
    while (i < n && p[i] != '\\' && p[i] < 0x80) ++i;
    if (i > start) {
      out.append(body.data() + start, i - start);
      continue;
    }
    // A byte of 0x80 or above is decoded as one rune; a bad sequence adds the UTF-8 bytes of
    // U+FFFD and skips the `size` bytes that DecodeRune reports.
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

}  // namespace

class Parser {
 public:
  // With a document the parser builds the tree over it; without one it only validates `text`.
  Parser(std::string_view text, std::shared_ptr<const std::string> doc)
      : doc_(std::move(doc)), s_(text), build_(doc_ != nullptr) {}

  Result<Value> Run();
  // Stop after the first value, leaving what follows it unread (from end() on).
  void StopAfterValue() { prefix_ = true; }
  std::size_t end() const { return i_; }

 private:
  // An open array or object. `start` is the offset of its bracket, and `key` holds the member name
  // read by read_key until the member's value arrives. Only `items` or `members` is used, as
  // `is_object` says.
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
  // At the end of the input the offset is the input length. Otherwise it is i_ + 1: for "[x" the
  // offset is 2 and the message is "invalid character 'x' looking for beginning of value".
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
  // Call after the value is scanned, since the span is [start, i_); when only validating it
  // returns an empty Value.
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

  std::shared_ptr<const std::string> doc_;
  std::string_view s_;
  bool build_;
  bool prefix_ = false;
  std::size_t i_ = 0;
};

// `high` ORs together every byte the fast loop skips, so one test afterwards tells whether any
// non-ASCII byte appeared and ValidUTF8 is needed.
Status Parser::ScanString(std::string& out) {
  // s_[i_] is the opening quote.
  std::size_t body = ++i_;
  const unsigned char* p = P();
  std::size_t n = s_.size();
  bool escapes = false;
  unsigned char high = 0;
  for (;;) {
    while (i_ < n && !kStringStop.stop[p[i_]]) high |= p[i_++];
    // An unterminated string reaches the end and reports "unexpected end of JSON input".
    if (i_ >= n) return Bad("");
    unsigned char c = p[i_];
    if (c == '"') break;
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
  // Validation does not decode the string.
  if (!build_) return {};
  // A body with no escapes that is valid UTF-8 is copied as it is, and only the others go through
  // Unquote.
  if (!escapes && (high < 0x80 || ValidUTF8(text))) {
    out.assign(text);
  } else {
    Unquote(text, out);
  }
  return {};
}

// Run calls this only on '-' or a digit. The number is a minus sign if present, then a lone 0 or a
// run of digits, then an optional fraction and exponent. "01" stops after the 0, and Run then
// rejects '1' as "after top-level value".
Result<Value> Parser::ScanNumberValue() {
  std::size_t start = i_, n = s_.size();
  const unsigned char* p = P();
  if (p[i_] == '-') {
    ++i_;
    // Ending right after '-', '.' or 'e' is reported the way Go reports its padding space, not as
    // the end of input.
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
  // The number is stored as the text it was written as, not converted.
  if (build_) v.str_.assign(s_.substr(start, i_ - start));
  return v;
}

// Run calls this only for 't', 'f' or 'n'. "tru" at the end of the input reports "invalid
// character ' ' in literal true (expecting 'e')".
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

Result<Value> Parser::Run() {
  // Offsets and lengths in Frame and Value are 32-bit, so longer input is refused before anything
  // is scanned.
  if (s_.size() > std::numeric_limits<std::uint32_t>::max()) {
    return Fail(MakeSyntaxError(0, "document too large"));
  }
  std::vector<Frame> stack;
  Value done;
  const unsigned char* p = P();
  const std::size_t n = s_.size();

  // Expects a member name (a string) at i_, then the colon.
  auto read_key = [&](Frame& f) -> Status {
    if (i_ >= n || p[i_] != '"') return Bad("looking for beginning of object key string");
    if (auto st = ScanString(f.key); !st) return st;
    SkipSpace();
    if (i_ >= n || p[i_] != ':') return Bad("after object key");
    ++i_;
    return {};
  };

  // Each pass begins at the start of one value; a container's opening only pushes a frame and
  // loops back.
  for (;;) {
    // A value starts here.
    SkipSpace();
    if (i_ >= n) return Bad("");
    unsigned char c = p[i_];
    bool have_value = true;
    switch (c) {
      case '{':
      case '[': {
        if (stack.size() >= kMaxDepth) return Fail(MakeSyntaxError(i_ + 1, "exceeded max depth"));
        Frame& f = stack.emplace_back();
        f.is_object = c == '{';
        f.start = static_cast<std::uint32_t>(i_);
        ++i_;
        SkipSpace();
        char close = f.is_object ? '}' : ']';
        // An empty container is closed at once and falls through to the hand-off below as a
        // complete value.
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
      // Only white space may follow the top-level value, unless StopAfterValue was called; then i_
      // is left after that white space for end().
      if (stack.empty()) {
        SkipSpace();
        if (i_ < n && !prefix_) return Bad("after top-level value");
        return done;
      }
      Frame& f = stack.back();
      // When only validating, completed values are dropped.
      if (build_) {
        if (f.is_object) {
          f.members.push_back(Member{std::move(f.key), std::move(done)});
        } else {
          f.items.push_back(std::move(done));
        }
      }
      SkipSpace();
      if (i_ >= n) return Bad("");
      unsigned char d = p[i_];
      // After a comma an object needs its next key; an array goes straight to its next value. For
      // "[1,]" the next pass meets ']' and fails with "looking for beginning of value".
      if (d == ',') {
        ++i_;
        if (f.is_object) {
          SkipSpace();
          if (auto st = read_key(f); !st) return Fail(st.error());
        }
        break;  // next value
      }
      if (d != (f.is_object ? '}' : ']')) {
        return Bad(f.is_object ? "after object key:value pair" : "after array element");
      }
      ++i_;
      // The closed container becomes the completed value, and the loop hands it on to its parent
      // frame.
      done = Close(f);
      stack.pop_back();
    }
  }
}

// The text is copied into an owned string, because the tree holds shared pointers to it.
Result<Value> Parse(std::string_view text) { return Parse(std::string(text)); }

Result<Value> Parse(std::string&& text) {
  auto doc = std::make_shared<const std::string>(std::move(text));
  Parser parser(*doc, doc);
  return parser.Run();
}

Result<ObjectPrefix> ParseObjectPrefix(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t\r\n");
  // Only JSON white space may come before the '{'; anything else returns ErrNotObject without
  // running the parser.
  if (start == std::string_view::npos || text[start] != '{') return Fail(ErrNotObject);
  auto doc = std::make_shared<const std::string>(text);
  Parser parser(*doc, doc);
  parser.StopAfterValue();
  auto v = parser.Run();
  if (!v) return Fail(v.error());
  // The rest is a view into the caller's `text`, starting past the object and any white space
  // after it.
  return ObjectPrefix{std::move(*v), text.substr(parser.end())};
}

bool Valid(std::string_view text) {
  // Validation runs the parser without building, so that both can never disagree.
  Parser parser(text, nullptr);
  return parser.Run().has_value();
}

}  // namespace quillon::json
