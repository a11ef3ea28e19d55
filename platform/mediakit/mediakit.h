#pragma once
/*
 * The chip's media kit as Kivo calls it: our own C declarations of the
 * RK_MPI_* calls the pipeline, the gadget library, the audio-rate shim and the
 * tools make, with records laid out by what each call needs. Every user
 * includes this one header; with KIVO_PLATFORM_STANDINS (the default) it is
 * served by the stand-in library libkivo_mediakit.so, a device build links the
 * vendor's kit instead (its record layouts are not checked here).
 *
 * Conventions of every call: 0 is success, anything else a kit-form code
 * 0xA0MM80NN (MM the module, NN the error number, MK_ERR below). Ids of
 * devices, channels, groups and pipes are int32. Time-outs are milliseconds:
 * -1 waits without limit, 0 does not wait. Time stamps are microseconds of
 * one monotonic clock (RK_MPI_SYS_GetCurPTS).
 *
 * All symbols have default visibility and are not bound inside the library,
 * so an object loaded ahead of it (the audio-rate shim) can interpose on any
 * call and reach the kit's own with dlsym(RTLD_NEXT, ...).
 *
 * The stand-in's controls (sources, back ends, injected results, call log,
 * leak counters) are in platform/mediakit/mediakit_control.h.
 */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Codes ------------------------------------------------------------- */

#define MK_SUCCESS 0

/* Module numbers: the third byte of a code and the module of a bind end. */
#define MK_MOD_SYS 0x02
#define MK_MOD_VENC 0x04
#define MK_MOD_VDEC 0x05
#define MK_MOD_VPSS 0x06
#define MK_MOD_VI 0x08
#define MK_MOD_AI 0x0A
#define MK_MOD_AO 0x0B
#define MK_MOD_RGN 0x0C
#define MK_MOD_VO 0x0F

/* Error numbers: the lowest byte. */
#define MK_EN_INVALID_DEVID 0x01
#define MK_EN_INVALID_CHNID 0x02
#define MK_EN_ILLEGAL_PARAM 0x03
#define MK_EN_EXIST 0x04
#define MK_EN_UNEXIST 0x05
#define MK_EN_NULL_PTR 0x06
#define MK_EN_NOT_CONFIG 0x07
#define MK_EN_NOT_SUPPORT 0x08
#define MK_EN_NOT_PERM 0x09
#define MK_EN_INVALID_PIPEID 0x0A
#define MK_EN_NOMEM 0x0C
#define MK_EN_NOBUF 0x0D
#define MK_EN_BUF_EMPTY 0x0E
#define MK_EN_BUF_FULL 0x0F
#define MK_EN_NOTREADY 0x10
#define MK_EN_BUSY 0x12
#define MK_EN_DEV_EXIST 0x14
#define MK_EN_DEV_UNEXIST 0x15
#define MK_EN_PIPE_EXIST 0x16
#define MK_EN_PIPE_UNEXIST 0x17
#define MK_EN_VQE 0x41

/* As int32: every code has its top bit set, so it is negative. */
#define MK_ERR(mod, en) ((int32_t)(0xA0008000u | ((uint32_t)(mod) << 16) | (uint32_t)(en)))

/* The codes callers test by value. */
#define MK_ERR_VI_NOT_CONFIG MK_ERR(MK_MOD_VI, MK_EN_NOT_CONFIG)       /* 0xA0088007 */
#define MK_ERR_VENC_BUF_EMPTY MK_ERR(MK_MOD_VENC, MK_EN_BUF_EMPTY)     /* 0xA004800E */
#define MK_ERR_VENC_BUF_FULL MK_ERR(MK_MOD_VENC, MK_EN_BUF_FULL)       /* 0xA004800F */
#define MK_ERR_VENC_EXIST MK_ERR(MK_MOD_VENC, MK_EN_EXIST)             /* 0xA0048004 */
#define MK_ERR_VDEC_EXIST MK_ERR(MK_MOD_VDEC, MK_EN_EXIST)             /* 0xA0058004 */
#define MK_ERR_VPSS_EXIST MK_ERR(MK_MOD_VPSS, MK_EN_EXIST)             /* 0xA0068004 */
#define MK_ERR_VPSS_BUF_EMPTY MK_ERR(MK_MOD_VPSS, MK_EN_BUF_EMPTY)     /* 0xA006800E */

