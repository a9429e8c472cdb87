#pragma once
// JSON as this system speaks it on the wire and in its state files.
//
// - Parse is strict (RFC 8259, one value, at most 10,000 levels deep) and keeps the exact source
//   text of every value, so numbers such as 2.50 and members nobody declared round-trip unchanged.
// - Strings are decoded with invalid UTF-8 and lone surrogates turned into U+FFFD.
// - Writing is compact, with Go's escaping: control characters, '"' and '\\' escaped, U+2028 and
//   U+2029 always written as \u2028 and \u2029, invalid UTF-8 as \ufffd, and '<' '>' '&' as
//   \u003c \u003e \u0026 unless HTML escaping is switched off. Indent turns compact text into the
//   indented form; MarshalIndent is the state-file form (two spaces, no HTML escaping, final "\n").
// - Member lookup ignores letter case and the last repeated member wins; Decode and ObjectReader
//   read leniently (unknown members ignored, null leaves a target unchanged) or strictly.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "common/text/utf8.h"

namespace quillon::json {

enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object };

struct Member;

class Value {
 public:
  Value() = default;  // null

  // Null, Array() and Object() are defined out of line (and the empty forms are overloads, not
  // default arguments) because clang with libstdc++ needs Member complete wherever a Value is
  // built inside this class.
  static Value Null();
  static Value Bool(bool b);
  static Value Int(std::int64_t n);
  static Value Uint(std::uint64_t n);
  // A finite double in Go's shortest form; NaN and infinities make the value unencodable
  // (Writer::Write then fails).
  static Value Double(double d);
  // A number given as its literal text, which must be a valid JSON number.
  static Value Number(std::string_view literal);
  static Value String(std::string s);
  static Value Array();
  static Value Array(std::vector<Value> items);
  // Members are written in the order given (a struct's declaration order).
  static Value Object();
  static Value Object(std::vector<Member> members);
  // Members are written sorted by key (a map).
  static Value SortedObject(std::vector<Member> members);
  // A value that is written as `text` (compacted); `text` must be valid JSON. Parsing it back
  // gives the same structure.
  static Result<Value> Raw(std::string_view text);

  Type type() const { return type_; }
  bool IsNull() const { return type_ == Type::Null; }
  bool IsBool() const { return type_ == Type::Bool; }
  bool IsNumber() const { return type_ == Type::Number; }
  bool IsString() const { return type_ == Type::String; }
  bool IsArray() const { return type_ == Type::Array; }
  bool IsObject() const { return type_ == Type::Object; }

  bool AsBool() const { return bool_; }
  // Decoded text of a string, with invalid UTF-8 repaired. Empty for other types.
  const std::string& Str() const { return str_; }
  // The text of a string (or a number's literal) for change in place; drops the source text.
  std::string& MutableStr();
  // Literal text of a number.
  std::string_view NumberText() const;
  // A number whose literal is a decimal integer within range (no fraction, no exponent).
  std::optional<std::int64_t> Int64() const;
  std::optional<std::uint64_t> Uint64() const;
  // Any number within the range of a double.
  std::optional<double> Float64() const;

  const std::vector<Value>& Items() const { return items_; }
  std::vector<Value>& MutableItems();
  const std::vector<Member>& Members() const { return members_; }
  std::vector<Member>& MutableMembers();

  // The last member whose name equals `key` without regard to letter case; nullptr when none.
  const Value* Find(std::string_view key) const;
  // The last member named exactly `key`.
  const Value* FindExact(std::string_view key) const;
  // Replaces the value of the last member matching `key` without regard to case, keeping its
  // place and name, or appends a new member (a null value becomes an object).
  void Set(std::string_view key, Value v);

  // For a parsed value (and its parts) the exact source text; empty for built values.
  std::string_view Source() const;

  // Compact encoding (Marshal). Parsed values are written from their source text. Empty when the
  // value cannot be encoded (a NaN or infinite double, an invalid number literal).
  std::string Encode(bool escape_html = true) const;

  friend bool operator==(const Value& a, const Value& b);  // structural, numbers by literal

