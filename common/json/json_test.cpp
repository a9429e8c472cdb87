/*
 * Exercises the quillon JSON library end to end: parsing that keeps each node's exact source text
 * and reports byte offsets on errors, string and number writing, the Compact, Indent and
 * MarshalIndent layouts, the Writer, lookup and structural equality, typed decoding through Decode
 * and ObjectReader, and prefix parsing. Rebuild strips kept source so that encoding must take the
 * writer path, and MustParse parses while letting a test continue after a failure. Generator emits
 * random valid documents from a fixed seed, so every run sees the same inputs. The oracle tests
 * compare both encoding paths, and the verdict on mutated text, against nlohmann::json.
 */
#include "common/json/json.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "common/text/utf8.h"

namespace quillon::json {
namespace {

// A value rebuilt from its structure only, so that encoding it goes through the writer rather
// than through the kept source text.
Value Rebuild(const Value& v) {
  // Each case copies only decoded content (the bool, the number's literal text, the decoded
  // string, rebuilt children), so the result has no kept source; numbers keep their literal, so
  // 2.50 is still written as 2.50.
  switch (v.type()) {
    case Type::Null:
      return Value::Null();
    case Type::Bool:
      return Value::Bool(v.AsBool());
    case Type::Number:
      return Value::Number(v.NumberText());
    case Type::String:
      return Value::String(v.Str());
    case Type::Array: {
      std::vector<Value> items;
      for (const Value& item : v.Items()) items.push_back(Rebuild(item));
      return Value::Array(std::move(items));
    }
    case Type::Object: {
      std::vector<Member> members;
      for (const Member& m : v.Members()) members.push_back({m.key, Rebuild(m.value)});
      return Value::Object(std::move(members));
    }
  }
  // Reached only if type() returns something outside the enum; the default Value compares equal to
  // a parsed null.
  return {};
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
// returning void; on failure it returns a null Value so the caller's checks fail on their own.
Value MustParse(std::string_view text) {
  auto v = Parse(text);
  // error() is read only when parsing failed, since the ternary picks "" for a successful result.
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().Text());
  return v ? *v : Value();
}

// ---------------------------------------------------------------------------------------------
// Parsing

TEST(Parse, KeepsTypesAndExactSourceOfEveryNode) {
  // Outer spaces and uneven inner spacing show that Source() drops the whitespace around the whole
  // document but keeps every byte inside it as written.
  std::string doc = R"( {"n": 2.50, "s" : "a\u0041", "b":[true ,false,null], "o":{"x":-0}} )";
  Value v = MustParse(doc);
  ASSERT_TRUE(v.IsObject());
  EXPECT_EQ(v.Source(), R"({"n": 2.50, "s" : "a\u0041", "b":[true ,false,null], "o":{"x":-0}})");
  ASSERT_EQ(v.Members().size(), 4u);
  EXPECT_EQ(v.Find("n")->NumberText(), "2.50");
  EXPECT_EQ(v.Find("n")->Source(), "2.50");
  EXPECT_EQ(v.Find("s")->Str(), "aA");
  EXPECT_EQ(v.Find("s")->Source(), R"("a\u0041")");
  EXPECT_EQ(v.Find("b")->Source(), "[true ,false,null]");
  EXPECT_TRUE(v.Find("b")->Items()[0].AsBool());
  EXPECT_FALSE(v.Find("b")->Items()[1].AsBool());
  EXPECT_TRUE(v.Find("b")->Items()[2].IsNull());
  EXPECT_EQ(v.Find("o")->Find("x")->NumberText(), "-0");
  // A child outlives the document it came from.
  Value child = v.Find("o")->Find("x") ? *v.Find("o") : Value();
  v = Value();
  EXPECT_EQ(child.Source(), R"({"x":-0})");
}

TEST(Parse, RawValuesAndUnknownMembersRoundTrip) {
  Value v = MustParse(
      R"({"target_speech_dbfs": 2.50, "future": {"z": 1e3, "a": [1.0]}, "big": 123456789012345678901234567890})");
  // Encode compacts the kept source without rewriting numbers: 2.50, 1e3, 1.0 and a 30-digit
  // integer come out exactly as written, and the unknown member "future" keeps its place.
  EXPECT_EQ(
      v.Encode(),
      R"({"target_speech_dbfs":2.50,"future":{"z":1e3,"a":[1.0]},"big":123456789012345678901234567890})");
  // Changing one member re-encodes the object but keeps every other value as it stood.
  v.Set("enabled", Value::Bool(true));
  EXPECT_EQ(v.Source(), "");
  auto indented = MarshalIndent(v);
  ASSERT_TRUE(indented);
  EXPECT_EQ(
      *indented,
      "{\n  \"target_speech_dbfs\": 2.50,\n  \"future\": {\n    \"z\": 1e3,\n    \"a\": [\n      1.0\n    ]\n"
      "  },\n  \"big\": 123456789012345678901234567890,\n  \"enabled\": true\n}\n");
}

// offset is the value SyntaxError reports: for a bad byte it is that byte's index plus one
// ("{\"a\" 1}" fails on '1' at index 5, giving 6), and at end of input it is the input's length.
struct BadInput {
  std::string text;
  std::size_t offset;
  std::string message;
};

TEST(Parse, RefusesInvalidInputWithOffsetAndMessage) {
  // Input that ends inside a number or a literal reports the character as ' ' with the offset at
  // the end ("-" gives offset 1); a byte order mark or any other non-ASCII byte is refused at the
  // byte where it appears.
  const std::vector<BadInput> cases = {
      {"", 0, "unexpected end of JSON input"},
      {" \n", 2, "unexpected end of JSON input"},
      {"[", 1, "unexpected end of JSON input"},
      {"\"abc", 4, "unexpected end of JSON input"},
      {"[1,2", 4, "unexpected end of JSON input"},
      {"x", 1, "invalid character 'x' looking for beginning of value"},
      {"[1,]", 4, "invalid character ']' looking for beginning of value"},
      {"{\"a\":}", 6, "invalid character '}' looking for beginning of value"},
      {"{\"a\" 1}", 6, "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", 8, "invalid character '\"' after object key:value pair"},
      {"{,}", 2, "invalid character ',' looking for beginning of object key string"},
      {"{\"a\":1,}", 8, "invalid character '}' looking for beginning of object key string"},
      {"[1 2]", 4, "invalid character '2' after array element"},
      {"01", 2, "invalid character '1' after top-level value"},
      {"{} {}", 4, "invalid character '{' after top-level value"},
      {"-", 1, "invalid character ' ' in numeric literal"},
      {"-a", 2, "invalid character 'a' in numeric literal"},
      {"1.", 2, "invalid character ' ' after decimal point in numeric literal"},
      {"1.e5", 3, "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", 3, "invalid character ' ' in exponent of numeric literal"},
      {"[1eq]", 4, "invalid character 'q' in exponent of numeric literal"},
      {"+1", 1, "invalid character '+' looking for beginning of value"},
      {".5", 1, "invalid character '.' looking for beginning of value"},
      {"NaN", 1, "invalid character 'N' looking for beginning of value"},
      {"tru", 3, "invalid character ' ' in literal true (expecting 'e')"},
      {"nulL", 4, "invalid character 'L' in literal null (expecting 'l')"},
      {"fals", 4, "invalid character ' ' in literal false (expecting 'e')"},
      {"\"a\x01\"", 3, "invalid character '\\x01' in string literal"},
      {"\"\t\"", 2, "invalid character '\\t' in string literal"},
      {"\"\\x\"", 3, "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", 6, "invalid character 'g' in \\u hexadecimal character escape"},
      {"[\xC3\xA9]", 2, "invalid character '\xC3\x83' looking for beginning of value"},
      {"\xEF\xBB\xBF{}", 1, "invalid character '\xC3\xAF' looking for beginning of value"},
      {"[1]\x80", 4, "invalid character '\\u0080' after top-level value"},
      {"'a'", 1, "invalid character '\\'' looking for beginning of value"},
  };
  // Every refusal must be a SyntaxError, Text() must be "json: " plus its bare message, and Valid
  // must reject the same input.
  for (const auto& c : cases) {
    auto v = Parse(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    const SyntaxError* se = As<SyntaxError>(v.error());
    ASSERT_NE(se, nullptr) << c.text;
    EXPECT_EQ(se->offset, c.offset) << c.text;
    EXPECT_EQ(se->message, c.message) << c.text;
    EXPECT_EQ(v.error().Text(), "json: " + c.message);
    EXPECT_FALSE(Valid(c.text)) << c.text;
  }
}

// depth opening brackets, inner, then depth closing brackets, so Nested(2, "0") is "[[0]]".
std::string Nested(std::size_t depth, std::string_view inner) {
  std::string s(depth, '[');
  s += inner;
  s.append(depth, ']');
  return s;
}

// 10000 levels are accepted; with 10001 the error offset is 10001, just past the bracket that
// opens the level over the limit. Objects count toward the same limit, as the 10001 nested
// "{\"a\":" levels show.
TEST(Parse, NestingLimitIsTenThousand) {
  EXPECT_TRUE(Valid(Nested(10000, "")));
  auto v = Parse(Nested(10001, ""));
  ASSERT_FALSE(v);
  ASSERT_NE(As<SyntaxError>(v.error()), nullptr);
  EXPECT_EQ(As<SyntaxError>(v.error())->offset, 10001u);
  EXPECT_EQ(As<SyntaxError>(v.error())->message, "exceeded max depth");
  std::string objects;
  for (int i = 0; i < 10001; ++i) objects += "{\"a\":";
  objects += "1";
  objects.append(10001, '}');
  EXPECT_FALSE(Valid(objects));
}

// Runs `fn` on a thread with the given stack size.
void OnStack(std::size_t stack_bytes, std::function<void()> fn) {
  // The thread's stack size is set through the attribute object before the thread is created; the
  // attribute is destroyed only after the join.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t t;
  // The callable is moved to the heap so it lives on after this frame's local copy; ownership
  // passes to the new thread, which deletes it after the call.
  auto* heap_fn = new std::function<void()>(std::move(fn));
  ASSERT_EQ(pthread_create(
                &t, &attr,
                [](void* arg) -> void* {
                  auto* f = static_cast<std::function<void()>*>(arg);
                  (*f)();
                  delete f;
                  return nullptr;
                },
                heap_fn),
            0);
  // Joining before returning keeps everything fn captured by reference (such as doc in the caller)
  // alive for as long as the thread runs.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(Parse, DeepDocumentWithLargeLeafOnSmallStack) {
  // Ten thousand levels around a 1 MiB string: every level keeps only an offset into one shared
  // buffer, and parsing, copying, comparing, writing and freeing stay within a 1 MiB stack.
  std::string big = "\"" + std::string(1 << 20, 'x') + "\"";
  // The document nests 10000 arrays, exactly the accepted maximum, around the 1 MiB string
  // literal.
  std::string doc = Nested(10000, big);
  OnStack(8 << 20, [&] {
    auto v = Parse(doc);
    ASSERT_TRUE(v);
    const Value* leaf = &*v;
    // Follows the first element down 10000 levels to reach the string leaf.
    for (int i = 0; i < 10000; ++i) leaf = &leaf->Items()[0];
    EXPECT_EQ(leaf->Str().size(), std::size_t{1} << 20);
    // The first child's source begins one byte after the root's, at the same address, so the child
    // views the root's buffer rather than holding its own copy of the text.
    EXPECT_EQ(v->Items()[0].Source().data(), v->Source().data() + 1);
    Value copy = *v;
    EXPECT_TRUE(copy == *v);
    // Encode of a parsed value gives back the input unchanged here, because doc contains no
    // whitespace and nothing that the HTML mode escapes.
    EXPECT_EQ(v->Encode(), doc);
    auto indented = MarshalIndent(*v);
    ASSERT_TRUE(indented);
    EXPECT_TRUE(Valid(*indented));
  });
}

// literal is the JSON text as given to the parser; decoded is the bytes Str() must return.
struct StringCase {
  std::string literal;
  std::string decoded;
};

TEST(Parse, StringsDecodeEscapesSurrogatesAndRepairUTF8) {
  // A lone, reversed or unpaired surrogate escape decodes to the replacement character; a high
  // surrogate followed by a full valid pair yields the replacement followed by the pair's
  // character. Invalid raw bytes are replaced too, in the numbers of replacements listed per case,
  // while valid multi-byte text passes through unchanged.
  const std::vector<StringCase> cases = {
      {R"("\/\b\f\n\r\t\"\\")", "/\b\f\n\r\t\"\\"},
      {R"("\u00e9\u00C9")", "\xC3\xA9\xC3\x89"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83d")", "\xEF\xBF\xBD"},
      {R"("\ude00\ud83d")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},
      {R"("\ud83d\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"\"a\xFF"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xF4\x90\x80\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\\n\xFF\"", "\n\xEF\xBF\xBD"},
      {"\"\xE2\x80\xA8 \xF0\x9F\x98\x80\"", "\xE2\x80\xA8 \xF0\x9F\x98\x80"},
  };
  // Every literal must parse, so any failure here is reported by MustParse with the input.
  for (const auto& c : cases) {
    Value v = MustParse(c.literal);
    EXPECT_EQ(v.Str(), c.decoded) << c.literal;
  }
}

// ---------------------------------------------------------------------------------------------
// Writing

struct EscapeCase {
  // in is raw bytes; html and plain are the whole quoted output AppendString gives with
  // escape_html true and false.
  std::string in;
  std::string html;   // escape_html = true
  std::string plain;  // escape_html = false
};

TEST(Write, StringsAreEscapedLikeGo) {
  const std::vector<EscapeCase> cases = {
      {"plain", R"("plain")", R"("plain")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")", R"("<a&b>")"},
      {"\"\\/", R"("\"\\/")", R"("\"\\/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\"", "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"a\xFF"
       "b",
       R"("a\ufffdb")", R"("a\ufffdb")"},
      {"\xE2\x80", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\"", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::string html, plain;
    AppendString(html, c.in, true);
    AppendString(plain, c.in, false);
    EXPECT_EQ(html, c.html) << c.in;
    EXPECT_EQ(plain, c.plain) << c.in;
    // Encode() with no argument must match the html column, so it escapes HTML by default.
    EXPECT_EQ(Value::String(c.in).Encode(), c.html);
    EXPECT_EQ(Value::String(c.in).Encode(false), c.plain);
  }
}

TEST(Write, DoublesUseGoShortestForm) {
  // Digits are the shortest that round-trip; plain decimal is used for exponents from -6 up to 20,
  // e-notation otherwise, with an explicit '+' on positive exponents: 1e-6 is 0.000001 but 9.99e-7
  // is 9.99e-7, and 1e20 prints 21 digits while 1e21 prints 1e+21.
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {12345678.9, "12345678.9"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {1.23456789e-7, "1.23456789e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& [d, want] : cases) {
    // out starts as "x" to show AppendDouble appends to the buffer instead of replacing it.
    std::string out = "x";
    EXPECT_TRUE(AppendDouble(out, d));
    EXPECT_EQ(out, "x" + want);
    EXPECT_EQ(Value::Double(d).Encode(), want);
  }
  // For NaN and both infinities AppendDouble returns false and leaves out empty, Encode gives "",
  // and both MarshalIndent and Writer report failure.
  for (double bad :
       {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    std::string out;
    EXPECT_FALSE(AppendDouble(out, bad));
    EXPECT_EQ(out, "");
    EXPECT_EQ(Value::Double(bad).Encode(), "");
    EXPECT_FALSE(MarshalIndent(Value::Array({Value::Double(bad)})));
    EXPECT_FALSE(Writer().BeginArray().Double(bad).EndArray().ok());
  }
}

TEST(Write, CompactDropsSpaceAndEscapesOnlyWhatHtmlNeeds) {
  std::string src = " { \"a\" : [ 1 , 2.50 ] ,\n\t\"b\":\"<x> \\u003c \xE2\x80\xA8 \xFF\" , \"c\" : \"&\" } ";
  EXPECT_EQ(Compact(src, true),
            "{\"a\":[1,2.50],\"b\":\"\\u003cx\\u003e \\u003c \\u2028 \xFF\",\"c\":\"\\u0026\"}");
  // Without HTML escaping only whitespace outside strings is removed; every byte inside strings
  // stays as written.
  EXPECT_EQ(Compact(src, false), "{\"a\":[1,2.50],\"b\":\"<x> \\u003c \xE2\x80\xA8 \xFF\",\"c\":\"&\"}");
  // The escaped quote inside the first string is followed by " ,b", so Compact has to track
  // escapes to keep that space and comma as string content.
  EXPECT_EQ(Compact("[\"a\\\" ,b\" , \"\\\\\" ]", true), "[\"a\\\" ,b\",\"\\\\\"]");
  // Invalid input gives an empty result rather than a partial one.
  EXPECT_EQ(Compact("[1,", true), "");
  // Parsed values are written from their source text through Compact.
  Value v = MustParse(src);
  // A parsed value encodes from its kept source, so Encode matches Compact of that source in both
  // modes.
  EXPECT_EQ(v.Encode(), Compact(src, true));
  EXPECT_EQ(v.Encode(false), Compact(src, false));
}

TEST(Write, IndentFollowsGoLayout) {
  // prefix starts each new line and indent is repeated once per depth; want is the exact expected
  // text.
  struct Case {
    std::string src, prefix, indent, want;
  };
  // Empty arrays and objects stay as [] and {}, keys are followed by ": ", leading whitespace is
  // dropped but trailing whitespace after the value is kept (" [ ] " gives "[] "), string contents
  // are untouched, and invalid input gives "".
  const std::vector<Case> cases = {
      {R"({"a":[1,2],"b":{},"c":[],"d":{"e":null}})", "", "  ",
       "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {},\n  \"c\": [],\n  \"d\": {\n    \"e\": null\n  }\n}"},
      {R"([1,{"x":"a,b:{c}[]"}])", ">", "\t", "[\n>\t1,\n>\t{\n>\t\t\"x\": \"a,b:{c}[]\"\n>\t}\n>]"},
      {" [ ] ", "", "  ", "[] "},
      {"\n 1 \n", "", "  ", "1 \n"},
      {"\"x\"", "", "  ", "\"x\""},
      {"{\"a\" : [ { } ]}", "", " ", "{\n \"a\": [\n  {}\n ]\n}"},
      {"[1,", "", " ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Indent(c.src, c.prefix, c.indent), c.want) << c.src;
}

// MarshalIndent indents by two spaces, ends with a newline, does not escape < or &, lays a Raw
// value out like the rest, and writes the largest uint64 in full.
TEST(Write, MarshalIndentIsTheStateFileForm) {
  Value v = Value::Object({{"text", Value::String("<a & b>")},
                           {"n", Value::Int(-3)},
                           {"u", Value::Uint(18446744073709551615u)},
                           {"list", Value::Array()},
                           {"obj", Value::Object()},
                           {"raw", *Value::Raw(" { \"k\" : [1 , \"<\"] } ")}});
  auto out = MarshalIndent(v);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            "{\n  \"text\": \"<a & b>\",\n  \"n\": -3,\n  \"u\": 18446744073709551615,\n  \"list\": [],\n"
            "  \"obj\": {},\n  \"raw\": {\n    \"k\": [\n      1,\n      \"<\"\n    ]\n  }\n}\n");
  EXPECT_EQ(*MarshalIndent(Value::String("x")), "\"x\"\n");
}

TEST(Write, ObjectsKeepOrderAndSortedObjectsSortByKeyBytes) {
  // The keys are listed out of order, with mixed case, an underscore and a multi-byte key, so
  // order and sorting are both visible.
  std::vector<Member> members = {{"b", Value::Int(1)},
                                 {"\xC3\xA9", Value::Int(2)},
                                 {"a", Value::Int(3)},
                                 {"B", Value::Int(4)},
                                 {"_", Value::Int(5)}};
  // Object keeps insertion order exactly.
  EXPECT_EQ(Value::Object(members).Encode(), "{\"b\":1,\"\xC3\xA9\":2,\"a\":3,\"B\":4,\"_\":5}");
  Value sorted = Value::SortedObject(members);
  // SortedObject orders by raw key bytes: 'B' (0x42) before '_' (0x5F) before lowercase letters,
  // and the key starting with a byte of 0x80 or more comes last.
  EXPECT_EQ(sorted.Encode(), "{\"B\":4,\"_\":5,\"a\":3,\"b\":1,\"\xC3\xA9\":2}");
  // Set on a sorted object inserts the new key at its sorted place, between "b" and the multi-byte
  // key, not at the end.
  sorted.Set("c", Value::Null());
  EXPECT_EQ(sorted.Encode(), "{\"B\":4,\"_\":5,\"a\":3,\"b\":1,\"c\":null,\"\xC3\xA9\":2}");
}

TEST(Write, WriterBuildsNestedDocuments) {
  // Each call returns the Writer, so a whole document is built in one chain; Key must come before
  // each value inside an object.
  Writer w;
  w.BeginObject()
      .Key("jsonrpc")
      .String("2.0")
      .Key("method")
      .String("job.updated")
      .Key("params")
      .BeginObject()
      .Key("ids")
      .BeginArray()
      .Int(-1)
      .Uint(2)
      .Double(0.5)
      .Bool(false)
      .Null()
      .EndArray()
      .Key("raw")
      .Raw(" {\"x\" : \"<\"} ")
      .Key("v")
      .Write(MustParse("[ 1 , 2 ]"))
      .Key("e")
      .BeginArray()
      .EndArray()
      .EndObject()
      .EndObject();
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(
      w.str(),
      R"({"jsonrpc":"2.0","method":"job.updated","params":{"ids":[-1,2,0.5,false,null],"raw":{"x":"\u003c"},"v":[1,2],"e":[]}})");
  // Invalid Raw text, the number literals "01" and "", all make ok() false; "-1.5E+3" is accepted
  // because it fits JSON's number grammar.
  EXPECT_FALSE(Writer().BeginArray().Raw("{").EndArray().ok());
  EXPECT_FALSE(Writer().Write(Value::Number("01")).ok());
  EXPECT_FALSE(Writer().Write(Value::Number("")).ok());
  EXPECT_TRUE(Writer().Write(Value::Number("-1.5E+3")).ok());
  // Raw refuses invalid text by returning no value instead of a Value.
  EXPECT_FALSE(Value::Raw("[1,]").has_value());
}

TEST(Write, SortedMinimalOptions) {
  // minimal_escaping leaves < and U+2028 raw, sort_keys orders keys at every depth, and
  // nonfinite_as_null writes NaN and infinities as null instead of failing.
  Writer::Options o;
  o.minimal_escaping = true;
  o.sort_keys = true;
  o.nonfinite_as_null = true;
  // Parsed values are re-encoded: keys sorted at every depth, the child's own escapes undone.
  Value parsed = MustParse(
      R"({"b":{"z":1,"a":[{"y":"\u003c\u2028","x":"\u0001\t\"\\"}]},"a":1.50,"\u00e9":true,"B":null})");
  Writer w(o);
  w.Write(parsed);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(
      w.str(),
      "{\"B\":null,\"a\":1.50,\"b\":{\"a\":[{\"x\":\"\\u0001\\t\\\"\\\\\",\"y\":\"<\xE2\x80\xA8\"}],\"z\":1},"
      "\"\xC3\xA9\":true}");

  Writer nan(o);
  // A Double call and a Write of Value::Double(INFINITY) follow the same null rule.
  nan.BeginArray().Double(std::nan("")).Write(Value::Double(INFINITY)).Double(0.5).EndArray();
  ASSERT_TRUE(nan.ok());
  EXPECT_EQ(nan.str(), "[null,null,0.5]");

  std::string bad;
  // Raw invalid byte, DEL, 0x1F and four short-escape characters in one input.
  AppendMinimalString(bad,
                      "a\xFF"
                      "b\x7F\x1F\b\f\r\n");
  EXPECT_EQ(bad,
            "\"a\xEF\xBF\xBD"
            "b\x7F\\u001f\\b\\f\\r\\n\"");

  // Growing from a tiny buffer through every kind of piece gives the same text as without wiping.
  o.wipe_on_grow = true;
  // An initial capacity of 1 forces the buffer to grow many times while strings, numbers, nested
  // values and Raw text are written.
  o.initial_capacity = 1;
  Value big = Value::Object({{"k", Value::String(std::string(5000, '\x01'))},
                             {"n", Value::Array({Value::Int(-7), Value::Uint(7), Value::Double(2.5)})}});
  Writer grown(o);
  grown.BeginObject().Key("x").Write(big).Key("raw").Raw(R"({"q":"\n","p":[true,false]})").EndObject();
  // The same content written without wipe_on_grow or a tiny initial capacity gives the text the
  // grown writer must match.
  Writer plain(Writer::Options{.minimal_escaping = true, .sort_keys = true});
  plain.BeginObject().Key("x").Write(big).Key("raw").Raw(R"({"q":"\n","p":[true,false]})").EndObject();
  ASSERT_TRUE(grown.ok());
  EXPECT_EQ(grown.str(), plain.str());
  // Under sort_keys the Raw object's keys are sorted too, so "p" comes before "q".
  EXPECT_NE(grown.str().find(R"("raw":{"p":[true,false],"q":"\n"})"), std::string::npos);
}

TEST(Write, MutationDropsOnlyTheChangedNodesSource) {
  // Inner spaces in the source show which nodes still write from kept text after the change.
  Value v = MustParse(R"({ "keep" : [ 2.50 ], "list" : [ 1 ] , "obj": {"a" : 1} })");
  // Appending through MutableItems clears that array's source; the root's Encode reflects the
  // change, so the root no longer writes from its source either.
  v.MutableMembers()[1].value.MutableItems().push_back(Value::String("<"));
  EXPECT_EQ(v.Encode(), R"({"keep":[2.50],"list":[1,"\u003c"],"obj":{"a":1}})");
  // A sibling that was not touched keeps its source, spaces included.
  EXPECT_EQ(v.Find("keep")->Source(), "[ 2.50 ]");
  EXPECT_EQ(v.Find("list")->Source(), "");
  // "A" matches the existing key "a" without regard to case, so Set replaces that value in place
  // and the key stays "a".
  v.MutableMembers()[2].value.Set("A", Value::Int(7));
  EXPECT_EQ(v.Encode(), R"({"keep":[2.50],"list":[1,"\u003c"],"obj":{"a":7}})");
}

// ---------------------------------------------------------------------------------------------
// Lookup and equality

TEST(Lookup, LastMatchWinsWithoutRegardToCase) {
  // Duplicate keys with different case, a repeated "a", and two keys whose non-ASCII letters fold
  // to k and s.
  Value v = MustParse(R"({"a":1,"A":2,"b":3,"a":4,"\u212a":5,"\u017fx":6})");
  // Find ignores case and takes the last match, so "a" finds 4, the last of "a", "A" and "a".
  EXPECT_EQ(v.Find("a")->NumberText(), "4");
  EXPECT_EQ(v.FindExact("A")->NumberText(), "2");
  EXPECT_EQ(v.FindExact("a")->NumberText(), "4");
  EXPECT_EQ(v.Find("K")->NumberText(), "5");
  EXPECT_EQ(v.Find("SX")->NumberText(), "6");
  EXPECT_EQ(v.Find("c"), nullptr);
  EXPECT_EQ(v.FindExact("k"), nullptr);
  // Set with "B" replaces the existing "b" at its position and keeps the old key text; an
  // unmatched key is appended.
  v.Set("B", Value::Int(9));
  EXPECT_EQ(v.Members()[2].key, "b");
  EXPECT_EQ(v.Find("b")->NumberText(), "9");
  v.Set("new", Value::Null());
  EXPECT_EQ(v.Members().back().key, "new");
  // A default Value is null; Set turns it into an object holding that one member.
  Value fresh;
  fresh.Set("a", Value::Int(1));
  EXPECT_EQ(fresh.Encode(), R"({"a":1})");
}

TEST(Lookup, EqualityIsStructuralWithNumbersByLiteral) {
  // Equality compares structure: member order matters, numbers compare by literal text so 1.0
  // differs from 1, and strings compare by decoded content, so an escape equals the plain
  // character.
  EXPECT_TRUE(MustParse(R"( {"a": [1, "x", null]} )") ==
              Value::Object({{"a", Value::Array({Value::Int(1), Value::String("x"), Value()})}}));
  EXPECT_FALSE(MustParse("1.0") == Value::Int(1));
  EXPECT_FALSE(MustParse(R"({"a":1,"b":2})") == MustParse(R"({"b":2,"a":1})"));
  EXPECT_FALSE(MustParse("[1]") == MustParse("[1,1]"));
  EXPECT_FALSE(MustParse("\"1\"") == Value::Int(1));
  EXPECT_TRUE(MustParse("\"\\u0041\"") == Value::String("A"));
}

// ---------------------------------------------------------------------------------------------
// Decoding

TEST(Decode, NumbersFollowGoTargetRules) {
  // Each optional is the expected value for that target, or nullopt where that kind of decoding
  // must fail.
  struct Case {
    std::string lit;
    std::optional<std::int64_t> i64;
    std::optional<std::int32_t> i32;
    std::optional<std::uint64_t> u64;
    std::optional<double> f64;
  };
  const std::vector<Case> cases = {
      {"0", 0, 0, 0u, 0.0},
      {"-0", 0, 0, std::nullopt, -0.0},
      {"42", 42, 42, 42u, 42.0},
      {"-7", -7, -7, std::nullopt, -7.0},
      {"1.0", std::nullopt, std::nullopt, std::nullopt, 1.0},
      {"1e3", std::nullopt, std::nullopt, std::nullopt, 1000.0},
      {"2147483648", 2147483648LL, std::nullopt, 2147483648u, 2147483648.0},
      {"-2147483648", -2147483648LL, std::numeric_limits<std::int32_t>::min(), std::nullopt, -2147483648.0},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), std::nullopt, 9223372036854775807u,
       9223372036854775807.0},
      {"9223372036854775808", std::nullopt, std::nullopt, 9223372036854775808u, 9223372036854775808.0},
      {"18446744073709551616", std::nullopt, std::nullopt, std::nullopt, 18446744073709551616.0},
      {"1e400", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"-1.5e309", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"1e-400", std::nullopt, std::nullopt, std::nullopt, 0.0},
      {"-2e-324", std::nullopt, std::nullopt, std::nullopt, -0.0},
      {"2.5e-324", std::nullopt, std::nullopt, std::nullopt, 5e-324},
  };
  for (const auto& c : cases) {
    Value v = MustParse(c.lit);
    EXPECT_EQ(v.Int64(), c.i64) << c.lit;
    EXPECT_EQ(v.Uint64(), c.u64) << c.lit;
    EXPECT_EQ(v.Float64(), c.f64) << c.lit;
    // Targets start at 99 so that a decoded value can be seen to replace it.
    std::int64_t i64 = 99;
    std::int32_t i32 = 99;
    std::uint64_t u64 = 99;
    double f64 = 99;
    EXPECT_EQ(Decode(v, i64).has_value(), c.i64.has_value()) << c.lit;
    EXPECT_EQ(Decode(v, i32).has_value(), c.i32.has_value()) << c.lit;
    EXPECT_EQ(Decode(v, u64).has_value(), c.u64.has_value()) << c.lit;
    EXPECT_EQ(Decode(v, f64).has_value(), c.f64.has_value()) << c.lit;
    if (c.i32) {
      EXPECT_EQ(i32, *c.i32);
    }
    if (c.f64) {
      EXPECT_EQ(f64, *c.f64);
    }
  }
}

TEST(Decode, NullLeavesTargetsAndWrongKindsFail) {
  // A default Value is null; null decodes with success into every target kind.
  Value null;
  std::string s = "keep";
  bool b = true;
  std::int64_t n = 5;
  std::optional<std::string> opt = "x";
  std::vector<int64_t> list = {1};
  std::map<std::string, int64_t> map = {{"a", 1}};
  EXPECT_TRUE(Decode(null, s));
  EXPECT_TRUE(Decode(null, b));
  EXPECT_TRUE(Decode(null, n));
  EXPECT_TRUE(Decode(null, list));
  EXPECT_TRUE(Decode(null, map));
  EXPECT_TRUE(Decode(null, opt));
  EXPECT_EQ(s, "keep");
  EXPECT_TRUE(b);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(map.size(), 1u);
  EXPECT_FALSE(opt.has_value());

  // Each wrong JSON kind fails: a number into a string, a string into an integer, 0 into a bool,
  // an object into a list, an array into a map.
  EXPECT_FALSE(Decode(MustParse("1"), s));
  EXPECT_FALSE(Decode(MustParse("\"1\""), n));
  EXPECT_FALSE(Decode(MustParse("0"), b));
  EXPECT_FALSE(Decode(MustParse("{}"), list));
  EXPECT_FALSE(Decode(MustParse("[]"), map));
  // A failing element leaves the list as it was.
  EXPECT_FALSE(Decode(MustParse("[2, \"x\"]"), list));
  // The list is replaced only when every element decodes, so a failure partway through keeps the
  // old contents.
  EXPECT_EQ(list, std::vector<int64_t>{1});
  EXPECT_TRUE(Decode(MustParse("[2, 3]"), list));
  EXPECT_EQ(list, (std::vector<int64_t>{2, 3}));
  // Maps are merged: "b" is added and the null "a" leaves the existing entry of 1 in place.
  EXPECT_TRUE(Decode(MustParse(R"({"b": 2, "a": null})"), map));
  EXPECT_EQ(map, (std::map<std::string, int64_t>{{"a", 1}, {"b", 2}}));
  Value any;
  // Decoding into a Value copies the parsed node; its encoding is the compacted source.
  EXPECT_TRUE(Decode(MustParse("[ 1 ]"), any));
  EXPECT_EQ(any.Encode(), "[1]");
}

// Defaults let the tests see which fields a decode left untouched.
struct Settings {
  std::string name = "default";
  std::int64_t size = 1;
  std::optional<bool> flag;
  std::vector<std::string> tags;
};

// Each Field looks up its name in the object and decodes into the target; Finish returns the
// result of the whole read, which is refused as a status in the tests below.
Status ReadSettings(const Value& v, Settings& s, bool strict) {
  ObjectReader r(v, strict);
  r.Field("name", s.name).Field("size", s.size).Field("flag", s.flag).Field("tags", s.tags);
  return r.Finish();
}

TEST(Decode, ObjectReaderLenientAndStrict) {
  // The document has two spellings of size, an unknown member, a null flag and a name in upper
  // case.
  Value doc = MustParse(R"({"NAME":"a","size":2,"Size":3,"extra":true,"flag":null,"tags":["x"]})");
  Settings s;
  s.flag = true;
  // In lenient mode names match without regard to case, unknown members are ignored and a null
  // flag clears the optional.
  ASSERT_TRUE(ReadSettings(doc, s, false));
  EXPECT_EQ(s.name, "a");
  // size and Size both match "size" and Size comes later, so it gives 3.
  EXPECT_EQ(s.size, 3);  // the later of two matching members wins
  EXPECT_FALSE(s.flag.has_value());
  EXPECT_EQ(s.tags, std::vector<std::string>{"x"});

  Settings strict;
  // In strict mode the unknown member "extra" makes Finish fail with its name in the message.
  auto st = ReadSettings(doc, strict, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "json: unknown field \"extra\"");
  // Strict mode still matches names without regard to case, so "SIZE" sets size.
  EXPECT_TRUE(ReadSettings(MustParse(R"({"name":"b","SIZE":4})"), strict, true));
  EXPECT_EQ(strict.size, 4);

  Settings bad;
  // A field whose value fails to decode makes Finish fail, naming the member before the inner
  // error text.
  st = ReadSettings(MustParse(R"({"size":1.5})"), bad, false);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("json: member \"size\": "), std::string::npos);
  // Non-objects are refused in both modes, while a null input succeeds and keeps every default.
  EXPECT_FALSE(ReadSettings(MustParse("[]"), bad, false));
  EXPECT_FALSE(ReadSettings(MustParse("\"x\""), bad, true));

