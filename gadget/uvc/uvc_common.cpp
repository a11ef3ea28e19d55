// Logging, time limits, the format table and the frame lock of libvykuvc.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "gadget/uvc/uvc_internal.h"

extern "C" {
int enable_minilog = 0;  // kept for callers that set it; minilogger is not built in
// Messages with a higher level than this are dropped, so at 3 a level 4 message is not written.
int uvc_app_log_level = 3;
}

namespace vykuvc {
namespace {

// Allocated once and never freed, so threads that still log during exit find a live mutex.
std::mutex& SinkMutex() {
    static auto* m = new std::mutex();
    return *m;
}

LogSink& Sink() {
    static auto* s = new LogSink();
    return *s;
}

std::atomic<const vyk_uvc_frame_info*> gFrames{kFullFrames};

}  // namespace

// The formatted text is cut to 1023 characters, and trailing newlines are removed so that each
// message ends up as one line.
void Log(int level, const char* routine, const char* format, ...) {
    if (uvc_app_log_level < level) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    size_t n = std::strlen(text);
    while (n > 0 && text[n - 1] == '\n') text[--n] = '\0';
    std::string line = std::string("[uvc_app][") + routine + "]:" + text;
    // The sink is copied under the lock and called outside it, so a sink may log or be replaced
    // without deadlock.
    LogSink sink;
    {
        std::lock_guard<std::mutex> lock(SinkMutex());
        sink = Sink();
    }
    if (sink) {
        sink(level, line);
        return;
    }
    line += '\n';
    std::fputs(line.c_str(), stderr);
}

void SetLogSinkForTesting(LogSink sink) {
    std::lock_guard<std::mutex> lock(SinkMutex());
    Sink() = std::move(sink);
}

std::atomic<int> Timing::sNodeRetryMs{kDefaultNodeRetryMs};
std::atomic<int> Timing::sCloseSettleMs{kDefaultCloseSettleMs};
std::atomic<int> Timing::sCloseRestartMs{kDefaultCloseRestartMs};
std::atomic<int> Timing::sListenWaitMs{kDefaultListenWaitMs};
std::atomic<int> Timing::sWorkerWaitMs{kDefaultWorkerWaitMs};
std::atomic<int> Timing::sVdecSendMs{kDefaultVdecSendMs};
std::atomic<int> Timing::sVpssGetMs{kDefaultVpssGetMs};
std::atomic<int> Timing::sVencSendMs{kDefaultVencSendMs};
std::atomic<int> Timing::sVencGetMs{kDefaultVencGetMs};

void Timing::Reset() {
    sNodeRetryMs = kDefaultNodeRetryMs;
    sCloseSettleMs = kDefaultCloseSettleMs;
    sCloseRestartMs = kDefaultCloseRestartMs;
    sListenWaitMs = kDefaultListenWaitMs;
    sWorkerWaitMs = kDefaultWorkerWaitMs;
    sVdecSendMs = kDefaultVdecSendMs;
    sVpssGetMs = kDefaultVpssGetMs;
    sVencSendMs = kDefaultVencSendMs;
    sVencGetMs = kDefaultVencGetMs;
}

void SleepNs(int64_t ns) {
    if (ns <= 0) return;
    struct timespec left = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    // An interrupted sleep writes the remaining time back into left, and the loop sleeps only for
    // that.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Widened first, because 3000 ms is already 3000000000 ns and would overflow an int.
void SleepMs(int ms) { SleepNs(static_cast<int64_t>(ms) * 1000000); }

// Frame intervals in the 100 ns units of UVC: 333333 is 30 frames per second, 2000000 is 5. The
// zeros fill the rest of the array.
#define VYK_INTERVALS {333333, 400000, 500000, 666666, 1000000, 2000000, 0, 0}
// The entry with width 0 ends the table. FrameCount relies on it and returns 2 here.
const vyk_uvc_frame_info kFullFrames[] = {
    {1920, 1080, VYK_INTERVALS},
    {1280, 720, VYK_INTERVALS},
    {0, 0, {0}},
};
const vyk_uvc_frame_info kReducedFrames[] = {
    {1280, 720, VYK_INTERVALS},
    {0, 0, {0}},
};
#undef VYK_INTERVALS

const vyk_uvc_frame_info* CurrentFrames() { return gFrames.load(); }
// Only the pointer is stored, so the table must stay alive as long as it is current.
void SetCurrentFrames(const vyk_uvc_frame_info* frames) { gFrames.store(frames); }

int FrameCount(const vyk_uvc_frame_info* frames) {
    int n = 0;
    while (frames[n].width != 0) ++n;
    return n;
}

std::mutex& FrameMutex() {
    static auto* m = new std::mutex();
    return *m;
}

}  // namespace vykuvc
