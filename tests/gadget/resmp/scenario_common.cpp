/*
 * Ends a scenario run at an error, swaps the rate file, builds the capture record and looks up
 * which library owns RK_MPI_AI_SetPubAttr. WriteRate and CheckShimIsFirst report their errors
 * through Fail, which ends the process.
 */
#include "scenario_common.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace resmp_scenario {

void Fail(const std::string& what) {
    std::fprintf(stderr, "scenario: %s\n", what.c_str());
    std::fflush(stdout);
    std::exit(1);
}

void WriteRate(const std::string& text) {
    const char* env = std::getenv("VYKRESMP_SYSFS");
    if (env == nullptr || *env == '\0') Fail("VYKRESMP_SYSFS is not set");
    const std::string path = env;
    if (text == "-") {
        std::remove(path.c_str());
        return;
    }
    // The new text is written beside the rate file because a rename replaces its target in one
    // step only within one file system.
    const std::string tmp = path + ".new";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) Fail("cannot write " + tmp);
    const bool written = std::fprintf(f, "%s\n", text.c_str()) >= 0;
    if (std::fclose(f) != 0 || !written || std::rename(tmp.c_str(), path.c_str()) != 0) Fail("cannot write " + path);
}

MkAioAttr EngineAttr(uint32_t card, uint32_t data, const std::string& name) {
    MkAioAttr a;
    std::memset(&a, 0, sizeof(a));
    a.soundCard.channels = 1;
    a.soundCard.sampleRate = card;
    a.soundCard.bitWidth = MK_AUDIO_BIT_WIDTH_16;
    a.sampleRate = data;
    a.bitWidth = MK_AUDIO_BIT_WIDTH_16;
    a.soundMode = MK_AUDIO_SOUND_MODE_MONO;
    a.frameNum = 4;
    a.ptNumPerFrm = 4800;
    a.chnCnt = 1;
    // The record was zeroed above, so a name shorter than the array gets its terminator from
    // there.
    std::memcpy(a.cardName, name.data(), std::min(name.size(), sizeof(a.cardName)));
    return a;
}

void CheckShimIsFirst() {
    Dl_info info;
    // RTLD_DEFAULT searches in load order and so finds the definition that the program's own calls
    // bind to.
    void* sym = dlsym(RTLD_DEFAULT, "RK_MPI_AI_SetPubAttr");
    if (sym == nullptr || dladdr(sym, &info) == 0 || info.dli_fname == nullptr ||
        std::strstr(info.dli_fname, "vykresmp") == nullptr) {
        Fail("RK_MPI_AI_SetPubAttr does not resolve to the shim");
    }
}

}  // namespace resmp_scenario
