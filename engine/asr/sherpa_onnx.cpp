/*
 * Gives access to the sherpa-onnx C API library kept in the whispercpp library folder. The library
 * is loaded lazily through a single static dl::Library. Each C API function used elsewhere is
 * defined here as a forwarder into that library. CheckSherpaOnnx opens the library and requires
 * its reported version to equal kSherpaOnnxVersion. ReadSherpaOnnxIdentity reports version and git
 * text without keeping the library loaded. It reads the file's ELF build identifier first, and
 * only for an unknown file does it open the library briefly and ask it directly.
 */
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/dl/dl.h"
#include "common/process/process.h"
#include "engine/asr/sherpa_onnx_c.h"
#include "engine/asr/whispercpp/whispercpp.h"

namespace quillon::asr {
namespace {

// The git text of the pinned release and the build identifier of its libsherpa-onnx-c-api.so
// (the file of the npm package pinned in deps/npm).
constexpr const char kSherpaOnnxGit[] = "38016c6e";
// Compared with the output of BuildId as text, so it must stay in lower case to match.
constexpr std::string_view kSherpaOnnxBuildId = "954cf0eb1a429cca68d5d83269a9d708c85fe1ab";

// The library is expected in the same folder as the whispercpp libraries.
std::string LibraryPath() { return whispercpp::LibraryDir() + "/libsherpa-onnx-c-api.so"; }

// The GNU build identifier of the ELF file at path, in lower-case hex; empty when it has none or
// cannot be read.
std::string BuildId(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of child processes started while it is open.
  process::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return {};
  // A read succeeds only when pread returns exactly n bytes; short reads and errors both make
  // BuildId return empty.
  const auto readAt = [&](void* out, size_t n, off_t at) {
    return ::pread(fd.Get(), out, n, at) == static_cast<ssize_t>(n);
  };
  Elf64_Ehdr eh{};
  // Accepts only 64-bit ELF files whose program header entries have the Elf64_Phdr size. The
  // 256-header cap bounds the number of reads.
  if (!readAt(&eh, sizeof eh, 0) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum > 256) {
    return {};
  }
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph{};
    if (!readAt(&ph, sizeof ph, static_cast<off_t>(eh.e_phoff + i * sizeof ph))) return {};
    // Only note segments are searched. Ones over 64 KiB are skipped, which bounds the buffer
    // allocated below.
    if (ph.p_type != PT_NOTE || ph.p_filesz > 65536) continue;
    std::vector<unsigned char> notes(ph.p_filesz);
    if (!readAt(notes.data(), notes.size(), static_cast<off_t>(ph.p_offset))) return {};
    size_t at = 0;
    // Each note is a 12-byte header followed by a name and a descriptor, each padded to 4 bytes.
    // For example, namesz 4 and descsz 20 at offset 0 put the name at 12, the descriptor at 16 and
    // the next note at 36.
    while (at + sizeof(Elf64_Nhdr) <= notes.size()) {
      Elf64_Nhdr nh;
      std::memcpy(&nh, notes.data() + at, sizeof nh);
      const size_t name = at + sizeof nh;
      const size_t desc = name + ((nh.n_namesz + 3) & ~size_t{3});
      const size_t next = desc + ((nh.n_descsz + 3) & ~size_t{3});
      // A note running past the segment, or sizes whose sum wraps around, ends the scan of this
      // segment. This check also keeps the hex loop below within notes.
      if (next > notes.size() || next <= at) break;
      // The name must be "GNU" with its terminator, exactly 4 bytes.
      if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 &&
          std::memcmp(notes.data() + name, "GNU", 4) == 0) {
        static constexpr char kHex[] = "0123456789abcdef";
        std::string out;
        // Each descriptor byte becomes two hex digits, high nibble first; a 20-byte identifier
        // gives 40 characters.
        for (size_t k = 0; k < nh.n_descsz; ++k) {
          out += kHex[notes[desc + k] >> 4];
          out += kHex[notes[desc + k] & 15];
        }
        return out;
      }
      at = next;
    }
  }
  // With no build-id note in any note segment, ReadSherpaOnnxIdentity falls back to opening the
  // file.
  return {};
}

