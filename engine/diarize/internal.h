#pragma once
// The separation's inner steps, shared by its source files and its tests.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "engine/diarize/diarize.h"

namespace quillon::diarize {

struct span {
  double start = 0;  // seconds
  double end = 0;
  bool operator==(const span&) const = default;
};

// The speech a voice is embedded from.
struct voiceSpeech {
  int speaker = 0;
  std::vector<span> spans;
  double seconds = 0;
};

// One voice, or several joined, with the unit-length mean of their embeddings.
struct voiceVector {
  std::vector<int> speakers;
  std::vector<double> vec;
  double seconds = 0;
};

// Per speaker, the stretches where only that speaker talks, in time order.
std::vector<std::vector<span>> aloneSpans(std::span<const Turn> turns, int speakers);
// The speech to embed for each voice with at least 2 s of it, ordered by speaker id.
std::vector<voiceSpeech> speechOf(std::span<const Turn> turns);
// Spans cut into pieces of at most 5 s and thinned evenly to at most 120 s in total.
std::vector<span> thin(std::span<const span> spans);

// Embeds each voice (speakers in order); progress gets (done, total) and may be empty.
quillon::Result<std::vector<voiceVector>> embedVoices(const Context& ctx, std::span<const voiceSpeech> voices,
                                                      std::span<const float> samples,
                                                      const EmbedderFactory& factory,
                                                      const std::function<void(int, int)>& progress);
// The unit-length sum of the embeddings of audio cut into parts of at most 30 s.
quillon::Result<std::vector<double>> embedSpeech(const Context& ctx, Embedder& e,
                                                 std::span<const float> audio);
// v scaled to unit length; fails when v is empty or its length is 0, infinite or not a number.
quillon::Result<std::vector<double>> unit(std::vector<double> v);

struct joined {
  std::vector<voiceVector> groups;
  std::vector<double> distances;  // of each merge, in order
  double nearest = 0;             // closest pair left, 0 with fewer than two groups
};
// Repeatedly joins the closest pair of voices while their cosine distance is below threshold.
joined joinVoices(std::vector<voiceVector> voices, double threshold);

// Reads the top-level fields of an ONNX model (a protocol-buffer ModelProto) from fd, which holds
// size bytes, and fails unless both ir_version and a non-empty graph are there.
Status walkONNX(int fd, int64_t size);

// Delivers strictly rising fractions to a progress function, one at a time, for as long as the
// call that made it is live. Shared by the call and its background task.
class reporter {
 public:
  explicit reporter(Progress fn) : fn_(std::move(fn)) {}
  void set(double f);
  // After this nothing more reaches the progress function, even from a report under way.
  void stop();

  // A background creep from `from` towards `to` with time constant tau seconds (at least 1),
  // ticking once a second until stopped. Without a progress function it does nothing.
  class creep {
   public:
    creep(reporter& r, double from, double to, double tau);
    ~creep() { stop(); }
    creep(const creep&) = delete;
    creep& operator=(const creep&) = delete;
    void stop();

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopped_ = false;
    std::thread t_;
  };

 private:
  std::mutex mu_;
  Progress fn_;
  bool live_ = true;
  double last_ = -1;
};

// Held by the one separation running in this process, for as long as its native work runs.
std::mutex& separationLock();

}  // namespace quillon::diarize
