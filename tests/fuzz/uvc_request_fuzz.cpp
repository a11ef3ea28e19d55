// What the USB host sends the camera: SETUP packets and DATA stages (plus
// stream on and off), read by the listener's event handling from the
// scripted host. Every answer must fit the response (a length of at most 60
// data bytes, or the stall), the blocks must stay inside the frame list and
// the format set must be one of its sizes.
//
// Input: one flag byte (bit 0 bulk, bit 1 the 720p-only list, bit 2 a
// resolution callback, bit 3 user-pointer buffers), then records: op % 5 = 0 SETUP + 8 bytes, 1 DATA +
// a length byte (% 61) and that many bytes, 2 STREAMON, 3 STREAMOFF,
// 4 CONNECT.
#include <fcntl.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "gadget/uvc/uvc_internal.h"
#include "platform/v4l2/v4l2.h"
#include "support/fake_uvc_host.h"

namespace {

constexpr const char* kNode = "/dev/video12";

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

bool KnownSize(uint32_t w, uint32_t h) {
    for (const vyk_uvc_frame_info* f = vykuvc::CurrentFrames(); f->width != 0; ++f) {
        if (f->width == w && f->height == h) return true;
    }
    return false;
}

void OnResolution(const vyk_uvc_resolution_info* info, void*) {
    Check(info->kind == 1 && KnownSize(info->width, info->height) && info->fps >= 5 && info->fps <= 30);
}

void CheckBlock(const uvc_streaming_control& b) {
    const int count = vykuvc::FrameCount(vykuvc::CurrentFrames());
    Check(b.bFormatIndex == 1 && b.bFrameIndex >= 1 && b.bFrameIndex <= count);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    uvc_app_log_level = -1;  // quiet
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uvc_app_log_level = -1;
    if (size == 0) return 0;
    kivo_test::FakeUvcHost host;
    host.SetNode(kNode);
    host.SetBufferGrant(2);
    host.Install();
    const uint8_t flags = data[0];
    vykuvc::SetCurrentFrames((flags & 2) ? vykuvc::kReducedFrames : vykuvc::kFullFrames);
    vyk_uvc_register_resolution_cb((flags & 4) ? OnResolution : nullptr, nullptr);

    static auto* dev = new vyk_uvc_device();  // records are never freed; one is reused here
    const int fd = kivo::v4l2::Open(kNode, O_RDWR | O_NONBLOCK);
    dev->fd = fd;
    dev->buffer_count = 2;
    dev->fcc = V4L2_PIX_FMT_MJPEG;
    dev->width = vykuvc::CurrentFrames()[0].width;
    dev->height = vykuvc::CurrentFrames()[0].height;
    dev->imgsize = dev->width * dev->height * 2;
    dev->bulk = flags & 1;
    dev->io_method = (flags & 8) ? 1 : 0;
    dev->maxpkt = dev->bulk ? 512 : 1024;
    dev->streaming = 0;
    dev->control_selector = 0;
    dev->error_code = {0, 0};
    if (dev->imgdata == nullptr) dev->imgdata = new uint8_t[vykuvc::kMaxImage]();
    vykuvc::uvc_events_init(dev);

    size_t at = 1;
    while (at < size) {
        const uint8_t op = data[at++] % 5;
        switch (op) {
        case 0: {
            uint8_t s[8] = {};
            const size_t n = size - at < 8 ? size - at : 8;
            std::memcpy(s, data + at, n);
            at += n;
            host.Setup(s[0], s[1], static_cast<uint16_t>(s[2] | s[3] << 8), static_cast<uint16_t>(s[4] | s[5] << 8),
                       static_cast<uint16_t>(s[6] | s[7] << 8));
            break;
        }
        case 1: {
            size_t n = at < size ? data[at++] % 61 : 0;
            if (n > size - at) n = size - at;
            host.Data(data + at, n);
            at += n;
            break;
        }
        case 2: host.StreamOn(); break;
        case 3: host.StreamOff(); break;
        default: host.Connect(); break;
        }
        vykuvc::uvc_events_process(dev);
    }

    for (const kivo_test::UvcResponse& r : host.Responses()) Check(r.length == -51 || (r.length >= 0 && r.length <= 60));
    for (const v4l2_format& f : host.Formats()) Check(KnownSize(f.fmt.pix.width, f.fmt.pix.height));
    CheckBlock(dev->probe);
    CheckBlock(dev->commit);
    Check(dev->error_code.length == 0 || dev->error_code.length == 1);

    if (dev->streaming == 1) vykuvc::uvc_video_stream_off(dev);
    if (dev->buffers != nullptr) {  // a start that failed half-way keeps its array
        std::free(dev->buffers);
        dev->buffers = nullptr;
    }
    kivo::v4l2::Close(fd);
    vyk_uvc_register_resolution_cb(nullptr, nullptr);
    return 0;
}