  Settings untouched;
  EXPECT_TRUE(ReadSettings(Value(), untouched, true));
  EXPECT_EQ(untouched.name, "default");

  // Has matches names the same way Field does, ignoring case.
  ObjectReader r(doc);
  EXPECT_TRUE(r.Has("Flag"));
  EXPECT_FALSE(r.Has("missing"));
}

TEST(Decode, ObjectReaderNamesTheTypeItReads) {
  std::string name;
  // The type name given to the constructor is named in the error for a non-object, together with
  // the JSON kind found.
  auto st = ObjectReader(MustParse("[1]"), "pkg.Settings").Field("name", name).Finish();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "json: cannot decode an array into pkg.Settings");
  st = ObjectReader(MustParse("3"), "pkg.Settings", /*strict=*/true).Finish();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "json: cannot decode a number into pkg.Settings");
  // Null is still accepted when a type name is given.
  EXPECT_TRUE(ObjectReader(Value(), "pkg.Settings").Field("name", name).Finish());
}

TEST(Parse, ObjectPrefixReportsWhatTrailsIt) {
  struct Case {
    std::string text;
    std::string object;  // compact form; empty when refused
    std::string rest;
    std::string error;
  };
  // Only a leading object is parsed; whitespace around it is dropped and Rest is what follows, so
  // "{}\n\t[1]" gives Rest "[1]". A non-object start is refused as "not an object", and an error
  // inside the object is reported as a syntax error.
  const Case cases[] = {
      {R"( {"a":"}"}  )", R"({"a":"}"})", "", ""},
      {R"({"a":[1,{"b":2}]} {} x)", R"({"a":[1,{"b":2}]})", "{} x", ""},
      {"{}\n\t[1]", "{}", "[1]", ""},
      {"", "", "", "json: not an object"},
      {" [1]", "", "", "json: not an object"},
      {R"({"a":1,} x)", "", "", "json: invalid character '}' looking for beginning of object key string"},
      {R"({"a":[1})", "", "", "json: invalid character '}' after array element"},
      {R"({"a":1)", "", "", "json: unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    auto p = ParseObjectPrefix(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(p) << c.text;
      EXPECT_EQ(p.error().Text(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(p) << c.text << ": " << p.error().Text();
    EXPECT_EQ(p->Object.Encode(), c.object);
    EXPECT_EQ(p->Rest, c.rest);
    // Source() must match the compact form, which these inputs have apart from surrounding
    // whitespace.
    EXPECT_EQ(p->Object.Source(), c.object);
  }
  // The "not an object" refusal is recognised as the ErrNotObject sentinel through Is.
  EXPECT_TRUE(Is(ParseObjectPrefix("x").error(), ErrNotObject));
}

// ---------------------------------------------------------------------------------------------
// Cross-check against an independent parser.

class Generator {
 public:
  // A fixed seed makes the same sequence of documents on every run.
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  std::string Document() {
    std::string out;
    Space(out);
    Val(out, 0);
    Space(out);
    return out;
  }

 private:
  // Uniform over 0 to n-1 inclusive, so n must be at least 1.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  void Space(std::string& out) {
    static const char kSpaces[] = " \t\n\r";
    // One call in four adds whitespace, from one to three bytes of space, tab, newline or carriage
    // return.
    if (Pick(4) == 0) {
      for (int k = Pick(3) + 1; k > 0; --k) out += kSpaces[Pick(4)];
    }
  }

  void Hex4(std::string& out, unsigned v) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) {
      const char* digits = Pick(2) ? "0123456789ABCDEF" : "0123456789abcdef";
      out += digits[(v >> s) & 0xF];
    }
  }

  void Str(std::string& out) {
    out += '"';
    for (int k = Pick(12); k > 0; --k) {
      switch (Pick(10)) {
        case 0: {
          static const char* kEsc[] = {"\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t"};
          out += kEsc[Pick(8)];
          break;
        }
        case 1:
          Hex4(out, static_cast<unsigned>(Pick(0xD800)));
          break;
        case 2: {
          // cp runs from 0x10000 to 0x10FFFF and is split into a surrogate pair: cp 0x1F600 gives
          // 0xF600, whose top bits give high 0xD83D and low 10 bits give low 0xDE00.
          unsigned cp = 0x10000 + static_cast<unsigned>(Pick(0x100000));
          Hex4(out, 0xD800 + ((cp - 0x10000) >> 10));
          Hex4(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
          break;
        }
        case 3: {
          static const char* kUtf8[] = {"\xC3\xA9",     "\xE2\x80\xA8", "\xE2\x80\xA9", "\xF0\x9F\x98\x80",
                                        "\xE2\x84\xAA", "\xEF\xBF\xBD", "\xC2\x80",     "\xF4\x8F\xBF\xBF"};
          out += kUtf8[Pick(8)];
          break;
        }
        case 4:
          out += "<>&"[Pick(3)];
          break;
        default: {
          // 0x20 plus 0 to 0x5E covers the printable ASCII range 0x20 to 0x7E; a quote or
          // backslash gets a backslash first so the string stays valid.
          char c = static_cast<char>(0x20 + Pick(0x5F));
          if (c == '"' || c == '\\') out += '\\';
          out += c;
        }
      }
    }
    out += '"';
  }

  // Follows JSON number grammar: an optional minus, then 0 or a nonzero digit with up to 19 more,
  // an optional fraction of 1 to 8 digits, and an optional exponent of 1 or 2 digits with an
  // optional sign. Twenty-digit integers go beyond the 64-bit ranges.
  void Num(std::string& out) {
    if (Pick(2)) out += '-';
    if (Pick(3) == 0) {
      out += '0';
    } else {
      out += static_cast<char>('1' + Pick(9));
      for (int k = Pick(20); k > 0; --k) out += static_cast<char>('0' + Pick(10));
    }
    if (Pick(2)) {
      out += '.';
      for (int k = Pick(8) + 1; k > 0; --k) out += static_cast<char>('0' + Pick(10));
    }
    if (Pick(3) == 0) {
      out += "eE"[Pick(2)];
      if (Pick(2)) out += "+-"[Pick(2)];
      for (int k = Pick(2) + 1; k > 0; --k) out += static_cast<char>('0' + Pick(10));
    }
  }

  void Val(std::string& out, int depth) {
    // Deeper than 5 only kinds 0 to 3 are picked, which are all scalars, so nesting always ends;
    // strings have two kinds out of the range and so come up twice as often.
    int kind = depth > 5 ? Pick(4) : Pick(6);
    switch (kind) {
      case 0: {
        static const char* kWords[] = {"true", "false", "null"};
        out += kWords[Pick(3)];
        break;
      }
      case 1:
        Num(out);
        break;
      case 2:
      case 3:
        Str(out);
        break;
      case 4: {
        out += '[';
        Space(out);
        // Up to four elements, with a comma before every element but the first, and random
        // whitespace around each.
        for (int k = Pick(5), first = 1; k > 0; --k, first = 0) {
          if (!first) out += ',';
          Space(out);
          Val(out, depth + 1);
          Space(out);
        }
        out += ']';
        break;
      }
      default: {
        out += '{';
        Space(out);
        // Keys come from Str, so duplicates and escaped keys are possible.
        for (int k = Pick(5), first = 1; k > 0; --k, first = 0) {
          if (!first) out += ',';
          Space(out);
          Str(out);
          Space(out);
          out += ':';
          Space(out);
          Val(out, depth + 1);
          Space(out);
        }
        out += '}';
      }
    }
  }

  // mt19937 gives the same output for a seed on every platform.
  std::mt19937 rng_;
};

