#pragma once
// RgaScaler: NV12 scaling on the RGA 2D engine into one owned, 64-byte
// aligned output buffer of the destination size. The screen capture engine
// owns one and never uses it; it is here for the still-image path. Not
// locked: one thread at a time. Messages go to standard error with the
// "[RgaScaler] " prefix.
#include <cstddef>

class RgaScaler {
public:
    RgaScaler() = default;
    ~RgaScaler() { Uninit(); }
    RgaScaler(const RgaScaler&) = delete;
    RgaScaler& operator=(const RgaScaler&) = delete;

    // Destination size; true at once when initialised already.
    bool Init(int width, int height);
    // The scaled picture (valid until the next Scale or Uninit), or null:
    // no input, not initialised, a size that is not positive, a refused blit.
    void* Scale(const void* nv12, int width, int height);
    void Uninit();

    bool IsInitial() const { return mInitialised; }

private:
    bool mInitialised = false;
    int mWidth = 0;
    int mHeight = 0;
    void* mOutput = nullptr;
};
