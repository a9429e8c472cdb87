/*
 * Checks the protocol layer: LineReader's splitting of a byte stream into capped lines, ParseLine
 * and ParseParentLine's sorting of incoming JSON lines, id typing, the sorted wire form written to
 * the parent, error marshaling, response and params helpers, and the catalog's serving rule.
 * Inputs are built in memory. ReadAll drives a LineReader over a StringSource until it reports
 * ErrEOF, so read sizes can be varied independently of line boundaries.
 */
#include "core/protocol/message.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/protocol/linereader.h"

namespace quillon::protocol {
namespace {

// Serves a fixed text in chunks of a chosen size.
class StringSource : public ByteSource {
 public:
  StringSource(std::string text, std::size_t chunk) : text_(std::move(text)), chunk_(chunk) {}
  // Each call hands out at most min(n, chunk_, remaining) bytes, so a small chunk spreads one line
  // over many reads; once every byte is served, each further call fails with ErrEOF.
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (pos_ == text_.size()) return Fail(ErrEOF);
    std::size_t k = std::min({n, chunk_, text_.size() - pos_});
    std::memcpy(buf, text_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string text_;
  std::size_t chunk_;
  // Offset of the next byte to serve; equals text_.size() once the text is used up.
  std::size_t pos_ = 0;
};

// Collects lines until Next fails; a failure other than ErrEOF is recorded as a test failure, but
// the lines read so far are still returned.
std::vector<LineReader::Line> ReadAll(std::string text, std::size_t chunk) {
  StringSource src(std::move(text), chunk);
  LineReader r(src, kMaxLine);
  std::vector<LineReader::Line> out;
  for (;;) {
    auto line = r.Next();
    if (!line) {
      EXPECT_TRUE(Is(line.error(), ErrEOF));
      return out;
    }
    out.push_back(std::move(*line));
  }
}

TEST(LineReader, LimitCarriageReturnAndPartialLines) {
  const std::string full(kMaxLine, 'a');
  // The same input is read with several chunk sizes, so the length limit is checked both when a
  // line arrives in one read and when it is split across reads.
  for (std::size_t chunk : {std::size_t{1} << 20, std::size_t{7777}, std::size_t{65536}}) {
    SCOPED_TRACE(chunk);
    // Five lines: exactly kMaxLine bytes, kMaxLine plus "b", kMaxLine plus a carriage return, "x"
    // ended by CRLF, and a final "y" with no newline.
    auto lines = ReadAll(full + "\n" + full + "b\n" + full + "\r\nx\r\ny", chunk);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_FALSE(lines[0].too_long);
    EXPECT_EQ(lines[0].bytes.size(), kMaxLine);
    EXPECT_TRUE(lines[1].too_long);  // one byte over
    EXPECT_TRUE(lines[1].bytes.empty());
    // An over-long line drops its bytes but keeps its measured length, here kMaxLine + 1.
    EXPECT_EQ(lines[1].length, kMaxLine + 1);
    EXPECT_TRUE(lines[2].too_long);  // the carriage return counts
    EXPECT_EQ(lines[2].length, kMaxLine + 1);
    EXPECT_EQ(lines[3].bytes, "x");  // CRLF reads like LF
    EXPECT_FALSE(lines[3].unterminated);
    EXPECT_EQ(lines[4].bytes, "y");  // last line without "\n"
    EXPECT_TRUE(lines[4].unterminated);
  }
  // Empty input yields no lines, and "\n\n" read one byte at a time yields two empty lines.
  EXPECT_TRUE(ReadAll("", 10).empty());
  EXPECT_EQ(ReadAll("\n\n", 1).size(), 2u);
}

struct ParseCase {
  std::string line;
  std::string kind;  // empty: valid
  std::string id;    // the id to answer with, encoded
};

// Valid lines include notifications, surrounding spaces, keys in other letter case, error replies
// with a null id and null results. Non-object JSON is invalid_request and unparsable text is
// parse_error. The error echoes the id only when it is an integer or a string, so null,
// fractional, object and boolean ids are answered with null.
TEST(ParseLine, Classification) {
  const std::vector<ParseCase> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "", ""},
      {R"({"jsonrpc":"2.0","method":"job.updated","params":{}})", "", ""},
      {R"(  {"jsonrpc":"2.0","id":"abc","method":"ping"}  )", "", ""},
      {R"({"JSONRPC":"2.0","ID":7,"Method":"ping"})", "", ""},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":1,"message":"x","data":{}}})", "", ""},
      {R"({"jsonrpc":"2.0","id":4,"result":null})", "", ""},
      {"[]", "invalid_request", "null"},
      {"42", "invalid_request", "null"},
      {"{", "parse_error", "null"},
      {"nope", "parse_error", "null"},
      {"{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"\xff\"}", "parse_error", "null"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", "invalid_request", "null"},
      {R"({"jsonrpc":"1.0","id":3,"method":"ping"})", "invalid_request", "3"},
      {R"({"jsonrpc":2,"id":3,"method":"ping"})", "invalid_request", "3"},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", "invalid_request", "null"},
      {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", "invalid_request", "null"},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", "invalid_request", "null"},
      {R"({"jsonrpc":"2.0","id":4,"result":{},"error":{"code":1,"message":"x","data":{}}})",
       "invalid_request", "4"},
      {R"({"jsonrpc":"2.0","id":null,"result":{}})", "invalid_request", "null"},
      {R"({"jsonrpc":"2.0","id":6})", "invalid_request", "6"},
      {R"({"jsonrpc":"2.0","result":{}})", "invalid_request", "null"},
      {R"({"jsonrpc":"2.0","id":8,"method":"ping","result":{}})", "invalid_request", "8"},
      {R"({"jsonrpc":"2.0","id":9,"error":"boom"})", "invalid_request", "9"},
      {R"({"jsonrpc":"2.0","id":10,"method":5})", "invalid_request", "10"},
      {R"({"jsonrpc":"2.0","id":"a<b","method":5})", "invalid_request", R"("a\u003cb")"},
  };
  // Each case is traced by its line so a failure names the input.
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.line);
    Parsed p = ParseLine(c.line);
    // A valid line must give an envelope and no error, whatever its kind.
    if (c.kind.empty()) {
      EXPECT_TRUE(p.Env.has_value());
      EXPECT_FALSE(p.Err.has_value());
      continue;
    }
    ASSERT_TRUE(p.Err.has_value());
    EXPECT_EQ(p.Err->Kind, c.kind);
    EXPECT_EQ(p.ErrID.Encode(), c.id);
  }
}

