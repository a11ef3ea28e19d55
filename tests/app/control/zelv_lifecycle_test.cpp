// Zelv's life cycle: start-up refusals, conference-only start-up, release.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/control/zelv.h"
#include "common/device_path.h"
#include "protocol/base/central_store.h"
#include "support/temp_dir.h"
#include "support/uvc_frame_sink.h"

namespace {

// Brings up one conference-only controller on a temporary device root and expects a second init()
// to be refused with the busy code. The root, the finder setting and the frame sink are prepared
// before the controller exists.
class ZelvLifeCycle : public ::testing::Test {
protected:
    void SetUp() override {
        setenv(kivo::kDeviceRootEnv, root_.path().c_str(), 1);
        VXP::CentralStore::SharedInstance()->set(VXP::kDeviceFinderBroadcastOpen, false, true);
        kivo_test::ResetUvcSink();
    }
    // The variable belongs to the whole process and must not go on naming root_'s directory after
    // this test.
    void TearDown() override { unsetenv(kivo::kDeviceRootEnv); }

    kivo_test::TempDir root_;
};

TEST_F(ZelvLifeCycle, ConferenceOnlyInitTwiceIsBusyAndReleaseIsClean) {
    Zelv zelv;
    zelv.setVCMode(true);
    ASSERT_EQ(0, zelv.init());
    EXPECT_EQ(VXP::eErrorCodeBusy, zelv.init());
    zelv.release();
}

}  // namespace
