/*
 * Encodes and decodes the big-endian CAF fields of a track file by hand. TrackHeader and
 * DataSizeField give a writer its fixed header and the size to patch in later, while ReadTrackFile
 * loads a whole file, walks its chunks, checks the description against kTrackDescription and turns
 * the data chunk's frames into floats. The parse helpers read fixed byte counts, so their caller
 * must first check that enough bytes remain.
 */
#include "core/audio/caf.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace quillon::audio::caf {
namespace {

// The first byte is the most significant; BE32 widens each byte before shifting, so p[0] << 24 is
// done in 32 unsigned bits.
std::uint16_t BE16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t BE32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint64_t BE64(const unsigned char* p) { return std::uint64_t{BE32(p)} << 32 | BE32(p + 4); }

void PutBE16(char* p, std::uint16_t v) {
  p[0] = static_cast<char>(v >> 8);
  p[1] = static_cast<char>(v);
}
void PutBE32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (24 - 8 * i));
}
void PutBE64(char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (56 - 8 * i));
}

}  // namespace

bool IsCAF(const unsigned char* header) { return std::memcmp(header, "caff", 4) == 0; }

std::uint16_t Version(const unsigned char* header) { return BE16(header + 4); }

ChunkHeader ParseChunkHeader(const unsigned char* header) {
  ChunkHeader c;
  std::memcpy(c.type.data(), header, 4);
  // Sizes of 0x8000000000000000 and up come out negative, which is how the all-ones "to the end of
  // the file" size reads as -1.
  c.size = static_cast<std::int64_t>(BE64(header + 4));
  return c;
}

Description ParseDescription(const unsigned char* body) {
  Description d;
  // The sample rate is stored as the big-endian bit pattern of an IEEE 754 double, so the 64 bits
  // are reinterpreted, not converted.
  d.sampleRate = std::bit_cast<double>(BE64(body));
  std::memcpy(d.formatID.data(), body + 8, 4);
  d.flags = BE32(body + 12);
  d.bytesPerPacket = BE32(body + 16);
  d.framesPerPacket = BE32(body + 20);
  d.channelsPerFrame = BE32(body + 24);
  d.bitsPerChannel = BE32(body + 28);
  return d;
}

// A size of 1004 declares 1000 sample bytes, a size of 3 declares 0, and 0 or -1 gives -1.
std::int64_t DeclaredSampleBytes(std::int64_t chunkSize) {
  if (chunkSize <= 0) return -1;
  return chunkSize > static_cast<std::int64_t>(kEditCountBytes)
             ? chunkSize - static_cast<std::int64_t>(kEditCountBytes)
             : 0;
}

std::string TrackHeader() {
  const Description& d = kTrackDescription;
  std::string h(kTrackHeaderBytes, '\0');
  char* p = h.data();
  std::memcpy(p, "caff", 4);
  PutBE16(p + 4, 1);  // version
  PutBE16(p + 6, 0);  // flags
  p += kFileHeaderBytes;
  std::memcpy(p, "desc", 4);
  PutBE64(p + 4, kDescriptionBytes);
  p += kChunkHeaderBytes;
  PutBE64(p, std::bit_cast<std::uint64_t>(d.sampleRate));
  std::memcpy(p + 8, d.formatID.data(), 4);
  PutBE32(p + 12, d.flags);
  PutBE32(p + 16, d.bytesPerPacket);
  PutBE32(p + 20, d.framesPerPacket);
  PutBE32(p + 24, d.channelsPerFrame);
  PutBE32(p + 28, d.bitsPerChannel);
  p += kDescriptionBytes;
  std::memcpy(p, "data", 4);
  PutBE64(p + 4, ~std::uint64_t{0});  // -1: up to the end of the file
  PutBE32(p + kChunkHeaderBytes, 0);  // edit count
  return h;
}

