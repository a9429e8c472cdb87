// Runs the binding against the real whisper library with a generated random-weight model. The
// model recognises nothing, so the tests check only what the binding itself promises.
#include "engine/asr/whispercpp/whispercpp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/logx/logx.h"
#include "engine/asr/whispercpp/api.h"
#include "engine/asr/whispercpp/glue.h"
#include "tests/fixtures/tempdir.h"
#include "tests/models/whisper_model.h"

namespace quillon::whispercpp {
namespace {

namespace fs = std::filesystem;

// Rate of every generated buffer, matching the 16 kHz mono the binding expects: Tone(6, 440) gives
// 96,000 samples.
constexpr int kRate = 16000;
// Token IDs at or above this are the special and timestamp tokens that the transcription test
// expects the binding to leave out of Segment::Tokens.
constexpr whisper_token kEndOfText = 50257;

// A sine at `hz` with peak `amplitude`, starting at phase 0; the length is seconds × kRate,
// truncated, so Tone(1, 440) is 16,000 samples.
std::vector<float> Tone(double seconds, double hz, float amplitude = 0.1f) {
  std::vector<float> s(static_cast<size_t>(seconds * kRate));
  for (size_t i = 0; i < s.size(); ++i) {
    s[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(i) / kRate));
  }
  return s;
}

// The shared recognition parameters; each test copies them and changes only the fields it studies.
Params Defaults() {
  Params p;
  p.Language = "en";
  // One thread: ggml's threads meet at a barrier after every operation, and in a test run that
  // shares the processors with other tests those waits become most of the time. Results with
  // several threads are compared with one thread's in the language test.
  p.Threads = 1;
  // A beam of 1 makes the glue choose greedy sampling, as GlueBuildsTheLibraryParameters checks.
  p.BeamSize = 1;
  p.TokenTimestamps = true;
  p.NoSpeechThold = 0.6f;
  p.LogprobThold = -1;
  p.EntropyThold = 2.4f;
  p.TemperatureInc = 0.2f;
  return p;
}

// The parameters of the last whisper_full call that went through a test hook, and what the real
// library answered.
struct Hook {
  // Copied by value, so the fields are still there after the hooked call returns.
  whisper_full_params params{};
  std::string language;  // params.language points into the caller's memory, gone after the call
  // Set inside the hooked call, which may run on a worker thread, hence atomic.
  std::atomic<bool> entered{false};
  // Stays -1000 until HookedFull runs; after that it holds the code the call returned.
  int code = -1000;
  // When false, HookedFull returns 0 without decoding, so parameter tests do not run the model.
  bool call_real = false;
  // Windows whose encoding the glue let start, and the glue's own callback, wrapped.
  std::atomic<int> encoded{0};
  // The glue's own callback, kept so that CountedEncoderBegin can forward to it.
  whisper_encoder_begin_callback encoder_begin = nullptr;
  void* encoder_begin_data = nullptr;
};
// HookedFull is stored as a plain function pointer and cannot capture, so it reaches its Hook
// through this global; it is set only while a HookScope lives.
Hook* g_hook = nullptr;
// The real function table from internal::Library, set in SetUpTestSuite; HookedFull forwards to it
// and HookScope puts it back.
const internal::Api* g_real = nullptr;

// Asks the glue's callback first and counts only the windows it lets start, so a refusal after
// Abort adds nothing to `encoded`.
bool CountedEncoderBegin(whisper_context* ctx, whisper_state* state, void* data) {
  auto* hook = static_cast<Hook*>(data);
  const bool go = hook->encoder_begin(ctx, state, hook->encoder_begin_data);
  if (go) ++hook->encoded;
  return go;
}

// Records the parameters, wraps the encoder-begin callback to count windows, then either runs the
// real decode or reports success without one.
int HookedFull(whisper_context* ctx, whisper_state* state, whisper_full_params p, const float* samples,
               int n) {
  g_hook->params = p;
  g_hook->language = p.language ? p.language : "(null)";
  // Without a glue callback nothing is wrapped, and `encoded` stays 0.
  if (p.encoder_begin_callback != nullptr) {
    g_hook->encoder_begin = p.encoder_begin_callback;
    g_hook->encoder_begin_data = p.encoder_begin_callback_user_data;
    p.encoder_begin_callback = CountedEncoderBegin;
    p.encoder_begin_callback_user_data = g_hook;
  }
  // Raised before the real call starts, so another thread can see that recognition has begun while
  // it is still running.
  g_hook->entered = true;
  g_hook->code = g_hook->call_real ? g_real->whisper_full_with_state(ctx, state, p, samples, n) : 0;
  return g_hook->code;
}

// Routes the glue's whisper_full through HookedFull for the life of the object.
class HookScope {
 public:
  // Copies the whole real table so every other entry still reaches the library, and swaps in only
  // whisper_full_with_state; g_real must already be set.
  explicit HookScope(Hook& hook) {
    g_hook = &hook;
    fake_ = *g_real;
    fake_.whisper_full_with_state = HookedFull;
    brindle_use(&fake_);
  }
  // Puts the real table back before clearing g_hook, so no call made after that reaches
  // HookedFull, which dereferences g_hook without a check.
  ~HookScope() {
    brindle_use(g_real);
    g_hook = nullptr;
  }

