/*
 * blkdec: decoder of the device's block-image format, driven over a pipe.
 *
 * A caller writes requests (width, height, chroma order, source length, all
 * little-endian int32, then the compressed source) and reads one answer per
 * request: the answer size (width * height * 3 / 2, or -1) and, unless -1,
 * the planar YUV 4:2:0 frame. The source is baseline-JPEG-style Huffman
 * coding (the standard luma/chroma tables) of 8x4 blocks, with the two
 * 32-byte quantization tables at its end.
 *
 * The core links only the C library and keeps no state between requests
 * except its fixed buffers and its tables (built once, on first use). It is
 * single-threaded: one caller at a time.
 */
#ifndef KIVO_TOOLS_BLKDEC_BLKDEC_H
#define KIVO_TOOLS_BLKDEC_BLKDEC_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BLKDEC_SRC_BUF_SIZE 200000
#define BLKDEC_DEST_BUF_SIZE 500000
#define BLKDEC_MIN_COMPACTED 72

/* The byte streams the filter reads and writes. Each call returns the count
 * moved (> 0), 0 at the end of input, or -1 with errno set. */
struct blkdec_io {
    void *ctx;
    ssize_t (*read)(void *ctx, void *buf, size_t n);
    ssize_t (*write)(void *ctx, const void *buf, size_t n);
};

/* Answers requests until the input ends. Returns the program's exit status:
 * 0 at the end of input or on a broken output pipe (EPIPE), 1 after a read
 * or write error, 2 for a source larger than the source buffer. Messages go
 * to `err`, prefixed with `name`. */
int blkdec_serve(const char *name, const struct blkdec_io *io, FILE *err);

/* The answer size for a picture, or -1 when the picture is refused; `why`
 * receives the message to print (may be NULL): 0 none, 1 out of bounds,
 * 2 frame buffer too small. Computed in 64 bits: a large width times height
 * must not wrap into a small or negative size. */
int32_t blkdec_answer_size(int32_t width, int32_t height, int *why);

/* Decodes `length` source bytes into `frame`, which must hold
 * width * height * 3 / 2 bytes; width and height must have passed
 * blkdec_answer_size. The source is compacted in place (all-zero 8-byte
 * units removed). Returns 0, or -1 when the source does not decode. */
int blkdec_decode(uint8_t *src, int32_t length, int32_t width, int32_t height, int32_t chroma_order,
                  uint8_t *frame);

#ifdef __cplusplus
}
#endif

#endif
