/*
 * Tests clean and its helpers using segments built from plain text. wordTokens turns each
 * space-separated word into one token with a leading space, so token and word boundaries line up.
 * ws wraps that into a windowSegment with a chosen level, log-probability and no-speech score.
 * Unless a test sets a field, cases run with default WhisperOptions, so they pin the default
 * thresholds as well as the logic.
 */
#include "engine/asr/clean.h"

#include <gtest/gtest.h>

#include <sstream>

namespace quillon::asr {
namespace {

// Tokens one word each, with a leading space, 0.5 s apart.
std::vector<Token> wordTokens(const std::string& text, double lp = -0.01) {
  // Worked: "a b" gives " a" at 0.0 and " b" at 0.5, each 0.4 s long.
  std::vector<Token> out;
  std::istringstream in(text);
  std::string w;
  double t = 0;
  while (in >> w) {
    out.push_back(Token{" " + w, t, 0.4, lp});
    t += 0.5;
  }
  return out;
}

windowSegment ws(const std::string& text, double levelDB = -10, double lp = -0.01, double noSpeech = 0.1) {
  windowSegment s;
  s.Text = text;
  s.Tokens = wordTokens(text, lp);
  s.Start = 0;
  // Worked: three words end at 1.0 + 0.4 = 1.4.
  s.End = s.Tokens.empty() ? 0 : s.Tokens.back().Start + s.Tokens.back().Duration;
  s.NoSpeech = noSpeech;
  s.LevelDB = levelDB;
  return s;
}

std::string joined(const std::vector<std::string>& w) {
  std::string out;
  // The bar makes empty words or stray spaces visible when a case fails.
  for (const auto& x : w) out += (out.empty() ? "" : "|") + x;
  return out;
}

TEST(NormWords, Mapping) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Grazie per l'attenzione!", "grazie|per|l|attenzione"},
      {"Grazie per l\u2019attenzione", "grazie|per|l|attenzione"},
      {"l\u02BCattenzione", "l|attenzione"},  // the modifier-letter apostrophe is no letter here
      {"\u00C0B-c3 \u00A0 x\u2003y", "\u00e0b|c3|x|y"},
      {"R2D2 \u0661\u0662", "r2d2|\u0661\u0662"},   // decimal digits of any script stay
      {"\u00bd \u2460 \u2014 \U0001F600 ...", ""},  // other numbers, dashes, symbols separate
      {"caf\u0065\u0301", "cafe"},                  // a combining mark separates (and is dropped)
      {"\xff\xfeok", "ok"},                         // invalid bytes separate
      {"", ""},
  };
  // Non-ASCII capitals are lowered too, as À becomes à.
  for (const auto& c : cases) EXPECT_EQ(joined(normWords(c.in)), c.want) << c.in;
}

// Credit words match anywhere in the text, while stock phrases must be the whole text, so even a
// doubled "grazie" is not invented.
TEST(InventedText, StockPhrasesAndCredits) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"Grazie a tutti.", true},
      {"THANK YOU!", true},
      {"Thanks for watching", true},
      {"Gracias por ver el v\u00eddeo.", true},
      {"\u00a1Hasta la pr\u00f3xima!", true},
      {"Sottotitoli a cura di QTSS", true},
      {"Subt\u00edtulos realizados por la comunidad de Amara.org", true},
      {"thank you for coming", false},  // a stock phrase must be the whole text
      {"grazie", true},
      {"grazie grazie", false},
      {"", false},
      {"...", false},
  };
  for (const auto& c : cases) EXPECT_EQ(inventedText(c.text), c.want) << c.text;
}

TEST(CompressionRatio, RepetitionRaisesIt) {
  EXPECT_EQ(compressionRatio(""), 0);
  const double plain = compressionRatio("we should move the release to thursday");
  EXPECT_GT(plain, 0);
  EXPECT_LT(plain, 2.4);
  std::string loop;
  for (int i = 0; i < 20; ++i) loop += "and then we went home ";
  // 2.4 is the dividing line this test uses: plain speech stays below it and a twentyfold loop
  // goes well above.
  EXPECT_GT(compressionRatio(loop), 2.4);
}

std::string texts(const std::vector<Token>& toks) {
  std::string out;
  for (const auto& t : toks) out += t.Text;
  return out;
}

