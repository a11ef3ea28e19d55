// The audio-rate shim's rate file text (written by the bridge's driver) and
// the debounce fed with what it reads. Input: one byte n, n bytes of file
// text, then two bytes per monitor reading. The debounce is held against a
// model of its rule: a restart exactly at the third reading in a row of one
// bridge rate other than the rate in force while a channel is followed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "gadget/resmp/rate.h"

namespace {

bool CountsFor(uint32_t reading, bool following, uint32_t current) {
    return (reading == 44100 || reading == 48000) && following && reading != current;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t n = std::min<size_t>(data[0], size - 1);
    const char* text = reinterpret_cast<const char*>(data + 1);
    const uint32_t parsed = vykresmp_rate_from_text(text, n);
    if (parsed != 0) {
        // A number came from the first line's leading digits: printing it
        // back and reading that must give it again.
        size_t i = 0;
        while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i >= n || text[i] < '0' || text[i] > '9') __builtin_trap();
        char again[16];
        const int len = std::snprintf(again, sizeof(again), "%u", parsed);
        if (vykresmp_rate_from_text(again, static_cast<size_t>(len)) != parsed) __builtin_trap();
    }

    const uint32_t readings[] = {0, 32000, 44100, 48000, parsed};
    const uint32_t currents[] = {0, 44100, 48000, parsed};
    vykresmp_debounce state = {0, 0};
    uint32_t runRate = 0;
    unsigned run = 0;
    for (size_t at = 1 + n; at + 2 <= size; at += 2) {
        const uint32_t reading = readings[data[at] % 5];
        const bool following = (data[at] & 0x80) != 0;
        const uint32_t current = currents[data[at + 1] % 4];
        uint32_t expected = 0;
        if (!CountsFor(reading, following, current)) {
            run = 0;
        } else {
            run = run > 0 && runRate == reading ? run + 1 : 1;
            runRate = reading;
            if (run == VYKRESMP_DEBOUNCE_READINGS) {
                expected = reading;
                run = 0;
            }
        }
        if (vykresmp_debounce_step(&state, reading, following, current) != expected) __builtin_trap();
    }
    return 0;
}