/* ---- Common records ---------------------------------------------------- */

/* A media block: a buffer of the kit with a reference count. */
typedef void* MB_BLK;
#define MB_INVALID_HANDLE ((MB_BLK)0)
typedef int32_t MB_POOL;
#define MB_INVALID_POOLID (-1)

typedef struct MkSize {
    uint32_t width;
    uint32_t height;
} MkSize;

typedef struct MkRect {
    int32_t x;
    int32_t y;
    uint32_t width;
    uint32_t height;
} MkRect;

/* Frame-rate control: -1/-1 or 0/0 means none. */
typedef struct MkFrameRate {
    int32_t srcFrameRate;
    int32_t dstFrameRate;
} MkFrameRate;

/* Pixel formats (only NV12 is produced by the stand-in). */
#define MK_FMT_YUV420SP 0 /* NV12 */
#define MK_FMT_YUV420P 1
#define MK_FMT_RGB888 2
#define MK_FMT_ARGB8888 3

/* One picture: where its bytes are and what they hold. */
typedef struct rkVIDEO_FRAME_INFO_S {
    MB_BLK mbBlk;
    uint32_t width;
    uint32_t height;
    uint32_t virWidth;  /* luma stride in bytes */
    uint32_t virHeight; /* rows between the planes */
    int32_t pixelFormat;
    int32_t compressMode;
    uint64_t pts;      /* capture time, µs */
    uint64_t sequence; /* frame counter of its source, from 0 */
    uint32_t frameFlag;
    uint32_t reserved;
} rkVIDEO_FRAME_INFO_S;

/* One end of a bind: module, device (or group), channel. */
typedef struct MkChn {
    int32_t modId;
    int32_t devId;
    int32_t chnId;
} MkChn;

/* A caller's buffer wrapped as a media block, without a copy. */
typedef struct MkExtBufConfig {
    void* virAddr;
    uint64_t size;
    int32_t fd; /* -1: none */
    void (*freeCallback)(void* opaque);
    void* opaque;
} MkExtBufConfig;

/* ---- SYS and media blocks ---------------------------------------------- */

int32_t RK_MPI_SYS_Init(void);
int32_t RK_MPI_SYS_Exit(void);
int32_t RK_MPI_SYS_GetCurPTS(uint64_t* pts);
int32_t RK_MPI_SYS_Bind(const MkChn* src, const MkChn* dst);
int32_t RK_MPI_SYS_UnBind(const MkChn* src, const MkChn* dst);
int32_t RK_MPI_SYS_CreateMB(MB_BLK* blk, const MkExtBufConfig* config);
/* A block of kit memory (zone and name may be null). */
int32_t RK_MPI_SYS_MmzAlloc(MB_BLK* blk, const char* zone, const char* name, uint32_t size);
int32_t RK_MPI_SYS_MmzFlushCache(MB_BLK blk, int32_t readOnly);
int32_t RK_MPI_MMZ_Free(MB_BLK blk);

typedef struct MkMbPoolConfig {
    uint64_t blkSize;
    uint32_t blkCnt;
    int32_t allocType;
    int32_t cacheable;
} MkMbPoolConfig;

MB_POOL RK_MPI_MB_CreatePool(const MkMbPoolConfig* config);
int32_t RK_MPI_MB_DestroyPool(MB_POOL pool);
/* A free block of the pool, or MB_INVALID_HANDLE (block: wait for one). */
MB_BLK RK_MPI_MB_GetMB(MB_POOL pool, uint64_t size, int32_t block);
int32_t RK_MPI_MB_ReleaseMB(MB_BLK blk);
void* RK_MPI_MB_Handle2VirAddr(MB_BLK blk);
uint64_t RK_MPI_MB_GetSize(MB_BLK blk);

typedef struct MkPicBufAttr {
    uint32_t width;
    uint32_t height;
    int32_t pixelFormat;
    int32_t compressMode;
} MkPicBufAttr;

