/*
 * Tests the stop-word guesser through its public functions: the table sizes left after shared
 * words are removed, word splitting, the thresholds of detect() and SegmentLanguage(), and the
 * three-to-one rule of languageSwitches(). Texts come from text(), which mixes chosen stop words
 * with a filler that is in no list, so each case controls its exact hit counts and word total.
 */
#include "engine/pipeline/language.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillon::pipeline {
namespace {

// Stop words found in one list only, and words found in none.
const std::vector<std::string> kIt = {"gli", "della", "sono", "perché", "questo", "anche", "dove", "già"};
const std::vector<std::string> kEn = {"the", "and", "of", "with", "from", "which"};
const std::vector<std::string> kEs = {"el", "los", "pero", "para", "está", "muy"};
const std::vector<std::string> kPt = {"não", "muito", "você"};

// A text of `total` words: n words of each list given (cycling through it), filled up with words
// of no list.
std::string text(int total, std::vector<std::pair<const std::vector<std::string>*, int>> parts) {
  std::string out;
  int used = 0;
  // i cycles through the list, so asking for more words than the list holds repeats them, and each
  // repeat is another hit; parts adding up to more than total give a longer text with no filler.
  for (auto [list, n] : parts) {
    for (int i = 0; i < n; ++i, ++used) out += (*list)[static_cast<size_t>(i) % list->size()] + " ";
  }
  // "blorp" is in no list, so it only raises the word count.
  for (; used < total; ++used) out += "blorp ";
  return out;
}

TEST(StopWords, TableKeepsWordsOfOneListOnly) {
  // These totals pin the table: editing any list in kLists, or adding a word another list already
  // holds, changes them.
  EXPECT_EQ(stopWordCount("it"), 209);
  EXPECT_EQ(stopWordCount("en"), 158);
  EXPECT_EQ(stopWordCount("es"), 121);
  EXPECT_EQ(stopWordCount("fr"), 150);
  EXPECT_EQ(stopWordCount("pt"), 35);
  EXPECT_EQ(stopWordCount("de"), 61);
  // Shared words count for nobody: six of them and nothing else is no language.
  EXPECT_EQ(SegmentLanguage("que la no que la no"), "");
}

TEST(StopWords, WordsSplitAtEveryNonLetter) {
  EXPECT_EQ(words("Aujourd'hui, ÇA va: l'été 2024!"),
            (std::vector<std::string>{"aujourd", "hui", "ça", "va", "l", "été"}));
  EXPECT_EQ(words("a1b\xff"
                  "c"),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(words(" 42 ... ").empty());
  // Both halves of an elided word are French stop words.
  EXPECT_EQ(SegmentLanguage("aujourd'hui merci xx yy zz"), "fr");
}

TEST(StopWords, WholeTextGuess) {
  // Each case sits on one side of a single threshold. For example, 6 hits in 41 words is about
  // 14.6%, under the 15% minimum, and 6 Spanish hits against 5 Portuguese hits would need 7.5.
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"19 words are too few", text(19, {{&kIt, 19}}), "auto"},
      {"6 of 40 and 1.5 x the runner-up", text(40, {{&kIt, 6}, {&kEn, 4}}), "it"},
      {"runner-up too close", text(40, {{&kIt, 6}, {&kEn, 5}}), "auto"},
      {"a tie keeps nobody sure", text(40, {{&kIt, 6}, {&kEs, 6}}), "auto"},
      {"5 stop words are too few", text(40, {{&kIt, 5}}), "auto"},
      {"share below 15%", text(41, {{&kIt, 6}}), "auto"},
      {"Portuguese counts against", text(40, {{&kEs, 6}, {&kPt, 5}}), "auto"},
      {"Portuguese is never the answer", text(40, {{&kPt, 12}}), "auto"},
      {"English", text(20, {{&kEn, 8}, {&kIt, 1}}), "en"},
      {"no stop words", text(30, {}), "auto"},
  };
  // The case name is streamed into the failure message so a failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(detect(c.text), c.want) << c.name;
}

TEST(StopWords, ShortTextGuess) {
  // Five words are below the six-word minimum, even though every word is a Spanish hit.
  EXPECT_EQ(SegmentLanguage(text(5, {{&kEs, 5}})), "");
  EXPECT_EQ(SegmentLanguage(text(6, {{&kEs, 3}, {&kIt, 1}})), "es");
  // 3 Spanish hits are fewer than twice the 2 Italian ones.
  EXPECT_EQ(SegmentLanguage(text(6, {{&kEs, 3}, {&kIt, 2}})), "");
  // 2 hits miss the minimum of 3.
  EXPECT_EQ(SegmentLanguage(text(6, {{&kEs, 2}})), "");
}

TEST(StopWords, LanguageSwitches) {
  // Each segment has 8 words with 6 hits, enough for SegmentLanguage; unsure has no hits and is
  // ignored by languageSwitches.
  const std::string en = text(8, {{&kEn, 6}});
  const std::string es = text(8, {{&kEs, 6}});
  const std::string it = text(8, {{&kIt, 6}});
  const std::string unsure = text(8, {});
  const auto track = [&](int nEn, int nEs, int nIt, int nUnsure) {
    std::vector<std::string> t;
    for (int i = 0; i < nEn; ++i) t.push_back(en);
    for (int i = 0; i < nEs; ++i) t.push_back(es);
    for (int i = 0; i < nIt; ++i) t.push_back(it);
    for (int i = 0; i < nUnsure; ++i) t.push_back(unsure);
    return t;
  };
  EXPECT_EQ(languageSwitches(track(9, 3, 0, 2), "en"), (switches{3, {"es"}}));
  EXPECT_EQ(languageSwitches(track(8, 3, 0, 0), "en"), (switches{}));  // 8 is below 3 x 3
  // 12 against 3 differing meets the three-to-one rule exactly; both codes are reported, sorted.
  EXPECT_EQ(languageSwitches(track(12, 2, 1, 0), "en"), (switches{3, {"es", "it"}}));
  // No segment differs, so nothing is reported.
  EXPECT_EQ(languageSwitches(track(5, 0, 0, 1), "en"), (switches{}));
  // None of these is a spoken recording language, so the check never starts.
  for (const char* L : {"auto", "pt", "de"}) EXPECT_EQ(languageSwitches(track(1, 9, 0, 0), L), (switches{}));
}

}  // namespace
}  // namespace quillon::pipeline