 private:
  // The table handed to brindle_use; it must outlive every call made through it, which the scope's
  // lifetime ensures.
  internal::Api fake_{};
};

// One model is loaded once for the whole suite and shared by every test; SetUp lowers the abort
// flag so a test's Abort does not leak into the next.
class WhisperTest : public ::testing::Test {
 protected:
  // Order matters: SetLog comes before the first Load, which is the only time the CPU variant is
  // logged, and g_real is set before any HookScope can copy it.
  static void SetUpTestSuite() {
    tmp_ = new fixtures::TempDir("whispercpp-test");
    dir_ = tmp_->path();
    model_path_ = dir_ + "/ggml-tiny-random.bin";
    auto size = testmodels::WriteWhisperModel(model_path_);
    ASSERT_TRUE(size) << size.error().Text();
    // On the heap and reached through a static, so the capture-free writer lambda can append to
    // it.
    log_ = new std::string;
    SetLog(logx::New("engine", logx::WithWriter([](std::string_view line) { log_->append(line); })));
    auto api = internal::Library();
    ASSERT_TRUE(api) << api.error().Text();
    g_real = *api;
    // CPU only; with the two-argument Load, flash attention follows the GPU switch and is off too.
    auto m = Load(model_path_, false);
    ASSERT_TRUE(m) << m.error().Text();
    // Moved to the heap so TearDownTestSuite can close it before the logger and the temporary
    // folder go.
    model_ = new Model(std::move(*m));
  }
  static void TearDownTestSuite() {
    delete model_;
    model_ = nullptr;
    SetLog(nullptr);
    delete log_;
    log_ = nullptr;
    delete tmp_;
    tmp_ = nullptr;
  }
  // A failed ASSERT in SetUpTestSuite leaves model_ null, and this check turns that into a failure
  // of each test.
  void SetUp() override {
    ASSERT_NE(model_, nullptr);
    model_->ClearAbort();
  }

