// Output of the link commands (iw dev wlan0 link, ifconfig <if>): any text.
#include <cstdint>
#include <string>

#include "daemons/essimor/netevent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string out(reinterpret_cast<const char*>(data), size);
    const bool iw = QLSYS::iw_link_connected(out);
    QLSYS::ifconfig_connected(out);
    // No output never means connected.
    if (out.empty() && iw) __builtin_trap();
    return 0;
}
