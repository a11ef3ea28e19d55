// /userdata/vykuvc_config is written by a user: any bytes, read through the
// device root, must parse without fault, and a file's last valid "bulk"
// line must decide gBulk.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_device_root.h"
#include "gadget/uvc/uvc_internal.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    uvc_app_log_level = -1;
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();  // the parser's own messages
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uvc_app_log_level = -1;
    const std::string& conf = kivo_fuzz::DeviceFile("vykuvc", "userdata", "vykuvc_config");
    FILE* f = std::fopen(conf.c_str(), "wb");
    if (f == nullptr) std::abort();
    std::fwrite(data, 1, size, f);
    // Whatever came before, a line of its own after a line end is read whole.
    std::fputs("\nbulk = 7\n", f);
    std::fclose(f);
    vykuvc::ResetSettingsForTesting();
    if (vyk_uvc_read_config() != 0) __builtin_trap();
    if (gBulk.load() != 7) __builtin_trap();
    return 0;
}
