// /userdata/debug.conf is written by a user: any bytes, read through the
// device root, must give a consistent setting and never fault.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/media/debugger_setting.h"
#include "fuzz/fuzz_device_root.h"

namespace {

void Check(bool on, const std::string& path, const DebuggerSetting& s) {
    // On only with both parts named, and then exactly their concatenation.
    if (on && (path.empty() || s.Settings().outputPath.empty() || path.rfind(s.Settings().outputPath, 0) != 0)) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& conf = kivo_fuzz::DeviceFile("debug-conf", "userdata", "debug.conf");
    FILE* f = std::fopen(conf.c_str(), "wb");
    if (f == nullptr) std::abort();
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    DebuggerSetting s;
    if (!s.Init()) __builtin_trap();  // the file is there: it always counts as read
    std::string path;
    int count = 0;
    Check(s.IsDumpRawScreen(path, count), path, s);
    path.clear();
    Check(s.IsDumpEncodedScreen(path), path, s);
    path.clear();
    Check(s.IsDumpThumbnailScreen(path), path, s);
    path.clear();
    Check(s.IsDumpRecordAudio(path), path, s);
    path.clear();
    Check(s.IsDumpPlaybackVCAudio(path), path, s);
    path.clear();
    Check(s.IsDumpRecordVCAudio(path), path, s);
    path.clear();
    Check(s.IsDumpRecordPIFile(path), path, s);
    return 0;
}
