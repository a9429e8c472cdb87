#pragma once
// The CAF container as the system writes and reads it (Core Audio Format version 1, every number
// big-endian): an 8-byte file header, then chunks of a 12-byte header (four-character type, signed
// 64-bit body size) and a body. A track file holds a "desc" chunk (the audio description) and the
// "data" chunk last, whose body is a 4-byte edit count and then the frames; a data chunk whose size
// is 0 or negative runs to the end of the file. The writer builds its header and size field here,
// and the readers take the fields from here; what each reader accepts is its own rule.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"

namespace quillon::audio::caf {

inline constexpr std::size_t kFileHeaderBytes = 8;
inline constexpr std::size_t kChunkHeaderBytes = 12;
inline constexpr std::size_t kDescriptionBytes = 32;  // the fields of a "desc" body
inline constexpr std::size_t kEditCountBytes = 4;     // ahead of the frames in a "data" body

// Format flags of a description.
inline constexpr std::uint32_t kFlagFloat = 1;
inline constexpr std::uint32_t kFlagLittleEndian = 2;

// "caff" at the start of a file header (8 bytes).
bool IsCAF(const unsigned char* header);
// The file version of a file header (8 bytes).
std::uint16_t Version(const unsigned char* header);

struct ChunkHeader {
  std::array<char, 4> type{};
  std::int64_t size = 0;  // body bytes; negative (-1) for "up to the end of the file"
  std::string_view Type() const { return {type.data(), type.size()}; }
};
// A chunk header (12 bytes).
ChunkHeader ParseChunkHeader(const unsigned char* header);

struct Description {
  double sampleRate = 0;
  std::array<char, 4> formatID{};
  std::uint32_t flags = 0;
  std::uint32_t bytesPerPacket = 0;
  std::uint32_t framesPerPacket = 0;
  std::uint32_t channelsPerFrame = 0;
  std::uint32_t bitsPerChannel = 0;

  std::string_view Format() const { return {formatID.data(), formatID.size()}; }
  bool IsFloat() const { return (flags & kFlagFloat) != 0; }
  bool IsLittleEndian() const { return (flags & kFlagLittleEndian) != 0; }
};
// The fields of a "desc" body (its first kDescriptionBytes bytes).
Description ParseDescription(const unsigned char* body);

// The sample bytes a "data" chunk of this size declares (the size less the edit count, at least
// 0), or -1 for a size of 0 or less: the data runs to the end of the file.
std::int64_t DeclaredSampleBytes(std::int64_t chunkSize);

// A track file as the capture library writes it: 16 kHz, linear PCM, 16-bit signed little-endian
// integers, one channel.
inline constexpr Description kTrackDescription{16000.0, {'l', 'p', 'c', 'm'}, kFlagLittleEndian, 2, 1, 1, 16};
// File header, "desc" chunk, "data" chunk header and edit count: the first frame's offset.
inline constexpr std::int64_t kTrackHeaderBytes =
    kFileHeaderBytes + kChunkHeaderBytes + kDescriptionBytes + kChunkHeaderBytes + kEditCountBytes;
// Where the "data" chunk's size field stands in a track file.
inline constexpr std::int64_t kTrackDataSizeOffset =
    kFileHeaderBytes + kChunkHeaderBytes + kDescriptionBytes + 4;

// The first kTrackHeaderBytes of a track file, its data size -1 (the data runs to the end of the
// file) until the file is closed.
std::string TrackHeader();
// The data chunk's size field (8 bytes, at kTrackDataSizeOffset) for this many sample bytes.
std::array<char, 8> DataSizeField(std::int64_t sampleBytes);

// A track file read back whole.
struct TrackContents {
  std::vector<float> samples;  // each frame's 16-bit value / 32,768
  bool truncated = false;      // data size undeclared, larger than the file, or a partial frame
};
// Reads a file in the track format (kTrackDescription) as far as it goes: a file cut off before
// its first frame holds no samples. Fails when the file cannot be read, is not CAF version 1, has
// another description, no description before its data, or a chunk of unknown length before it.
Result<TrackContents> ReadTrackFile(const std::string& path);

}  // namespace quillon::audio::caf
