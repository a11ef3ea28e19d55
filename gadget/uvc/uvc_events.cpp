// The UVC listener: answers the host's control and streaming requests that
// the gadget function forwards as V4L2 events, negotiates probe and commit,
// starts and stops streaming and pumps the newest frame into the node's
// buffers at about 30 per second.
//
// Thread: everything here runs on the listener `vyk_uvc_listen`, except
// uvc_events_init and uvc_video_stream_off, which the init and the close run
// while no listener does. The listener reads the resolution callback under
// its mutex and calls it unlocked; it takes the frame lock (waiting) around
// each fill. Intake reads `streaming`, the target size and the flags of the
// record (atomics) without a lock.
#include <sched.h>
#include <sys/mman.h>

#include <linux/usb/ch9.h>
#include <linux/usb/g_uvc.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "gadget/uvc/uvc_internal.h"
#include "platform/v4l2/v4l2.h"

// Control blocks and the brightness value are copied to and from the request bytes without
// swapping, while USB sends the low byte first.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the UVC blocks are written in host order");

extern "C" {
// Last event taken from the node. uvc_events_process writes it and vyk_uvc_events_query copies it
// out, both under EventCopyMutex.
struct v4l2_event vyk_uvcEnents;
}

namespace vykuvc {
namespace {

constexpr int kStallLength = -EL2HLT;  // -51: the gadget stalls the request

// USB Video Class request-error codes.
constexpr uint8_t kNoError = 0x00;
constexpr uint8_t kInvalidControl = 0x06;
constexpr uint8_t kInvalidRequest = 0x07;

// The mutex is never destroyed, so a thread still running while the process exits can go on
// locking it.
std::mutex& EventCopyMutex() {
    static auto* m = new std::mutex();
    return *m;
}

// Processor time used by the process, not time of day: the log stamps stand still while the
// process sleeps.
double ProcessorSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// The monotonic clock keeps a change of the system time out of the elapsed time that PumpPauseNs
// works out.
struct timespec Now() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

// One answer of the control table. kAny matches every selector or request;
// kKeptError answers the kept request-error code and leaves it unchanged;
// kWLength answers the host's length (brightness SET_CUR).
constexpr int kAny = -1;
constexpr int kStall = -1;
constexpr int kKeptError = -2;
constexpr int kWLength = -3;

struct ControlRow {
    int entity;  // kAny: 3 and above (the rows before took 0 to 2)
    int selector;
    int request;
    int length;  // bytes answered, or kStall / kKeptError / kWLength
    // Low byte first: {0xFF, 0x00} is 255. Rows of length 1 send the first byte alone.
    uint8_t bytes[2];
    uint8_t error;
};

// First match wins.
const ControlRow kControlTable[] = {
    {0, UVC_VC_REQUEST_ERROR_CODE_CONTROL, kAny, kKeptError, {0, 0}, 0},
    {0, kAny, kAny, kStall, {0, 0}, kInvalidControl},
    {1, UVC_CT_AE_MODE_CONTROL, UVC_SET_CUR, 1, {0x01, 0}, kNoError},
    {1, UVC_CT_AE_MODE_CONTROL, UVC_GET_CUR, 1, {0x02, 0}, kNoError},
    {1, UVC_CT_AE_MODE_CONTROL, UVC_GET_DEF, 1, {0x02, 0}, kNoError},
    {1, UVC_CT_AE_MODE_CONTROL, UVC_GET_RES, 1, {0x02, 0}, kNoError},
    {1, UVC_CT_AE_MODE_CONTROL, UVC_GET_INFO, 1, {0x03, 0}, kNoError},
    {1, UVC_CT_AE_MODE_CONTROL, kAny, kStall, {0, 0}, kInvalidRequest},
    {1, kAny, kAny, kStall, {0, 0}, kInvalidControl},
    {2, UVC_PU_BRIGHTNESS_CONTROL, UVC_SET_CUR, kWLength, {0, 0}, kNoError},
    {2, UVC_PU_BRIGHTNESS_CONTROL, UVC_GET_MIN, 2, {0x00, 0x00}, kNoError},
    {2, UVC_PU_BRIGHTNESS_CONTROL, UVC_GET_MAX, 2, {0xFF, 0x00}, kNoError},
    {2, UVC_PU_BRIGHTNESS_CONTROL, UVC_GET_CUR, 2, {0, 0}, kNoError},  // the record's brightness
    {2, UVC_PU_BRIGHTNESS_CONTROL, UVC_GET_DEF, 2, {0x7F, 0x00}, kNoError},
    {2, UVC_PU_BRIGHTNESS_CONTROL, UVC_GET_RES, 2, {0x01, 0x00}, kNoError},
    {2, UVC_PU_BRIGHTNESS_CONTROL, UVC_GET_INFO, 1, {0x03, 0}, kNoError},
    {2, UVC_PU_BRIGHTNESS_CONTROL, kAny, kStall, {0, 0}, kInvalidRequest},
    {2, kAny, kAny, kStall, {0, 0}, kInvalidControl},
    {kAny, kAny, kAny, kStall, {0, 0}, kInvalidControl},
};

// The wildcard counts on the table's side only; `have` is the plain value from the request.
bool Matches(int want, int have) { return want == kAny || want == have; }

// Walks the table from the top, so the exact rows must stand before the kAny rows of the same
// entity. The last row matches everything, which means each request finds an answer.
void uvc_events_process_control(vyk_uvc_device* dev, uint8_t req, uint8_t cs, uint8_t entity, uint16_t wLength,
                                uvc_request_data* resp) {
    for (const ControlRow& row : kControlTable) {
        if (!Matches(row.entity, entity) || !Matches(row.selector, cs) || !Matches(row.request, req)) continue;
        if (row.length == kKeptError) {
            resp->length = dev->error_code.length;
            resp->data[0] = dev->error_code.code;
            return;
        }
        // Recorded before the stall returns, so the host can ask for the reason afterwards.
        // GET_MIN on the AE mode ends in that selector's kAny row and keeps 0x07; a later request
        // that succeeds sets it back to 0.
        dev->error_code.length = 1;
        dev->error_code.code = row.error;
        if (row.length == kStall) return;  // the response stays a stall
        if (row.length == kWLength) {
            // The host chooses wLength: never more than the response can hold.
            resp->length = static_cast<int>(std::min<unsigned>(wLength & 0xFFu, sizeof(resp->data)));
            resp->data[0] = 0;
            return;
        }
        resp->length = row.length;
        resp->data[0] = row.bytes[0];
        resp->data[1] = row.bytes[1];
        // The table cannot hold a value that changes, so the row's zeros are overwritten from the
        // record. Only brightness gets here for entity 2, as its other selectors have already
        // stalled.
        if (entity == 2 && req == UVC_GET_CUR) std::memcpy(resp->data, &dev->brightness, 2);
        return;
    }
}

void uvc_events_process_streaming(vyk_uvc_device* dev, uint8_t req, uint8_t cs, uvc_request_data* resp) {
    UVC_LOG(kLogDebug, "streaming request (req %02x cs %02x)", req, cs);
    // Any other selector leaves the response as uvc_events_process prepared it, which is a stall.
    if (cs != UVC_VS_PROBE_CONTROL && cs != UVC_VS_COMMIT_CONTROL) return;
    auto* ctrl = reinterpret_cast<uvc_streaming_control*>(resp->data);
    resp->length = sizeof(uvc_streaming_control);
    switch (req) {
    // The block itself arrives later as UVC_EVENT_DATA, which does not name its selector. It is
    // remembered here for uvc_events_process_data.
    case UVC_SET_CUR: dev->control_selector = cs; break;
    case UVC_GET_CUR: std::memcpy(ctrl, cs == UVC_VS_PROBE_CONTROL ? &dev->probe : &dev->commit, sizeof(*ctrl)); break;
    case UVC_GET_MIN:
    // Minimum and default are both the first entry of the frame table; the maximum is the last.
    case UVC_GET_DEF: uvc_fill_streaming_control(dev, ctrl, false); break;
    case UVC_GET_MAX: uvc_fill_streaming_control(dev, ctrl, true); break;
    case UVC_GET_LEN:
        // 34, little-endian like every other two-byte answer.
        resp->length = 2;
        resp->data[0] = sizeof(uvc_streaming_control);
        resp->data[1] = 0;
        break;
    case UVC_GET_INFO:
        resp->length = 1;
        resp->data[0] = 0x03;
        break;
    default: break;  // GET_RES and the rest: 34 zero bytes
    }
}

void uvc_events_process_setup(vyk_uvc_device* dev, const usb_ctrlrequest* ctrl, uvc_request_data* resp) {
    const uint8_t type = ctrl->bRequestType & USB_TYPE_MASK;
    if (type == USB_TYPE_STANDARD) {
        UVC_LOG(kLogDebug, "standard request");
        return;
    }
    // Returning without touching `resp` stalls the request.
    if (type != USB_TYPE_CLASS || (ctrl->bRequestType & USB_RECIP_MASK) != USB_RECIP_INTERFACE) return;
    const uint8_t cs = static_cast<uint8_t>(ctrl->wValue >> 8);
    // The low byte of wIndex is the interface and the high byte the entity; the selector is the
    // high byte of wValue. With wIndex 0x0200 and wValue 0x0200 the request goes to interface 0,
    // entity 2, selector 2.
    switch (ctrl->wIndex & 0xFF) {
    case 0: {
        const uint8_t entity = static_cast<uint8_t>(ctrl->wIndex >> 8);
        uvc_events_process_control(dev, ctrl->bRequest, cs, entity, ctrl->wLength, resp);
        UVC_LOG(kLogDebug, "control request (req %02x cs %02x id %02x)", ctrl->bRequest, cs, entity);
        break;
    }
    case 1: uvc_events_process_streaming(dev, ctrl->bRequest, cs, resp); break;
    default: break;
    }
}

int SetFormat(vyk_uvc_device* dev) {
    v4l2_format fmt;
    std::memset(&fmt, 0, sizeof(fmt));
    fmt.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    fmt.fmt.pix.width = dev->width;
    fmt.fmt.pix.height = dev->height;
    fmt.fmt.pix.pixelformat = dev->fcc;
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    // With the imgsize that uvc_events_process_data sets (width * height * 2), 1920x1080 asks for
    // 8294400 bytes per buffer.
    fmt.fmt.pix.sizeimage = dev->imgsize * 2;
    if (kivo::v4l2::Ioctl(dev->fd, VIDIOC_S_FMT, &fmt) < 0) {
        // errno is saved at once, because the calls made for logging may change it.
        const int e = errno;
        UVC_LOG(kLogError, "UVC: Unable to set format %s (%d).", std::strerror(e), e);
        return -1;
    }
    UVC_LOG(kLogInfo, "UVC: Setting format to: %c%c%c%c %ux%u", static_cast<char>(dev->fcc & 0xFF),
            static_cast<char>((dev->fcc >> 8) & 0xFF), static_cast<char>((dev->fcc >> 16) & 0xFF),
            static_cast<char>((dev->fcc >> 24) & 0xFF), dev->width, dev->height);
    return 0;
}

// 0 handled; -1: the (stall) response goes out.
int uvc_events_process_data(vyk_uvc_device* dev, const uvc_request_data* data) {
    uvc_streaming_control* target;
    switch (dev->control_selector) {
    case UVC_VS_PROBE_CONTROL:
        target = &dev->probe;
        UVC_LOG(kLogDebug, "setting probe control, length = %d", data->length);
        break;
    case UVC_VS_COMMIT_CONTROL:
        target = &dev->commit;
        UVC_LOG(kLogDebug, "setting commit control, length = %d", data->length);
        break;
    // Data of a control-interface request ends here, since the selector was cleared at its SETUP.
    // It is logged and needs no response.
    default:
        UVC_LOG(kLogDebug, "setting unknown control %d, length = %d", dev->control_selector, data->length);
        return 0;
    }
    uvc_streaming_control host;
    // Only the frame index and the frame interval of this block influence the result, while the
    // format index is just logged. Fields of the target not assigned below keep their former
    // values.
    std::memcpy(&host, data->data, sizeof(host));
    UVC_LOG(kLogInfo, "bformatindex:%d,  bframeindex:%d", host.bFormatIndex, host.bFrameIndex);

    const vyk_uvc_frame_info* frames = CurrentFrames();
    const int count = FrameCount(frames);
    // Frame indexes start at 1 and the host's is clamped: with 4 frames, 0 becomes 1 and 9 becomes
    // 4.
    const int index = std::max(1, std::min<int>(host.bFrameIndex, count));
    const vyk_uvc_frame_info& frame = frames[index - 1];
    uint32_t interval = 0;
    // Takes the first interval not shorter than the host's, or the last one listed if none is,
    // which relies on ascending order. With 333333 and 666666 listed, a request for 400000 gives
    // 666666, and so does 1000000. A zero ends the list.
    for (int i = 0; i < 8 && frame.intervals[i] != 0; ++i) {
        interval = frame.intervals[i];
        if (interval >= host.dwFrameInterval) break;
    }

    if (dev->imgsize == 0) UVC_LOG(kLogError, "WARNING: MJPEG requested and no image loaded.");
    dev->width = frame.width;
    dev->height = frame.height;
    // Until an image is stored, imgsize holds this bound and not a real size: 1280x720 gives
    // 1843200. It is also what the host is told as the maximum frame size.
    dev->imgsize = dev->width * dev->height * 2;
    UVC_LOG(kLogDebug, "uvc_events_process_data:format->fcc:%d,dev->width:%d,dev->imgsize:%d",
            static_cast<int>(dev->fcc), static_cast<int>(dev->width), static_cast<int>(dev->imgsize.load()));

    target->bFormatIndex = 1;
    target->bFrameIndex = static_cast<uint8_t>(index);
    target->dwMaxVideoFrameSize = dev->imgsize;
    target->dwFrameInterval = interval;
    // A probe only negotiates. Target size, callback, format and the bulk start wait for the
    // commit.
    if (target != &dev->commit) return 0;

    // The target goes in before frame_ready is cleared: intake that finds frame_ready at 0
    // compares the image with this size to decide on scaling.
    dev->target_width = dev->width;
    dev->target_height = dev->height;
    dev->frame_ready = 0;
    UVC_LOG(kLogInfo, "COMMIT: target_out=%ux%u, source detect deferred to first enqueue", dev->width, dev->height);
    vyk_uvc_resolution_info info;
    std::memset(&info, 0, sizeof(info));
    info.kind = 1;
    info.width = dev->width;
    info.height = dev->height;
    // The interval counts units of 100 ns, so 333333 gives 30 after integer division. A zero
    // interval gives 0 instead of dividing by zero.
    info.fps = interval != 0 ? 10000000u / interval : 0;
    info.fourcc = V4L2_PIX_FMT_MJPEG;
    vyk_uvc_resolution_cb cb = nullptr;
    void* user = nullptr;
    ReadResolutionCallback(&cb, &user);
    // Stored before the callback runs. With a callback present, intake accepts only images whose
    // own size equals the target, and nothing is rescaled.
    dev->source_driven = cb != nullptr ? 1 : 0;
    if (cb != nullptr) {
        UVC_LOG(kLogInfo, "COMMIT: notify APP resolution %ux%u@%ufps (source-driven)", info.width, info.height,
                info.fps);
        cb(&info, user);
    }
    // The format must be set before buffers are requested, because the driver sizes them by it. On
    // failure the caller sends its prepared stall.
    if (SetFormat(dev) != 0) return -1;
    // A bulk stream starts with the commit itself; otherwise UVC_EVENT_STREAMON starts it.
    if (dev->bulk && uvc_handle_streamon_event(dev) != 0) return -1;
    return 0;
}

// `mapped` is the number of buffers already mapped. When buffer i fails, the caller passes i, so 0
// to i - 1 are unmapped. The null pointer afterwards keeps uvc_video_stream_off from releasing
// them again.
void FreeBuffers(vyk_uvc_device* dev, uint32_t mapped) {
    for (uint32_t i = 0; i < mapped; ++i) kivo::v4l2::Munmap(dev->buffers[i].start, dev->buffers[i].length);
    std::free(dev->buffers);
    dev->buffers = nullptr;
}

// Counterpart of FreeBuffers for malloc'ed blocks; `count` must not go beyond the blocks really
// allocated.
void ReleaseUserBlocks(vyk_uvc_device* dev, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) std::free(dev->buffers[i].start);
    std::free(dev->buffers);
    dev->buffers = nullptr;
}

// `count` is a wish. The driver writes the number it grants into rb.count, and everything after
// the call goes by that.
int uvc_video_reqbufs_mmap(vyk_uvc_device* dev, uint32_t count) {
    v4l2_requestbuffers rb;
    std::memset(&rb, 0, sizeof(rb));
    rb.count = count;
    rb.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    rb.memory = V4L2_MEMORY_MMAP;
    if (kivo::v4l2::Ioctl(dev->fd, VIDIOC_REQBUFS, &rb) < 0) {
        const int e = errno;
        if (e == EINVAL) {
            UVC_LOG(kLogError, "UVC: does not support memory mapping");
        } else {
            UVC_LOG(kLogError, "UVC: Unable to allocate buffers: %s (%d).", std::strerror(e), e);
        }
        return -1;
    }
    if (rb.count == 0) {
        dev->buffer_count = 0;
        return 0;
    }
    if (rb.count < 2) {
        UVC_LOG(kLogError, "UVC: Insufficient buffer memory.");
        return -1;
    }
    dev->buffers = static_cast<vyk_uvc_buffer*>(std::calloc(rb.count, sizeof(vyk_uvc_buffer)));
    if (dev->buffers == nullptr) return -1;
    for (uint32_t i = 0; i < rb.count; ++i) {
        v4l2_buffer& b = dev->buffers[i].buf;
        b.index = i;
        b.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
        b.memory = V4L2_MEMORY_MMAP;
        // QUERYBUF fills in the length and the offset that the mapping below needs.
        if (kivo::v4l2::Ioctl(dev->fd, VIDIOC_QUERYBUF, &b) < 0) {
            const int e = errno;
            UVC_LOG(kLogError, "UVC: VIDIOC_QUERYBUF failed for buf %d: %s (%d).", static_cast<int>(i),
                    std::strerror(e), e);
            FreeBuffers(dev, i);
            return -1;
        }
        // The mapping has to be shared, or the written images would stay in private pages and not
        // reach the driver.
        void* start = kivo::v4l2::Mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, dev->fd, b.m.offset);
        if (start == MAP_FAILED) {
            const int e = errno;
            UVC_LOG(kLogError, "UVC: Unable to map buffer %u: %s (%d).", i, std::strerror(e), e);
            FreeBuffers(dev, i);
            return -1;
        }
        dev->buffers[i].start = start;
        dev->buffers[i].length = b.length;
        UVC_LOG(kLogDebug, "UVC: Buffer %u mapped at address %p, length = %d.", i, start, static_cast<int>(b.length));
    }
    // Stored only once every buffer is mapped. uvc_video_fill_buffer checks its index against this
    // count, and the next stream start asks for the same number.
    dev->buffer_count = rb.count;
    UVC_LOG(kLogInfo, "UVC: %u mmap buffers allocated, size=%zu each (dev->imgsize=%u)", rb.count,
            dev->buffers[0].length, dev->imgsize.load());
    return 0;
}

