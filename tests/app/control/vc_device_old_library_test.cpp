// Linked against an older libvykuvc (tests/support/old_vykuvc.h), not ours:
// the weak imports are really unresolved, and the bring-up falls back to
// vyk_usbg_init, which offers both camera sizes.
#include <gtest/gtest.h>

#include "app/control/vc_device_table.h"
#include "app/media/logger_tool.h"
#include "support/old_vykuvc.h"
#include "support/syslog_lines.h"

namespace {

TEST(VykuvcOlderLibrary, WeakEntriesAreNullAndTheInitFallsBack) {
    // The table holds whatever the linked library offers; an entry the library lacks is null, so
    // callers have to test for it before calling.
    const VykuvcTable& table = Vykuvc();
    EXPECT_EQ(nullptr, table.usbg_init_res);
    EXPECT_EQ(nullptr, table.register_resolution_cb);
    ASSERT_NE(nullptr, table.usbg_init);
    ASSERT_NE(nullptr, table.multi_touch_paint);

    kivo_test::SyslogLines lines;
    LoggerTool logger;
    logger.SetLogger("Implement");
    // The model is still logged with its camera sizes, although the older init takes no argument
    // for them.
    InitGadget(table, GadgetSet::kCameraAndAudio, true, logger);
    InitGadget(table, GadgetSet::kCameraOnly, false, logger);
    InitGadget(table, GadgetSet::kAudioOnly, false, logger);
    // The library's record runs on through the process, so this exact match needs these three to
    // be its first calls. The first argument is the device set: 0 camera and audio, 1 camera only,
    // 2 audio only.
    EXPECT_EQ("vyk_usbg_init(0,0);vyk_usbg_init(1,0);vyk_usbg_init(2,0);", kivo_test::OldVykuvcCalls());
    EXPECT_TRUE(lines.Has("[Implement] UVC init: model_is_714=1 → res_mode=1080P+720P")) << lines.Text();
    EXPECT_TRUE(lines.Has("[Implement] vyk_usbg_init_res not available in current libvykuvc.so, falling back to "
                          "vyk_usbg_init (advertise both)"))
        << lines.Text();
    EXPECT_TRUE(lines.Has("[Implement] vyk_usbg_init_res not available, falling back to vyk_usbg_init"))
        << lines.Text();

    table.multi_touch_paint(7, 2, 1, 3, 0.5, 0.25);
    // Searched for, since the three inits still stand before it.
    EXPECT_NE(std::string::npos, kivo_test::OldVykuvcCalls().find("hidg_multi_touch_paint(7,2,1,3,0.500,0.250)"));
}

}  // namespace
