// The encoder hook against a dispatch library built by the tests (fake_dispatch.cpp), and the
// half-precision conversions it relies on.
#include <dlfcn.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "speechlib/quendrix/dispatch.h"
#include "speechlib/quendrix/fp16.h"
#include "speechlib/quendrix/hook.h"
#include "speechlib/quendrix/ports.h"
#include "tests/fixtures/audio_fixture.h"
#include "tests/fixtures/tempdir.h"

namespace quillon::quendrix {
namespace {

namespace fs = std::filesystem;
namespace fx = quillon::fixtures;

// ---- half precision

// GCC's _Float16 converts with the hardware's round-to-nearest-even: the oracle.
uint16_t OracleHalf(float f) { return std::bit_cast<uint16_t>(static_cast<_Float16>(f)); }

// Walks all 65536 patterns. Each non-NaN half must widen to exactly the float bits of _Float16 and
// narrow back to itself, which covers zeros, subnormals and infinities. NaNs need only stay NaN,
// since FloatToHalf maps every NaN to 0x7e00 plus the sign.
TEST(Fp16, EveryHalfConvertsExactlyAndBack) {
  for (uint32_t h = 0; h <= 0xffff; ++h) {
    const auto half = static_cast<uint16_t>(h);
    const float f = HalfToFloat(half);
    if (std::isnan(f)) {
      EXPECT_TRUE(std::isnan(static_cast<float>(std::bit_cast<_Float16>(half)))) << std::hex << h;
      EXPECT_TRUE(std::isnan(HalfToFloat(FloatToHalf(f)))) << std::hex << h;
      continue;
    }
    ASSERT_EQ(std::bit_cast<uint32_t>(f),
              std::bit_cast<uint32_t>(static_cast<float>(std::bit_cast<_Float16>(half))))
        << std::hex << h;
    ASSERT_EQ(FloatToHalf(f), half) << std::hex << h;
  }
}

TEST(Fp16, RoundsToNearestTiesToEven) {
  struct Case {
    float in;
    uint16_t want;
  };
  // Trace of the second case: the float's mantissa bits below bit 13 are 0x1000, and bit 13 is
  // set, so odd is 1. Then 0x1000 + 0xfff + 1 carries into bit 13 of the kept part, and 0x3c01
  // becomes 0x3c02.
  const Case cases[] = {
      {1.0f + 0x1p-11f, 0x3c00},             // tie between 1 and the next: the even one, 1
      {1.0f + 3 * 0x1p-11f, 0x3c02},         // tie between odd and even: up to even
      {1.0f + 0x1p-11f + 0x1p-20f, 0x3c01},  // just past the tie: up
      {65504.0f, 0x7bff},                    // largest finite
      {65519.99f, 0x7bff},                   // below the midpoint to infinity
      {65520.0f, 0x7c00},                    // the midpoint rounds to the even neighbour: infinity
      {1e9f, 0x7c00},
      {-1e9f, 0xfc00},
      {0x1p-24f, 0x0001},      // smallest subnormal
      {0x1p-25f, 0x0000},      // half of it: tie, to even zero
      {3 * 0x1p-26f, 0x0001},  // 0.75 of it: up
      {0x1p-14f, 0x0400},      // smallest normal
      {-0.0f, 0x8000},
      {std::numeric_limits<float>::infinity(), 0x7c00},
  };
  // Each case is checked against both the written pattern and the hardware, so an error in either
  // would show.
  for (const Case& c : cases) {
    EXPECT_EQ(FloatToHalf(c.in), c.want) << c.in;
    EXPECT_EQ(FloatToHalf(c.in), OracleHalf(c.in)) << c.in;
  }
  // For NaN only the class is fixed: an all-ones exponent with a nonzero mantissa.
  EXPECT_EQ(FloatToHalf(std::numeric_limits<float>::quiet_NaN()) & 0x7c00, 0x7c00);
  EXPECT_NE(FloatToHalf(std::numeric_limits<float>::quiet_NaN()) & 0x3ff, 0);
}

TEST(Fp16, MatchesTheHardwareOnRandomFloats) {
  // The fixed seed makes a failure repeatable. Random 32-bit patterns reach every exponent,
  // including the overflow and subnormal paths.
  std::mt19937 rng(7);
  for (int i = 0; i < 2'000'000; ++i) {
    const float f = std::bit_cast<float>(static_cast<uint32_t>(rng()));
    if (std::isnan(f)) continue;
    ASSERT_EQ(FloatToHalf(f), OracleHalf(f)) << std::hexfloat << f;
  }
}

// ---- ports.txt

TEST(Ports, ReadsThreeLinesOfNameAndCount) {
  // Shows what the parser tolerates: CRLF endings, leading and trailing blanks, tabs, and a fourth
  // line that is never read.
  const auto p = ParsePorts("mel_in 384000\r\npos_in 1920000\n  enc_out\t1920000  \nignored line\n");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->mel.name, "mel_in");
  EXPECT_EQ(p->mel.count, 384000u);
  EXPECT_EQ(p->pos.name, "pos_in");
  EXPECT_EQ(p->out.name, "enc_out");
  EXPECT_EQ(p->out.count, 1920000u);
}

TEST(Ports, RefusesLinesWithoutNameAndCount) {
  const std::string long_name(256, 'n');
  // With a 64-bit size_t, 9223372036854775808 parses as a count, but twice it exceeds SIZE_MAX, so
  // ParseLine refuses it.
  const std::string refused[] = {
      "",
      "mel 1\npos 2\n",                            // two lines
      "mel 1\n\npos 2\nout 3\n",                   // a blank line is a line
      "mel 1\npos\nout 3\n",                       // no count
      "mel x1\npos 2\nout 3\n",                    // not a number
      "mel -1\npos 2\nout 3\n",                    // no sign
      "mel 12ab\npos 2\nout 3\n",                  // trailing letters
      "mel 1\npos 2\nout 18446744073709551616\n",  // does not fit
      "mel 1\npos 9223372036854775808\nout 3\n",   // its size in bytes does not fit
      long_name + " 1\npos 2\nout 3\n",
  };
  for (const std::string& text : refused) EXPECT_FALSE(ParsePorts(text).has_value()) << text;
  // A 255-character name is the longest accepted, and a last line without '\n' still counts.
  EXPECT_TRUE(ParsePorts(std::string(255, 'n') + " 1\npos 2\nout 3").has_value());
}

// ---- loading and encoding against the fake dispatch library

using JournalFn = const char* (*)();
using ResetFn = void (*)();

// Holds the fake library open for the whole test, so that its journal outlives every hook's own
// dlclose.
class Journal {
 public:
  // Opens the same library file the hook will dlopen. Because loading is reference-counted, each
  // hook's dlclose leaves it loaded and g_journal intact.
  Journal() {
    handle_ = dlopen(QUENDRIX_FAKE_DISPATCH, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle_, nullptr) << dlerror();
    journal_ = reinterpret_cast<JournalFn>(dlsym(handle_, "fake_dispatch_journal"));
    reset_ = reinterpret_cast<ResetFn>(dlsym(handle_, "fake_dispatch_reset"));
    reset_();
  }
  ~Journal() { dlclose(handle_); }
  // Returns and clears the journal, so each check sees only the calls made since the previous
  // Take.
  std::string Take() {
    std::string s = journal_();
    reset_();
    return s;
  }