// Maps a null text from the library to "unknown".
std::string Text(const char* s) { return s ? std::string(s) : std::string("unknown"); }

// The library of this process, opened by the first call into it and kept open for the life of
// the process: the runtime's threads and the objects it handed out must never outlive its code.
dl::Library& SherpaLibrary() {
  // A function-local static is constructed once, even when first reached from several threads.
  // Every forwarder and CheckSherpaOnnx share this one object.
  static dl::Library lib(LibraryPath());
  return lib;
}

}  // namespace

// Goes through the shared library object, so a successful check leaves it open for later work. A
// null or differing version string counts as a mismatch.
Status CheckSherpaOnnx() {
  if (auto st = SherpaLibrary().Open(); !st) return Fail("sherpa-onnx: " + st.error().Text());
  const char* version = SherpaOnnxGetVersionStr();
  if (version == nullptr || std::strcmp(version, kSherpaOnnxVersion) != 0) {
    return Fail(std::string("sherpa-onnx ") + (version ? version : "(unknown)") + " is not the expected " +
                kSherpaOnnxVersion);
  }
  return {};
}

quillon::Result<SherpaOnnxIdentity> ReadSherpaOnnxIdentity() {
  const std::string path = LibraryPath();
  // Opening the library costs tens of milliseconds (it maps and relocates its 27 MB runtime and
  // runs its initialisers), too much for a program's start, so the pinned file is known by its
  // identifier.
  if (BuildId(path) == kSherpaOnnxBuildId) return SherpaOnnxIdentity{kSherpaOnnxVersion, kSherpaOnnxGit};
  // Any other file is asked, and closed again: nothing of it stays mapped unless this process
  // has opened it for work (then closing only drops this reference).
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  // The dlerror text is read right away, because a later dl call may replace it.
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return Fail(std::string("sherpa-onnx: cannot open ") + path + ": " + (why ? why : "unknown reason"));
  }
  using TextFn = const char* (*)();
  // Symbols are looked up in this handle rather than through the forwarders, so the shared library
  // object is not opened. A missing symbol yields "unknown".
  const auto version = reinterpret_cast<TextFn>(::dlsym(handle, "SherpaOnnxGetVersionStr"));
  const auto git = reinterpret_cast<TextFn>(::dlsym(handle, "SherpaOnnxGetGitSha1"));
  // Both texts are copied into strings before dlclose, because the returned pointers may point
  // into the library's memory.
  SherpaOnnxIdentity id{Text(version ? version() : nullptr), Text(git ? git() : nullptr)};
  ::dlclose(handle);
  return id;
}

}  // namespace quillon::asr

using quillon::asr::SherpaLibrary;

// Each line defines the named C function with the given return type and parameters, reaching it
// through SherpaLibrary. The second argument is empty exactly for void functions and is nullptr or
// 0 otherwise.
QUILLON_DL_FORWARD(SherpaLibrary, nullptr, const char*, SherpaOnnxGetVersionStr, (void), ())
QUILLON_DL_FORWARD(SherpaLibrary, nullptr, const char*, SherpaOnnxGetGitSha1, (void), ())
QUILLON_DL_FORWARD(SherpaLibrary, nullptr, const SherpaOnnxVoiceActivityDetector*,
                   SherpaOnnxCreateVoiceActivityDetector,
                   (const SherpaOnnxVadModelConfig* config, float buffer_size_in_seconds),
                   (config, buffer_size_in_seconds))
QUILLON_DL_FORWARD(SherpaLibrary, , void, SherpaOnnxDestroyVoiceActivityDetector,
                   (const SherpaOnnxVoiceActivityDetector* vad), (vad))
QUILLON_DL_FORWARD(SherpaLibrary, , void, SherpaOnnxVoiceActivityDetectorAcceptWaveform,
                   (const SherpaOnnxVoiceActivityDetector* vad, const float* samples, int32_t n),
                   (vad, samples, n))
