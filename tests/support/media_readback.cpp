#include "support/media_readback.h"

#include <csetjmp>
#include <cstdio>
#include <string_view>

extern "C" {
#include <jpeglib.h>
}

#include "platform/mediakit/mediakit_control.h"

namespace kivo_test {
namespace {

// mgr must stay the first member: libjpeg hands back only a pointer to it, and Exit casts that to
// the whole Failure to reach jump.
struct Failure {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

[[noreturn]] void Exit(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<Failure*>(cinfo->err)->jump, 1); }
// Replaces libjpeg's default of printing messages to stderr.
void Quiet(j_common_ptr) {}

// Only trivially destructible locals between the setjmp and a jump.
bool Decode(const std::string& bytes, bool rgb, DecodedJpeg* d, Failure* err) {
    jpeg_decompress_struct cinfo;
    cinfo.err = jpeg_std_error(&err->mgr);
    err->mgr.error_exit = Exit;
    err->mgr.output_message = Quiet;
    // Armed before the first libjpeg call that can fail, since Exit jumps here. libjpeg requires
    // that error_exit does not return.
    if (setjmp(err->jump) != 0) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    jpeg_read_header(&cinfo, TRUE);
    d->width = static_cast<int>(cinfo.image_width);
    d->height = static_cast<int>(cinfo.image_height);
    d->firstLumaQuant = cinfo.quant_tbl_ptrs[0] ? cinfo.quant_tbl_ptrs[0]->quantval[0] : 0;
    cinfo.out_color_space = rgb ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_start_decompress(&cinfo);
    d->components = cinfo.output_components;
    d->pixels.resize(static_cast<size_t>(cinfo.output_width) * cinfo.output_height * cinfo.output_components);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = d->pixels.data() + static_cast<size_t>(cinfo.output_scanline) * cinfo.output_width *
                                              cinfo.output_components;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

}  // namespace

DecodedJpeg DecodeJpeg(const std::string& bytes, bool rgb) {
    DecodedJpeg d;
    Failure err;
    // After a failure the fields read up to that point stay filled in, so ok has to be checked
    // first.
    d.ok = !bytes.empty() && Decode(bytes, rgb, &d, &err);
    return d;
}

uint32_t DecodeCounter(const uint8_t* luma, int width, int height, int stride) {
    uint32_t v = 0;
    for (int bit = 0; bit < 16; ++bit) {
        // At 1920x1080, bit 5 is column 1 of row 1, so it is read at x = 480 + 240 = 720, y = 270
        // + 135 = 405. The centre keeps clear of blurred cell edges.
        const int cx = (bit % 4) * (width / 4) + width / 8, cy = (bit / 4) * (height / 4) + height / 8;
        if (luma[static_cast<size_t>(cy) * stride + cx] > 128) v |= 1u << bit;
    }
    return v;
}

int64_t SeiSequence(const void* annexB, size_t length, uint64_t* pts) {
    const std::string_view au(static_cast<const char*>(annexB), length);
    // The identifier has no zero bytes, so no emulation prevention inside it.
    const std::string_view uuid(reinterpret_cast<const char*>(kivo::mediakit::kSeiUuid), 16);
    const size_t at = au.find(uuid);
    if (at == std::string_view::npos) return -1;
    uint8_t payload[16];
    size_t n = 0;
    int zeros = 0;
    // Counts payload bytes, not raw ones. Sequence 1 is stored as 00 00 03 00 00 03 00 00 03 00
    // 01, and dropping each 03 after two zeros leaves seven zeros and a 01.
    for (size_t i = at + uuid.size(); i < au.size() && n < sizeof(payload); ++i) {
        const auto b = static_cast<uint8_t>(au[i]);
        if (zeros >= 2 && b == 3) {  // an emulation prevention byte
            zeros = 0;
            continue;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        payload[n++] = b;
    }
    // A unit cut off inside the payload counts as having none, and *pts is left untouched.
    if (n < sizeof(payload)) return -1;
    int64_t seq = 0;
    uint64_t time = 0;
    for (int i = 0; i < 8; ++i) {
        seq = (seq << 8) | payload[i];
        time = (time << 8) | payload[8 + i];
    }
    if (pts) *pts = time;
    return seq;
}

int64_t SeiSequence(const std::string& annexB, uint64_t* pts) { return SeiSequence(annexB.data(), annexB.size(), pts); }

}  // namespace kivo_test