 private:
  void* handle_ = nullptr;
  JournalFn journal_ = nullptr;
  ResetFn reset_ = nullptr;
};

// The values' raw bytes in machine order, the layout Init copies pos.f16 from.
std::string Halves(const std::vector<uint16_t>& v) {
  std::string s(v.size() * 2, '\0');
  std::memcpy(s.data(), v.data(), s.size());
  return s;
}

class Hook : public ::testing::Test {
 protected:
  // Both variables are set up front, so each test removes or changes only the one it is about.
  // Error output is captured into stderr_ instead of the process stream.
  void SetUp() override {
    dir_ = tmp_.path();
    vars_["QUENDRIX_ENCODER"] = dir_;
    vars_["QUENDRIX_DYLIB"] = QUENDRIX_FAKE_DISPATCH;
    env_.getenv = [this](const char* name) -> const char* {
      const auto it = vars_.find(name);
      return it == vars_.end() ? nullptr : it->second.c_str();
    };
    env_.write_stderr = [this](std::string_view m) { stderr_ += m; };
  }

  // An encoder folder for the counts, with pos.f16 holding pos_values.
  void Prepare(size_t mel, size_t out, const std::vector<uint16_t>& pos_values) {
    // The pos count is taken from the vector, so ports.txt and pos.f16 agree unless a test
    // overwrites one of them.
    Write("ports.txt", fmt::format("mel_in {}\npos_in {}\nenc_out {}\n", mel, pos_values.size(), out));
    // Any text other than "fail" compiles in the test library.
    Write("model.mil", "program");
    Write("pos.f16", Halves(pos_values));
  }
  void Write(const std::string& name, const std::string& bytes) {
    ASSERT_TRUE(fx::WriteFile(dir_ + "/" + name, bytes).has_value());
  }

