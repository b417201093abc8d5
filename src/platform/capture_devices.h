// Audio and video capture devices (microphones, webcams).
//
// Only the macOS system frameworks offer device capture to this program; the Linux build
// has no capture device at all, so live feeds from device families are refused there.
// Thread-safe.
#pragma once

namespace platform {

// Whether this build can capture from audio or video devices.
bool device_capture_available();

}  // namespace platform
