// The test-side codec's Huffman tables against an independent copy: the
// standard tables libjpeg writes into a baseline JPEG's DHT segments.
#include <gtest/gtest.h>
#include <jpeglib.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "support/block_image_codec.h"

namespace {

// (class << 4 | id) -> table, from every DHT segment of the file.
std::map<int, kivo_test::HuffmanSpec> TablesLibjpegWrites() {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    // The error manager must be in place before jpeg_create_compress, which may already report
    // through it.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buf = nullptr;
    unsigned long len = 0;
    // libjpeg allocates the buffer and sets pointer and length by the end of jpeg_finish_compress.
    // The bytes are copied after that, and the buffer is freed here.
    jpeg_mem_dest(&c, &buf, &len);
    c.image_width = 16;
    c.image_height = 16;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    c.optimize_coding = FALSE;  // the standard tables, not ones fitted to the picture
    jpeg_start_compress(&c, TRUE);
    std::vector<unsigned char> row(16 * 3, 100);
    while (c.next_scanline < c.image_height) {
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    const std::vector<unsigned char> file(buf, buf + len);
    jpeg_destroy_compress(&c);
    free(buf);

    std::map<int, kivo_test::HuffmanSpec> tables;
    // Starts behind the two-byte start marker and stops at the scan header (DA), after which coded
    // data follows without segment lengths.
    for (size_t at = 2; at + 4 <= file.size() && file[at] == 0xFF && file[at + 1] != 0xDA;) {
        // The big-endian length counts its own two bytes but not the marker, so the next segment
        // lies 2 + segment further on.
        const size_t segment = static_cast<size_t>(file[at + 2]) << 8 | file[at + 3];
        if (file[at + 1] == 0xC4) {
            // One segment may hold several tables. Each takes a key byte, 16 counts and as many
            // values as the counts add up to; 12 values make 17 + 12 = 29 bytes.
            for (size_t p = at + 4; p + 17 <= at + 2 + segment;) {
                kivo_test::HuffmanSpec spec;
                const int key = file[p];
                size_t total = 0;
                for (int i = 0; i < 16; ++i) total += spec.bits[i] = file[p + 1 + i];
                spec.values.assign(file.begin() + static_cast<long>(p + 17),
                                   file.begin() + static_cast<long>(p + 17 + total));
                tables[key] = spec;
                p += 17 + total;
            }
        }
        at += 2 + segment;
    }
    return tables;
}

TEST(BlockStandardTables, MatchTheTablesLibjpegWrites) {
    const std::map<int, kivo_test::HuffmanSpec> jpeg = TablesLibjpegWrites();
    const struct {
        const char* name;
        int key;
        const kivo_test::HuffmanSpec& ours;
    } rows[] = {
        {"luma DC", 0x00, kivo_test::StandardLumaDc()},
        {"chroma DC", 0x01, kivo_test::StandardChromaDc()},
        {"luma AC", 0x10, kivo_test::StandardLumaAc()},
        {"chroma AC", 0x11, kivo_test::StandardChromaAc()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto it = jpeg.find(row.key);
        // Fatal, since a missing table leaves no entry to dereference.
        ASSERT_NE(jpeg.end(), it);
        EXPECT_EQ(it->second.bits, row.ours.bits);
        EXPECT_EQ(it->second.values, row.ours.values);
    }
}

}  // namespace
