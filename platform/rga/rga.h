#pragma once
/*
 * The RGA 2D engine as Kivo calls it: our own C declarations of the three
 * calls the still-image path makes, with the image record laid out by what a
 * blit needs. With KIVO_PLATFORM_STANDINS the stand-in libkivo_rga.so scales
 * NV12 with libyuv's box filter, so tests can check the pixels; a device build
 * links the vendor's librga (its layout is not checked here).
 *
 * c_RkRgaInit and c_RkRgaDeInit count: blits work between the first init and
 * the matching last de-init. Results: 0 success, negative failure.
 */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RGA_FORMAT_NV12 0xA00 /* the one format the stand-in scales */

typedef struct RgaRect {
    int32_t xoffset;
    int32_t yoffset;
    int32_t width;
    int32_t height;
    int32_t wstride; /* pixels per row of the buffer */
    int32_t hstride; /* rows of the luma plane */
    int32_t format;
} RgaRect;

typedef struct RgaInfo {
    int32_t fd;      /* -1: use virAddr */
    void* virAddr;
    void* phyAddr;
    int32_t mmuFlag; /* 1: memory-managed (virtual) address */
    RgaRect rect;
} RgaInfo;

int c_RkRgaInit(void);
void c_RkRgaDeInit(void);
/* pattern may be null. */
int c_RkRgaBlit(RgaInfo* src, RgaInfo* dst, RgaInfo* pattern);

#ifdef __cplusplus
}
#endif