 private:
  friend class Parser;
  friend class Writer;
  Type type_ = Type::Null;
  bool bool_ = false;
  bool sorted_ = false;
  std::string str_;  // string text, or number literal
  std::vector<Value> items_;
  std::vector<Member> members_;
  std::shared_ptr<const std::string> src_;  // whole parsed document
  std::uint32_t src_off_ = 0, src_len_ = 0;
  void DropSource() { src_.reset(); }
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// A syntax error, with its byte offset. Also returned through Error::With. As in Go, the offset
// counts the bytes read when the error was found, the offending byte included (the input length
// for an unexpected end), and the message has Go's wording ("invalid character 'x' looking for
// beginning of value"); the error text is "json: " and the message.
struct SyntaxError {
  std::size_t offset = 0;
  std::string message;
  static constexpr std::string_view kTypeName = "json.SyntaxError";
};

// The one JSON value in `text` (white space around it allowed).
Result<Value> Parse(std::string_view text);
// Parse with a copy-free hand-over of the text.
Result<Value> Parse(std::string&& text);
inline Result<Value> Parse(const char* text) { return Parse(std::string_view(text)); }
// True when `text` is exactly one valid JSON value.
bool Valid(std::string_view text);

// The object `text` begins with (white space before it allowed), parsed up to its closing brace,
// and what trails it, for callers that judge trailing text in their own words. Fails with
// ErrNotObject when `text` does not begin with "{", and with the syntax error of the object itself.
struct ObjectPrefix {
  Value Object;
  std::string_view Rest;  // the text after the object, white space at its start skipped
};
Result<ObjectPrefix> ParseObjectPrefix(std::string_view text);
inline const Error ErrNotObject("json: not an object");

// Compact form of valid JSON `src`: white space outside strings dropped; with escape_html, '<',
// '>', '&', U+2028 and U+2029 inside strings escaped. Everything else is copied byte for byte.
// Invalid `src` gives an empty text.
std::string Compact(std::string_view src, bool escape_html);
// Indented form of valid JSON `src` (Go's json.Indent): each element on its own line starting with
// `prefix` and one `indent` per level; empty arrays and objects stay "[]" and "{}"; ": " after keys.
// Invalid `src` gives an empty text.
std::string Indent(std::string_view src, std::string_view prefix, std::string_view indent);
// The state-file form: two-space indent, no HTML escaping, one "\n" at the end.
Result<std::string> MarshalIndent(const Value& v);

// Appends `s` as a JSON string literal with Go's escaping.
void AppendString(std::string& out, std::string_view s, bool escape_html = true);
// Appends `s` as a JSON string literal escaping only '"', '\\' and the control characters below
// 0x20 (\b \t \n \f \r, others \u00xx); each byte that does not start valid UTF-8 becomes U+FFFD.
void AppendMinimalString(std::string& out, std::string_view s);
// Appends a double in Go's encoding (shortest; exponent form below 1e-6 and from 1e21). False for
// NaN and infinities, with nothing appended.
bool AppendDouble(std::string& out, double d);

// Streaming compact writer used to build encodings member by member.
class Writer {
 public:
  struct Options {
    bool escape_html = true;
    // AppendMinimalString's escaping in place of Go's (escape_html is then ignored).
    bool minimal_escaping = false;
    // Write puts the members of every object in ascending byte order of their keys, at every
    // depth, and re-encodes parsed values instead of copying their source text.
    bool sort_keys = false;
    // A number that cannot be encoded (NaN, infinity) is written as null instead of failing.
    bool nonfinite_as_null = false;
    // For texts that may carry secrets: storage given up while the text grows is overwritten with
    // zeros first. The text starts with initial_capacity bytes of storage.
    bool wipe_on_grow = false;
    std::size_t initial_capacity = 0;
  };

