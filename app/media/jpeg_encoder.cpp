/*
 * Offers two separate ways to handle NV12 pictures. The software way needs no Init: NV12ToARGB
 * converts, and if needed scales, a picture with libyuv, and EncodeToJpeg compresses the result
 * with libjpeg. The hardware way needs Init, which sets up a block pool and an encoder channel;
 * Encode then copies a frame into a pool block and runs it through that channel, and Uninit takes
 * both down. The source size given at construction serves both ways, as the row stride of the
 * input and as the size of the channel's pictures.
 */
#include "app/media/jpeg_encoder.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>

extern "C" {
#include <jpeglib.h>
}
#include <libyuv.h>

#include "app/media/kit_audio.h"
#include "app/media/media_error.h"

std::atomic<int> JPEGEncoder::sEncodeWaitMs{kDefaultEncodeWaitMs};

void JPEGEncoder::Reset() { sEncodeWaitMs = kDefaultEncodeWaitMs; }

namespace {

// libjpeg's error manager with a way back: its default error exit ends the
// process. The buffers live here, in memory that libjpeg also reaches, so
// they are still known after the jump.
struct JpegCall {
    // Must stay the first member: libjpeg only knows this part, and the handlers cast its address
    // back to JpegCall to reach the rest.
    jpeg_error_mgr mgr;
    jmp_buf jump;
    LoggerTool* logger;
    unsigned char* out;
    unsigned long outSize;
    // One RGB scanline, allocated in Compress and freed by EncodeToJpeg, so it is released after a
    // jump too.
    unsigned char* row;
};

// Replaces libjpeg's default output, which writes to stderr, so warnings and errors end up in this
// encoder's log.
void LogJpegMessage(j_common_ptr cinfo) {
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    reinterpret_cast<JpegCall*>(cinfo->err)->logger->SetLogMessage("libjpeg: %s", text);
}

[[noreturn]] void JpegErrorExit(j_common_ptr cinfo) {
    LogJpegMessage(cinfo);
    // libjpeg does not expect its error exit to return, so control goes back to the setjmp in
    // Compress, which then returns false.
    std::longjmp(reinterpret_cast<JpegCall*>(cinfo->err)->jump, 1);
}

// Only trivially destructible objects live between the setjmp and a jump.
bool Compress(JpegCall* call, const unsigned char* argb, unsigned int width, unsigned int height) {
    jpeg_compress_struct cinfo;
    cinfo.err = jpeg_std_error(&call->mgr);
    call->mgr.error_exit = JpegErrorExit;
    call->mgr.output_message = LogJpegMessage;
    // The jump target has to exist before the first libjpeg call that can fail, and
    // jpeg_create_compress is already one. On a jump, execution resumes here with a nonzero value.
    if (setjmp(call->jump) != 0) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    // With out null and outSize zero, as EncodeToJpeg leaves them, libjpeg allocates the output
    // buffer itself and enlarges it as needed.
    jpeg_mem_dest(&cinfo, &call->out, &call->outSize);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // Needs in_color_space to be set already, and has to come before jpeg_set_quality because it
    // installs default quantisation tables that would replace the chosen quality.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, JPEGEncoder::kJpegQuality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);  // refuses empty and oversized pictures
    // Allocated after jpeg_start_compress, so the width has already passed libjpeg's own limits.
    call->row = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(width) * 3));
    if (call->row == nullptr) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    // jpeg_write_scanlines advances next_scanline, which ends the loop. Input rows are packed
    // without padding: at width 640, row 2 starts at byte 2 x 640 x 4 = 5120.
    while (cinfo.next_scanline < cinfo.image_height) {
        // B, G, R, A in memory to R, G, B.
        const unsigned char* src = argb + static_cast<size_t>(cinfo.next_scanline) * width * 4;
        for (unsigned int x = 0; x < width; ++x) {
            // The alpha byte is dropped. For x = 1, row[3], row[4] and row[5] take src[6], src[5]
            // and src[4].
            call->row[3 * x] = src[4 * x + 2];
            call->row[3 * x + 1] = src[4 * x + 1];
            call->row[3 * x + 2] = src[4 * x];
        }
        JSAMPROW row = call->row;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    // Writes the end of the picture and stores the final buffer address and length in out and
    // outSize.
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

// "<call> Failed! <word> = 0x<code> because <text>", the form of most of
// this encoder's kit failures (word: "Ret" or "ret", as each has it).
void LogVencFailure(LoggerTool* logger, const char* call, const char* word, int32_t ret) {
    logger->SetLogMessage("%s Failed! %s = 0x%x because %s", call, word, static_cast<uint32_t>(ret),
                          GetVENCErrorMessage(ret));
}

}  // namespace