  static fixtures::TempDir* tmp_;
  static std::string dir_;
  static std::string model_path_;
  static Model* model_;
  static std::string* log_;
};
fixtures::TempDir* WhisperTest::tmp_ = nullptr;
std::string WhisperTest::dir_;
std::string WhisperTest::model_path_;
Model* WhisperTest::model_ = nullptr;
std::string* WhisperTest::log_ = nullptr;

// KnownLanguage accepts only the library's codes; "auto" is refused even though Params::Language
// takes it.
TEST_F(WhisperTest, LibraryIsThePinnedBuild) {
  EXPECT_EQ(Version(), "1.9.1");
  const struct {
    const char* code;
    bool known;
  } cases[] = {{"en", true}, {"de", true}, {"yue", true}, {"", false}, {"xx", false}, {"auto", false}};
  for (const auto& c : cases) EXPECT_EQ(KnownLanguage(c.code), c.known) << c.code;
}

// ggml picked one of the CPU variants placed beside the library, and one that uses the vector
// units this processor has: a library without them runs many times slower.
TEST_F(WhisperTest, CpuBackendSuitsTheProcessor) {
  const std::string variant = CpuVariant();
  ASSERT_FALSE(variant.empty());
  // The folder of the loaded whisper library, where the CPU variants must sit.
  const fs::path lib_dir = fs::path(internal::ModulePath()).parent_path();
  EXPECT_TRUE(fs::is_regular_file(lib_dir / ("libggml-cpu-" + variant + ".so"))) << variant;
  // Only on a processor with AVX2 are the slower variants wrong; without AVX2, any present variant
  // passes.
  if (__builtin_cpu_supports("avx2")) {
    for (const char* slow : {"x64", "sse42", "sandybridge", "ivybridge", "piledriver"})
      EXPECT_NE(variant, slow);
  }
  // Logged once, when the back-ends were loaded before the first model.
  const std::string line = "\"event\":\"whispercpp.cpu_backend\",\"variant\":\"" + variant + "\"";
  // The exact fragment of the structured log line written when the back-ends were loaded.
  EXPECT_NE(log_->find(line), std::string::npos) << *log_;
}

// The record as the 1.7 headers declared it, before carry_initial_prompt was added: every member
// after initial_prompt sits 8 bytes early.
struct OldFullParams {
  // Mirrors the members in order, so CheckFullDefaults reads the library's default record at the
  // wrong offsets.
  whisper_sampling_strategy strategy;
  int32_t n_threads, n_max_text_ctx, offset_ms, duration_ms;
  bool translate, no_context, no_timestamps, single_segment, print_special, print_progress, print_realtime,
      print_timestamps;
  bool token_timestamps;
  float thold_pt, thold_ptsum;
  int32_t max_len;
  bool split_on_word;
  int32_t max_tokens;
  bool debug_mode;
  int32_t audio_ctx;
  bool tdrz_enable;
  const char* suppress_regex;
  const char* initial_prompt;
  const whisper_token* prompt_tokens;
  int32_t prompt_n_tokens;
  const char* language;
  bool detect_language, suppress_blank, suppress_nst;
  float temperature, max_initial_ts, length_penalty;
  float temperature_inc, entropy_thold, logprob_thold, no_speech_thold;
  struct {
    int32_t best_of;
  } greedy;
  struct {
    int32_t beam_size;
    float patience;
  } beam_search;
  whisper_new_segment_callback new_segment_callback;
  void* new_segment_callback_user_data;
  whisper_progress_callback progress_callback;
  void* progress_callback_user_data;
  whisper_encoder_begin_callback encoder_begin_callback;
  void* encoder_begin_callback_user_data;
  ggml_abort_callback abort_callback;
  void* abort_callback_user_data;
  whisper_logits_filter_callback logits_filter_callback;
  void* logits_filter_callback_user_data;
  const void* const* grammar_rules;
  size_t n_grammar_rules, i_start_rule;
  float grammar_penalty;
  bool vad;
  const char* vad_model_path;
  whisper_vad_params vad_params;
};
// Pins the mirror's size, so any edit to it shows at compile time.
static_assert(sizeof(OldFullParams) == 296);

// CheckFullDefaults is a template over the record type; the error names the member group it found
// wrong, here greedy.
TEST_F(WhisperTest, LayoutCheckAcceptsOursAndRefusesAShiftedOne) {
  EXPECT_TRUE(internal::CheckFullDefaults<whisper_full_params>(*g_real));
  auto st = internal::CheckFullDefaults<OldFullParams>(*g_real);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with(
      "whispercpp: the whisper library does not match this program (whisper_full_default_params, greedy: "))
      << st.error().Text();
}