typedef struct MkPicBufInfo {
    uint32_t size;
    uint32_t virWidth;
    uint32_t virHeight;
} MkPicBufInfo;

int32_t RK_MPI_CAL_COMM_GetPicBufferSize(const MkPicBufAttr* attr, MkPicBufInfo* info);

/* ---- VI: video input ----------------------------------------------------- */

/* Device attributes; the pipeline writes an all-zero record. */
typedef struct MkViDevAttr {
    int32_t interfaceMode;
    int32_t workMode;
    int32_t dataSequence;
    MkSize maxSize;
    uint32_t reserved[8];
} MkViDevAttr;

typedef struct MkViDevBindPipe {
    uint32_t pipeCount;
    int32_t pipeIds[16];
} MkViDevBindPipe;

#define MK_VI_MEMORY_MMAP 1

typedef struct MkViIspOpt {
    uint32_t bufCount;  /* capture buffers (the VI pool) */
    uint32_t bufSize;   /* 0: the kit's choice */
    int32_t captureType;
    int32_t memoryType; /* MK_VI_MEMORY_MMAP */
    char entityName[32];
    int32_t useKitV4l2; /* the kit's own V4L2 access instead of libv4l2 */
    MkSize maxSize;
} MkViIspOpt;

typedef struct MkViChnAttr {
    MkSize size;
    int32_t pixelFormat;
    int32_t dynamicRange;
    int32_t videoFormat;
    int32_t compressMode;
    int32_t mirror;
    int32_t flip;
    uint32_t depth; /* frames kept for the user */
    MkFrameRate frameRate;
    MkViIspOpt ispOpt;
} MkViChnAttr;

int32_t RK_MPI_VI_GetDevAttr(int32_t dev, MkViDevAttr* attr);
int32_t RK_MPI_VI_SetDevAttr(int32_t dev, const MkViDevAttr* attr);
/* 0 when the device is enabled, non-zero otherwise. */
int32_t RK_MPI_VI_GetDevIsEnable(int32_t dev);
int32_t RK_MPI_VI_EnableDev(int32_t dev);
int32_t RK_MPI_VI_DisableDev(int32_t dev);
int32_t RK_MPI_VI_SetDevBindPipe(int32_t dev, const MkViDevBindPipe* bind);
int32_t RK_MPI_VI_SetChnAttr(int32_t pipe, int32_t chn, const MkViChnAttr* attr);
int32_t RK_MPI_VI_GetChnAttr(int32_t pipe, int32_t chn, MkViChnAttr* attr);
int32_t RK_MPI_VI_EnableChn(int32_t pipe, int32_t chn);
int32_t RK_MPI_VI_DisableChn(int32_t pipe, int32_t chn);
int32_t RK_MPI_VI_GetChnFrame(int32_t pipe, int32_t chn, rkVIDEO_FRAME_INFO_S* frame, int32_t timeoutMs);
int32_t RK_MPI_VI_ReleaseChnFrame(int32_t pipe, int32_t chn, const rkVIDEO_FRAME_INFO_S* frame);

/* ---- VENC: video encoder ------------------------------------------------- */

#define MK_CODEC_H264 8
#define MK_CODEC_MJPEG 9
#define MK_CODEC_H265 12
#define MK_CODEC_JPEG 15

#define MK_H264_PROFILE_BASELINE 66
#define MK_H264_PROFILE_MAIN 77
#define MK_H264_PROFILE_HIGH 100

typedef struct MkVencAttr {
    int32_t codec;
    int32_t pixelFormat;
    uint32_t maxPicWidth;
    uint32_t maxPicHeight;
    uint32_t picWidth;
    uint32_t picHeight;
    uint32_t virWidth;  /* stride of the input */
    uint32_t virHeight;
    uint32_t streamBufSize;  /* bytes of one stream buffer */
    uint32_t streamBufCount; /* packs that may be out at once */
    uint32_t profile;
    uint32_t h264Level; /* 41 means 4.1; 0: the encoder's choice */
    int32_t byFrame;    /* 1: one pack per frame */
    int32_t mirror;
} MkVencAttr;