JPEGEncoder::JPEGEncoder() : JPEGEncoder(kDefaultWidth, kDefaultHeight, 0) {}

// The third argument is ignored. The size is stored unchecked and is later taken as the exact
// layout of the input pictures.
JPEGEncoder::JPEGEncoder(int width, int height, int)
    : mSourceWidth(width), mSourceHeight(height), mLogger(new LoggerTool()) {
    mLogger->SetLogger("JPEGEncoder");
}

JPEGEncoder::~JPEGEncoder() {
    if (mInitialised) Uninit();
}

// width and height are the size wanted, while the input is read as mSourceWidth x mSourceHeight
// with no row padding. On success the caller owns *argbOut and must release it with delete[]; on
// failure it is not written.
bool JPEGEncoder::NV12ToARGB(unsigned char* y, unsigned char* uv, unsigned char** argbOut, unsigned int width,
                             unsigned int height) {
    if (y == nullptr || uv == nullptr || argbOut == nullptr) return false;
    // The upper limit keeps the int conversions and the row strides in range: 65535 x 4 is 262140.
    if (width == 0 || height == 0 || width > 65535 || height > 65535) return false;
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    // Held by a unique_ptr until the end, so the early returns below free it.
    std::unique_ptr<unsigned char[]> argb(new unsigned char[static_cast<size_t>(width) * height * 4]);
    if (w == mSourceWidth && h == mSourceHeight) {
        if (libyuv::NV12ToARGB(y, mSourceWidth, uv, mSourceWidth, argb.get(), w * 4, w, h) != 0) return false;
    } else {
        // Even sizes for the half-size chroma plane of the scaled picture.
        const size_t lumaBytes = static_cast<size_t>(width) * height;
        // Chroma is stored as U and V pairs, one pair for two pixels across, and an odd size
        // rounds up. A 641x361 picture has 321 pairs, so 642 bytes, in each of 181 rows.
        const int chromaWidth = (w + 1) / 2 * 2;
        std::unique_ptr<unsigned char[]> luma(new unsigned char[lumaBytes]);
        std::unique_ptr<unsigned char[]> chroma(new unsigned char[static_cast<size_t>(chromaWidth) * ((h + 1) / 2)]);
        const int ret = libyuv::NV12Scale(y, mSourceWidth, uv, mSourceWidth, mSourceWidth, mSourceHeight, luma.get(), w,
                                          chroma.get(), chromaWidth, w, h, libyuv::kFilterBox);
        if (ret != 0) {
            mLogger->SetLogMessage("Failed to NV12Scale %d", ret);
            return false;
        }
        // The scaled planes have their own strides, which differ when the width is odd: 641 for
        // luma and 642 for chroma.
        if (libyuv::NV12ToARGB(luma.get(), w, chroma.get(), chromaWidth, argb.get(), w * 4, w, h) != 0) return false;
    }
    *argbOut = argb.release();
    return true;
}

