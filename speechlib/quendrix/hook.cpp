/*
 * Loads a neural-engine encoder from a prepared folder and runs encoder passes through it. Init
 * opens the dispatch library named by QUENDRIX_DYLIB, binds its five entry points, checks
 * ports.txt against the model's counts, compiles model.mil and feeds pos.f16 once as the
 * positional input. The resulting whisper_quendrix keeps the library handle, the program, the
 * bound functions, the port names and two reusable half-precision buffers. Encode converts each
 * mel to half precision, sets it, executes and converts the output back. LoadForState wraps Init
 * with log messages for state creation, and the C functions pass the process environment.
 */
#include "speechlib/quendrix/hook.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/dl/dl.h"
#include "core/store/files.h"
#include "core/store/fs.h"
#include "speechlib/quendrix/dispatch.h"
#include "speechlib/quendrix/fp16.h"
#include "speechlib/quendrix/ports.h"

// One loaded encoder, created only by Init and destroyed only by whisper_quendrix_free.
struct whisper_quendrix {
  // The dlopen handle; closed last, after the program it compiled has been released.
  void* handle = nullptr;
  void* program = nullptr;
  // Entry points bound from the library; they stay usable only while the handle is open.
  quillon::quendrix::dispatch::SetInputFn set_input = nullptr;
  quillon::quendrix::dispatch::GetOutputFn get_output = nullptr;
  quillon::quendrix::dispatch::ExecuteFn execute = nullptr;
  quillon::quendrix::dispatch::ReleaseFn release = nullptr;
  // Names from ports.txt, held here so that their c_str pointers stay valid for every call on the
  // program.
  std::string mel_name;
  std::string pos_name;
  std::string out_name;
  // mel_count and out_count equal the model's counts, which Init checks; pos_count comes from
  // ports.txt alone.
  size_t mel_count = 0;
  size_t pos_count = 0;
  size_t out_count = 0;
  // Sized once in Init and reused by every pass, so Encode allocates nothing.
  std::vector<uint16_t> mel_buf;
  std::vector<uint16_t> out_buf;
};

