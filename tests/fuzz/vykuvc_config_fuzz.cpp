// /userdata/vykuvc_config is written by a user: any bytes, read through the
// device root, must parse without fault, and a file's last valid "bulk"
// line must decide gBulk.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gadget/uvc/uvc_internal.h"

namespace {

std::string gRoot, gDir, gConf;

void RemoveTree() {
    std::remove(gConf.c_str());
    rmdir(gDir.c_str());
    rmdir(gRoot.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char root[] = "/tmp/kivo-fuzz-vykuvc-XXXXXX";
    if (mkdtemp(root) == nullptr) std::abort();
    setenv("KIVO_ROOT", root, 1);
    gRoot = root;
    gDir = gRoot + "/userdata";
    if (mkdir(gDir.c_str(), 0700) != 0) std::abort();
    gConf = gDir + "/vykuvc_config";
    std::atexit(RemoveTree);
    uvc_app_log_level = -1;
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();  // the parser's own messages
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (gConf.empty()) LLVMFuzzerInitialize(nullptr, nullptr);
    FILE* f = std::fopen(gConf.c_str(), "wb");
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
