// The binding in a process of its own (the probe program), where the library is found and loaded
// exactly as in the engine's worker: on an emulated processor without AVX, and in an install
// whose CPU back-ends are missing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/engine/child.h"
#include "tests/fixtures/speech.h"
#include "tests/models/whisper_model.h"

namespace quillon::whispercpp {
namespace {

namespace fs = std::filesystem;

// Under qemu's user-mode emulation of a Nehalem (SSE4.2, no AVX) the probe must pick one of
// ggml's baseline CPU variants and finish a recognition; a variant with instructions the
// processor lacks would end in SIGILL.
TEST(WhisperProbe, BaselineVariantWithoutAvx) {
  const std::string qemu = fixtures::FindTool("qemu-x86_64");
  ASSERT_FALSE(qemu.empty()) << "qemu-x86_64 is missing: scripts/setup installs qemu-user";
  quillon::testing::TempDir dir;
  const std::string model = dir.path() + "/ggml-tiny-random.bin";
  auto size = testmodels::WriteWhisperModel(model);
  ASSERT_TRUE(size) << size.error().Text();

  quillon::testing::Child probe(qemu, {"-cpu", "Nehalem", QUILLON_WHISPER_PROBE, model});
  const std::string out = probe.ReadAll(std::chrono::minutes(5));
  const auto code = probe.Wait(std::chrono::seconds(30));
  ASSERT_EQ(code, 0) << out << probe.Stderr();
  const bool baseline = out.starts_with("variant=sse42\n") || out.starts_with("variant=x64\n");
  EXPECT_TRUE(baseline) << out;
  EXPECT_NE(out.find("\nsegments="), std::string::npos) << out;
}

// libwhisper and libggml present but no libggml-cpu-*: a clear error, not a model that "cannot be
// loaded".
TEST(WhisperProbe, InstallWithoutCpuBackends) {
  quillon::testing::TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "bin");
  fs::create_directories(root / "lib/quillon");
  const fs::path probe = root / "bin/whispercpp_probe";
  fs::copy_file(QUILLON_WHISPER_PROBE, probe);
  const fs::path libs = fs::path(QUILLON_WHISPER_PROBE).parent_path() / "../lib/quillon";
  for (const char* name : {"libwhisper.so.1", "libggml.so.0", "libggml-base.so.0"}) {
    fs::copy_file(fs::canonical(libs / name), root / "lib/quillon" / name);
  }
  const std::string model = dir.path() + "/model.bin";
  ASSERT_TRUE(testmodels::WriteWhisperModel(model));

  quillon::testing::Child child(probe.string(), {model});
  const std::string out = child.ReadAll();
  EXPECT_EQ(child.Wait(), 1) << out;
  EXPECT_EQ(child.Stderr(), "whispercpp: no CPU back-end of the whisper library could be loaded\n");
}

}  // namespace
}  // namespace quillon::whispercpp