// No start sequence selects user pointers; a caller may set io_method 1.
int uvc_video_reqbufs_userptr(vyk_uvc_device* dev, uint32_t count) {
    v4l2_requestbuffers rb;
    std::memset(&rb, 0, sizeof(rb));
    rb.count = count;
    rb.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    rb.memory = V4L2_MEMORY_USERPTR;
    if (kivo::v4l2::Ioctl(dev->fd, VIDIOC_REQBUFS, &rb) < 0) {
        const int e = errno;
        if (e == EINVAL) {
            UVC_LOG(kLogError, "UVC: does not support user pointer i/o");
        } else {
            UVC_LOG(kLogError, "UVC: VIDIOC_REQBUFS error %s (%d).", std::strerror(e), e);
        }
        return -1;
    }
    dev->buffer_count = rb.count;
    if (rb.count == 0) return 0;
    // Read once, since intake can change imgsize at any time: allocation, copy and recorded length
    // must agree.
    const uint32_t size = dev->imgsize;
    UVC_LOG(kLogDebug, "..UVC: %u buffers allocated. size(%d)", rb.count, static_cast<int>(size));
    dev->buffers = static_cast<vyk_uvc_buffer*>(std::calloc(rb.count, sizeof(vyk_uvc_buffer)));
    if (dev->buffers == nullptr) {
        UVC_LOG(kLogError, "UVC: Out of memory");
        return -1;
    }
    for (uint32_t i = 0; i < rb.count; ++i) {
        // malloc(0) may return null, which would look like running out of memory.
        void* block = std::malloc(size != 0 ? size : 1);
        if (block == nullptr) {
            UVC_LOG(kLogError, "UVC: Out of memory");
            ReleaseUserBlocks(dev, i);
            return -1;
        }
        // imgsize may be the negotiated width * height * 2 and not the size of a stored image,
        // hence the cap at kMaxImage.
        std::memcpy(block, dev->imgdata, std::min<uint32_t>(size, kMaxImage));
        dev->buffers[i].start = block;
        dev->buffers[i].length = size;
        UVC_LOG(kLogDebug, "buf size %d", static_cast<int>(size));
    }
    return 0;
}