// The thresholds at work: a three-word phrase twice is cut, a two-word phrase needs three copies,
// and a one-word "no" twice is kept. The last case cuts the "x y" run on one pass and the "z" run
// on the next.
TEST(CollapseLoop, Table) {
  struct Case {
    std::string in;
    bool changed;
    std::string want;
  } cases[] = {
      {"no no no", true, "no"},
      {"no no", false, "no no"},
      {"we will see we will see", true, "we will see"},
      {"I see I see", false, "I see I see"},
      {"I see I see I see", true, "I see"},
      {"A B C A B C A B C D", true, "A B C D"},
      {"so, so. So! okay", true, "so, okay"},  // keys ignore case and punctuation
      {"hello", false, "hello"},
      {"x y x y x y z z z", true, "x y z"},  // searched again after each cut
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Segment seg;
    seg.Text = c.in;
    seg.Tokens = wordTokens(c.in);
    seg.Start = 0;
    seg.End = seg.Tokens.back().Start + seg.Tokens.back().Duration;
    auto [out, changed] = collapseLoop(seg);
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(out.Text, c.want);
    // Tokens keep their leading space, so their joined text is the expected text with one space in
    // front.
    EXPECT_EQ(texts(out.Tokens), " " + c.want);
  }
}

TEST(CollapseLoop, KeepsTokensAndTimesOfWhatRemains) {
  // Words split over tokens: " we" + "ll" is one word.
  Segment seg;
  // The first copy's tokens survive with their own log-probabilities. The second " we" + "ll" run
  // goes as a repeat of the key "well".
  seg.Tokens = {{" we", 0.0, 0.2, -0.1},  {"ll", 0.2, 0.1, -0.2},   {" go", 0.3, 0.2, -0.3},
                {" now", 0.5, 0.2, -0.1}, {" we", 1.0, 0.2, -0.1},  {"ll", 1.2, 0.1, -0.1},
                {" go", 1.3, 0.2, -0.1},  {" now", 1.5, 0.2, -0.1}, {" D", 2.0, 0.3, -0.4}};
  seg.Text = "well go now well go now D";
  seg.Start = 0;
  seg.End = 2.3;
  auto [out, changed] = collapseLoop(seg);
  ASSERT_TRUE(changed);
  EXPECT_EQ(out.Text, "well go now D");
  EXPECT_EQ(texts(out.Tokens), " well go now D");
  EXPECT_DOUBLE_EQ(out.Start, 0.0);
  EXPECT_DOUBLE_EQ(out.End, 2.3);  // the end of D's last token
  EXPECT_EQ(out.Tokens.back().LogProb, -0.4);

  // Punctuation-only words have equal (empty) keys, so they loop too.
  Segment punct;
  // Three empty keys form a one-word phrase repeated three times, so two are cut.
  punct.Tokens = {{" .", 0, 0.1, {}}, {" .", 0.1, 0.1, {}}, {" .", 0.2, 0.1, {}}};
  punct.Text = ". . .";
  auto [p1, ch1] = collapseLoop(punct);
  EXPECT_TRUE(ch1);
  EXPECT_EQ(p1.Text, ".");

  // A collapse that leaves only blanks would lose the segment: it is kept as it was.
  Segment blank;
  blank.Tokens = {{" ", 0, 0.1, {}}, {" ", 0.1, 0.1, {}}, {" ", 0.2, 0.1, {}}};
  // This Text is not built from the tokens, so seeing "x" again shows the segment was returned
  // untouched instead of rebuilt.
  blank.Text = "x";
  auto [p2, ch2] = collapseLoop(blank);
  EXPECT_FALSE(ch2);
  EXPECT_EQ(p2.Text, "x");
  EXPECT_EQ(p2.Tokens.size(), 3u);
}

std::vector<std::string> keptTexts(const cleanResult& r) {
  std::vector<std::string> out;
  for (const auto& s : r.Kept) out.push_back(s.Text);
  return out;
}