// A missing model file and a file that is not a model give the same error text.
TEST_F(WhisperTest, OpenAndLoadFailures) {
  auto lib = internal::OpenLibrary(dir_ + "/no-such-library.so");
  ASSERT_FALSE(lib);
  EXPECT_TRUE(lib.error().Text().starts_with("whispercpp: cannot open the whisper library: "))
      << lib.error().Text();

  const std::string garbage = dir_ + "/garbage.bin";
  std::ofstream(garbage) << "not a whisper model";
  for (const std::string& path : {dir_ + "/missing.bin", garbage}) {
    auto m = Load(path, false);
    ASSERT_FALSE(m) << path;
    EXPECT_EQ(m.error().Text(), "whispercpp: whisper.cpp could not load the model");
  }
}

// Model-file checks pin an exact byte size; the generator can meet any size at or above its own
// and the file must stay a model the library loads.
TEST_F(WhisperTest, GeneratedModelPaddedToAPinnedSizeStillLoads) {
  const std::string path = dir_ + "/padded.bin";
  const uint64_t natural = fs::file_size(model_path_);
  // pad_to asks for an exact byte size at or above the generator's natural one.
  auto size = testmodels::WriteWhisperModel(path, {.pad_to = natural + 12345});
  ASSERT_TRUE(size) << size.error().Text();
  EXPECT_EQ(*size, natural + 12345);
  EXPECT_EQ(fs::file_size(path), natural + 12345);
  // The generated file is readable and writable by its owner only.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  in.read(magic, 4);
  EXPECT_EQ(std::string(magic, 4), "lmgg");
  auto m = Load(path, false);
  EXPECT_TRUE(m) << m.error().Text();

  // A shape the generator refuses gives an error instead of a file.
  EXPECT_FALSE(testmodels::WriteWhisperModel(dir_ + "/bad.bin", {.audio_state = 63, .audio_heads = 2}));
}

// All four combinations of greedy or beam search with token timestamps off or on go through the
// same checks.
TEST_F(WhisperTest, TranscribeReadsSegmentsAndTokens) {
  const auto samples = Tone(6, 440);
  for (const int beam : {1, 5}) {
    for (const bool stamps : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "beam " << beam << " token timestamps " << stamps);
      Params p = Defaults();
      p.BeamSize = beam;
      p.TokenTimestamps = stamps;
      auto segs = model_->Transcribe(samples, p);
      ASSERT_TRUE(segs) << segs.error().Text();
      ASSERT_FALSE(segs->empty());
      size_t tokens = 0;
      bool any_time = false;
      for (const Segment& s : *segs) {
        EXPECT_GE(s.Start, 0);
        EXPECT_LE(s.Start, s.End);
        // A small tolerance allows for rounding in the conversion to seconds.
        EXPECT_LE(s.End, 30.0 + 1e-9);
        EXPECT_GE(s.NoSpeechProb, 0);
        EXPECT_LE(s.NoSpeechProb, 1);
        std::string joined;
        for (const Token& t : s.Tokens) {
          ++tokens;
          EXPECT_GE(t.ID, 0);
          EXPECT_LT(t.ID, kEndOfText) << "special and timestamp tokens are left out";
          EXPECT_GT(t.P, 0);
          EXPECT_LE(t.P, 1);
          EXPECT_LE(t.LogP, 0);
          EXPECT_FALSE(t.Text.empty());
          joined += t.Text;
          if (!stamps) {
            EXPECT_EQ(t.Start, 0);
            EXPECT_EQ(t.End, 0);
          } else {
            EXPECT_LE(t.Start, t.End);
            EXPECT_LE(t.End, 30.0 + 1e-9);
            any_time = any_time || t.End > 0;
          }
        }
        // Joining the token texts must rebuild the segment text, so no text token was dropped.
        EXPECT_EQ(joined, s.Text);
      }
      EXPECT_GT(tokens, 0u);
      if (stamps) {
        EXPECT_TRUE(any_time) << "token timestamps were asked for";
      }
    }
  }
}

