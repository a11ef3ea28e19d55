/*
 * Encodes the colour ramp as a JPEG in memory and decodes a JPEG back to packed RGB rows. The two
 * directions treat errors differently: encoding keeps libjpeg's standard handler, which ends the
 * process, while decoding jumps back out and returns an empty result with ok false.
 */
#include "support/test_jpeg.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

extern "C" {
#include <jpeglib.h>
}

namespace kivo_test {
namespace {

// ErrorExit casts libjpeg's pointer to mgr back to Error, so mgr must stay the first member.
struct Error {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

// libjpeg requires that error_exit does not return, hence the jump to the setjmp in
// DecodeTestJpeg.
void ErrorExit(j_common_ptr cinfo) { longjmp(reinterpret_cast<Error*>(cinfo->err)->jump, 1); }
void Quiet(j_common_ptr, int) {}

}  // namespace

void TestJpegColour(double fx, double fy, uint8_t rgb[3]) {
    // The cast truncates: 0.5 gives 127, not 128.
    rgb[0] = static_cast<uint8_t>(fx * 255.0);
    rgb[1] = static_cast<uint8_t>(fy * 255.0);
    rgb[2] = 64;
}

std::vector<uint8_t> MakeTestJpeg(int width, int height, int quality) {
    std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    // A null buffer makes libjpeg allocate one with malloc and grow it as needed, which is why it
    // is released with free below.
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = static_cast<JDIMENSION>(width);
    c.image_height = static_cast<JDIMENSION>(height);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        for (int x = 0; x < width; ++x) {
            TestJpegColour(static_cast<double>(x) / width, static_cast<double>(c.next_scanline) / height,
                           &row[static_cast<size_t>(x) * 3]);
        }
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    // mem and size are final only after jpeg_finish_compress.
    std::vector<uint8_t> out(mem, mem + size);
    std::free(mem);
    return out;
}

DecodedJpeg DecodeTestJpeg(const uint8_t* data, size_t size) {
    DecodedJpeg out;
    jpeg_decompress_struct d;
    Error err;
    d.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = ErrorExit;
    err.mgr.emit_message = Quiet;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&d);
        return DecodedJpeg();
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, data, static_cast<unsigned long>(size));
    if (jpeg_read_header(&d, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&d);
        return out;
    }
    // Must follow jpeg_read_header, which sets the default, and precede jpeg_start_decompress,
    // which fixes the output format and size.
    d.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d);
    out.width = static_cast<int>(d.output_width);
    out.height = static_cast<int>(d.output_height);
    out.rgb.resize(static_cast<size_t>(out.width) * out.height * 3);
    while (d.output_scanline < d.output_height) {
        JSAMPROW r = out.rgb.data() + static_cast<size_t>(d.output_scanline) * out.width * 3;
        jpeg_read_scanlines(&d, &r, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    out.ok = true;
    return out;
}

}  // namespace kivo_test
