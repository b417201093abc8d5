#include "platform/capture_devices.h"

namespace platform {

// Linux: no device capture framework is wired in.
bool device_capture_available() { return false; }

}  // namespace platform