// Threads of zero or below become 1; a beam of 1 or less selects greedy and leaves the library's
// beam width at -1; a larger beam selects beam search with that width.
TEST_F(WhisperTest, GlueBuildsTheLibraryParameters) {
  const auto samples = Tone(1, 300);
  const struct {
    int threads, beam;
    int want_threads, want_strategy, want_beam;
  } cases[] = {
      {0, 1, 1, WHISPER_SAMPLING_GREEDY, -1},  // greedy keeps the library's beam width
      {-3, 0, 1, WHISPER_SAMPLING_GREEDY, -1},
      {3, 5, 3, WHISPER_SAMPLING_BEAM_SEARCH, 5},
      {2, 2, 2, WHISPER_SAMPLING_BEAM_SEARCH, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "threads " << c.threads << " beam " << c.beam);
    // A fresh Hook for each case; the scope ends before the checks, so the real table is back.
    Hook hook;
    {
      HookScope scope(hook);
      Params p = Defaults();
      p.Threads = c.threads;
      p.BeamSize = c.beam;
      p.Language = "auto";
      p.TokenTimestamps = false;
      p.NoSpeechThold = 0.25f;
      p.LogprobThold = -0.5f;
      p.EntropyThold = 3.5f;
      p.TemperatureInc = 0.1f;
      // call_real is false, so nothing is decoded; only the parameters handed over are captured.
      ASSERT_TRUE(model_->Transcribe(samples, p));
    }
    const whisper_full_params& got = hook.params;
    EXPECT_EQ(got.n_threads, c.want_threads);
    EXPECT_EQ(got.strategy, c.want_strategy);
    EXPECT_EQ(got.beam_search.beam_size, c.want_beam);
    EXPECT_EQ(hook.language, "auto");
    EXPECT_FALSE(got.translate || got.detect_language || got.single_segment || got.token_timestamps);
    EXPECT_FALSE(got.print_special || got.print_progress || got.print_realtime || got.print_timestamps);
    // no_context holds up the header's promise that a result does not depend on earlier calls.
    EXPECT_TRUE(got.no_context && got.suppress_blank && got.suppress_nst);
    EXPECT_EQ(got.no_speech_thold, 0.25f);
    EXPECT_EQ(got.logprob_thold, -0.5f);
    EXPECT_EQ(got.entropy_thold, 3.5f);
    EXPECT_EQ(got.temperature_inc, 0.1f);
    EXPECT_NE(got.abort_callback, nullptr);
    EXPECT_NE(got.encoder_begin_callback, nullptr);
  }
}

// With the flag raised beforehand, the encoder-begin callback refuses and the library returns 0,
// yet the binding must still report ErrAborted.
TEST_F(WhisperTest, AbortBeforeTheEncoderIsReportedThoughTheLibrarySucceeds) {
  Hook hook;
  hook.call_real = true;
  {
    HookScope scope(hook);
    model_->Abort();
    auto segs = model_->Transcribe(Tone(3, 440), Defaults());
    ASSERT_FALSE(segs);
    EXPECT_TRUE(Is(segs.error(), ErrAborted));
    EXPECT_EQ(hook.code, 0) << "the library ends an encoder-begin refusal with success";
    // The flag stays raised until cleared.
    EXPECT_FALSE(model_->Transcribe(Tone(1, 440), Defaults()));
  }
  // Once the flag is cleared, the same model decodes again.
  model_->ClearAbort();
  EXPECT_TRUE(model_->Transcribe(Tone(3, 440), Defaults()));
}