void HandleStreamOff(vyk_uvc_device* dev) {
    // A stream-off without a running stream, or a second one, does nothing.
    if (dev->streaming != 1) return;
    uvc_video_stream_off(dev);
    dev->streaming = 0;
    dev->buffers_queued = 0;
    // Cleared so that the first image of the next stream decides again about scaling.
    // source_driven stays 0 until a commit finds a callback.
    dev->source_width = 0;
    dev->source_height = 0;
    dev->frame_ready = 0;
    dev->scaled = 0;
    dev->source_driven = 0;
    // All zeros is the same call intake makes for an image that needs no rescaling.
    transcode_set_target(0, 0, 0, 0);
}

void SendResponse(vyk_uvc_device* dev, uvc_request_data* resp) {
    if (kivo::v4l2::Ioctl(dev->fd, UVCIOC_SEND_RESPONSE, resp) < 0) {
        const int e = errno;
        UVC_LOG(kLogDebug, "UVCIOC_S_EVENT failed: %s (%d)", std::strerror(e), e);
    }
}

}  // namespace

void uvc_fill_streaming_control(vyk_uvc_device* dev, uvc_streaming_control* ctrl, bool maximum) {
    const vyk_uvc_frame_info* frames = CurrentFrames();
    // Counted from 1, as the host sees it, hence the - 1 when the table is read.
    const int index = maximum ? FrameCount(frames) : 1;
    std::memset(ctrl, 0, sizeof(*ctrl));
    ctrl->bmHint = 1;
    ctrl->bFormatIndex = 1;
    ctrl->bFrameIndex = static_cast<uint8_t>(index);
    ctrl->dwFrameInterval = frames[index - 1].intervals[0];
    ctrl->dwMaxVideoFrameSize = dev->imgsize;
    if (dev->bulk) {
        ctrl->dwMaxPayloadTransferSize = ctrl->dwMaxVideoFrameSize;
    } else {
        // The cast on the first factor makes the whole product 64 bits wide. mult 2, burst 0 and
        // 1024-byte packets give 3072; mult 0 gives 1024, which is raised to 2048.
        const int64_t payload = static_cast<int64_t>(dev->mult + 1) * (dev->burst + 1) * dev->maxpkt;
        ctrl->dwMaxPayloadTransferSize = static_cast<uint32_t>(std::max<int64_t>(payload, 2048));
    }
    ctrl->dwClockFrequency = 48000000;
    ctrl->bmFramingInfo = 3;
    ctrl->bPreferedVersion = 1;
    ctrl->bMinVersion = 0;
    ctrl->bMaxVersion = 1;
}