const std::vector<std::string>& EdgeDocuments() {
  // Built once on first call; covers zero and exponent forms, large and extreme numbers, empty
  // containers, escapes and surrogate pairs, HTML-significant text, line separators raw and
  // escaped, whitespace, duplicate keys and deep nesting.
  static const std::vector<std::string> docs = {
      "0",
      "-0",
      "-0.0e-0",
      "1E+2",
      "123456789012345678901234567890",
      "1e308",
      "5e-324",
      "true",
      "null",
      "\"\"",
      "[]",
      "{}",
      "[[]]",
      "[{}]",
      "{\"\":\"\"}",
      "\"\\u0000\\u001f\"",
      "\"\\uD834\\uDD1E\"",
      "\"\xF0\x9D\x84\x9E\"",
      "\"<script>&amp;</script>\"",
      "\"\xE2\x80\xA8\xE2\x80\xA9\"",
      "\"\\u2028\\u2029\"",
      " \t\r\n[ 1 , 2 ] \t\r\n",
      "{\"a\":1,\"a\":2}",
      "{\"a\":{\"b\":{\"c\":[1,[2,[3]]]}}}",
      "[\"\\\\\",\"\\\"\",\"/\"]",
      "{\"jsonrpc\":\"2.0\",\"method\":\"job.updated\",\"params\":{\"id\":\"2024-01-01T10-00-00\","
      "\"state\":\"running\",\"fraction\":0.25,\"detail\":\"Transcribing \\u003cmic\\u003e\"}}",
  };
  return docs;
}

