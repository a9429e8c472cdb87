#pragma once
// The audio platform on a PulseAudio server, or on PipeWire's pulse server, which speaks the same
// protocol.
//
// What the platform interface asks for, as this server offers it:
//   - system audio: the monitor source of the default sink, i.e. everything the computer plays on
//     its default output; when the default sink changes the stream is moved to the new sink's
//     monitor, so it keeps recording what the user hears;
//   - "displays": system audio needs no screen here. The one "display" is that monitor source; a
//     server without a default sink (no output device at all) has none, which is the recorder's
//     "no display";
//   - microphone: the default source, unless that is a monitor (the server's fallback when no
//     microphone exists: recording it would put the system audio into the microphone track);
//   - both read as 32-bit float at the device's own rate and channel count;
//   - default-device notices: the server's change events of its default sink and source;
//   - permissions: the server has no consent prompt. Access is whether the server lets this
//     process record: a server that accepts the connection allows both tracks; no server, or one
//     that refuses the connection, allows neither (screen audio "missing", microphone "denied");
//     with no server at all the permission line also says "sound_server=unreachable".
//     A server that goes away during a recording is a failed stream, not a revoked permission:
//     once connected, only an explicit refusal counts as lost access.
//   - screen notices: none exist here.
#include <memory>

#include "capturelib/platform/platform.h"

namespace quillon::capturelib::platform::pulse {

// The server is found as every PulseAudio client finds it (PULSE_SERVER, client.conf, the user's
// runtime folder), also when the environment names no runtime folder. Nothing connects before the
// first call that needs the server.
std::shared_ptr<Platform> New();

}  // namespace quillon::capturelib::platform::pulse
