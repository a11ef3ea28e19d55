#pragma once
// JPEGs made and read with libjpeg alone, for the gadget's tests and its
// benchmark. The picture is a ramp (red across, green down, blue fixed), so
// a scaled copy can be checked pixel by pixel at the same relative place.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kivo_test {

std::vector<uint8_t> MakeTestJpeg(int width, int height, int quality = 85);

struct DecodedJpeg {
    bool ok = false;
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;  // width * height * 3
};
DecodedJpeg DecodeTestJpeg(const uint8_t* data, size_t size);

// The ramp's colour at a relative place (0..1 across and down).
void TestJpegColour(double fx, double fy, uint8_t rgb[3]);

}  // namespace kivo_test
