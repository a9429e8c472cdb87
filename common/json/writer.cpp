/*
 * Writer streams JSON text into out_, either from explicit Begin, Key and value calls or by
 * walking a Value with Write, optionally indented, HTML-escaped, key-sorted or with non-finite
 * numbers written as null. Separators come from Sep, which every value call runs first: first_
 * holds one flag per open container, cleared once the container has an element, and after_key_
 * suppresses the comma between a key and its value. Errors such as unencodable numbers, invalid
 * raw text or unbalanced closes only clear ok_, so callers check ok() before Take. With
 * wipe_on_grow, Reserve does all growth itself and zeroes the outgrown buffer.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <numeric>

#include "common/json/internal.h"
#include "common/json/json.h"

namespace quillon::json {

using internal::CompactInto;
using internal::IndentInto;

Result<std::string> MarshalIndent(const Value& v) {
  Writer w(false, "  ");
  // A parsed document's text tells how much room its indented form needs.
  w.out_.reserve(v.Source().size() + v.Source().size() / 2);
  w.Write(v);
  if (!w.ok()) return Fail("json: unsupported value: NaN, infinity or an invalid number");
  // The trailing newline is added only after a successful write.
  w.out_ += '\n';
  return w.Take();
}

Writer::Writer(const Options& o)
    : escape_html_(o.escape_html),
      minimal_(o.minimal_escaping),
      sort_keys_(o.sort_keys),
      nonfinite_null_(o.nonfinite_as_null),
      wipe_(o.wipe_on_grow) {
  // The reservation is at least kInitialSize even when the caller asks for less.
  out_.reserve(std::max(o.initial_capacity, kInitialSize));
}

void Writer::Reserve(std::size_t n) {
  // Without wipe_ this does nothing and std::string grows on its own; with it, growth happens here
  // so the old buffer can be zeroed. For example, size 10, capacity 16 and n 20 give a new
  // capacity of max(30, 32) = 32.
  if (!wipe_ || out_.capacity() - out_.size() >= n) return;
  std::string grown;
  grown.reserve(std::max(out_.size() + n, 2 * out_.capacity()));
  grown.append(out_);
  // The old bytes are wiped before the swap, and the old buffer is released when grown leaves
  // scope.
  explicit_bzero(out_.data(), out_.size());
  out_.swap(grown);
}

void Writer::AppendQuoted(std::string_view s) {
  // Six bytes per input byte is the longest escape (\u00xx), so nothing reallocates below.
  Reserve(6 * s.size() + 2);
  if (minimal_) {
    AppendMinimalString(out_, s);
  } else {
    AppendString(out_, s, escape_html_);
  }
}

void Writer::NewLine(std::size_t depth) {
  // breaks_ is "\n" and as many indents as the deepest level so far; a line break is a prefix.
  const std::size_t len = 1 + depth * indent_.size();
  // With a two-space indent, depth 2 needs len 5, a "\n" plus four spaces, and shallower breaks
  // reuse its prefix.
  if (breaks_.size() < len) {
    if (breaks_.empty()) breaks_ = "\n";
    while (breaks_.size() < len) breaks_ += indent_;
  }
  out_.append(breaks_, 0, len);
}

void Writer::Sep() {
  Reserve(1);
  // A value right after Key gets neither a comma nor a line break.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At top level nothing is written, so successive top-level values run together. In a container
  // the first element gets only the line break, and clearing the flag gives every later one a
  // comma first.
  if (!first_.empty()) {
    if (first_.back() == 0) out_ += ',';
    first_.back() = 0;
    if (!indent_.empty()) NewLine(first_.size());
  }
}

Writer& Writer::Open(char bracket) {
  Sep();
  Reserve(1);
  out_ += bracket;
  // The new container starts with its flag at 1, meaning it has no element yet.
  first_.push_back(1);
  return *this;
}

Writer& Writer::Close(char bracket) {
  // Closing with nothing open, or right after a key with no value, marks the output invalid but
  // still writes the bracket.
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
  // Indented output puts a space after the colon; compact output does not.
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
  // With nonfinite_as_null, NaN and infinities become null; otherwise a false return from
  // AppendDouble clears ok_.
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

Writer& Writer::Raw(std::string_view json_text) {
  // Sorting and minimal escaping need the parsed tree, so the text is parsed and rewritten through
  // Write; on a parse failure Sep still runs so the separator state stays in step.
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
  // Otherwise the text is only validated and compacted, with CompactInto applying HTML escaping;
  // the indented path compacts into a scratch string so IndentAt sees text without white space.
  if (!Valid(json_text)) {
    ok_ = false;
    return *this;
  }
  if (indent_.empty()) {
    Reserve(6 * json_text.size());
    CompactInto(out_, json_text, escape_html_);
  } else {
    std::string compact;
    CompactInto(compact, json_text, escape_html_);
    IndentAt(compact);
  }
  return *this;
}

// Bytes go out verbatim, with no separator and no validation, and first_ and after_key_ are left
// unchanged.
Writer& Writer::Append(std::string_view bytes) {
  Reserve(bytes.size());
  out_.append(bytes);
  return *this;
}

void Writer::IndentAt(std::string_view compact) {
  std::string prefix;
  // One indent per open container, so the inserted text lines up with the current depth.
  for (std::size_t i = 0; i < first_.size(); ++i) prefix += indent_;
  IndentInto(out_, compact, prefix, indent_);
}

Writer& Writer::Write(const Value& v) {
  // The source is reused only when neither sorting nor minimal escaping is asked for; compact
  // output still goes through CompactInto so HTML escaping is applied.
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
      // An empty str_ marks an unencodable number, such as a NaN or an invalid literal: it is
      // written as null when allowed; otherwise the write fails after its separator.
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
      // Sorting applies to a SortedObject or under sort_keys. Indices are sorted so the const
      // value is untouched, stable_sort keeps duplicate keys in their original order, and keys
      // compare bytewise, so "B" precedes "a".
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

}  // namespace quillon::json