#define MK_RC_H264_CBR 1
#define MK_RC_H264_VBR 2
#define MK_RC_H264_FIXQP 3
#define MK_RC_MJPEG_CBR 4
#define MK_RC_MJPEG_FIXQP 5

typedef struct MkVencRcAttr {
    int32_t mode;
    uint32_t gop;
    uint32_t srcFrameRateNum;
    uint32_t srcFrameRateDen;
    uint32_t dstFrameRateNum;
    uint32_t dstFrameRateDen;
    uint32_t iQp; /* fixed QP modes */
    uint32_t pQp;
    uint32_t bQp;
    uint32_t bitRate;  /* kbit/s, rate-controlled modes */
    uint32_t qFactor;  /* MJPEG fixed quality, 1..99 */
} MkVencRcAttr;

typedef struct MkVencChnAttr {
    MkVencAttr venc;
    MkVencRcAttr rc;
} MkVencChnAttr;

typedef struct MkVencRecvParam {
    int32_t recvPicNum; /* -1: without limit */
} MkVencRecvParam;

#define MK_VENC_SCALE_NONE 0
#define MK_VENC_SCALE_FRAME 2 /* the whole picture scaled to the size below */

typedef struct MkVencChnParam {
    int32_t scaleType;
    MkSize scaleSize;
    MkFrameRate frameRate;
    int32_t cropEnable;
    MkRect crop;
} MkVencChnParam;

typedef struct MkVencChnBufWrap {
    int32_t enable;
    uint32_t bufLine;
} MkVencChnBufWrap;

typedef struct MkVencJpegParam {
    uint32_t qFactor; /* 1..99 */
} MkVencJpegParam;

/* NAL kinds of a pack. */
#define MK_VENC_PACK_P 1
#define MK_VENC_PACK_IDR 5
#define MK_VENC_PACK_JPEG 100

typedef struct MkVencPack {
    MB_BLK mbBlk;
    uint32_t len;
    uint32_t offset;
    uint64_t pts;
    int32_t dataType;
    int32_t frameEnd;
} MkVencPack;

typedef struct MkVencStream {
    MkVencPack* pack; /* room the caller gives */
    uint32_t packCount;
    uint32_t seq;
} MkVencStream;

int32_t RK_MPI_VENC_CreateChn(int32_t chn, const MkVencChnAttr* attr);
int32_t RK_MPI_VENC_DestroyChn(int32_t chn);
int32_t RK_MPI_VENC_GetChnAttr(int32_t chn, MkVencChnAttr* attr);
int32_t RK_MPI_VENC_StartRecvFrame(int32_t chn, const MkVencRecvParam* param);
int32_t RK_MPI_VENC_StopRecvFrame(int32_t chn);
int32_t RK_MPI_VENC_SendFrame(int32_t chn, const rkVIDEO_FRAME_INFO_S* frame, int32_t timeoutMs);
int32_t RK_MPI_VENC_GetStream(int32_t chn, MkVencStream* stream, int32_t timeoutMs);
int32_t RK_MPI_VENC_ReleaseStream(int32_t chn, MkVencStream* stream);
int32_t RK_MPI_VENC_RequestIDR(int32_t chn, int32_t instant);
int32_t RK_MPI_VENC_SetChnParam(int32_t chn, const MkVencChnParam* param);
int32_t RK_MPI_VENC_SetChnBufWrapAttr(int32_t chn, const MkVencChnBufWrap* attr);
int32_t RK_MPI_VENC_GetJpegParam(int32_t chn, MkVencJpegParam* param);
int32_t RK_MPI_VENC_SetJpegParam(int32_t chn, const MkVencJpegParam* param);

/* ---- VPSS: video processing ---------------------------------------------- */

typedef struct MkVpssGrpAttr {
    uint32_t maxWidth;
    uint32_t maxHeight;
    int32_t pixelFormat;
    MkFrameRate frameRate;
    int32_t compressMode;
} MkVpssGrpAttr;

#define MK_VPSS_CHN_MODE_USER 0
#define MK_VPSS_CHN_MODE_AUTO 1