  explicit Writer(bool escape_html = true) : escape_html_(escape_html) { out_.reserve(kInitialSize); }
  explicit Writer(const Options& options);
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view k);
  Writer& String(std::string_view s);
  Writer& Int(std::int64_t n);
  Writer& Uint(std::uint64_t n);
  Writer& Double(double d);  // NaN or infinity marks the writer failed
  Writer& Bool(bool b);
  Writer& Null();
  // Valid JSON text, written compacted.
  Writer& Raw(std::string_view json_text);
  Writer& Write(const Value& v);
  // Bytes added as they are, outside the JSON structure (a line's final "\n").
  Writer& Append(std::string_view bytes);
  // False once something could not be encoded.
  bool ok() const { return ok_; }
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  friend Result<std::string> MarshalIndent(const Value& v);
  // The indented form straight away (Go's Indent of the compact form, without the second pass).
  Writer(bool escape_html, std::string_view indent) : escape_html_(escape_html), indent_(indent) {
    out_.reserve(kInitialSize);
  }
  // Room for a protocol line or a small state file without growing.
  static constexpr std::size_t kInitialSize = 512;
  void Sep();
  void NewLine(std::size_t depth);
  // Valid compact JSON, indented as the value at the current depth.
  void IndentAt(std::string_view compact);
  Writer& Open(char bracket);
  Writer& Close(char bracket);
  void AppendQuoted(std::string_view s);
  // With wipe_on_grow: makes room for n more bytes, wiping the storage it gives up.
  void Reserve(std::size_t n);
  std::string out_;
  // Per open container, 1 while nothing is written in it yet. A string, so that the usual depths
  // need no allocation of their own.
  std::string first_;
  bool after_key_ = false;
  bool escape_html_;
  bool minimal_ = false;
  bool sort_keys_ = false;
  bool nonfinite_null_ = false;
  bool wipe_ = false;
  bool ok_ = true;
  std::string indent_;  // empty: compact
  std::string breaks_;
};

// Lenient decoding into typed targets (the rule for every document the engine reads): a null
// leaves the target unchanged; a value of another kind is an error; integers must be integral
// literals within range. Errors are plain texts describing the mismatch.
Status Decode(const Value& v, std::string& out);
Status Decode(const Value& v, bool& out);
Status Decode(const Value& v, std::int64_t& out);
Status Decode(const Value& v, std::int32_t& out);
Status Decode(const Value& v, std::uint64_t& out);
Status Decode(const Value& v, double& out);
Status Decode(const Value& v, Value& out);  // any value, kept whole (null included)
template <class T>
Status Decode(const Value& v, std::optional<T>& out) {
  if (v.IsNull()) {
    out.reset();
    return {};
  }
  if (!out) out.emplace();
  return Decode(v, *out);
}
template <class T>
Status Decode(const Value& v, std::vector<T>& out) {
  if (v.IsNull()) return {};
  if (!v.IsArray()) return Fail("json: cannot decode a non-array into a list");
  std::vector<T> tmp(v.Items().size());
  for (std::size_t i = 0; i < tmp.size(); ++i) {
    if (auto st = Decode(v.Items()[i], tmp[i]); !st) return st;
  }
  out = std::move(tmp);
  return {};
}
// Into a map: members are added to (or replace entries of) what the map already holds.
template <class T>
Status Decode(const Value& v, std::map<std::string, T>& out) {
  if (v.IsNull()) return {};
  if (!v.IsObject()) return Fail("json: cannot decode a non-object into a map");
  for (const Member& m : v.Members()) {
    T item{};
    if (auto it = out.find(m.key); it != out.end()) item = it->second;
    if (auto st = Decode(m.value, item); !st) return st;
    out[m.key] = std::move(item);
  }
  return {};
}

// Reads an object into declared fields:
//   ObjectReader r(v, "config.Summary");
//   r.Field("name", cfg.name).Field("size", cfg.size);
//   if (auto st = r.Finish(); !st) ...
// Every member whose name matches a field without regard to case is decoded into it in document
// order, so the last one wins; a null input decodes nothing; any other value that is not an object
// is refused with an error naming `into`, the type being read. Strict readers also refuse members
// that match no field.
class ObjectReader {
 public:
  explicit ObjectReader(const Value& v, bool strict = false) : ObjectReader(v, "an object", strict) {}
  // `into` is a literal naming the type ("store.Meta"); a pointer, so that a literal never picks
  // the constructor above.
  ObjectReader(const Value& v, const char* into, bool strict = false);
  template <class T>
  ObjectReader& Field(std::string_view key, T& out) {
    if (!status_ || !obj_) return *this;
    for (std::size_t i = 0; i < obj_->Members().size(); ++i) {
      const Member& m = obj_->Members()[i];
      if (!text::EqualFold(m.key, key)) continue;
      used_[i] = true;
      if (auto st = Decode(m.value, out); !st) {
        status_ = Fail(Error::Wrap("json: member \"" + std::string(key) + "\"", st.error()));
        return *this;
      }
    }
    return *this;
  }
  // True when the object holds a member matching `key` (any value, null included).
  bool Has(std::string_view key) const;
  Status Finish() const;

 private:
  const Value* obj_ = nullptr;
  std::vector<bool> used_;
  bool strict_;
  Status status_;
};

}  // namespace quillon::json
