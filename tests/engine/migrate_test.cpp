// `quillon-engine migrate` run as a program on a home folder of the earlier product: every step
// leaves the earlier product's files exactly as they were.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "common/json/json.h"
#include "tests/engine/child.h"
#include "tests/fixtures/brindle.h"

namespace quillon::testing {
namespace {

// One migrate run: the exit code, the parsed stdout and the raw stderr.
struct Ran {
  int code = -1;
  json::Value out;
  std::string err;
};

Ran Migrate(std::vector<std::string> args) {
  args.insert(args.begin(), "migrate");
  Child c(BinDir() + "/quillon-engine", args);
  // Input is closed at once, so any read of standard input by the tool sees end of input.
  c.CloseStdin();
  Ran r;
  const std::string out = c.ReadAll();
  r.code = c.Wait().value_or(-1);
  r.err = c.Stderr();
  // The report must be one line: its only newline is the last byte.
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line: " << out;
  if (auto v = json::Parse(out)) r.out = *v;
  return r;
}

std::string Text(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  // Encodes the member compactly, so strings keep their quotes, as in "\"active\""; "<absent>"
  // when the key is missing.
  return m != nullptr ? m->Encode(false) : "<absent>";
}

TEST(MigrateProgramTest, EveryStepLeavesTheEarlierProductUntouched) {
  TempDir t;
  const fixtures::BrindleHome b = fixtures::WriteBrindleHome(t.path() + "/home");
  const std::string data = t.path() + "/data", rec = t.path() + "/rec";
  auto before = fixtures::TreeDigest(b.home);
  // Each step, then the whole tree of the earlier product compared with how it was.
  const auto Migrate = [&](std::vector<std::string> args) {
    // The qualified name calls the function above; the unqualified name here would be this lambda.
    Ran r = testing::Migrate(std::move(args));
    // After every step, the digest of the home tree must equal the one taken before the steps.
    EXPECT_EQ(fixtures::TreeDigest(b.home), before) << "after " << r.out.Encode();
    return r;
  };

  Ran r = Migrate({});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err.rfind("usage:\n", 0), 0u);
  // Without a step the reply is compact, not indented; error is a plain string, and command ends
  // in a space.
  EXPECT_EQ(r.out.Encode(),
            "{\"ok\":false,\"command\":\"migrate \",\"version\":\"0.3.0\",\"error\":\"a step is required\"}");

  r = Migrate({"inventory", "--home", b.home});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(Text(r.out, "ok"), "true");
  const json::Value* inv = r.out.Find("result");
  ASSERT_NE(inv, nullptr);
  EXPECT_EQ(Text(*inv, "found"), "true");
  EXPECT_EQ(Text(*inv, "python_env"), "true");
  // Inventory only reads: it creates no recordings folder in the home.
  EXPECT_FALSE(std::filesystem::exists(b.home + "/Quillon Recordings"));

  r = Migrate({"config", "--home", b.home, "--data", data});
  EXPECT_EQ(r.code, 0);
  // The imported keys come as a sorted list. Running config again reports existing instead of
  // importing twice.
  EXPECT_EQ(
      Text(*r.out.Find("result"), "imported"),
      "[\"delete_audio_after_transcription\",\"summary.default_model\",\"transcription.max_attempts\"]");
  r = Migrate({"config", "--home", b.home, "--data", data});
  EXPECT_EQ(Text(*r.out.Find("result"), "existing"), "true");

  r = Migrate({"recordings", "--home", b.home, "--recordings", rec, "--dry-run"});
  EXPECT_EQ(r.code, 0);
  // A dry run plans the copies but creates nothing at the destination.
  EXPECT_FALSE(std::filesystem::exists(rec));
  const std::string planned = Text(*r.out.Find("result"), "folders");
  EXPECT_NE(planned.find("{\"id\":\"B\",\"outcome\":\"copied\"}"), std::string::npos) << planned;

  r = Migrate({"recordings", "--home", b.home, "--recordings", rec});
  EXPECT_EQ(r.code, 0);
  // The real run must report exactly the plan of the dry run.
  EXPECT_EQ(Text(*r.out.Find("result"), "folders"), planned);
  r = Migrate({"recordings", "--home", b.home, "--recordings", rec});
  const std::string again = Text(*r.out.Find("result"), "folders");
  // A repeated run copies nothing: each folder already present is reported as already_here.
  EXPECT_EQ(again.find("\"copied\""), std::string::npos) << again;
  EXPECT_NE(again.find("{\"id\":\"B\",\"outcome\":\"already_here\"}"), std::string::npos) << again;

  // There is no launchctl on this system: switching the agent off fails before anything moves.
  if (::access("/bin/launchctl", X_OK) != 0) {
    r = Migrate({"agent", "--home", b.home, "--off"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(
        Text(r.out, "error"),
        "\"the previous app could not be stopped: launchctl cannot be run: /bin/launchctl: No such file or "
        "directory\"");
    EXPECT_EQ(Text(r.out, "result"), "{\"state\":\"active\"}");
  }
  // On an active agent, --on exits 0 whether or not launchctl exists.
  r = Migrate({"agent", "--home", b.home, "--on"});
  EXPECT_EQ(r.code, 0);

  // An agent switched off by hand: off again is nothing to do; on needs the tool.
  std::filesystem::rename(b.plist, b.plist + ".disabled");
  // The rename changes the home tree, so the digest is taken again before the next steps are
  // compared.
  before = fixtures::TreeDigest(b.home);
  r = Migrate({"agent", "--home", b.home, "--off", "--uid", "501"});
  // Off on an agent already disabled is nothing to do and exits 0.
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(Text(r.out, "result"), "{\"state\":\"disabled\"}");
  if (::access("/bin/launchctl", X_OK) != 0) {
    r = Migrate({"agent", "--home", b.home, "--on"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(Text(r.out, "result"), "{\"state\":\"disabled\"}");
  }
}

}  // namespace
}  // namespace quillon::testing