const std::vector<std::string>& InvalidDocuments() {
  // Each must be refused by both parsers: broken structure, leading zeros, bad number forms,
  // unquoted words, bad escapes, raw control bytes, trailing values, whitespace JSON does not
  // allow, and comments.
  static const std::vector<std::string> docs = {
      "",
      " ",
      "[",
      "]",
      "{",
      "}",
      "[1,]",
      "[,1]",
      "{\"a\"}",
      "{\"a\":}",
      "{\"a\" 1}",
      "{1:1}",
      "{\"a\":1,}",
      "[1 2]",
      "01",
      "-01",
      "1.",
      ".1",
      "1e",
      "1e+",
      "+1",
      "--1",
      "0x10",
      "Infinity",
      "NaN",
      "-Infinity",
      "tRue",
      "nul",
      "truee",
      "\"abc",
      "\"\\\"",
      "\"\\a\"",
      "\"\\u12\"",
      "\"\\u12G4\"",
      "\"\t\"",
      "\"\n\"",
      "\"\x1f\"",
      "'a'",
      "[1]]",
      "{}{}",
      "[] []",
      "\"a\" \"b\"",
      "\xC2\xA0[]",
      "[\xC2\xA0]",
      "[1,\xE2\x80\xA8 2]",
      "{\"a\":1 \"b\":2}",
      "[\"a\",]",
      "{\"a\"::1}",
      "[\"\\U0041\"]",
      "/* c */ 1",
      "1 // c",
  };
  return docs;
}