void uvc_events_init(vyk_uvc_device* dev) {
    uvc_fill_streaming_control(dev, &dev->probe, false);
    uvc_fill_streaming_control(dev, &dev->commit, false);
    if (dev->bulk) {
        dev->probe.dwMaxPayloadTransferSize = dev->imgsize;
        dev->commit.dwMaxPayloadTransferSize = dev->imgsize;
    }
    // The node delivers only subscribed event types, so a case added in uvc_events_process needs
    // its type here too.
    for (unsigned type : {UVC_EVENT_CONNECT, UVC_EVENT_DISCONNECT, UVC_EVENT_SETUP, UVC_EVENT_DATA, UVC_EVENT_STREAMON,
                          UVC_EVENT_STREAMOFF}) {
        v4l2_event_subscription sub;
        std::memset(&sub, 0, sizeof(sub));
        sub.type = type;
        kivo::v4l2::Ioctl(dev->fd, VIDIOC_SUBSCRIBE_EVENT, &sub);
    }
}

// Order matters: get the buffers, fill and queue each one, then STREAMON. Called from the commit
// in bulk mode and from UVC_EVENT_STREAMON otherwise.
int uvc_handle_streamon_event(vyk_uvc_device* dev) {
    const bool user = dev->io_method == 1;
    const int set = user ? uvc_video_reqbufs_userptr(dev, dev->buffer_count)
                         : uvc_video_reqbufs_mmap(dev, dev->buffer_count);
    if (set != 0) return -1;
    for (uint32_t i = 0; i < dev->buffer_count; ++i) {
        v4l2_buffer buf;
        std::memset(&buf, 0, sizeof(buf));
        buf.index = i;
        buf.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
        buf.memory = user ? V4L2_MEMORY_USERPTR : V4L2_MEMORY_MMAP;
        if (user) {
            // With user pointers the driver learns address and length from the queued buffer;
            // mapped buffers are known by index alone.
            buf.m.userptr = reinterpret_cast<unsigned long>(dev->buffers[i].start);
            buf.length = static_cast<uint32_t>(dev->buffers[i].length);
        }
        {
            // The lock covers the fill and not the ioctl. Intake only tries this lock, so holding
            // it longer would make more images miss it.
            std::lock_guard<std::mutex> lock(FrameMutex());
            uvc_video_fill_buffer(dev, &buf);
        }
        if (kivo::v4l2::Ioctl(dev->fd, VIDIOC_QBUF, &buf) < 0) {
            const int e = errno;
            UVC_LOG(kLogError, "UVC: VIDIOC_QBUF failed : %s (%d).", std::strerror(e), e);
            return -1;
        }
        ++dev->qbuf_count;
    }
    int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    int result = 0;
    if (kivo::v4l2::Ioctl(dev->fd, VIDIOC_STREAMON, &type) < 0) {
        const int e = errno;
        UVC_LOG(kLogError, "UVC: Unable to start streaming %s (%d).", std::strerror(e), e);
        result = -1;
    } else {
        UVC_LOG(kLogDebug, "[%lf]UVC: Starting video stream.", ProcessorSeconds());
    }
    // frame_ready first: an image pushed as soon as streaming shows must count
    // as the stream's first, not be forgotten by a later reset.
    dev->frame_ready = 0;
    // Set even when STREAMON failed: HandleStreamOff acts only while streaming is 1, so a later
    // stream-off can still release the buffers.
    dev->buffers_queued = 1;
    dev->streaming = 1;
    return result;
}