namespace quillon::quendrix {
namespace {

// ports.txt is three short lines; anything this large is not one.
constexpr int64_t kPortsLimit = 64 * 1024;

// Lets every early return in Init free a partly built hook, along with whatever program and handle
// it already holds.
struct Free {
  void operator()(whisper_quendrix* q) const { whisper_quendrix_free(q); }
};
using Owned = std::unique_ptr<whisper_quendrix, Free>;

std::string Join(const char* folder, const char* name) { return std::string(folder) + "/" + name; }

}  // namespace

// Built on the first call and shared by every later one.
const Env& ProcessEnv() {
  static const Env env{
      [](const char* name) -> const char* { return std::getenv(name); },
      [](std::string_view m) { std::fwrite(m.data(), 1, m.size(), stderr); },
  };
  return env;
}

// Mel values are bins times twice the audio context. With 128, 1500 and 1280 this gives 128 x 2 x
// 1500 = 384000 and 1500 x 1280 = 1920000.
Counts ModelCounts(int64_t n_mels, int64_t n_audio_ctx, int64_t n_audio_state) {
  return {static_cast<size_t>(n_mels) * 2 * static_cast<size_t>(n_audio_ctx),
          static_cast<size_t>(n_audio_ctx) * static_cast<size_t>(n_audio_state)};
}

whisper_quendrix* Init(const char* path, Counts expected, const Env& env) {
  if (path == nullptr) return nullptr;
  // Checked before anything is allocated or opened, so a missing variable costs nothing.
  const char* lib = env.getenv("QUENDRIX_DYLIB");
  if (lib == nullptr) {
    env.write_stderr("quendrix: set QUENDRIX_DYLIB to libane_e5rt_dispatch.dylib\n");
    return nullptr;
  }
  Owned q(new whisper_quendrix);
  // RTLD_NOW resolves every reference now, so an unresolvable library fails here rather than
  // mid-pass. RTLD_LOCAL keeps its symbols out of the global scope.
  q->handle = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
  if (q->handle == nullptr) {
    const char* why = dlerror();
    env.write_stderr(fmt::format("quendrix: dlopen({}) failed: {}\n", lib, why ? why : "unknown error"));
    return nullptr;
  }
  // compile is needed only during loading, so it stays local rather than becoming a field.
  dispatch::CompileFn compile = nullptr;
  dl::Binder bind(q->handle, "quendrix: the dispatch library");
  bind.Bind(compile, dispatch::kCompile)
      .Bind(q->set_input, dispatch::kSetInput)
      .Bind(q->get_output, dispatch::kGetOutput)
      .Bind(q->execute, dispatch::kExecute)
      .Bind(q->release, dispatch::kRelease);
  // A missing entry point fails Check, and its message names the symbol.
  if (auto st = bind.Check(); !st) {
    env.write_stderr(st.error().Text() + "\n");
    return nullptr;
  }

  store::OSFS fs;
  const auto text = store::ReadFileFollow(fs, Join(path, "ports.txt"), kPortsLimit);
  if (!text) {
    env.write_stderr(fmt::format("quendrix: no ports.txt in {}\n", path));
    return nullptr;
  }
  // A malformed ports.txt fails without a message of its own; only the caller's log reports it.
  const std::optional<Ports> ports = ParsePorts(*text);
  if (!ports) return nullptr;
  // The output is written into the model's encoder tensor, exactly out_count values; a folder
  // prepared for another model would write past it, so it is refused before anything runs.
  if (ports->mel.count != expected.mel) {
    env.write_stderr(fmt::format("quendrix: ports.txt mel count {} != {}\n", ports->mel.count, expected.mel));
    return nullptr;
  }
  if (ports->out.count != expected.out) {
    env.write_stderr(
        fmt::format("quendrix: ports.txt output count {} != {}\n", ports->out.count, expected.out));
    return nullptr;
  }
  q->mel_name = ports->mel.name;
  q->pos_name = ports->pos.name;
  q->out_name = ports->out.name;
  q->mel_count = ports->mel.count;
  q->pos_count = ports->pos.count;
  q->out_count = ports->out.count;

  const std::string model = Join(path, "model.mil");
  const std::string cache = Join(path, "cache");
  const char* inputs[2] = {q->mel_name.c_str(), q->pos_name.c_str()};
  // Sizes are in bytes, two per value. ParsePorts has already refused counts whose doubling would
  // overflow.
  const size_t input_bytes[2] = {2 * q->mel_count, 2 * q->pos_count};
  const char* outputs[1] = {q->out_name.c_str()};
  const size_t output_bytes[1] = {2 * q->out_count};
  // The inputs go mel first, then pos. The order and the sizes are fixed at compile time.
  q->program = compile(model.c_str(), cache.c_str(), dispatch::kComputeUnits, inputs, input_bytes, 2, outputs,
                       output_bytes, 1);
  if (q->program == nullptr) {
    env.write_stderr("quendrix: compile failed\n");
    return nullptr;
  }

  // Exactly pos_count values: a larger file is as wrong as a shorter one, and the bound keeps a
  // bogus count from being read into memory.
  const auto pos = store::ReadFileFollow(fs, Join(path, "pos.f16"),
                                         static_cast<int64_t>(std::max<size_t>(2 * q->pos_count, 1)));
  // The read limit is exactly the expected size, so an oversized file is refused too. The limit is
  // never zero, even when pos_count is.
  if (!pos || pos->size() != 2 * q->pos_count) {
    env.write_stderr("quendrix: pos.f16 read failed\n");
    return nullptr;
  }
  // The raw bytes are copied in machine byte order, which is the order the dispatch library
  // expects. The copy is skipped when the vector is empty, since its data() may then be null.
  std::vector<uint16_t> pos_values(q->pos_count);
  if (!pos_values.empty()) std::memcpy(pos_values.data(), pos->data(), pos->size());
  // The positional input is set only here; Encode never sets it again.
  q->set_input(q->program, q->pos_name.c_str(), pos_values.data(), pos_values.size());

  q->mel_buf.resize(q->mel_count);
  q->out_buf.resize(q->out_count);
  env.write_stderr(
      fmt::format("quendrix: encoder ready (mel={} pos={} out={})\n", q->mel_name, q->pos_name, q->out_name));
  // Ownership passes to the caller, who frees the hook with whisper_quendrix_free.
  return q.release();
}

bool Encode(whisper_quendrix* q, int64_t n_frames, int64_t n_bins, const float* mel, float* out,
            const Env& env) {
  if (q == nullptr || mel == nullptr || out == nullptr) return false;
  size_t given = 0;
  // A non-positive dimension, or a product that overflows size_t, leaves given at 0. For example,
  // -3000 x -128 yields 0 rather than 384000.
  if (n_frames > 0 && n_bins > 0 &&
      static_cast<uint64_t>(n_frames) <= std::numeric_limits<size_t>::max() / static_cast<uint64_t>(n_bins)) {
    given = static_cast<size_t>(n_frames) * static_cast<size_t>(n_bins);
  }
  // Checked before any conversion, so out is left untouched on failure.
  if (given != q->mel_count) {
    env.write_stderr(fmt::format("quendrix: mel size {} != {}\n", given, q->mel_count));
    return false;
  }
  // The same buffers serve every pass. The mel is set, the program executes, and then the output
  // is read back.
  FloatsToHalves(std::span<const float>(mel, q->mel_count), q->mel_buf);
  q->set_input(q->program, q->mel_name.c_str(), q->mel_buf.data(), q->mel_count);
  q->execute(q->program);
  q->get_output(q->program, q->out_name.c_str(), q->out_buf.data(), q->out_count);
  HalvesToFloats(q->out_buf, std::span<float>(out, q->out_count));
  return true;
}

// With QUENDRIX_ENCODER unset this returns the defaults, ok with a null hook, and logs nothing.
// Once it is set, an Init failure always yields ok false.
StateHook LoadForState(std::string_view func, Counts model, const Env& env, const Log& log) {
  const char* folder = env.getenv("QUENDRIX_ENCODER");
  if (folder == nullptr) return {};
  log(LogLevel::kInfo, fmt::format("{}: loading Quendrix encoder from '{}'\n", func, folder));
  log(LogLevel::kInfo, fmt::format("{}: compiling for the ANE (one time) ...\n", func));
  whisper_quendrix* hook = Init(folder, model, env);
  if (hook == nullptr) {
    log(LogLevel::kError, fmt::format("{}: failed to load Quendrix encoder from '{}'\n", func, folder));
    return {false, nullptr};
  }
  log(LogLevel::kInfo, fmt::format("{}: Quendrix encoder loaded\n", func));
  return {true, hook};
}

}  // namespace quillon::quendrix

extern "C" {

whisper_quendrix* whisper_quendrix_init(const char* path, size_t n_mel, size_t n_out) {
  return quillon::quendrix::Init(path, {n_mel, n_out}, quillon::quendrix::ProcessEnv());
}

// The program is released before dlclose, since release lives in the library. release can be null
// when binding stopped partway.
void whisper_quendrix_free(whisper_quendrix* q) {
  if (q == nullptr) return;
  if (q->program != nullptr && q->release != nullptr) q->release(q->program);
  if (q->handle != nullptr) dlclose(q->handle);
  delete q;
}

bool whisper_quendrix_encode(whisper_quendrix* q, int64_t n_frames, int64_t n_bins, const float* mel,
                             float* out) {
  return quillon::quendrix::Encode(q, n_frames, n_bins, mel, out, quillon::quendrix::ProcessEnv());
}

}  // extern "C"