  // Clears both captures first. Log lines are prefixed "E " or "I " by level, so one string
  // records both order and level.
  StateHook Load(Counts model) {
    log_.clear();
    stderr_.clear();
    return LoadForState("whisper_init_state", model, env_, [this](LogLevel level, std::string_view m) {
      log_ += (level == LogLevel::kError ? "E " : "I ") + std::string(m);
    });
  }

  fixtures::TempDir tmp_{"quendrix-test"};
  std::string dir_;
  std::map<std::string, std::string> vars_;
  Env env_;
  std::string stderr_;
  std::string log_;
  Journal journal_;
};

// The empty journal shows that the dispatch library was never even asked to compile.
TEST_F(Hook, UnsetEncoderVariableMeansNoHookAndNoMessage) {
  vars_.erase("QUENDRIX_ENCODER");
  const StateHook s = Load({12, 6});
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.hook, nullptr);
  EXPECT_EQ(log_, "");
  EXPECT_EQ(stderr_, "");
  EXPECT_EQ(journal_.Take(), "");
}

TEST_F(Hook, EveryLoadingFailureFailsTheStateWithItsMessage) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string message;  // "" for a failure without a message
  };
  const std::vector<uint16_t> pos = {0x3c00, 0x4000, 0x4200};
  // Every case expects the same three log lines and differs only in its stderr message. The "two
  // lines" case has no message, since ParsePorts reports nothing.
  const Case cases[] = {
      {"no dispatch variable", [&] { vars_.erase("QUENDRIX_DYLIB"); },
       "quendrix: set QUENDRIX_DYLIB to libane_e5rt_dispatch.dylib\n"},
      {"missing entry point", [&] { vars_["QUENDRIX_DYLIB"] = QUENDRIX_FAKE_DISPATCH_NO_RELEASE; },
       std::string("quendrix: the dispatch library lacks ") + dispatch::kRelease + "\n"},
      {"no ports.txt", [] {}, "quendrix: no ports.txt in " + dir_ + "\n"},
      {"two lines", [&] { Write("ports.txt", "mel_in 12\npos_in 3\n"); }, ""},
      {"output count of another model", [&] { Prepare(12, 7, pos); },
       "quendrix: ports.txt output count 7 != 6\n"},
      {"mel count of another model", [&] { Prepare(16, 6, pos); },
       "quendrix: ports.txt mel count 16 != 12\n"},
      {"program does not compile",
       [&] {
         // ports.txt passes its checks, so the failure comes from compile itself.
         Prepare(12, 6, pos);
         Write("model.mil", "fail");
       },
       "quendrix: compile failed\n"},
      {"pos.f16 one value short",
       [&] {
         Prepare(12, 6, pos);
         // Four bytes where ports.txt announces three values, six bytes.
         Write("pos.f16", Halves({0x3c00, 0x4000}));
       },
       "quendrix: pos.f16 read failed\n"},
      {"pos.f16 missing",
       [&] {
         Prepare(12, 6, pos);
         fs::remove(dir_ + "/pos.f16");
       },
       "quendrix: pos.f16 read failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder and the complete test library, so no case depends on
    // the one before.
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
    vars_["QUENDRIX_DYLIB"] = QUENDRIX_FAKE_DISPATCH;
    c.arrange();
    const StateHook s = Load({12, 6});
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.hook, nullptr);
    EXPECT_EQ(stderr_, c.message);
    EXPECT_EQ(log_, "I whisper_init_state: loading Quendrix encoder from '" + dir_ +
                        "'\n"
                        "I whisper_init_state: compiling for the ANE (one time) ...\n"
                        "E whisper_init_state: failed to load Quendrix encoder from '" +
                        dir_ + "'\n");
    // Discards this case's calls so they do not show up in the next one.
    journal_.Take();
  }
}