typedef struct MkVpssChnAttr {
    int32_t chnMode;
    uint32_t width;
    uint32_t height;
    int32_t pixelFormat;
    MkFrameRate frameRate;
    uint32_t depth; /* frames kept for the user */
    int32_t compressMode;
    int32_t mirror;
    int32_t flip;
} MkVpssChnAttr;

/* Which engine a group runs on. */
#define MK_VPSS_VPROC_GPU 0
#define MK_VPSS_VPROC_RGA 1
#define MK_VPSS_VPROC_VPSS 2

int32_t RK_MPI_VPSS_CreateGrp(int32_t grp, const MkVpssGrpAttr* attr);
int32_t RK_MPI_VPSS_DestroyGrp(int32_t grp);
int32_t RK_MPI_VPSS_StartGrp(int32_t grp);
int32_t RK_MPI_VPSS_StopGrp(int32_t grp);
int32_t RK_MPI_VPSS_SetChnAttr(int32_t grp, int32_t chn, const MkVpssChnAttr* attr);
int32_t RK_MPI_VPSS_EnableChn(int32_t grp, int32_t chn);
int32_t RK_MPI_VPSS_DisableChn(int32_t grp, int32_t chn);
/* The engine the group scales on (MK_VPSS_VPROC_*). */
int32_t RK_MPI_VPSS_SetVProcDev(int32_t grp, int32_t dev);
/* A scaled frame of an enabled channel whose depth is not 0 (0xA006800E
 * when none came within the time-out); each is given back with Release. */
int32_t RK_MPI_VPSS_GetChnFrame(int32_t grp, int32_t chn, rkVIDEO_FRAME_INFO_S* frame, int32_t timeoutMs);
int32_t RK_MPI_VPSS_ReleaseChnFrame(int32_t grp, int32_t chn, const rkVIDEO_FRAME_INFO_S* frame);

/* ---- VDEC: video decoder (JPEG and MJPEG) -------------------------------- */

/* Decoded pictures are NV12; without a bind they are dropped. */
typedef struct MkVdecModParam {
    uint32_t jpegMaxWidth; /* 0: the kit's default */
    uint32_t jpegMaxHeight;
    uint32_t reserved[4];
} MkVdecModParam;

#define MK_VDEC_MODE_FRAME 0 /* one complete picture per stream packet */
#define MK_VDEC_MODE_STREAM 1

typedef struct MkVdecChnAttr {
    int32_t codec;      /* MK_CODEC_JPEG or MK_CODEC_MJPEG */
    int32_t mode;       /* MK_VDEC_MODE_* */
    uint32_t picWidth;  /* the largest picture the channel decodes */
    uint32_t picHeight;
    uint32_t streamBufSize;
    uint32_t frameBufCount;
    int32_t pixelFormat; /* of the output: MK_FMT_YUV420SP */
} MkVdecChnAttr;

typedef struct MkVdecStream {
    MB_BLK mbBlk;
    uint32_t len;
    uint64_t pts;
    int32_t endOfStream;
    int32_t endOfFrame;
    int32_t bypassMbBlk; /* 1: the kit reads the block, no copy */
} MkVdecStream;

int32_t RK_MPI_VDEC_SetModParam(const MkVdecModParam* param);
int32_t RK_MPI_VDEC_CreateChn(int32_t chn, const MkVdecChnAttr* attr);
int32_t RK_MPI_VDEC_DestroyChn(int32_t chn);
int32_t RK_MPI_VDEC_StartRecvStream(int32_t chn);
int32_t RK_MPI_VDEC_StopRecvStream(int32_t chn);
/* One packet; in frame mode a whole picture, decoded before the call
 * returns and passed to what the channel is bound to. */
int32_t RK_MPI_VDEC_SendStream(int32_t chn, const MkVdecStream* stream, int32_t timeoutMs);

/* ---- Audio (AI and AO share their records) -------------------------------- */

#define MK_AUDIO_BIT_WIDTH_8 0
#define MK_AUDIO_BIT_WIDTH_16 1
#define MK_AUDIO_BIT_WIDTH_24 2

