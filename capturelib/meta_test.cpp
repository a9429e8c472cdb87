/*
 * Checks encodeMeta's exact text for a failed start, then that a recording's text escapes, leaves
 * out fields and decodes the way the store reads it, and that formatUtc prints whole UTC seconds.
 */
#include "capturelib/meta.h"

#include <gtest/gtest.h>

#include "core/store/session.h"

namespace quillon::capturelib {
namespace {

TEST(Meta, EncodingOfAFailedStart) {
  SessionMeta m;
  m.state = "recording_failed";
  m.startedAt = "2024-05-01T12:00:00Z";
  m.endedAt = "2024-05-01T12:00:02Z";
  m.durationSeconds = 1.5;
  m.error = "No display found";
  auto text = encodeMeta(m);
  ASSERT_TRUE(text);
  // Keys sorted at every level, empty offsets as {}, empty warnings as [], and a newline after the
  // closing brace.
  EXPECT_EQ(*text, R"({
  "durationSeconds": 1.5,
  "endedAt": "2024-05-01T12:00:02Z",
  "error": "No display found",
  "schemaVersion": 1,
  "startedAt": "2024-05-01T12:00:00Z",
  "state": "recording_failed",
  "trackStartOffsets": {},
  "tracks": {
    "mic": "audio/mic.caf",
    "system": "audio/system.caf"
  },
  "warnings": []
}
)");
}

TEST(Meta, EncodingOfARecordingAsTheEngineReadsIt) {
  SessionMeta m;
  m.state = "recording";
  m.startedAt = "2024-05-01T12:00:00Z";
  m.trackStartOffsets.system = 0.25;
  // The second warning carries quotes, markup characters and a lone 0xff byte that is not valid
  // UTF-8.
  m.warnings = {"Microphone unavailable; only system audio was recorded: a/b", "<&> \"q\" \xff"};
  auto text = encodeMeta(m);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("trackStartOffsets": {
    "system": 0.25
  },)"),
            std::string::npos)
      << *text;
  EXPECT_NE(text->find(R"("<&> \"q\" \ufffd")"), std::string::npos) << *text;
  // A "/" inside a warning is written as it is, never as "\/".
  EXPECT_EQ(text->find("\\/"), std::string::npos);
  EXPECT_EQ(text->find("endedAt"), std::string::npos);
  // No endedAt, duration or error is set, so none of them appears, not even as null.
  EXPECT_EQ(text->find("null"), std::string::npos);

  store::Meta read;
  // The store's own decoder must accept the text and find the same values.
  ASSERT_TRUE(store::DecodeObject(*text, read));
  EXPECT_EQ(read.SchemaVersion, 1);
  EXPECT_EQ(read.State, "recording");
  EXPECT_EQ(read.TrackStartOffsets, (std::map<std::string, double>{{"system", 0.25}}));
  EXPECT_EQ(read.Tracks.at("mic"), "audio/mic.caf");
  EXPECT_EQ(read.Warnings[0], m.warnings[0]);
  // The replacement character reads back as its three UTF-8 bytes.
  EXPECT_EQ(read.Warnings[1], "<&> \"q\" \xef\xbf\xbd");
}

TEST(Meta, TimestampsAreUtcWholeSeconds) {
  using namespace std::chrono;
  // The 999 ms are dropped, not rounded up to the next second.
  EXPECT_EQ(formatUtc(system_clock::time_point(seconds(1714564800)) + milliseconds(999)),
            "2024-05-01T12:00:00Z");
  EXPECT_EQ(formatUtc(system_clock::time_point(seconds(0))), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace quillon::capturelib
