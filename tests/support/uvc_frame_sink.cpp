/*
 * Copies each non-empty frame handed to vyk_uvc_enqueue_frame into one list that tests read back
 * and clear. One mutex guards the list and the set answer, which is why UvcFrames() returns a
 * copy. A frame is kept whatever the answer says.
 */
#include "support/uvc_frame_sink.h"

#include <mutex>

#include "gadget/uvc/vykuvc.h"

namespace {

std::mutex gMutex;
std::vector<std::vector<uint8_t>> gFrames;
int gResult = 0;

}  // namespace

extern "C" int vyk_uvc_enqueue_frame(const void* jpeg, uint32_t size) {
    if (jpeg == nullptr || size == 0) return 2;
    std::lock_guard<std::mutex> guard(gMutex);
    const uint8_t* bytes = static_cast<const uint8_t*>(jpeg);
    gFrames.emplace_back(bytes, bytes + size);
    return gResult;
}

namespace kivo_test {

std::vector<std::vector<uint8_t>> UvcFrames() {
    std::lock_guard<std::mutex> guard(gMutex);
    return gFrames;
}

size_t UvcFrameCount() {
    std::lock_guard<std::mutex> guard(gMutex);
    return gFrames.size();
}

void ResetUvcSink(int result) {
    std::lock_guard<std::mutex> guard(gMutex);
    gFrames.clear();
    gResult = result;
}

}  // namespace kivo_test
