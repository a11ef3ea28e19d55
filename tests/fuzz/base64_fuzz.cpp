// Base64 decoding of peer text: any input, any capacity, no write past it.
#include <cstdint>
#include <cstring>
#include <vector>

#include "protocol/base/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // First byte picks the output capacity, so short buffers are exercised too.
    const int capacity = data[0];
    const char* text = reinterpret_cast<const char*>(data + 1);
    const int len = static_cast<int>(size - 1);
    std::vector<uint8_t> out(static_cast<size_t>(capacity) + 1);
    const int n = VXP::Base64::Decode(text, len, out.data(), capacity);
    if (n > capacity) __builtin_trap();
    if (n >= 0) {
        std::vector<char> again(static_cast<size_t>(n) * 2 + 8);
        VXP::Base64::Encode(out.data(), n, again.data(), static_cast<int>(again.size()));
    }
    return 0;
}
