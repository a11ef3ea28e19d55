#pragma once
// A stand-in for an older libvykuvc, as a shared library: it exports
// vyk_usbg_init and hidg_multi_touch_paint but neither vyk_usbg_init_res nor
// vyk_uvc_register_resolution_cb, so a program linked against it sees the
// weak imports of the newer entry points unresolved (null). Its calls are
// recorded as "name(args)" texts separated by ';'.
#include <string>

extern "C" const char* kivo_test_old_vykuvc_calls();  // a snapshot, valid until the next call

namespace kivo_test {
inline std::string OldVykuvcCalls() { return kivo_test_old_vykuvc_calls(); }
}  // namespace kivo_test
