#pragma once
// A private device root for the fuzz targets that read a device file:
// KIVO_ROOT points at a fresh directory under /tmp, which is removed, with
// the file in it, when the program ends.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kivo_fuzz {

struct DeviceRoot {
    std::string root, dir, file;
};

inline DeviceRoot& TheDeviceRoot() {
    static DeviceRoot r;
    return r;
}

inline void RemoveDeviceRoot() {
    const DeviceRoot& r = TheDeviceRoot();
    std::remove(r.file.c_str());
    rmdir(r.dir.c_str());
    rmdir(r.root.c_str());
}

// The path of <root>/<dir>/<name>, made on the first call.
inline const std::string& DeviceFile(const char* tag, const char* dir, const char* name) {
    DeviceRoot& r = TheDeviceRoot();
    if (!r.file.empty()) return r.file;
    std::string templ = std::string("/tmp/kivo-fuzz-") + tag + "-XXXXXX";
    if (mkdtemp(&templ[0]) == nullptr) std::abort();
    setenv("KIVO_ROOT", templ.c_str(), 1);
    r.root = templ;
    r.dir = r.root + "/" + dir;
    if (mkdir(r.dir.c_str(), 0700) != 0) std::abort();
    r.file = r.dir + "/" + name;
    std::atexit(RemoveDeviceRoot);
    return r.file;
}

}  // namespace kivo_fuzz
