#pragma once
// The main program's one way into libvykuvc: a table of the entry points it
// calls, so the bring-up, the resolution worker and the touch worker can be
// run against a recording table in tests.
//
// Binding: vyk_usbg_init and hidg_multi_touch_paint are normal imports;
// vyk_usbg_init_res and vyk_uvc_register_resolution_cb are weak, so Kivo
// still starts with an older library that lacks them. Their entries are then
// null, and every caller tests an entry before it uses it.
//
// Threads: any thread reads the table in force (Vykuvc()); a test installs
// its own before it starts what reads it and restores the linked one after.
#include <cstdint>

#include "gadget/uvc/vykuvc.h"

class LoggerTool;

struct VykuvcTable {
    int (*usbg_init)(uint8_t mode, uint8_t mic);
    int (*usbg_init_res)(uint8_t mode, uint8_t mic, int res_mode);              // may be null
    int (*register_resolution_cb)(vyk_uvc_resolution_cb callback, void* user);  // may be null
    int (*multi_touch_paint)(int fd, uint32_t action, uint8_t contacts_in_frame, uint8_t contact_id, double x,
                             double y);
};

// The library's entries as the dynamic linker bound them.
VykuvcTable LinkedVykuvcTable();

// The table in force: the linked one unless a test installed another.
const VykuvcTable& Vykuvc();

// Installs `table` (kept by the caller, outliving its use); null restores the
// linked table.
void SetVykuvcTableForTesting(const VykuvcTable* table);

// Which USB functions a bring-up asks of the gadget.
enum class GadgetSet {
    kCameraAndAudio,  // mode 0
    kCameraOnly,      // mode 1
    kAudioOnly,       // mode 2
};

// The gadget initialisation of a bring-up: logs which frame sizes the camera
// offers (both for a model-714 receiver, else 720p only) and starts the
// gadget through vyk_usbg_init_res, or vyk_usbg_init where the library lacks
// it (which offers both sizes). The library's result is returned; the
// bring-up does not look at it.
int InitGadget(const VykuvcTable& table, GadgetSet set, bool model714, LoggerTool& logger);
