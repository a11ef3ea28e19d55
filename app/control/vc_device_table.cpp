/*
 * Gives the program its table of libvykuvc entry points and starts the USB gadget through it.
 * Vykuvc() returns the table a test installed or, with none, a linked table built on first use.
 * InitGadget turns the wanted USB functions into a mode number and picks the initialiser the
 * library offers.
 */
#include "app/control/vc_device_table.h"

#include <atomic>

#include "app/media/logger_tool.h"

// Weak: an older libvykuvc without them still loads; the address is then null.
extern "C" int vyk_usbg_init_res(uint8_t mode, uint8_t mic, int res_mode) __attribute__((weak));
extern "C" int vyk_uvc_register_resolution_cb(vyk_uvc_resolution_cb cb, void* user) __attribute__((weak));

namespace {

std::atomic<const VykuvcTable*> gTable{nullptr};

const VykuvcTable& Linked() {
    // A function-local static is built once even when several threads call first, and the returned
    // reference stays valid while the program runs.
    static const VykuvcTable table = LinkedVykuvcTable();
    return table;
}

}  // namespace

VykuvcTable LinkedVykuvcTable() {
    VykuvcTable table;
    table.usbg_init = &vyk_usbg_init;
    table.usbg_init_res = &vyk_usbg_init_res;
    table.register_resolution_cb = &vyk_uvc_register_resolution_cb;
    table.multi_touch_paint = &hidg_multi_touch_paint;
    return table;
}

const VykuvcTable& Vykuvc() {
    const VykuvcTable* table = gTable.load();
    return table != nullptr ? *table : Linked();
}

void SetVykuvcTableForTesting(const VykuvcTable* table) { gTable.store(table); }

int InitGadget(const VykuvcTable& table, GadgetSet set, bool model714, LoggerTool& logger) {
    const int is714 = model714 ? 1 : 0;
    const char* sizes = model714 ? "1080P+720P" : "720P_ONLY";
    // Mode 2 serves audio alone. The camera cases overwrite it, so a fallback out of the switch
    // keeps their mode: kCameraOnly without vyk_usbg_init_res ends as usbg_init(1, 0).
    uint8_t mode = 2;
    switch (set) {
        case GadgetSet::kCameraAndAudio:
            mode = 0;
            logger.SetLogMessage("UVC init: model_is_714=%d → res_mode=%s", is714, sizes);
            if (table.usbg_init_res != nullptr) return table.usbg_init_res(mode, 0, is714);
            logger.SetLogMessage(
                "vyk_usbg_init_res not available in current libvykuvc.so, falling back to vyk_usbg_init "
                "(advertise both)");
            break;
        case GadgetSet::kCameraOnly:
            mode = 1;
            logger.SetLogMessage("UVC init (video-only): model_is_714=%d → res_mode=%s", is714, sizes);
            if (table.usbg_init_res != nullptr) return table.usbg_init_res(mode, 0, is714);
            logger.SetLogMessage("vyk_usbg_init_res not available, falling back to vyk_usbg_init");
            break;
        case GadgetSet::kAudioOnly:
            break;
    }
    return table.usbg_init(mode, 0);
}
