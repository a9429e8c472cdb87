/*
 * Builds and reads JSON values whose numbers are kept as their literal text, so integers and
 * doubles round-trip exactly and are converted only when read through Int64, Uint64 or Float64.
 * Each factory sets type_ and one payload field. Objects keep members in insertion order with
 * duplicates allowed, and lookups scan from the back so the last duplicate wins. A parsed value
 * can carry the text it came from, which Writer copies instead of rebuilding; every mutable
 * accessor and Set call DropSource first. Equality walks both trees with an explicit stack and
 * compares numbers by their text.
 */
#include <algorithm>
#include <charconv>
#include <utility>

#include "common/json/internal.h"
#include "common/json/json.h"
#include "common/text/utf8.h"

namespace quillon::json {

using internal::IsDigit;

namespace {

// Checks the number grammar; returns the length of the number at the start of `s` or 0.
std::size_t ScanNumber(std::string_view s) {
  // Follows the JSON number grammar and stops at the first byte that doesn't fit: "0123" yields 1,
  // because a leading zero takes no more digits, so IsNumberLiteral rejects it; a lone "-" yields
  // 0.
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
    // A fraction or exponent needs at least one digit, so "1." and "1e+" fail outright rather than
    // scanning as "1".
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

// The empty check is needed because ScanNumber returns 0 for empty input, which would equal its
// size.
bool IsNumberLiteral(std::string_view s) { return !s.empty() && ScanNumber(s) == s.size(); }

// Meant for text already known to be a number literal: any '.', 'e' or 'E' marks it as
// non-integer, so "1e3" and "1.0" are rejected even though their values are whole.
bool IsIntegerLiteral(std::string_view s) { return s.find_first_of(".eE") == std::string_view::npos; }

// A valid number literal as a double. from_chars reports both overflow and underflow as out of
// range; underflow rounds to zero (as Go does), only overflow is a failure.
bool ParseDouble(std::string_view lit, double& out) {
  // Success requires from_chars to consume the whole literal; a shorter parse or any error other
  // than out of range returns false.
  auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), out);
  if (ec == std::errc() && p == lit.data() + lit.size()) return true;
  if (ec != std::errc::result_out_of_range) return false;
  // From here the literal is examined only to tell overflow from underflow, by the decimal
  // exponent of its first significant digit.
  bool neg = !lit.empty() && lit[0] == '-';
  std::string_view s = neg ? lit.substr(1) : lit;
  std::size_t dot = s.find('.');
  std::size_t e = s.find_first_of("eE");
  std::string_view mant = s.substr(0, e);
  std::string_view int_part = mant.substr(0, std::min(dot, mant.size()));
  std::string_view frac_part = dot == std::string_view::npos ? std::string_view() : mant.substr(dot + 1);
  // The exponent stops growing once it reaches 1e9, which keeps it inside long long while still
  // lying far beyond any double's range.
  long long exp10 = 0;
  if (e != std::string_view::npos) {
    std::size_t i = e + 1;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    for (; i < s.size(); ++i) {
      if (exp10 < 1000000000LL) exp10 = exp10 * 10 + (s[i] - '0');
    }
    if (eneg) exp10 = -exp10;
  }
  // mag is the power of ten of the leading nonzero digit: "123.4e2" gives 2 + 2 = 4, "0.005e3"
  // gives -3 + 3 = 0, "1e400" gives 400 and "1e-400" gives -400.
  long long mag = 0;
  std::size_t nz = int_part.find_first_not_of('0');
  if (nz != std::string_view::npos) {
    mag = static_cast<long long>(int_part.size() - nz - 1) + exp10;
  } else {
    std::size_t fz = frac_part.find_first_not_of('0');
    // An all-zero mantissa is zero whatever the exponent, with its sign kept.
    if (fz == std::string_view::npos) {
      out = neg ? -0.0 : 0.0;
      return true;
    }
    mag = -static_cast<long long>(fz + 1) + exp10;
  }
  // A positive magnitude means the value was too large, which fails; otherwise it was too small
  // and becomes a zero of the literal's sign.
  if (mag > 0) return false;
  out = neg ? -0.0 : 0.0;
  return true;
}

}  // namespace

