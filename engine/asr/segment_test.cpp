#include "engine/asr/segment.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "engine/asr/asr_testutil.h"

namespace quillon::asr {
namespace {

constexpr int64_t kMaxChunk = 320000, kContext = 4000, kCut = 16000;

using testing::kindOf;

// Loud everywhere except [q0, q1), which is silent.
std::vector<float> loudWithQuiet(size_t n, int64_t q0, int64_t q1) {
  std::vector<float> s(n, 0.5f);
  for (int64_t i = q0; i < q1; ++i) s[static_cast<size_t>(i)] = 0;
  return s;
}

TEST(Quietest, Rules) {
  const std::vector<float> zeros(48000, 0.0f);
  // Equal energies everywhere: the first candidate (the range's start) wins.
  EXPECT_EQ(quietest(zeros, 1000, 30000), 1000);
  // A range shorter than one step has one candidate, its start.
  EXPECT_EQ(quietest(zeros, 1000, 1100), 1000);
  // A range within the first 10 ms starts at 160, the first candidate with a full window.
  EXPECT_EQ(quietest(zeros, 10, 100), 160);
  EXPECT_EQ(quietest(zeros, 0, 1000), 160);

  // The quietest candidate is the one whose 20 ms window is entirely silent.
  const auto s = loudWithQuiet(48000, 20000 - 160, 20000 + 160);
  EXPECT_EQ(quietest(s, 16000, 24000), 20000);
  // Candidates are a + k·160: the silence lies between two of them, and the nearer wins.
  EXPECT_EQ(quietest(s, 16010, 24000), 20010);
  // Near the end of the track the range is cut so the window stays inside the samples.
  EXPECT_EQ(quietest(zeros, 47000, 48000), 47000);
  const auto tail = loudWithQuiet(48000, 47840 - 160, 48000);
  EXPECT_EQ(quietest(tail, 47040, 48000), 47840);
}

TEST(Pieces, ShortSpanIsOnePieceWithContext) {
  const std::vector<float> none;
  struct Case {
    std::string name;
    int64_t start, end, lo, hi;
    piece want;
  } cases[] = {
      {"17.5 s stays whole", 100000, 380000, 0, 1000000, {100000, 380000, 96000, 384000}},
      {"starts within the first 0.25 s", 2000, 162000, 0, 1000000, {2000, 162000, 0, 166000}},
      {"context stops at the neighbours' midpoints",
       48000,
       64000,
       46000,
       65000,
       {48000, 64000, 46000, 65000}},
      {"bounds further away than the context do not widen it",
       48000,
       64000,
       0,
       1000000,
       {48000, 64000, 44000, 68000}},
      {"hi before the end never shortens the span", 48000, 64000, 50000, 60000, {48000, 64000, 48000, 64000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = pieces(none, c.start, c.end, c.lo, c.hi, kMaxChunk, kContext, kCut);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.want);
  }
}

TEST(Pieces, LongSpanIsCutAtTheQuietestPointNearTheMiddle) {
  // A 20 s span: longer than the 17.5 s body, so two pieces; the nominal middle is 160,000 samples
  // in, and the only quiet 20 ms lies 0.5 s after it.
  const int64_t start = 100000, end = start + 320000;
  const int64_t quiet = start + 160000 + 8000;
  const auto s = loudWithQuiet(600000, quiet - 160, quiet + 160);
  const auto got = pieces(s, start, end, 0, 600000, kMaxChunk, kContext, kCut);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (piece{start, quiet, start - kContext, quiet}));
  EXPECT_EQ(got[1], (piece{quiet, end, quiet, end + kContext}));

  // Silence beyond the 1 s search distance is not reached: the cut stays within 1 s of the middle.
  const int64_t far = start + 160000 + 20000;
  const auto s2 = loudWithQuiet(600000, far - 160, far + 160);
  const auto got2 = pieces(s2, start, end, 0, 600000, kMaxChunk, kContext, kCut);
  ASSERT_EQ(got2.size(), 2u);
  EXPECT_GE(got2[0].s1, start + 160000 - kCut);
  EXPECT_LE(got2[0].s1, start + 160000 + kCut);
}

TEST(Pieces, WithoutSamplesBoundariesStayNominal) {
  const std::vector<float> none;
  const int64_t L = 1000000;
  const auto got = pieces(none, 0, L, 0, L, kMaxChunk, kContext, kCut);
  ASSERT_EQ(got.size(), 4u);  // ceil(1,000,000 / 280,000)
  const int64_t b[] = {0, 250000, 500000, 750000, L};
  for (size_t j = 0; j < got.size(); ++j) {
    EXPECT_EQ(got[j].s0, b[j]);
    EXPECT_EQ(got[j].s1, b[j + 1]);
    // Inner boundaries get no context.
    EXPECT_EQ(got[j].d0, b[j]);
    EXPECT_EQ(got[j].d1, b[j + 1]);
    EXPECT_LE(got[j].d1 - got[j].d0, kMaxChunk);
  }
}

TEST(Pieces, DegenerateSizes) {
  const std::vector<float> none;
  // No room for a body: the span is passed on whole.
  auto got = pieces(none, 10, 1000, 0, 2000, 0, kContext, kCut);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (piece{10, 1000, 10, 1000}));
  // No cut search: boundaries stay nominal even with samples.
  const auto s = loudWithQuiet(700000, 300000, 300320);
  got = pieces(s, 0, 600000, 0, 700000, kMaxChunk, kContext, 0);
  ASSERT_EQ(got.size(), 2u);  // body 312,000 without the search margins
  EXPECT_EQ(got[0].s1, 300000);
}

// A span source replaying a fixed list.
SpanSource replay(std::vector<span> spans) {
  return [spans](const SpanFunc& fn) -> Status {
    for (const span& s : spans) {
      if (auto st = fn(s); !st) return st;
    }
    return {};
  };
}

std::vector<piece> collect(std::span<const float> samples, std::vector<span> spans) {
  std::vector<piece> out;
  auto st = forEachPiece(Context::Background(), samples, Options{}, replay(std::move(spans)),
                         [&](const piece& p) -> Status {
                           out.push_back(p);
                           return {};
                         });
  EXPECT_TRUE(st) << st.error().Text();
  return out;
}

TEST(ForEachPiece, NeighboursBoundTheContext) {
  const std::vector<float> samples(160000, 0.0f);
  // Spans 0.2 s apart: the context between them meets at the midpoint, 0.1 s from each.
  const auto got = collect(samples, {{16000, 48000}, {51200, 80000}, {120000, 200000}});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (piece{16000, 48000, 12000, 49600}));
  EXPECT_EQ(got[1], (piece{51200, 80000, 49600, 84000}));
  // The last span is clipped to the track, and its context ends there.
  EXPECT_EQ(got[2], (piece{120000, 160000, 116000, 160000}));
}

