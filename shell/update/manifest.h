#pragma once
// The release manifest ("latest.json") and the semantic versions it compares.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json/json.h"

namespace quillon::update {

// The platform this program was built for, as the manifest's "platforms" keys name it:
// "<target>-<arch>".
#if defined(__linux__)
inline constexpr std::string_view kTarget = "linux";
#else
#error "an update target name for this system is needed"
#endif
// "<target>-<arch>": this build's key in "platforms", and the "platform:" field that an archive's
// signature must state.
#if defined(__x86_64__)
inline constexpr std::string_view kArch = "x86_64";
inline constexpr std::string_view kPlatform = "linux-x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kArch = "aarch64";
inline constexpr std::string_view kPlatform = "linux-aarch64";
#else
#error "an update architecture name for this processor is needed"
#endif

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; build metadata is dropped

  // Strict: MAJOR.MINOR.PATCH[-pre][+build], no leading zeros in numbers.
  static std::optional<SemVer> parse(std::string_view text);
};
// Precedence order: pre-release identifiers field by field, numeric ones as numbers and below
// alphanumeric ones; a version with a pre-release is below the same version without.
int compare(const SemVer& a, const SemVer& b);

// What an update offer resolves to for this platform.
struct UpdateObject {
  std::string version;
  std::string url;
  std::string signature;
};
struct NoNewer {};
struct ManifestInvalid {
  std::string why;  // for tests and people; never shown
};
using Evaluation = std::variant<UpdateObject, NoNewer, ManifestInvalid>;

// The file name of an archive address: the last segment of its path (before any "?" or "#"),
// percent escapes decoded; none when that is empty, "." or "..", or decodes to a "/" or a NUL.
std::optional<std::string> archive_file_name(std::string_view url);

// Whether an archive's verified trusted comment says it was signed for this release: the fields
// "version:<version>", "platform:<kPlatform>" and "file:<file_name>", each present exactly once.
bool archive_signed_for(std::string_view trusted_comment, std::string_view version,
                        std::string_view file_name);

// The manifest against the running version: an update when its version is newer, and then this
// platform's archive address and signature.
Evaluation evaluate_manifest(const json::Value& manifest, std::string_view running_version);
// The same from the manifest's bytes (what the endpoint sent), for the fuzzer among others.
Evaluation evaluate_manifest_text(std::string_view bytes, std::string_view running_version);

}  // namespace quillon::update
