// /etc/Zelv.cfg may be written by hand: any bytes (the controller reads the
// first 64) give either two values with a count of two pieces, or nothing.
#include <cstdint>
#include <cstring>

#include "app/control/zelv.h"

namespace {

// Non-empty runs between commas, counted without splitting.
int Runs(const char* text, size_t size) {
    int runs = 0;
    bool inRun = false;
    for (size_t i = 0; i < size; ++i) {
        const bool comma = text[i] == ',';
        if (!comma && !inRun) ++runs;
        inRun = !comma;
    }
    return runs;
}

void Check(const char* text, size_t size) {
    ZelvAudioConfig config;
    config.sampleRate = -7;
    config.frameSamples = -9;
    int pieces = -1;
    const bool taken = ParseZelvCfg(text, size, &config, &pieces);
    if (pieces != Runs(text, size)) __builtin_trap();
    if (taken && pieces != 2) __builtin_trap();
    if (!taken && (config.sampleRate != -7 || config.frameSamples != -9)) __builtin_trap();  // left alone
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    Check(text, size);
    // What ReadCfg hands over: at most its 64 bytes.
    Check(text, size < size_t(Zelv::kConfigBytes) ? size : size_t(Zelv::kConfigBytes));
    return 0;
}