// ws uses a no-speech score of 0.1, so these removals imply the default InventedNoSpeech is at
// most 0.1. From the level cases the default SpokenDB lies above -40 and at or below -10. From the
// confidence cases the default SpokenLogProb lies above -0.2 and at or below -0.05.
TEST(Clean, InventedAndRepeatedSegments) {
  struct Case {
    std::string name;
    std::vector<windowSegment> in;
    std::vector<std::string> kept;
    int removed, collapsed;
  } cases[] = {
      {"quiet stock phrase", {ws("Grazie a tutti.", -40)}, {}, 1, 0},
      {"loud confident stock phrase", {ws("Grazie a tutti.", -10, -0.05)}, {"Grazie a tutti."}, 0, 0},
      {"loud unconfident stock phrase", {ws("Grazie a tutti.", -10, -0.2)}, {}, 1, 0},
      {"stock phrase without log-probabilities",
       {[] {
         auto s = ws("Thank you.", -10);
         // With no log-probability left the segment counts as unconfident, so even this loud
         // phrase goes.
         for (auto& t : s.Tokens) t.LogProb.reset();
         return s;
       }()},
       {},
       1,
       0},
      {"tail repeat of the segment before",
       {ws("okay so thank you"), ws("Thank you.")},
       {"okay so thank you"},
       1,
       0},
      {"not the tail of the segment before",
       {ws("thank you for coming"), ws("Thank you.")},
       {"thank you for coming", "Thank you."},
       0,
       0},
      {"a removed segment is not the one before",
       {ws("okay so thank you"), ws("grazie", -60), ws("Thank you.")},
       {"okay so thank you"},
       2,
       0},
      {"credits whatever the level", {ws("Sottotitoli a cura di QTSS", 0, -0.001)}, {}, 1, 0},
      {"exact repeat counts as a cut repetition", {ws("Okay."), ws("okay")}, {"Okay."}, 0, 1},
      {"repeat needs words", {ws("..."), ws("...")}, {"...", "..."}, 0, 0},
      {"first segment of a window is never a repeat", {ws("Thank you.")}, {"Thank you."}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh default options for each case.
    const auto r = clean(c.in, WhisperOptions{});
    EXPECT_EQ(keptTexts(r), c.kept);
    EXPECT_EQ(r.Removed, c.removed);
    EXPECT_EQ(r.Collapsed, c.collapsed);
  }
}

TEST(Clean, NoSpeechGate) {
  WhisperOptions o;
  o.InventedNoSpeech = 0.5;
  // Below the no-speech gate a quiet stock phrase is taken as spoken.
  auto r = clean({ws("thank you", -60, -0.01, 0.4)}, o);
  EXPECT_EQ(r.Kept.size(), 1u);
  // The gate is inclusive: a score of exactly 0.5 reaches the 0.5 threshold and the quiet phrase
  // is removed.
  r = clean({ws("thank you", -60, -0.01, 0.5)}, o);
  EXPECT_EQ(r.Kept.size(), 0u);
}

TEST(Clean, LoopsAreCollapsedOnlyAboveTheThreshold) {
  std::string loop;
  for (int i = 0; i < 8; ++i) loop += (i ? " " : "") + std::string("we will see");
  const double ratio = compressionRatio(loop);
  ASSERT_GT(ratio, 2.4);

  WhisperOptions o;
  // The comparison is strict, so a ratio equal to MaxCompression does not trigger collapsing.
  o.MaxCompression = ratio;  // exactly at the threshold: not examined
  auto r = clean({ws(loop)}, o);
  ASSERT_EQ(r.Kept.size(), 1u);
  EXPECT_EQ(r.Kept[0].Text, loop);
  EXPECT_EQ(r.Collapsed, 0);

  o.MaxCompression = ratio - 0.01;
  r = clean({ws(loop), ws("we will see")}, o);
  // The collapsed segment then equals the next one, which goes as a repeat.
  EXPECT_EQ(keptTexts(r), std::vector<std::string>{"we will see"});
  // One cut collapses the eightfold loop to "we will see", and the second segment then counts as a
  // repeat, giving 2. End 1.4 is the third word's token ending at 1.0 + 0.4.
  EXPECT_EQ(r.Collapsed, 2);
  EXPECT_EQ(r.Removed, 0);
  EXPECT_DOUBLE_EQ(r.Kept[0].End, 1.4);

  // Zero disables the compression check entirely.
  o.MaxCompression = 0;  // off
  r = clean({ws(loop)}, o);
  EXPECT_EQ(r.Kept[0].Text, loop);
}

}  // namespace
}  // namespace quillon::asr
