// chronofetch's answer parsing: any response text (as kept: at most 4095
// bytes, zero-terminated). A time is taken only as ten digits at or after
// the floor.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/chronofetch/chronofetch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FILE* sink = std::fopen("/dev/null", "w");
    if (size < 1) return 0;
    const bool verbose = data[0] & 1;
    std::string text(reinterpret_cast<const char*>(data + 1), std::min(size - 1, chronofetch::kResponseCapacity - 1));
    const chronofetch::Answer a = chronofetch::ParseAnswer(text.c_str(), verbose, sink);
    if (a.result == chronofetch::AnswerResult::kTime) {
        if (a.seconds < chronofetch::kTimeFloorSeconds || a.seconds > 9999999999L) __builtin_trap();
    } else if (a.report == nullptr || std::strncmp(a.report, "chronoFetch ", 12) != 0) {
        __builtin_trap();
    }
    return 0;
}