Value Value::Null() { return Value(); }

Value Value::Array() { return Array(std::vector<Value>()); }

Value Value::Object() { return Object(std::vector<Member>()); }

Value Value::Bool(bool b) {
  Value v;
  v.type_ = Type::Bool;
  v.bool_ = b;
  return v;
}

Value Value::Int(std::int64_t n) {
  Value v;
  v.type_ = Type::Number;
  // An int64 needs at most 20 characters including the minus sign, so the 24-byte buffer never
  // truncates.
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

Value Value::Number(std::string_view literal) {
  Value v;
  v.type_ = Type::Number;
  // An invalid literal leaves str_ empty, the same unencodable state as a NaN from Double: the
  // numeric readers return nothing, and Writer fails or writes null.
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

// The sorted_ flag makes Writer emit the members ordered by key without reordering members_;
// lookups and equality still see insertion order.
Value Value::SortedObject(std::vector<Member> members) {
  Value v = Object(std::move(members));
  v.sorted_ = true;
  return v;
}

// The text is parsed rather than stored, so invalid JSON comes back as the parse failure.
Result<Value> Value::Raw(std::string_view text) { return Parse(text); }

std::string_view Value::NumberText() const {
  // Empty both for non-numbers and for unencodable numbers.
  return type_ == Type::Number ? std::string_view(str_) : std::string_view();
}

std::optional<std::int64_t> Value::Int64() const {
  if (type_ != Type::Number || str_.empty() || !IsIntegerLiteral(str_)) return std::nullopt;
  std::int64_t n = 0;
  // A value outside int64, such as "9223372036854775808", makes from_chars report out of range,
  // giving nullopt rather than a wrapped number.
  auto [p, ec] = std::from_chars(str_.data(), str_.data() + str_.size(), n);
  if (ec != std::errc() || p != str_.data() + str_.size()) return std::nullopt;
  return n;
}

std::optional<std::uint64_t> Value::Uint64() const {
  if (type_ != Type::Number || str_.empty() || !IsIntegerLiteral(str_)) return std::nullopt;
  std::uint64_t n = 0;
  // Unsigned from_chars does not accept a leading minus, so "-1" yields nullopt instead of a
  // wrapped value.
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

// Write emits the retained source text instead of these fields while src_ is set, so DropSource
// runs before the reference is handed out; otherwise edits would not reach the output.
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

const Value* Value::Find(std::string_view key) const {
  // Matching is case-insensitive by text::EqualFold, scanning from the back so the last of several
  // matching members is returned; nullptr when none match.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (text::EqualFold(it->key, key)) return &it->value;
  }
  return nullptr;
}

const Value* Value::FindExact(std::string_view key) const {
  // Byte-exact counterpart of Find, with the same last-match-wins order.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

void Value::Set(std::string_view key, Value v) {
  DropSource();
  // A null becomes an object; otherwise the member would never be written.
  if (type_ == Type::Null) type_ = Type::Object;
  // Replaces the member Find would return, so a key differing only in case overwrites rather than
  // adds, and the stored key keeps its earlier spelling.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (text::EqualFold(it->key, key)) {
      it->value = std::move(v);
      return;
    }
  }
  members_.push_back(Member{std::string(key), std::move(v)});
}

std::string_view Value::Source() const {
  // Empty for values built in code rather than parsed.
  if (!src_) return {};
  return std::string_view(*src_).substr(src_off_, src_len_);
}

std::string Value::Encode(bool escape_html) const {
  Writer w(escape_html);
  w.Write(*this);
  // An unencodable number yields an empty string, which is never valid JSON, so callers can test
  // for it.
  if (!w.ok()) return {};
  return w.Take();
}

// Members must match position by position with keys equal byte for byte, so {"a":1,"b":2} differs
// from {"b":2,"a":1}; numbers compare as text, so 1 and 1.0 differ; neither sorted_ nor the source
// text is compared.
bool operator==(const Value& a, const Value& b) {
  // Iterative, so that deeply nested documents compare without deep recursion.
  std::vector<std::pair<const Value*, const Value*>> todo{{&a, &b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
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

}  // namespace quillon::json
