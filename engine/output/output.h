#pragma once
// The transcript files of a session: transcript.json (schema version 2, written last),
// transcript.md, transcript.speakers.txt, the RTTM files and, for older layouts and output
// folders, transcript.txt and transcript.srt. The formatting functions are pure.
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/context/context.h"
#include "common/error/error.h"
#include "engine/jobs/job.h"
#include "engine/pipeline/pipeline.h"
#include "core/store/store.h"

namespace quillon::output {

// The request names neither an output folder nor a session.
inline const Error ErrNoSession("output: no session");

// The transcript writer of this program.
class Writer final : public pipeline::Writer {
 public:
  Writer() = default;
  explicit Writer(std::shared_ptr<store::FS> fs) : FS(std::move(fs)) {}

  // Removes the stale files, then writes every file atomically, transcript.json last: a
  // transcript.json on disk always belongs to a complete set of files.
  Status Write(const Context& ctx, const jobs::Request& req, const pipeline::Transcript& t) override;

  std::shared_ptr<store::FS> FS;  // unset: the real file system
};

// "HH:MM:SS<sep>mmm", milliseconds rounded half to even, hours not capped. A negative or non-finite
// value counts as 0, and a huge one is held at a bound, so no value leaves the integer range.
std::string FormatTimestamp(double seconds, std::string_view sep);

std::string TXT(const pipeline::Transcript& t);
std::string SRT(const pipeline::Transcript& t);
std::string Speakers(const pipeline::Transcript& t);
std::string Markdown(const pipeline::Transcript& t);
std::string RTTM(std::string_view fileID, std::span<const pipeline::Turn> turns);
// Fails for a number JSON cannot hold (NaN, infinities).
Result<std::string> JSON(const pipeline::Transcript& t);

}  // namespace quillon::output