QUILLON_DL_FORWARD(SherpaLibrary, 0, int32_t, SherpaOnnxVoiceActivityDetectorEmpty,
                   (const SherpaOnnxVoiceActivityDetector* vad), (vad))
QUILLON_DL_FORWARD(SherpaLibrary, 0, int32_t, SherpaOnnxVoiceActivityDetectorDetected,
                   (const SherpaOnnxVoiceActivityDetector* vad), (vad))
QUILLON_DL_FORWARD(SherpaLibrary, nullptr, const SherpaOnnxSpeechSegment*,
                   SherpaOnnxVoiceActivityDetectorFront, (const SherpaOnnxVoiceActivityDetector* vad), (vad))
QUILLON_DL_FORWARD(SherpaLibrary, , void, SherpaOnnxDestroySpeechSegment,
                   (const SherpaOnnxSpeechSegment* segment), (segment))
QUILLON_DL_FORWARD(SherpaLibrary, , void, SherpaOnnxVoiceActivityDetectorPop,
                   (const SherpaOnnxVoiceActivityDetector* vad), (vad))
QUILLON_DL_FORWARD(SherpaLibrary, , void, SherpaOnnxVoiceActivityDetectorClear,
                   (const SherpaOnnxVoiceActivityDetector* vad), (vad))
QUILLON_DL_FORWARD(SherpaLibrary, , void, SherpaOnnxVoiceActivityDetectorReset,
                   (const SherpaOnnxVoiceActivityDetector* vad), (vad))
QUILLON_DL_FORWARD(SherpaLibrary, , void, SherpaOnnxVoiceActivityDetectorFlush,
                   (const SherpaOnnxVoiceActivityDetector* vad), (vad))
QUILLON_DL_FORWARD(SherpaLibrary, nullptr, const SherpaOnnxOfflineRecognizer*,
                   SherpaOnnxCreateOfflineRecognizer, (const SherpaOnnxOfflineRecognizerConfig* config),
                   (config))
QUILLON_DL_FORWARD(SherpaLibrary, , void, SherpaOnnxDestroyOfflineRecognizer,
                   (const SherpaOnnxOfflineRecognizer* recognizer), (recognizer))
QUILLON_DL_FORWARD(SherpaLibrary, nullptr, const SherpaOnnxOfflineStream*, SherpaOnnxCreateOfflineStream,
                   (const SherpaOnnxOfflineRecognizer* recognizer), (recognizer))
QUILLON_DL_FORWARD(SherpaLibrary, , void, SherpaOnnxDestroyOfflineStream,
                   (const SherpaOnnxOfflineStream* stream), (stream))
QUILLON_DL_FORWARD(SherpaLibrary, , void, SherpaOnnxAcceptWaveformOffline,
                   (const SherpaOnnxOfflineStream* stream, int32_t sample_rate, const float* samples,
                    int32_t n),
                   (stream, sample_rate, samples, n))
QUILLON_DL_FORWARD(SherpaLibrary, , void, SherpaOnnxDecodeOfflineStream,
                   (const SherpaOnnxOfflineRecognizer* recognizer, const SherpaOnnxOfflineStream* stream),
                   (recognizer, stream))
QUILLON_DL_FORWARD(SherpaLibrary, nullptr, const SherpaOnnxOfflineRecognizerResult*,
                   SherpaOnnxGetOfflineStreamResult, (const SherpaOnnxOfflineStream* stream), (stream))
QUILLON_DL_FORWARD(SherpaLibrary, , void, SherpaOnnxDestroyOfflineRecognizerResult,
                   (const SherpaOnnxOfflineRecognizerResult* r), (r))
QUILLON_DL_FORWARD(SherpaLibrary, nullptr, const SherpaOnnxSpeakerEmbeddingExtractor*,
                   SherpaOnnxCreateSpeakerEmbeddingExtractor,
                   (const SherpaOnnxSpeakerEmbeddingExtractorConfig* config), (config))
