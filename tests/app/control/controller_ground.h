#pragma once
// What every controller test stands on: a private device root, the central
// store running without discovery (a previous controller of this process may
// have stopped it), the media-kit stand-in and the recording camera intake.
// The test environments derive from it and add their controller.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/control/zelv.h"
#include "common/device_path.h"
#include "protocol/base/central_store.h"
#include "support/media_stand_in.h"
#include "support/temp_dir.h"
#include "support/uvc_frame_sink.h"

class ControllerGround {
public:
    void SetUp() {
        setenv(kivo::kDeviceRootEnv, root.path().c_str(), 1);
        VXP::CentralStore::SharedInstance()->start();
        ASSERT_EQ(0, VXP::CentralStore::SharedInstance()->set(VXP::kDeviceFinderBroadcastOpen, false, true));
        media.SetUp();
        kivo_test::ResetUvcSink();
        Zelv::ResetTimeouts();
    }
    // After the controller is gone.
    void TearDown() {
        Zelv::ResetTimeouts();
        media.TearDown();
        unsetenv(kivo::kDeviceRootEnv);
    }

    kivo_test::TempDir root;
    kivo_test::MediaStandIn media;
};
