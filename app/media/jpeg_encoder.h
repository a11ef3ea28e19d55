#pragma once
// JPEGEncoder: still images of NV12 screen frames. In software, NV12ToARGB
// (libyuv, scaling first when the wanted size differs from the source size)
// and EncodeToJpeg (libjpeg, quality 80, baseline); on the kit, encoder
// channel 1 (JPEG, scaled to 160x90, quality 77) fed from a pool of two
// input buffers (Init, Encode, Uninit).
//
// Not locked: one thread at a time (the source engine's thumbnail thread
// uses the software path). Every failure is logged and reported as false;
// a libjpeg error ends the one call, never the process, and a failed Encode
// gives its pool buffer back. A failed Init leaves neither channel nor pool.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "app/media/logger_tool.h"
#include "platform/mediakit/mediakit.h"

class JPEGEncoder {
public:
    static constexpr int kDefaultWidth = 1920;
    static constexpr int kDefaultHeight = 1080;
    static constexpr int kJpegQuality = 80;
    static constexpr int kChannel = 1;
    static constexpr uint32_t kPoolBuffers = 2;
    static constexpr uint32_t kHardwareWidth = 160, kHardwareHeight = 90;
    static constexpr uint32_t kHardwareQuality = 77;

    // How long Encode waits for the kit to take the frame and to give the
    // image back (shortenable; tests call Reset()).
    static constexpr int kDefaultEncodeWaitMs = 3000;
    static std::atomic<int> sEncodeWaitMs;
    static void Reset();

    JPEGEncoder();
    JPEGEncoder(int width, int height, int unused);
    ~JPEGEncoder();
    JPEGEncoder(const JPEGEncoder&) = delete;
    JPEGEncoder& operator=(const JPEGEncoder&) = delete;

    // y and uv are planes of a source-size NV12 picture (stride = source
    // width). True with *argbOut = new uint8_t[width * height * 4] (B, G, R, A
    // in memory), which the caller releases with delete[].
    bool NV12ToARGB(unsigned char* y, unsigned char* uv, unsigned char** argbOut, unsigned int width,
                    unsigned int height);
    // True when a non-empty JPEG came out; *jpegOut is then released by the
    // caller with free() (libjpeg's memory destination). On false *jpegOut is
    // null and *sizeOut 0.
    bool EncodeToJpeg(unsigned char** jpegOut, unsigned char* argb, int* sizeOut, unsigned int width,
                      unsigned int height);
    bool InitJPEGParams(int width, int height);
    void GetJPEGData(void* data, std::function<void(void*)>& function);

    // The kit path.
    bool Init();
    bool Encode(MB_BLK frame);
    bool InitMBPool();
    void DestroyMBPool();
    bool SetEncodePars();
    void Uninit();

    bool IsInitial() const { return mInitialised; }
    int SourceWidth() const { return mSourceWidth; }
    int SourceHeight() const { return mSourceHeight; }
    int JpegWidth() const { return mJpegWidth; }
    int JpegHeight() const { return mJpegHeight; }

private:
    int mSourceWidth;
    int mSourceHeight;
    int mJpegWidth = 0;
    int mJpegHeight = 0;
    bool mInitialised = false;
    bool mChannelCreated = false;
    std::unique_ptr<LoggerTool> mLogger;
    MB_POOL mPool = MB_INVALID_POOLID;
    uint32_t mPicBufferSize = 0;
};
