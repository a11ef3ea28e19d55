/*
 * Block-image decoding and the request loop. See blkdec.h for the contract.
 *
 * Speed notes: the Huffman codes are resolved through a 9-bit look-up table
 * with a canonical-code fallback for longer codes, which finds exactly the
 * leaf a bit-by-bit walk of the code tree finds (and fails where it fails);
 * the transform adds only the non-zero coefficients, each through its 32
 * pixel weights. All sums are in unsigned 32-bit arithmetic: the result is
 * the two's complement one wherever the signed sum would overflow, and the
 * same as the plain signed sum wherever it would not; addition order cannot
 * change a modular sum, so skipping zero terms changes nothing.
 */
#include "tools/blkdec/blkdec.h"

#include <errno.h>
#include <string.h>

/* ---- Fixed tables ------------------------------------------------------ */

/* Code counts per length 1..16 and symbols of the four standard tables:
 * luma DC, chroma DC, luma AC, chroma AC. */
static const uint8_t kDcLumaBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
static const uint8_t kDcChromaBits[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
static const uint8_t kDcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
static const uint8_t kAcLumaBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
static const uint8_t kAcLumaValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
static const uint8_t kAcChromaBits[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
static const uint8_t kAcChromaValues[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

/* Coding index -> position u + 8 * v (u horizontal 0..7, v vertical 0..3). */
static const uint8_t kCodingOrder[32] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 25, 18, 11, 4,  5,  12,
                                         19, 26, 27, 20, 13, 6,  7,  14, 21, 28, 29, 22, 15, 23, 30, 31};

/* Weights of the 8x4 inverse transform, scaled by 2^17: [k][j], j = 0..3
 * (j = 0 and j = 2 share their column). */
static const int32_t kTransform[8][4] = {
    {23168, 30270, 23168, 12538}, {32134, 41986, 32134, 17391}, {30270, 39550, 30270, 16382},
    {27242, 35594, 27242, 14743}, {23168, 30270, 23168, 12538}, {18202, 23783, 18202, 9851},
    {12538, 16382, 12538, 6785},  {6392, 8351, 6392, 3459}};

/* ---- Tables built on first use ----------------------------------------- */

#define LOOK_BITS 9

struct huff_table {
    /* First LOOK_BITS bits -> (code length << 8) | symbol byte; 0: longer or no code. */
    uint16_t look[1 << LOOK_BITS];
    /* Canonical code ranges for the longer lengths: the largest code of each
     * length (-1: none) and the index of its first symbol minus its first code. */
    int32_t maxcode[17];
    int32_t valoffset[17];
    const uint8_t *values;
};

enum { DC_LUMA, DC_CHROMA, AC_LUMA, AC_CHROMA };

static struct huff_table gTables[4];
/* Weight of coding index i for pixel p (row n * 8 + column m), sign included. */
static uint32_t gWeights[32][32];
static int gBuilt;

static void build_huff(struct huff_table *t, const uint8_t bits[16], const uint8_t *values) {
    memset(t, 0, sizeof(*t));
    t->values = values;
    int32_t code = 0;
    int index = 0;
    for (int len = 1; len <= 16; ++len) {
        const int count = bits[len - 1];
        t->valoffset[len] = index - code;
        t->maxcode[len] = count > 0 ? code + count - 1 : -1;
        for (int c = 0; c < count; ++c, ++code, ++index) {
            if (len > LOOK_BITS) continue;
            const int shift = LOOK_BITS - len;
            for (int fill = 0; fill < (1 << shift); ++fill)
                t->look[(code << shift) | fill] = (uint16_t)((len << 8) | values[index]);
        }
        code <<= 1;
    }
}

/* Folds an angle index r (in units of pi/period) into 0..period/2 with the sign
 * of its cosine: the rule the weight table is indexed by. */
static int fold_angle(int r, int period, int *sign) {
    r %= 2 * period;
    if (r > period) r = 2 * period - r;
    if (r > period / 2) {
        *sign = -*sign;
        return period - r;
    }
    return r;
}

static void build_tables(void) {
    build_huff(&gTables[DC_LUMA], kDcLumaBits, kDcValues);
    build_huff(&gTables[DC_CHROMA], kDcChromaBits, kDcValues);
    build_huff(&gTables[AC_LUMA], kAcLumaBits, kAcLumaValues);
    build_huff(&gTables[AC_CHROMA], kAcChromaBits, kAcChromaValues);
    for (int i = 0; i < 32; ++i) {
        const int u = kCodingOrder[i] % 8;
        const int v = kCodingOrder[i] / 8;
        for (int n = 0; n < 4; ++n) {
            for (int m = 0; m < 8; ++m) {
                int sign = 1;
                const int k = u == 0 ? 0 : fold_angle((2 * m + 1) * u, 16, &sign);
                const int j = v == 0 ? 0 : fold_angle((2 * n + 1) * v, 8, &sign);
                gWeights[i][n * 8 + m] = (uint32_t)(sign * kTransform[k][j]);
            }
        }
    }
    gBuilt = 1;
}

/* ---- Bit reader -------------------------------------------------------- */

struct reader {
    const uint8_t *data; /* compacted source; coded bits begin at byte 8 */
    int32_t length;      /* L */
    int32_t bitpos;      /* bits from byte 8; may go below 0 */
};

static int32_t floor_div8(int32_t v) { return v >= 0 ? v / 8 : -((7 - v) / 8); }

/* The 32 bits at the reader's position; bytes outside 0..L-1 read as zero. */
static uint32_t window32(const struct reader *r) {
    const int32_t byte = floor_div8(r->bitpos);
    const int offset = r->bitpos - byte * 8;
    const int32_t at = 8 + byte;
    uint64_t w = 0;
    if (at >= 0 && at + 5 <= r->length) {
        const uint8_t *p = r->data + at;
        w = ((uint64_t)p[0] << 32) | ((uint64_t)p[1] << 24) | ((uint64_t)p[2] << 16) | ((uint64_t)p[3] << 8) | p[4];
    } else {
        for (int i = 0; i < 5; ++i) {
            const int32_t idx = at + i;
            w = (w << 8) | (idx >= 0 && idx < r->length ? r->data[idx] : 0u);
        }
    }
    return (uint32_t)(w >> (8 - offset));
}

/* Resolves the code at the top of `w`: returns its length (0: no code) and its symbol byte. */
static int lookup(const struct huff_table *t, uint32_t w, int *symbol) {
    const uint16_t e = t->look[w >> (32 - LOOK_BITS)];
    if (e != 0) {
        *symbol = e & 0xff;
        return e >> 8;
    }
    for (int len = LOOK_BITS + 1; len <= 16; ++len) {
        const int32_t code = (int32_t)(w >> (32 - len));
        if (code <= t->maxcode[len]) {
            *symbol = t->values[t->valoffset[len] + code];
            return len;
        }
    }
    return 0;
}

/* The `extra` bits after a code of length `len`, by the EXTEND rule. */
static int32_t extend(uint32_t w, int len, int extra) {
    const uint32_t bits = (w << len) >> (32 - extra);
    return bits < (1u << (extra - 1)) ? (int32_t)bits - (int32_t)((1u << extra) - 1) : (int32_t)bits;
}

static void decode_dc_value(int32_t *value, struct reader *r, const struct huff_table *tree) {
    const uint32_t w = window32(r);
    int category = 0;
    const int len = lookup(tree, w, &category);
    if (len == 0) {
        *value = 0;
        r->bitpos += 1;
        return;
    }
    *value = category == 0 ? 0 : extend(w, len, category);
    r->bitpos += len + category;
}

/* Returns the run (0..15), 16 for sixteen zeros or -1 for end of block. A
 * failed code returns 0 with *value unchanged and steps back one bit. */
static int decode_ac_symbol(int32_t *value, struct reader *r, const struct huff_table *tree) {
    const uint32_t w = window32(r);
    int rs = 0;
    const int len = lookup(tree, w, &rs);
    if (len == 0) {
        r->bitpos -= 1;
        return 0;
    }
    const int size = rs & 15;
    r->bitpos += len + size;
    if (size == 0) return rs == 0 ? -1 : 16;
    *value = extend(w, len, size);
    return rs >> 4;
}

/* One 8x4 block into `out` (4 rows of 8). `predictor` is the component's DC
 * predictor; `chroma` selects the tables. */
static void decode_block(uint8_t out[32], uint32_t *predictor, int chroma, struct reader *r,
                         const uint8_t quant[32]) {
    const struct huff_table *dc = &gTables[chroma ? DC_CHROMA : DC_LUMA];
    const struct huff_table *ac = &gTables[chroma ? AC_CHROMA : AC_LUMA];
    int32_t coef[32];
    uint8_t nonzero[32];
    int count = 0;

    int32_t d = 0;
    decode_dc_value(&d, r, dc);

    /* AC values by coding index; only written ones are ever read back. */
    int32_t value = 0;
    int b = 1;
    for (;;) {
        const int s = decode_ac_symbol(&value, r, ac);
        if (s == -1) break;
        if (s == 16) {
            b = b <= 16 ? b + 16 : 32;
        } else {
            b += s < 31 - b ? s : 31 - b;
            coef[b] = value;
            nonzero[count++] = (uint8_t)b;
            b += 1;
        }
        if (b > 31) {
            int32_t discard = value;
            decode_ac_symbol(&discard, r, ac);
            break;
        }
    }

    *predictor += (uint32_t)d;
    uint32_t acc[32];
    const uint32_t dc_term = *predictor * (uint32_t)(quant[0] + 1) * (uint32_t)kTransform[0][0];
    for (int p = 0; p < 32; ++p) acc[p] = (1u << 24) + dc_term;
    for (int c = 0; c < count; ++c) {
        const int i = nonzero[c];
        uint32_t x = (uint32_t)coef[i] * (uint32_t)(quant[i] + 1);
        if (i == 1 && !chroma) x = (uint32_t)((int32_t)x >> 1);
        if (x == 0) continue;
        const uint32_t *wt = gWeights[i];
        for (int p = 0; p < 32; ++p) acc[p] += x * wt[p];
    }
    for (int p = 0; p < 32; ++p) {
        const int32_t v = (int32_t)acc[p] >> 17;
        out[p] = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
    }
}

static void store(uint8_t *plane, int32_t stride, int32_t row, int32_t col, const uint8_t block[32]) {
    for (int n = 0; n < 4; ++n) memcpy(plane + (int64_t)(row + n) * stride + col, block + n * 8, 8);
}

/* Removes every all-zero 8-byte unit in place; returns L (may be below 0
 * when a removed unit was a short last one). */
static int32_t compact(uint8_t *src, int32_t length) {
    int32_t kept = 0;
    int32_t removed = 0;
    for (int32_t at = 0; at < length; at += 8) {
        const int32_t n = length - at < 8 ? length - at : 8;
        int zero = 1;
        for (int32_t i = 0; i < n; ++i) zero &= src[at + i] == 0;
        if (zero) {
            ++removed;
            continue;
        }
        if (kept != at) memmove(src + kept, src + at, (size_t)n);
        kept += n;
    }
    return length - 8 * removed;
}

int blkdec_decode(uint8_t *src, int32_t length, int32_t width, int32_t height, int32_t chroma_order,
                  uint8_t *frame) {
    if (!gBuilt) build_tables();
    const int32_t L = compact(src, length);
    if (L < BLKDEC_MIN_COMPACTED) return -1;

    struct reader r = {src, L, 0};
    const uint8_t *qluma = src + L - 64;
    const uint8_t *qchroma = src + L - 32;
    uint32_t pred[3] = {0, 0, 0};

    const int32_t luma_size = width * height;
    uint8_t *y_plane = frame;
    uint8_t *first = frame + (chroma_order == 0 ? luma_size : luma_size + luma_size / 4);
    uint8_t *second = frame + (chroma_order == 0 ? luma_size + luma_size / 4 : luma_size);
    const int32_t cstride = width / 2;
    uint8_t block[32];

    for (int32_t y = 0; y < height; y += 8) {
        for (int32_t x = 0; x < width; x += 8) {
            decode_block(block, &pred[0], 0, &r, qluma);
            store(y_plane, width, y, x, block);
        }
        for (int32_t x = 0; x < width; x += 16) {
            decode_block(block, &pred[1], 1, &r, qchroma);
            store(first, cstride, y / 2, x / 2, block);
            decode_block(block, &pred[2], 1, &r, qchroma);
            store(second, cstride, y / 2, x / 2, block);
            decode_block(block, &pred[0], 0, &r, qluma);
            store(y_plane, width, y + 4, x, block);
            decode_block(block, &pred[0], 0, &r, qluma);
            store(y_plane, width, y + 4, x + 8, block);
        }
    }
    const int32_t p = floor_div8(r.bitpos);
    return (p >= L - 961 && p <= L + 897) ? 0 : -1;
}

int32_t blkdec_answer_size(int32_t width, int32_t height, int *why) {
    int reason = 0;
    int32_t size = -1;
    if (width < 1 || width > 32767 || height < 1 || height > 32767) {
        reason = 1;
    } else {
        const int64_t want = (int64_t)width * height * 3 / 2;
        if (want > BLKDEC_DEST_BUF_SIZE) {
            reason = 2;
        } else if (width % 16 == 0 && height % 8 == 0) {
            size = (int32_t)want;
        }
    }
    if (why != NULL) *why = reason;
    return size;
}

/* ---- Request loop ------------------------------------------------------ */

enum { IO_OK = 0, IO_ERROR = -1, IO_END = 1 };

static int read_full(const struct blkdec_io *io, void *buffer, size_t n, const char *name, FILE *err) {
    uint8_t *p = (uint8_t *)buffer;
    while (n > 0) {
        const ssize_t got = io->read(io->ctx, p, n);
        if (got == 0) return IO_END;
        if (got < 0) {
            if (errno == EINTR) continue;
            fprintf(err, "%s: error reading: %s\n", name, strerror(errno));
            return IO_ERROR;
        }
        p += got;
        n -= (size_t)got;
    }
    return IO_OK;
}

static int write_full(const struct blkdec_io *io, const void *bytes, size_t n, const char *name, FILE *err) {
    const uint8_t *p = (const uint8_t *)bytes;
    while (n > 0) {
        const ssize_t put = io->write(io->ctx, p, n);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && errno == EPIPE) return IO_END;
        if (put <= 0) {
            fprintf(err, "%s: error writing: %s\n", name, put < 0 ? strerror(errno) : "nothing written");
            return IO_ERROR;
        }
        p += put;
        n -= (size_t)put;
    }
    return IO_OK;
}

static int32_t le32(const uint8_t *p) {
    return (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24);
}

static int status_of(int io_result) { return io_result == IO_END ? 0 : 1; }

int blkdec_serve(const char *name, const struct blkdec_io *io, FILE *err) {
    static uint8_t src_buf[BLKDEC_SRC_BUF_SIZE];
    static uint8_t dest_buf[BLKDEC_DEST_BUF_SIZE];
    for (;;) {
        uint8_t header[16];
        int rc = read_full(io, header, sizeof(header), name, err);
        if (rc != IO_OK) return status_of(rc);
        const int32_t width = le32(header);
        const int32_t height = le32(header + 4);
        const int32_t chroma_order = le32(header + 8);
        const int32_t source_length = le32(header + 12);
        if ((uint32_t)source_length > BLKDEC_SRC_BUF_SIZE) {
            fprintf(err, "%s: error: src_buf too small, need: %d\n", name, source_length);
            return 2;
        }
        rc = read_full(io, src_buf, (size_t)source_length, name, err);
        if (rc != IO_OK) return status_of(rc);

        int why = 0;
        int32_t size = blkdec_answer_size(width, height, &why);
        if (why == 1) {
            fprintf(err, "%s: error: width or height out of bounds\n", name);
        } else if (why == 2) {
            fprintf(err, "%s: error: dest_buf too small, need: %d\n", name,
                    (int32_t)((int64_t)width * height * 3 / 2));
        }
        if (size != -1 && blkdec_decode(src_buf, source_length, width, height, chroma_order, dest_buf) != 0)
            size = -1;

        const uint8_t answer[4] = {(uint8_t)size, (uint8_t)(size >> 8), (uint8_t)(size >> 16),
                                   (uint8_t)(size >> 24)};
        rc = write_full(io, answer, sizeof(answer), name, err);
        if (rc == IO_OK && size != -1) rc = write_full(io, dest_buf, (size_t)size, name, err);
        if (rc != IO_OK) return status_of(rc);
    }
}