// IntID accepts only integer literals that fit in int64: 9223372036854775807 passes, one more does
// not, and neither 1.0 nor 1e3 does. StringID accepts any string, even one that looks like a
// number.
TEST(Ids, IntAndString) {
  struct Case {
    std::string raw;
    bool is_int, is_string;
  };
  for (const Case& c : std::vector<Case>{{"7", true, false},
                                         {"-3", true, false},
                                         {"9223372036854775807", true, false},
                                         {"9223372036854775808", false, false},
                                         {"1.0", false, false},
                                         {"1e3", false, false},
                                         {R"("e12")", false, true},
                                         {"null", false, false}}) {
    SCOPED_TRACE(c.raw);
    auto v = json::Parse(c.raw);
    ASSERT_TRUE(v);
    EXPECT_EQ(IntID(*v).has_value(), c.is_int);
    EXPECT_EQ(StringID(*v).has_value(), c.is_string);
  }
}

// The `what` string flattens the parsed fields so that each case is a single comparison. Absent or
// null params come out as {}.
TEST(ParseParentLine, Classification) {
  using T = ParentLine::Type;
  struct Case {
    std::string line;
    T type;
    std::string what;  // notification/request: method, params, id; reply: id, then result or error
  };
  // Requests from the peer must carry a string id of "e" followed by 1 to 18 digits:
  // "e123456789012345678" passes, while 19 digits, "E1", "e1a", bare "e", numbers and null are
  // kBadRequest. Reply ids must be integers. In error objects a missing or fractional code becomes
  // -32603, a missing or non-string kind becomes "unknown", and a non-string message becomes
  // empty. Extra keeps the other data members.
  const std::vector<Case> cases = {
      {"", T::kBlank, ""},
      {" \t\f\r\n", T::kBlank, ""},
      {R"({"jsonrpc":"2.0","method":"n"})", T::kNotification, "n {} "},
      {R"({"jsonrpc":"2.0","method":"n","params":null})", T::kNotification, "n {} "},
      {R"({"jsonrpc":"2.0","method":"n","params":{"a":1}})", T::kNotification, R"(n {"a":1} )"},
      {R"({"jsonrpc":"2.0","id":"e12","method":"keys.need"})", T::kRequest, "keys.need {} e12"},
      {R"({"jsonrpc":"2.0","id":"e123456789012345678","method":"m"})", T::kRequest,
       "m {} e123456789012345678"},
      {R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})", T::kReply, R"(1 {"ok":true})"},
      {R"({"jsonrpc":"2.0","id":2,"result":null})", T::kReply, "2 null"},
      {R"({"jsonrpc":"2.0","id":-3,"result":{}})", T::kReply, "-3 {}"},
      // Error objects are read leniently: what cannot be read keeps its default.
      {R"({"jsonrpc":"2.0","id":4,"error":{"code":6003,"message":"m","data":{"kind":"k","x":1}}})", T::kReply,
       "4 6003 k m x"},
      {R"({"jsonrpc":"2.0","id":5,"error":{"message":"m"}})", T::kReply, "5 -32603 unknown m "},
      {R"({"jsonrpc":"2.0","id":6,"error":{"code":1.5,"message":7,"data":{"kind":5}}})", T::kReply,
       "6 -32603 unknown  "},
      {R"({"jsonrpc":"2.0","id":7,"error":{"code":1,"message":"m","data":null}})", T::kReply,
       "7 1 unknown m "},
      // Ids the parent does not answer: refused.
      {R"({"jsonrpc":"2.0","id":1,"method":"m"})", T::kBadRequest, ""},
      {R"({"jsonrpc":"2.0","id":null,"method":"m"})", T::kBadRequest, ""},
      {R"({"jsonrpc":"2.0","id":"e","method":"m"})", T::kBadRequest, ""},
      {R"({"jsonrpc":"2.0","id":"E1","method":"m"})", T::kBadRequest, ""},
      {R"({"jsonrpc":"2.0","id":"e1a","method":"m"})", T::kBadRequest, ""},
      {R"({"jsonrpc":"2.0","id":"e1234567890123456789","method":"m"})", T::kBadRequest, ""},
      {"not json", T::kUnusable, ""},
      {"[1]", T::kUnusable, ""},
      {"\xFF{}", T::kUnusable, ""},
      {R"({"jsonrpc":"2.0 ","method":"n"})", T::kUnusable, ""},
      {R"({"method":"n"})", T::kUnusable, ""},
      {R"({"jsonrpc":"2.0","method":5})", T::kUnusable, ""},
      {R"({"jsonrpc":"2.0","method":"n","params":[1]})", T::kUnusable, ""},
      {R"({"jsonrpc":"2.0","id":"e1","method":"n","params":"x"})", T::kUnusable, ""},
      {R"({"jsonrpc":"2.0","id":"5","result":{}})", T::kUnusable, ""},
      {R"({"jsonrpc":"2.0","id":5.0,"result":{}})", T::kUnusable, ""},
      {R"({"jsonrpc":"2.0","id":5,"result":{},"error":{}})", T::kUnusable, ""},
      {R"({"jsonrpc":"2.0","id":5})", T::kUnusable, ""},
      {R"({"jsonrpc":"2.0","id":5,"error":"no"})", T::kUnusable, ""},
  };
  // Lines that are not JSON objects, have jsonrpc other than exactly "2.0", have a non-string
  // method or non-object params, or hold both or neither of result and error are kUnusable.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ParentLine p = ParseParentLine(c.line);
    ASSERT_EQ(p.type, c.type);
    std::string what;
    if (p.type == T::kNotification || p.type == T::kRequest) {
      what = p.Method + " " + p.Params.Encode() + " " + p.RequestID;
    } else if (p.type == T::kReply) {
      // A reply must hold exactly one of Result and Err.
      ASSERT_NE(p.Result.has_value(), p.Err.has_value());
      what = std::to_string(p.ReplyID) + " ";
      if (p.Result) {
        what += p.Result->Encode();
      } else {
        what += std::to_string(p.Err->Code) + " " + p.Err->Kind + " " + p.Err->Message + " ";
        // Only the Extra keys are appended, so "kind" must already have moved out of data into
        // Kind.
        for (const auto& [k, v] : p.Err->Extra) what += k;
      }
    }
    EXPECT_EQ(what, c.what);
  }
}

