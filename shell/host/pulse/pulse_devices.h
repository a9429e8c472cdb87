// The default sound devices as the sound server (PulseAudio, or PipeWire's pulse server) knows
// them: their names are the devices' descriptions ("Built-in Audio Analog Stereo"), the text a
// user sees in the system's sound settings. Changes come from a subscription to the server.
#pragma once

#include <memory>

#include "shell/host/host.h"

namespace quillon::host::pulse {

class PulseDevices : public DeviceSource {
 public:
  PulseDevices();
  ~PulseDevices() override;
  PulseDevices(const PulseDevices&) = delete;
  PulseDevices& operator=(const PulseDevices&) = delete;

  // Connects on first use; a server that is not there gives two absent names and `server_away`.
  DeviceNames read() override;
  // Runs `changed` on the "pulse-devices" thread once per changed default, once when the server
  // goes away and once for the first reading over every new connection. While the server is away
  // the thread tries again every second.
  void watch(std::function<void()> changed) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillon::host::pulse
