#include "tests/shell/keyring.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace quillon::testing {

namespace {

using namespace std::chrono_literals;

std::string bus_config(const std::string& socket) {
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" +
         socket + R"(</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

}  // namespace

PrivateKeyring::PrivateKeyring(std::string address) : address_(std::move(address)) {
  dir_.Write("home/.keep", "");
  dir_.Write("data/.keep", "");
  std::filesystem::create_directories(dir_ / "run");
  std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
}

PrivateKeyring::PrivateKeyring() : PrivateKeyring(std::string()) {
  own_bus_ = true;
  const std::string config = dir_.Write("bus.conf", bus_config(dir_ / "bus"));
  address_ = "unix:path=" + (dir_ / "bus");
  process::Command bus;
  bus.Program = "/usr/bin/dbus-daemon";
  bus.Args = {"--config-file=" + config, "--nofork", "--nopidfile"};
  bus.Env = env();
  if (auto started = process::Start(bus)) bus_ = std::move(*started);
  for (int i = 0; i < 500 && !std::filesystem::exists(dir_ / "bus"); ++i) std::this_thread::sleep_for(10ms);
}

PrivateKeyring::~PrivateKeyring() {
  if (keyring_) keyring_->Terminate(1s);
  if (bus_) bus_->Terminate(1s);
}

bool PrivateKeyring::bus_up() const {
  return own_bus_ ? bus_ && std::filesystem::exists(dir_ / "bus") : !address_.empty();
}

void PrivateKeyring::use_in_this_process() const {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

bool PrivateKeyring::start_keyring() {
  process::Command k;
  k.Program = "/usr/bin/gnome-keyring-daemon";
  k.Args = {"--unlock", "--components=secrets", "--foreground"};
  k.Env = env();
  k.Stdin = process::Io::Pipe();
  auto started = process::Start(k);
  if (!started) return false;
  keyring_ = std::move(*started);
  (void)process::WriteAll(keyring_->Stdin().Get(), "test-password");
  keyring_->Stdin().Close();
  return true;
}

std::vector<std::string> PrivateKeyring::env() const {
  return {"HOME=" + (dir_ / "home"), "XDG_DATA_HOME=" + (dir_ / "data"), "XDG_RUNTIME_DIR=" + (dir_ / "run"),
          "DBUS_SESSION_BUS_ADDRESS=" + address_, "PATH=/usr/bin:/bin"};
}

}  // namespace quillon::testing