TEST(ForEachPiece, InvalidSpansAreIgnored) {
  const std::vector<float> samples(100000, 0.0f);
  const auto got = collect(
      samples,
      {{-10, 5000}, {20000, 20000}, {30000, 25000}, {40000, 50000}, {100000, 120000}, {200000, 300000}});
  ASSERT_EQ(got.size(), 1u);
  // The ignored spans are no neighbours either.
  EXPECT_EQ(got[0], (piece{40000, 50000, 36000, 54000}));
  EXPECT_TRUE(collect(samples, {}).empty());
}

TEST(ForEachPiece, ErrorsAndCancellation) {
  const std::vector<float> samples(100000, 0.0f);
  const quillon::Error boom("boom");
  int calls = 0;
  auto st = forEachPiece(Context::Background(), samples, Options{},
                         replay({{0, 100}, {200, 300}, {400, 500}}), [&](const piece&) -> Status {
                           ++calls;
                           return Fail(boom);
                         });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), boom));
  EXPECT_EQ(calls, 1);

  SpanSource failing = [&](const SpanFunc& fn) -> Status {
    if (auto s = fn({0, 100}); !s) return s;
    return Fail(boom);
  };
  st = forEachPiece(Context::Background(), samples, Options{}, failing,
                    [](const piece&) -> Status { return {}; });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), boom));

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  st = forEachPiece(ctx, samples, Options{}, replay({{0, 100}}), [](const piece&) -> Status { return {}; });
  ASSERT_FALSE(st);
  EXPECT_EQ(kindOf(st.error()), "canceled");
  EXPECT_TRUE(Is(st.error(), ErrCanceled));
}

// A detector that records how it was driven and releases scripted segments after given blocks.
class FakeVAD : public VAD {
 public:
  // After the block with this index is accepted (-1: at flush), these segments are queued.
  std::map<int, std::vector<Segment>> script;
  std::vector<std::string> log;

  void Reset() override {
    log.push_back("reset");
    blocks_ = 0;
    queue_.clear();
  }
  void AcceptWaveform(std::span<const float> s) override {
    log.push_back("accept " + std::to_string(s.size()));
    release(blocks_++);
  }
  void Flush() override {
    log.push_back("flush");
    release(-1);
  }
  bool Empty() override { return queue_.empty(); }
  Segment Front() override { return queue_.front(); }
  void Pop() override { queue_.pop_front(); }

 private:
  void release(int key) {
    if (auto it = script.find(key); it != script.end()) {
      for (const auto& s : it->second) queue_.push_back(s);
    }
  }
  int blocks_ = 0;
  std::deque<Segment> queue_;
};

TEST(SegmentSpeech, FeedsBlocksDrainsAndFlushes) {
  FakeVAD vad;
  vad.script[0] = {{0, 300}};
  vad.script[2] = {{700, 0}, {800, 200}};  // an empty segment yields no span
  vad.script[-1] = {{1100, 200}};
  const std::vector<float> samples(1300, 0.0f);
  std::vector<std::pair<span, size_t>> got;  // span and the log length when it arrived
  auto st = segmentSpeech(Context::Background(), vad, Options{}, samples, [&](const span& s) -> Status {
    got.emplace_back(s, vad.log.size());
    return {};
  });
  ASSERT_TRUE(st);
  EXPECT_EQ(vad.log, (std::vector<std::string>{"reset", "accept 512", "accept 512", "accept 276", "flush"}));
  ASSERT_EQ(got.size(), 3u);
  // Each span is passed on as soon as the block that closed it has been fed.
  EXPECT_EQ(got[0], std::make_pair(span{0, 300}, size_t{2}));
  EXPECT_EQ(got[1], std::make_pair(span{800, 1000}, size_t{4}));
  EXPECT_EQ(got[2], std::make_pair(span{1100, 1300}, size_t{5}));
}

TEST(SegmentSpeech, CallbackErrorAndCancellation) {
  FakeVAD vad;
  vad.script[0] = {{0, 100}, {200, 100}};
  const std::vector<float> samples(2000, 0.0f);
  const quillon::Error stop("stop");
  int calls = 0;
  auto st = segmentSpeech(Context::Background(), vad, Options{}, samples, [&](const span&) -> Status {
    ++calls;
    return Fail(stop);
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), stop));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(vad.log.back(), "accept 512");

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  st = segmentSpeech(ctx, vad, Options{}, samples, [](const span&) -> Status { return {}; });
  ASSERT_FALSE(st);
  EXPECT_EQ(kindOf(st.error()), "canceled");
  EXPECT_EQ(vad.log.back(), "reset");  // nothing fed
}

}  // namespace
}  // namespace quillon::asr