std::array<char, 8> DataSizeField(std::int64_t sampleBytes) {
  std::array<char, 8> f{};
  // 32,000 sample bytes give a field of 32,004, because the edit count is part of the chunk body.
  PutBE64(f.data(), static_cast<std::uint64_t>(static_cast<std::int64_t>(kEditCountBytes) + sampleBytes));
  return f;
}

Result<TrackContents> ReadTrackFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Falls back to EIO when errno is 0, so the error always carries a code.
  if (!in) return Fail(Error::FromErrno(errno != 0 ? errno : EIO, "open " + path));
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail(Error::FromErrno(EIO, "read " + path));
  const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
  const auto size = static_cast<std::int64_t>(file.size());
  auto fail = [&](std::string_view what) {
    return Fail(Error("caf: " + std::string(what) + " (" + path + ")"));
  };

  if (size < static_cast<std::int64_t>(kFileHeaderBytes) || !IsCAF(bytes) || Version(bytes) != 1)
    return fail("not a CAF version 1 file");
  TrackContents out;
  bool described = false;
  for (std::int64_t at = kFileHeaderBytes;;) {
    // With fewer than 12 bytes left, no further chunk header can be read; once the description has
    // been checked, the file counts as cut off before its data.
    if (size - at < static_cast<std::int64_t>(kChunkHeaderBytes)) {
      if (!described) return fail("no description");
      out.truncated = true;  // cut before the data began
      return out;
    }
    const ChunkHeader chunk = ParseChunkHeader(bytes + at);
    at += kChunkHeaderBytes;
    if (chunk.Type() == "data") {
      if (!described) return fail("data before the description");
      at += kEditCountBytes;
      const std::int64_t available = std::max<std::int64_t>(size - at, 0);
      const std::int64_t declared = DeclaredSampleBytes(chunk.size);
      const std::int64_t n = declared < 0 ? available : std::min(declared, available);
      // A declared 1000 bytes with 801 available reads 801, marks the file truncated and keeps 400
      // frames, dropping the odd last byte.
      out.truncated = declared < 0 || declared > available || n % kTrackDescription.bytesPerPacket != 0;
      out.samples.resize(static_cast<std::size_t>(n / kTrackDescription.bytesPerPacket));
      for (std::size_t i = 0; i < out.samples.size(); ++i) {
        const unsigned char* p = bytes + at + 2 * static_cast<std::int64_t>(i);
        // Frames are little-endian, unlike the container: the low byte comes first and the 16 bits
        // are read as signed, so 0x8000 gives -1.0 and 0x7FFF just under 1.0.
        const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | p[1] << 8));
        out.samples[i] = static_cast<float>(v) / 32768.0f;
      }
      return out;
    }
    // Only a data chunk may run to the end of the file; any other chunk of unknown length leaves
    // no way to find the next one.
    if (chunk.size < 0) return fail("chunk of unknown length before the data");
    if (chunk.Type() == "desc") {
      if (chunk.size < static_cast<std::int64_t>(kDescriptionBytes) || size - at < chunk.size)
        return fail("description cut short");
      const Description d = ParseDescription(bytes + at);
      const Description& t = kTrackDescription;
      // Every field must match exactly, and the double is compared with ==.
      if (d.sampleRate != t.sampleRate || d.Format() != t.Format() || d.flags != t.flags ||
          d.bytesPerPacket != t.bytesPerPacket || d.framesPerPacket != t.framesPerPacket ||
          d.channelsPerFrame != t.channelsPerFrame || d.bitsPerChannel != t.bitsPerChannel) {
        return fail("not the track format");
      }
      described = true;
    }
    // A body that runs past the end of the file ends the walk: it is an error if no description
    // came yet, and otherwise a truncated result with no samples.
    if (chunk.size > size - at) {
      if (!described) return fail("no description");
      out.truncated = true;
      return out;
    }
    at += chunk.size;
  }
}

}  // namespace quillon::audio::caf
