#pragma once
// Test-side codec of the device's block-image format, written from the
// format alone and sharing nothing with tools/blkdec:
// - BlockEncode makes sources for fixtures and benchmarks: forward 8x4 DCT,
//   the quantization the decoder undoes, the standard Huffman tables and the
//   block zigzag. Its 8-byte header and usual tables contain no all-zero
//   8-byte unit, which the decoder's compaction would remove.
// - BlockReferenceAnswer is the literal decoder: a code tree walked bit by
//   bit and the full 32-term transform sum per pixel. Tests and the fuzz
//   target hold the fast decoder's every output byte against it.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kivo_test {

// Code counts per length (1..16) and symbols of one Huffman table.
struct HuffmanSpec {
    std::array<uint8_t, 16> bits;
    std::vector<uint8_t> values;
};
// The four standard tables (luma DC, chroma DC, luma AC, chroma AC).
const HuffmanSpec& StandardLumaDc();
const HuffmanSpec& StandardChromaDc();
const HuffmanSpec& StandardLumaAc();
const HuffmanSpec& StandardChromaAc();

// A planar 4:2:0 picture; `first` and `second` are the chroma planes in
// decoding order ((width/2) x (height/2) each).
struct BlockPicture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> y, first, second;
};

// Quantization tables in coding order; each byte q means multiplier q + 1.
struct BlockQuant {
    std::array<uint8_t, 32> luma;
    std::array<uint8_t, 32> chroma;
};
BlockQuant UniformQuant(uint8_t luma, uint8_t chroma);
// A JPEG-like table: coarser for higher frequencies.
BlockQuant TypicalQuant();

// The complete source (header, coded blocks, the two tables). Width a
// multiple of 16, height of 8.
std::vector<uint8_t> BlockEncode(const BlockPicture& picture, const BlockQuant& quant);

// Packs bits given as text ("0101 1010", blanks ignored) MSB first; the last
// byte is padded with 1 bits.
std::vector<uint8_t> PackBits(const std::string& bits);

// A source made of an 8-byte header, the given coded bytes and the tables.
std::vector<uint8_t> BlockSource(const std::vector<uint8_t>& coded, const BlockQuant& quant);

// What the decoder must answer for a request: the size (or -1) and, unless
// -1, the frame. `source` is taken by value: compaction works on a copy.
int32_t BlockReferenceAnswer(int32_t width, int32_t height, int32_t chromaOrder, std::vector<uint8_t> source,
                             std::vector<uint8_t>* frame);

// Request bytes as the filter reads them.
std::vector<uint8_t> BlockRequest(int32_t width, int32_t height, int32_t chromaOrder,
                                  const std::vector<uint8_t>& source);
std::vector<uint8_t> BlockRequestHeader(int32_t width, int32_t height, int32_t chromaOrder, int32_t sourceLength);

}  // namespace kivo_test
