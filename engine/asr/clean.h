#pragma once
// Removal of text whisper invents over silence or noise (stock closing phrases, subtitle credits)
// and of repetition loops, applied to the segments of one decoding window.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/asr/asr.h"

namespace quillon::asr {

struct cleanResult {
  std::vector<Segment> Kept;  // in input order
  int Removed = 0;            // segments removed as invented
  int Collapsed = 0;          // repetitions cut
};

// Cleans the segments of one window; nothing is carried over from an earlier window.
cleanResult clean(const std::vector<windowSegment>& segs, const WhisperOptions& opts);

// Lower-cased letters and digits, every other character a separator.
std::vector<std::string> normWords(std::string_view text);
// A stock closing phrase as a whole, or any subtitle-credit word.
bool inventedText(std::string_view text);
// Bytes of text per byte of its zlib stream at the default level; 0 for an empty text.
double compressionRatio(std::string_view text);
// Cuts repeated runs of words from the segment; .second tells whether anything was cut.
std::pair<Segment, bool> collapseLoop(const Segment& seg);

}  // namespace quillon::asr