TEST_F(WhisperTest, AbortFromAnotherThreadStopsARunningRecognition) {
  // Ten minutes is twenty decoding windows: far longer than the abort takes to arrive.
  const auto samples = Tone(600, 220);
  Hook hook;
  hook.call_real = true;
  // Starts as a success, so a failure can only come from the Transcribe call.
  Result<std::vector<Segment>> result = std::vector<Segment>{};
  int encoded_before_abort = 0;
  {
    HookScope scope(hook);
    std::thread worker([&] { result = model_->Transcribe(samples, Defaults()); });
    while (hook.encoded == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The windows begun before the abort, the baseline for the bound below.
    encoded_before_abort = hook.encoded;
    model_->Abort();
    worker.join();
  }
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), ErrAborted)) << result.error().Text();
  // Counted in windows, not seconds, so that a busy machine does not matter: the window under way
  // may finish, no further one starts.
  EXPECT_LE(hook.encoded, encoded_before_abort + 1);

  model_->ClearAbort();
  auto again = model_->Transcribe(Tone(2, 440), Defaults());
  EXPECT_TRUE(again) << again.error().Text();
}

// a and b share their first 30 s and differ only after it; the differing thread counts (2, 0, 1)
// also show that threads do not change the probabilities.
TEST_F(WhisperTest, LanguageProbabilitiesComeFromTheFirst30Seconds) {
  std::vector<float> head = Tone(30, 180, 0.3f);
  std::vector<float> a = head, b = head;
  const auto tail_a = Tone(15, 2000, 0.5f);
  const std::vector<float> tail_b(15 * kRate, 0.0f);
  a.insert(a.end(), tail_a.begin(), tail_a.end());
  b.insert(b.end(), tail_b.begin(), tail_b.end());

  auto pa = model_->DetectLanguage(a, 2);
  ASSERT_TRUE(pa) << pa.error().Text();
  auto pb = model_->DetectLanguage(b, 0);
  ASSERT_TRUE(pb) << pb.error().Text();
  auto ph = model_->DetectLanguage(head, 1);
  ASSERT_TRUE(ph) << ph.error().Text();
  EXPECT_EQ(*pa, *ph);
  EXPECT_EQ(*pb, *ph);
  // ...while different first 30 s give different probabilities, so the equality above is not a
  // model that ignores its input.
  auto pc = model_->DetectLanguage(tail_a, 1);
  ASSERT_TRUE(pc) << pc.error().Text();
  EXPECT_NE(*pc, *ph);

  // The map holds one entry per language the library knows, 100 in all.
  EXPECT_EQ(pa->size(), 100u);
  double sum = 0;
  for (const auto& [code, p] : *pa) {
    EXPECT_TRUE(KnownLanguage(code)) << code;
    EXPECT_GE(p, 0);
    sum += p;
  }
  // The probabilities form a distribution, summing to 1 within rounding.
  EXPECT_NEAR(sum, 1.0, 1e-3);

  // Unlike Transcribe, which succeeds on an empty buffer, language detection refuses one.
  auto empty = model_->DetectLanguage({}, 1);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "whispercpp: no audio to detect the language of");
}

// Closing twice, and Abort or ClearAbort on a closed model, must do nothing harmful; both calls
// then fail with "model closed", and so does the moved-from model.
TEST_F(WhisperTest, EmptyBufferAndClosedModel) {
  auto none = model_->Transcribe({}, Defaults());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto m = Load(model_path_, false);
  ASSERT_TRUE(m) << m.error().Text();
  Model moved = std::move(*m);
  moved.Close();
  moved.Close();
  moved.Abort();
  moved.ClearAbort();
  const auto samples = Tone(1, 440);
  auto t = moved.Transcribe(samples, Defaults());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "whispercpp: model closed");
  auto d = moved.DetectLanguage(samples, 1);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "whispercpp: model closed");
  auto e = m->Transcribe(samples, Defaults());  // the moved-from model is closed too
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "whispercpp: model closed");
}

}  // namespace
}  // namespace quillon::whispercpp
