#include "tests/models/whisper_model.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <tuple>
#include <vector>

#include "common/io/io.h"

namespace quillon::testmodels {
namespace {

constexpr uint32_t kMagic = 0x67676d6c;  // "ggml", stored little-endian as "lmgg"
constexpr int32_t kTextTokens = 50257;   // ordinary tokens; the rest are named by the loader
constexpr int32_t kBlankToken = 220;     // the decoder looks up " " when suppressing blanks
constexpr int32_t kEndOfText = 50257;    // in a multilingual vocabulary
constexpr float kEndGain = 6.0f;
constexpr float kEndBias = 2.0f;
constexpr float kSteeredLogits = 8.0f;
constexpr float kSteeredPosition = 10.0f;
constexpr float kSteeredEnd = 300.0f;
constexpr int32_t kAudioCtx = 1500;
constexpr int32_t kTextCtx = 448;
constexpr int32_t kFftBins = 201;
constexpr int32_t kFtypeF16 = 1;
// ggml's "mostly q5_0" file type, with its quantisation version (2) times 1000 added as whisper.cpp
// writes it.
constexpr int32_t kFtypeQ5_0 = 8 + 2 * 1000;
constexpr int32_t kTypeF32 = 0;
constexpr int32_t kTypeF16 = 1;
constexpr int32_t kTypeQ5_0 = 6;
constexpr int32_t kQ5Block = 32;  // values per q5_0 block: a 16-bit scale, 4 bytes of high bits, 16 of low

class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
  // Uniform in [-1, 1).
  float Next() {
    s_ += 0x9E3779B97F4A7C15ull;
    uint64_t z = s_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<float>(static_cast<double>(z >> 11) / 9007199254740992.0 * 2.0 - 1.0);
  }

 private:
  uint64_t s_;
};

uint16_t ToHalf(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  const uint32_t sign = (x >> 16) & 0x8000u;
  const int32_t exp = static_cast<int32_t>((x >> 23) & 0xff) - 127 + 15;
  uint32_t mant = x & 0x7fffffu;
  if (exp <= 0) {
    if (exp < -10) return static_cast<uint16_t>(sign);
    mant |= 0x800000u;
    const int shift = 14 - exp;
    uint32_t half = mant >> shift;
    if ((mant >> (shift - 1)) & 1u) half += 1;  // round half up is close enough for random data
    return static_cast<uint16_t>(sign | half);
  }
  if (exp >= 31) return static_cast<uint16_t>(sign | 0x7c00u);
  uint32_t half = sign | (static_cast<uint32_t>(exp) << 10) | (mant >> 13);
  if (mant & 0x1000u) half += 1;
  return static_cast<uint16_t>(half);
}

class Out {
 public:
  void U8(uint8_t v) { Raw(&v, 1); }
  void I32(int32_t v) { Raw(&v, 4); }
  void U32(uint32_t v) { Raw(&v, 4); }
  void F32(float v) { Raw(&v, 4); }
  void F16(float v) {
    const uint16_t h = ToHalf(v);
    Raw(&h, 2);
  }
  void Bytes(const std::string& s) { buf_.append(s); }
  void Raw(const void* p, size_t n) { buf_.append(static_cast<const char*>(p), n); }
  std::string& Buf() { return buf_; }

 private:
  std::string buf_;
};

enum class Fill { kRandom, kOnes, kZeros };

// One block of 32 values in ggml's q5_0 form: value = scale × (q − 16), q of 5 bits.
void WriteQ5_0(Out& out, const float* x) {
  float amax = 0, max = 0;
  for (int j = 0; j < kQ5Block; ++j) {
    if (std::abs(x[j]) > amax) {
      amax = std::abs(x[j]);
      max = x[j];
    }
  }
  const float d = max / -16;
  const float id = d != 0 ? 1 / d : 0;
  uint32_t qh = 0;
  uint8_t qs[kQ5Block / 2];
  for (int j = 0; j < kQ5Block / 2; ++j) {
    const auto q0 = static_cast<uint8_t>(std::min(31, static_cast<int>(x[j] * id + 16.5f)));
    const auto q1 = static_cast<uint8_t>(std::min(31, static_cast<int>(x[j + kQ5Block / 2] * id + 16.5f)));
    qs[j] = static_cast<uint8_t>((q0 & 0x0f) | ((q1 & 0x0f) << 4));
    qh |= static_cast<uint32_t>((q0 & 0x10) >> 4) << j;
    qh |= static_cast<uint32_t>((q1 & 0x10) >> 4) << (j + kQ5Block / 2);
  }
  out.F16(d);
  out.U32(qh);
  for (uint8_t b : qs) out.U8(b);
}

struct TensorWriter {
  Out& out;
  Rng& rng;
  int32_t matrix_type = kTypeF16;  // of the large weight matrices

