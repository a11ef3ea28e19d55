#pragma once
// Reading back what the media pipeline and the media-kit stand-in made,
// independently of the code that made it: JPEG through libjpeg itself, the
// frame counter the stand-in's synthetic source draws into each picture, and
// the frame identity its encoder puts into every H.264 unit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kivo_test {

struct DecodedJpeg {
    bool ok = false;  // libjpeg read it to the end without an error
    int width = 0, height = 0;
    int components = 0;
    int firstLumaQuant = 0;      // entry 0 of quantisation table 0
    std::vector<uint8_t> pixels;  // rows of R, G, B (rgb) or of gray
};

// Decodes to RGB (rgb) or grayscale; a libjpeg error gives ok == false.
DecodedJpeg DecodeJpeg(const std::string& bytes, bool rgb = false);

// The 16-bit counter of the stand-in's 4x4 grid of luma cells (bit i,
// row-major from the top left, white = 1), read at each cell's centre.
uint32_t DecodeCounter(const uint8_t* luma, int width, int height, int stride);

// The frame's sequence number in the stand-in's user-data SEI (kSeiUuid,
// then sequence and capture time, 8 bytes each, big-endian; read with
// emulation prevention removed), or -1 when the unit has none; the capture
// time (the kit's clock, µs) in *pts. Allocates nothing (the pipeline
// benchmark reads it on the delivery thread).
int64_t SeiSequence(const void* annexB, size_t length, uint64_t* pts = nullptr);
int64_t SeiSequence(const std::string& annexB, uint64_t* pts = nullptr);

}  // namespace kivo_test