TEST_F(Hook, MismatchedFolderIsRefusedBeforeAnythingRuns) {
  // A folder prepared for a smaller encoder output than the model's tensor: refused before the
  // program is compiled, so nothing is ever written into the tensor.
  const Counts turbo = ModelCounts(128, 1500, 1280);
  // 128 x 2 x 1500 and 1500 x 1280.
  EXPECT_EQ(turbo.mel, 384000u);
  EXPECT_EQ(turbo.out, 1920000u);
  // The folder announces 3840000 output values against the model's 1920000.
  Prepare(turbo.mel, 2 * turbo.out, {0x3c00});
  const StateHook s = Load(turbo);
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(stderr_, "quendrix: ports.txt output count 3840000 != 1920000\n");
  // An empty journal means compile was never called, so no program exists that could write into
  // the tensor.
  EXPECT_EQ(journal_.Take(), "");
}

TEST_F(Hook, DispatchLibraryFailuresNameTheLoaderError) {
  // The expected wording is the system loader's dlerror text for a missing file.
  vars_["QUENDRIX_DYLIB"] = "/nonexistent/libane_e5rt_dispatch.so";
  EXPECT_FALSE(Load({12, 6}).ok);
  EXPECT_TRUE(
      stderr_.starts_with("quendrix: dlopen(/nonexistent/libane_e5rt_dispatch.so) failed: "
                          "/nonexistent/libane_e5rt_dispatch.so: cannot open shared object file"))
      << stderr_;
  // Immediate binding: a library with a reference nothing resolves fails at opening, not later
  // in the middle of an encoder pass.
  vars_["QUENDRIX_DYLIB"] = QUENDRIX_FAKE_DISPATCH_UNRESOLVED;
  // This library opens only because of its unresolved reference, and RTLD_NOW makes that reference
  // fail at opening.
  EXPECT_FALSE(Load({12, 6}).ok);
  EXPECT_NE(stderr_.find("undefined symbol: fake_dispatch_nowhere"), std::string::npos) << stderr_;
  EXPECT_TRUE(stderr_.starts_with(std::string("quendrix: dlopen(") + QUENDRIX_FAKE_DISPATCH_UNRESOLVED +
                                  ") failed: "));
}

TEST_F(Hook, LoadsCompilesAndEncodesInOrder) {
  Prepare(12, 6, {0x3c00, 0x4000, 0x4200});
  const StateHook s = Load({12, 6});
  ASSERT_TRUE(s.ok) << stderr_;
  ASSERT_NE(s.hook, nullptr);
  EXPECT_EQ(stderr_, "quendrix: encoder ready (mel=mel_in pos=pos_in out=enc_out)\n");
  EXPECT_EQ(log_, "I whisper_init_state: loading Quendrix encoder from '" + dir_ +
                      "'\n"
                      "I whisper_init_state: compiling for the ANE (one time) ...\n"
                      "I whisper_init_state: Quendrix encoder loaded\n");
  // Byte sizes are twice the counts: mel 12 gives 24, pos 3 gives 6, out 6 gives 12. The
  // positional input is set once, right after compiling.
  EXPECT_EQ(journal_.Take(), "compile " + dir_ + "/model.mil " + dir_ +
                                 "/cache 4 in:mel_in:24 in:pos_in:6 out:enc_out:12\n"
                                 "set_input pos_in 3 [3c00,4000,4200]\n");
  // Local visibility: the library's names do not leak into the process's global scope.
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "ane_e5rt_program_compile"), nullptr);

  // 4 frames x 3 bins; the fake answers with the mel repeated, so each output is the float
  // rounded to half precision and back.
  const std::vector<float> mel = {0.0f, 1.0f, -2.5f, 0.1f, 65519.0f, 1e-7f, 1.0f + 0x1p-11f,
                                  3.0f, 4.0f, 5.0f,  6.0f, 7.0f};
  std::vector<float> out(6, -1.0f);
  stderr_.clear();
  ASSERT_TRUE(Encode(s.hook, 4, 3, mel.data(), out.data(), env_));
  EXPECT_EQ(stderr_, "");
  // The journal shows at most four values. 0, 1 and -2.5 are exact in half precision, and 0.1
  // rounds to 0x2e66.
  EXPECT_EQ(journal_.Take(),
            "set_input mel_in 12 [0000,3c00,c100,2e66]\n"
            "execute\n"
            "get_output enc_out 6\n");
  // The output holds six values, and the test program repeats the mel from the start, so out[i]
  // comes from mel[i].
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], HalfToFloat(FloatToHalf(mel[i]))) << i;
  // 0x2e66 is 1638 x 2^-14, which is 0.0999755859375.
  EXPECT_EQ(out[3], 0.0999755859375f);
  // 65519 is below the midpoint 65520, so it rounds down to the largest finite half.
  EXPECT_EQ(out[4], 65504.0f);
  // 1e-7 is about 1.68 units of 2^-24, so it rounds to 2 x 2^-24, that is 2^-23.
  EXPECT_EQ(out[5], 1.1920928955078125e-07f);

  // Every pass exchanges the mel and the output again; the positional input stays.
  ASSERT_TRUE(Encode(s.hook, 3, 4, mel.data(), out.data(), env_));
  EXPECT_EQ(journal_.Take(), "set_input mel_in 12 [0000,3c00,c100,2e66]\nexecute\nget_output enc_out 6\n");

  whisper_quendrix_free(s.hook);
  // The Journal's own handle keeps the library loaded, so release is still recorded after the
  // hook's dlclose.
  EXPECT_EQ(journal_.Take(), "release\n");
}

