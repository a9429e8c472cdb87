// The pure steps of a run: warnings from the recording, offsets, pause splitting, speaker
// assignment and the merge of both timelines.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "common/text/utf8.h"
#include "engine/pipeline/internal.h"

namespace quillon::pipeline {

namespace {

// Warnings kept after deduplication stop at this count; later ones are dropped without notice.
constexpr std::size_t kMaxRecordingWarnings = 20;
// The longest warning kept, in characters; longer text becomes its first 199 characters plus "…".
constexpr std::size_t kMaxWarningRunes = 200;

// The first `n` characters and "…" when the text holds more than `limit` characters.
std::string cutRunes(const std::string& s, std::size_t limit) {
  // cut records the byte position reached after limit-1 characters; with limit 3, "abcd" is cut at
  // byte 2 and becomes "ab…", so the result never exceeds limit characters.
  std::size_t count = 0, cut = std::string::npos;
  for (std::size_t p = 0; p < s.size();) {
    if (count == limit - 1) cut = p;
    p += text::DecodeRune(s, p).len;
    ++count;
  }
  if (count <= limit) return s;
  return s.substr(0, cut) + "…";
}

// The segment is taken by value, so the caller's copy is untouched; its words move by the same
// offset so they stay inside it.
Segment shifted(Segment s, double offset) {
  s.Start += offset;
  s.End += offset;
  for (Word& w : s.Words) {
    w.Start += offset;
    w.End += offset;
  }
  return s;
}

// Ids without a label, including -1 for a segment that no turn overlaps, fall back to plain
// "REMOTE".
std::string labelOf(const std::map<int, std::string>& labels, int id) {
  auto it = labels.find(id);
  return it == labels.end() ? "REMOTE" : it->second;
}

}  // namespace

// Whitespace is collapsed before the cut and the duplicate check, so "Microphone \t  stalled" and
// "Microphone stalled" count as one; empty results are skipped, and only kept warnings count
// towards the limit.
std::vector<std::string> recordingWarnings(std::span<const std::string> warnings) {
  std::vector<std::string> out;
  for (const std::string& w : warnings) {
    if (out.size() == kMaxRecordingWarnings) break;
    std::string text = cutRunes(text::CollapseSpace(w), kMaxWarningRunes);
    if (text.empty() || std::find(out.begin(), out.end(), text) != out.end()) continue;
    out.push_back(std::move(text));
  }
  return out;
}

// A missing, infinite, NaN or negative offset counts as 0, so a bad meta.json entry never moves a
// track earlier.
double offsetOf(const store::Meta& meta, const std::string& track) {
  auto it = meta.TrackStartOffsets.find(track);
  if (it == meta.TrackStartOffsets.end() || !std::isfinite(it->second) || it->second < 0) return 0;
  return it->second;
}

// A new group starts whenever the gap between one word's end and the next word's start exceeds
// kPauseGap; each piece takes its times from its words and its text from their joined, trimmed
// text.
std::vector<Segment> splitOnPauses(const Segment& s) {
  if (s.Words.size() < 2) return {s};
  std::vector<std::vector<Word>> groups{{s.Words.front()}};
  for (std::size_t i = 1; i < s.Words.size(); ++i) {
    if (s.Words[i].Start - s.Words[i - 1].End > kPauseGap) groups.emplace_back();
    groups.back().push_back(s.Words[i]);
  }
  // With no gap large enough, the original segment is returned unchanged, text included.
  if (groups.size() == 1) return {s};
  std::vector<Segment> out;
  for (auto& g : groups) {
    Segment piece = s;
    piece.Start = g.front().Start;
    piece.End = g.back().End;
    std::string text;
    for (const Word& w : g) text += w.Word;
    piece.Text = std::string(text::TrimSpace(text));
    piece.Words = std::move(g);
    out.push_back(std::move(piece));
  }
  return out;
}

// Without words nothing can be split, so each recogniser segment maps to one segment; pieces whose
// text is empty after trimming are dropped.
std::vector<Segment> trackSegments(std::span<const asr::Segment> segments, bool words) {
  std::vector<Segment> out;
  for (const asr::Segment& a : segments) {
    Segment s;
    s.Start = a.Start;
    s.End = a.End;
    if (words) {
      for (asr::Word& w : a.Words()) s.Words.push_back({w.Start, w.End, std::move(w.Word), w.Probability});
    }
    s.Text = std::string(text::TrimSpace(a.Text));
    for (Segment& piece : splitOnPauses(s)) {
      if (!piece.Text.empty()) out.push_back(std::move(piece));
    }
  }
  return out;
}

int bestSpeaker(const Segment& s, std::span<const diarize::Turn> turns) {
  std::vector<std::pair<int, double>> sums;  // in the order speakers were first met
  for (const diarize::Turn& t : turns) {
    const double overlap = std::min(s.End, t.End) - std::max(s.Start, t.Start);
    // Written as !(overlap > 0) so that NaN overlaps are skipped too, along with zero and negative
    // ones.
    if (!(overlap > 0)) continue;
    auto it = std::find_if(sums.begin(), sums.end(), [&](const auto& e) { return e.first == t.Speaker; });
    if (it == sums.end()) {
      sums.emplace_back(t.Speaker, overlap);
    } else {
      it->second += overlap;
    }
  }
  int best = -1;
  double most = 0;
  for (const auto& [id, sum] : sums) {
    if (best < 0 || sum > most) {
      best = id;
      most = sum;
    }
  }
  return best;
}

std::vector<int> assignSpeakers(std::span<const Segment> segments, std::span<const diarize::Turn> turns) {
  std::vector<int> out;
  out.reserve(segments.size());
  for (const Segment& s : segments) out.push_back(bestSpeaker(s, turns));
  return out;
}

// A single remote speaker is simply REMOTE; otherwise the distinct ids, -1 excluded, are numbered
// in ascending order from REMOTE_01, so ids {0, 2} become REMOTE_01 and REMOTE_02.
std::map<int, std::string> remoteLabels(std::span<const int> speakers) {
  std::set<int> ids;
  for (int id : speakers) {
    if (id >= 0) ids.insert(id);
  }
  std::map<int, std::string> out;
  if (ids.size() == 1) {
    out[*ids.begin()] = "REMOTE";
    return out;
  }
  int k = 0;
  for (int id : ids) out[id] = fmt::format("REMOTE_{:02d}", ++k);
  return out;
}

// Microphone segments are labelled ME; system segments and turns take labels built only from the
// segments' speaker ids, and both are moved by their track's offset. Either track may be null.
merged merge(const trackResult* mic, double micOffset, const trackResult* system, double systemOffset,
             std::span<const diarize::Turn> turns) {
  merged out;
  if (mic != nullptr) {
    for (const Segment& s : mic->segments) {
      Segment m = shifted(s, micOffset);
      m.Speaker = "ME";
      m.Track = "mic";
      out.segments.push_back(std::move(m));
    }
  }
  if (system != nullptr) {
    const auto labels = remoteLabels(system->speakers);
    for (std::size_t i = 0; i < system->segments.size(); ++i) {
      Segment m = shifted(system->segments[i], systemOffset);
      // A segment beyond the speaker list is treated as -1 and labelled REMOTE.
      m.Speaker = labelOf(labels, i < system->speakers.size() ? system->speakers[i] : -1);
      m.Track = "system";
      out.segments.push_back(std::move(m));
    }
    for (const diarize::Turn& t : turns) {
      // A turn whose speaker no segment was given also ends up as REMOTE.
      out.turns.push_back({t.Start + systemOffset, t.End + systemOffset, labelOf(labels, t.Speaker)});
    }
  }
  // The sort is stable and ordered by start, then end, then track name, so on an exact tie "mic"
  // sorts before "system".
  std::stable_sort(out.segments.begin(), out.segments.end(), [](const Segment& a, const Segment& b) {
    if (a.Start != b.Start) return a.Start < b.Start;
    if (a.End != b.End) return a.End < b.End;
    return a.Track < b.Track;
  });
  return out;
}

// The fraction is clamped into 0..1 before scaling; for a band from 0.08 to 0.30, f = 0.5 gives
// 0.19 and f = 1.5 gives 0.30.
double band::at(double f) const { return from + (to - from) * std::clamp(f, 0.0, 1.0); }

}  // namespace quillon::pipeline
