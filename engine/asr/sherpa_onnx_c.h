#pragma once
// Declarations of the parts of the sherpa-onnx C interface this engine calls, written for the
// prebuilt libsherpa-onnx-c-api.so of the pinned release (kSherpaOnnxVersion). The library ships
// no header. The configuration records are read by the library through a pointer, so each must
// have exactly the library's member order and types; only members this engine sets are
// commented. Zero-initialise a record ({}) before filling it so that members we do not use stay
// empty, as the library expects: a zero or null member takes the library's default.
//
// The layouts below are the ones the pinned binary reads, measured by loading it (its debug
// output prints every configuration member it read back, and its code shows the offsets it
// touches). They differ from older published headers in four places: the recogniser record ends
// with a CTC decoding-graph record, the segmentation model record carries a window-shift ratio,
// the clustering record a confidence flag, and each separation segment a confidence.
//
// The library is opened on first use (sherpa_onnx.cpp defines every function below as a call into
// it) rather than linked: a process that never separates voices or runs Parakeet, such as the
// engine's serve mode, does not map it and its 27 MB runtime, and a missing library is an error
// of the attempt that needs it, not a program that cannot start. A function called while the
// library cannot be opened returns zero (null) and does nothing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/error/error.h"

namespace quillon::asr {
// The release these declarations were written for; callers compare it with
// SherpaOnnxGetVersionStr() before trusting the layouts below.
inline constexpr const char kSherpaOnnxVersion[] = "2.0.3";

// Opens the library once per process (lib/quillon beside the program's bin folder) and fails
// unless it could be opened and is the release these declarations were written for; call it
// before handing the library any record.
Status CheckSherpaOnnx();

// The library's version and git texts, as SherpaOnnxGetVersionStr and SherpaOnnxGetGitSha1 give
// them, without keeping the library mapped when this process has not opened it yet: the pinned
// release is known by the build identifier of its file, anything else is opened, read and closed.
struct SherpaOnnxIdentity {
  std::string Version;
  std::string Git;
};
quillon::Result<SherpaOnnxIdentity> ReadSherpaOnnxIdentity();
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

// ---- Offline (whole-utterance) recognition ----

struct SherpaOnnxFeatureConfig {
  int32_t sample_rate;  // of the samples given to a stream
  int32_t feature_dim;  // filter-bank bins the model was trained on
};

struct SherpaOnnxOfflineTransducerModelConfig {
  const char* encoder;  // model file paths
  const char* decoder;
  const char* joiner;
};

// The model families this engine never fills, declared only for their size and place.
struct SherpaOnnxOfflineOneFileConfig {
  const char* model;
};
struct SherpaOnnxOfflineWhisperModelConfig {
  const char *encoder, *decoder, *language, *task;
  int32_t tail_paddings, enable_token_timestamps, enable_segment_timestamps;
};
struct SherpaOnnxOfflineSenseVoiceModelConfig {
  const char *model, *language;
  int32_t use_itn;
};
struct SherpaOnnxOfflineMoonshineModelConfig {
  const char *preprocessor, *encoder, *uncached_decoder, *cached_decoder, *merged_decoder;
};
struct SherpaOnnxOfflineFireRedAsrModelConfig {
  const char *encoder, *decoder;
};
struct SherpaOnnxOfflineCanaryModelConfig {
  const char *encoder, *decoder, *src_lang, *tgt_lang;
  int32_t use_pnc;
};
struct SherpaOnnxOfflineFunASRNanoModelConfig {
  const char *encoder_adaptor, *llm, *embedding, *tokenizer, *system_prompt, *user_prompt;
  int32_t max_new_tokens;
  float temperature, top_p;
  int32_t seed;
  const char* language;
  int32_t itn;
  const char* hotwords;
};
struct SherpaOnnxOfflineQwen3ASRModelConfig {
  const char *conv_frontend, *encoder, *decoder, *tokenizer;
  int32_t max_total_len, max_new_tokens;
  float temperature, top_p;
  int32_t seed;
  const char* hotwords;
};
struct SherpaOnnxOfflineCohereTranscribeModelConfig {
  const char *encoder, *decoder, *language;
  int32_t use_punct, use_itn;
};

struct SherpaOnnxOfflineModelConfig {
  SherpaOnnxOfflineTransducerModelConfig transducer;
  SherpaOnnxOfflineOneFileConfig paraformer;
  SherpaOnnxOfflineOneFileConfig nemo_ctc;
  SherpaOnnxOfflineWhisperModelConfig whisper;
  SherpaOnnxOfflineOneFileConfig tdnn;
  const char* tokens;  // path of tokens.txt
  int32_t num_threads;
  int32_t debug;           // non-zero makes the library print to stderr
  const char* provider;    // "cpu"
  const char* model_type;  // "nemo_transducer"
  const char* modeling_unit;
  const char* bpe_vocab;
  const char* telespeech_ctc;
  SherpaOnnxOfflineSenseVoiceModelConfig sense_voice;
  SherpaOnnxOfflineMoonshineModelConfig moonshine;
  SherpaOnnxOfflineFireRedAsrModelConfig fire_red_asr;
  SherpaOnnxOfflineOneFileConfig dolphin;
  SherpaOnnxOfflineOneFileConfig zipformer_ctc;
  SherpaOnnxOfflineCanaryModelConfig canary;
  SherpaOnnxOfflineOneFileConfig wenet_ctc;
  SherpaOnnxOfflineOneFileConfig omnilingual;
  SherpaOnnxOfflineOneFileConfig medasr;
  SherpaOnnxOfflineFunASRNanoModelConfig funasr_nano;
  SherpaOnnxOfflineOneFileConfig fire_red_asr_ctc;
  SherpaOnnxOfflineQwen3ASRModelConfig qwen3_asr;
  SherpaOnnxOfflineCohereTranscribeModelConfig cohere_transcribe;
};

struct SherpaOnnxOfflineLMConfig {
  const char* model;
  float scale;
};
struct SherpaOnnxHomophoneReplacerConfig {
  const char *dict_dir, *lexicon, *rule_fsts;
};
struct SherpaOnnxOfflineCtcFstDecoderConfig {
  const char* graph;
  int32_t max_active;
};

struct SherpaOnnxOfflineRecognizerConfig {
  SherpaOnnxFeatureConfig feat_config;
  SherpaOnnxOfflineModelConfig model_config;
  SherpaOnnxOfflineLMConfig lm_config;
  const char* decoding_method;  // "greedy_search"
  int32_t max_active_paths;
  const char* hotwords_file;
  float hotwords_score;
  const char* rule_fsts;
  const char* rule_fars;
  float blank_penalty;
  SherpaOnnxHomophoneReplacerConfig hr;
  SherpaOnnxOfflineCtcFstDecoderConfig ctc_fst_decoder_config;
};

struct SherpaOnnxOfflineRecognizer;  // opaque
struct SherpaOnnxOfflineStream;      // opaque

// What one decoded stream produced. Every array holds count entries (or is null); all memory
// belongs to the result until SherpaOnnxDestroyOfflineRecognizerResult.
struct SherpaOnnxOfflineRecognizerResult {
  const char* text;
  float* timestamps;  // token start times in seconds, or null
  int32_t count;      // number of tokens
  const char* tokens;
  const char* const* tokens_arr;  // token texts
  const char* json;               // the whole result as JSON
  const char* lang;
  const char* emotion;
  const char* event;
  float* durations;     // token durations in seconds, or null
  float* ys_log_probs;  // token log-probabilities, or null
  const float* segment_timestamps;
  const float* segment_durations;
  const char* segment_texts;
  const char* const* segment_texts_arr;
  int32_t segment_count;
};

// Returns null when the configuration does not validate (a missing file, for one). Some model
// files that do not fit what the library expects end the process instead.
const SherpaOnnxOfflineRecognizer* SherpaOnnxCreateOfflineRecognizer(
    const SherpaOnnxOfflineRecognizerConfig* config);
void SherpaOnnxDestroyOfflineRecognizer(const SherpaOnnxOfflineRecognizer* recognizer);
const SherpaOnnxOfflineStream* SherpaOnnxCreateOfflineStream(const SherpaOnnxOfflineRecognizer* recognizer);
void SherpaOnnxDestroyOfflineStream(const SherpaOnnxOfflineStream* stream);
void SherpaOnnxAcceptWaveformOffline(const SherpaOnnxOfflineStream* stream, int32_t sample_rate,
                                     const float* samples, int32_t n);
void SherpaOnnxDecodeOfflineStream(const SherpaOnnxOfflineRecognizer* recognizer,
                                   const SherpaOnnxOfflineStream* stream);
const SherpaOnnxOfflineRecognizerResult* SherpaOnnxGetOfflineStreamResult(
    const SherpaOnnxOfflineStream* stream);
void SherpaOnnxDestroyOfflineRecognizerResult(const SherpaOnnxOfflineRecognizerResult* r);

// ---- Speaker embeddings ----

struct SherpaOnnxSpeakerEmbeddingExtractorConfig {
  const char* model;  // path of the embedding model
  int32_t num_threads;
  int32_t debug;
  const char* provider;  // "cpu"
};

struct SherpaOnnxSpeakerEmbeddingExtractor;  // opaque
struct SherpaOnnxOnlineStream;               // opaque

const SherpaOnnxSpeakerEmbeddingExtractor* SherpaOnnxCreateSpeakerEmbeddingExtractor(
    const SherpaOnnxSpeakerEmbeddingExtractorConfig* config);
void SherpaOnnxDestroySpeakerEmbeddingExtractor(const SherpaOnnxSpeakerEmbeddingExtractor* p);
// Length of every embedding the extractor computes.
int32_t SherpaOnnxSpeakerEmbeddingExtractorDim(const SherpaOnnxSpeakerEmbeddingExtractor* p);
const SherpaOnnxOnlineStream* SherpaOnnxSpeakerEmbeddingExtractorCreateStream(
    const SherpaOnnxSpeakerEmbeddingExtractor* p);
// 1 when the stream holds enough audio for an embedding.
int32_t SherpaOnnxSpeakerEmbeddingExtractorIsReady(const SherpaOnnxSpeakerEmbeddingExtractor* p,
                                                   const SherpaOnnxOnlineStream* s);
// Dim() floats; free them with SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding.
const float* SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding(const SherpaOnnxSpeakerEmbeddingExtractor* p,
                                                                 const SherpaOnnxOnlineStream* s);
void SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding(const float* v);
void SherpaOnnxOnlineStreamAcceptWaveform(const SherpaOnnxOnlineStream* stream, int32_t sample_rate,
                                          const float* samples, int32_t n);
void SherpaOnnxOnlineStreamInputFinished(const SherpaOnnxOnlineStream* stream);
void SherpaOnnxDestroyOnlineStream(const SherpaOnnxOnlineStream* stream);

// ---- Offline speaker separation ----

struct SherpaOnnxOfflineSpeakerSegmentationPyannoteModelConfig {
  const char* model;  // path of the segmentation model
  float window_shift_ratio;
};
struct SherpaOnnxOfflineSpeakerSegmentationModelConfig {
  SherpaOnnxOfflineSpeakerSegmentationPyannoteModelConfig pyannote;
  int32_t num_threads;
  int32_t debug;
  const char* provider;  // "cpu"
};
struct SherpaOnnxFastClusteringConfig {
  int32_t num_clusters;  // known speaker count; 0 clusters by threshold
  float threshold;       // clustering distance threshold
  int32_t compute_confidence;
};
struct SherpaOnnxOfflineSpeakerDiarizationConfig {
  SherpaOnnxOfflineSpeakerSegmentationModelConfig segmentation;
  SherpaOnnxSpeakerEmbeddingExtractorConfig embedding;
  SherpaOnnxFastClusteringConfig clustering;
  float min_duration_on;   // shortest turn kept, seconds
  float min_duration_off;  // gaps shorter than this within one speaker are closed, seconds
};

struct SherpaOnnxOfflineSpeakerDiarization;        // opaque
struct SherpaOnnxOfflineSpeakerDiarizationResult;  // opaque

struct SherpaOnnxOfflineSpeakerDiarizationSegment {
  float start;  // seconds
  float end;
  int32_t speaker;
  float confidence;
};

// Called from inside the processing with the chunks done so far; the return value is ignored.
typedef int32_t (*SherpaOnnxOfflineSpeakerDiarizationProgressCallback)(int32_t num_processed_chunks,
                                                                       int32_t num_total_chunks, void* arg);

const SherpaOnnxOfflineSpeakerDiarization* SherpaOnnxCreateOfflineSpeakerDiarization(
    const SherpaOnnxOfflineSpeakerDiarizationConfig* config);
void SherpaOnnxDestroyOfflineSpeakerDiarization(const SherpaOnnxOfflineSpeakerDiarization* sd);
const SherpaOnnxOfflineSpeakerDiarizationResult* SherpaOnnxOfflineSpeakerDiarizationProcessWithCallback(
    const SherpaOnnxOfflineSpeakerDiarization* sd, const float* samples, int32_t n,
    SherpaOnnxOfflineSpeakerDiarizationProgressCallback callback, void* arg);
int32_t SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments(
    const SherpaOnnxOfflineSpeakerDiarizationResult* r);
// A new array of GetNumSegments entries ordered by start; free it with DestroySegment.
const SherpaOnnxOfflineSpeakerDiarizationSegment* SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime(
    const SherpaOnnxOfflineSpeakerDiarizationResult* r);
void SherpaOnnxOfflineSpeakerDiarizationDestroySegment(const SherpaOnnxOfflineSpeakerDiarizationSegment* s);
void SherpaOnnxOfflineSpeakerDiarizationDestroyResult(const SherpaOnnxOfflineSpeakerDiarizationResult* r);

}  // extern "C"