// Expects four bytes per pixel in B, G, R, A order, as NV12ToARGB produces. On success the caller
// owns *jpegOut, which comes from libjpeg's malloc and so needs free, not the delete[] used for
// the ARGB buffer.
bool JPEGEncoder::EncodeToJpeg(unsigned char** jpegOut, unsigned char* argb, int* sizeOut, unsigned int width,
                               unsigned int height) {
    // Cleared before any check, so a refused or failed call still leaves a null pointer and a size
    // of zero behind.
    if (jpegOut != nullptr) *jpegOut = nullptr;
    if (sizeOut != nullptr) *sizeOut = 0;
    if (jpegOut == nullptr || sizeOut == nullptr || argb == nullptr) return false;
    JpegCall call;
    // The zeroes matter: they make libjpeg allocate the output, and they make freeing row harmless
    // when Compress fails before allocating it.
    std::memset(&call, 0, sizeof(call));
    call.logger = mLogger.get();
    const bool ok = Compress(&call, argb, width, height);
    std::free(call.row);
    // The size is returned through an int, so a longer result counts as a failure instead of being
    // cut.
    if (!ok || call.outSize == 0 || call.outSize > static_cast<unsigned long>(INT32_MAX)) {
        std::free(call.out);
        return false;
    }
    *jpegOut = call.out;
    *sizeOut = static_cast<int>(call.outSize);
    return true;
}

// A refused pair leaves both stored sizes as they were.
bool JPEGEncoder::InitJPEGParams(int width, int height) {
    if (width < 1 || height <= 0) {
        mLogger->SetLogMessage("InitJPEGParams Failed by error resolution");
        return false;
    }
    mJpegWidth = width;
    mJpegHeight = height;
    return true;
}

// Calls the function on the caller's thread before returning and passes data through unchanged. An
// empty function is skipped.
void JPEGEncoder::GetJPEGData(void* data, std::function<void(void*)>& function) {
    std::cout << "JPEGEncoder GetJPEGData" << std::endl;
    if (function) function(data);
}

bool JPEGEncoder::Init() {
    mLogger->SetLogMessage("Init");
    if (mInitialised) {
        mLogger->SetLogMessage("Already initialized");
        return false;
    }
    if (!InitKitSystem(mLogger.get())) return false;
    // Only success is logged here. A missing pool does not end Init; Encode checks for it on each
    // call.
    if (InitMBPool()) mLogger->SetLogMessage("MB Pool is Initialized");
    if (SetEncodePars()) mLogger->SetLogMessage("JPEG Parameter is Initialized");
    MkVencRecvParam recv;
    std::memset(&recv, 0, sizeof(recv));
    recv.recvPicNum = -1;
    const int32_t ret = RK_MPI_VENC_StartRecvFrame(kChannel, &recv);
    if (ret != MK_SUCCESS) {
        LogVencFailure(mLogger.get(), "RK_MPI_VENC_StartRecvFrame", "ret", ret);
        // Nothing stays behind: a later Init starts over, and no pool leaks.
        if (mChannelCreated) RK_MPI_VENC_DestroyChn(kChannel);
        mChannelCreated = false;
        // Also resets mPool, so the next Init creates a fresh pool instead of keeping a dead
        // handle.
        DestroyMBPool();
        return false;
    }
    std::cout << "JPEGEncoder Initial Successfully" << std::endl;
    mInitialised = true;
    return true;
}

bool JPEGEncoder::InitMBPool() {
    mLogger->SetLogMessage("InitMBPool");
    // An existing pool is kept, so a repeated call does not leak one.
    if (mPool != MB_INVALID_POOLID) return true;
    MkPicBufAttr attr;
    std::memset(&attr, 0, sizeof(attr));
    attr.width = kDefaultWidth;  // the pool holds 1080p pictures, whatever the source size
    attr.height = kDefaultHeight;
    attr.pixelFormat = MK_FMT_YUV420SP;
    MkPicBufInfo info;
    std::memset(&info, 0, sizeof(info));
    RK_MPI_CAL_COMM_GetPicBufferSize(&attr, &info);
    // Kept because Encode asks the pool for blocks of this same size, which must not exceed the
    // blkSize set below.
    mPicBufferSize = info.size;
    MkMbPoolConfig config;
    std::memset(&config, 0, sizeof(config));
    config.blkSize = mPicBufferSize;
    config.blkCnt = kPoolBuffers;
    mLogger->SetLogMessage("RK_MPI_MB_CreatePool");
    mPool = RK_MPI_MB_CreatePool(&config);
    mLogger->SetLogMessage("RK_MPI_MB_CreatePool");
    if (mPool == MB_INVALID_POOLID) {
        mLogger->SetLogMessage("Create pool failed\n");
        return false;
    }
    return true;
}

