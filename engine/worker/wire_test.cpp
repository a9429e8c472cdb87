// The worker wire: encodings, the strict decoder, the checks of both sides and the byte cut.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "engine/worker/worker.h"

namespace quillon::worker {
namespace {

Request sample() {
  Request r;
  r.SessionDir = "/rec/2024-05-01T10-00-00";
  r.Options.Language = "it";
  r.Options.NumSpeakers = 2;
  r.Attempt = 2;
  r.MaxAttempts = 3;
  r.Dirs = {{"models", "/d/models"}, {"data", "/d"}};
  r.Settings.Language = "a<b>&c";
  return r;
}

TEST(Wire, RequestEncodingAndStrictRoundTrip) {
  auto enc = encodeRequest(sample());
  ASSERT_TRUE(enc);
  // The expected text also shows the Settings defaults: the three flags true, TargetSpeechDB -20
  // written without a fraction, Engine "whisper", and no Whisper members because they are zero and
  // empty.
  EXPECT_EQ(
      *enc,
      R"({"v":1,"session_dir":"/rec/2024-05-01T10-00-00","options":{"language":"it","num_speakers":2},)"
      R"("attempt":2,"max_attempts":3,"dirs":{"data":"/d","models":"/d/models"},)"
      R"("settings":{"DiarizeSystem":true,"WordTimestamps":true,"NormalizeAudio":true,"TargetSpeechDB":-20,)"
      R"("Language":"a\u003cb\u003e\u0026c","Engine":"whisper","PreferredLanguage":""}})");
  // V, Attempt and MaxAttempts are not compared here; validate below still checks V.
  Request back;
  ASSERT_TRUE(strictDecode(*enc, back));
  EXPECT_EQ(back.SessionDir, sample().SessionDir);
  EXPECT_EQ(back.Options, sample().Options);
  EXPECT_EQ(back.Dirs, sample().Dirs);
  EXPECT_EQ(back.Settings, sample().Settings);
  EXPECT_TRUE(back.validate());

  // With Dirs cleared, no dirs member is written, so out_dir sits directly between max_attempts
  // and settings.
  Request withOut = sample();
  withOut.OutDir = "/out";
  withOut.Dirs.clear();
  const std::string e2 = *encodeRequest(withOut);
  EXPECT_NE(e2.find(R"("max_attempts":3,"out_dir":"/out","settings")"), std::string::npos) << e2;

  // The size of the whisper file in use travels only when the engine knows it.
  Request sized = sample();
  // A positive size and a non-empty hash are written last in settings, in that order, and decode
  // back equal.
  sized.Settings.WhisperBytes = 123456;
  sized.Settings.WhisperSHA256 = "ab12";
  const std::string e3 = *encodeRequest(sized);
  EXPECT_NE(e3.find(R"("PreferredLanguage":"","WhisperBytes":123456,"WhisperSHA256":"ab12"})"),
            std::string::npos)
      << e3;
  ASSERT_TRUE(strictDecode(e3, back));
  EXPECT_EQ(back.Settings, sized.Settings);

  // NaN has no JSON form, so the writer fails and encodeRequest returns an error instead of text.
  Request nan = sample();
  nan.Settings.TargetSpeechDB = std::nan("");
  EXPECT_FALSE(encodeRequest(nan));
}

TEST(Wire, StrictDecoding) {
  struct Case {
    const char* json;
    bool ok;
  } cases[] = {
      {R"({"v":1,"SESSION_DIR":"/a/b"})", true},  // names match regardless of case
      {R"({"v":1,"settings":{"engine":"parakeet","ENGINE":"whisper"}})", true},  // the last one wins
      {R"({"v":1,"extra":1})", false},                                           // undeclared member
      {R"({"v":1,"options":{"language":"it","colour":"red"}})", false},          // nested too
      {R"({"v":1,"settings":{"Speed":2}})", false},
      {R"({"v":1} {"v":1})", false},  // a second value
      {R"({"v":1}   )", true},
      {R"({"v":"1"})", false},  // wrong type
      {R"({"v":1.5})", false},
      {R"([1])", false},
      {"", false},
  };
  // Only strict decoding runs, with no validate, so {"v":1,"SESSION_DIR":"/a/b"} passes even
  // though most members are missing.
  for (const Case& c : cases) {
    Request r;
    EXPECT_EQ(strictDecode(c.json, r).has_value(), c.ok) << c.json;
  }
  // Confirms which duplicate wins: the later "ENGINE" replaces "engine" even though the two names
  // differ in case.
  Request r;
  ASSERT_TRUE(strictDecode(R"({"v":1,"settings":{"engine":"parakeet","ENGINE":"whisper"}})", r));
  EXPECT_EQ(r.Settings.Engine, "whisper");
}

// Each case changes one field of sample(); any refusal must be ErrMalformed. The 64/65 pair of a's
// marks the ID length bound.
TEST(Wire, RequestChecks) {
  struct Case {
    std::function<void(Request&)> change;
    bool ok;
  } cases[] = {
      {[](Request&) {}, true},
      {[](Request& r) { r.V = 2; }, false},
      {[](Request& r) { r.Attempt = -1; }, false},
      {[](Request& r) { r.MaxAttempts = -1; }, false},
      {[](Request& r) { r.SessionDir = "rec/s"; }, false},
      {[](Request& r) { r.SessionDir = "/rec/./s"; }, false},
      {[](Request& r) { r.SessionDir = "/rec//s"; }, false},
      {[](Request& r) { r.SessionDir = "/rec/s/"; }, false},
      {[](Request& r) { r.SessionDir = "/rec/x/../s"; }, false},
      {[](Request& r) { r.SessionDir = "/rec/.hidden"; }, false},
      {[](Request& r) { r.SessionDir = "/rec/a b"; }, false},
      {[](Request& r) { r.SessionDir = "/rec/" + std::string(65, 'a'); }, false},
      {[](Request& r) { r.SessionDir = "/rec/" + std::string(64, 'a'); }, true},
      {[](Request& r) { r.SessionDir = "/"; }, false},
      {[](Request& r) { r.OutDir = "/out"; }, true},
      {[](Request& r) { r.OutDir = "out"; }, false},
      {[](Request& r) { r.OutDir = "/out/"; }, false},
  };
  // The index is streamed so that a failing case can be found among lambdas that have no printable
  // form.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Request r = sample();
    cases[i].change(r);
    auto st = r.validate();
    EXPECT_EQ(st.has_value(), cases[i].ok) << i;
    if (!st) {
      EXPECT_TRUE(Is(st.error(), ErrMalformed));
    }
  }
}

TEST(Wire, ChildLines) {
  // The boundary inputs: hundred is the body of a JSON list of exactly 100 "w" strings (one plus
  // 99 more) and hundredOne has 101. w500 and w501 sit on each side of kMaxWarningBytes.
  const std::string w500(500, 'w'), w501(501, 'w');
  std::string hundred = "\"w\"";
  for (int i = 1; i < 100; ++i) hundred += ",\"w\"";
  const std::string hundredOne = hundred + ",\"w\"";
  struct Case {
    std::string line;
    bool ok;
  } cases[] = {
      {R"({"t":"progress","phase":"merging","fraction":0.92,"detail":"Merging","indeterminate":false})",
       true},
      {R"({"t":"progress"})", true},
      {R"({"t":"progress","ok":true})", false},
      {R"({"t":"progress","kind":"x"})", false},
      {R"({"t":"progress","warnings":null})", true},
      {R"({"t":"progress","warnings":[]})", false},
      {R"({"t":"progress","colour":1})", false},
      {R"({"t":"result","ok":true})", true},
      {R"({"t":"result","ok":true,"warnings":[)" + hundred + "]}", true},
      {R"({"t":"result","ok":true,"warnings":[)" + hundredOne + "]}", false},
      {R"({"t":"result","ok":true,"warnings":[")" + w500 + R"("]})", true},
      {R"({"t":"result","ok":true,"warnings":[")" + w501 + R"("]})", false},
      {R"({"t":"result","ok":true,"kind":"x"})", false},
      {R"({"t":"result","ok":true,"phase":"x"})", false},
      {R"({"t":"result","ok":true,"fraction":0.5})", false},
      {R"({"t":"result","kind":"disk_full","message":""})", true},
      {R"({"t":"result","kind":"disk_full","message":")" + std::string(200, 'm') + R"("})", true},
      {R"({"t":"result","kind":"disk_full","message":")" + std::string(201, 'm') + R"("})", false},
      {R"({"t":"result","kind":"disk_full","warnings":[]})", false},
      {R"({"t":"result","kind":"Disk_full"})", false},
      {R"({"t":"result","kind":"a)" + std::string(39, 'b') + R"("})", true},
      {R"({"t":"result","kind":"a)" + std::string(40, 'b') + R"("})", false},
      {R"({"t":"result","kind":"9lives"})", false},
      {R"({"t":"result"})", false},
      {R"({"t":"done"})", false},
      {"{\"t\":\"progress\",\"detail\":\"\xff\"}", false},  // not UTF-8
      {R"({"t":"progress"}{"t":"progress"})", false},
      {"null", false},
  };
  for (const Case& c : cases) {
    // Each line is decoded exactly as the parent would see it, without its newline.
    auto l = decodeLine(c.line);
    EXPECT_EQ(l.has_value(), c.ok) << c.line.substr(0, 120);
    if (!l) {
      EXPECT_TRUE(Is(l.error(), ErrMalformed));
    }
  }
}

// Every member of p is set, so all of them appear, in field order. r and f show that unset
// members, including an empty but present warnings list, disappear.
TEST(Wire, LineEncodingLeavesOutEmptyMembers) {
  Line p;
  p.T = "progress";
  p.Phase = "loading_models";
  p.Fraction = 0.05;
  p.Detail = "Reading <the> audio";
  p.Indeterminate = true;
  EXPECT_EQ(
      *encodeLine(p),
      R"({"t":"progress","phase":"loading_models","fraction":0.05,"detail":"Reading \u003cthe\u003e audio",)"
      R"("indeterminate":true})"
      "\n");
  Line r;
  r.T = "result";
  r.OK = true;
  // The list is present but empty, and it still produces no warnings member.
  r.Warnings = std::vector<std::string>{};
  EXPECT_EQ(*encodeLine(r), "{\"t\":\"result\",\"ok\":true}\n");
  Line f;
  f.T = "result";
  f.Kind = "no_audio";
  f.Message = "This session has no recorded audio.";
  EXPECT_EQ(*encodeLine(f),
            R"({"t":"result","kind":"no_audio","message":"This session has no recorded audio."})"
            "\n");
}

TEST(Wire, CutBytesNeverSplitsACharacter) {
  // 499 bytes, then a three-byte character over bytes 500-502.
  const std::string text = std::string(499, 'a') + "\u20ac" + "tail";
  // n = 500 lands on the second byte of the euro sign, so the cut moves back to 499 and the whole
  // sign is dropped.
  EXPECT_EQ(cutBytes(text, 500), std::string(499, 'a'));
  EXPECT_EQ(cutBytes("short", 500), "short");
  // "€€" is 6 bytes; n = 4 lands inside the second sign, which is dropped, leaving 3 bytes.
  EXPECT_EQ(cutBytes("\u20ac\u20ac", 4), "\u20ac");
  EXPECT_EQ(cutBytes("\u20ac", 2), "");
}

// Limit 5: "abc" keeps 3 bytes, "defgh" adds only "de" and "ij" adds nothing. The total is 3 + 5 +
// 2 = 10, and each Write reports its full length.
TEST(Wire, CappedKeepsTheBeginningAndCountsAll) {
  capped c(5);
  EXPECT_EQ(c.Write("abc"), 3u);
  EXPECT_EQ(c.Write("defgh"), 5u);
  EXPECT_EQ(c.Write("ij"), 2u);
  EXPECT_EQ(c.stats().kept, 5u);
  EXPECT_EQ(c.stats().total, 10);
}

}  // namespace
}  // namespace quillon::worker
