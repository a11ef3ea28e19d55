// The bring-up's gadget init through the libvykuvc table: which entry point,
// which arguments and which log line for each device set and receiver model,
// with a newer and an older library; and the linked table of this build.
#include <gtest/gtest.h>

#include "app/control/vc_device_table.h"
#include "app/media/logger_tool.h"
#include "support/syslog_lines.h"
#include "fake_vykuvc.h"

namespace {

TEST(VykuvcTable, TheLinkedLibraryProvidesEveryEntry) {
    const VykuvcTable table = LinkedVykuvcTable();
    // Compares addresses, so the table must point at the library's own functions and not at
    // wrappers around them.
    EXPECT_EQ(&vyk_usbg_init, table.usbg_init);
    EXPECT_EQ(&vyk_usbg_init_res, table.usbg_init_res);
    EXPECT_EQ(&vyk_uvc_register_resolution_cb, table.register_resolution_cb);
    EXPECT_EQ(&hidg_multi_touch_paint, table.multi_touch_paint);
    EXPECT_EQ(&vyk_usbg_init, Vykuvc().usbg_init);  // nothing installed: the linked one
}

TEST(VykuvcTable, InitGadgetPerDeviceSetModelAndLibrary) {
    struct Case {
        GadgetSet set;
        bool model714;
        bool newer;
        const char* call;
        const char* line;  // empty: none
    };
    // The last argument of the newer init is 1 for a 714, which offers both camera sizes, and 0
    // for any other model, which offers 720P alone. Audio only has no camera size to choose, so it
    // takes the plain init even where the newer one exists. Without the newer entry the model
    // makes no difference to the call.
    const Case cases[] = {
        {GadgetSet::kCameraAndAudio, true, true, "vyk_usbg_init_res(0,0,1)",
         "UVC init: model_is_714=1 → res_mode=1080P+720P"},
        {GadgetSet::kCameraAndAudio, false, true, "vyk_usbg_init_res(0,0,0)",
         "UVC init: model_is_714=0 → res_mode=720P_ONLY"},
        {GadgetSet::kCameraOnly, true, true, "vyk_usbg_init_res(1,0,1)",
         "UVC init (video-only): model_is_714=1 → res_mode=1080P+720P"},
        {GadgetSet::kCameraOnly, false, true, "vyk_usbg_init_res(1,0,0)",
         "UVC init (video-only): model_is_714=0 → res_mode=720P_ONLY"},
        {GadgetSet::kAudioOnly, true, true, "vyk_usbg_init(2,0)", ""},
        {GadgetSet::kCameraAndAudio, false, false, "vyk_usbg_init(0,0)",
         "vyk_usbg_init_res not available in current libvykuvc.so, falling back to vyk_usbg_init (advertise "
         "both)"},
        {GadgetSet::kCameraOnly, true, false, "vyk_usbg_init(1,0)",
         "vyk_usbg_init_res not available, falling back to vyk_usbg_init"},
        {GadgetSet::kAudioOnly, false, false, "vyk_usbg_init(2,0)", ""},
    };
    LoggerTool logger;
    logger.SetLogger("Implement");
    for (const Case& c : cases) {
        // A new log for each case; otherwise the lines of an earlier case could satisfy or break
        // the checks of this one.
        kivo_test::SyslogLines lines;
        kivo_test::FakeVykuvc::Options options;
        options.withInitRes = c.newer;
        // While this object lives, Vykuvc() returns its table, which is why the call below fetches
        // the table anew in each round.
        kivo_test::FakeVykuvc fake(options);
        InitGadget(Vykuvc(), c.set, c.model714, logger);
        // One init and nothing else: the fallback must not come on top of the newer call.
        EXPECT_EQ(std::vector<std::string>{c.call}, fake.Calls()) << c.call;
        if (*c.line != '\0') {
            EXPECT_TRUE(lines.Has(std::string("[Implement] ") + c.line)) << lines.Text();
        } else {
            // Neither kind of line may appear, as no camera size is involved.
            EXPECT_FALSE(lines.Has("UVC init")) << lines.Text();
            EXPECT_FALSE(lines.Has("falling back")) << lines.Text();
        }
    }
}

}  // namespace
