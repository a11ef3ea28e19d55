#pragma once
// The library's insides, shared by its files and linked by the tests through
// the object library; none of it is exported from libvykuvc.
//
// Who owns what: the listener thread owns the device record's negotiation
// and buffer fields; intake and the listener share the frame lock and the
// record's atomics; the rescale worker owns every media-kit object. The time
// limits below are shortenable (tests set them and call Timing::Reset() in
// TearDown).
#include <time.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "gadget/uvc/vykuvc.h"

namespace vykuvc {

// ---- Logging: "[uvc_app][routine]:text" -----------------------------------
enum LogLevel { kLogError = 0, kLogWarn = 1, kLogInfo = 2, kLogDebug = 3 };
void Log(int level, const char* routine, const char* format, ...) __attribute__((format(printf, 3, 4)));
#define UVC_LOG(level, ...) ::vykuvc::Log(::vykuvc::level, __func__, __VA_ARGS__)

// A sink gets every line that passes the level filter (without the line
// end) instead of standard error; an empty function restores stderr.
using LogSink = std::function<void(int level, const std::string& line)>;
void SetLogSinkForTesting(LogSink sink);

// ---- Limits -----------------------------------------------------------------
constexpr uint32_t kMaxImage = 4147200;  // 1920 x 1080 x 2
constexpr int kNodeOpenTries = 100;
constexpr int64_t kFramePeriodNs = 33333333;

struct Timing {
    static constexpr int kDefaultNodeRetryMs = 100;    // pause after a failed open of the node
    static constexpr int kDefaultCloseSettleMs = 200;  // the listener notices the close
    static constexpr int kDefaultCloseRestartMs = 2000;  // the gadget restarts after a full close
    static constexpr int kDefaultListenWaitMs = 200;   // one wait of the listener
    static constexpr int kDefaultWorkerWaitMs = 200;   // one wait of the rescale worker
    static constexpr int kDefaultVdecSendMs = 200;
    static constexpr int kDefaultVpssGetMs = 300;
    static constexpr int kDefaultVencSendMs = 200;
    static constexpr int kDefaultVencGetMs = 500;
    static std::atomic<int> sNodeRetryMs;
    static std::atomic<int> sCloseSettleMs;
    static std::atomic<int> sCloseRestartMs;
    static std::atomic<int> sListenWaitMs;
    static std::atomic<int> sWorkerWaitMs;
    static std::atomic<int> sVdecSendMs;
    static std::atomic<int> sVpssGetMs;
    static std::atomic<int> sVencSendMs;
    static std::atomic<int> sVencGetMs;
    static void Reset();
};

void SleepMs(int ms);
void SleepNs(int64_t ns);

// ---- Format table -----------------------------------------------------------
extern const vyk_uvc_frame_info kFullFrames[];
extern const vyk_uvc_frame_info kReducedFrames[];
// The list chosen at the last init (set before the listener starts).
const vyk_uvc_frame_info* CurrentFrames();
void SetCurrentFrames(const vyk_uvc_frame_info* frames);
int FrameCount(const vyk_uvc_frame_info* frames);

// Guards imgdata/imgsize against the listener's fill; intake only tries it.
std::mutex& FrameMutex();

// The registration, read under its mutex.
void ReadResolutionCallback(vyk_uvc_resolution_cb* cb, void** user);

// ---- Listener side ---------------------------------------------------------
void uvc_events_init(vyk_uvc_device* dev);
// The default block for the first frame, or for the last when `maximum`.
void uvc_fill_streaming_control(vyk_uvc_device* dev, uvc_streaming_control* ctrl, bool maximum);
void* vyk_uvc_listen(void* arg);
// One event off the node and its answer (the listener's step 4).
void uvc_events_process(vyk_uvc_device* dev);
// 0 streaming (also after a failed STREAMON, which still counts as started);
// -1 when the buffers could not be set up or the node refused to stream.
int uvc_handle_streamon_event(vyk_uvc_device* dev);
void uvc_video_stream_off(vyk_uvc_device* dev);
void uvc_video_process(vyk_uvc_device* dev);
// The pause after one pump turn: gVideoSleep when positive, else the rest of
// the frame period counted from t1.
int64_t PumpPauseNs(const struct timespec& t1, const struct timespec& t2, int videoSleep);

// ---- Tests ------------------------------------------------------------------
// Settings back to their defaults (the library never does this itself).
void ResetSettingsForTesting();
// The drop counter of source-driven intake.
uint32_t SourceDrivenDropsForTesting();

}  // namespace vykuvc
