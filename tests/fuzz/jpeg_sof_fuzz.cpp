// JPEG from the receiver: the start-of-frame reader must stay inside the
// bytes it is given and only report a size it read from a frame header.
#include <cstdint>
#include <cstring>
#include <vector>

#include "gadget/uvc/vykuvc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> copy(data, data + size);  // exactly its size: a read past the end is caught
    uint16_t w = 0xAAAA, h = 0xAAAA;
    const int r = jpeg_parse_sof(copy.data(), copy.size(), &w, &h);
    if (r != 0 && r != -1) __builtin_trap();
    if (r == -1 && (w != 0xAAAA || h != 0xAAAA)) __builtin_trap();  // nothing stored on failure
    if (r == 0) {
        // SOI, a marker, its length and five header bytes at the least.
        if (size < 11) __builtin_trap();
        bool header = false;
        for (size_t i = 2; i + 8 < size && !header; ++i) {
            header = data[i] == 0xFF && data[i + 1] >= 0xC0 && data[i + 1] <= 0xC2 &&
                     ((data[i + 5] << 8) | data[i + 6]) == h && ((data[i + 7] << 8) | data[i + 8]) == w;
        }
        if (!header) __builtin_trap();
    }
    return 0;
}
