/*
 * Checks that permission lines are split into state and that first-run.json survives a write and
 * read. It also covers foreign or damaged files, and a link left at the temporary path. Cases are
 * table-driven, with the input streamed into each failure message.
 */
#include "shell/permissions/permissions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/engine/child.h"

namespace quillon::permissions {
namespace {

using testing::TempDir;

TEST(PermissionLine, TokensSetTheState) {
  struct Case {
    std::string line;
    PermissionState want;
  };
  // The third case shows a later microphone token winning. The fifth shows that "microphone=bogus"
  // leaves an earlier denied in place.
  const std::vector<Case> cases = {
      {"screen_audio=authorized microphone=denied identity=com.norvik.quillon pid=7 arg=--doctor",
       {true, MicrophoneState::Denied}},
      {"screen_audio=missing microphone=authorized", {false, MicrophoneState::Authorized}},
      {"microphone=not_determined\tscreen_audio=authorized  microphone=restricted",
       {true, MicrophoneState::Restricted}},
      {"screen_audio=AUTHORIZED microphone=unknown", {false, MicrophoneState::Unknown}},
      {"screen_audio=authorizedx microphone=denied microphone=bogus", {false, MicrophoneState::Denied}},
      {"screen_audio=missing microphone=denied identity=none sound_server=unreachable",
       {false, MicrophoneState::Denied, true}},
      {"screen_audio=missing microphone=denied sound_server=up", {false, MicrophoneState::Denied}},
      {"", {false, MicrophoneState::Unknown}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_permission_line(c.line), c.want) << c.line;
}

TEST(FirstRun, ReadWriteAndForeignFiles) {
  TempDir dir;
  // The nested folder does not exist yet; the asserted success shows that the write creates it.
  const std::string data = dir.path() + "/data/nested";
  ASSERT_TRUE(write_first_run(data, "123-456", FirstRunFlags{true, true}).has_value());
  std::ifstream f(data + "/first-run.json");
  std::stringstream ss;
  ss << f.rdbuf();
  // One line of compact JSON with keys in a fixed order and a trailing newline.
  EXPECT_EQ(ss.str(), "{\"build\":\"123-456\",\"language_default_done\":true,\"screen_requested\":true}\n");
  struct stat st {};
  ASSERT_EQ(::stat((data + "/first-run.json").c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The temporary file must be gone after the rename.
  EXPECT_FALSE(std::filesystem::exists(data + "/first-run.json.tmp"));
  EXPECT_EQ(read_first_run(data, "123-456"), (FirstRunFlags{true, true}));
  // Another build still honours the language flag but asks for the screen again.
  EXPECT_EQ(read_first_run(data, "999-1"), (FirstRunFlags{false, true}));

  struct Case {
    std::string text;
    FirstRunFlags want;
  };
  // Cases: non-boolean values count as false; a missing build keeps only the language flag; one
  // invalid UTF-8 byte rejects the whole file; a non-object or non-JSON text reads as all false.
  const std::vector<Case> cases = {
      {R"({"build":"b","screen_requested":"yes","language_default_done":1})", {false, false}},
      {R"({"screen_requested":true,"language_default_done":true})", {false, true}},
      {R"({"build":"b","screen_requested":true})", {true, false}},
      {R"([true])", {false, false}},
      {"{\"build\":\"b\xFF\",\"screen_requested\":true}", {false, false}},
      {"not json", {false, false}},
  };
  for (const auto& c : cases) {
    // Each case overwrites the file in the temporary folder's root, read with build "b".
    std::ofstream(dir.path() + "/first-run.json", std::ios::trunc) << c.text;
    EXPECT_EQ(read_first_run(dir.path(), "b"), c.want) << c.text;
  }
  // A folder that does not exist reads as both flags false.
  EXPECT_EQ(read_first_run(dir.path() + "/none", "b"), (FirstRunFlags{false, false}));

  // A link where an older version kept its temporary file is neither followed nor touched.
  std::ofstream(dir.path() + "/target") << "keep";
  // A symbolic link at the temporary path points at another file.
  std::filesystem::create_symlink(dir.path() + "/target", dir.path() + "/first-run.json.tmp");
  EXPECT_TRUE(write_first_run(dir.path(), "b", FirstRunFlags{true, false}).has_value());
  EXPECT_EQ(read_first_run(dir.path(), "b"), (FirstRunFlags{true, false}));
  std::ifstream t(dir.path() + "/target");
  std::string kept;
  t >> kept;
  // The link's target still holds its old content, so the write replaced the link rather than
  // writing through it.
  EXPECT_EQ(kept, "keep");
}

}  // namespace
}  // namespace quillon::permissions