TEST(ParentLines, SortedMinimallyEscapedAndEnded) {
  json::Value params =
      json::Value::Object({{"b", json::Value::Double(NAN)}, {"a", json::Value::String("<\x01")}});
  json::Writer w = ParentWriter(16);
  WriteParentRequest(w, 7, "m", params);
  EXPECT_EQ(w.Take(),
            "{\"id\":7,\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":{\"a\":\"<\\u0001\",\"b\":null}}\n");
  w = ParentWriter(16);
  WriteParentResult(w, "e1", params);
  EXPECT_EQ(w.Take(), "{\"id\":\"e1\",\"jsonrpc\":\"2.0\",\"result\":{\"a\":\"<\\u0001\",\"b\":null}}\n");
  Error e = Errorf(KindNotImplemented, "Not <here>.");
  e.Extra["z"] = json::Value::Int(1);
  e.Extra["a"] = params;
  w = ParentWriter(16);
  // A missing id is written as null. Extra members are merged into data next to kind and sorted
  // with it.
  WriteParentError(w, std::nullopt, e);
  EXPECT_EQ(w.Take(),
            R"({"error":{"code":1001,"data":{"a":{"a":"<\u0001","b":null},"kind":"not_implemented","z":1},)"
            R"("message":"Not <here>."},"id":null,"jsonrpc":"2.0"})"
            "\n");
}

// A kind outside the table gets -32603. The error's own Kind replaces any "kind" key in Extra, so
// "x" never reaches the output. Text() is "kind: message".
TEST(Error, WireForm) {
  // A kind outside the table (one a peer sent) has the internal error's code.
  Error e{CodeOf("foo"), fmt::format("bad {}", 1), "foo", {}};
  e.Extra["kind"] = json::Value::String("x");
  e.Extra["n"] = json::Value::Int(1);
  EXPECT_EQ(e.MarshalJSON().Encode(), R"({"code":-32603,"message":"bad 1","data":{"kind":"foo","n":1}})");
  EXPECT_EQ(e.Text(), "foo: bad 1");
  EXPECT_EQ(Make(KindLineTooLong).Code, -32600);
  EXPECT_EQ(
      ErrNotImplemented("summary.start").MarshalJSON().Encode(),
      R"({"code":1001,"message":"This operation is not implemented yet.","data":{"kind":"not_implemented","method":"summary.start"}})");

  // UnmarshalJSON moves data.kind into Kind, leaving one Extra member. A non-string kind leaves
  // Kind empty, and a non-numeric code fails the whole parse.
  auto back = Error::UnmarshalJSON(*json::Parse(R"({"code":5,"message":"m","data":{"kind":"k","a":[1]}})"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Kind, "k");
  EXPECT_EQ(back->Extra.size(), 1u);
  auto no_kind = Error::UnmarshalJSON(*json::Parse(R"({"code":5,"message":"m","data":{"kind":3}})"));
  ASSERT_TRUE(no_kind);
  EXPECT_EQ(no_kind->Kind, "");
  EXPECT_FALSE(Error::UnmarshalJSON(*json::Parse(R"({"code":"5"})")));

  // Found again through a wrapped error.
  quillon::Error wrapped = quillon::Error::Wrap("handler", Make(KindDiskFull));
  ASSERT_NE(As<Error>(wrapped), nullptr);
  EXPECT_EQ(As<Error>(wrapped)->Code, 5003);
}

TEST(Error, KindsAreUniqueAndErrorfKeepsTheirCodes) {
  // Every table row must map back to its own code through CodeOf, and no two rows may share a
  // name; the pairwise check is quadratic in the table size.
  for (std::size_t i = 0; i < std::size(kKinds); ++i) {
    EXPECT_EQ(CodeOf(kKinds[i].Name), kKinds[i].Code) << kKinds[i].Name;
    for (std::size_t j = i + 1; j < std::size(kKinds); ++j) EXPECT_NE(kKinds[i].Name, kKinds[j].Name);
  }
  // Errorf formats its message in fmt style and keeps the kind's code; Make leaves the message
  // empty.
  Error e = Errorf(KindDiskFull, "{} needed", "2.5 GB");
  EXPECT_EQ(e.Text(), "disk_full: 2.5 GB needed");
  EXPECT_EQ(e.Code, 5003);
  EXPECT_EQ(Make(KindCanceled).Message, "");
}

TEST(Responses, ResultIsNeverNull) {
  json::Value id = *json::Parse("3");
  EXPECT_EQ(*marshalResponse(id, std::nullopt, std::nullopt), R"({"jsonrpc":"2.0","id":3,"result":{}})");
  EXPECT_EQ(*marshalResponse(id, json::Value(), std::nullopt), R"({"jsonrpc":"2.0","id":3,"result":{}})");
  EXPECT_EQ(*marshalResponse(json::Value(), json::Value::Array(), std::nullopt),
            R"({"jsonrpc":"2.0","id":null,"result":[]})");
  EXPECT_EQ(
      *marshalResponse(id, json::Value::Double(0.0 / 0.0), std::nullopt),
      R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"Internal error.","data":{"kind":"internal_error"}}})");
  EXPECT_EQ(*marshalResponse(id, json::Value::String("<&>"), std::nullopt),
            R"({"jsonrpc":"2.0","id":3,"result":"\u003c\u0026\u003e"})");
}

