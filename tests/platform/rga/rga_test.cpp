// The RGA stand-in scales NV12 rectangles with a box filter: checked against
// a plain average computed here.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/rga/rga.h"

namespace {

// One tightly packed picture, its stride equal to its width: w * h luma bytes, then half as many
// of interleaved U and V. A 64x32 picture takes 2048 + 1024 = 3072 bytes.
struct Nv12 {
    int w, h;
    std::vector<uint8_t> bytes;
    Nv12(int width, int height) : w(width), h(height), bytes(static_cast<size_t>(width) * height * 3 / 2, 0) {}
    uint8_t& Y(int x, int y) { return bytes[static_cast<size_t>(y) * w + x]; }
    // Takes chroma coordinates, so x runs to w / 2 and y to h / 2; the V of the same pair is the
    // next byte.
    uint8_t& U(int x, int y) { return bytes[static_cast<size_t>(w) * h + static_cast<size_t>(y) * w + 2 * x]; }
    // A width or height of 0 means the whole picture. The result points into bytes, so the picture
    // must outlive it.
    RgaInfo Info(int x = 0, int y = 0, int rw = 0, int rh = 0) {
        RgaInfo i = {};
        i.fd = -1;
        i.virAddr = bytes.data();
        i.mmuFlag = 1;
        i.rect = {x, y, rw ? rw : w, rh ? rh : h, w, h, RGA_FORMAT_NV12};
        return i;
    }
};

class Rga : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, c_RkRgaInit()); }
    void TearDown() override { c_RkRgaDeInit(); }
};

TEST_F(Rga, HalvingAveragesEachTwoByTwoBlock) {
    Nv12 src(64, 32), dst(32, 16);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 64; ++x) src.Y(x, y) = static_cast<uint8_t>((x * 7 + y * 13) & 0xFF);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 32; ++x) src.U(x, y) = static_cast<uint8_t>(x * 8);
    RgaInfo s = src.Info(), d = dst.Info();
    ASSERT_EQ(0, c_RkRgaBlit(&s, &d, nullptr));
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 32; ++x) {
            // For the block at 0,0 the samples are 0, 7, 13 and 20, giving (40 + 2) / 4 = 10. One
            // step of difference is allowed for rounding.
            const int avg =
                (src.Y(2 * x, 2 * y) + src.Y(2 * x + 1, 2 * y) + src.Y(2 * x, 2 * y + 1) + src.Y(2 * x + 1, 2 * y + 1) + 2) / 4;
            ASSERT_LE(std::abs(avg - dst.Y(x, y)), 1) << x << "," << y;
        }
    }
    // All chroma rows are alike, so only the horizontal average matters: U values 0 and 8 give 4.
    for (int x = 0; x < 16; ++x) EXPECT_LE(std::abs((src.U(2 * x, 0) + src.U(2 * x + 1, 0) + 1) / 2 - dst.U(x, 0)), 1);
}

TEST_F(Rga, ScalesOnlyTheSourceRectangleIntoTheDestinationRectangle) {
    Nv12 src(64, 64), dst(64, 64);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) src.Y(x, y) = (x >= 32 && y >= 32) ? 200 : 10;
    // The bright quarter alone is the source, so a filter reaching outside it would mix in 10s and
    // miss the exact 200 below.
    RgaInfo s = src.Info(32, 32, 32, 32), d = dst.Info(16, 16, 16, 16);
    ASSERT_EQ(0, c_RkRgaBlit(&s, &d, nullptr));
    // The destination covers 16 to 31 inclusive; the checks sit on its corners and just beyond
    // them.
    EXPECT_EQ(200, dst.Y(16, 16));
    EXPECT_EQ(200, dst.Y(31, 31));
    EXPECT_EQ(0, dst.Y(15, 15));  // outside the destination rectangle: untouched
    EXPECT_EQ(0, dst.Y(32, 16));
}

TEST_F(Rga, RefusesWhatItCannotBlit) {
    Nv12 src(32, 32), dst(16, 16);
    const struct {
        const char* what;
        void (*spoil)(RgaInfo*);
    } cases[] = {
        {"format", [](RgaInfo* i) { i->rect.format = 0x100; }},
        {"no address", [](RgaInfo* i) { i->virAddr = nullptr; }},
        {"dma-buf", [](RgaInfo* i) { i->fd = 5; }},
        {"rect outside", [](RgaInfo* i) { i->rect.xoffset = 8; }},
        {"odd size", [](RgaInfo* i) { i->rect.width = 15; }},
    };
    for (const auto& c : cases) {
        RgaInfo s = src.Info(), d = dst.Info();
        // Only the destination is spoiled, on a fresh copy, so each refusal has one cause. An
        // offset of 8 plus a width of 16 passes the 16-pixel edge.
        c.spoil(&d);
        EXPECT_LT(c_RkRgaBlit(&s, &d, nullptr), 0) << c.what;
    }
    RgaInfo s = src.Info(), d = dst.Info();
    EXPECT_LT(c_RkRgaBlit(nullptr, &d, nullptr), 0);
    // Drops the fixture's own init. The init below replaces it, so TearDown still has one to undo,
    // and the last blit shows that the same arguments were acceptable all along.
    c_RkRgaDeInit();
    EXPECT_LT(c_RkRgaBlit(&s, &d, nullptr), 0) << "after the last de-init";
    ASSERT_EQ(0, c_RkRgaInit());
    EXPECT_EQ(0, c_RkRgaBlit(&s, &d, nullptr));
}

}  // namespace
