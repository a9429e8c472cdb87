// Cleaning the separator's turns and the voice merge.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "engine/diarize/diarize.h"
#include "engine/diarize/internal.h"

namespace quillon::diarize {

namespace {

// Samples per second; seconds times this gives a sample index.
constexpr double kRate = 16000;
// A voice whose alone speech, or failing that its whole speech, is shorter than this is not
// embedded.
constexpr double kMinVoiceSeconds = 2.0;
// Cap on the speech embedded per voice; thin keeps each voice under it.
constexpr double kMaxVoiceSeconds = 120;
constexpr double kPieceSeconds = 5;
// 30 s at 16000 samples per second; embedSpeech splits audio longer than this into parts.
constexpr size_t kPartSamples = 480000;  // 30 s

// Counts distinct speaker ids, including negative ones; an empty list gives 0.
int distinctSpeakers(std::span<const Turn> turns) {
  std::set<int> s;
  for (const Turn& t : turns) s.insert(t.Speaker);
  return static_cast<int>(s.size());
}

// The threshold as the decimal it was written as (0.3f reads back as 0.3, not 0.30000001192...),
// so that a distance of exactly the threshold does not merge.
double widen(float f) {
  // to_chars gives the shortest text that reads back as the same float, and parsing that text as a
  // double gives the written decimal. If parsing fails, d keeps the plain float-to-double value.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, f);
  double d = f;
  std::from_chars(buf, r.ptr, d);
  return d;
}

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

std::vector<Turn> DropTinySpeakers(std::span<const Turn> turns) {
  std::map<int, double> per;
  double total = 0;
  for (const Turn& t : turns) {
    per[t.Speaker] += t.End - t.Start;
    total += t.End - t.Start;
  }
  // The limit is 2% of all speech but never less than 3 s: 3 s for 100 s of speech, 8 s for 400 s.
  const double limit = std::max(0.02 * total, 3.0);
  std::vector<Turn> out(turns.begin(), turns.end());
  const auto large = [&](int speaker) { return per[speaker] >= limit; };
  // With no speaker at or above the limit there is nothing to hand turns to, so the copy is
  // returned as it is.
  if (std::none_of(per.begin(), per.end(), [&](const auto& p) { return p.second >= limit; })) return out;
  for (size_t i = 0; i < turns.size(); ++i) {
    if (large(turns[i].Speaker)) continue;
    double best = std::numeric_limits<double>::infinity();
    for (const Turn& o : turns) {
      if (!large(o.Speaker)) continue;
      // The gap between the two intervals is 0 when they overlap or touch. Because only a strictly
      // smaller gap replaces best, a tie keeps the earliest large turn in list order.
      const double d = std::max({0.0, o.Start - turns[i].End, turns[i].Start - o.End});
      if (d < best) {
        best = d;
        out[i].Speaker = o.Speaker;
      }
    }
  }
  return out;
}

std::vector<Turn> Relabel(std::span<const Turn> turns) {
  std::vector<Turn> out(turns.begin(), turns.end());
  // Sorting by start, then end, then speaker fixes the order of appearance even for turns with
  // equal times.
  std::stable_sort(out.begin(), out.end(), [](const Turn& a, const Turn& b) {
    if (a.Start != b.Start) return a.Start < b.Start;
    if (a.End != b.End) return a.End < b.End;
    return a.Speaker < b.Speaker;
  });
  std::map<int, int> ids;
  for (Turn& t : out) {
    // ids.size() is read before the insert, so a speaker seen for the first time gets the next
    // free number; emplace leaves a known speaker's number alone.
    auto [it, added] = ids.emplace(t.Speaker, static_cast<int>(ids.size()));
    t.Speaker = it->second;
  }
  return out;
}

std::vector<Turn> Clean(std::span<const Turn> turns) { return Relabel(DropTinySpeakers(turns)); }

// A sweep over turn edges: after each edge, if exactly one speaker is open and the next edge comes
// strictly later, the stretch up to that next edge belongs to that speaker alone. Empty or
// reversed turns are skipped, and ids outside [0, speakers) are left out.
std::vector<std::vector<span>> aloneSpans(std::span<const Turn> turns, int speakers) {
  struct edge {
    double at;
    int speaker;
    int delta;
  };
  std::vector<edge> edges;
  for (const Turn& t : turns) {
    if (!(t.Start < t.End)) continue;
    edges.push_back({t.Start, t.Speaker, +1});
    edges.push_back({t.End, t.Speaker, -1});
  }
  // Several edges can share one time. Since a span is written only when the next edge is strictly
  // later, only the state after the last edge at that time counts.
  std::stable_sort(edges.begin(), edges.end(), [](const edge& a, const edge& b) { return a.at < b.at; });
  std::vector<std::vector<span>> out(static_cast<size_t>(std::max(speakers, 0)));
  std::map<int, int> open;
  for (size_t i = 0; i < edges.size(); ++i) {
    const edge& e = edges[i];
    // Counts per speaker cover the same speaker's overlapping turns, and an entry is erased at
    // zero so that open.size() is the number of speakers talking.
    if ((open[e.speaker] += e.delta) == 0) open.erase(e.speaker);
    if (open.size() != 1 || i + 1 == edges.size() || !(edges[i + 1].at > e.at)) continue;
    const int who = open.begin()->first;
    if (who < 0 || who >= speakers) continue;
    std::vector<span>& mine = out[static_cast<size_t>(who)];
    // A stretch that starts where this speaker's last span ended extends that span, joining
    // touching turns.
    if (!mine.empty() && mine.back().end == e.at) {
      mine.back().end = edges[i + 1].at;
    } else {
      mine.push_back({e.at, edges[i + 1].at});
    }
  }
  return out;
}

std::vector<span> thin(std::span<const span> spans) {
  double total = 0;
  for (const span& s : spans) total += s.end - s.start;
  // At or under 120 s, the spans come back as they are, without being cut into pieces.
  if (total <= kMaxVoiceSeconds) return {spans.begin(), spans.end()};
  std::vector<span> out;
  double credit = 0, kept = 0;
  for (const span& s : spans) {
    for (double a = s.start; a < s.end; a += kPieceSeconds) {
      const double b = std::min(a + kPieceSeconds, s.end);
      const double len = b - a;
      // Each piece earns its share of the 120 s budget and is kept once the banked credit covers
      // its length. This spreads kept pieces evenly from start to end, and kept stops them from
      // passing 120 s.
      credit += len * kMaxVoiceSeconds / total;
      if (credit >= len && kept + len <= kMaxVoiceSeconds) {
        out.push_back({a, b});
        credit -= len;
        kept += len;
      }
    }
  }
  return out;
}

std::vector<voiceSpeech> speechOf(std::span<const Turn> turns) {
  std::map<int, std::vector<span>> all;
  int speakers = 0;
  for (const Turn& t : turns) {
    // The speaker count is the highest id plus 1, which sizes the alone-spans table so every
    // non-negative id can index it.
    speakers = std::max(speakers, t.Speaker + 1);
    if (t.Start < t.End) all[t.Speaker].push_back({t.Start, t.End});
  }
  const auto total = [](const std::vector<span>& s) {
    double sum = 0;
    for (const span& x : s) sum += x.end - x.start;
    return sum;
  };
  const std::vector<std::vector<span>> alone = aloneSpans(turns, speakers);
  std::vector<voiceSpeech> out;
  for (const auto& [speaker, spans] : all) {
    const std::vector<span>* use = nullptr;
    // Negative ids cannot index alone, so they can only qualify through their whole speech.
    if (speaker >= 0 && total(alone[static_cast<size_t>(speaker)]) >= kMinVoiceSeconds) {
      use = &alone[static_cast<size_t>(speaker)];
    } else if (total(spans) >= kMinVoiceSeconds) {
      use = &spans;
    } else {
      continue;
    }
    voiceSpeech v{speaker, thin(*use), 0};
    // seconds is measured after thinning, so it is the amount actually embedded and later weights
    // merges.
    v.seconds = total(v.spans);
    out.push_back(std::move(v));
  }
  return out;
}

quillon::Result<std::vector<double>> unit(std::vector<double> v) {
  double sum = 0;
  for (double x : v) sum += x * x;
  const double norm = std::sqrt(sum);
  // !(norm > 0) catches both a zero norm and a NaN norm.
  if (v.empty() || !(norm > 0) || !std::isfinite(norm)) return Fail("the embedding is empty or not a number");
  for (double& x : v) x /= norm;
  return v;
}

quillon::Result<std::vector<double>> embedSpeech(const Context& ctx, Embedder& e,
                                                 std::span<const float> audio) {
  const size_t n = audio.size();
  if (n == 0) return Fail("no speech");
  // Parts are as equal as integer division allows: 70 s becomes 373,333 + 373,333 + 373,334
  // samples.
  const size_t k = (n + kPartSamples - 1) / kPartSamples;
  std::vector<double> sum;
  for (size_t i = 0; i < k; ++i) {
    if (ctx.Done()) return Fail(*ctx.Err());
    auto v = e.Embed(audio.subspan(n * i / k, n * (i + 1) / k - n * i / k));
    if (!v) return Fail(v.error());
    // Each part is normalised before it is added, so a short final part counts as much as a full
    // one.
    auto u = unit(std::vector<double>(v->begin(), v->end()));
    if (!u) return Fail(u.error());
    if (sum.empty()) {
      sum.assign(u->size(), 0);
    } else if (sum.size() != u->size()) {
      return Fail("embeddings of different sizes");
    }
    for (size_t j = 0; j < sum.size(); ++j) sum[j] += (*u)[j];
  }
  return unit(std::move(sum));
}

quillon::Result<std::vector<voiceVector>> embedVoices(const Context& ctx, std::span<const voiceSpeech> voices,
                                                      std::span<const float> samples,
                                                      const EmbedderFactory& factory,
                                                      const std::function<void(int, int)>& progress) {
  // One embedder serves every voice; closer calls Close on every return path after creation,
  // including failures.
  auto made = factory();
  if (!made) return Fail(made.error());
  std::unique_ptr<Embedder> e = std::move(*made);
  struct closer {
    Embedder& e;
    ~closer() { e.Close(); }
  } c{*e};

  const auto n = static_cast<int64_t>(samples.size());
  // Converts seconds to a sample index clamped to [0, n], so a span running past the audio is cut
  // at the end. Taking b as at least a keeps every range non-negative.
  const auto at = [n](double t) { return std::clamp<int64_t>(static_cast<int64_t>(t * kRate), 0, n); };
  std::vector<voiceVector> out;
  for (const voiceSpeech& v : voices) {
    if (ctx.Done()) return Fail(*ctx.Err());
    std::vector<float> audio;
    for (const span& s : v.spans) {
      const int64_t a = at(s.start), b = std::max(a, at(s.end));
      audio.insert(audio.end(), samples.begin() + a, samples.begin() + b);
    }
    auto vec = embedSpeech(ctx, *e, audio);
    // The error is prefixed with the voice's speaker id, giving text such as "voice 4: …".
    if (!vec) return Fail(quillon::Error::Wrap("voice " + std::to_string(v.speaker), vec.error()));
    out.push_back(voiceVector{{v.speaker}, std::move(*vec), v.seconds});
    if (progress) progress(static_cast<int>(out.size()), static_cast<int>(voices.size()));
  }
  return out;
}

// Each round compares all pairs by 1 − dot, which is the cosine distance for unit vectors, and
// merges the closest pair while it is strictly below threshold. The merged direction is the
// seconds-weighted sum, made unit length again, and the absorbed voice is removed.
joined joinVoices(std::vector<voiceVector> voices, double threshold) {
  joined out;
  for (;;) {
    if (voices.size() < 2) {
      out.nearest = 0;
      break;
    }
    size_t bi = 0, bj = 1;
    double best = std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < voices.size(); ++i) {
      for (size_t j = i + 1; j < voices.size(); ++j) {
        double dot = 0;
        // The dot product runs over the shorter of the two vectors when their lengths differ.
        for (size_t k = 0; k < voices[i].vec.size() && k < voices[j].vec.size(); ++k) {
          dot += voices[i].vec[k] * voices[j].vec[k];
        }
        if (const double d = 1 - dot; d < best) {
          best = d;
          bi = i;
          bj = j;
        }
      }
    }
    // Written as a negation so that a NaN distance also ends the merging.
    if (!(best < threshold)) {
      out.nearest = best;
      break;
    }
    voiceVector& a = voices[bi];
    voiceVector& b = voices[bj];
    std::vector<double> sum(a.vec.size());
    for (size_t k = 0; k < sum.size(); ++k) {
      sum[k] = a.seconds * a.vec[k] + (k < b.vec.size() ? b.seconds * b.vec[k] : 0);
    }
    // Two voices closer than the threshold never cancel out, so the sum has a length.
    if (auto u = unit(std::move(sum))) a.vec = std::move(*u);
    a.speakers.insert(a.speakers.end(), b.speakers.begin(), b.speakers.end());
    a.seconds += b.seconds;
    // bj is always greater than bi, so erasing it does not move the voice that absorbed it.
    voices.erase(voices.begin() + static_cast<std::ptrdiff_t>(bj));
    out.distances.push_back(best);
  }
  out.groups = std::move(voices);
  return out;
}

// Voices too short to embed are never merged. With fewer than two voices, the turns return
// untouched with the default outcome and no embedder is created. Merges map each speaker to its
// group's first speaker, then renumber.
MergeResult MergeVoices(const Context& ctx, std::span<const Turn> turns, std::span<const float> samples,
                        float threshold, const EmbedderFactory& factory,
                        const std::function<void(int, int)>& progress) {
  const auto t0 = std::chrono::steady_clock::now();
  MergeResult r{{turns.begin(), turns.end()}, {}};
  r.Info.Threshold = threshold;
  // Before counts every distinct speaker, including those too short to take part in the merge.
  r.Info.Before = r.Info.After = distinctSpeakers(turns);
  const std::vector<voiceSpeech> voices = speechOf(turns);
  if (voices.size() < 2) return r;

  const auto unmerged = [&](std::string_view outcome) {
    MergeResult u{{turns.begin(), turns.end()}, {}};
    u.Info.Outcome = std::string(outcome);
    u.Info.Threshold = threshold;
    u.Info.Before = u.Info.After = r.Info.Before;
    u.Info.Seconds = since(t0);
    return u;
  };
  try {
    auto vectors = embedVoices(ctx, voices, samples, factory, progress);
    // A failure after the context is done counts as canceled; any other failure counts as failed.
    if (!vectors) return unmerged(ctx.Done() ? MergeCanceled : MergeFailed);
    // widen makes a threshold written as 0.3f compare as 0.3, so a distance of exactly 0.3 stays
    // unmerged.
    joined j = joinVoices(std::move(*vectors), widen(threshold));
    r.Info.Outcome = std::string(MergeDone);
    r.Info.Nearest = j.nearest;
    if (!j.distances.empty()) r.Info.Distances = j.distances;
    if (j.distances.empty()) {
      r.Info.Seconds = since(t0);
      return r;
    }
    std::map<int, int> to;
    for (const voiceVector& g : j.groups) {
      // joinVoices appends absorbed speakers behind the absorbing one, so front() is the group's
      // surviving id. Speakers that were never embedded are absent here and keep their ids.
      for (int s : g.speakers) to[s] = g.speakers.front();
    }
    std::vector<Turn> mapped(turns.begin(), turns.end());
    for (Turn& t : mapped) {
      if (auto it = to.find(t.Speaker); it != to.end()) t.Speaker = it->second;
    }
    r.Turns = Relabel(mapped);
    // Every merge removes one group: 3 voices with 1 merge leave 2.
    r.Info.After = r.Info.Before - static_cast<int>(j.distances.size());
    r.Info.Seconds = since(t0);
    return r;
  } catch (...) {
    // Any exception, such as one thrown by an embedder, leaves the turns untouched and reports
    // failed.
    return unmerged(MergeFailed);
  }
}

}  // namespace quillon::diarize
