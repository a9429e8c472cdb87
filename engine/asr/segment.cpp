/*
 * Turns a 16 kHz track into pieces small enough to decode. segmentSpeech feeds the samples to a
 * VAD in blocks and passes on each closed segment as a span. forEachPiece takes spans from a
 * source and holds each one until the next arrives, so that its context can stop at the midpoint
 * between neighbours. It then splits the span with pieces, which sets inner boundaries at the
 * quietest point near each nominal cut, found by quietest.
 */
#include "engine/asr/segment.h"

#include <algorithm>
#include <optional>

namespace quillon::asr {

namespace {
// Converts the Options durations in seconds to sample counts in forEachPiece.
constexpr int64_t kRate = 16000;
constexpr int64_t kStep = 160;  // 10 ms
}  // namespace

int64_t quietest(std::span<const float> samples, int64_t a, int64_t b) {
  const auto n = static_cast<int64_t>(samples.size());
  // Clamping keeps each window [c-kStep, c+kStep) inside the samples. For example, a=0 becomes
  // 160. If the clamped b falls below a, the loop never runs and a is returned.
  a = std::max(a, kStep);
  b = std::min(b, n - kStep);
  int64_t best = a;
  double bestEnergy = 0;
  bool have = false;
  for (int64_t c = a; c <= b; c += kStep) {
    double e = 0;
    for (int64_t i = c - kStep; i < c + kStep; ++i) {
      const double v = samples[static_cast<size_t>(i)];
      e += v * v;
    }
    // Strict less-than means the earliest candidate wins among equal energies.
    if (!have || e < bestEnergy) {
      best = c;
      bestEnergy = e;
      have = true;
    }
  }
  return best;
}

std::vector<piece> pieces(std::span<const float> samples, int64_t start, int64_t end, int64_t lo, int64_t hi,
                          int64_t maxChunk, int64_t context, int64_t cut) {
  // Context is capped at a quarter of maxChunk, so at least half the chunk stays for the body;
  // negative values become 0.
  const int64_t ctx = std::max<int64_t>(0, std::min(context, maxChunk / 4));
  // Both ends lose context and search margin, so a piece drifting by cs and padded with ctx still
  // fits in maxChunk. For example, 320000, 4000 and 16000 give a body of 320000-8000-32000 =
  // 280000.
  int64_t body = maxChunk - 2 * ctx;
  const int64_t cs = std::max<int64_t>(0, std::min(cut, body / 4));
  body -= 2 * cs;

  std::vector<int64_t> bounds{start};
  const int64_t L = end - start;
  if (L > 0 && body > 0) {
    // k is ceil(L/body). For example, 1,000,000 / 280,000 gives 4 pieces, with nominal cuts at
    // 250000, 500000 and 750000.
    const int64_t k = (L + body - 1) / body;
    for (int64_t i = 1; i < k; ++i) {
      const int64_t nominal = start + i * L / k;
      int64_t at = nominal;
      // Without samples or a search margin the cut stays at the nominal point.
      if (!samples.empty() && cs > 0) {
        // The search starts after the previous boundary and ends before the span's end, so
        // boundaries stay ordered around the nominal point.
        at = quietest(samples, std::max(nominal - cs, bounds.back() + 1), std::min(nominal + cs, end - 1));
      }
      bounds.push_back(at);
    }
  }
  bounds.push_back(end);

  std::vector<piece> out;
  for (size_t j = 0; j + 1 < bounds.size(); ++j) {
    // Decode ranges start equal to the parts, and only the outer ends widen below. bounds holds at
    // least start and end, so out is never empty.
    out.push_back(piece{bounds[j], bounds[j + 1], bounds[j], bounds[j + 1]});
  }
  // Context only at the outer ends: inner cut points sit in quiet audio and the neighbouring pieces
  // are decoded anyway.
  out.front().d0 = std::min(start, std::max({int64_t{0}, lo, start - ctx}));
  // Extends up to ctx past the end, but not beyond hi, and never shortens below end. For example,
  // end 64000 and hi 65000 give 65000.
  out.back().d1 = std::max(end, std::min(hi, end + ctx));
  return out;
}

Status forEachPiece(const Context& ctx, std::span<const float> samples, const Options& opts,
                    const SpanSource& source, const PieceFunc& fn) {
  const auto n = static_cast<int64_t>(samples.size());
  // Seconds become samples at kRate.
  const auto maxChunk = static_cast<int64_t>(kRate * opts.MaxChunkSeconds);
  const auto context = static_cast<int64_t>(kRate * opts.ContextSeconds);
  const auto cut = static_cast<int64_t>(kRate * opts.CutSearchSeconds);

  // held is the span waiting for its successor, and prevEnd is the clipped end of the last handled
  // span, or -1 before the first.
  std::optional<span> held;
  int64_t prevEnd = -1;

  // A span's context may reach halfway to each neighbour, so a span is handled only once the next
  // one is known.
  auto handle = [&](const span& sp, std::optional<int64_t> nextStart) -> Status {
    // Clips the span to the track, so a span running past n ends at n.
    const int64_t e = std::min(sp.end, n);
    // Context before the span reaches back to halfway from the previous end. For example, 48000
    // and 51200 give 49600.
    const int64_t lo = prevEnd >= 0 ? (prevEnd + sp.start) / 2 : 0;
    const int64_t hi = nextStart ? (e + *nextStart) / 2 : n;
    prevEnd = e;
    for (const piece& p : pieces(samples, sp.start, e, lo, hi, maxChunk, context, cut)) {
      // Cancellation is checked before each piece, so a long span can stop partway through.
      if (ctx.Done()) return Fail(canceledError(ctx));
      if (auto s = fn(p); !s) return s;
    }
    return {};
  };

  Status st = source([&](const span& sp) -> Status {
    // A span past the end of the track has no audio to decode.
    if (sp.start < 0 || sp.start >= sp.end || sp.start >= n) return {};
    // Knowing this span's start, the held span can now be cut with its hi bound.
    if (held) {
      if (auto s = handle(*held, sp.start); !s) return s;
    }
    held = sp;
    return {};
  });
  // A source error is returned without handling the held span.
  if (!st) return st;
  // The last span has no successor, so its context may reach the end of the track.
  if (held) return handle(*held, std::nullopt);
  return {};
}

Status segmentSpeech(const Context& ctx, VAD& vad, const Options& opts, std::span<const float> samples,
                     const SpanFunc& fn) {
  // Pops every queued segment and skips zero-length ones.
  auto drain = [&]() -> Status {
    while (!vad.Empty()) {
      const VAD::Segment seg = vad.Front();
      vad.Pop();
      if (seg.samples > 0) {
        if (auto s = fn(span{seg.start, seg.start + seg.samples}); !s) return s;
      }
    }
    return {};
  };

  // Clears state left from a previous track before feeding this one.
  vad.Reset();
  const size_t window = opts.VADWindow > 0 ? static_cast<size_t>(opts.VADWindow) : 512;
  // Draining after each block passes spans on as soon as they close and lets cancellation stop
  // between blocks.
  for (size_t i = 0; i < samples.size(); i += window) {
    if (ctx.Done()) return Fail(canceledError(ctx));
    vad.AcceptWaveform(samples.subspan(i, std::min(window, samples.size() - i)));
    if (auto s = drain(); !s) return s;
  }
  // Closes a segment still open at the end, then drains it.
  vad.Flush();
  return drain();
}

}  // namespace quillon::asr
