#pragma once
// A stand-in for the camera library's frame intake: linking the library
// kivo_test_uvc_sink gives the test program a vyk_uvc_enqueue_frame that
// records each frame (a copy, as the real intake makes) instead of driving a
// gadget. Any thread may enqueue; the test reads the record.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kivo_test {

// Every frame since the last Reset, in arrival order.
std::vector<std::vector<uint8_t>> UvcFrames();
size_t UvcFrameCount();
// Forgets the frames; later calls answer `result` (0 taken, 1 not running).
void ResetUvcSink(int result = 0);

}  // namespace kivo_test
