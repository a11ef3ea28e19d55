// Uevent datagrams come from the kernel's netlink group, which local
// processes can also reach: any bytes, as the kernel's, must be split and
// parsed without a fault, and a callback may fire only for the fields it
// belongs to.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/control/uevent.h"

namespace {

bool Contains(const std::string& d, const char* text) { return d.find(text) != std::string::npos; }

void Require(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The monitor's diagnostics go to standard output.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string used(reinterpret_cast<const char*>(data), size < _uevent::kBufferSize ? size : _uevent::kBufferSize);
    int calls = 0;
    UEvent monitor;
    monitor.PlayToWPS = [&](bool) {
        ++calls;
        Require(Contains(used, "USB_STATE=SET_INTERFACE") && Contains(used, "STREAM_DIRECTION=OUT"));
    };
    monitor.PlayToPC = [&](bool) {
        ++calls;
        Require(Contains(used, "USB_STATE=SET_INTERFACE") && Contains(used, "STREAM_DIRECTION=IN"));
    };
    monitor.SpeakerSetVolume = [&](int) {
        ++calls;
        Require(Contains(used, "USB_STATE=SET_VOLUME") && Contains(used, "STREAM_DIRECTION=OUT"));
    };
    monitor.SpeakerSetMute = [&](bool) {
        ++calls;
        Require(Contains(used, "USB_STATE=SET_MUTE") && Contains(used, "STREAM_DIRECTION=OUT"));
    };
    monitor.VCMicrophoneSetMute = [&](bool) {
        ++calls;
        Require(Contains(used, "ACTION=SET_REPORT") && Contains(used, "REPORT_DATA=") &&
                Contains(used, "SUBSYSTEM=u_hid"));
    };
    monitor.HandleDatagram(reinterpret_cast<const char*>(data), size, 0);
    Require(calls <= 1);  // one event per datagram
    // From anybody but the kernel: nothing at all.
    calls = 0;
    monitor.HandleDatagram(reinterpret_cast<const char*>(data), size, 1);
    Require(calls == 0);
    return 0;
}
