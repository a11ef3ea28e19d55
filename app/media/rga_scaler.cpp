/*
 * Scales NV12 pictures with the RGA blitter into one buffer, which Init allocates for a fixed
 * destination size and each Scale overwrites. Scale returns that buffer itself, so a caller who
 * needs two results at once must copy the first.
 */
#include "app/media/rga_scaler.h"

#include <cstdio>
#include <cstdlib>

#include "platform/rga/rga.h"

namespace {

// With fd at -1 the picture is given by its virtual address, which goes with mmuFlag 1. The
// strides equal the picture size, so rows must be packed without padding.
RgaInfo Picture(void* address, int width, int height) {
    RgaInfo info = {};
    info.fd = -1;
    info.virAddr = address;
    info.mmuFlag = 1;
    info.rect = {0, 0, width, height, width, height, RGA_FORMAT_NV12};
    return info;
}

}  // namespace

bool RgaScaler::Init(int width, int height) {
    // A call with another size keeps the old one; Uninit has to come first to change it.
    if (mInitialised) return true;
    if (width < 1 || height <= 0) {
        std::fprintf(stderr, "[RgaScaler] Init: bad dst %dx%d\n", width, height);
        return false;
    }
    const int ret = c_RkRgaInit();
    if (ret != 0) {
        std::fprintf(stderr, "[RgaScaler] c_RkRgaInit failed %d\n", ret);
        return false;
    }
    const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 3 / 2;
    // Rounds up: 100x50 needs 7500 bytes, 7563 / 64 gives 118, and 118 * 64 is 7552.
    const size_t rounded = (bytes + 63) / 64 * 64;  // aligned_alloc wants a multiple of the alignment
    mOutput = std::aligned_alloc(64, rounded);
    if (mOutput == nullptr) {
        std::fprintf(stderr, "[RgaScaler] aligned_alloc(%zu) failed\n", rounded);
        // Undone here because Uninit returns early while mInitialised is false.
        c_RkRgaDeInit();
        return false;
    }
    mInitialised = true;
    mWidth = width;
    mHeight = height;
    return true;
}

void* RgaScaler::Scale(const void* nv12, int width, int height) {
    if (nv12 == nullptr || !mInitialised || width <= 0 || height <= 0) return nullptr;
    // The blit only reads its source.
    RgaInfo src = Picture(const_cast<void*>(nv12), width, height);
    RgaInfo dst = Picture(mOutput, mWidth, mHeight);
    const int ret = c_RkRgaBlit(&src, &dst, nullptr);
    if (ret != 0) {
        std::fprintf(stderr, "[RgaScaler] c_RkRgaBlit %dx%d -> %dx%d failed %d\n", width, height, mWidth, mHeight, ret);
        return nullptr;
    }
    return mOutput;
}

void RgaScaler::Uninit() {
    // Keeps c_RkRgaDeInit paired with a successful Init when the destructor follows an explicit
    // Uninit.
    if (!mInitialised) return;
    std::free(mOutput);
    mOutput = nullptr;
    c_RkRgaDeInit();
    mInitialised = false;
    mWidth = 0;
    mHeight = 0;
}