void JPEGEncoder::DestroyMBPool() {
    // Makes a second call harmless, since the handle is reset once the pool is gone.
    if (mPool == MB_INVALID_POOLID) return;
    mLogger->SetLogMessage("Destroy the MB Pool");
    RK_MPI_MB_DestroyPool(mPool);
    mPool = MB_INVALID_POOLID;
}

bool JPEGEncoder::SetEncodePars() {
    MkVencChnAttr attr;
    std::memset(&attr, 0, sizeof(attr));
    const uint32_t w = static_cast<uint32_t>(mSourceWidth), h = static_cast<uint32_t>(mSourceHeight);
    attr.venc.codec = MK_CODEC_JPEG;
    attr.venc.pixelFormat = MK_FMT_YUV420SP;
    // The size of one raw NV12 picture: 1920 x 1080 x 3 / 2 = 3110400 bytes.
    attr.venc.streamBufSize = w * h * 3 / 2;
    attr.venc.picWidth = attr.venc.virWidth = w;
    attr.venc.picHeight = attr.venc.virHeight = h;
    attr.venc.streamBufCount = 1;
    int32_t ret = RK_MPI_VENC_CreateChn(kChannel, &attr);
    if (ret != MK_SUCCESS) {
        LogVencFailure(mLogger.get(), "RK_MPI_VENC_CreateChn", "Ret", ret);
        return false;
    }
    // Set before the parameter calls, which can still fail, so that Init knows there is a channel
    // to destroy.
    mChannelCreated = true;
    MkVencChnBufWrap wrap;
    std::memset(&wrap, 0, sizeof(wrap));
    RK_MPI_VENC_SetChnBufWrapAttr(kChannel, &wrap);
    MkVencChnParam param;
    std::memset(&param, 0, sizeof(param));
    param.scaleType = MK_VENC_SCALE_FRAME;
    // The channel scales to this fixed size, whatever the source size is.
    param.scaleSize.width = kHardwareWidth;
    param.scaleSize.height = kHardwareHeight;
    param.frameRate.srcFrameRate = 25;
    param.frameRate.dstFrameRate = 10;
    ret = RK_MPI_VENC_SetChnParam(kChannel, &param);
    if (ret != MK_SUCCESS) {
        LogVencFailure(mLogger.get(), "RK_MPI_VENC_SetChnParam", "ret", ret);
        return false;
    }
    MkVencJpegParam jpeg;
    std::memset(&jpeg, 0, sizeof(jpeg));
    // Reads the current parameters first, so that writing them back changes only the quality
    // factor.
    RK_MPI_VENC_GetJpegParam(kChannel, &jpeg);
    jpeg.qFactor = kHardwareQuality;
    ret = RK_MPI_VENC_SetJpegParam(kChannel, &jpeg);
    if (ret != MK_SUCCESS) {
        LogVencFailure(mLogger.get(), "RK_MPI_VENC_SetJpegParam", "Ret", ret);
        return false;
    }
    return true;
}

