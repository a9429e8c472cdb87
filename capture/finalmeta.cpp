// After the library's stop: meta.json made final when the library could not, and the tracks
// measured against the recording's length.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <map>
#include <thread>

#include "capture/recorder.h"
#include "common/io/io.h"
#include "core/audio/caf.h"

namespace quillon::capture {
namespace {

namespace caf = audio::caf;

using namespace std::chrono_literals;

// finishMeta reads meta.json at most six times, pausing 250 ms before each retry, so it waits
// about 1.25 s in all before giving up.
constexpr int kFinishAttempts = 6;
constexpr auto kFinishPause = 250ms;
// One of these texts is added to meta.json's warnings by checkTracks for each track found short.
constexpr std::string_view kMicShort =
    "The microphone track is shorter than the recording; part of it may be missing.";
constexpr std::string_view kSystemShort =
    "The system audio track is shorter than the recording; part of it may be missing.";

// meta.json as its writers see it: members by exact name, the last of a repeated name winning, each
// value kept as it was; written back sorted by name.
using Members = std::map<std::string, json::Value>;

// read_failed is set only when the file itself could not be read. This lets finishMeta retry that
// case while content that does not decode as an object fails at once.
Result<Members> ReadMembers(store::FS& fs, const std::string& path, bool* read_failed) {
  auto bytes = store::ReadFile(fs, path, 0);
  if (!bytes) {
    if (read_failed) *read_failed = true;
    return Fail(bytes.error());
  }
  auto v = store::DecodeObjectValue(*bytes);
  if (!v) return Fail(v.error());
  Members m;
  for (json::Member& mem : v->MutableMembers()) m[mem.key] = std::move(mem.value);
  return m;
}

// The members are copied out in map order, so they are written sorted by key, and members nobody
// changed keep their values.
Status WriteMembers(store::FS& fs, const std::string& path, Members m) {
  std::vector<json::Member> members;
  for (auto& [k, v] : m) members.push_back({k, std::move(v)});
  return store::WriteJSON(fs, path, json::Value::SortedObject(std::move(members)));
}

json::Value Strings(const std::vector<std::string>& list) {
  std::vector<json::Value> items;
  for (const std::string& s : list) items.push_back(json::Value::String(s));
  return json::Value::Array(std::move(items));
}

// Reads exactly n bytes at off; false on a short read.
bool ReadAt(int fd, std::int64_t off, unsigned char* buf, std::size_t n) {
  const auto got = io::ReadAt(fd, buf, n, off);
  return got && *got == n;
}

}  // namespace

std::string formatUTCSeconds(store::Time t) { return store::FormatSeconds(t, "%Y-%m-%dT%H:%M:%SZ", true); }

// A track is short when it lacks more than 10 s or 5 % of its expected length, whichever is
// larger. For 600 s with a 5 s offset, 595 s are expected and the margin is 29.75 s, so a 560 s
// track is short and a 570 s one is not. Nothing is short when the offset reaches the recording's
// end.
bool trackShort(double recording_s, double start_offset, double track_s) {
  const double expected = recording_s - start_offset;
  if (expected <= 0) return false;
  return expected - track_s > std::max(10.0, 0.05 * expected);
}

// Texts go after the existing warnings with no check for duplicates. A warnings value that does
// not decode as a list of strings fails the call before anything is written.
Status appendMetaWarnings(store::FS& fs, const std::string& path, const std::vector<std::string>& texts) {
  auto m = ReadMembers(fs, path, nullptr);
  if (!m) return Fail(m.error());
  std::vector<std::string> warnings;
  if (auto it = m->find("warnings"); it != m->end()) {
    if (auto st = json::Decode(it->second, warnings); !st) return st;
  }
  warnings.insert(warnings.end(), texts.begin(), texts.end());
  (*m)["warnings"] = Strings(warnings);
  return WriteMembers(fs, path, std::move(*m));
}

// Walks the chunk headers after the file header and takes the rate and bytes per packet from desc.
// At data it divides whole packets by the rate, so 960000 bytes of 2-byte packets at 48000 Hz
// gives 10 s.
Result<double> cafSeconds(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Error::FromErrno(errno, "stat " + path));
  const std::int64_t file_size = st.st_size;

  unsigned char head[caf::kFileHeaderBytes];
  if (!ReadAt(fd, 0, head, sizeof head) || !caf::IsCAF(head)) return Fail(Error("capture: not a CAF file"));

  std::int64_t offset = caf::kFileHeaderBytes;
  std::uint32_t bytes_per_packet = 0;  // 0: no description seen
  double rate = 0;
  for (;;) {
    unsigned char header[caf::kChunkHeaderBytes];
    // A file that ends before any data chunk counts as a track of zero seconds rather than an
    // error.
    if (!ReadAt(fd, offset, header, sizeof header)) return 0.0;
    const caf::ChunkHeader chunk = caf::ParseChunkHeader(header);
    const std::int64_t size = chunk.size;
    if (chunk.Type() == "data") {
      if (bytes_per_packet == 0) return Fail(Error("capture: CAF data before its description"));
      // After the header and the edit count.
      const auto edits = static_cast<std::int64_t>(caf::kEditCountBytes);
      const std::int64_t available = file_size - offset - static_cast<std::int64_t>(sizeof header) - edits;
      // The declared size includes the edit count. It is used only when it is larger than the edit
      // count and smaller than what the file holds; otherwise the bytes left in the file are used.
      // This way a size of -1 (unknown length) or a size that overstates the file is measured from
      // the file.
      std::int64_t n = size > edits && size - edits < available ? size - edits : available;
      if (n < 0) n = 0;
      return static_cast<double>(n / bytes_per_packet) / rate;
    }
    if (chunk.Type() == "desc") {
      unsigned char body[caf::kDescriptionBytes];
      if (!ReadAt(fd, offset + static_cast<std::int64_t>(sizeof header), body, sizeof body))
        return Fail(Error("capture: CAF description cut short"));
      const caf::Description d = caf::ParseDescription(body);
      // Only linear PCM with one frame per packet lets bytes be divided into frames, and the
      // !(rate > 0) form also rejects a NaN rate.
      if (d.Format() != "lpcm" || !(d.sampleRate > 0) || d.bytesPerPacket == 0 || d.framesPerPacket != 1)
        return Fail(Error("capture: CAF format not linear PCM"));
      rate = d.sampleRate;
      bytes_per_packet = d.bytesPerPacket;
    }
    // A negative size is only workable on the data chunk, which returned above.
    if (size < 0) return Fail(Error("capture: CAF chunk of unknown length before the data"));
    // A size beyond the file ends the walk at the next header read.
    offset = size > file_size ? file_size : offset + static_cast<std::int64_t>(sizeof header) + size;
  }
}