// Stops the queue, then gives up the memory, then returns the driver's buffers. A failing
// STREAMOFF is logged and the release goes on. buffer_count is kept for the next start.
void uvc_video_stream_off(vyk_uvc_device* dev) {
    int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    if (kivo::v4l2::Ioctl(dev->fd, VIDIOC_STREAMOFF, &type) < 0) {
        const int e = errno;
        UVC_LOG(kLogError, "UVC: VIDIOC_STREAMOFF failed: %s (%d).", std::strerror(e), e);
    } else {
        UVC_LOG(kLogInfo, "UVC: Stopping video stream.");
    }
    const bool user = dev->io_method == 1;
    if (dev->buffers != nullptr && user) {
        ReleaseUserBlocks(dev, dev->buffer_count);
    } else if (dev->buffers != nullptr) {
        for (uint32_t i = 0; i < dev->buffer_count; ++i) {
            if (kivo::v4l2::Munmap(dev->buffers[i].start, dev->buffers[i].length) < 0) {
                UVC_LOG(kLogError, "UVC: munmap failed");
                return;
            }
        }
        std::free(dev->buffers);
        dev->buffers = nullptr;
    }
    // A count of 0 frees the driver's buffers. It comes after the unmapping because a driver may
    // refuse while buffers are still mapped.
    v4l2_requestbuffers rb;
    std::memset(&rb, 0, sizeof(rb));
    rb.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    rb.memory = user ? V4L2_MEMORY_USERPTR : V4L2_MEMORY_MMAP;
    kivo::v4l2::Ioctl(dev->fd, VIDIOC_REQBUFS, &rb);
}

