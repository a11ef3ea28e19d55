/*
 * Prefixes paths with a root directory read from the environment at each call.
 */
#include "common/device_path.h"

#include <cstdlib>

namespace kivo {

std::string DeviceRoot() {
    const char* root = std::getenv(kDeviceRootEnv);
    if (root == nullptr) return std::string();
    // Trailing slashes go, so "/t/" and "/etc" join to "/t/etc", not "/t//etc".
    std::string r(root);
    while (!r.empty() && r.back() == '/') r.pop_back();
    return r;
}

std::string DevicePath(const std::string& absolute) {
    std::string root = DeviceRoot();
    if (absolute.empty() || absolute.front() != '/') return root + "/" + absolute;
    return root + absolute;
}

}  // namespace kivo
