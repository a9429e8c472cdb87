#pragma once
// The pure steps of a run, open to the package's tests.
#include <map>
#include <span>
#include <string>
#include <vector>

#include "engine/asr/asr.h"
#include "engine/diarize/diarize.h"
#include "engine/pipeline/pipeline.h"
#include "core/store/store.h"

namespace quillon::pipeline {

// A word more than this far after the end of the word before it starts a new segment.
inline constexpr double kPauseGap = 1.5;

// meta.json's warnings, white space collapsed, long ones cut, duplicates and empties dropped, at
// most 20.
std::vector<std::string> recordingWarnings(std::span<const std::string> warnings);

// The track's start on the session timeline: meta.json's offset when finite and not negative.
double offsetOf(const store::Meta& meta, const std::string& track);

// The segment, or its pieces between pauses longer than kPauseGap.
std::vector<Segment> splitOnPauses(const Segment& s);

// The recogniser's segments as transcript segments (track-relative times), split at pauses; word
// times only when `words` is set; pieces without text dropped.
std::vector<Segment> trackSegments(std::span<const asr::Segment> segments, bool words);

// For each segment, the speaker id with the largest total overlap (ties: the one met first in turn
// order), or -1 when no turn overlaps it.
int bestSpeaker(const Segment& s, std::span<const diarize::Turn> turns);
std::vector<int> assignSpeakers(std::span<const Segment> segments, std::span<const diarize::Turn> turns);

// Label of each remote speaker id that owns a segment: "REMOTE" alone, else "REMOTE_%02d" in
// ascending id order.
std::map<int, std::string> remoteLabels(std::span<const int> speakers);

struct trackResult {
  std::vector<Segment> segments;  // track-relative times
  std::vector<int> speakers;      // one remote speaker id per segment, -1 for none
  std::string language;           // stop-word guess of the track's text, "auto" when unsure
  std::string decoded;            // the recogniser's language, possibly empty
  std::optional<double> probability;
};

struct merged {
  std::vector<Segment> segments;
  std::vector<Turn> turns;
};
// Both tracks on the session timeline, labelled, sorted by start, end and track. A null result
// is a track that was not transcribed.
merged merge(const trackResult* mic, double micOffset, const trackResult* system, double systemOffset,
             std::span<const diarize::Turn> turns);

struct band {
  double from = 0;
  double to = 0;
  double at(double f) const;
};

}  // namespace quillon::pipeline