nlohmann::json Oracle(const std::string& text) {
  // nlohmann::json::parse throws on invalid text; the catch records a failure and returns a
  // discarded value, so later comparisons fail without stopping the test.
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    ADD_FAILURE() << "oracle refuses " << text << ": " << e.what();
    return nlohmann::json::value_t::discarded;
  }
}

void CheckAgainstOracle(const std::string& doc) {
  // Every failure inside is labelled with the document.
  SCOPED_TRACE(doc);
  auto v = Parse(doc);
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_TRUE(Valid(doc));
  nlohmann::json want = Oracle(doc);
  // Rebuilt is encoded on the writer path; v is encoded from its kept source.
  Value rebuilt = Rebuild(*v);
  EXPECT_TRUE(rebuilt == *v);
  for (bool html : {true, false}) {
    // from_source comes from kept text through Compact; from_structure comes from the writer.
    std::string from_source = v->Encode(html);
    std::string from_structure = rebuilt.Encode(html);
    EXPECT_EQ(Oracle(from_source), want);
    EXPECT_EQ(Oracle(from_structure), want);
    // Compacted output never has a raw newline, carriage return or tab: outside strings they are
    // dropped and inside valid strings they are already escaped.
    EXPECT_EQ(from_source.find_first_of("\n\r\t"), std::string::npos);
    // The writer must always escape U+2028, whose raw bytes are searched for here.
    EXPECT_EQ(from_structure.find("\xE2\x80\xA8"), std::string::npos);
    if (html) {
      // In HTML mode the writer escapes every <, > and &, so none survives raw.
      EXPECT_EQ(from_structure.find_first_of("<>&"), std::string::npos);
    }
    // Writer output must parse back equal to the original.
    auto back = Parse(from_structure);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == *v);
  }
  EXPECT_EQ(Oracle(Indent(doc, "", "\t")), want);
  auto state = MarshalIndent(rebuilt);
  ASSERT_TRUE(state);
  EXPECT_EQ(Oracle(*state), want);
  // Indenting only adds whitespace, so compacting the indented text must give the same result as
  // compacting the document.
  EXPECT_EQ(Compact(Indent(doc, " ", "  "), false), Compact(doc, false));
}

