// Frame intake: the main program pushes whole JPEGs from any thread; the
// newest one is kept in the device record's frame buffer and sent in every
// video buffer the listener fills. Intake never waits: it only tries the
// frame lock (the listener holds it while filling) and the rescale input.
// The first image of a stream decides, in pass-through mode, whether images
// go out as they are or through the rescale pipeline.
#include <cstring>

#include "gadget/uvc/uvc_internal.h"

extern "C" {
uint32_t gFrameCount = 0;  // written under the frame lock
}

namespace vykuvc {
namespace {

uint32_t gSourceDrivenDrops = 0;  // under the frame lock or alone on the drop path; never reset

std::mutex& DropMutex() {
    static auto* m = new std::mutex();
    return *m;
}

bool ValidPassThroughSize(uint16_t w, uint16_t h) { return w >= 1 && w <= 1920 && h >= 1 && h <= 1080; }

// Takes the image into imgdata; the frame lock is held.
void Take(vyk_uvc_device* dev, const void* jpeg, uint32_t size) {
    dev->imgsize = size;
    std::memset(dev->imgdata, 0, size);
    std::memcpy(dev->imgdata, jpeg, size);
}

int EnqueueSourceDriven(vyk_uvc_device* dev, const void* jpeg, uint32_t size) {
    uint16_t w = 0, h = 0;
    const bool found = jpeg_parse_sof(static_cast<const uint8_t*>(jpeg), size, &w, &h) == 0;
    const uint32_t tw = dev->target_width, th = dev->target_height;
    if (found && w == tw && h == th) {
        std::unique_lock<std::mutex> lock(FrameMutex(), std::try_to_lock);
        if (!lock.owns_lock()) {
            UVC_LOG(kLogDebug, "Try lock fail");
            return 0;
        }
        Take(dev, jpeg, size);
        dev->frame_ready = 1;
        ++gFrameCount;
        return 0;
    }
    uint32_t dropped;
    {
        std::lock_guard<std::mutex> lock(DropMutex());
        dropped = ++gSourceDrivenDrops;
    }
    if (dropped == 1 || dropped % 30 == 0) {
        UVC_LOG(kLogWarn, "source-driven: drop frame sof=%ux%u target=%ux%u dropped=%u", found ? w : 0u,
                found ? h : 0u, tw, th, dropped);
    }
    return 0;
}

int EnqueuePassThrough(vyk_uvc_device* dev, const void* jpeg, uint32_t size) {
    uint16_t w = 0, h = 0;
    bool parsed = false, valid = false;
    auto measure = [&] {
        if (parsed) return;
        parsed = true;
        valid = jpeg_parse_sof(static_cast<const uint8_t*>(jpeg), size, &w, &h) == 0 && ValidPassThroughSize(w, h);
    };
    if (dev->frame_ready == 0) measure();  // outside the lock: the listener may be filling
    std::unique_lock<std::mutex> lock(FrameMutex(), std::try_to_lock);
    if (!lock.owns_lock()) {
        UVC_LOG(kLogDebug, "Try lock fail");
        transcode_submit_frame(jpeg, size);
        return 0;
    }
    Take(dev, jpeg, size);
    if (dev->streaming == 0 || dev->frame_ready != 0) {
        lock.unlock();
        transcode_submit_frame(jpeg, size);
        return 0;
    }
    // The first image of this stream.
    measure();  // a commit may have reset frame_ready since the first look
    const uint32_t tw = dev->target_width, th = dev->target_height;
    uint32_t sw = tw, sh = th;
    if (valid) {
        sw = w;
        sh = h;
    }
    const bool scaled = valid && (sw != tw || sh != th);
    dev->source_width = sw;
    dev->source_height = sh;
    dev->scaled = scaled ? 1 : 0;
    dev->frame_ready = 1;
    lock.unlock();
    transcode_submit_frame(jpeg, size);
    if (!valid) {
        UVC_LOG(kLogWarn, "jpeg_parse_sof failed (size=%d); assume source==target=%ux%u \u2192 bypass",
                static_cast<int>(size), tw, th);
    }
    if (!scaled) {
        transcode_set_target(0, 0, 0, 0);
        UVC_LOG(kLogInfo, "source=%ux%u == target \u2192 bypass", sw, sh);
        return 0;
    }
    if (transcode_set_target(sw, sh, tw, th) != 0) {
        UVC_LOG(kLogWarn, "transcode_set_target failed; fill_buffer \u6703\u9001\u7a7a frame");
    }
    const bool up = static_cast<uint64_t>(tw) * th > static_cast<uint64_t>(sw) * sh;
    UVC_LOG(kLogInfo, "source=%ux%u \u2192 target=%ux%u \u2192 %s via transcode", sw, sh, tw, th,
            up ? "upscale" : "downscale");
    return 0;
}

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

uint32_t SourceDrivenDropsForTesting() {
    std::lock_guard<std::mutex> lock(DropMutex());
    return gSourceDrivenDrops;
}

}  // namespace vykuvc

using namespace vykuvc;

extern "C" {

int jpeg_parse_sof(const uint8_t* data, uint64_t size, uint16_t* width, uint16_t* height) {
    if (data == nullptr || size < 4 || data[0] != 0xFF || data[1] != 0xD8) return -1;
    uint64_t pos = 2;
    for (;;) {
        if (size - pos < 2 || data[pos] != 0xFF) return -1;
        while (data[pos] == 0xFF) {
            if (++pos >= size) return -1;
        }
        const uint8_t marker = data[pos++];
        if ((marker >= 0xD0 && marker <= 0xD9) || marker == 0x01) continue;
        if (size - pos < 2) return -1;
        const uint16_t length = Be16(data + pos);
        if (length < 2 || length > size - pos) return -1;
        if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
            if (length < 7) return -1;
            if (height != nullptr) *height = Be16(data + pos + 3);
            if (width != nullptr) *width = Be16(data + pos + 5);
            return 0;
        }
        if (marker == 0xDA) return -1;
        pos += length;
    }
}

int vyk_uvc_enqueue_frame(const void* jpeg, uint32_t size) {
    if (jpeg == nullptr || size == 0 || size > kMaxImage) return 2;
    if (vyk_uvc_stat != 2) return 1;
    vyk_uvc_device* dev = udev;
    if (dev == nullptr || dev->imgdata == nullptr || dev->streaming == 0) return 0;
    if (dev->source_driven == 1) return EnqueueSourceDriven(dev, jpeg, size);
    return EnqueuePassThrough(dev, jpeg, size);
}

void uvc_video_fill_buffer(struct vyk_uvc_device* dev, struct v4l2_buffer* buf) {
    buf->bytesused = 0;
    if (dev->frame_ready == 0 || buf->index >= dev->buffer_count || dev->buffers == nullptr) return;
    vyk_uvc_buffer& b = dev->buffers[buf->index];
    if (dev->scaled == 1) {
        uint64_t length = 0;
        uint32_t w = 0, h = 0;
        if (transcode_peek_output(b.start, b.length, &length, &w, &h) == 0 && length > 0 && w == dev->width &&
            h == dev->height) {
            buf->bytesused = static_cast<uint32_t>(length);
        }
        return;
    }
    const uint32_t size = dev->imgsize;
    if (size > b.length) return;
    std::memcpy(b.start, dev->imgdata, size);
    buf->bytesused = size;
}

}  // extern "C"
