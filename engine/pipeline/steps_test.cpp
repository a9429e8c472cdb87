// The pure steps of a run: recording warnings, offsets, pause splitting, speaker assignment, labels
// and the merge of both timelines.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/pipeline/internal.h"

namespace quillon::pipeline {
namespace {

// Builds a pipeline Segment from times, text and an optional word list, moving the text and words
// in so each case fits on one line.
Segment seg(double start, double end, std::string text, std::vector<Word> words = {}) {
  Segment s;
  s.Start = start;
  s.End = end;
  s.Text = std::move(text);
  s.Words = std::move(words);
  return s;
}

TEST(RecordingWarnings, CollapsesCutsDropsAndLimits) {
  std::vector<std::string> in;
  for (int i = 0; i < 25; ++i) in.push_back("warning " + std::to_string(i));
  // Twenty-five distinct warnings come back as twenty, so the output is capped at 20 entries.
  EXPECT_EQ(recordingWarnings(in).size(), 20u);

  const std::string long300(300, 'x');
  const std::vector<std::string> mixed = {
      "  Mic  \t stalled\n", "Mic stalled", "", " \u00a0 ", long300, "\u00e8" + std::string(199, 'y')};
  const auto out = recordingWarnings(mixed);
  // Six inputs give three: both "Mic stalled" forms collapse to one, the empty entry and the one
  // holding only spaces and a no-break space are dropped, and the two long entries remain.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], "Mic stalled");
  // A 300-character warning is cut to 199 characters plus the ellipsis, 200 characters in all.
  EXPECT_EQ(out[1], std::string(199, 'x') + "…");
  // 200 characters (201 bytes) stay whole: the limit counts characters.
  EXPECT_EQ(out[2], "\u00e8" + std::string(199, 'y'));
}

TEST(OffsetOf, OnlyFiniteNonNegativeOffsetsCount) {
  store::Meta meta;
  meta.TrackStartOffsets = {
      {"mic", 1.25}, {"system", -0.5}, {"a", std::nan("")}, {"b", std::numeric_limits<double>::infinity()}};
  EXPECT_EQ(offsetOf(meta, "mic"), 1.25);
  // A negative, NaN or infinite offset counts as 0, the same as a track with no entry.
  for (const char* name : {"system", "a", "b", "missing"}) EXPECT_EQ(offsetOf(meta, name), 0) << name;
}

TEST(SplitOnPauses, SplitsOnlyAfterMoreThanTheGap) {
  const Word a{0.0, 1.0, " Hello", 0.9};
  struct Case {
    double secondStart;
    std::size_t pieces;
  } cases[] = {{2.5, 1}, {2.51, 2}};
  for (const Case& c : cases) {
    Segment s =
        seg(0, c.secondStart + 0.5, "Hello there", {a, {c.secondStart, c.secondStart + 0.5, " there", {}}});
    const auto out = splitOnPauses(s);
    ASSERT_EQ(out.size(), c.pieces) << c.secondStart;
    if (c.pieces == 2) {
      // Piece text is trimmed, and each piece spans its own words: the first ends at 1.0, not at
      // the segment's end.
      EXPECT_EQ(out[0].Text, "Hello");
      EXPECT_EQ(out[0].Start, 0);
      EXPECT_EQ(out[0].End, 1.0);
      EXPECT_EQ(out[1].Text, "there");
      EXPECT_EQ(out[1].Start, 2.51);
      ASSERT_EQ(out[1].Words.size(), 1u);
    } else {
      // An unsplit segment comes back equal to its input, words included.
      EXPECT_EQ(out[0], s);
    }
  }
  // One word is never split, however long the segment.
  EXPECT_EQ(splitOnPauses(seg(0, 90, "Hi", {{0, 90, " Hi", {}}})).size(), 1u);
}

TEST(TrackSegments, WordsOnlyWhenAskedAndEmptyPiecesDropped) {
  asr::Segment a;
  a.Start = 0;
  a.End = 6;
  a.Text = "  one  two ";
  // The token starting at 5 lies far enough after the first to split the segment when words are
  // asked for.
  a.Tokens = {{" one", 0, 1, std::log(0.5)}, {" two", 5, 1, {}}, {" ", 5.9, 0.1, {}}};
  asr::Segment blank;
  blank.Text = "   ";
  const std::vector<asr::Segment> in = {a, blank};

  const auto plain = trackSegments(in, false);
  ASSERT_EQ(plain.size(), 1u);
  // Without words only the ends of the text are trimmed, so the inner double space stays, and the
  // all-blank segment is dropped.
  EXPECT_EQ(plain[0].Text, "one  two");
  EXPECT_TRUE(plain[0].Words.empty());

  const auto worded = trackSegments(in, true);
  ASSERT_EQ(worded.size(), 2u);
  EXPECT_EQ(worded[0].Text, "one");
  // The last token value is a log probability, and the word carries its exponent: log(0.5) becomes
  // 0.5.
  EXPECT_EQ(worded[0].Words[0].Probability, 0.5);
  EXPECT_EQ(worded[1].Text, "two");
  EXPECT_EQ(worded[1].Words.size(), 2u);  // " two" and the trailing " " token
}

TEST(BestSpeaker, LargestOverlapSumAndFirstMetOnTies) {
  const Segment s = seg(10, 12, "x");
  // Speaker 1 overlaps 0.4 + 0.4, speaker 0 overlaps 0.7: the sum wins.
  const std::vector<diarize::Turn> sum = {{9.6, 10.4, 1}, {10.5, 11.2, 0}, {11.6, 13, 1}};
  EXPECT_EQ(bestSpeaker(s, sum), 1);
  // Equal sums: the speaker met first in turn order.
  const std::vector<diarize::Turn> tie = {{11, 12, 2}, {10, 11, 0}};
  // Each turn overlaps the segment by 1.0, and speaker 2 wins because its turn is listed first,
  // even though it starts later.
  EXPECT_EQ(bestSpeaker(s, tie), 2);
  // Touching is no overlap.
  const std::vector<diarize::Turn> none = {{5, 10, 0}, {12, 14, 1}};
  EXPECT_EQ(bestSpeaker(s, none), -1);
  // Each segment gets its own speaker, and the segment at 20–21 meets no turn, so it gets -1.
  EXPECT_EQ(assignSpeakers(std::vector<Segment>{s, seg(20, 21, "y")}, sum), (std::vector<int>{1, -1}));
}

TEST(RemoteLabels, OneVoiceIsRemoteSeveralAreNumberedByAscendingId) {
  // -1 is not a voice, so only id 4 is left, and a single voice is plain "REMOTE".
  EXPECT_EQ(remoteLabels(std::vector<int>{-1, 4, 4}), (std::map<int, std::string>{{4, "REMOTE"}}));
  EXPECT_EQ(remoteLabels(std::vector<int>{3, 0, -1, 3}),
            (std::map<int, std::string>{{0, "REMOTE_01"}, {3, "REMOTE_02"}}));
  EXPECT_TRUE(remoteLabels(std::vector<int>{-1}).empty());
}

TEST(Merge, ShiftsLabelsAndOrdersBothTimelines) {
  trackResult mic;
  mic.segments = {seg(1, 2, "me", {{1, 2, " me", {}}})};
  trackResult sys;
  sys.segments = {seg(0.5, 1.5, "them"), seg(3, 4, "other"), seg(5, 6, "nobody")};
  sys.speakers = {3, 0, -1};
  const std::vector<diarize::Turn> turns = {{0, 2, 3}, {2.5, 4.5, 0}, {7, 8, 5}};

  // Segments, words and turns move by their track's offset: mic 1–2 becomes 1.5–2.5, and system
  // turn 0–2 becomes 1–3.
  const merged m = merge(&mic, 0.5, &sys, 1.0, turns);
  ASSERT_EQ(m.segments.size(), 4u);
  // mic 1.5-2.5 and system 1.5-2.5 start and end together: the microphone comes first.
  EXPECT_EQ(m.segments[0].Track, "mic");
  EXPECT_EQ(m.segments[0].Speaker, "ME");
  EXPECT_EQ(m.segments[0].Start, 1.5);
  EXPECT_EQ(m.segments[0].Words[0].End, 2.5);
  EXPECT_EQ(m.segments[1].Track, "system");
  // Speaker 3 is REMOTE_02 because id 0 sorts before it.
  EXPECT_EQ(m.segments[1].Speaker, "REMOTE_02");
  EXPECT_EQ(m.segments[2].Speaker, "REMOTE_01");
  EXPECT_EQ(m.segments[3].Speaker, "REMOTE");  // no speaker id
  // Speaker 5 appears in a turn but in no segment, so it has no numbered label and falls back to
  // "REMOTE".
  EXPECT_EQ(m.turns, (std::vector<Turn>{{1, 3, "REMOTE_02"}, {3.5, 5.5, "REMOTE_01"}, {8, 9, "REMOTE"}}));

  // Without the system track there are no turns, whatever was given.
  EXPECT_TRUE(merge(&mic, 0, nullptr, 0, turns).turns.empty());
}

TEST(Band, ClampsTheFraction) {
  const band b{0.3, 0.52};
  // The value is lo + f·(hi − lo), here 0.3 + 0.5·0.22 = 0.41, with f clamped to [0, 1].
  EXPECT_DOUBLE_EQ(b.at(0.5), 0.41);
  EXPECT_DOUBLE_EQ(b.at(-1), 0.3);
  EXPECT_DOUBLE_EQ(b.at(2), 0.52);
}

}  // namespace
}  // namespace quillon::pipeline
