// TXT blobs of a receiver's DNS-SD record, read into the receiver list's
// record: length-prefixed "key=value" strings, any bytes inside.
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "protocol/session/device_manager.h"

namespace {

VXP::DeviceManager* gManager = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kivo_fuzz::QuietLog();
    // Never opened: parseTxt touches only the record it is given.
    gManager = new VXP::DeviceManager(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<char> blob(data, data + size);
    VXP::_VXPDevice device;
    const int rc = gManager->parseTxt(blob.data(), static_cast<int>(blob.size()), &device);
    KIVO_FUZZ_CHECK(rc == VXP::eErrorCodeSuccess || rc == VXP::eErrorCodeInvalid);
    // Every pair came from one string of the blob.
    size_t bytes = 0;
    for (const auto& pair : device.txt) bytes += pair.first.size() + pair.second.size();
    KIVO_FUZZ_CHECK(bytes <= size);
    if (size > 0) KIVO_FUZZ_CHECK(device.txt.size() <= size / 2);
    return 0;
}
