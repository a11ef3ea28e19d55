/*
 * Scans a byte string for 00 00 01 start codes and collects the type from the byte after each.
 */
#include "support/h264_nal.h"

namespace kivo_test {

std::vector<int> NalTypes(const std::string& au) {
    std::vector<int> types;
    for (size_t i = 0; i + 3 < au.size(); ++i) {
        // A four-byte code 00 00 00 01 matches once, at its second zero. A following byte of 0x67
        // gives type 7.
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            types.push_back(au[i + 3] & 0x1F);
            i += 2;
        }
    }
    return types;
}

}  // namespace kivo_test
