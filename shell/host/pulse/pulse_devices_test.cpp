#include "shell/host/pulse/pulse_devices.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tests/fixtures/sound_server.h"
#include "tests/fixtures/tempdir.h"

namespace quillon::host::pulse {
namespace {

using namespace std::chrono_literals;

const DeviceNames kAway{std::nullopt, std::nullopt, /*server_away=*/true};

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class PulseDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = fixtures::SoundServer::Start(
        dir_.path() + "/sound",
        {"load-module module-null-sink sink_name=headset sink_properties=device.description=Headset",
         "load-module module-remap-source source_name=headset_mic master=headset.monitor "
         "source_properties=device.description=HeadsetMic"});
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    for (const std::string& e : server_->ClientEnv()) {
      const auto eq = e.find('=');
      ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
  }

  fixtures::TempDir dir_;
  std::unique_ptr<fixtures::SoundServer> server_;
};

TEST_F(PulseDevicesTest, NamesAreTheDefaultDevicesDescriptions) {
  PulseDevices devices;
  const DeviceNames first = devices.read();
  ASSERT_TRUE(first.input && first.output);
  EXPECT_NE(*first.output, "Headset");
  ASSERT_TRUE(server_->Ctl({"set-default-sink", "headset"}));
  EXPECT_EQ(devices.read(), (DeviceNames{first.input, "Headset"}));
}

TEST_F(PulseDevicesTest, EachChangedDefaultIsReportedAndTheServerComingBackToo) {
  PulseDevices devices;
  std::mutex mu;
  std::vector<DeviceNames> seen;
  devices.watch([&] {
    DeviceNames n = devices.read();
    std::lock_guard lock(mu);
    seen.push_back(std::move(n));
  });
  auto count = [&] {
    std::lock_guard lock(mu);
    return seen.size();
  };
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count(), 0u);
  // A headset that becomes both defaults: two changes, the later one with both names.
  ASSERT_TRUE(server_->Ctl({"set-default-sink", "headset"}));
  ASSERT_TRUE(server_->Ctl({"set-default-source", "headset_mic"}));
  ASSERT_TRUE(eventually([&] { return count() >= 2; }));
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], (DeviceNames{"HeadsetMic", "Headset"}));
  }

  // Gone: reported, and no names because there is no server. Back with its first defaults:
  // reported again, with them.
  server_->Kill();
  ASSERT_TRUE(eventually([&] { return count() >= 3; }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen[2], kAway);
  }
  ASSERT_TRUE(server_->Restart());
  ASSERT_TRUE(eventually([&] { return count() >= 4; }, 15s));
  std::lock_guard lock(mu);
  EXPECT_FALSE(seen.back().server_away);
  EXPECT_TRUE(seen.back().input && seen.back().output);
  EXPECT_NE(seen.back().output, std::optional<std::string>("Headset"));
}

// A shell started before the sound server: the server's arrival is reported with its defaults,
// even though there was no earlier reading to differ from.
TEST_F(PulseDevicesTest, AServerThatComesAfterTheWatchIsReported) {
  server_->Kill();
  PulseDevices devices;
  EXPECT_EQ(devices.read(), kAway);
  std::mutex mu;
  std::vector<DeviceNames> seen;
  devices.watch([&] {
    DeviceNames n = devices.read();
    std::lock_guard lock(mu);
    seen.push_back(std::move(n));
  });
  ASSERT_TRUE(server_->Restart());
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(mu);
        return !seen.empty() && !seen.back().server_away && seen.back().input && seen.back().output;
      },
      15s));
}

// The shell reads the devices, then starts watching them. A server that arrives between the two
// (or answers the watch's connection but not the read's, being slow to start) was never reported.
TEST_F(PulseDevicesTest, AServerThatComesBetweenTheReadAndTheWatchIsReported) {
  server_->Kill();
  PulseDevices devices;
  EXPECT_EQ(devices.read(), kAway);
  ASSERT_TRUE(server_->Restart());
  std::mutex mu;
  std::vector<DeviceNames> seen;
  devices.watch([&] {
    DeviceNames n = devices.read();
    std::lock_guard lock(mu);
    seen.push_back(std::move(n));
  });
  EXPECT_TRUE(eventually(
      [&] {
        std::lock_guard lock(mu);
        return !seen.empty() && !seen.back().server_away && seen.back().input && seen.back().output;
      },
      15s));
}

TEST(PulseDevicesNoServer, GivesNoNames) {
  fixtures::TempDir dir;
  ::setenv("PULSE_SERVER", ("unix:" + dir.path() + "/nothing-here").c_str(), 1);
  PulseDevices devices;
  EXPECT_EQ(devices.read(), kAway);
  devices.watch([] {});  // keeps trying in the background; ends with the object
}

}  // namespace
}  // namespace quillon::host::pulse