// Absent or null params succeed and leave defaults, so n stays 42. Unknown keys and other-case
// keys such as "N" are ignored. A wrong type, a non-object or a fractional number becomes
// invalid_params with one fixed message.
TEST(Params, DecodeIsLenientAndNullLeavesDefaults) {
  struct P {
    std::int64_t n = 42;
  } p;
  auto decode = [&](const json::Value& v) { return json::ObjectReader(v).Field("n", p.n).Finish(); };
  EXPECT_TRUE(DecodeParams(std::nullopt, decode));
  EXPECT_TRUE(DecodeParams(json::Value(), decode));
  EXPECT_EQ(p.n, 42);
  EXPECT_TRUE(DecodeParams(*json::Parse(R"({"x":1,"N":2,"n":3})"), decode));
  EXPECT_EQ(p.n, 3);
  for (const char* bad : {R"({"n":"1"})", "[1]", R"({"n":1.5})"}) {
    auto st = DecodeParams(*json::Parse(bad), decode);
    ASSERT_FALSE(st) << bad;
    ASSERT_NE(As<Error>(st.error()), nullptr);
    EXPECT_EQ(As<Error>(st.error())->Kind, "invalid_params");
    EXPECT_EQ(As<Error>(st.error())->Message, "The parameters are not valid.");
  }
}

// hello is served by both processes and models.status only by engine. Methods that travel to the
// parent, such as job.updated and keys.need, are never served by a child, and neither are the
// other names tested here.
TEST(Catalog, ServingRule) {
  EXPECT_EQ(Catalog().size(), 31u);
  EXPECT_TRUE(Serves("engine", "hello"));
  EXPECT_TRUE(Serves("capture", "hello"));
  EXPECT_TRUE(Serves("engine", "models.status"));
  EXPECT_FALSE(Serves("capture", "models.status"));
  EXPECT_TRUE(Serves("capture", "capture.start"));
  EXPECT_FALSE(Serves("engine", "job.updated"));  // a notification to the parent
  EXPECT_FALSE(Serves("engine", "keys.need"));    // a request to the parent
  EXPECT_FALSE(Serves("engine", "debug.dump"));
  EXPECT_FALSE(Serves("engine", "nope"));
}

}  // namespace
}  // namespace quillon::protocol