TEST_F(Hook, MelOfTheWrongSizeFailsThePassAndWritesNothing) {
  const Counts turbo = ModelCounts(128, 1500, 1280);
  Prepare(turbo.mel, turbo.out, {0x3c00});
  const StateHook s = Load(turbo);
  ASSERT_TRUE(s.ok) << stderr_;
  journal_.Take();
  stderr_.clear();

  // 80 x 3000 = 240000 values, against the 384000 the encoder was compiled for.
  const std::vector<float> mel(80 * 3000, 0.5f);
  std::vector<float> out(turbo.out, -7.0f);
  EXPECT_FALSE(Encode(s.hook, 3000, 80, mel.data(), out.data(), env_));
  EXPECT_EQ(stderr_, "quendrix: mel size 240000 != 384000\n");
  // Nothing reached the program, and the -7 fill proves out was never written.
  EXPECT_EQ(journal_.Take(), "");
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == -7.0f; }));

  stderr_.clear();
  // Negative dimensions report a size of 0, not their positive product.
  EXPECT_FALSE(Encode(s.hook, -3000, -128, mel.data(), out.data(), env_));
  EXPECT_EQ(stderr_, "quendrix: mel size 0 != 384000\n");
  whisper_quendrix_free(s.hook);
}

TEST_F(Hook, CFunctionsUseTheProcessEnvironment) {
  Prepare(12, 6, {0x3c00});
  ASSERT_EQ(::setenv("QUENDRIX_DYLIB", QUENDRIX_FAKE_DISPATCH, 1), 0);
  whisper_quendrix* q = whisper_quendrix_init(dir_.c_str(), 12, 6);
  ::unsetenv("QUENDRIX_DYLIB");
  ASSERT_NE(q, nullptr);
  const std::vector<float> mel(12, 2.0f);
  std::vector<float> out(6);
  EXPECT_TRUE(whisper_quendrix_encode(q, 4, 3, mel.data(), out.data()));
  // 2.0 is exact in half precision, so every output comes back as 2.0.
  EXPECT_EQ(out, std::vector<float>(6, 2.0f));
  // 16 values against 12.
  EXPECT_FALSE(whisper_quendrix_encode(q, 4, 4, mel.data(), out.data()));
  whisper_quendrix_free(q);
  whisper_quendrix_free(nullptr);
  // Without the variable set, init fails before opening any library.
  EXPECT_EQ(whisper_quendrix_init(dir_.c_str(), 12, 6), nullptr);  // QUENDRIX_DYLIB unset again
}

}  // namespace
}  // namespace quillon::quendrix
