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

// Every reading that the watch's reports give, in order. Made before the devices it watches, so
// that it outlives their watcher.
class Seen {
 public:
  void watch(PulseDevices& devices) {
    devices.watch([this, &devices] {
      DeviceNames n = devices.read();
      std::lock_guard lock(mu_);
      names_.push_back(std::move(n));
    });
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return names_.size();
  }
  DeviceNames at(std::size_t i) {
    std::lock_guard lock(mu_);
    return names_.at(i);
  }
  // The last reading names both devices of a server that answered.
  bool last_named() {
    std::lock_guard lock(mu_);
    return !names_.empty() && !names_.back().server_away && names_.back().input && names_.back().output;
  }

 private:
  std::mutex mu_;
  std::vector<DeviceNames> names_;
};

TEST_F(PulseDevicesTest, EachChangedDefaultIsReportedAndTheServerComingBackToo) {
  Seen seen;
  PulseDevices devices;
  seen.watch(devices);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(seen.count(), 0u);
  // A headset that becomes both defaults: two changes, the later one with both names.
  ASSERT_TRUE(server_->Ctl({"set-default-sink", "headset"}));
  ASSERT_TRUE(server_->Ctl({"set-default-source", "headset_mic"}));
  ASSERT_TRUE(eventually([&] { return seen.count() >= 2; }));
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(seen.count(), 2u);
  EXPECT_EQ(seen.at(1), (DeviceNames{"HeadsetMic", "Headset"}));

  // Gone: reported, and no names because there is no server. Back with its first defaults:
  // reported again, with them.
  server_->Kill();
  ASSERT_TRUE(eventually([&] { return seen.count() >= 3; }));
  EXPECT_EQ(seen.at(2), kAway);
  ASSERT_TRUE(server_->Restart());
  ASSERT_TRUE(eventually([&] { return seen.count() >= 4; }, 15s));
  const DeviceNames back = seen.at(seen.count() - 1);
  EXPECT_FALSE(back.server_away);
  EXPECT_TRUE(back.input && back.output);
  EXPECT_NE(back.output, std::optional<std::string>("Headset"));
}

// A shell started before the sound server: the server's arrival is reported with its defaults,
// even though there was no earlier reading to differ from; also when it arrives between the
// shell's first reading and the start of the watch (or answers the watch's connection but not the
// reading's, being slow to start).
TEST_F(PulseDevicesTest, AServerThatComesAfterTheFirstReadingIsReported) {
  for (const bool before_the_watch : {false, true}) {
    server_->Kill();
    Seen seen;
    PulseDevices devices;
    EXPECT_EQ(devices.read(), kAway);
    if (before_the_watch) {
      ASSERT_TRUE(server_->Restart());
    }
    seen.watch(devices);
    if (!before_the_watch) {
      ASSERT_TRUE(server_->Restart());
    }
    EXPECT_TRUE(eventually([&] { return seen.last_named(); }, 15s))
        << "server back before the watch: " << before_the_watch;
  }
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