// The library's records as laid out by its compiler for x86-64; a change here is a change of the
// library's interface, not of ours.
static_assert(sizeof(SherpaOnnxSileroVadModelConfig) == 32);
static_assert(offsetof(SherpaOnnxSileroVadModelConfig, max_speech_duration) == 24);
static_assert(sizeof(SherpaOnnxVadModelConfig) == 88);
static_assert(offsetof(SherpaOnnxVadModelConfig, provider) == 40);
static_assert(offsetof(SherpaOnnxVadModelConfig, ten_vad) == 56);
static_assert(sizeof(SherpaOnnxSpeechSegment) == 24);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, model_config) == 8);
static_assert(sizeof(SherpaOnnxOfflineModelConfig) == 504);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, tokens) == 96);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, provider) == 112);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, model_type) == 120);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, funasr_nano) == 312);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, cohere_transcribe) == 472);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, decoding_method) == 528);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, hr) == 584);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, ctc_fst_decoder_config) == 608);
static_assert(sizeof(SherpaOnnxOfflineRecognizerConfig) == 624);
static_assert(offsetof(SherpaOnnxOfflineRecognizerResult, count) == 16);
static_assert(offsetof(SherpaOnnxOfflineRecognizerResult, tokens_arr) == 32);
static_assert(offsetof(SherpaOnnxOfflineRecognizerResult, durations) == 72);
static_assert(offsetof(SherpaOnnxOfflineRecognizerResult, ys_log_probs) == 80);
static_assert(sizeof(SherpaOnnxOfflineRecognizerResult) == 128);
static_assert(sizeof(SherpaOnnxSpeakerEmbeddingExtractorConfig) == 24);
static_assert(offsetof(SherpaOnnxOfflineSpeakerSegmentationModelConfig, num_threads) == 16);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationConfig, embedding) == 32);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationConfig, clustering) == 56);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationConfig, min_duration_on) == 68);
static_assert(sizeof(SherpaOnnxOfflineSpeakerDiarizationConfig) == 80);
static_assert(sizeof(SherpaOnnxOfflineSpeakerDiarizationSegment) == 16);
