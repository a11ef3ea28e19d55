// RGA stand-in: NV12 to NV12 scaling of a rectangle through libyuv.
#include "platform/rga/rga.h"

#include <libyuv.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

namespace {

std::mutex gMutex;
// Blits are refused while this count is 0.
int gInits = 0;  // guarded by gMutex

// Needs a non-null record. Offsets and sizes must be even because NV12 shares one U/V pair among a
// 2x2 block of pixels, and an odd edge would split a pair.
bool Valid(const RgaInfo* i) {
    const RgaRect& r = i->rect;
    return i->virAddr != nullptr && r.format == RGA_FORMAT_NV12 && r.width >= 2 && r.height >= 2 && r.xoffset >= 0 &&
           r.yoffset >= 0 && r.xoffset + r.width <= r.wstride && r.yoffset + r.height <= r.hstride &&
           ((r.xoffset | r.yoffset | r.width | r.height) & 1) == 0;
}

uint8_t* Luma(const RgaInfo* i) {
    return static_cast<uint8_t*>(i->virAddr) + static_cast<size_t>(i->rect.yoffset) * i->rect.wstride + i->rect.xoffset;
}

// The interleaved chroma plane follows wstride * hstride luma bytes and has half the rows but as
// many bytes per row. With wstride 640, hstride 480 and offset (4, 2) the result is 307200 + 640 +
// 4 = 307844 bytes in.
uint8_t* Chroma(const RgaInfo* i) {
    const RgaRect& r = i->rect;
    return static_cast<uint8_t*>(i->virAddr) + static_cast<size_t>(r.wstride) * r.hstride +
           static_cast<size_t>(r.yoffset / 2) * r.wstride + r.xoffset;
}

}  // namespace

extern "C" {

int c_RkRgaInit(void) {
    std::lock_guard<std::mutex> lock(gMutex);
    ++gInits;
    return 0;
}

void c_RkRgaDeInit(void) {
    std::lock_guard<std::mutex> lock(gMutex);
    // A surplus de-init is ignored, since a negative count would let blits through.
    if (gInits > 0) --gInits;
}

int c_RkRgaBlit(RgaInfo* src, RgaInfo* dst, RgaInfo* pattern) {
    (void)pattern;
    {
        // The lock covers only the count check, so concurrent blits scale without waiting for one
        // another.
        std::lock_guard<std::mutex> lock(gMutex);
        if (gInits == 0) return -EPERM;
    }
    if (src == nullptr || dst == nullptr) return -EINVAL;
    if (src->fd >= 0 || dst->fd >= 0) return -EOPNOTSUPP;  // no dma-buf here
    if (!Valid(src) || !Valid(dst)) return -EINVAL;
    const int r = libyuv::NV12Scale(Luma(src), src->rect.wstride, Chroma(src), src->rect.wstride, src->rect.width,
                                    src->rect.height, Luma(dst), dst->rect.wstride, Chroma(dst), dst->rect.wstride,
                                    dst->rect.width, dst->rect.height, libyuv::kFilterBox);
    return r == 0 ? 0 : -EIO;
}

}  // extern "C"