#define MK_AUDIO_SOUND_MODE_MONO 0
#define MK_AUDIO_SOUND_MODE_STEREO 1

typedef struct MkAudioCard {
    uint32_t channels;
    uint32_t sampleRate; /* the card's own rate */
    int32_t bitWidth;
} MkAudioCard;

typedef struct MkAioAttr {
    MkAudioCard soundCard;
    uint32_t sampleRate;  /* the rate the application gets or gives */
    int32_t bitWidth;
    int32_t soundMode;
    uint32_t expandFlag;
    uint32_t frameNum;    /* frames in the kit's buffer */
    uint32_t ptNumPerFrm; /* samples per frame */
    uint32_t chnCnt;
    char cardName[64];
} MkAioAttr;

typedef struct MkAiChnParam {
    uint32_t usrFrameDepth;
    int32_t loopbackMode;
    uint32_t reserved[4];
} MkAiChnParam;

typedef struct MkAoChnParam {
    int32_t mode;
    uint32_t reserved[4];
} MkAoChnParam;

typedef struct MkAudioFrame {
    MB_BLK mbBlk;
    uint32_t len;
    uint64_t timeStamp; /* µs of the first sample */
    int32_t bitWidth;
    int32_t soundMode;
    uint32_t sampleRate;
    uint32_t seq;
    int32_t bypassMbBlk;
} MkAudioFrame;

/* Echo reference: unused by the callers, always null. */
typedef struct MkAecFrame {
    MkAudioFrame refFrame;
    int32_t valid;
} MkAecFrame;

#define MK_AO_VQE_TYPE_NONE 0
#define MK_AO_VQE_TYPE_CONFIG_FILE 2

typedef struct MkAoVqeConfig {
    int32_t type;
    char cfgFile[256];
} MkAoVqeConfig;

int32_t RK_MPI_AI_SetPubAttr(int32_t dev, const MkAioAttr* attr);
int32_t RK_MPI_AI_Enable(int32_t dev);
int32_t RK_MPI_AI_Disable(int32_t dev);
int32_t RK_MPI_AI_SetChnParam(int32_t dev, int32_t chn, const MkAiChnParam* param);
int32_t RK_MPI_AI_EnableChn(int32_t dev, int32_t chn);
int32_t RK_MPI_AI_DisableChn(int32_t dev, int32_t chn);
int32_t RK_MPI_AI_EnableReSmp(int32_t dev, int32_t chn, uint32_t sampleRate);
int32_t RK_MPI_AI_GetVolume(int32_t dev, int32_t* volume);
int32_t RK_MPI_AI_SetVolume(int32_t dev, int32_t volume);
int32_t RK_MPI_AI_GetFrame(int32_t dev, int32_t chn, MkAudioFrame* frame, MkAecFrame* aec, int32_t timeoutMs);
int32_t RK_MPI_AI_ReleaseFrame(int32_t dev, int32_t chn, const MkAudioFrame* frame, const MkAecFrame* aec);

int32_t RK_MPI_AO_SetPubAttr(int32_t dev, const MkAioAttr* attr);
int32_t RK_MPI_AO_Enable(int32_t dev);
int32_t RK_MPI_AO_Disable(int32_t dev);
int32_t RK_MPI_AO_SetChnParams(int32_t dev, int32_t chn, const MkAoChnParam* param);
int32_t RK_MPI_AO_EnableChn(int32_t dev, int32_t chn);
int32_t RK_MPI_AO_DisableChn(int32_t dev, int32_t chn);
int32_t RK_MPI_AO_GetVolume(int32_t dev, int32_t* volume);
int32_t RK_MPI_AO_SetVolume(int32_t dev, int32_t volume);
int32_t RK_MPI_AO_SendFrame(int32_t dev, int32_t chn, const MkAudioFrame* frame, int32_t timeoutMs);
int32_t RK_MPI_AO_SetVqeAttr(int32_t dev, int32_t chn, const MkAoVqeConfig* config);
int32_t RK_MPI_AO_EnableVqe(int32_t dev, int32_t chn);

/* Room left for RGN and VO: their modules and codes are above; their calls
 * come with their users. */

#ifdef __cplusplus
}
#endif
