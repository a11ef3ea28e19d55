#pragma once
// Every file the device reads or writes (/userdata, /etc, /tmp, /dev, /sys,
// /usr/share) is reached through DevicePath, so that tests and the demo can run
// the programs inside a temporary tree. On the device KIVO_ROOT is unset.
#include <string>

namespace kivo {

constexpr const char* kDeviceRootEnv = "KIVO_ROOT";

// The root prefix currently in force (empty on the device).
std::string DeviceRoot();

// `absolute` must begin with '/'; the result is DeviceRoot() + absolute.
std::string DevicePath(const std::string& absolute);

}  // namespace kivo