void uvc_events_process(vyk_uvc_device* dev) {
    v4l2_event event;
    std::memset(&event, 0, sizeof(event));
    if (kivo::v4l2::Ioctl(dev->fd, VIDIOC_DQEVENT, &event) < 0) {
        const int e = errno;
        UVC_LOG(kLogError, "VIDIOC_DQEVENT failed: %s (%d)", std::strerror(e), e);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(EventCopyMutex());
        vyk_uvcEnents = event;
    }
    uvc_request_data resp;
    std::memset(&resp, 0, sizeof(resp));
    // Stall is the preset answer, so a request that no handler fills in is refused. Handlers
    // overwrite the length to accept.
    resp.length = kStallLength;
    const auto* uvc = reinterpret_cast<const uvc_event*>(&event.u.data);
    switch (event.type) {
    case UVC_EVENT_CONNECT: UVC_LOG(kLogInfo, "=== UVC_EVENT_CONNECT ==="); return;
    case UVC_EVENT_DISCONNECT:
        UVC_LOG(kLogInfo, "=== UVC_EVENT_DISCONNECT ===");
        UVC_LOG(kLogInfo, "UVC: Possible USB shutdown requested from Host, seen via UVC_EVENT_DISCONNECT");
        return;
    case UVC_EVENT_STREAMON:
        UVC_LOG(kLogInfo, "[%lf] === UVC_EVENT_STREAMON ===", ProcessorSeconds());
        // In bulk mode the commit has already started the stream; starting here too would request
        // the buffers a second time.
        if (!dev->bulk) uvc_handle_streamon_event(dev);
        return;
    case UVC_EVENT_STREAMOFF:
        UVC_LOG(kLogInfo, "=== UVC_EVENT_STREAMOFF ===");
        HandleStreamOff(dev);
        return;
    case UVC_EVENT_SETUP:
        UVC_LOG(kLogInfo, "=== UVC_EVENT_SETUP ===");
        // Forgets the previous request's selector, so that data following a control-interface
        // SET_CUR is not taken for a probe or commit block.
        dev->control_selector = 0;
        uvc_events_process_setup(dev, &uvc->req, &resp);
        break;
    case UVC_EVENT_DATA:
        UVC_LOG(kLogInfo, "=== UVC_EVENT_DATA ===");
        // Accepted data needs no response. Only a failed commit goes on to send the stall.
        if (uvc_events_process_data(dev, &uvc->data) == 0) return;
        break;
    default: break;
    }
    SendResponse(dev, &resp);
}