  void Head(const std::string& name, const std::vector<int32_t>& ne, int32_t type) {
    out.I32(static_cast<int32_t>(ne.size()));
    out.I32(static_cast<int32_t>(name.size()));
    out.I32(type);
    for (int32_t d : ne) out.I32(d);
    out.Bytes(name);
  }

  // Values row by row (row = ne[0] values, a multiple of 32), quantised in blocks.
  template <class Value>
  void WriteQ5_0Rows(const std::string& name, const std::vector<int32_t>& ne, Value value) {
    Head(name, ne, kTypeQ5_0);
    int64_t count = 1;
    for (int32_t d : ne) count *= d;
    float block[kQ5Block];
    for (int64_t i = 0; i < count; i += kQ5Block) {
      for (int j = 0; j < kQ5Block; ++j) block[j] = value(i + j);
      WriteQ5_0(out, block);
    }
  }

  // ne is in ggml order: ne[0] is the contiguous dimension.
  void Write(const std::string& name, std::vector<int32_t> ne, int32_t type, Fill fill, float scale) {
    if (type == kTypeQ5_0) {
      WriteQ5_0Rows(name, ne, [&](int64_t) { return rng.Next() * scale; });
      return;
    }
    Head(name, ne, type);
    int64_t count = 1;
    for (int32_t d : ne) count *= d;
    for (int64_t i = 0; i < count; ++i) {
      float v = 0;
      switch (fill) {
        case Fill::kRandom:
          v = rng.Next() * scale;
          break;
        case Fill::kOnes:
          v = 1;
          break;
        case Fill::kZeros:
          v = 0;
          break;
      }
      if (type == kTypeF16) {
        out.F16(v);
      } else {
        out.F32(v);
      }
    }
  }

  void Norm(const std::string& prefix, int32_t n) {
    Write(prefix + ".weight", {n}, kTypeF32, Fill::kOnes, 0);
    Write(prefix + ".bias", {n}, kTypeF32, Fill::kZeros, 0);
  }

  void Matrix(const std::string& prefix, int32_t in, int32_t out_dim, bool bias) {
    Write(prefix + ".weight", {in, out_dim}, matrix_type, Fill::kRandom,
          1.0f / std::sqrt(static_cast<float>(in)));
    if (bias) Write(prefix + ".bias", {out_dim}, kTypeF32, Fill::kRandom, 0.02f);
  }

  void Attention(const std::string& prefix, int32_t n) {
    Matrix(prefix + ".query", n, n, true);
    Matrix(prefix + ".key", n, n, false);
    Matrix(prefix + ".value", n, n, true);
    Matrix(prefix + ".out", n, n, true);
  }

  void Block(const std::string& prefix, int32_t n, bool cross) {
    Norm(prefix + ".mlp_ln", n);
    Matrix(prefix + ".mlp.0", n, 4 * n, true);
    Matrix(prefix + ".mlp.2", 4 * n, n, true);
    Norm(prefix + ".attn_ln", n);
    Attention(prefix + ".attn", n);
    if (cross) {
      Norm(prefix + ".cross_attn_ln", n);
      Attention(prefix + ".cross_attn", n);
    }
  }
};

std::string Word(int32_t id) {
  if (id == kBlankToken) return " ";
  // Half the tokens start a word, like the real vocabulary's leading-space tokens.
  return fmt::format("{}w{}", id % 2 == 0 ? " " : "", id);
}

Status WriteAll(const std::string& path, const std::string& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
  if (auto st = io::WriteAll(fd, data); !st) {
    ::close(fd);
    return Fail(Error::FromErrno(io::ErrnoOf(st.error()), "write " + path));
  }
  if (::close(fd) != 0) return Fail(Error::FromErrno(errno, "close " + path));
  return {};
}

// Encoder and decoder of one width and depth, as in the models before large-v3-turbo.
WhisperModelOptions Symmetric(int32_t state, int32_t heads, int32_t layers) {
  return {.audio_state = state,
          .audio_heads = heads,
          .audio_layers = layers,
          .text_state = state,
          .text_heads = heads,
          .text_layers = layers};
}

}  // namespace

