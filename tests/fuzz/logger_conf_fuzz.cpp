// logger.conf, which a user may write into the log directory: any text
// leaves the log open and writing, and open stays quick whatever FILE_COUNT
// says (the fuzzer's time-out per input catches one that is not).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_input.h"
#include "protocol/base/logger.h"

namespace {

kivo_fuzz::ScratchDir* gDir = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kivo_fuzz::QuietLog();
    gDir = new kivo_fuzz::ScratchDir();
    std::atexit([] { delete gDir; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    KIVO_FUZZ_CHECK(gDir->write("logger.conf", data, size));
    const std::string dir = gDir->path() + "/";
    {
        VXP::Logger logger;
        KIVO_FUZZ_CHECK(logger.open("fz", dir.c_str(), nullptr, 0, 5, 0) == VXP::eErrorCodeSuccess);
        KIVO_FUZZ_CHECK(logger.isOpen());
        for (int level = 0; level <= 9; ++level) logger.log(level, "line %d", level);
        logger.close();
    }
    gDir->clear({"logger.conf"});
    return 0;
}