// A positive videoSleep is used directly as nanoseconds and replaces the pacing. Otherwise the
// time spent comes off the period: from 1 s 999000000 ns to 2 s 1000000 ns is 1000000000 -
// 998000000 = 2000000 ns. A turn that took the whole period or longer gets no pause.
int64_t PumpPauseNs(const struct timespec& t1, const struct timespec& t2, int videoSleep) {
    if (videoSleep > 0) return videoSleep;
    const int64_t elapsed =
        (static_cast<int64_t>(t2.tv_sec) - t1.tv_sec) * 1000000000 + (static_cast<int64_t>(t2.tv_nsec) - t1.tv_nsec);
    return elapsed < kFramePeriodNs ? kFramePeriodNs - elapsed : 0;
}

void uvc_video_process(vyk_uvc_device* dev) {
    v4l2_buffer buf;
    std::memset(&buf, 0, sizeof(buf));
    buf.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    buf.memory = dev->io_method == 1 ? V4L2_MEMORY_USERPTR : V4L2_MEMORY_MMAP;
    const struct timespec t1 = Now();
    // Equal to t1 until a buffer was handled, so a failed dequeue counts as no time spent and gets
    // the full pause.
    struct timespec t2 = t1;
    // A turn that fails still waits out its period: a node that keeps saying
    // "writable" (streaming never started) must not spin the pinned CPU.
    if (kivo::v4l2::Ioctl(dev->fd, VIDIOC_DQBUF, &buf) == 0) {
        ++dev->dqbuf_count;
        {
            std::lock_guard<std::mutex> lock(FrameMutex());
            uvc_video_fill_buffer(dev, &buf);
        }
        if (kivo::v4l2::Ioctl(dev->fd, VIDIOC_QBUF, &buf) == 0) ++dev->qbuf_count;
        // Taken after filling and queueing, so the wait for the frame lock and the copy count
        // towards the period.
        t2 = Now();
    }
    SleepNs(PumpPauseNs(t1, t2, gVideoSleep.load(std::memory_order_relaxed)));
}