QUILLON_DL_FORWARD(SherpaLibrary, , void, SherpaOnnxDestroySpeakerEmbeddingExtractor,
                   (const SherpaOnnxSpeakerEmbeddingExtractor* p), (p))
QUILLON_DL_FORWARD(SherpaLibrary, 0, int32_t, SherpaOnnxSpeakerEmbeddingExtractorDim,
                   (const SherpaOnnxSpeakerEmbeddingExtractor* p), (p))
QUILLON_DL_FORWARD(SherpaLibrary, nullptr, const SherpaOnnxOnlineStream*,
                   SherpaOnnxSpeakerEmbeddingExtractorCreateStream,
                   (const SherpaOnnxSpeakerEmbeddingExtractor* p), (p))
QUILLON_DL_FORWARD(SherpaLibrary, 0, int32_t, SherpaOnnxSpeakerEmbeddingExtractorIsReady,
                   (const SherpaOnnxSpeakerEmbeddingExtractor* p, const SherpaOnnxOnlineStream* s), (p, s))
QUILLON_DL_FORWARD(SherpaLibrary, nullptr, const float*, SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding,
                   (const SherpaOnnxSpeakerEmbeddingExtractor* p, const SherpaOnnxOnlineStream* s), (p, s))
QUILLON_DL_FORWARD(SherpaLibrary, , void, SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding,
                   (const float* v), (v))
QUILLON_DL_FORWARD(SherpaLibrary, , void, SherpaOnnxOnlineStreamAcceptWaveform,
                   (const SherpaOnnxOnlineStream* stream, int32_t sample_rate, const float* samples,
                    int32_t n),
                   (stream, sample_rate, samples, n))
QUILLON_DL_FORWARD(SherpaLibrary, , void, SherpaOnnxOnlineStreamInputFinished,
                   (const SherpaOnnxOnlineStream* stream), (stream))
QUILLON_DL_FORWARD(SherpaLibrary, , void, SherpaOnnxDestroyOnlineStream,
                   (const SherpaOnnxOnlineStream* stream), (stream))
QUILLON_DL_FORWARD(SherpaLibrary, nullptr, const SherpaOnnxOfflineSpeakerDiarization*,
                   SherpaOnnxCreateOfflineSpeakerDiarization,
                   (const SherpaOnnxOfflineSpeakerDiarizationConfig* config), (config))
QUILLON_DL_FORWARD(SherpaLibrary, , void, SherpaOnnxDestroyOfflineSpeakerDiarization,
                   (const SherpaOnnxOfflineSpeakerDiarization* sd), (sd))
QUILLON_DL_FORWARD(SherpaLibrary, nullptr, const SherpaOnnxOfflineSpeakerDiarizationResult*,
                   SherpaOnnxOfflineSpeakerDiarizationProcessWithCallback,
                   (const SherpaOnnxOfflineSpeakerDiarization* sd, const float* samples, int32_t n,
                    SherpaOnnxOfflineSpeakerDiarizationProgressCallback callback, void* arg),
                   (sd, samples, n, callback, arg))
QUILLON_DL_FORWARD(SherpaLibrary, 0, int32_t, SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments,
                   (const SherpaOnnxOfflineSpeakerDiarizationResult* r), (r))
QUILLON_DL_FORWARD(SherpaLibrary, nullptr, const SherpaOnnxOfflineSpeakerDiarizationSegment*,
                   SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime,
                   (const SherpaOnnxOfflineSpeakerDiarizationResult* r), (r))
QUILLON_DL_FORWARD(SherpaLibrary, , void, SherpaOnnxOfflineSpeakerDiarizationDestroySegment,
                   (const SherpaOnnxOfflineSpeakerDiarizationSegment* s), (s))
QUILLON_DL_FORWARD(SherpaLibrary, , void, SherpaOnnxOfflineSpeakerDiarizationDestroyResult,
                   (const SherpaOnnxOfflineSpeakerDiarizationResult* r), (r))
