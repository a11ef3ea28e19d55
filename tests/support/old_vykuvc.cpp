// An older libvykuvc: the two entry points it had, recording their calls.
#include "support/old_vykuvc.h"

#include <cstdint>
#include <cstdio>
#include <mutex>

namespace {

std::mutex gLock;
std::string gCalls;
// Holds the text handed out by kivo_test_old_vykuvc_calls(). Being a copy, it is not moved or
// changed when a later Record() appends to gCalls.
std::string gSnapshot;

void Record(const char* text) {
    std::lock_guard<std::mutex> lock(gLock);
    gCalls += text;
    gCalls += ';';
}

}  // namespace

extern "C" {

// Default visibility keeps the symbol exported even when the library is built with hidden symbols.
__attribute__((visibility("default"))) int vyk_usbg_init(uint8_t mode, uint8_t mic) {
    char text[64];
    std::snprintf(text, sizeof(text), "vyk_usbg_init(%u,%u)", mode, mic);
    Record(text);
    return 0;
}

__attribute__((visibility("default"))) int hidg_multi_touch_paint(int fd, uint32_t action, uint8_t contacts,
                                                                   uint8_t id, double x, double y) {
    char text[128];
    // Coordinates are rounded to three decimals, so tests must expect that form: x 0.5 and y 0.25
    // are recorded as 0.500,0.250.
    std::snprintf(text, sizeof(text), "hidg_multi_touch_paint(%d,%u,%u,%u,%.3f,%.3f)", fd, action, contacts, id, x,
                  y);
    Record(text);
    return 0;
}

__attribute__((visibility("default"))) const char* kivo_test_old_vykuvc_calls() {
    std::lock_guard<std::mutex> lock(gLock);
    gSnapshot = gCalls;
    return gSnapshot.c_str();
}
}