void* vyk_uvc_listen(void* arg) {
    auto* dev = static_cast<vyk_uvc_device*>(arg);
    // 5 gives CPU 1. A negative remainder, as from -1, leaves the set empty; the affinity call
    // then fails and the thread stays where the scheduler puts it.
    const int cpu = gCore % 4;
    UVC_LOG(kLogDebug, "vyk_uvc_liten pthread");
    // Intake takes images only while this is 2, and the loop below ends once another value is
    // seen.
    vyk_uvc_stat = 2;
    // Linux allows 15 characters plus the NUL; a longer name would be refused.
    pthread_setname_np(pthread_self(), "vyk_uvc_listen");
    cpu_set_t set;
    CPU_ZERO(&set);
    if (cpu >= 0) CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);  // failure ignored
    UVC_LOG(kLogInfo, "vyk_uvc_listen thread sched_getcpu = %d", sched_getcpu());
    for (;;) {
        // select's sets: exceptions always, the write set while streaming.
        const bool wantWrite = dev->streaming == 1;
        struct pollfd p = {dev->fd, static_cast<short>(POLLPRI | (wantWrite ? POLLOUT : 0)), 0};
        // The timeout also limits how long a stop request can go unnoticed on an idle node.
        const int n = kivo::v4l2::Poll(&p, 1, Timing::sListenWaitMs);
        if (n < 0 || (n > 0 && (p.revents & POLLNVAL))) {
            // poll reports a closed descriptor in revents and not as a failure, so the EBADF that
            // select would give is supplied here.
            const int e = n < 0 ? errno : EBADF;
            if (e == EINTR) continue;
            UVC_LOG(kLogError, "select error %d, %s", e, std::strerror(e));
            break;
        }
        if (n == 0) {
            if (vyk_uvc_stat != 2) break;
            continue;
        }
        const bool event = (p.revents & POLLPRI) != 0;
        const bool writable = wantWrite && (p.revents & (POLLOUT | POLLERR)) != 0;
        // Events come before the pump. A stream-off handled here releases the buffers, which is
        // why `streaming` is read again on the next line.
        if (event) uvc_events_process(dev);
        if (dev->streaming == 1 && writable) uvc_video_process(dev);
        // poll reports an error or hang-up that select would not have put in
        // these sets: wait as select would have, instead of spinning.
        if (!event && !writable) SleepMs(Timing::sListenWaitMs);
        if (vyk_uvc_stat != 2) break;
    }
    return nullptr;
}

}  // namespace vykuvc

// Returns 1 without writing anything when vyk_uvc_stat is 0 or the pointer is null. Before the
// first event the copy is all zeros.
extern "C" int vyk_uvc_events_query(struct v4l2_event* event) {
    if (vyk_uvc_stat == 0) {
        vykuvc::Log(vykuvc::kLogError, __func__, "can't detected uvc device!");
        return 1;
    }
    if (event == nullptr) return 1;
    // Keeps the listener from replacing the event halfway through the copy.
    std::lock_guard<std::mutex> lock(vykuvc::EventCopyMutex());
    *event = vyk_uvcEnents;
    return 0;
}
