#pragma once
// The media pipeline on the media-kit stand-in, set up the way its unit tests
// run it: a synthetic screen at 30 fps, a ramp on the bridge's audio card,
// the null encoder (kNull: units without x264), the source-change sub-device
// behind the V4L2 seam, and every pause of the engines shortened. Call
// SetUp with KIVO_ROOT already set to the test's device root; TearDown puts
// every shortened value back.
#include "app/media/audio_capture_engine.h"
#include "app/media/audio_playback_engine.h"
#include "app/media/h264_encoder.h"
#include "app/media/media_queues.h"
#include "app/media/screen_capture_engine.h"
#include "app/media/source_change_listener.h"
#include "app/media/source_engine.h"
#include "common/device_path.h"
#include "platform/mediakit/mediakit_control.h"
#include "support/fake_v4l2_driver.h"

namespace kivo_test {

class MediaStandIn {
public:
    void SetUp() {
        kivo::mediakit::Reset();
        AudioCaptureEngine::m_iChannelNum = 0;
        kivo::mediakit::SetVencBackend(kivo::mediakit::VencBackend::kNull);
        kivo::mediakit::ViSource vi;
        vi.fps = 30;
        kivo::mediakit::SetViSource(vi);
        kivo::mediakit::AiSource ramp;
        ramp.kind = kivo::mediakit::AiKind::kRamp;
        kivo::mediakit::SetAiSource(AudioCaptureEngine::kBridgeCard, ramp);
        driver.AddNode(kivo::DevicePath(SourceChangeListener::kDefaultSubdevPath));
        driver.Install();
        SourceEngine::sProviderPollMs = 2;
        SourceEngine::sStatisticsTickMs = 5;
        SourceEngine::sThumbnailStartMs = 0;
        SourceEngine::sThumbnailPauseMs = 0;
        MediaQueues::sDataFlowSettleMs = 2;
        MediaQueues::sTransmissionPollMs = 2;
        H264Encoder::sStopPauseMs = 2;
        H264Encoder::sStreamPollMs = 10;
        ScreenCaptureEngine::sCaptureTimeoutMs = 10;
        AudioCaptureEngine::sCaptureWaitLimitMs = 20;
        SourceChangeListener::sPollMs = 20;
    }
    void TearDown() {
        SourceEngine::Reset();
        H264Encoder::Reset();
        ScreenCaptureEngine::Reset();
        AudioCaptureEngine::Reset();
        AudioPlaybackEngine::Reset();
        SourceChangeListener::Reset();
        kivo::mediakit::Reset();
    }

    FakeV4l2Driver driver;
};

}  // namespace kivo_test