// Makes meta.json final when it still says recording: adds message once to the warnings, sets
// endedAt to now and derives durationSeconds when startedAt parses and is earlier. Returns true if
// the file was already recorded or the write succeeded. Any other state, undecodable content, or
// exhausted attempts give false, and exhausted attempts also log the free space.
bool Recorder::finishMeta(const store::Session& s, std::string_view message, std::int64_t reserve_kb) {
  const std::string path = s.MetaPath();
  for (int attempt = 0; attempt < kFinishAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kFinishPause);
    bool read_failed = false;
    auto m = ReadMembers(*cfg_.FS, path, &read_failed);
    if (!m) {
      // Only unreadable files are retried; content that does not decode is final.
      if (read_failed) continue;
      return false;
    }
    std::string state;
    if (auto it = m->find("state"); it != m->end() && it->second.IsString()) state = it->second.Str();
    if (state == "recorded") return true;
    if (state != "recording") return false;

    const store::Time now = cfg_.Clock->Now();
    if (!message.empty()) {
      std::vector<std::string> warnings;
      // A warnings value that does not decode as strings is replaced by a list holding just the
      // message.
      if (auto it = m->find("warnings"); it != m->end() && !json::Decode(it->second, warnings))
        warnings.clear();
      if (std::find(warnings.begin(), warnings.end(), message) == warnings.end()) {
        warnings.emplace_back(message);
        (*m)["warnings"] = Strings(warnings);
      }
    }
    (*m)["state"] = json::Value::String("recorded");
    (*m)["endedAt"] = json::Value::String(formatUTCSeconds(now));
    if (auto it = m->find("startedAt"); it != m->end() && it->second.IsString()) {
      if (auto started = store::ParseTime(it->second.Str()); started && now > *started) {
        (*m)["durationSeconds"] = json::Value::Double(std::chrono::duration<double>(now - *started).count());
      }
    }
    // After a failed write the next attempt reads the file afresh.
    if (WriteMembers(*cfg_.FS, path, std::move(*m))) return true;
  }
  std::int64_t free_kb = -1;
  // free_kb stays -1 in the log when the free space could not be found.
  if (auto free = cfg_.FreeBytes(store::DirPath(path))) free_kb = static_cast<std::int64_t>(*free / 1024);
  cfg_.Log->Warn("capture.final_meta_not_written",
                 {logx::Session(s.ID), logx::Int("free_kb", free_kb), logx::Int("reserve_kb", reserve_kb)});
  return false;
}

// Runs only on a recorded meta with a positive duration. Warnings for all short tracks are
// gathered first so that they are appended in one write, while unreadable tracks are only logged.
void Recorder::checkTracks(const store::Session& s) {
  auto meta = s.Meta();
  if (!meta || meta->absent || meta->meta.State != "recorded" || !(meta->meta.DurationSeconds > 0)) return;
  auto paths = s.TrackPaths(meta->meta);
  if (!paths) return;
  const double recording_s = meta->meta.DurationSeconds;
  std::vector<std::string> texts;
  for (const char* name : {"mic", "system"}) {
    auto it = paths->find(name);
    if (it == paths->end()) continue;
    auto seconds = cafSeconds(it->second);
    if (!seconds) {
      // A track may be missing altogether (a microphone that never started).
      if (store::IsNotExist(seconds.error())) continue;
      cfg_.Log->Warn("capture.track_unreadable",
                     {logx::Session(s.ID), logx::Token("track", name), logx::ErrType(seconds.error())});
      continue;
    }
    double offset = 0;
    // A track that started later is expected to be shorter by its start offset.
    if (auto o = meta->meta.TrackStartOffsets.find(name); o != meta->meta.TrackStartOffsets.end())
      offset = o->second;
    if (trackShort(recording_s, offset, *seconds)) {
      cfg_.Log->Warn("capture.track_short",
                     {logx::Session(s.ID), logx::Token("track", name),
                      logx::Int("track_s", static_cast<std::int64_t>(*seconds)),
                      logx::Int("recording_s", static_cast<std::int64_t>(recording_s))});
      texts.emplace_back(std::string_view(name) == "mic" ? kMicShort : kSystemShort);
    }
  }
  if (texts.empty()) return;
  // A failure here is only logged and leaves the meta without these warnings.
  if (auto st = appendMetaWarnings(*cfg_.FS, store::JoinPath({s.RecordingPath(), "meta.json"}), texts); !st) {
    cfg_.Log->Warn("capture.meta_warning_failed", {logx::Session(s.ID), logx::ErrType(st.error())});
  }
}

}  // namespace quillon::capture