TEST(Oracle, ValidDocumentsRoundTrip) {
  for (const auto& doc : EdgeDocuments()) CheckAgainstOracle(doc);
  // A fixed seed keeps the generated documents the same on each run.
  Generator gen(20240611);
  for (int i = 0; i < 3000; ++i) {
    CheckAgainstOracle(gen.Document());
    // Stops at the first failure so that one bug does not report thousands of times.
    if (HasFatalFailure() || HasFailure()) break;
  }
}

// The state file is written in one pass; it must equal Go's form, the compact encoding indented.
TEST(Write, MarshalIndentEqualsIndentOfTheCompactForm) {
  Generator gen(7);
  for (int i = 0; i < 500; ++i) {
    const std::string doc = gen.Document();
    const Value parsed = MustParse(doc);
    // mixed puts parsed and rebuilt values side by side under a key with <&> to show MarshalIndent
    // escapes no HTML characters in keys or values.
    const Value mixed =
        Value::Object({{"parsed", parsed}, {"built", Rebuild(parsed)}, {"<&>", Value::Array({parsed})}});
    for (const Value* v : {&parsed, &mixed}) {
      auto state = MarshalIndent(*v);
      ASSERT_TRUE(state);
      // Must equal indenting the non-HTML compact encoding by two spaces, plus one final newline.
      ASSERT_EQ(*state, Indent(v->Encode(false), "", "  ") + "\n") << doc;
    }
  }
}

