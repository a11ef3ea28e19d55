#pragma once
// Controls and inspection of the media-kit stand-in (libkivo_mediakit.so).
// Tests call these directly; a whole program is driven through the
// KIVO_MEDIAKIT_* environment variables, read when the library first runs a
// call and again by Reset():
//
//   KIVO_MEDIAKIT_VI_MODE     synthetic (default) | nosignal | stall | file
//   KIVO_MEDIAKIT_VI_FPS      frames per second of every VI source (60)
//   KIVO_MEDIAKIT_VI_SIZE     WxH of the signal; frames come only while it
//                             equals the channel's size (default: any size)
//   KIVO_MEDIAKIT_VI_FILE     raw NV12 file looped in "file" mode
//   KIVO_MEDIAKIT_VENC_BACKEND  x264 (default) | null
//   KIVO_MEDIAKIT_AI_SOURCES  card|kind[:arg],...  kind sine[:Hz], ramp,
//                             silence, wav:PATH, empty (paced frames of
//                             length 0) or nothing (no frame ever comes:
//                             GetFrame waits out its time-out); the cards "default",
//                             "default:CARD=LTlt7911di2s" and
//                             "default:CARD=UAC1Gadget" are sines by default
//   KIVO_MEDIAKIT_INJECT      CALL=CODE[*N],...  result CODE (0x.. or
//                             decimal) for the next N calls (no N: always)
//   KIVO_MEDIAKIT_STALL       CALL=MS[*N],...   the call first sleeps MS
//   KIVO_MEDIAKIT_CALL_LOG    path: every call appended as one line
//   KIVO_MEDIAKIT_AO_WAV      path: written at RK_MPI_AO_Disable, "%d" is the
//                             device
//
// Behaviour the callers may rely on:
// - SYS_Init always succeeds, SYS_Exit only records: the state is process
//   wide, as on the device. A VI device once configured and enabled stays so
//   (DisableDev records only), as the board's capture path does.
// - VI frames are synthetic NV12 made on absolute deadlines of the source's
//   rate from a pool of the channel's capture buffers; when all are held, or
//   more than the channel's depth are waiting, the oldest is dropped and
//   counted. The frame counter is drawn as a 4x4 grid of luma cells (bit i,
//   row-major from the top left, white = 1) that survives encoding.
// - VENC_SendFrame takes its own reference to the frame and queues it (two
//   frames at most; after the time-out: 0xA004800F); one encoder thread per
//   channel makes one pack per frame while fewer than the channel's stream
//   buffers are out (all out: it waits). GetStream wakes on a new pack.
//   H.264 units start with SPS and PPS on every IDR and carry a user-data SEI
//   (kSeiUuid, then sequence and capture time) ahead of the slice.
// - AI frames are paced in real time at the attribute's rate and size; the
//   ramp source counts samples (int16, wrapping) across frames, so a lost or
//   repeated sample shows exactly. AO keeps every byte it is sent, paced in
//   real time.
// - VDEC decodes each JPEG packet with libjpeg inside SendStream and hands
//   the NV12 picture to its binds; a VPSS group (started, on any engine)
//   scales it with libyuv for each enabled channel, passes it on to the
//   channel's binds (VENC) and keeps the newest `depth` for GetChnFrame. So
//   VDEC -> VPSS -> VENC carries real pictures, frame by frame.
// - Releasing or destroying what was never set up returns a code, never
//   crashes; blocking calls return when their device or channel is disabled.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kivo {
namespace mediakit {

// Drops every device, channel, pool, stream and frame, clears the call log,
// the injections and the counters, and rereads the environment. Wakes and
// fails calls that are blocked inside the kit first.
void Reset();

// Microseconds of the kit's clock (RK_MPI_SYS_GetCurPTS).
uint64_t NowUs();

// ---- Sources and back ends ------------------------------------------------
enum class ViMode { kSynthetic, kNoSignal, kStall, kFile };
struct ViSource {
    ViMode mode = ViMode::kSynthetic;
    int fps = 60;
    int signalWidth = 0;  // 0: the signal has the channel's size
    int signalHeight = 0;
    int stallMs = 1000;   // kStall: GetChnFrame blocks this long, no frame
    std::string file;     // kFile: raw NV12 frames of the channel's size
};
// Applies to every VI channel from its next frame on.
void SetViSource(const ViSource& source);

enum class VencBackend { kX264, kNull };
// Applies to channels created afterwards.
void SetVencBackend(VencBackend backend);

enum class AiKind { kSine, kRamp, kSilence, kWav, kEmpty, kNothing };
struct AiSource {
    AiKind kind = AiKind::kSine;
    int frequencyHz = 1000;
    std::string wavPath;
};
// The source of a card name; RK_MPI_AI_Enable fails (0xA00A8003) for a card
// that has none.
void SetAiSource(const std::string& cardName, const AiSource& source);

// ---- Injection ------------------------------------------------------------
constexpr int kAlways = -1;
// The next `count` calls of `call` (kAlways: all) return `code` without acting.
void InjectResult(const std::string& call, int32_t code, int count = 1);
// The next `count` calls of `call` first sleep `ms`, then act as usual.
void InjectStall(const std::string& call, int ms, int count = 1);

// ---- Inspection -----------------------------------------------------------
struct CallRecord {
    std::string call;
    int64_t a = 0, b = 0;  // first two integer arguments (ids)
    int32_t result = 0;
    uint64_t startUs = 0, endUs = 0;
    int tid = 0;  // caller's thread id (gettid)
};
std::vector<CallRecord> CallLog();
std::vector<CallRecord> CallLog(const std::string& call);
void ClearCallLog();

// A copy of the record last passed to `call` (the attribute, bind, frame...),
// empty when it was never called with one.
std::vector<uint8_t> LastRecordBytes(const std::string& call);
template <class T>
bool LastRecord(const std::string& call, T* out) {
    const std::vector<uint8_t> bytes = LastRecordBytes(call);
    if (bytes.size() != sizeof(T)) return false;
    std::memcpy(out, bytes.data(), sizeof(T));
    return true;
}

// What is out of the kit and must come back; all 0 after an orderly close.
struct Outstanding {
    int viFrames = 0;     // VI frames held by the user
    int streams = 0;      // VENC packs held by the user
    int blocks = 0;       // media blocks the user created and not released
    int poolBuffers = 0;  // buffers of user pools handed out
    int aiFrames = 0;     // AI frames held by the user
    int vpssFrames = 0;   // VPSS channel frames held by the user
};
Outstanding Leaks();

struct ViCounters {
    uint64_t delivered = 0;  // frames handed out by GetChnFrame
    uint64_t dropped = 0;    // made but lost: pool exhausted or depth exceeded
};
ViCounters ViStats(int pipe, int chn);

struct VencCounters {
    uint64_t received = 0;  // frames taken by SendFrame
    uint64_t encoded = 0;   // packs made
    uint64_t idr = 0;       // of which IDR
};
VencCounters VencStats(int chn);

struct VdecCounters {
    uint64_t received = 0;  // packets taken by SendStream
    uint64_t decoded = 0;   // pictures made and handed to the binds
    uint64_t failed = 0;    // not a JPEG, or larger than the channel
};
VdecCounters VdecStats(int chn);

// Bytes the AO device was sent so far, and a WAV of them (false: cannot write).
std::string AoBytes(int dev);
bool WriteAoWav(int dev, const std::string& path);

// The first 16 bytes of every unit's user-data SEI payload; then come the
// frame's sequence and capture time, 8 bytes each, big-endian.
extern const uint8_t kSeiUuid[16];

}  // namespace mediakit
}  // namespace kivo