// Runs entirely on the caller's thread: copy, flush, send, then wait for the stream. The input
// frame is only read and stays the caller's to release.
bool JPEGEncoder::Encode(MB_BLK frame) {
    mLogger->SetLogMessage("Encode");
    if (frame == MB_INVALID_HANDLE || mPool == MB_INVALID_POOLID) {
        mLogger->SetLogMessage("The Input MB is nullptr or MB Pool didn't initialize");
        return false;
    }
    MB_BLK buffer = RK_MPI_MB_GetMB(mPool, mPicBufferSize, 0);
    if (buffer == MB_INVALID_HANDLE) {
        mLogger->SetLogMessage("The BM Pool didn't have more space");
        return false;
    }
    // From here every way out gives the pool buffer back: the pool has two.
    struct PoolBuffer {
        MB_BLK block;
        ~PoolBuffer() { RK_MPI_MB_ReleaseMB(block); }
    } held{buffer};
    void* source = RK_MPI_MB_Handle2VirAddr(frame);
    if (source == nullptr) {
        mLogger->SetLogMessage("nullptr Input");
        return false;
    }
    const uint64_t sourceSize = RK_MPI_MB_GetSize(frame);
    mLogger->SetLogMessage("Get Size %d", static_cast<int>(sourceSize));
    const uint64_t targetSize = RK_MPI_MB_GetSize(buffer);
    void* target = RK_MPI_MB_Handle2VirAddr(buffer);
    // Prevents the copy from running past the block. Blocks are sized for 1080p, so a 2560x1440
    // NV12 frame of 5529600 bytes does not fit a block of about 3110400 and is refused.
    if (target == nullptr || targetSize < sourceSize) {
        mLogger->SetLogMessage("Target Size %d Source Size %d", static_cast<int>(targetSize), static_cast<int>(sourceSize));
        return false;
    }
    std::memcpy(target, source, sourceSize);
    // Has to follow the copy and precede SendFrame: the pixels may still sit in the CPU cache,
    // where the encoder hardware would not see them.
    RK_MPI_SYS_MmzFlushCache(buffer, 0);
    rkVIDEO_FRAME_INFO_S picture;
    std::memset(&picture, 0, sizeof(picture));
    picture.mbBlk = buffer;
    // The virtual size equals the picture size, so the copied frame must have no padding between
    // its rows.
    picture.width = picture.virWidth = static_cast<uint32_t>(mSourceWidth);
    picture.height = picture.virHeight = static_cast<uint32_t>(mSourceHeight);
    picture.pixelFormat = MK_FMT_YUV420SP;
    int32_t ret = RK_MPI_VENC_SendFrame(kChannel, &picture, sEncodeWaitMs.load());
    if (ret != MK_SUCCESS) {
        mLogger->SetLogMessage("RK_MPI_VENC_SendFrame failed: 0x%x because %s", static_cast<uint32_t>(ret),
                               GetVENCErrorMessage(ret));
        return false;
    }
    MkVencPack pack;
    std::memset(&pack, 0, sizeof(pack));
    MkVencStream stream;
    std::memset(&stream, 0, sizeof(stream));
    stream.pack = &pack;
    stream.packCount = 1;
    // Gets the full limit again, so one Encode can wait up to twice sEncodeWaitMs.
    ret = RK_MPI_VENC_GetStream(kChannel, &stream, sEncodeWaitMs.load());
    if (ret != MK_SUCCESS) {
        mLogger->SetLogMessage("RK_MPI_VENC_GetStream failed: 0x%x because %s", static_cast<uint32_t>(ret),
                               GetVENCErrorMessage(ret));
        return false;
    }
    mLogger->SetLogMessage("Compress the NV12 to JPEG is Successfully");
    RK_MPI_VENC_ReleaseStream(kChannel, &stream);
    return true;
}

// Does not test mInitialised; the destructor does that before calling. Kit failures are logged
// without stopping the sequence, so the flags and the pool are reset in any case.
void JPEGEncoder::Uninit() {
    mLogger->SetLogMessage("Start Uninit");
    int32_t ret = RK_MPI_VENC_StopRecvFrame(kChannel);
    if (ret != MK_SUCCESS) {
        LogVencFailure(mLogger.get(), "RK_MPI_VENC_StopRecvFrame", "ret", ret);
    }
    ret = RK_MPI_VENC_DestroyChn(kChannel);
    if (ret != MK_SUCCESS) {
        mLogger->SetLogMessage("RK_MPI_VENC_DestroyChn Failed! ret = 0x%x", static_cast<uint32_t>(ret));
    }
    mChannelCreated = false;
    // The pool goes after the channel, which was fed from its blocks.
    DestroyMBPool();
    mInitialised = false;
    mLogger->SetLogMessage("Uninit Over");
}