WhisperModelOptions TinyModel() { return Symmetric(384, 6, 4); }
WhisperModelOptions BaseModel() { return Symmetric(512, 8, 6); }

WhisperModelOptions LargeV3TurboModel() {
  return {.audio_state = 1280,
          .audio_heads = 20,
          .audio_layers = 32,
          .text_state = 1280,
          .text_heads = 20,
          .text_layers = 4,
          .mels = 128,
          .vocab = 51866,
          .weights = WeightType::Q5_0};
}

Result<uint64_t> WriteWhisperModel(const std::string& path, const WhisperModelOptions& o) {
  for (auto [state, heads, layers] : {std::tuple{o.audio_state, o.audio_heads, o.audio_layers},
                                      std::tuple{o.text_state, o.text_heads, o.text_layers}}) {
    if (state <= 0 || heads <= 0 || layers <= 0 || state % heads != 0) {
      return Fail("testmodels: model widths must be positive and divisible by the head count");
    }
  }
  const bool q5 = o.weights == WeightType::Q5_0;
  if (q5 && (o.audio_state % kQ5Block != 0 || o.text_state % kQ5Block != 0)) {
    return Fail("testmodels: q5_0 weights need widths that are multiples of 32");
  }
  // 99 or 100 language tokens: the two multilingual vocabularies whisper.cpp knows.
  if (o.mels <= 0 || o.vocab < 51865 || o.vocab > 51866) {
    return Fail("testmodels: mel bands or vocabulary out of range");
  }
  const int32_t mels = o.mels;
  const int32_t vocab = o.vocab;
  Out out;
  Rng rng(o.seed);
  out.U32(kMagic);
  for (int32_t v : {vocab, kAudioCtx, o.audio_state, o.audio_heads, o.audio_layers, kTextCtx, o.text_state,
                    o.text_heads, o.text_layers, mels, q5 ? kFtypeQ5_0 : kFtypeF16}) {
    out.I32(v);
  }

  // Triangular filters spread evenly over the FFT bins: any non-negative bank works for a random
  // model, but a plausible one keeps the log-mel values in the range real audio produces.
  out.I32(mels);
  out.I32(kFftBins);
  for (int32_t m = 0; m < mels; ++m) {
    const double centre = 1.0 + (m + 1) * (kFftBins - 2.0) / (mels + 1);
    const double width = (kFftBins - 2.0) / (mels + 1);
    for (int32_t b = 0; b < kFftBins; ++b) {
      const double d = std::abs(b - centre) / width;
      out.F32(d < 1 ? static_cast<float>((1 - d) * 0.01) : 0.0f);
    }
  }

  out.I32(kTextTokens);
  size_t last_len_at = 0;
  for (int32_t i = 0; i < kTextTokens; ++i) {
    const std::string w = Word(i);
    if (i == kTextTokens - 1) last_len_at = out.Buf().size();
    out.U32(static_cast<uint32_t>(w.size()));
    out.Bytes(w);
  }
  const size_t vocab_end = out.Buf().size();

  TensorWriter t{out, rng, q5 ? kTypeQ5_0 : kTypeF16};
  t.Write("encoder.positional_embedding", {o.audio_state, kAudioCtx}, kTypeF32, Fill::kRandom, 0.1f);
  t.Write("encoder.conv1.weight", {3, mels, o.audio_state}, kTypeF16, Fill::kRandom,
          1.0f / std::sqrt(3.0f * static_cast<float>(mels)));
  t.Write("encoder.conv1.bias", {1, o.audio_state}, kTypeF32, Fill::kRandom, 0.02f);
  t.Write("encoder.conv2.weight", {3, o.audio_state, o.audio_state}, kTypeF16, Fill::kRandom,
          1.0f / std::sqrt(3.0f * static_cast<float>(o.audio_state)));
  t.Write("encoder.conv2.bias", {1, o.audio_state}, kTypeF32, Fill::kRandom, 0.02f);
  t.Norm("encoder.ln_post", o.audio_state);
  for (int32_t i = 0; i < o.audio_layers; ++i)
    t.Block(fmt::format("encoder.blocks.{}", i), o.audio_state, false);

  const bool steered = o.text_tokens > 0;
  if (!steered) {
    t.Write("decoder.positional_embedding", {o.text_state, kTextCtx}, kTypeF32, Fill::kRandom, 0.1f);
  }
  // Random logits would make the end-of-text token as rare as any other (1 in 51,865), so every
  // window would decode to the length limit and through every fallback temperature. Pointing the
  // end-of-text embedding along the final norm's bias makes it likely after a few tokens, which
  // keeps a recognition short and its segments small. The other embeddings shrink with the width
  // so that their logits keep the spread they have at width 64, below the end-of-text one.
  std::vector<float> direction(o.text_state);
  float norm = 0;
  for (float& v : direction) {
    v = rng.Next();
    norm += v * v;
  }
  for (float& v : direction) v /= std::sqrt(norm);
  const float width = static_cast<float>(o.text_state);
  // Steered: the other logits spread wide (standard deviation kSteeredLogits), so that one token
  // is clearly the most likely at every step and the decoder is as sure as a trained one.
  const float spread = steered ? kSteeredLogits * std::sqrt(3.0f / width) : 0.5f * std::sqrt(64.0f / width);
  const std::string embedding = "decoder.token_embedding.weight";
  if (q5) {
    t.WriteQ5_0Rows(embedding, {o.text_state, vocab}, [&](int64_t i) {
      const int64_t tok = i / o.text_state;
      return tok == kEndOfText ? direction[static_cast<size_t>(i % o.text_state)] * kEndGain
                               : rng.Next() * spread;
    });
  } else {
    t.Head(embedding, {o.text_state, vocab}, kTypeF16);
    for (int32_t tok = 0; tok < vocab; ++tok) {
      for (int32_t i = 0; i < o.text_state; ++i) {
        out.F16(tok == kEndOfText ? direction[i] * kEndGain : rng.Next() * spread);
      }
    }
  }
  t.Write("decoder.ln.weight", {o.text_state}, kTypeF32, Fill::kOnes, 0);
  t.Head("decoder.ln.bias", {o.text_state}, kTypeF32);
  for (float v : direction) out.F32(v * kEndBias);
  if (steered) {
    // Positions of the prompt (start, language, task), the first time stamp and the text get
    // random rows large enough to change the most likely token from one step to the next, so the
    // text does not repeat itself; from there on the rows point along the end-of-text direction,
    // which then outweighs everything else in the final norm.
    t.Head("decoder.positional_embedding", {o.text_state, kTextCtx}, kTypeF32);
    for (int32_t pos = 0; pos < kTextCtx; ++pos) {
      for (int32_t i = 0; i < o.text_state; ++i) {
        out.F32(pos < 4 + o.text_tokens ? rng.Next() * kSteeredPosition
                                        : direction[static_cast<size_t>(i)] * kSteeredEnd);
      }
    }
  }
  for (int32_t i = 0; i < o.text_layers; ++i)
    t.Block(fmt::format("decoder.blocks.{}", i), o.text_state, true);

  std::string& data = out.Buf();
  if (o.pad_to > data.size()) {
    const size_t extra = o.pad_to - data.size();
    uint32_t len;
    std::memcpy(&len, data.data() + last_len_at, 4);
    if (extra > UINT32_MAX - len) return Fail("testmodels: padding too large");
    len += static_cast<uint32_t>(extra);
    std::memcpy(data.data() + last_len_at, &len, 4);
    data.insert(vocab_end, extra, 'p');
  }
  if (auto st = WriteAll(path, data); !st) return Fail(st.error());
  return static_cast<uint64_t>(data.size());
}

}  // namespace quillon::testmodels
