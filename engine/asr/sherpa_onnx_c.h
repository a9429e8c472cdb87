#pragma once
// Declarations of the parts of the sherpa-onnx C interface this engine calls, written for the
// prebuilt libsherpa-onnx-c-api.so of the pinned release (kSherpaOnnxVersion). The library ships
// no header. The configuration records are read by the library through a pointer, so each must
// have exactly the library's member order and types; only members this engine sets are
// commented. Zero-initialise a record ({}) before filling it so that members we do not use stay
// empty, as the library expects.
//
// Link with quillon::sherpa_onnx (cmake/QuillonSpeechLibs.cmake).
#include <cstddef>
#include <cstdint>

namespace quillon::asr {
// The release these declarations were written for; callers compare it with
// SherpaOnnxGetVersionStr() before trusting the layouts below.
inline constexpr const char kSherpaOnnxVersion[] = "2.0.3";
}  // namespace quillon::asr

extern "C" {

// ---- Library identity ----
const char* SherpaOnnxGetVersionStr(void);
const char* SherpaOnnxGetGitSha1(void);

// ---- Voice-activity detection ----

// Settings of one detector model family. Durations are in seconds, window_size in samples.
struct SherpaOnnxSileroVadModelConfig {
  const char* model;           // path of the model file; empty or null means "not this family"
  float threshold;             // speech probability at or above which a window is speech
  float min_silence_duration;  // silence that closes a speech segment
  float min_speech_duration;   // segments shorter than this are dropped
  int32_t window_size;         // samples per model step (512 at 16 kHz)
  float max_speech_duration;   // past this the detector raises its threshold to force a split
};

// The second model family of the library has the same record; this engine never fills it, but it
// is part of the outer record.
struct SherpaOnnxTenVadModelConfig {
  const char* model;
  float threshold;
  float min_silence_duration;
  float min_speech_duration;
  int32_t window_size;
  float max_speech_duration;
};

struct SherpaOnnxVadModelConfig {
  SherpaOnnxSileroVadModelConfig silero_vad;
  int32_t sample_rate;  // of the samples given to the detector
  int32_t num_threads;
  const char* provider;  // "cpu"
  int32_t debug;         // non-zero makes the library print to stderr
  SherpaOnnxTenVadModelConfig ten_vad;
};

// One finished speech segment: start is the index of its first sample in everything fed since
// the last reset; samples holds n samples. Owned by the caller once returned by Front.
struct SherpaOnnxSpeechSegment {
  int32_t start;
  float* samples;
  int32_t n;
};

struct SherpaOnnxVoiceActivityDetector;  // opaque

// Returns null when the model cannot be loaded. buffer_size_in_seconds bounds the audio the
// detector keeps for the segment being collected.
const SherpaOnnxVoiceActivityDetector* SherpaOnnxCreateVoiceActivityDetector(
    const SherpaOnnxVadModelConfig* config, float buffer_size_in_seconds);
void SherpaOnnxDestroyVoiceActivityDetector(const SherpaOnnxVoiceActivityDetector* vad);

void SherpaOnnxVoiceActivityDetectorAcceptWaveform(const SherpaOnnxVoiceActivityDetector* vad,
                                                   const float* samples, int32_t n);
// 1 when no finished segment is queued, else 0.
int32_t SherpaOnnxVoiceActivityDetectorEmpty(const SherpaOnnxVoiceActivityDetector* vad);
// 1 while the detector is inside speech.
int32_t SherpaOnnxVoiceActivityDetectorDetected(const SherpaOnnxVoiceActivityDetector* vad);
// A copy of the first queued segment (free it with SherpaOnnxDestroySpeechSegment), or null.
const SherpaOnnxSpeechSegment* SherpaOnnxVoiceActivityDetectorFront(
    const SherpaOnnxVoiceActivityDetector* vad);
void SherpaOnnxDestroySpeechSegment(const SherpaOnnxSpeechSegment* segment);
// Drops the first queued segment.
void SherpaOnnxVoiceActivityDetectorPop(const SherpaOnnxVoiceActivityDetector* vad);
// Drops every queued segment.
void SherpaOnnxVoiceActivityDetectorClear(const SherpaOnnxVoiceActivityDetector* vad);
// Forgets all input and state so that a new stream can start at sample index 0.
void SherpaOnnxVoiceActivityDetectorReset(const SherpaOnnxVoiceActivityDetector* vad);
// Ends the input: a segment still open is closed and queued.
void SherpaOnnxVoiceActivityDetectorFlush(const SherpaOnnxVoiceActivityDetector* vad);

}  // extern "C"

// The library's records as laid out by its compiler for x86-64; a change here is a change of the
// library's interface, not of ours.
static_assert(sizeof(SherpaOnnxSileroVadModelConfig) == 32);
static_assert(offsetof(SherpaOnnxSileroVadModelConfig, max_speech_duration) == 24);
static_assert(sizeof(SherpaOnnxVadModelConfig) == 88);
static_assert(offsetof(SherpaOnnxVadModelConfig, provider) == 40);
static_assert(offsetof(SherpaOnnxVadModelConfig, ten_vad) == 56);
static_assert(sizeof(SherpaOnnxSpeechSegment) == 24);
