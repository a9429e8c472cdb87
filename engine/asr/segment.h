#pragma once
// Speech segmentation: the voice-activity detector finds speech spans in a track, and each span is
// cut into pieces short enough to decode in one go, cut at quiet points and padded with context.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "engine/asr/asr.h"

namespace quillon::asr {

// Speech found by the detector: sample indexes in the track, end excluded.
struct span {
  int64_t start = 0;
  int64_t end = 0;
  bool operator==(const span&) const = default;
};

// A part [s0, s1) of a span, and the samples [d0, d1) to decode for it: the part plus context at
// the outer ends of its span.
struct piece {
  int64_t s0 = 0, s1 = 0;
  int64_t d0 = 0, d1 = 0;
  bool operator==(const piece&) const = default;
};

using SpanFunc = std::function<Status(const span&)>;
// Calls the span callback for each span in order; the callback's error ends it with that error.
using SpanSource = std::function<Status(const SpanFunc&)>;
using PieceFunc = std::function<Status(const piece&)>;

// A streaming voice-activity detector: fed samples in order, it queues the speech segments it has
// closed. One detector serves many tracks one after another, reset in between.
class VAD {
 public:
  struct Segment {
    int64_t start = 0;  // sample index of the segment's first sample
    int64_t samples = 0;
  };
  virtual ~VAD() = default;
  virtual void Reset() = 0;
  virtual void AcceptWaveform(std::span<const float> samples) = 0;
  // Closes a speech segment still open at the end of the input.
  virtual void Flush() = 0;
  virtual bool Empty() = 0;
  virtual Segment Front() = 0;
  virtual void Pop() = 0;
};

// The silero detector of the models folder ("silero_vad.onnx"), through sherpa-onnx.
quillon::Result<std::unique_ptr<VAD>> newVAD(std::string_view modelsDir, const Options& opts);

// Runs the detector over samples, calling fn once per speech span, in order.
Status segmentSpeech(const Context& ctx, VAD& vad, const Options& opts, std::span<const float> samples,
                     const SpanFunc& fn);

// Cuts the spans of source into pieces of at most MaxChunkSeconds (context included), each passed
// to fn in order.
Status forEachPiece(const Context& ctx, std::span<const float> samples, const Options& opts,
                    const SpanSource& source, const PieceFunc& fn);

// Cuts the span [start, end) into pieces; lo and hi bound the context taken before and after it.
std::vector<piece> pieces(std::span<const float> samples, int64_t start, int64_t end, int64_t lo, int64_t hi,
                          int64_t maxChunk, int64_t context, int64_t cut);

// The quietest 10 ms step in [a, b], by the energy of the 20 ms around it; the first one wins ties.
int64_t quietest(std::span<const float> samples, int64_t a, int64_t b);

}  // namespace quillon::asr