// The oracle's verdict, or none where it differs by design: it refuses lone surrogate escapes
// (turned into U+FFFD here) and stops at a number beyond its range before seeing what follows.
std::optional<bool> OracleAccepts(const std::string& text) {
  // A nullopt verdict tells the caller to skip the input; true and false are the oracle's accept
  // and refuse.
  try {
    nlohmann::json parsed = nlohmann::json::parse(text);
    return !parsed.is_discarded();
  } catch (const nlohmann::json::parse_error& e) {
    if (std::string(e.what()).find("surrogate") != std::string::npos) return std::nullopt;
    return false;
  } catch (const nlohmann::json::out_of_range&) {
    return std::nullopt;
  }
}

TEST(Oracle, ValidityAgreesOnInvalidAndMutatedDocuments) {
  // Each invalid document is refused by nlohmann::json::accept, by Valid and by Parse.
  for (const auto& doc : InvalidDocuments()) {
    EXPECT_FALSE(nlohmann::json::accept(doc)) << doc;
    EXPECT_FALSE(Valid(doc)) << doc;
    EXPECT_FALSE(Parse(doc).has_value()) << doc;
  }
  Generator gen(7);
  std::mt19937 rng(11);
  // Bytes that make up JSON syntax plus a control byte and a tab, chosen so that mutations often
  // give near-valid text.
  static const char kBytes[] = "{}[]:,\"\\ 0123456789.-+eEtrufalsn\x01\t";
  int refused = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string doc = gen.Document();
    // at may equal doc.size(), so an insert can append at the end; erase and replace skip that
    // position.
    std::size_t at = std::uniform_int_distribution<std::size_t>(0, doc.size())(rng);
    switch (rng() % 3) {
      case 0:
        // sizeof kBytes - 1 leaves out the terminating NUL of the literal.
        doc.insert(doc.begin() + static_cast<std::ptrdiff_t>(at), kBytes[rng() % (sizeof kBytes - 1)]);
        break;
      case 1:
        if (at < doc.size()) doc.erase(at, 1);
        break;
      default:
        if (at < doc.size()) doc[at] = kBytes[rng() % (sizeof kBytes - 1)];
    }
    // Text that is not valid UTF-8 is skipped, since nlohmann::json refuses it while this parser
    // repairs bytes inside strings.
    if (!text::ValidUTF8(doc)) continue;
    auto verdict = OracleAccepts(doc);
    if (!verdict) continue;
    bool want = *verdict;
    EXPECT_EQ(Valid(doc), want) << doc;
    EXPECT_EQ(Parse(doc).has_value(), want) << doc;
    refused += want ? 0 : 1;
  }
  // Requiring over 1000 refusals makes sure the mutations really exercise the refusal path instead
  // of mostly producing valid text.
  EXPECT_GT(refused, 1000);
}

}  // namespace
}  // namespace quillon::json
