// /etc/AudioIn.cfg is written by a user: any bytes (the engine reads the
// first 64) give either both values, each written in the text, or nothing.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/media/audio_capture_engine.h"

namespace {

void Check(const char* text, size_t size) {
    AudioInConfig config;
    config.sampleRate = -7;
    config.samplesPerFrame = -9;
    const bool taken = ParseAudioInCfg(text, size, &config);
    if (!taken) {
        if (config.sampleRate != -7 || config.samplesPerFrame != -9) __builtin_trap();  // left alone
        return;
    }
    if (config.sampleRate < 0 || config.samplesPerFrame < 0) __builtin_trap();
    const std::string all(text, size);
    for (int v : {config.sampleRate, config.samplesPerFrame}) {
        char digits[16];
        std::snprintf(digits, sizeof(digits), "%d", v);
        // Leading zeros aside, the value's digits are in the text.
        if (all.find(digits) == std::string::npos && v != 0) __builtin_trap();
    }
    if (all.find(',') == std::string::npos) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    Check(text, size);
    // What ReadCfg hands over: at most 64 bytes, up to the first NUL.
    const size_t head = size < AudioCaptureEngine::kConfigReadBytes ? size : AudioCaptureEngine::kConfigReadBytes;
    Check(text, strnlen(text, head));
    return 0;
}
